/*
 * Checks Match and the state aliases against one fixed project, issue and reader, mostly as tables
 * of filter and expected result. Filters written as text go through ParseFilter in MatchText,
 * while trees written as JSON reach Match directly and cover shapes and values a stored tree may
 * hold. A test usually takes a fresh BaseIssue and BaseContext and changes only the fields it is
 * about. The expected results depend on those fixtures, with today at 2025-03-10, so changing a
 * fixture value means going through the tables again.
 */
#include "tracker/match.h"

#include <gtest/gtest.h>

namespace kavro::tracker {
namespace {

// Dereferences the parse result unchecked, so it may only be given valid RFC 3339 text.
base::SysTime At(const char* rfc3339) { return base::ParseRFC3339(rfc3339)->instant; }

std::vector<State> ProjectStates() {
  return {
      {"s-back", "Backlog", "backlog", 0, false},   {"s-todo2", "Ready", "unstarted", 2, true},
      {"s-todo1", "Todo", "unstarted", 1, false},   {"s-prog", "In Progress", "started", 3, false},
      {"s-mid", "Testing", "started", 4, false},    {"s-rev", "In Review", "started", 5, false},
      {"s-done", "Done", "completed", 6, false},    {"s-cxl", "Canceled", "canceled", 7, false},
      {"s-dup", "Duplicate", "canceled", 7, false},
  };
}

// Every table below builds on these values. The estimate of 3, the priority of 2 and the due date
// six days after the fixed today sit right at the edges that the comparisons probe.
Issue BaseIssue() {
  Issue is;
  is.id = "i-1";
  is.key = "ABC-12";
  is.project = {"ABC", "app", "acme/app", "p-1"};
  is.states = ProjectStates();
  // Copied out of the issue's own list, so `states` has to be filled first.
  is.state = is.states[3];  // In Progress
  // The empty login means that "me" can match this person only through the id u1.
  is.assignee = Person{"u1", ""};
  is.creator = Person{"u2", "bob"};
  is.priority = 2;
  is.labels = {{"l-bug", "Bug"}, {"l-ui", "UI"}};
  // A Cyrillic name, so that matching without regard to case is tested beyond ASCII.
  is.milestone = Ref{"m-1", "Версия 1"};
  is.due_date = "2025-03-16";
  is.estimate = 3;
  is.created_at = "2025-03-01T08:00:00Z";
  // The offset puts this on 10 March in UTC although the written date is the 9th, so a reading by
  // the first ten characters would be noticed.
  is.updated_at = "2025-03-09T23:30:00-05:00";
  is.title = "Login page is slow";
  is.description = "The LOGIN form takes seconds.\nThe whole Page waits for tokens.";
  return is;
}

// The reader has the same id as the assignee of BaseIssue. No zone is set, so days are counted in
// UTC, where noon on 10 March leaves today at 2025-03-10.
Context BaseContext() {
  Context ctx;
  ctx.me_id = "u1";
  ctx.me_login = "alice";
  ctx.now = At("2025-03-10T12:00:00Z");
  return ctx;
}

// A filter that does not parse is reported as a failure and also returns false. The expectation on
// the tree is what keeps a broken filter from passing unnoticed in rows that expect false. The
// error is read only when there is no tree.
bool MatchText(std::string_view filter, const Issue& issue, const Context& ctx) {
  auto tree = ParseFilter(filter);
  EXPECT_TRUE(tree) << filter << ": " << (tree ? "" : tree.error().message);
  return tree && Match(*tree, issue, ctx);
}

// Runs one issue through the filter fields, mostly with a matching and a failing row for each.
// "LOGIN tokens" finds one word in the title and the other in the description; "project:APP"
// matches "app", one of the four texts that name the project; "-label:nothing,other" holds because
// neither name is among the labels Bug and UI.
TEST(Match, ParsedFilters) {
  struct Case {
    std::string filter;
    bool want;
  } cases[] = {
      {"", true},
      {"login page", true},
      {"LOGIN tokens", true},
      {"login missing", false},
      {"key:abc-12", true},
      {"key:i-1", true},
      {"-key:abc-12", false},
      {"project:acme/app", true},
      {"project:APP", true},
      {"project:other", false},
      {"assignee:me", true},
      {"assignee:u1", true},
      {"assignee:alice", true},  // the reader's login joins the names of their own assignment
      {"assignee:none", false},
      {"is:unassigned", false},
      {"-is:unassigned", true},
      {"creator:BOB", true},
      {"creator:me", false},
      {"label:bug", true},
      {"label:bug,nothing", true},
      {"label:l-ui", true},
      {"-label:bug", false},
      {"-label:nothing,other", true},
      {"has:label", true},
      {"no:label", false},
      {"milestone:\"версия 1\"", true},
      {"milestone:none", false},
      {"has:parent", false},
      {"parent:none", true},
      {"state:\"in progress\"", true},
      {"state:in_progress", true},
      {"state:s-prog", true},
      {"state:started", false},  // a state name, not a category
      {"state:in_review", false},
      {"state:todo,in_progress", true},
      {"-state:in_progress", false},
      {"category:started", true},
      {"is:open", true},
      {"is:closed", false},
      {"priority:high", true},
      {"priority:urgent,high", true},
      {"-priority:high", false},
      {"estimate:3", true},
      {"estimate:none,3", true},
      {"estimate:>2", true},
      {"estimate:>=4", false},
      {"due:<+7d", true},   // 2025-03-16 < 2025-03-17
      {"due:<+6d", false},  // 2025-03-16 is not before itself
      {"due:<=+6d", true},
      {"due:2025-03-16", true},
      {"due:>today", true},
      {"due:none", false},
      {"has:due", true},
      {"created:<today", true},
      {"created:2025-03-01", true},
      {"updated:2025-03-10", true},  // 04:30 UTC on the 10th
      {"completed:<today", false},   // not completed: no day to compare
      {"is:blocked", false},
      {"-is:blocked", true},
      {"is:subscribed", false},
      {"(is:closed OR label:ui) login", true},
      {"(is:closed OR label:nothing) login", false},
  };
  Issue issue = BaseIssue();
  Context ctx = BaseContext();
  // One issue and one context serve all rows, since Match takes both as const. The streamed filter
  // names the row that failed.
  for (const auto& c : cases) EXPECT_EQ(MatchText(c.filter, issue, ctx), c.want) << c.filter;
}

TEST(Match, ArchivedIssuesNeedTheFilterToMentionArchived) {
  Issue issue = BaseIssue();
  issue.archived = true;
  Context ctx = BaseContext();
  // Three ways of not mentioning the field: no tree at all, the tree of an empty filter, and a
  // condition on something else.
  EXPECT_FALSE(Match(std::optional<FilterTree>(), issue, ctx));
  EXPECT_FALSE(MatchText("", issue, ctx));
  EXPECT_FALSE(MatchText("login", issue, ctx));
  EXPECT_TRUE(MatchText("is:archived", issue, ctx));
  // This filter does mention the field, so the issue gets past the early refusal and is rejected
  // by the evaluation itself.
  EXPECT_FALSE(MatchText("-is:archived", issue, ctx));
  // The mention sits in only one branch of the OR, yet it admits the issue for the whole tree;
  // "login" then holds through the title and the group through its archived branch.
  EXPECT_TRUE(MatchText("login (is:archived OR is:open)", issue, ctx));
  // For an issue that is not archived the same two filters give the opposite answers.
  issue.archived = false;
  EXPECT_TRUE(MatchText("-is:archived", issue, ctx));
  EXPECT_FALSE(MatchText("is:archived", issue, ctx));

  // The condition lies below the keys "x" and "y", which mean nothing to the evaluation, and is
  // still found.
  EXPECT_TRUE(
      MentionsField(FilterTree::parse(R"({"x":[{"y":{"field":"archived"}}]})"), "archived"));
  // Neither a different case in the field's name nor the same word under "value" counts as a
  // mention.
  EXPECT_FALSE(
      MentionsField(FilterTree::parse(R"({"field":"Archived","value":"archived"})"), "archived"));
  EXPECT_FALSE(MentionsField(FilterTree::parse(R"({"field":"archived"})"), "blocked"));
}

// Wraps the leaf in `levels` filter nodes of one kind: {"not": …}, {"and": […]} or {"or": […]}.
FilterTree Nest(FilterTree leaf, std::string_view kind, int levels) {
  // Builds from the inside out: each round moves the tree so far into a new node, which becomes
  // the leaf of the next round, so the growing tree is not copied.
  for (int i = 0; i < levels; ++i) {
    FilterTree node = FilterTree::object();
    // A "not" adds one level of nesting per round, "and" and "or" add two, the object and its
    // array. With a bound of 512, 200 rounds of either kind stay within it.
    if (kind == "not") {
      node["not"] = std::move(leaf);
    } else {
      node[std::string(kind)] = FilterTree::array();
      node[std::string(kind)].push_back(std::move(leaf));
    }
    leaf = std::move(node);
  }
  return leaf;
}

// Stored trees come from the server: one nested as deep as the JSON reader allows must neither
// crash nor match, while a deep tree within the bound is still evaluated.
TEST(Match, TreesNestedBeyondTheBoundMatchNothing) {
  // This leaf is true for BaseIssue. Evaluated, 10000 negations of it would give true, so the
  // expected false shows that the tree was refused; 10001 shows that the answer does not flip with
  // the parity.
  const FilterTree key = FilterTree::parse(R"({"field":"key","op":"eq","value":"ABC-12"})");
  // Used with an archived issue: 100 "and" nodes make 200 levels, where the mention is found and
  // the condition holds, while 5000 are refused in spite of the mention.
  const FilterTree archived = FilterTree::parse(R"({"field":"archived","op":"eq","value":true})");
  struct Case {
    const FilterTree* leaf;
    std::string kind;
    int levels;
    bool archived_issue, want;
  } cases[] = {
      {&key, "not", 200, false, true},  // an even number of negations
      {&key, "and", 200, false, true},  // 400 levels of nesting
      {&key, "not", 10000, false, false},    {&key, "not", 10001, false, false},
      {&key, "and", 5000, false, false},     {&key, "or", 5000, false, false},
      {&archived, "and", 5000, true, false}, {&archived, "and", 100, true, true},
  };
  Context ctx = BaseContext();
  for (const Case& c : cases) {
    Issue issue = BaseIssue();
    issue.archived = c.archived_issue;
    // Nest takes its leaf by value, so the shared leaf is copied here and stays intact for the
    // other rows.
    FilterTree tree = Nest(*c.leaf, c.kind, c.levels);
    EXPECT_EQ(Match(tree, issue, ctx), c.want) << c.kind << " " << c.levels;
  }
}

TEST(Match, UnknownFieldsAreFalseAndTheirNegationTrue) {
  Issue issue = BaseIssue();
  Context ctx = BaseContext();
  // Field names are case-sensitive, which makes "Label" an unknown field even though the issue
  // does have the label Bug.
  auto cond = FilterTree::parse(R"({"field":"Label","op":"eq","value":"bug"})");
  EXPECT_FALSE(Match(cond, issue, ctx));
  // The braces hold a pair whose first part is a string, which the JSON library turns into the
  // object {"not": cond} and not into an array.
  EXPECT_TRUE(Match(FilterTree{{"not", cond}}, issue, ctx));
  // A "not" over something that is not an object is false, unlike a "not" over a condition that is
  // false.
  EXPECT_FALSE(Match(FilterTree::parse(R"({"not":"x"})"), issue, ctx));
  // An empty conjunction holds and an empty disjunction does not, as with std::all_of and
  // std::any_of.
  EXPECT_TRUE(Match(FilterTree::parse(R"({"and":[]})"), issue, ctx));
  EXPECT_FALSE(Match(FilterTree::parse(R"({"or":[]})"), issue, ctx));
  // The stray 1 spoils the conjunction although the key matches; in the disjunction below it is
  // skipped, and the key decides.
  EXPECT_FALSE(Match(FilterTree::parse(R"({"and":[{"field":"key","op":"eq","value":"ABC-12"},1]})"),
                     issue, ctx));
  EXPECT_TRUE(Match(FilterTree::parse(R"({"or":[1,{"field":"key","op":"eq","value":"abc-12"}]})"),
                    issue, ctx));
  // Nested conjunctions and disjunctions evaluate although the parser never builds them.
  EXPECT_TRUE(Match(FilterTree::parse(R"({"and":[{"or":[{"and":[{"field":"subscribed"}]},
      {"field":"estimate","op":"eq","value":3.0}]}]})"),
                    issue, ctx));
}

TEST(Match, MeWithAndWithoutLogin) {
  Issue issue = BaseIssue();  // assignee u1 with an empty login
  Context ctx = BaseContext();
  // "me" stands for "alice" here, which the assignee does not carry; the match comes from the
  // reader's login being added for the shared id u1.
  EXPECT_TRUE(MatchText("assignee:me", issue, ctx));
  // Without a login "me" falls back to the id, which the assignee carries directly. "alice" is
  // then no longer known as a name of that person.
  ctx.me_login = "";
  EXPECT_TRUE(MatchText("assignee:me", issue, ctx));
  EXPECT_FALSE(MatchText("assignee:alice", issue, ctx));
  // Another reader altogether: "me" becomes "u9", which is neither the id nor the login of the
  // assignee.
  ctx.me_id = "u9";
  EXPECT_FALSE(MatchText("assignee:me", issue, ctx));
  // The list means "me or nobody"; the issue is assigned to u1, so neither part applies and the
  // negation holds.
  EXPECT_TRUE(MatchText("-assignee:me,none", issue, ctx));

  // With nobody assigned, the null that stands for "none" matches because the field is unset, not
  // because of a name.
  issue.assignee.reset();
  EXPECT_TRUE(MatchText("assignee:none", issue, ctx));
  EXPECT_TRUE(MatchText("is:unassigned", issue, ctx));
  EXPECT_FALSE(MatchText("-is:unassigned", issue, ctx));
}

TEST(Match, StateAliases) {
  std::vector<State> states = ProjectStates();
  // Reduces states to their ids, so that one comparison checks both which states were selected and
  // their order.
  auto ids = [](const std::vector<State>& got) {
    std::vector<std::string> out;
    for (const State& s : got) out.push_back(s.id);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(ids(AliasStates("todo", states)), V{"s-todo2"});  // the default wins over position
  EXPECT_EQ(ids(AliasStates("backlog", states)), V{"s-back"});
  EXPECT_EQ(ids(AliasStates("in_progress", states)), V{"s-prog"});
  EXPECT_EQ(ids(AliasStates("in_review", states)), V{"s-rev"});
  // The outer parentheses keep the comma inside the braces from being taken as another argument of
  // the macro.
  EXPECT_EQ(ids(AliasStates("canceled", states)), (V{"s-cxl", "s-dup"}));  // stable on ties
  // AliasStates itself does not fold its argument; only the exact lower-case alias is known.
  EXPECT_EQ(ids(AliasStates("Todo", states)), V{});
  states[1].is_default = false;
  EXPECT_EQ(ids(AliasStates("todo", states)), V{"s-todo1"});
  // A project without states must give an empty result and not reach for a first element.
  EXPECT_EQ(ids(AliasStates("done", {})), V{});

  // Here the only started state is both first and last in its category, so "in_progress" and
  // "in_review" both select it, and AliasOf settles on the earlier alias.
  std::vector<State> one = {{"a", "Doing", "started", 1, false},
                            {"b", "New", "unstarted", 0, false}};
  EXPECT_EQ(AliasOf(one[0], one), "in_progress");
  EXPECT_EQ(ids(AliasStates("in_review", one)), V{"a"});
  // Testing lies between the first and the last started state, so no alias selects it.
  EXPECT_EQ(AliasOf(ProjectStates()[4], ProjectStates()), "");  // the middle started state
  EXPECT_EQ(AliasOf(ProjectStates()[5], ProjectStates()), "in_review");
  EXPECT_EQ(AliasOf(ProjectStates()[7], ProjectStates()), "canceled");

  // "state:backlog" means every backlog state: the alias wins over a state named Backlog.
  Issue issue = BaseIssue();
  // Icebox is a second backlog state with a name of its own, so "state:backlog" can match it only
  // through the alias.
  issue.states.push_back({"s-back2", "Icebox", "backlog", 0.5, false});
  issue.state = issue.states.back();
  Context ctx = BaseContext();
  EXPECT_TRUE(MatchText("state:backlog", issue, ctx));
  EXPECT_TRUE(MatchText("state:ICEBOX", issue, ctx));
  issue.state = issue.states[2];  // Todo at position 1, not the default
  EXPECT_FALSE(MatchText("state:todo", issue, ctx));
  EXPECT_FALSE(MatchText("state:Todo,Ready", issue, ctx));  // "todo" is the alias
  EXPECT_TRUE(MatchText("state:s-todo1", issue, ctx));      // the state's id
}

TEST(Match, DatesInAZone) {
  // The sign in these zone names runs opposite to the usual offset notation: GMT-3 lies east of
  // Greenwich.
  auto plus3 = base::LocateZone("Etc/GMT-3");  // three hours ahead of UTC, read from the zone files
  ASSERT_TRUE(plus3) << plus3.error().message;
  auto moscow = base::LocateZone("Europe/Moscow");
  ASSERT_TRUE(moscow) << moscow.error().message;
  // An unknown name has to come back as an error and not as some default zone.
  EXPECT_FALSE(base::LocateZone("Mars/Olympus_Mons"));

  Issue issue = BaseIssue();
  // 23:30 UTC is 02:30 on 11 March three hours further east, so the same due date falls on
  // different days with and without the zone.
  issue.due_date = "2025-03-10T23:30:00Z";
  Context ctx = BaseContext();
  EXPECT_TRUE(MatchText("due:2025-03-10", issue, ctx));
  // Both zones are three hours ahead on this date, so one set of expectations fits a zone with a
  // fixed offset and a regional one.
  for (const base::TimeZone* zone : {*plus3, *moscow}) {
    ctx.loc = zone;
    EXPECT_TRUE(MatchText("due:2025-03-11", issue, ctx)) << zone->name();
    // Noon UTC is 15:00 in these zones, so today stays on the 10th while the due date has moved to
    // the 11th, which makes it "+1d".
    EXPECT_FALSE(MatchText("due:today", issue, ctx)) << zone->name();
    EXPECT_TRUE(MatchText("due:+1d", issue, ctx)) << zone->name();
  }
  // The zone of the last loop round is still set, which is what gives this check its point.
  issue.due_date = "2025-03-10";  // a bare date is never shifted
  EXPECT_TRUE(MatchText("due:2025-03-10", issue, ctx));

  // Today itself moves with the zone: 22:00 UTC is already the next day three hours east.
  ctx.now = At("2025-03-10T22:00:00Z");
  // In this zone now is 01:00 on 11 March, so the bare date of the 10th is yesterday.
  ctx.loc = *plus3;
  EXPECT_TRUE(MatchText("due:-1d", issue, ctx));
  ctx.loc = nullptr;
  EXPECT_TRUE(MatchText("due:today", issue, ctx));
}

// Covers the edges of relative dates and texts that are no date. One week from today is 17 March,
// so "<=+1w" accepts the 17th and refuses the 18th. "garbage" passes both "has:due" and
// "due:none", because the first looks at the text and the second at the day read from it. A filter
// date such as 2025-02-30 equals no day, so its negation holds with or without a due date, while
// an ordering against it is false.
TEST(Match, DateTests) {
  Issue issue = BaseIssue();
  Context ctx = BaseContext();  // today 2025-03-10
  struct Case {
    std::string due, filter;
    bool want;
  } cases[] = {
      {"2025-03-16", "due:<+7d", true},
      {"2025-03-17", "due:<+7d", false},
      {"2025-03-17", "due:<=+1w", true},
      {"2025-03-18", "due:<=+1w", false},
      {"2025-03-03", "due:-1w", true},
      {"", "due:none", true},
      {"garbage", "due:none", true},
      {"garbage", "has:due", true},
      {"", "has:due", false},
      {"2025-02-30", "due:none", true},  // unreadable
      {"2025-03-16", "due:2025-02-30", false},
      {"2025-03-16", "-due:2025-02-30", true},
      {"", "-due:2025-02-30", true},
      {"2025-03-16", "due:<2025-02-30", false},
      {"2025-03-16T10:00:00.123456789+02:00", "due:2025-03-16", true},
      {"2025-03-16", "due:+3652059d", false},
      {"2025-03-16", "due:<+3652059d", true},
      {"2025-03-16", "due:>-521722w", true},
  };
  for (const auto& c : cases) {
    // Each row replaces the due date on the same issue; nothing else changes between rows.
    issue.due_date = c.due;
    EXPECT_EQ(MatchText(c.filter, issue, ctx), c.want) << c.due << " " << c.filter;
  }
}

// Feeds Match values as a stored tree might hold them, without ParseFilter in between. An
// unreadable value makes "eq" and the orderings false but "neq" true. In the row with
// [18446744073709551615, 3] the first number does not fit a signed 64-bit integer and is passed
// over, and the 3 matches. An offset of -3652060 days is refused, while the 521722 weeks in
// DateTests, which are 3652054 days, can still be used.
TEST(Match, HandBuiltValuesNeverOverflow) {
  Issue issue = BaseIssue();
  Context ctx = BaseContext();
  struct Case {
    const char* tree;
    bool want;
  } cases[] = {
      // Relative dates beyond reach and digit strings of any length are unreadable values.
      {R"({"field":"due_date","op":"lt","value":"+99999999999999999999999d"})", false},
      {R"({"field":"due_date","op":"neq","value":"-9223372036854775807w"})", true},
      {R"({"field":"due_date","op":"gt","value":"-3652060d"})", false},
      {R"({"field":"due_date","op":"eq","value":"2025-03-16T99:99"})", true},  // by its date
      {R"({"field":"due_date","op":"eq","value":5})", false},
      {R"({"field":"estimate","op":"lt","value":"99999999999999999999"})", false},
      {R"({"field":"estimate","op":"lt","value":"9223372036854775807"})", true},
      {R"({"field":"estimate","op":"gt","value":"-9223372036854775808"})", true},
      {R"({"field":"estimate","op":"eq","value":1e300})", false},
      {R"({"field":"estimate","op":"eq","value":3.0})", true},
      {R"({"field":"estimate","op":"eq","value":3.5})", false},
      {R"({"field":"estimate","op":"eq","value":"+3"})", true},
      {R"({"field":"estimate","op":"in","value":[18446744073709551615, 3]})", true},
      {R"({"field":"estimate","op":"exists","value":true})", true},
      {R"({"field":"priority","op":"exists","value":true})", false},
      {R"({"field":"priority","op":"lt","value":3})", true},
      {R"({"field":"priority","op":"eq","value":null})", false},
      {R"({"field":"priority","op":"nin","value":[null, 1]})", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Match(FilterTree::parse(c.tree), issue, ctx), c.want) << c.tree;

  // Priority "lt 3" selects none, urgent and high.
  auto lt3 = FilterTree::parse(R"({"field":"priority","op":"lt","value":3})");
  // Priority is compared as a plain number, so 0, which stands for none, counts as less than 1.
  for (int64_t p : {0, 1, 2, 3, 4}) {
    issue.priority = p;
    EXPECT_EQ(Match(lt3, issue, ctx), p < 3) << p;
  }
}

TEST(Match, NumbersLabelsAndBlockers) {
  Issue issue = BaseIssue();
  Context ctx = BaseContext();
  // An unset estimate satisfies a list that includes "none" and the negation of a number, but no
  // ordering.
  issue.estimate.reset();
  EXPECT_TRUE(MatchText("estimate:none,3", issue, ctx));
  EXPECT_TRUE(MatchText("-estimate:3", issue, ctx));
  EXPECT_FALSE(MatchText("estimate:<5", issue, ctx));
  EXPECT_TRUE(MatchText("no:estimate", issue, ctx));

  // These trees are written by hand to set the operator directly: "all" needs every value among
  // the labels, "nin" needs none of them there.
  auto all = FilterTree::parse(R"({"field":"label","op":"all","value":["bug","ui"]})");
  auto nin = FilterTree::parse(R"({"field":"label","op":"nin","value":["bug","ui"]})");
  auto none = FilterTree::parse(R"({"field":"label","op":"all","value":[]})");
  EXPECT_TRUE(Match(all, issue, ctx));
  EXPECT_FALSE(Match(nin, issue, ctx));
  // With no values to look for, "all" has nothing that could fail.
  EXPECT_TRUE(Match(none, issue, ctx));
  // With only Bug left both conditions are false: "ui" is missing for "all", and "bug" is present
  // for "nin". The two are not opposites.
  issue.labels = {{"l-bug", "Bug"}};
  EXPECT_FALSE(Match(all, issue, ctx));
  EXPECT_FALSE(Match(nin, issue, ctx));
  issue.labels.clear();
  EXPECT_TRUE(Match(nin, issue, ctx));
  EXPECT_TRUE(MatchText("no:label", issue, ctx));

  // A blocker counts only if it is visible and neither completed nor canceled. In the last row the
  // canceled one is ignored and the unstarted one is enough.
  struct Case {
    std::vector<Rel> blockers;
    bool blocked;
  } cases[] = {
      {{}, false},
      {{{"X-1", "started", false}}, false},  // not visible to the reader
      {{{"X-1", "completed", true}}, false},
      {{{"X-1", "canceled", true}, {"X-2", "unstarted", true}}, true},
  };
  for (const auto& c : cases) {
    issue.blockers = c.blockers;
    EXPECT_EQ(MatchText("is:blocked", issue, ctx), c.blocked);
    // The negated filter must be the exact opposite in every row, including the one whose blocker
    // is hidden.
    EXPECT_EQ(MatchText("-is:blocked", issue, ctx), !c.blocked);
  }
  // "blocking" reads the other list of relations, the issues that this one blocks.
  issue.blocks = {{"X-3", "backlog", true}};
  EXPECT_TRUE(MatchText("is:blocking", issue, ctx));
  issue.subscribed = true;
  EXPECT_TRUE(MatchText("is:subscribed", issue, ctx));
}

TEST(Match, TextIsFoldedWordByWord) {
  Issue issue = BaseIssue();
  issue.title = "Ошибка входа";
  // The accent is written as a separate combining character after the "e", while the filter below
  // uses the single letter É. They match only if folding brings both spellings to one form.
  issue.description = "Страница ВХОДА: Cafe\xcc\x81";
  Context ctx = BaseContext();
  EXPECT_TRUE(MatchText("ошибка страница", issue, ctx));
  // The quotes make the colon part of the searched word instead of a separator between field and
  // value; the description has the word with its colon in capitals.
  EXPECT_TRUE(MatchText("\"входа:\" CAFÉ", issue, ctx));
  // A line feed separates words just as a space does; one is found in the title, the other in the
  // description.
  EXPECT_TRUE(MatchText("ошибка\nстраница", issue, ctx));
  // Words are compared by their letters only, so another grammatical ending of a word in the
  // description does not match.
  EXPECT_FALSE(MatchText("страницы", issue, ctx));
  // A value of blanks contains no words, and a text condition without words holds for every issue.
  auto hand = FilterTree::parse(R"({"field":"text","value":"   "})");
  EXPECT_TRUE(Match(hand, issue, ctx));
}

TEST(Match, ClockIsReadWhenNowIsZero) {
  Issue issue = BaseIssue();
  issue.due_date = "";
  Context ctx = BaseContext();
  // The zero time makes the evaluation take today from the system clock, so created_at has to be
  // taken from the same clock and not from the fixed date of the fixture.
  ctx.now = base::ZeroTime();
  issue.created_at = base::FormatRFC3339(base::Now());
  EXPECT_TRUE(MatchText("created:today", issue, ctx));
  EXPECT_TRUE(MatchText("created:>-1d", issue, ctx));
}

}  // namespace
}  // namespace kavro::tracker
