#include "base/cancel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kavro::base {
namespace {

using namespace std::chrono_literals;

TEST(Cancel, StopEndsChildrenAndRunsCallbacksOnce) {
  Cancel root;
  Cancel child = root.Child();
  std::atomic<int> calls{0};
  auto reg = child.OnStop([&] { ++calls; });
  root.Stop();
  root.Stop();
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(child.Err());
  EXPECT_EQ(child.Err()->message, "context canceled");
  EXPECT_TRUE(Is(*child.Err(), kCanceled));
}

TEST(Cancel, ChildOfEndedParentIsEndedAtOnce) {
  Cancel root;
  root.Stop();
  EXPECT_TRUE(root.Child().Done());
}

TEST(Cancel, DeadlinePassesAsDeadlineExceeded) {
  Cancel root;
  Cancel timed = root.WithTimeout(20ms);
  EXPECT_FALSE(timed.Done());
  EXPECT_FALSE(timed.SleepFor(5s));
  ASSERT_TRUE(timed.Err());
  EXPECT_TRUE(Is(*timed.Err(), kDeadlineExceeded));
  EXPECT_FALSE(root.Done());
}

TEST(Cancel, ChildKeepsTheEarlierDeadline) {
  Cancel root;
  Cancel near = root.WithTimeout(1s);
  Cancel later = near.WithTimeout(1h);
  EXPECT_EQ(later.Deadline(), near.Deadline());
}

TEST(Cancel, StopWakesSleeperAndWaiter) {
  Cancel root;
  std::mutex mu;
  std::condition_variable cv;
  std::thread stopper([&] {
    std::this_thread::sleep_for(20ms);
    root.Stop();
  });
  auto start = Clock::now();
  std::unique_lock<std::mutex> lock(mu);
  bool ok = root.WaitUntil(lock, cv, Clock::now() + 10s, [] { return false; });
  lock.unlock();
  stopper.join();
  EXPECT_FALSE(ok);
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_FALSE(root.SleepFor(10s));
}

TEST(Cancel, ResetRegistrationNeverRunsCallback) {
  Cancel root;
  bool ran = false;
  auto reg = root.OnStop([&] { ran = true; });
  reg.Reset();
  root.Stop();
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace kavro::base
