#include "base/wake.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace kavro::base {
namespace {

using namespace std::chrono_literals;

TEST(WakeTest, NotificationsBeforeTheWaitMergeIntoOne) {
  Wake wake;
  EXPECT_FALSE(wake.TryTake());
  wake.Notify();
  wake.Notify();
  wake.Notify();
  EXPECT_TRUE(wake.Wait(Cancel(), Clock::now() + 10s));
  EXPECT_FALSE(wake.TryTake());
  EXPECT_FALSE(wake.Wait(Cancel(), Clock::now() + 10ms));
}

TEST(WakeTest, WaitEndsWithItsTokenOrDeadline) {
  Wake wake;
  Cancel stopped;
  std::thread stopper([&] {
    std::this_thread::sleep_for(30ms);
    stopped.Stop();
  });
  EXPECT_FALSE(wake.Wait(stopped));
  stopper.join();

  Cancel timed = Cancel().WithTimeout(20ms);
  EXPECT_FALSE(wake.Wait(timed));
  ASSERT_TRUE(timed.Err());
  EXPECT_TRUE(Is(*timed.Err(), kDeadlineExceeded));

  // A notification left by an earlier sender is still taken by the next wait.
  wake.Notify();
  EXPECT_TRUE(wake.Wait(Cancel(), Clock::now() + 10s));
}

// Every sender publishes its work before notifying; the waiter must see all of it. A lost
// notification would leave the waiter asleep until the deadline with work unseen.
TEST(WakeTest, SeveralSendersNeverLoseTheLastNotification) {
  constexpr int kSenders = 4;
  constexpr int kPerSender = 2000;
  Wake wake;
  std::atomic<int> published{0};
  std::vector<std::jthread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&] {
      for (int i = 0; i < kPerSender; ++i) {
        ++published;
        wake.Notify();
      }
    });
  }
  const auto deadline = Clock::now() + 60s;
  while (published.load() < kSenders * kPerSender) {
    ASSERT_TRUE(wake.Wait(Cancel(), deadline)) << published.load() << " published";
  }
  senders.clear();
  wake.TryTake();
  EXPECT_FALSE(wake.TryTake());  // thousands of notifications left at most one behind
}

}  // namespace
}  // namespace kavro::base
