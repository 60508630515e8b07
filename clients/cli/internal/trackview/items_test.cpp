/*
 * Checks the JSON builders by comparing their serialized text whole, so a missing, additional or
 * moved member fails a test. The plain builders get hand-made input, while the others run on a
 * snapshot: rows are put in through the fixture first, then Load makes the snapshot that the
 * builders read. Rows that refer to unknown projects, states or issues are put in on purpose, to
 * pin down what the builders write then.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "trackview/trackview.h"
#include "trackview/trackview_testutil.h"

namespace kavro::trackview {
namespace {

using testutil::Compact;
using testutil::SnapshotTest;

// The two cases differ in whether kind and role are empty, which decides between null and the
// text. The guest flag is written in both, even when false.
TEST(OrgView, EmptyKindAndRoleAreNullAndGuestIsAlwaysABool) {
  struct Case {
    replica::Org org;
    std::string want;
  } cases[] = {
      {{"o1", "acme", "Acme", "", "", false},
       R"({"guest":false,"id":"o1","kind":null,"name":"Acme","role":null,"slug":"acme"})"},
      {{"o2", "beta", "Beta", "team", "admin", true},
       R"({"guest":true,"id":"o2","kind":"team","name":"Beta","role":"admin","slug":"beta"})"},
  };
  for (const Case& tc : cases) EXPECT_EQ(Compact(OrgView(tc.org)), tc.want) << tc.org.id;
}

// Besides the colour, the cases show that "position" is dropped and that a number or null where
// text is expected reads as an empty string: id 7 comes out as "", not "7".
TEST(StateBrief, AStateWithoutColourGetsTheGreyOne) {
  struct Case {
    std::string row;
    std::string want;
  } cases[] = {
      {R"({"id":"s1","name":"Doing","category":"started","color":"#ff0000","position":2})",
       R"({"category":"started","color":"#ff0000","id":"s1","name":"Doing"})"},
      {R"({"id":"s2","name":"Done","category":"completed","color":""})",
       R"({"category":"completed","color":"#8a8f98","id":"s2","name":"Done"})"},
      {R"({"id":7,"name":null})", R"({"category":"","color":"#8a8f98","id":"","name":""})"},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(Compact(StateBrief(*base::json::Parse(tc.row))), tc.want) << tc.row;
  }
}

// One parent, i1, has three children, a blocker and a work session, so a single item exercises
// each derived member. i5 is the opposite, with nothing around it that resolves.
TEST_F(SnapshotTest, IssueBriefsAndItems) {
  Project("oA", "pa", "app", "APP", "App");
  Put("workflow_state", "oA",
      R"({"id":"done","project_id":"pa","name":"Done","category":"completed"})");
  Put("workflow_state", "oA",
      R"({"id":"doing","project_id":"pa","name":"Doing","category":"started","color":"#00f"})");
  // Priority 2.9 must come out as 2: it is cut, where rounding would give 3.
  Issue("oA", "i1", "pa", "APP-1",
        R"(,"title":"Parent","state_id":"doing","priority":2.9,)"
        R"("assignee":{"login":"bob","name":"Bob"})");
  Issue("oA", "i2", "pa", "APP-2", R"(,"parent_id":"i1","state_id":"done","number":2)");
  // Completed and also archived: were it counted, the parent's sub-issues would read 2 of 3
  // instead of 1 of 2.
  Issue("oA", "i3", "pa", "APP-3",
        R"(,"parent_id":"i1","state_id":"done","number":3,"archived_at":"2026-01-01")");
  Issue("oA", "i4", "pa", "APP-4", R"(,"parent_id":"i1","state_id":"doing","number":4)");
  // Neither the project nor the state exists. The brief still keeps the state's id "gone", with
  // category "unstarted", an empty name and the fallback colour, and the empty key becomes null.
  Issue("oA", "i5", "nowhere", "", R"(,"title":"Offline","state_id":"gone")");
  // The blocker i4 is still in a started state, so i1 is blocked. Nothing makes i1 a blocker
  // itself, hence "blocking" is false.
  Put("issue_relation", "oA",
      R"({"id":"r1","issue_id":"i1","type":"blocked_by","related_issue_id":"i4"})");
  Put("work_session", "oA",
      R"({"id":"w1","issue_id":"i1","state":"working","created_at":"2026-01-01T00:00:00Z"})");
  const Snapshot s = Load();
  // The type needs its namespace here, because inside the fixture plain Issue names the helper
  // that puts in a row.
  const trackview::Issue& i1 = *s.IssueByID("i1");
  const trackview::Issue& i5 = *s.IssueByID("i5");

  EXPECT_EQ(Compact(IssueBrief(i1)),
            R"({"assignee":{"login":"bob","name":"Bob"},"id":"i1","key":"APP-1","priority":2,)"
            R"("state":{"category":"started","color":"#00f","id":"doing","name":"Doing"},)"
            R"("title":"Parent"})");
  EXPECT_EQ(Compact(IssueBrief(i5)),
            R"({"assignee":null,"id":"i5","key":null,"priority":0,)"
            R"("state":{"category":"unstarted","color":"#8a8f98","id":"gone","name":""},)"
            R"("title":"Offline"})");

  // The row is spliced in from the snapshot, so this checks that it is passed through unchanged.
  // "local" lists state before pending and mutations: members keep the order they are written in
  // and are not sorted.
  EXPECT_EQ(
      Compact(IssueItem(s, i1)),
      R"({"blocked":true,"blocking":false,"local":{"state":"synced","pending":false,"mutations":[]},)"
      R"("project_key":"APP","row":)" +
          Compact(s.Row(i1).row) +
          R"(,"state":{"category":"started","color":"#00f","id":"doing","name":"Doing"},)"
          R"("sub_issues":{"completed":1,"total":2},"work":"working"})");
  // An issue without a known project gets an empty project key, not null, whereas missing work is
  // null.
  const base::json::Value orphan = IssueItem(s, i5);
  EXPECT_EQ(orphan["project_key"], "");
  EXPECT_EQ(orphan["work"], nullptr);
  EXPECT_EQ(Compact(orphan["sub_issues"]), R"({"completed":0,"total":0})");
}

TEST_F(SnapshotTest, ProjectItemsCarryAccessAndProgress) {
  Project("oA", "pa", "app", "APP", "App");
  Project("oB", "pe", "empty", "EMP", "Empty");
  Put("workflow_state", "oA",
      R"({"id":"done","project_id":"pa","name":"Done","category":"completed"})");
  Issue("oA", "i1", "pa", "APP-1", R"(,"state_id":"done")");
  // An unknown state counts as unstarted, so this issue is part of the total without being
  // completed.
  Issue("oA", "i2", "pa", "APP-2", R"(,"state_id":"gone")");
  // Archived although "x" is no date. It is left out of the progress, which makes 1 completed of
  // 2, or 50 percent.
  Issue("oA", "i3", "pa", "APP-3", R"(,"state_id":"done","archived_at":"x")");
  const Snapshot s = Load();

  const trackview::Project& app = **s.ResolveProject("pa");
  EXPECT_EQ(
      Compact(ProjectItem(s, app)),
      R"({"local":{"state":"synced","pending":false,"mutations":[]},)"
      R"("my_access":{"role":"member","memory":true},)"
      R"("org":{"guest":false,"id":"oA","kind":null,"name":"Acme","role":"member","slug":"acme"},)"
      R"("progress":{"by_category":{"backlog":0,"canceled":0,"completed":1,"started":0,)"
      R"("unstarted":1},"percent":50,"total":2},"row":)" +
          Compact(app.row.row) + "}");
  // A project without issues has percent 0, and its five categories are still listed, each with a
  // zero.
  const base::json::Value empty = ProjectItem(s, **s.ResolveProject("pe"));
  EXPECT_EQ(Compact(empty["progress"]),
            R"({"by_category":{"backlog":0,"canceled":0,"completed":0,"started":0,"unstarted":0},)"
            R"("percent":0,"total":0})");
  EXPECT_EQ(Compact(empty["my_access"]), R"({"role":"member","memory":false})");  // a guest
}

// r1 and r2 are the two sides of one relation, r3 leads to c, r4 crosses into another project and
// r5 points at an issue that does not exist.
TEST_F(SnapshotTest, EdgesJoinOnlyListedIssuesOfOneProject) {
  Project("oA", "pa", "app", "APP", "App");
  Project("oA", "pb", "web", "WEB", "Web");
  Issue("oA", "a", "pa", "APP-1");
  Issue("oA", "b", "pa", "APP-2");
  Issue("oA", "c", "pa", "APP-3");
  Issue("oA", "x", "pb", "WEB-1");
  Put("issue_relation", "oA",
      R"({"id":"r1","issue_id":"a","type":"blocks","related_issue_id":"b","inverse_id":"r2"})");
  Put("issue_relation", "oA",
      R"({"id":"r2","issue_id":"b","type":"blocked_by","related_issue_id":"a","inverse_id":"r1"})");
  Put("issue_relation", "oA",
      R"({"id":"r3","issue_id":"b","type":"blocked_by","related_issue_id":"c"})");
  Put("issue_relation", "oA",
      R"({"id":"r4","issue_id":"a","type":"relates","related_issue_id":"x"})");
  Put("issue_relation", "oA",
      R"({"id":"r5","issue_id":"a","type":"relates","related_issue_id":"ghost"})");
  const Snapshot s = Load();
  // b stands before a on purpose: the edges must follow this order, not that of the ids or of the
  // relations.
  const std::vector<const trackview::Issue*> listed = {&*s.IssueByID("b"), &*s.IssueByID("a"),
                                                       &*s.IssueByID("c"), &*s.IssueByID("x")};

  // r2 comes first because b is listed first. r3 and r5 drop out since c and ghost are not among
  // the ids; r4 passes that test, as x is, but fails on the project.
  EXPECT_EQ(
      Compact(IssueEdges(s, listed, {"a", "b", "x"})),
      R"([{"id":"r2","inverse_id":"r1","issue_id":"b","related_issue_id":"a","type":"blocked_by"},)"
      R"({"id":"r1","inverse_id":"r2","issue_id":"a","related_issue_id":"b","type":"blocks"}])");
  // a and c are related only through b, so nothing joins them directly, and the result is an empty
  // array rather than null.
  EXPECT_EQ(Compact(IssueEdges(s, listed, {"a", "c"})), "[]");
}

}  // namespace
}  // namespace kavro::trackview
