/*
 * Exercises snapshot queries against a real replica in a temporary folder. Nearly every test
 * stores JSON rows through the fixture's helpers, calls Load to turn them into a Snapshot, and
 * then queries that snapshot. Rows must be stored before the Load that is expected to show them,
 * and two tests load twice to check that later changes arrive. Many checks run from tables whose
 * cases share one snapshot, so each expected value depends on all the rows stored at the top of
 * its test. The progress test builds its issues in memory and needs no replica.
 */
#include "trackview/trackview.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "replica/outbox.h"
#include "trackview/trackview_testutil.h"

namespace kavro::trackview {
namespace {

using testutil::SnapshotTest;

// The rows are chosen to collide: slugs that differ only in case, one slug in two organisations,
// and a key equal to another project's slug. Changing one of them can alter several of the
// expected results below.
TEST_F(SnapshotTest, ProjectsSortByNameAndResolveExactlyBeforeIgnoringCase) {
  Project("oA", "p2", "alpha2", "AL2", "Alpha");
  Project("oA", "p1", "alpha1", "AL1", "alpha");
  Project("oA", "p3", "beta", "", "beta");
  Project("oC", "p4", "web", "W", "Web upper");
  Project("oA", "p5", "web", "WA", "Web");
  Project("oB", "p6", "site", "web", "Site");
  Project("oA", "p7", "docs", "DOC", "Docs");
  Project("oB", "p8", "Docs", "DC", "Docs too");
  Project("0123456789abcdef", "p9", "lost", "", "Lost");
  const Snapshot s = Load();

  // Names compare without regard to case: a plain byte order would put "Alpha" (p2) ahead of
  // "alpha" (p1) and "beta" after all the capitalised names. "Docs" comes before "Docs too"
  // because it is a prefix of it.
  std::vector<std::string> order;
  for (const trackview::Project* p : s.projects) order.push_back(p->row.id);
  EXPECT_EQ(order,
            (std::vector<std::string>{"p1", "p2", "p3", "p7", "p8", "p9", "p6", "p5", "p4"}));
  // No organisation row exists for this id, so the snapshot makes one up: the slug is the id's
  // first eight characters and the name is the whole id. The project stays listed and resolvable.
  const trackview::Project* lost = *s.ResolveProject("p9");
  EXPECT_EQ(
      lost->org,
      (replica::Org{.id = "0123456789abcdef", .slug = "01234567", .name = "0123456789abcdef"}));

  // A reference with a slash must match exactly, so "acme/Web" and "beta/docs" fail though
  // spellings in another case exist. A bare one tries id, slug and key: "web" hits two slugs and
  // the key of beta/site, hence three candidates. Case is ignored only when nothing matches
  // exactly: "docs" finds acme/docs alone, while "DOCS" matches both docs and Docs and is
  // ambiguous.
  struct Case {
    std::string ref;
    std::string want;
  } cases[] = {
      {"p7", "acme/docs"},
      {"ACME/web", "ACME/web"},
      {"acme/web", "acme/web"},
      {"acme/Web", "not found"},
      {"beta/docs", "not found"},
      {"web", "ambiguous: ACME/web, acme/web, beta/site"},
      {"AL1", "acme/alpha1"},
      {"al1", "acme/alpha1"},
      {"DOCS", "ambiguous: acme/docs, beta/Docs"},
      {"docs", "acme/docs"},
      {"", "not found"},
      {"nothing", "not found"},
  };
  for (const Case& tc : cases) EXPECT_EQ(Named(s.ResolveProject(tc.ref)), tc.want) << tc.ref;
  // The error is checked beyond its text: callers can test its kind and read the candidates as a
  // list, in the same order as in the message.
  const auto amb = s.ResolveProject("web");
  ASSERT_FALSE(amb);
  EXPECT_TRUE(base::Is(amb.error(), kAmbiguous));
  EXPECT_EQ(base::As<Ambiguous>(amb.error())->candidates,
            (std::vector<std::string>{"ACME/web", "acme/web", "beta/site"}));
  EXPECT_TRUE(base::Is(s.ResolveProject("nothing").error(), kNotFound));
}

// Both organisations have a project with the key ABC and an issue ABC-12, so the key alone cannot
// identify an issue. i4 points to a project that is not stored.
TEST_F(SnapshotTest, IssuesResolveByKeyAndOrganisation) {
  Project("oA", "pa", "app", "ABC", "App");
  Project("oB", "pb", "app", "ABC", "App");
  Issue("oA", "i1", "pa", "ABC-12", R"(,"number":12)");
  Issue("oB", "i2", "pb", "ABC-12", R"(,"number":12)");
  Issue("oA", "i3", "pa", "ABC-13", R"(,"archived_at":"")");
  Issue("oA", "i4", "gone", "", R"(,"number":4)");
  const Snapshot s = Load();
  // Issue keys ignore case even behind an organisation slug, unlike qualified project references:
  // "acme/abc-12" finds i1. A bare "ABC-12" lists both organisations' issues. The number alone is
  // no reference, so "12" finds nothing although two issues carry that number.
  struct Case {
    std::string ref;
    std::string want;
  } cases[] = {
      {"i2", "i2"},
      {"acme/abc-12", "i1"},
      {"beta/ABC-12", "i2"},
      {"ABC-12", "ambiguous: acme/ABC-12, beta/ABC-12"},
      {"abc-13", "i3"},
      {"12", "not found"},
      {"gamma/ABC-12", "not found"},
      {"", "not found"},
  };
  for (const Case& tc : cases) EXPECT_EQ(Named(s.ResolveIssue(tc.ref)), tc.want) << tc.ref;
  // An issue whose project is missing still loads. Its project pointer is null, so code that
  // follows it must check first, and its display key falls back to an ellipsis.
  EXPECT_EQ(s.IssueByID("i4")->DisplayKey(), "…");
  EXPECT_EQ(s.IssueByID("i4")->project, nullptr);
}

TEST_F(SnapshotTest, StatesRelationsWorkAndProgress) {
  Project("oA", "pa", "app", "APP", "App");
  Put("workflow_state", "oA",
      R"({"id":"done","project_id":"pa","name":"Done","category":"completed","position":1})");
  Put("workflow_state", "oA",
      R"({"id":"doing","project_id":"pa","name":"Doing","category":"started","position":1})");
  Put("workflow_state", "oA",
      R"({"id":"no","project_id":"pa","name":"No","category":"canceled","position":1})");
  // The state id "gone" matches no stored state, which forces the fallback checked below.
  Issue("oA", "i1", "pa", "APP-1", R"(,"state_id":"gone")");
  Issue("oA", "i2", "pa", "APP-2", R"(,"state_id":"doing")");
  Issue("oA", "i3", "pa", "APP-3", R"(,"state_id":"done")");
  Put("issue_relation", "oA",
      R"({"id":"r1","issue_id":"i1","type":"blocked_by","related_issue_id":"missing"})");
  Put("issue_relation", "oA",
      R"({"id":"r2","issue_id":"i3","type":"blocked_by","related_issue_id":"i2"})");
  Put("issue_relation", "oA",
      R"({"id":"r3","issue_id":"i3","type":"blocks","related_issue_id":"i2"})");
  Put("issue_relation", "oA",
      R"({"id":"r4","issue_id":"i2","type":"blocks","related_issue_id":"i3"})");
  Put("work_session", "oA",
      R"({"id":"w1","issue_id":"i1","state":"working","created_at":"2026-01-01T00:00:00Z"})");
  Put("work_session", "oA",
      R"({"id":"w2","issue_id":"i1","state":"finished","created_at":"2026-01-02T00:00:00Z"})");
  Put("work_session", "oA",
      R"({"id":"w3","issue_id":"i2","state":"review","created_at":"2026-01-02T00:00:00Z"})");
  Put("subscription", "oA",
      R"({"id":"s1","issue_id":"i2","account_id":"other","subscribed":true})");
  Put("subscription", "oA", R"({"id":"s2","issue_id":"i2","account_id":"me","subscribed":false})");
  Put("subscription", "oA", R"({"id":"s3","issue_id":"i3","account_id":"me","subscribed":true})");
  const Snapshot s = Load();
  const auto& i1 = *s.IssueByID("i1");
  const auto& i2 = *s.IssueByID("i2");
  const auto& i3 = *s.IssueByID("i3");

  // An unknown state id is kept, but the rest is filled with defaults, so the issue counts as
  // unstarted and State still returns a complete object.
  EXPECT_EQ(i1.State().dump(),
            R"({"id":"gone","name":"","category":"unstarted","color":"#8a8f98"})");
  EXPECT_EQ(i1.Category(), "unstarted");
  // All three states share position 1 and were stored as done, doing, no, so the expected order
  // comes from a tie-break and not from the order of storing.
  std::vector<std::string> states;
  for (const auto& st : i1.project->states) states.push_back(Str(st, "id"));
  EXPECT_EQ(states, (std::vector<std::string>{"doing", "done", "no"}));

  EXPECT_FALSE(s.Blocked(i1));  // its blocker is not in the replica
  // r2 names i2 as the blocker of i3, and i2 is still in a started state. Only the blocker's state
  // counts here: i3 itself is done and yet reported as blocked.
  EXPECT_TRUE(s.Blocked(i3));
  EXPECT_TRUE(s.Blocking(i3));
  EXPECT_FALSE(s.Blocking(i2));  // what it blocks is completed
  // The relation to the missing issue is still returned, marked as not visible, so a caller can
  // show that it exists even though Blocked ignores it.
  EXPECT_EQ(s.Rels(i1, "blocked_by").size(), 1u);
  EXPECT_FALSE(s.Rels(i1, "blocked_by")[0].visible);
  EXPECT_EQ(s.Work(i1), std::nullopt);  // the latest finished, an older one still working
  EXPECT_EQ(s.Work(i2), "review");
  EXPECT_EQ(s.Work(i3), std::nullopt);
  // Only the subscription of the snapshot's own account counts. On i2 another account is
  // subscribed while "me" has an explicit false, and i1 has no row at all; both read as not
  // subscribed.
  EXPECT_FALSE(s.Subscribed(i2));
  EXPECT_TRUE(s.Subscribed(i3));
  EXPECT_FALSE(s.Subscribed(i1));
}

TEST_F(SnapshotTest, FilterReadsRelationsSubscriptionsAndTheStatesOfEachIssuesProject) {
  Project("oA", "pa", "app", "APP", "App");
  Project("oA", "pb", "web", "WEB", "Web");
  Put("workflow_state", "oA",
      R"({"id":"a-doing","project_id":"pa","name":"Doing","category":"started","position":1})");
  Put("workflow_state", "oA",
      R"({"id":"a-done","project_id":"pa","name":"Done","category":"completed","position":2})");
  Put("workflow_state", "oA",
      R"({"id":"b-doing","project_id":"pb","name":"Building","category":"started","position":1})");
  Put("workflow_state", "oA",
      R"({"id":"b-done","project_id":"pb","name":"Shipped","category":"completed","position":2})");
  // The two projects' issues interleaved in the replica's order.
  Issue("oA", "i1", "pa", "APP-1", R"(,"state_id":"a-doing")");
  Issue("oA", "j1", "pb", "WEB-1", R"(,"state_id":"b-done")");
  Issue("oA", "i2", "pa", "APP-2", R"(,"state_id":"a-done")");
  Issue("oA", "j2", "pb", "WEB-2", R"(,"state_id":"b-doing")");
  Put("issue_relation", "oA",
      R"({"id":"r1","issue_id":"i1","type":"blocked_by","related_issue_id":"j2"})");
  Put("issue_relation", "oA",
      R"({"id":"r2","issue_id":"j2","type":"blocks","related_issue_id":"i1"})");
  Put("issue_relation", "oA",
      R"({"id":"r3","issue_id":"i2","type":"blocked_by","related_issue_id":"j1"})");
  Put("subscription", "oA", R"({"id":"s1","issue_id":"j1","account_id":"me","subscribed":true})");
  Put("subscription", "oA", R"({"id":"s2","issue_id":"i1","account_id":"me","subscribed":false})");
  const Snapshot s = Load();
  const base::SysTime now = base::SysTime{};
  // Results come grouped by project although the issues were stored interleaved: "-is:blocked"
  // gives i2, j1, j2. "state:done" also finds j1, whose state is named Shipped but has the
  // category completed, so each issue must be judged by its own project's states.
  struct Case {
    std::string filter;
    std::vector<std::string> want;
  } cases[] = {
      {"is:blocked", {"i1"}},  // i2's blocker is done
      {"-is:blocked", {"i2", "j1", "j2"}},
      {"is:blocking", {"j2"}},
      {"is:subscribed", {"j1"}},
      {"is:blocked OR is:subscribed", {"i1", "j1"}},
      {"state:done", {"i2", "j1"}},
      {"state:done is:subscribed", {"j1"}},
      {"project:web", {"j1", "j2"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> ids;
    for (const trackview::Issue* i : s.Filter(*tracker::ParseFilter(c.filter), nullptr, false, now))
      ids.push_back(i->ID());
    EXPECT_EQ(ids, c.want) << c.filter;
  }
}

TEST(ProgressOf, CountsLiveIssuesAndTheShareDoneOfThoseNotCanceled) {
  std::vector<Issue> issues(11);
  // Sized up front because each issue keeps a pointer to its element; growing the vector later
  // would leave those pointers dangling.
  std::vector<base::json::Value> states(11);
  const char* categories[] = {"completed", "completed", "completed", "canceled",
                              "canceled",  "started",   "started",   "backlog",
                              "unstarted", "triage",    "completed"};
  for (size_t i = 0; i < issues.size(); ++i) {
    states[i] = {{"category", categories[i]}};
    auto facts = std::make_shared<IssueFacts>();
    // Only the last issue is archived. It is also completed, so counting it by mistake would
    // change the total, the completed count and the percentage.
    facts->archived = i == 10;
    issues[i] = Issue{.facts = facts, .state = &states[i]};
  }
  std::vector<const Issue*> all;
  for (const Issue& i : issues) all.push_back(&i);
  // Of 11 issues, 10 are live and 2 of those are canceled, which leaves 8 for the share: 3 of 8 is
  // 37.5 percent, cut to 37 and not rounded up.
  const Progress p = ProgressOf(all);
  EXPECT_EQ(p.total, 10);
  EXPECT_EQ(p.completed, 3);
  EXPECT_EQ(p.percent, 37);
  EXPECT_EQ(p.by_category, (std::map<std::string, int64_t>{{"backlog", 1},
                                                           {"canceled", 2},
                                                           {"completed", 3},
                                                           {"started", 2},
                                                           {"triage", 1},
                                                           {"unstarted", 1}}));
  // With only canceled issues, or none at all, nothing is left to divide by, and the percentage is
  // 0.
  EXPECT_EQ(ProgressOf({&issues[3], &issues[4]}).percent, 0);
  EXPECT_EQ(ProgressOf({}).percent, 0);
}

TEST_F(SnapshotTest, AccessComesFromMembershipOrganisationRoleLeadOrGuestState) {
  Project("oA", "p1", "one", "ONE", "One", R"(,"lead_id":"me")");
  Project("oA", "p2", "two", "TWO", "Two");
  Project("oC", "p3", "three", "THR", "Three");
  Project("oB", "p4", "four", "FOU", "Four");
  Project("oA", "p5", "five", "FIV", "Five");
  // Someone else's lead row on p5 must not give this account the lead role. The account's own row
  // comes next.
  Put("project_member", "oA",
      R"({"id":"m1","project_id":"p5","person":{"account_id":"other"},"role":"lead"})");
  Put("project_member", "oA",
      R"({"id":"m2","project_id":"p5","person":{"account_id":"me"},"role":"viewer","memory":false})");
  const Snapshot s = Load();
  // p1 leads through lead_id, p2 takes the plain member role of oA, and p3 becomes lead because
  // the account is an admin of oC. p4 lies in oB, where the account has no role, and gets member
  // without memory. p5 is in oA too, but its own membership row wins over the organisation's role
  // and turns memory off.
  struct Case {
    std::string project;
    Access want;
  } cases[] = {{"p1", {"lead", true}},
               {"p2", {"member", true}},
               {"p3", {"lead", true}},
               {"p4", {"member", false}},
               {"p5", {"viewer", false}}};
  for (const Case& tc : cases) {
    EXPECT_EQ(s.AccessOf(**s.ResolveProject(tc.project)), tc.want) << tc.project;
  }
  EXPECT_EQ(ToJSON(Access{"lead", true}).dump(), R"({"role":"lead","memory":true})");
}

TEST_F(SnapshotTest, FlatIssuesCarryWhatTheFilterLanguageReads) {
  Project("oA", "pa", "web", "ABC", "Web");
  Put("label", "oA", R"({"id":"l1","project_id":"pa","name":"bug"})");
  Put("milestone", "oA", R"({"id":"m1","project_id":"pa","name":"v1"})");
  Issue("oA", "i0", "pa", "ABC-1");
  // The extra text is pasted behind the key member inside the object, so it has to start with a
  // comma. It mixes in awkward values on purpose: a null assignee beside an assignee id, an
  // unknown label, a label id that is a number, and fractions.
  Issue("oA", "i1", "pa", "ABC-2",
        R"(,"assignee_id":"u1","assignee":null,"label_ids":["l1","gone",7],"estimate":2.9,)"
        R"("priority":3.7,"milestone_id":"m1","parent_id":"i0","creator":{"account_id":"c",)"
        R"("login":"cat"},"due_date":"2026-03-01","archived_at":null)");
  Issue("oA", "i2", "pa", "ABC-3", R"(,"assignee":{"account_id":"u2","login":"bob"})");
  const Snapshot s = Load();
  const tracker::Issue f = s.Flat(*s.IssueByID("i1"));
  // A project filter may name the key, the slug, the qualified name or the id, so the flat issue
  // carries all four.
  EXPECT_EQ(f.project, (std::vector<std::string>{"ABC", "web", "acme/web", "pa"}));
  ASSERT_TRUE(f.assignee);
  EXPECT_EQ(f.assignee->id, "u1");
  EXPECT_EQ(f.assignee->login, "");
  // No label is dropped: the unknown one keeps its id without a name, and the number 7 becomes an
  // entry with a blank id.
  ASSERT_EQ(f.labels.size(), 3u);
  EXPECT_EQ(f.labels[0].name, "bug");
  EXPECT_EQ(f.labels[1].id, "gone");
  EXPECT_EQ(f.labels[1].name, "");
  EXPECT_EQ(f.labels[2].id, "");
  // Fractions are cut, not rounded: 2.9 becomes 2 and 3.7 becomes 3.
  EXPECT_EQ(f.estimate, 2);
  EXPECT_EQ(f.priority, 3);
  EXPECT_EQ(f.milestone->name, "v1");
  EXPECT_EQ(f.parent->name, "ABC-1");
  EXPECT_EQ(f.creator->login, "cat");
  EXPECT_FALSE(f.archived);
  // This issue has no assignee_id, so the id is taken from the embedded assignee object.
  const tracker::Issue g = s.Flat(*s.IssueByID("i2"));
  EXPECT_EQ(g.assignee->id, "u2");
  EXPECT_EQ(g.assignee->login, "bob");
  EXPECT_EQ(g.estimate, std::nullopt);
  EXPECT_EQ(s.Flat(*s.IssueByID("i0")).assignee, std::nullopt);
}

TEST_F(SnapshotTest, FilterLeavesArchivedIssuesOutUnlessAskedOrNamed) {
  Project("oA", "pa", "web", "ABC", "Web");
  Project("oA", "pb", "api", "API", "Api");
  Issue("oA", "i2", "pa", "ABC-2", R"(,"archived_at":"2026-01-01")");
  Issue("oA", "i1", "pa", "ABC-1", R"(,"title":"login page")");
  Issue("oA", "i3", "pb", "API-1", R"(,"title":"login api")");
  const Snapshot s = Load();
  const auto ids = [](const std::vector<const trackview::Issue*>& list) {
    std::vector<std::string> out;
    for (const auto* i : list) out.push_back(i->ID());
    return out;
  };
  const auto tree = [](std::string_view text) { return *tracker::ParseFilter(text); };
  const base::SysTime now = base::SysTime{};
  const trackview::Project* web = *s.ResolveProject("web");
  // Archived issues appear when the flag is set or when the filter itself asks for them:
  // "is:archived" finds i2 with the flag off. "login" matches the titles of i1 and i3, and the
  // project argument then leaves only i1.
  struct Case {
    std::string filter;
    const trackview::Project* project;
    bool include_archived;
    std::vector<std::string> want;
  } cases[] = {
      {"", nullptr, false, {"i1", "i3"}},
      {"", nullptr, true, {"i1", "i2", "i3"}},
      {"", web, true, {"i1", "i2"}},
      {"is:archived", nullptr, false, {"i2"}},
      {"-is:archived", nullptr, true, {"i1", "i3"}},
      {"login", web, false, {"i1"}},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(ids(s.Filter(tree(tc.filter), tc.project, tc.include_archived, now)), tc.want)
        << tc.filter << " " << tc.include_archived;
  }
}

// Each issue's id is one letter, so an order reads as a word. Gaps are deliberate: d has no
// priority, a has priority 0, and b, e and f have no updated_at.
TEST_F(SnapshotTest, SortOrdersAndDirections) {
  Project("oA", "pa", "web", "ABC", "Web");
  Put("workflow_state", "oA", R"({"id":"s","project_id":"pa","category":"started","position":2})");
  Put("workflow_state", "oA", R"({"id":"s0","project_id":"pa","category":"started","position":1})");
  Put("workflow_state", "oA", R"({"id":"u","project_id":"pa","category":"unstarted"})");
  Put("workflow_state", "oA", R"({"id":"b","project_id":"pa","category":"backlog"})");
  Put("workflow_state", "oA", R"({"id":"c","project_id":"pa","category":"completed"})");
  Put("workflow_state", "oA", R"({"id":"x","project_id":"pa","category":"canceled"})");
  Issue("oA", "a", "pa", "A", R"(,"priority":0,"state_id":"x","due_date":"","updated_at":"3")");
  Issue("oA", "b", "pa", "B", R"(,"priority":3,"state_id":"c","due_date":"2026-02-01")");
  Issue("oA", "c", "pa", "C",
        R"(,"priority":1,"state_id":"b","due_date":"2026-01-01","updated_at":"1")");
  Issue("oA", "d", "pa", "D", R"(,"state_id":"u","updated_at":"2")");
  Issue("oA", "e", "pa", "E", R"(,"priority":2,"state_id":"s","due_date":"2026-03-01")");
  Issue("oA", "f", "pa", "F", R"(,"priority":4,"state_id":"s0","due_date":"2026-03-01")");
  const Snapshot s = Load();
  // Priority 0 and a missing one rank after 4, so descending puts a and d first, while undated
  // issues stay last both ways. States run started by position, unstarted, backlog, completed,
  // canceled. A blank order sorts by updated_at, and the uppercase "DESC" does not reverse it: b,
  // e, f, then c, d, a. Ties read a to f in either direction, as "title" shows, since no issue has
  // one.
  struct Case {
    std::string order, direction;
    std::string want;
  } cases[] = {
      {"priority", "asc", "cebfad"},    {"priority", "desc", "adfbec"},
      {"due_date", "asc", "cbefad"},    {"due_date", "desc", "efbcad"},
      {"state", "", "fedcba"},          {"", "DESC", "befcda"},
      {"updated_at", "desc", "adcbef"}, {"title", "desc", "abcdef"},
  };
  for (const Case& tc : cases) {
    std::vector<const trackview::Issue*> list;
    // The list starts in reverse so that a sort that merely kept the input order for ties would
    // fail.
    for (const char* id : {"f", "e", "d", "c", "b", "a"}) list.push_back(s.IssueByID(id));
    SortIssues(list, tc.order, tc.direction);
    std::string got;
    for (const auto* i : list) got += i->ID();
    EXPECT_EQ(got, tc.want) << tc.order << " " << tc.direction;
  }
}

TEST_F(SnapshotTest, MeAndMyTimeZone) {
  Snapshot s = Load();
  EXPECT_EQ(s.MyID(), "me");
  EXPECT_EQ(s.MyLogin(), "ann");
  // With no account id or login present, the human's id and login take over.
  s.me = {.human_id = "h", .human_login = "hl"};
  EXPECT_EQ(s.MyID(), "h");
  EXPECT_EQ(s.MyLogin(), "hl");
  // With no identity at all, the login falls back to the literal "me", which here is no longer the
  // fixture's account id.
  s.me = {};
  EXPECT_EQ(s.MyLogin(), "me");
  s.me.time_zone = "Europe/Moscow";
  // An hour past the default time, so the check on ctx.now would notice a context that ignored its
  // argument.
  const base::SysTime now = base::SysTime{} + std::chrono::hours(1);
  const tracker::Context ctx = s.Context(now);
  ASSERT_NE(ctx.loc, nullptr);
  EXPECT_EQ(ctx.loc->name(), "Europe/Moscow");
  EXPECT_EQ(ctx.now, now);
  s.me.time_zone = "Nowhere/Atlantis";  // unknown: the process's zone
  EXPECT_NE(s.Context(now).loc, ctx.loc);
}

}  // namespace
}  // namespace kavro::trackview

namespace kavro::trackview {
namespace {

using testutil::SnapshotTest;

TEST_F(SnapshotTest, TheIndexFollowsRowsChangedAfterItsFirstLoad) {
  Project("oA", "pa", "app", "APP", "App");
  Issue("oA", "i1", "pa", "APP-1");
  Issue("oA", "i2", "pa", "APP-2");
  // This first load has to happen before the next rows are stored; without it the test would only
  // cover a fresh build.
  ASSERT_TRUE(Load().IssueByID("i1"));
  Put("issue_relation", "oA",
      R"({"id":"r1","issue_id":"i1","type":"blocked_by","related_issue_id":"i2"})");
  // Neither new row touches i1's own row, yet i1 must gain a relation and a child, so a refresh
  // limited to the changed rows themselves would not be enough.
  Issue("oA", "i3", "pa", "APP-3", R"(,"parent_id":"i1")");
  const Snapshot s = Load();
  ASSERT_TRUE(s.IssueByID("i3"));
  EXPECT_EQ(s.Relations(*s.IssueByID("i1")).size(), 1u);
  EXPECT_EQ(s.Children(*s.IssueByID("i1")).size(), 1u);
}

TEST_F(SnapshotTest, ProjectsAndTheirStatesFollowChangesWithTheirLocalSides) {
  Project("oA", "pa", "app", "APP", "App");
  Project("oA", "pb", "web", "WEB", "Web");
  Put("workflow_state", "oA", R"({"id":"s1","project_id":"pa","name":"Doing"})");
  ASSERT_EQ(Load().projects.size(), 2u);

  // Storing a row under an existing id replaces it. The state s1 stored earlier must survive this,
  // which is why two states are expected below.
  Project("oA", "pa", "app", "APP", "Renamed");
  Put("workflow_state", "oA", R"({"id":"s2","project_id":"pa","name":"Done"})");
  ASSERT_TRUE(store_->Update(
      c_, [](replica::Tx& tx) { return tx.DeleteServerRow("oA", "project", "pb"); }));
  // The queued change exists only locally and sets just the description. It must be laid over the
  // server's row, so the new name and the local description both show.
  auto queued = store_->outbox().Enqueue(c_, {.principal = "human",
                                              .org_id = "oA",
                                              .model = "project",
                                              .op = "update",
                                              .id = "pa",
                                              .data = base::json::Value{{"description", "here"}},
                                              .via = "web"});
  ASSERT_TRUE(queued) << queued.error().message;
  const Snapshot s = Load();
  ASSERT_EQ(s.projects.size(), 1u);
  const trackview::Project& app = *s.projects[0];
  EXPECT_EQ(app.Name(), "Renamed");
  EXPECT_EQ(Str(app.row.row, "description"), "here");
  EXPECT_EQ(app.states.size(), 2u);
  // The project also reports that a local change is waiting, with the id the outbox gave it, so a
  // reader can tie the pending state to its queue entry.
  EXPECT_EQ(app.row.local.state, "pending_update");
  EXPECT_EQ(app.row.local.mutations, std::vector<std::string>{queued->client_mutation_id});
}

}  // namespace
}  // namespace kavro::trackview
