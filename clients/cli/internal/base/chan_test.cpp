#include "base/chan.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace kavro::base {
namespace {

using namespace std::chrono_literals;

TEST(ChanTest, RecvWaitsForASendOrTheEndOfItsToken) {
  Chan<int> ch(1);
  std::thread sender([&] {
    std::this_thread::sleep_for(30ms);
    ch.TrySend(7);
  });
  EXPECT_EQ(ch.Recv(Cancel()), 7);
  sender.join();

  Cancel stopped;
  std::thread stopper([&] {
    std::this_thread::sleep_for(30ms);
    stopped.Stop();
  });
  EXPECT_FALSE(ch.Recv(stopped));
  stopper.join();
  EXPECT_FALSE(ch.Recv(Cancel(), Clock::now() + 10ms));
}

TEST(ChanTest, AFullChannelDropsTheNewValue) {
  Chan<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));
  EXPECT_EQ(ch.Size(), 2u);
  EXPECT_EQ(ch.TryRecv(), 1);
  EXPECT_TRUE(ch.TrySend(4));
  EXPECT_EQ(ch.TryRecv(), 2);
  EXPECT_EQ(ch.TryRecv(), 4);
  EXPECT_FALSE(ch.TryRecv());
}

// Senders retry while the channel is full, so every value must arrive: a lost wake-up leaves the
// receiver waiting until its deadline, and a race on the queue loses or reorders values.
TEST(ChanTest, SeveralSendersReachOneReceiverInOrder) {
  constexpr int kSenders = 4;
  constexpr int kPerSender = 2000;
  Chan<int> ch(3);
  std::vector<std::jthread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < kPerSender; ++i) {
        while (!ch.TrySend(s * kPerSender + i)) std::this_thread::yield();
      }
    });
  }
  std::vector<int> next(kSenders, 0);
  const auto deadline = Clock::now() + 60s;
  for (int got = 0; got < kSenders * kPerSender; ++got) {
    auto v = ch.Recv(Cancel(), deadline);
    ASSERT_TRUE(v) << "after " << got << " values";
    const int sender = *v / kPerSender;
    EXPECT_EQ(*v % kPerSender, next[sender]++) << "sender " << sender;
  }
  senders.clear();
  EXPECT_FALSE(ch.TryRecv());
}

}  // namespace
}  // namespace kavro::base
