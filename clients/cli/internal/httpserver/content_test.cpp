/*
 * Checks how Range headers are read against a size and how HTTP dates are written and read, with
 * tables of inputs passed straight to the functions, so no request, answer or file is needed.
 */
#include "httpserver/content.h"

#include <gtest/gtest.h>

namespace kavro::httpserver {
namespace {

TEST(ParseRange, ReadsOneOrSeveralRangesAgainstTheSize) {
  struct Case {
    std::string header;
    int64_t size;
    // Not the same as having no ranges: "bytes=" names none and is still satisfiable, while
    // "bytes=26-" of 26 bytes loses its only range and is not.
    bool unsatisfiable;
    // Start and length, not start and end: "bytes=20-99" of 26 bytes is cut to end at 25, giving
    // 25 - 20 + 1 = 6.
    std::vector<ByteRange> ranges;
  } cases[] = {
      {"bytes=0-9", 26, false, {{0, 10}}},
      {"bytes=-5", 26, false, {{21, 5}}},
      {"bytes=-50", 26, false, {{0, 26}}},
      {"bytes=5-", 26, false, {{5, 21}}},
      {"bytes=20-99", 26, false, {{20, 6}}},
      {"bytes= 0-1 , 4-5", 26, false, {{0, 2}, {4, 2}}},
      {"bytes=0-1,30-40", 26, false, {{0, 2}}},  // the range past the end is dropped
      {"bytes=", 26, false, {}},
      {"bytes=26-", 26, true, {}},
      {"bytes=-0", 26, true, {}},
      {"bytes=0-", 0, true, {}},
      {"bytes=9-2", 26, true, {}},
      {"bytes=a-2", 26, true, {}},
      {"bytes=1-2-3", 26, true, {}},
      {"bytes=+1-2", 26, true, {}},
      {"bytes=5", 26, true, {}},
      {"bytes=--5", 26, true, {}},
      {"items=0-1", 26, true, {}},
      {"bytes=99999999999999999999-", 26, true, {}},
  };
  for (const Case& c : cases) {
    const RangeRequest got = ParseRange(c.header, c.size);
    EXPECT_EQ(got.unsatisfiable, c.unsatisfiable) << c.header;
    EXPECT_EQ(got.ranges, c.ranges) << c.header;
  }
}

TEST(HTTPDate, WritesTheFixedFormAndReadsAllThree) {
  const base::SysTime t = base::SysTime(std::chrono::seconds(784111777));
  // The 900 milliseconds are floored away, so the second stays 37.
  EXPECT_EQ(FormatHTTPDate(t + std::chrono::milliseconds(900)), "Sun, 06 Nov 1994 08:49:37 GMT");
  for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994"}) {
    EXPECT_EQ(ParseHTTPDate(text), std::optional<base::SysTime>(t)) << text;
  }
  // The dates in 1600, 2300 and 9999 fit a layout and fail only because a SysTime cannot hold
  // them.
  for (const char* text :
       {"", "yesterday", "Sun, 06 Nov 1994 08:49:37 GMT trailing", "2024-01-01T00:00:00Z",
        "Mon, 01 Jan 2300 00:00:00 GMT", "Sat, 01 Jan 1600 00:00:00 GMT",
        "Fri, 31 Dec 9999 23:59:59 GMT", "Sun Nov  6 08:49:37 12000"}) {
    EXPECT_FALSE(ParseHTTPDate(text)) << text;
  }
}

}  // namespace
}  // namespace kavro::httpserver
