#include "base/heap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace kavro::base {
namespace {

constexpr uint64_t kBlock = uint64_t{8} << 20;

// The daemon reports these figures in every ping and status document; they must count what the
// process really holds, whichever allocator serves it.
TEST(Heap, FiguresCountABlockWhileItIsHeld) {
  const uint64_t before = HeapInUse();
  auto block = std::make_unique<char[]>(kBlock);
  std::memset(block.get(), 1, kBlock);
  EXPECT_GE(HeapInUse(), before + kBlock);
  EXPECT_GE(HeapReserved(), kBlock);
  block.reset();
  EXPECT_LT(HeapInUse(), before + kBlock);
}

// Counting the free memory walks the whole heap: a daemon going idle after every small write would
// pay that each time. It counts after a burst that grew the process by what the heap may keep
// free, and now and then for memory freed long after it was taken.
TEST(Heap, FreeMemoryIsCountedAfterABurstOrAWhile) {
  using std::chrono::seconds;
  const auto t0 = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
  const HeapCount last{.resident = uint64_t{200} << 20, .at = t0};
  struct Case {
    const char* name;
    std::optional<HeapCount> last;
    uint64_t resident;
    std::chrono::steady_clock::duration after;
    bool want;
  } cases[] = {
      {"never counted", std::nullopt, 0, seconds(0), true},
      {"nothing grew", last, last.resident, seconds(1), false},
      {"shrank", last, last.resident / 2, seconds(1), false},
      {"grew by what the heap keeps", last, last.resident + kRetainedFreeHeap, seconds(1), false},
      {"grew by more", last, last.resident + kRetainedFreeHeap + 1, seconds(1), true},
      {"a while later", last, last.resident, kHeapRecount - seconds(1), false},
      {"long after", last, last.resident, kHeapRecount, true},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(WorthCounting(tc.last, tc.resident, t0 + tc.after), tc.want) << tc.name;
  }
}

}  // namespace
}  // namespace kavro::base
