/*
 * Checks three argument helpers of the write tools by direct calls, with no store, writer or
 * server behind them. Each test stands alone and shares no state with the others.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tracktools/internal/write.h"

namespace kavro::tracktools {
namespace {

using Value = nlohmann::json;

TEST(IssueArgsTest, DatesAreCalendarDates) {
  for (const char* ok : {"2025-02-28", "2024-02-29", "1999-12-31"}) {
    EXPECT_FALSE(BadDate("due_date", ok)) << ok;
  }
  // Shape and calendar both count: 2025-1-01 lacks a zero, while 2025-02-29 is well formed but
  // falls in a common year, unlike 2024-02-29 above.
  for (const char* bad : {"2025-02-30", "2025-02-29", "2025-13-01", "2025-1-01", "25-01-01",
                          "2025-01-01T00:00:00Z", "", "2025/01/01", " 2025-01-01"}) {
    std::optional<ToolResult> refused = BadDate("due_date", bad);
    ASSERT_TRUE(refused) << bad;
    EXPECT_TRUE(refused->is_error);
    // The problem travels only in `text`, which is why the body is parsed from there below.
    EXPECT_FALSE(refused->structured);
    const Value error = {{"loc", {"due_date"}},
                         {"msg", "not a date: " + std::string(bad) + " (YYYY-MM-DD)"}};
    EXPECT_EQ(Value::parse(refused->text)["error"],
              (Value{{"type", "about:blank"},
                     {"title", "Invalid arguments"},
                     {"status", 422},
                     {"code", "validation_failed"},
                     {"hint", "Fix the fields listed in `errors` and retry."},
                     {"errors", {error}}}));
  }
}

TEST(IssueArgsTest, OptionalMembersTellAbsentNullAndValueApart) {
  struct Case {
    std::optional<base::json::Value> raw;
    std::string text;
    bool given, null;
  };
  const Case cases[] = {
      {std::nullopt, "", false, false},
      {base::json::Value(nullptr), "", true, true},
      {base::json::Value("bob"), "bob", true, false},
      {base::json::Value(""), "", true, false},
      {base::json::Value(12), "", true, false},
  };
  // The number 12 counts as given and not null but yields no text, so these three fields cannot
  // tell it from an empty string.
  for (const Case& tc : cases) {
    const OptText got = OptString(tc.raw);
    SCOPED_TRACE(tc.raw ? tc.raw->dump() : "absent");
    EXPECT_EQ(got.text, tc.text);
    EXPECT_EQ(got.given, tc.given);
    EXPECT_EQ(got.null, tc.null);
  }
}

TEST(IssueArgsTest, AnIssueIsNumberedOnceItHasAKey) {
  EXPECT_TRUE(HasKey(base::json::Value{{"key", "KAV-1"}}));
  EXPECT_FALSE(HasKey(base::json::Value{{"key", ""}}));
  EXPECT_FALSE(HasKey(base::json::Value{{"key", nullptr}}));
  // The key must be a JSON string with something in it; a number is not converted.
  EXPECT_FALSE(HasKey(base::json::Value{{"key", 1}}));
  EXPECT_FALSE(HasKey(base::json::Value::object()));
}

}  // namespace
}  // namespace kavro::tracktools
