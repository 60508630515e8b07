/*
 * Pins how argument texts are normalized and decoded, and the exact wording of the faults a caller
 * gets to read. DecodeInto binds the fields of one Args record as targets, so a test decodes a
 * text and then looks at the record or at the returned problem. The fault table goes through the
 * same binding and compares whole hints where the wording is this package's own.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "toolrun/handler.h"

namespace kavro::toolrun {
namespace {

// Only a bare null counts as no arguments: "nullx" and "[null]" come back unchanged and are left
// for Decode to judge.
TEST(CallArgs, EmptyWhiteSpaceAndNullReadAsAnEmptyObject) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", "{}"},           {" \t\n", "{}"},        {"null", "{}"},
      {"  null\n", "{}"},   {"\xc2\xa0null", "{}"},  // U+00A0 counts as white space here
      {"  {}  ", "  {}  "},                          // passed on untrimmed
      {"nullx", "nullx"},   {"[null]", "[null]"},
  };
  for (const Case& tc : cases) EXPECT_EQ(CallArgs(tc.in), tc.want) << tc.in;
}

// The argument record of a made-up tool with one member of each kind.
struct Args {
  // The starting values "unset" and -1 occur in no input below, so a member that was left alone
  // can be told from one that was decoded.
  std::string query = "unset";
  int64_t limit = -1;
  std::optional<bool> archived;
  std::vector<std::string> spaces;
  std::optional<std::string> context_id;
  std::optional<base::json::Value> raw;
};

// The targets point into a, which keeps what earlier calls stored; use a fresh record where
// leftovers would matter.
std::optional<Problem> DecodeInto(std::string_view text, Args& a) {
  return Decode(text, {{"query", &a.query},
                       {"limit", &a.limit},
                       {"archived", &a.archived},
                       {"spaces", &a.spaces},
                       {"context_id", &a.context_id},
                       {"raw", &a.raw}});
}

TEST(Decode, DeclaredMembersOfTheirTypeDecode) {
  Args a;
  ASSERT_EQ(DecodeInto(R"({"query":"x <y>","limit":20,"archived":false,"spaces":["a","b"],)"
                       R"("context_id":"k1","raw":{"x":1}})",
                       a),
            std::nullopt);
  EXPECT_EQ(a.query, "x <y>");
  EXPECT_EQ(a.limit, 20);
  EXPECT_EQ(a.archived, false);
  EXPECT_EQ(a.spaces, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(a.context_id, "k1");
  EXPECT_EQ(a.raw, base::json::Value({{"x", 1}}));

  // Null leaves a member as it was, except a raw one, which keeps the null; what follows the
  // first value is not examined.
  Args b;
  // The tail after the object is broken JSON, so a parse of the whole text would fail here.
  ASSERT_EQ(DecodeInto(R"( {"query":null,"limit":null,"archived":null,"raw":null} {"bad")", b),
            std::nullopt);
  EXPECT_EQ(b.query, "unset");
  EXPECT_EQ(b.limit, -1);
  EXPECT_EQ(b.archived, std::nullopt);
  EXPECT_EQ(b.raw, base::json::Value(nullptr));

  // An absent raw member stays unset, unlike the null one above, which holds a JSON null. A text
  // that is null as a whole leaves the record alone as well.
  Args c;
  ASSERT_EQ(DecodeInto("{}", c), std::nullopt);
  EXPECT_EQ(c.raw, std::nullopt);
  ASSERT_EQ(DecodeInto("null", c), std::nullopt);
  EXPECT_EQ(c.query, "unset");
}

// The two rows with "extra" and "limit" differ only in order: the member that stands first in the
// text is reported, not the first by name. 2.0 is refused although it has no fraction, because it
// parses as a float, and 9223372036854775808 is one above the largest int64_t.
TEST(Decode, FaultsGiveInvalidArgumentsNamingTheFirst) {
  struct Case {
    std::string_view args;
    std::string_view hint;  // the whole hint, or its start when it ends with "*"
  } cases[] = {
      {R"({"query":"a","cwd":"/x"})", R"(Fix the arguments: json: unknown field "cwd")"},
      {R"({"Query":"a"})", R"(Fix the arguments: json: unknown field "Query")"},
      {R"({"extra":1,"limit":"2"})", R"(Fix the arguments: json: unknown field "extra")"},
      {R"({"limit":"2","extra":1})",
       R"(Fix the arguments: json: cannot unmarshal string into field "limit" of type integer)"},
      {R"({"limit":1.5})",
       R"(Fix the arguments: json: cannot unmarshal number 1.5 into field "limit" of type integer)"},
      {R"({"limit":2.0})",
       R"(Fix the arguments: json: cannot unmarshal number 2.0 into field "limit" of type integer)"},
      {R"({"limit":9223372036854775808})",
       "Fix the arguments: json: cannot unmarshal number 9223372036854775808 into field "
       "\"limit\" of type integer"},
      {R"({"archived":"yes"})",
       R"(Fix the arguments: json: cannot unmarshal string into field "archived" of type bool)"},
      {R"({"spaces":"a"})",
       "Fix the arguments: json: cannot unmarshal string into field \"spaces\" of type list of "
       "strings"},
      {R"({"spaces":["a",1]})",
       "Fix the arguments: json: cannot unmarshal number 1 into field \"spaces\" of type list of "
       "strings"},
      {R"({"query":{}})",
       R"(Fix the arguments: json: cannot unmarshal object into field "query" of type string)"},
      {R"([{"query":"a"}])", "Fix the arguments: json: cannot unmarshal array into the arguments"},
      {R"("text")", "Fix the arguments: json: cannot unmarshal string into the arguments"},
      {R"({"query":)", "Fix the arguments: json: *"},
      {"{} ", "ok"},
  };
  for (const Case& tc : cases) {
    // A new record for each row, since a fault leaves earlier members stored: the first row sets
    // query before it fails on cwd.
    Args a;
    std::optional<Problem> p = DecodeInto(tc.args, a);
    if (tc.hint == "ok") {
      EXPECT_EQ(p, std::nullopt) << tc.args;
      continue;
    }
    // Ends the test on a missing problem, because the lines below dereference it.
    ASSERT_TRUE(p.has_value()) << tc.args;
    EXPECT_EQ((*p)["title"], "Invalid arguments");
    EXPECT_EQ((*p)["status"], 422);
    EXPECT_EQ((*p)["code"], "validation_failed");
    EXPECT_EQ((*p)["type"], "about:blank");
    const std::string hint = (*p)["hint"];
    if (tc.hint.ends_with('*')) {
      EXPECT_TRUE(hint.starts_with(tc.hint.substr(0, tc.hint.size() - 1))) << hint;
      // The pattern's size still counts the "*", so at least two characters of parser detail must
      // follow the 25 of the fixed start.
      EXPECT_GT(hint.size(), tc.hint.size()) << hint;
    } else {
      EXPECT_EQ(hint, tc.hint) << tc.args;
    }
  }
}

}  // namespace
}  // namespace kavro::toolrun
