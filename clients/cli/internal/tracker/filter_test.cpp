/*
 * Checks the filter language through ParseFilter: which text gives which tree, which text fails
 * and where, and how the limits on dates, nesting and alternatives behave at their edges. Two
 * table tests pin the language row by row; accepted texts go through TreeText so that a whole
 * result compares as one string, while failing ones are checked through the FilterError payload.
 * The other tests build long inputs, edit a returned tree to show that nothing is shared, and
 * compare the wording of the error and the hint.
 */
#include "tracker/filter.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace kavro::tracker {
namespace {

// Folds the outcomes into one string: an error, no filter at all (none), the tree's JSON, or a
// failure to write it. The other texts cannot be mistaken for a tree, which starts with a brace.
std::string TreeText(std::string_view filter) {
  auto tree = ParseFilter(filter);
  if (!tree) return "error: " + tree.error().message;
  if (!*tree) return "none";
  auto bytes = base::json::Marshal(**tree);
  return bytes ? *bytes : "marshal: " + bytes.error().message;
}

// Comparing JSON text also pins key order and the type of each value: assignee:NONE must give null
// but creator:none a string, and priority:High the number 2. Rows such as a), -bug and foo:bar pin
// what stays plain text instead of failing.
TEST(ParseFilter, Trees) {
  struct Case {
    std::string filter, tree;
  } cases[] = {
      {"", "none"},
      {" \t\x1c\xe3\x80\x80 ", "none"},
      {"bug login", R"({"field":"text","op":"contains","value":"bug login"})"},
      {"-bug", R"({"field":"text","op":"contains","value":"-bug"})"},
      {"a OR b",
       R"({"or":[{"field":"text","op":"contains","value":"a"},{"field":"text","op":"contains","value":"b"}]})"},
      {"a | b",
       R"({"or":[{"field":"text","op":"contains","value":"a"},{"field":"text","op":"contains","value":"b"}]})"},
      {"a or b", R"({"field":"text","op":"contains","value":"a or b"})"},
      {"(a OR b) c",
       R"({"or":[{"field":"text","op":"contains","value":"a c"},{"field":"text","op":"contains","value":"b c"}]})"},
      {"(a OR b) (c OR d)",
       R"({"or":[{"field":"text","op":"contains","value":"a c"},{"field":"text","op":"contains","value":"a d"},)"
       R"({"field":"text","op":"contains","value":"b c"},{"field":"text","op":"contains","value":"b d"}]})"},
      {"label:bug,ui", R"({"field":"label","op":"in","value":["bug","ui"]})"},
      {"-label:bug", R"({"field":"label","op":"neq","value":"bug"})"},
      {"-label:bug,ui", R"({"field":"label","op":"nin","value":["bug","ui"]})"},
      {"label:,", R"({"field":"label","op":"in","value":[]})"},
      {"label:,,x,", R"({"field":"label","op":"eq","value":"x"})"},
      {"label:a,<b", R"({"field":"label","op":"in","value":["a","<b"]})"},
      {R"(state:"in progress",done)",
       R"({"field":"state","op":"in","value":["in progress","done"]})"},
      {R"(state:"a\"b")", R"({"field":"state","op":"eq","value":"a\"b"})"},
      {"Status:Done", R"({"field":"state","op":"eq","value":"Done"})"},
      {"key:abc-12", R"({"field":"key","op":"eq","value":"ABC-12"})"},
      {"key:ключ-1", R"({"field":"key","op":"eq","value":"КЛЮЧ-1"})"},
      {"assignee:ME", R"({"field":"assignee","op":"eq","value":"me"})"},
      {"assignee:NONE", R"({"field":"assignee","op":"eq","value":null})"},
      {"creator:none", R"({"field":"creator","op":"eq","value":"none"})"},
      {"priority:High", R"({"field":"priority","op":"eq","value":2})"},
      {"priority:3", R"({"field":"priority","op":"eq","value":3})"},
      {"priority:0000000000000000000000004", R"({"field":"priority","op":"eq","value":4})"},
      {"priority:none,urgent", R"({"field":"priority","op":"in","value":[0,1]})"},
      {"due:<=TODAY", R"({"field":"due_date","op":"lte","value":"today"})"},
      {"due:<+7d", R"({"field":"due_date","op":"lt","value":"+7d"})"},
      {"created:>=2025-01-31", R"({"field":"created_at","op":"gte","value":"2025-01-31"})"},
      {"due:2025-02-30", R"({"field":"due_date","op":"eq","value":"2025-02-30"})"},
      {"due:none", R"({"field":"due_date","op":"eq","value":null})"},
      {"estimate:>2", R"({"field":"estimate","op":"gt","value":2})"},
      {"estimate:none,3", R"({"field":"estimate","op":"in","value":[null,3]})"},
      {"category:Todo", R"({"field":"category","op":"eq","value":"unstarted"})"},
      {"is:open", R"({"field":"category","op":"in","value":["backlog","unstarted","started"]})"},
      {"is:Open", R"({"field":"category","op":"in","value":["backlog","unstarted","started"]})"},
      {"-is:archived", R"({"not":{"field":"archived","op":"eq","value":true}})"},
      {"is:unassigned", R"({"field":"assignee","op":"exists","value":false})"},
      {"is:subscribed", R"({"field":"subscribed","op":"eq","value":"me"})"},
      {"no:due", R"({"field":"due_date","op":"exists","value":false})"},
      {"-has:label", R"({"not":{"field":"label","op":"exists","value":true}})"},
      {"foo:bar due_date:today",
       R"({"field":"text","op":"contains","value":"foo:bar due_date:today"})"},
      {R"(-foo:"x y")", R"({"field":"text","op":"contains","value":"-foo:\"x y\""})"},
      {R"("two words" w)", R"({"field":"text","op":"contains","value":"two words w"})"},
      {"a\\\"b", R"({"field":"text","op":"contains","value":"a\\\"b"})"},
      {"a)", R"j({"field":"text","op":"contains","value":"a)"})j"},
      {"is:open ошибка label:ui",
       R"({"and":[{"field":"category","op":"in","value":["backlog","unstarted","started"]},)"
       R"({"field":"label","op":"eq","value":"ui"},{"field":"text","op":"contains","value":"ошибка"}]})"},
      {"(is:open OR is:blocked) x",
       R"({"or":[{"and":[{"field":"category","op":"in","value":["backlog","unstarted","started"]},)"
       R"({"field":"text","op":"contains","value":"x"}]},{"and":[{"field":"blocked","op":"eq","value":true},)"
       R"({"field":"text","op":"contains","value":"x"}]}]})"},
      {"((a))", R"({"field":"text","op":"contains","value":"a"})"},
      {"(a(b)", R"j({"field":"text","op":"contains","value":"a(b"})j"},
  };
  for (const auto& c : cases) EXPECT_EQ(TreeText(c.filter), c.tree) << c.filter;
}

// Positions count characters, not bytes. An error about a value points just past the colon, so
// priority:5 gives 9; an error about the term itself points at its start, minus included, so "a
// -is:Ouvert" gives 2.
TEST(ParseFilter, Errors) {
  struct Case {
    std::string filter;
    int64_t position;
    std::string message;
  } cases[] = {
      {R"(a "b)", 2, "a quote is not closed"},
      {R"(ё "b" "c)", 6, "a quote is not closed"},
      {"(((", 2, "empty parentheses"},
      {"ёж (", 3, "empty parentheses"},
      {"ёж (a", 3, "a parenthesis is not closed"},
      {"a -(b)", 2, "- cannot negate a group in parentheses"},
      {"()", 0, "empty parentheses"},
      {"(a OR)", 3, "OR needs terms after it"},
      {"a OR", 2, "OR needs terms after it"},
      {"OR a", 0, "OR needs terms before it"},
      {"a OR | b", 5, "OR needs terms before it"},
      {"priority:5", 9, "priority is urgent, high, medium, low, none or 0-4, not \"5\""},
      {"priority:99999999999999999999999", 9,
       "priority is urgent, high, medium, low, none or 0-4, not \"99999999999999999999999\""},
      {"estimate:2.5", 9, "estimate is a whole number, not \"2.5\""},
      {"estimate:-1", 9, "estimate is a whole number, not \"-1\""},
      {"estimate:\"\"", 9, "estimate is a whole number, not \"\""},
      {"estimate:99999999999999999999", 9,
       "estimate is a whole number, not \"99999999999999999999\""},
      {"ё -estimate:<3", 2,
       "a comparison works only for due, estimate, created, updated, completed and cannot be "
       "negated"},
      {"label:<x", 0,
       "a comparison works only for due, estimate, created, updated, completed and cannot be "
       "negated"},
      {"-due:<today", 0,
       "a comparison works only for due, estimate, created, updated, completed and cannot be "
       "negated"},
      {"x category:todo,\"Someday\tnow\"", 11, "unknown category \"Someday\\tnow\""},
      {"due:tomorrow", 4, "a date is YYYY-MM-DD, today, -7d or +2w, not \"tomorrow\""},
      {"due:<+1y", 4, "a date is YYYY-MM-DD, today, -7d or +2w, not \"+1y\""},
      {"due:2025-1-1", 4, "a date is YYYY-MM-DD, today, -7d or +2w, not \"2025-1-1\""},
      {"is:opened", 0,
       "unknown is:opened (open, active, backlog, closed, archived, blocked, blocking, "
       "unassigned, subscribed)"},
      {"a -is:Ouvert", 2,
       "unknown is:Ouvert (open, active, backlog, closed, archived, blocked, blocking, "
       "unassigned, subscribed)"},
      {"has:labels", 0, "unknown has:labels (assignee, milestone, parent, due, estimate, label)"},
      {"NO:Foo", 0, "unknown no:Foo (assignee, milestone, parent, due, estimate, label)"},
      {"\xff is:x", 2,
       "unknown is:x (open, active, backlog, closed, archived, blocked, blocking, unassigned, "
       "subscribed)"},
      // The quote check runs before everything else.
      {"() \"", 3, "a quote is not closed"},
  };
  for (const auto& c : cases) {
    auto tree = ParseFilter(c.filter);
    // ASSERT, since the lines below read the error, which a successful result does not have. A row
    // that stops here ends the whole test, so later rows are not run.
    ASSERT_FALSE(tree) << c.filter;
    ASSERT_TRUE(base::Is(tree.error(), kFilterError)) << c.filter;
    const FilterError* fe = base::As<FilterError>(tree.error());
    ASSERT_NE(fe, nullptr) << c.filter;
    EXPECT_EQ(fe->position, c.position) << c.filter;
    EXPECT_EQ(fe->message, c.message) << c.filter;
    // The error's own text must agree with FilterError::Error, from which ParseFilter builds it.
    EXPECT_EQ(tree.error().message,
              "invalid filter at " + std::to_string(c.position) + ": " + c.message);
  }
}

// The two lists meet at the limit. In days, 3652059 is accepted and 3652060 is not; in weeks,
// 521722 * 7 = 3652054 passes and 521723 * 7 = 3652061 does not.
TEST(ParseFilter, RelativeDatesOfAnyLengthNeverOverflow) {
  // Counts too large to reach a representable day are unreadable values, not crashes.
  for (const std::string& value :
       std::vector<std::string>{"+99999999999999999999999999d", "-9223372036854775808w",
                                "+3652060d", "-521723w", "+" + std::string(5000, '9') + "d"}) {
    // Without an operator the value takes the list path in FieldTerm; the second loop takes the
    // comparison path. Both end in FilterValue.
    auto tree = ParseFilter("due:" + value);
    ASSERT_FALSE(tree) << value;
    const FilterError* fe = base::As<FilterError>(tree.error());
    ASSERT_NE(fe, nullptr);
    EXPECT_EQ(fe->position, 4);
    EXPECT_EQ(fe->message, "a date is YYYY-MM-DD, today, -7d or +2w, not \"" + value + "\"");
  }
  // The last entry has many digits yet means one day, so length alone must not cause a refusal.
  for (const std::string& value :
       std::vector<std::string>{"+3652059d", "-521722w", "+0d", "-0000000000000000000000001d"}) {
    EXPECT_TRUE(ParseFilter("due:>" + value)) << value;
  }
}

TEST(ParseFilter, NestingLimit) {
  // Exactly at kMaxFilterDepth. The redundant groups leave no trace: the tree is the same as for a
  // alone.
  std::string ok = std::string(32, '(') + "a" + std::string(32, ')');
  EXPECT_EQ(TreeText(ok), R"({"field":"text","op":"contains","value":"a"})");
  auto deep = ParseFilter("x " + std::string(33, '(') + "a" + std::string(33, ')'));
  ASSERT_FALSE(deep);
  const FilterError* fe = base::As<FilterError>(deep.error());
  ASSERT_NE(fe, nullptr);
  // Two characters for "x " and 32 accepted parentheses come first, so the one over the limit is
  // at 34.
  EXPECT_EQ(fe->position, 2 + 32);
  EXPECT_EQ(fe->message, "more than 32 levels of parentheses");
  // Depth counts open parentheses, not the order of opening: 32 groups side by side are fine.
  std::string wide;
  // Each ) brings the depth back to 0. With one choice per group the product stays at 1, so the
  // alternative limit is not reached either.
  for (int i = 0; i < 40; ++i) wide += "(a) ";
  EXPECT_TRUE(ParseFilter(wide));
}

TEST(ParseFilter, AlternativeLimit) {
  // Five groups of two give 2^5 = 32 alternatives, under the limit of 50; the sixth group below
  // would make 64.
  auto five = ParseFilter("(a OR b) (c OR d) (e OR f) (g OR h) (i OR j)");
  ASSERT_TRUE(five);
  EXPECT_EQ((**five)["or"].size(), 32u);
  // The leftmost group varies slowest, so the last alternative takes the second choice from every
  // group. Its five words form one text condition, which is why value sits directly on the node,
  // without an and.
  EXPECT_EQ((**five)["or"][31]["value"], "b d f h j");

  auto six = ParseFilter("(a OR b) (c OR d) (e OR f) (g OR h) (i OR j) (k OR l)");
  ASSERT_FALSE(six);
  const FilterError* fe = base::As<FilterError>(six.error());
  ASSERT_NE(fe, nullptr);
  // The limit concerns the whole text, not one spot, so Expand reports offset 0.
  EXPECT_EQ(fe->position, 0);
  EXPECT_EQ(fe->message, "more than 50 groups once parentheses are opened");

  // Fifty plain alternatives are accepted, the fifty-first is not.
  std::string fifty = "t0";
  // Terms t0 to t49. Nothing is multiplied here; the running total over OR reaches 50 and, with
  // t50, 51.
  for (int i = 1; i < 50; ++i) fifty += " OR t" + std::to_string(i);
  EXPECT_TRUE(ParseFilter(fifty));
  EXPECT_FALSE(ParseFilter(fifty + " OR t50"));

  // Nested groups multiply too; a text of 32 nested levels of two choices stops early.
  std::string nested;
  // Each level offers either its a or its b followed by the next level, which adds one
  // alternative: the innermost level has 2, the outermost 31.
  for (int i = 0; i < 30; ++i)
    nested += "(a" + std::to_string(i) + " OR b" + std::to_string(i) + " ";
  // Thirty levels stay under the depth limit of 32, so the failure comes from the alternatives: 31
  // * 2 = 62 at (p OR q) already exceeds 50, and the later groups are not multiplied.
  nested += "z" + std::string(30, ')') + " (p OR q) (r OR s) (u OR v) (w OR y) (k OR l) (m OR n)";
  auto many = ParseFilter(nested);
  ASSERT_FALSE(many);
  EXPECT_EQ(base::As<FilterError>(many.error())->message,
            "more than 50 groups once parentheses are opened");
}

// is:open stands once in the text but Expand puts it into both alternatives, so each must hold its
// own copy.
TEST(ParseFilter, NodesAreNotShared) {
  auto tree = ParseFilter("(a OR b) is:open");
  ASSERT_TRUE(tree && *tree);
  FilterTree& root = **tree;
  // Index 0 is the category condition, since conditions come before the text one; its value is the
  // array of three categories.
  root["or"][0]["and"][0]["value"].push_back("mutated");
  EXPECT_EQ(root["or"][1]["and"][0]["value"].size(), 3u);
  // A fresh parse is not affected by a caller changing an earlier tree.
  auto again = ParseFilter("is:open");
  // Guards the static is: table, whose row must still have three entries after the push above.
  EXPECT_EQ((**again)["value"].size(), 3u);
}

TEST(FilterError, TextAndHint) {
  FilterError fe{7, "empty parentheses"};
  EXPECT_EQ(fe.Error(), "invalid filter at 7: empty parentheses");
  std::string hint = fe.Hint();
  std::string prefix = "Fix the filter at position 7: empty parentheses";
  // Must hold before the substr below, which throws std::out_of_range if the hint is shorter than
  // the prefix.
  ASSERT_EQ(hint.substr(0, prefix.size()), prefix);
  std::string help = hint.substr(prefix.size());
  EXPECT_EQ(help,
            ". Terms: key:value (a comma means one of, - negates), is:, has:, no:, words or \"a "
            "phrase\"; OR (or |) between groups of terms, parentheses for a group: a (b OR c).");
  EXPECT_EQ(help.size(), 162u);
}

}  // namespace
}  // namespace kavro::tracker
