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

}  // namespace
}  // namespace kavro::base
