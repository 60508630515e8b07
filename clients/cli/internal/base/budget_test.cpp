#include "base/budget.h"

#include <gtest/gtest.h>

#include <thread>

namespace kavro::base {
namespace {

struct BudgetFixture {
  int bursts = 0;
  ByteBudget budget{100, 60, [this] { ++bursts; }};
  Cancel cancel;
};

TEST(ByteBudget, WhatDoesNotFitWaitsUntilItIsGivenBack) {
  BudgetFixture f;
  std::optional<ByteBudget::Lease> first = f.budget.Take(70, f.cancel, Clock::now());
  ASSERT_TRUE(first.has_value());
  // Nothing is given back: the second take runs out of time.
  EXPECT_FALSE(f.budget.Take(40, f.cancel, Clock::now()).has_value());
  EXPECT_TRUE(f.budget.Take(30, f.cancel, Clock::now()).has_value());
  std::thread giver([&] { first.reset(); });
  auto second = f.budget.Take(40, f.cancel, Clock::time_point::max());
  giver.join();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(f.budget.held(), 40u);
}

TEST(ByteBudget, ABodyLargerThanTheBudgetFitsAlone) {
  BudgetFixture f;
  {
    auto alone = f.budget.Take(500, f.cancel, Clock::now());
    ASSERT_TRUE(alone.has_value());
    EXPECT_FALSE(f.budget.Take(1, f.cancel, Clock::now()).has_value());
  }
  EXPECT_EQ(f.budget.held(), 0u);
}

TEST(ByteBudget, AnEndedTokenStopsTheWait) {
  BudgetFixture f;
  auto held = f.budget.Take(100, f.cancel, Clock::now());
  ASSERT_TRUE(held.has_value());
  std::thread stopper([&] { f.cancel.Stop(); });
  EXPECT_FALSE(f.budget.Take(1, f.cancel, Clock::time_point::max()).has_value());
  stopper.join();
}

TEST(ByteBudget, TheEndOfABurstIsToldOnceWhenItHeldMuch) {
  BudgetFixture f;
  { auto small = f.budget.Take(50, f.cancel, Clock::now()); }
  EXPECT_EQ(f.bursts, 0);
  {
    auto a = f.budget.Take(40, f.cancel, Clock::now());
    { auto b = f.budget.Take(30, f.cancel, Clock::now()); }
    EXPECT_EQ(f.bursts, 0);  // something is still held
  }
  EXPECT_EQ(f.bursts, 1);
  { auto small = f.budget.Take(10, f.cancel, Clock::now()); }
  EXPECT_EQ(f.bursts, 1);
}

}  // namespace
}  // namespace kavro::base
