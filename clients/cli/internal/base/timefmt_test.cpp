/*
 * Checks time and duration text against tables of inputs and expected results. RFC 3339 text is
 * parsed and written again in each layout, while malformed text must be refused. The local-time
 * test runs itself again in a child process for each row, with an environment variable telling the
 * child which row to check. Rounding is tested around the halfway point, on both sides of zero.
 */
#include "base/timefmt.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "testsupport/rerun.h"

namespace kavro::base {
namespace {

TEST(TimeFormat, ParsesAndWritesEachLayout) {
  // The first row shows that six digits cut ".123456789" and do not round it to ".123457". In the
  // third, a negative offset moves UTC later: 03:04 at -01:30 is 04:34.
  struct Case {
    std::string in;
    std::string seconds, micro, nano;
  } cases[] = {
      {"2024-02-29T23:59:58.123456789+03:00", "2024-02-29T20:59:58Z", "2024-02-29T20:59:58.123456Z",
       "2024-02-29T20:59:58.123456789Z"},
      {"2024-01-02T03:04:05Z", "2024-01-02T03:04:05Z", "2024-01-02T03:04:05.000000Z",
       "2024-01-02T03:04:05Z"},
      {"2024-01-02T03:04:05.5-01:30", "2024-01-02T04:34:05Z", "2024-01-02T04:34:05.500000Z",
       "2024-01-02T04:34:05.5Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z", "0001-01-01T00:00:00.000000Z",
       "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.in);
    ASSERT_TRUE(t) << c.in << ": " << t.error().message;
    // Passing the instant alone picks the UTC writers, so the written offset plays no part here.
    EXPECT_EQ(FormatRFC3339(t->instant), c.seconds);
    EXPECT_EQ(FormatRFC3339Micro(t->instant), c.micro);
    EXPECT_EQ(FormatRFC3339Nano(t->instant), c.nano);
  }
}

TEST(TimeFormat, KeepsTheWrittenOffset) {
  auto t = ParseRFC3339("2024-01-02T03:04:05.25+05:30");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->offset_seconds, 5 * 3600 + 30 * 60);
  // The instant is held as 21:34:05.25 UTC on the day before; the writer adds the offset back to
  // get the original digits.
  EXPECT_EQ(FormatRFC3339(*t), "2024-01-02T03:04:05+05:30");
  EXPECT_EQ(FormatRFC3339Nano(*t), "2024-01-02T03:04:05.25+05:30");
}

TEST(TimeFormat, RefusesMalformedAndImpossibleTimes) {
  // The first two have the right shape and fail only on the calendar. Further on, one fraction has
  // ten digits, one over the limit, "+0300" lacks its colon, and "Zx" has text left after a valid
  // zone.
  for (const char* bad :
       {"2023-02-29T00:00:00Z", "2024-02-30T00:00:00Z", "2024-01-02 03:04:05Z",
        "2024-01-02T03:04:05", "2024-01-02T03:04:05.Z", "2024-01-02T03:04:05.1234567890Z",
        "2024-01-02T24:00:00Z", "2024-01-02T03:04:05+0300", "2024-01-02T03:04:05Zx", ""}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
  EXPECT_TRUE(ParseDate("2024-02-29"));
  EXPECT_FALSE(ParseDate("2023-02-29"));
}

TEST(TimeFormat, ZeroTimeIsYearOne) {
  // ZeroTime() is the smallest SysTime, not a point in year 1, so this text can come only from the
  // explicit zero check.
  EXPECT_EQ(FormatRFC3339(ZeroTime()), "0001-01-01T00:00:00Z");
}

// Local time depends on TZ, which is read once per process: each zone is checked in a child.
TEST(TimeFormat, LocalMinuteFollowsTheZone) {
  // In a POSIX TZ value a minus means east of UTC, so IST-5:30 turns 20:45 into 02:15 of the next
  // day. The two New York rows differ by daylight saving: 4 hours behind in July, 5 in January.
  struct Case {
    const char* tz;
    const char* instant;
    const char* want;
  } cases[] = {
      {"UTC0", "2024-03-05T23:59:59.9Z", "2024-03-05 23:59"},  // cut, never rounded
      {"IST-5:30", "2024-03-05T20:45:00Z", "2024-03-06 02:15"},
      {"America/New_York", "2024-07-01T12:00:00Z", "2024-07-01 08:00"},
      {"America/New_York", "2024-01-01T12:00:00Z", "2024-01-01 07:00"},
      {"America/New_York", "0001-01-01T00:00:00Z", "0001-01-01 00:00"},
  };
  // The child's branch: it checks one row and returns before the loop, or each child would start
  // children of its own.
  if (const char* index = std::getenv("KAVRO_TEST_LOCAL_CASE")) {
    const Case& c = cases[std::atoi(index)];
    auto t = ParseRFC3339(c.instant);
    ASSERT_TRUE(t) << t.error().message;
    EXPECT_EQ(FormatLocalMinute(t->instant), c.want) << c.tz << " " << c.instant;
    return;
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    // TZ is given along with the row number because it must be set before the child first formats
    // a local time.
    auto child = testsupport::RerunCurrentTest(
        {"KAVRO_TEST_LOCAL_CASE=" + std::to_string(i), std::string("TZ=") + cases[i].tz});
    ASSERT_TRUE(child) << child.error().message;
    // The child's failed expectations appear only in its own output, so that is added to the
    // message.
    EXPECT_EQ(child->exit_code, 0) << cases[i].tz << "\n" << child->out << child->err;
  }
}

TEST(FormatDuration, UnitsAndFractions) {
  using std::chrono::nanoseconds;
  // Two rows show which zeros stay: "850µs" has no fraction at all, while "2h0m0.5s" keeps its
  // zero minutes.
  struct Case {
    nanoseconds d;
    const char* want;
  } cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(5), "5ns"},
      {std::chrono::microseconds(850), "850µs"},
      {nanoseconds(1'240'000), "1.24ms"},
      {std::chrono::milliseconds(1500), "1.5s"},
      {std::chrono::seconds(90), "1m30s"},
      {std::chrono::hours(2) + std::chrono::milliseconds(500), "2h0m0.5s"},
      {-std::chrono::milliseconds(1500), "-1.5s"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

TEST(RoundDuration, HalfAwayFromZero) {
  using std::chrono::nanoseconds;
  const nanoseconds ten_us = std::chrono::microseconds(10);
  // The remainder 4567 is under half of 10000 and goes down; the next two inputs lie exactly
  // halfway and move away from zero.
  EXPECT_EQ(RoundDuration(nanoseconds(1'234'567), ten_us), nanoseconds(1'230'000));
  EXPECT_EQ(RoundDuration(nanoseconds(1'235'000), ten_us), nanoseconds(1'240'000));
  EXPECT_EQ(RoundDuration(nanoseconds(-1'235'000), ten_us), nanoseconds(-1'240'000));
  EXPECT_EQ(RoundDuration(nanoseconds(4'999), ten_us), nanoseconds(0));
  // Rounding first gives 850000 ns; unrounded, the text would be "849.996µs".
  EXPECT_EQ(FormatDuration(RoundDuration(nanoseconds(849'996), ten_us)), "850µs");
}

}  // namespace
}  // namespace kavro::base
