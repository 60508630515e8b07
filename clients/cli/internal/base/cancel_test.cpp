#include "base/cancel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "base/chan.h"
#include "base/heap.h"
#include "base/wake.h"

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
  EXPECT_EQ(child.Err()->message, "canceled");
  EXPECT_TRUE(Is(*child.Err(), kCanceled));
}

TEST(Cancel, ChildOfEndedParentIsEndedAtOnce) {
  Cancel root;
  root.Stop();
  EXPECT_TRUE(root.Child().Done());
}

TEST(Cancel, DeadlinePassesAsDeadlineExceeded) {
  Cancel root;
  Cancel timed = root.WithTimeout(200ms);
  // Not ended while its deadline is ahead: judged by the clock read after asking, since a loaded
  // machine may run this thread only after the deadline.
  const bool done_at_once = timed.Done();
  if (Clock::now() < *timed.Deadline()) {
    EXPECT_FALSE(done_at_once);
  }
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

// The ways a wait can meet a token that has already ended. Each used to hang: the wake-up ran at
// once on the waiting thread and took the mutex that thread held.
TEST(Cancel, WaitsOnAnEndedTokenReturnAtOnce) {
  using Step = std::function<void(const Cancel& parent, const Cancel& token)>;
  const Step nothing = [](const Cancel&, const Cancel&) {};
  struct Case {
    const char* name;
    std::function<Cancel(const Cancel& parent)> make;
    Step before_lock;
    Step after_check;  // the caller holds its mutex and has seen the token running
    const Kind* want;
  } cases[] = {
      {"stopped before", [](const Cancel& p) { return p.Child(); },
       [](const Cancel&, const Cancel& t) { t.Stop(); }, nothing, &kCanceled},
      {"stopped between check and wait", [](const Cancel& p) { return p.Child(); }, nothing,
       [](const Cancel&, const Cancel& t) { t.Stop(); }, &kCanceled},
      {"parent stopped between check and wait", [](const Cancel& p) { return p.Child(); }, nothing,
       [](const Cancel& p, const Cancel&) { p.Stop(); }, &kCanceled},
      {"deadline passed", [](const Cancel& p) { return p.WithDeadline(Clock::now() - 1s); },
       nothing, nothing, &kDeadlineExceeded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Cancel parent;
    Cancel token = c.make(parent);
    c.before_lock(parent, token);
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lock(mu);
    c.after_check(parent, token);
    EXPECT_FALSE(token.WaitUntil(lock, cv, Clock::now() + 1h, [] { return false; }));
    EXPECT_TRUE(lock.owns_lock());
    lock.unlock();
    ASSERT_TRUE(token.Err());
    EXPECT_TRUE(Is(*token.Err(), *c.want));

    Chan<int> ch(1);
    EXPECT_FALSE(ch.Recv(token, Clock::now() + 1h));
    Wake wake;
    EXPECT_FALSE(wake.Wait(token, Clock::now() + 1h));
  }
}

TEST(Cancel, TheLongestTimeoutsAndSleepsNeverOverflowTheClock) {
  Cancel root;
  const Cancel forever = root.WithTimeout(Clock::duration::max());
  EXPECT_FALSE(forever.Done());
  EXPECT_EQ(forever.Deadline(), Clock::time_point::max());

  Cancel stopped = root.Child();
  stopped.Stop();
  EXPECT_FALSE(stopped.SleepFor(Clock::duration::max()));
  const Cancel passed = root.WithTimeout(Clock::duration::min());
  EXPECT_FALSE(passed.SleepFor(Clock::duration::max()));
  EXPECT_TRUE(Is(*passed.Err(), kDeadlineExceeded));
}

// A thread that holds a waiter's mutex notices the deadline first (as a pool does when it checks
// the token of its next caller). Ending the token there must not run the waiter's wake-up, which
// takes that same mutex; the waiter wakes by itself at the deadline.
TEST(Cancel, ADeadlineNoticedUnderAWaitersMutexEndsTheToken) {
  Cancel timed = Cancel().WithTimeout(100ms);
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> waiting{false};
  std::atomic<bool> woke{true};
  std::thread waiter([&] {
    std::unique_lock<std::mutex> lock(mu);
    woke = timed.WaitUntil(lock, cv, Clock::now() + 1h, [&] {
      waiting = true;
      return false;
    });
  });
  while (!waiting) std::this_thread::yield();
  {
    std::lock_guard<std::mutex> hold(mu);  // the waiter is inside its wait now
    std::this_thread::sleep_until(*timed.Deadline() + 1ms);
    EXPECT_TRUE(timed.Done());
  }
  waiter.join();
  EXPECT_FALSE(woke);
  ASSERT_TRUE(timed.Err());
  EXPECT_TRUE(Is(*timed.Err(), kDeadlineExceeded));
}

// A daemon derives a token per request from its root. Each child used to stay in the root's list,
// its whole block with it, for as long as the root lived.
TEST(Cancel, ShortLivedChildrenOfALiveRootFreeTheirMemory) {
  constexpr int kChildren = 100000;
  Cancel root;
  Cancel kept = root.Child();  // a living child stays known to its parent
  for (int i = 0; i < 1000; ++i) root.WithTimeout(1h);
  const uint64_t before = HeapInUse();
  for (int i = 0; i < kChildren; ++i) {
    Cancel child = root.WithTimeout(1h);
    Cancel grandchild = child.Child();
    if (i % 2 == 0) child.Stop();
  }
  const uint64_t after = HeapInUse();
  EXPECT_LT(after > before ? after - before : 0, uint64_t{1} << 20)
      << "bytes still held after " << kChildren << " children ended";
  root.Stop();
  EXPECT_TRUE(kept.Done());
}

}  // namespace
}  // namespace kavro::base
