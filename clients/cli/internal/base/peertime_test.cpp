/*
 * Drives the clamping of peer-sent seconds and the saturating clock addition with values at and
 * beyond their limits. The integer and double overloads have a table each, and the double table
 * goes through the JSON parser so that the numbers arrive as they would in a message.
 */
#include "base/peertime.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/json.h"

namespace kavro::base {
namespace {

using std::chrono::seconds;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
// 2^53 + 1 is the first positive integer that a double cannot hold exactly.
constexpr int64_t kAbove53 = (int64_t{1} << 53) + 1;

TEST(PeerSeconds, EveryCountLandsBetweenZeroAndTheCeiling) {
  struct Case {
    int64_t sent;
    seconds want;
  };
  const Case cases[] = {
      {0, seconds(0)},
      {-1, seconds(0)},
      {std::numeric_limits<int64_t>::min(), seconds(0)},
      {1, seconds(1)},
      {3600, seconds(3600)},
      {3601, kMaxPeerDuration},
      {kAbove53, kMaxPeerDuration},
      {kMax, kMaxPeerDuration},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    EXPECT_EQ(PeerSeconds(c.sent), c.want);
    // What a wait does with it next must not overflow either.
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::nanoseconds>(PeerSeconds(c.sent)), c.want);
  }
  // The ceiling is the caller's choice: a larger one lets more through, and a smaller one cuts
  // even 5 down to 2.
  EXPECT_EQ(PeerSeconds(kMax, seconds(86400)), seconds(86400));
  EXPECT_EQ(PeerSeconds(int64_t{5}, seconds(2)), seconds(2));
}

TEST(PeerSeconds, NumbersThatAJSONValueHoldsAsDoubles) {
  struct Case {
    const char* json;
    seconds want;
  };
  // 9.3e18 is just above int64's maximum of about 9.22e18, so it must be caught before any
  // conversion to an integer.
  const Case cases[] = {
      {"0", seconds(0)},
      {"-5", seconds(0)},
      {"-1e300", seconds(0)},
      {"2.9", seconds(2)},
      {"9007199254740993.0", kMaxPeerDuration},
      {"9.3e18", kMaxPeerDuration},
      {"1e300", kMaxPeerDuration},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto v = json::Parse(c.json);
    ASSERT_TRUE(v) << v.error().message;
    EXPECT_EQ(PeerSeconds(v->get<double>()), c.want);
  }
  // JSON has no notation for NaN or infinity, so these two are passed in directly.
  EXPECT_EQ(PeerSeconds(std::nan("")), seconds(0));
  EXPECT_EQ(PeerSeconds(std::numeric_limits<double>::infinity()), kMaxPeerDuration);
}

TEST(Later, HoldsAtTheClocksEndsInsteadOfOverflowing) {
  const Clock::time_point now = Clock::now();
  EXPECT_EQ(Later(now, seconds(5)), now + seconds(5));
  EXPECT_EQ(Later(now, Clock::duration::max()), Clock::time_point::max());
  EXPECT_EQ(Later(now, -seconds(5)), now - seconds(5));
  EXPECT_EQ(Later(Clock::time_point::min(), -seconds(1)), Clock::time_point::min());
  EXPECT_EQ(Later(Clock::time_point::max(), seconds(1)), Clock::time_point::max());
}

}  // namespace
}  // namespace kavro::base
