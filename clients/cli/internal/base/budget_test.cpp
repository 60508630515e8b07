#include "base/budget.h"

#include <gtest/gtest.h>

#include <thread>

namespace kavro::base {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;

struct BudgetFixture {
  // A lease that holds bytes already, or that failed the test.
  ByteBudget::Lease Holding(size_t bytes, milliseconds patience = milliseconds(0)) {
    ByteBudget::Lease lease(budget, patience);
    EXPECT_TRUE(lease.Grow(bytes, cancel)) << bytes;
    return lease;
  }

  int bursts = 0;
  ByteBudget budget{100, 60, [this] { ++bursts; }};
  Cancel cancel;
};

TEST(ByteBudget, WhatDoesNotFitWaitsUntilItIsGivenBack) {
  BudgetFixture f;
  std::optional<ByteBudget::Lease> first = f.Holding(70);
  // Nothing is given back: the second lease runs out of patience, and holds nothing.
  ByteBudget::Lease impatient(f.budget, milliseconds(0));
  EXPECT_FALSE(impatient.Grow(40, f.cancel));
  EXPECT_EQ(impatient.bytes(), 0u);
  EXPECT_TRUE(impatient.Grow(30, f.cancel));
  std::thread giver([&] { first.reset(); });
  ByteBudget::Lease second(f.budget, minutes(10));
  ASSERT_TRUE(second.Grow(40, f.cancel));
  giver.join();
  EXPECT_EQ(f.budget.held(), 70u);
}

TEST(ByteBudget, ABodyLargerThanTheBudgetFitsAlone) {
  BudgetFixture f;
  {
    auto alone = f.Holding(500);
    ByteBudget::Lease other(f.budget, milliseconds(0));
    EXPECT_FALSE(other.Grow(1, f.cancel));
  }
  EXPECT_EQ(f.budget.held(), 0u);
}

// The leases that hold bytes are served in the order they began to hold: the first may grow past
// the limit while later ones that wait for room hold bytes of their own, so neither waits for the
// other; the later one goes on once the first is given back.
TEST(ByteBudget, TheFirstLeaseToHoldAlwaysGrows) {
  BudgetFixture f;
  ByteBudget::Lease first = f.Holding(40);
  std::optional<ByteBudget::Lease> second = f.Holding(50);
  EXPECT_TRUE(first.Grow(500, f.cancel)) << "the first lease is not kept waiting";
  EXPECT_EQ(f.budget.held(), 590u);
  EXPECT_FALSE(second->Grow(1, f.cancel));
  ByteBudget::Lease third(f.budget, milliseconds(0));
  EXPECT_FALSE(third.Grow(1, f.cancel));

  std::optional<ByteBudget::Lease> later(std::in_place, f.budget, minutes(10));
  std::thread grower([&] { EXPECT_TRUE(later->Grow(500, f.cancel)); });
  { ByteBudget::Lease gone = std::move(first); }
  second.reset();  // the waiting lease held nothing: it is now the first to hold
  grower.join();
  EXPECT_EQ(f.budget.held(), 500u);
  later.reset();
  EXPECT_EQ(f.budget.held(), 0u);
}

// Room goes to the leases in the order they began to hold: a younger one is not served while an
// older one waits, though there is room for the younger one's bytes.
TEST(ByteBudget, RoomGoesToTheOlderLeaseFirst) {
  BudgetFixture f;
  std::optional<ByteBudget::Lease> first = f.Holding(60);
  ByteBudget::Lease older = f.Holding(10, minutes(10));
  ByteBudget::Lease younger = f.Holding(10);
  std::thread waiter([&] { EXPECT_TRUE(older.Grow(40, f.cancel)); });
  while (f.budget.waiting() == 0) std::this_thread::yield();
  EXPECT_FALSE(younger.Grow(5, f.cancel));
  ByteBudget::Lease newcomer(f.budget, milliseconds(0));
  EXPECT_FALSE(newcomer.Grow(5, f.cancel));
  first.reset();
  waiter.join();
  EXPECT_TRUE(younger.Grow(5, f.cancel));
  EXPECT_EQ(f.budget.held(), 65u);
}

// The patience is spent over all the waits of a lease, not granted to each of them anew.
TEST(ByteBudget, PatienceIsSpentOverAllGrowths) {
  BudgetFixture f;
  ByteBudget::Lease full = f.Holding(100);
  ByteBudget::Lease waiting(f.budget, milliseconds(30));
  EXPECT_FALSE(waiting.Grow(1, f.cancel));
  EXPECT_FALSE(waiting.Grow(1, f.cancel));
  { ByteBudget::Lease gone = std::move(full); }
  EXPECT_TRUE(waiting.Grow(100, f.cancel)) << "room needs no patience";
  ByteBudget::Lease after(f.budget, milliseconds(0));
  EXPECT_FALSE(after.Grow(1, f.cancel));
}

TEST(ByteBudget, AnEndedTokenStopsTheWait) {
  BudgetFixture f;
  ByteBudget::Lease held = f.Holding(100);
  std::thread stopper([&] { f.cancel.Stop(); });
  ByteBudget::Lease waiting(f.budget, minutes(10));
  EXPECT_FALSE(waiting.Grow(1, f.cancel));
  stopper.join();
}

TEST(ByteBudget, TheEndOfABurstIsToldOnceWhenItHeldMuch) {
  BudgetFixture f;
  { auto small = f.Holding(50); }
  EXPECT_EQ(f.bursts, 0);
  {
    auto a = f.Holding(40);
    { auto b = f.Holding(30); }
    EXPECT_EQ(f.bursts, 0);  // something is still held
  }
  EXPECT_EQ(f.bursts, 1);
  { auto small = f.Holding(10); }
  EXPECT_EQ(f.bursts, 1);
  { ByteBudget::Lease empty(f.budget, milliseconds(0)); }
  EXPECT_EQ(f.bursts, 1) << "a lease that held nothing ends no burst";
}

}  // namespace
}  // namespace kavro::base
