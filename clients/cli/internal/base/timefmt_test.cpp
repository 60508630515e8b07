#include "base/timefmt.h"

#include <gtest/gtest.h>

namespace kavro::base {
namespace {

TEST(TimeFormat, ParsesAndWritesEachLayout) {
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
    EXPECT_EQ(FormatRFC3339(t->instant), c.seconds);
    EXPECT_EQ(FormatRFC3339Micro(t->instant), c.micro);
    EXPECT_EQ(FormatRFC3339Nano(t->instant), c.nano);
  }
}

TEST(TimeFormat, KeepsTheWrittenOffset) {
  auto t = ParseRFC3339("2024-01-02T03:04:05.25+05:30");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->offset_seconds, 5 * 3600 + 30 * 60);
  EXPECT_EQ(FormatRFC3339(*t), "2024-01-02T03:04:05+05:30");
  EXPECT_EQ(FormatRFC3339Nano(*t), "2024-01-02T03:04:05.25+05:30");
}

TEST(TimeFormat, RefusesMalformedAndImpossibleTimes) {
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
  EXPECT_EQ(FormatRFC3339(ZeroTime()), "0001-01-01T00:00:00Z");
}

}  // namespace
}  // namespace kavro::base
