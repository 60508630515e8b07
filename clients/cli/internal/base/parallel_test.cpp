#include "base/parallel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/nothreads.h"
#include "testsupport/rerun.h"

namespace kavro::base {
namespace {

TEST(ParallelTest, RunsEveryIndexOnAtMostEightThreads) {
  constexpr size_t kJobs = 40;
  std::atomic<int> running{0}, most{0};
  std::vector<std::atomic<int>> runs(kJobs);
  auto st = Parallel(Cancel(), kJobs, [&](size_t i) -> Status {
    int now = ++running;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ++runs[i];
    --running;
    if (i == 3 || i == 7) return Fail("job " + std::to_string(i) + " failed");
    return {};
  });
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message, ::testing::AnyOf("job 3 failed", "job 7 failed"));
  for (size_t i = 0; i < kJobs; ++i) EXPECT_EQ(runs[i], 1) << i;  // errors stop nothing
  size_t limit = std::min<size_t>(8, std::max(1u, std::thread::hardware_concurrency()));
  EXPECT_LE(static_cast<size_t>(most.load()), limit);
  EXPECT_EQ(running.load(), 0);  // every worker finished before Parallel returned

  Cancel stopped;
  stopped.Stop();
  std::atomic<int> started{0};
  auto cancelled = Parallel(stopped, kJobs, [&](size_t) -> Status {
    ++started;
    return {};
  });
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(Is(cancelled.error(), kCanceled));
  EXPECT_EQ(started.load(), 0);
}

// Every job runs when the system makes no more threads: the caller does them all. Checked in a
// child under another user, which the thread limit binds (it never binds root).
TEST(ParallelTest, RunsEveryIndexWhenNoThreadCanBeMade) {
  constexpr char kChild[] = "KAVRO_PARALLEL_TEST_CHILD";
  if (testsupport::RanAsNobody(kChild)) return;
  constexpr size_t kJobs = 20;
  std::vector<std::atomic<int>> runs(kJobs);
  Status st;
  {
    const testsupport::NoNewThreads limit;
    ASSERT_TRUE(limit.ok());
    st = Parallel(Cancel(), kJobs, [&](size_t i) -> Status {
      ++runs[i];
      return {};
    });
  }
  EXPECT_TRUE(st) << st.error().message;
  for (size_t i = 0; i < kJobs; ++i) EXPECT_EQ(runs[i], 1) << i;
}

}  // namespace
}  // namespace kavro::base
