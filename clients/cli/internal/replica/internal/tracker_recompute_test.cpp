// The tracker overlay inside real write transactions: rows recomputed from server rows and
// queued entries, as the sync engine and the outbox leave them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "replica/internal/testutil.h"
#include "replica/tx.h"

namespace kavro::replica::internal {
namespace {

using testutil::Entry;
using testutil::Load;

class TrackerRecomputeTest : public testutil::StoreTest {
 protected:
  void SetUp() override {
    // A fatal assertion returns only from the function it stands in. Without this wrapper, a
    // failed base SetUp would still run the Server calls below, which need an open store.
    ASSERT_NO_FATAL_FAILURE(StoreTest::SetUp());
    Server("project", "project:p1", R"({"id":"p1","name":"P"})");
    Server("workflow_state", "project:p1",
           R"({"id":"s-todo","project_id":"p1","category":"unstarted","is_default":true})");
    Server("issue", "project:p1", R"({"id":"A","project_id":"p1","state_id":"s-todo"})");
    Server("issue", "project:p1", R"({"id":"B","project_id":"p1","state_id":"s-todo"})");
  }

  void Server(const std::string& model, const std::string& grp, const std::string& object) {
    // Each call is a write transaction of its own, so a row is committed before the next one that
    // refers to it is put.
    auto st = store_->Update(base::Cancel(), [&](Tx& tx) {
      return tx.PutServerRow("agent", "o1", grp, model, nlohmann::ordered_json::parse(object), 1);
    });
    ASSERT_TRUE(st) << st.error().message;
  }

  void QueueAndRecompute(Entry e) {
    // Only the entry's own row is named for the recompute. Other rows a test expects to change,
    // such as a relation's mirror, have to follow from the recompute itself.
    const Target t{e.org, e.model, e.id};
    testutil::Queue(*raw_, e);
    auto st = testutil::Recompute(*store_, *raw_, {t});
    ASSERT_TRUE(st) << st.error().message;
  }
};

TEST_F(TrackerRecomputeTest, RelationInsertShowsItsMirrorAndDeleteHidesBoth) {
  // The recorder is attached before the entry is queued, so that it hears the event of this
  // recompute.
  testutil::Recorder rec(store_->bus());
  QueueAndRecompute({.cmid = "d:1",
                     .model = "issue_relation",
                     .op = "insert",
                     .id = "r1",
                     .data = R"({"issue_id":"A","related_issue_id":"B","type":"blocks",
                                 "inverse_id":"r2"})"});
  auto r1 = Load(*raw_, "issue_relation", "r1");
  auto r2 = Load(*raw_, "issue_relation", "r2");
  ASSERT_TRUE(r1.exists && r2.exists);
  EXPECT_EQ(r1.state, "pending_insert");
  EXPECT_EQ(r2.state, "pending_insert");
  EXPECT_EQ(r1.grp, "project:p1");  // the group of issue A
  // The mirror r2 is never queued. Its row is derived from r1: the ends are swapped, "blocks"
  // turns into "blocked_by", and inverse_id points back to r1.
  EXPECT_EQ(r2.eff["type"], "blocked_by");
  EXPECT_EQ(r2.eff["issue_id"], "B");
  EXPECT_EQ(r2.eff["inverse_id"], "r1");
  bool mirror_announced = false;
  for (const Event& e : rec.Take()) {
    for (const ChangeItem& i : e.items) mirror_announced |= i.id == "r2" && i.op == "upsert";
  }
  EXPECT_TRUE(mirror_announced);

  // Recomputing issue B names issue A, which holds a relation to it, in the change event.
  ASSERT_TRUE(testutil::Recompute(*store_, *raw_, {{"o1", "issue", "B"}}));
  bool related_announced = false;
  for (const Event& e : rec.Take()) {
    for (const ChangeItem& i : e.items) related_announced |= i.model == "issue" && i.id == "A";
  }
  EXPECT_TRUE(related_announced);

  // The delete names the mirror r2, not the r1 that was queued, so this checks that removal works
  // from either side of the pair.
  QueueAndRecompute({.cmid = "d:2", .model = "issue_relation", .op = "delete", .id = "r2"});
  EXPECT_FALSE(Load(*raw_, "issue_relation", "r1").exists);
  EXPECT_FALSE(Load(*raw_, "issue_relation", "r2").exists);
}

TEST_F(TrackerRecomputeTest, APageOfIssuesNamesEachRelatedIssueOnce) {
  Server("issue", "project:p1", R"({"id":"C","project_id":"p1","parent_id":"A"})");
  Server("issue", "project:p1", R"({"id":"D","project_id":"p1","parent_id":"B"})");
  Server("issue", "project:p1", R"({"id":"E","project_id":"p1"})");
  // F is the counterexample: its parent Q is not among the issues written below, so F must not
  // appear in the events.
  Server("issue", "project:p1", R"({"id":"F","project_id":"p1","parent_id":"Q"})");
  Server("issue_relation", "project:p1", R"({"id":"r1","issue_id":"E","related_issue_id":"A"})");
  // Created after the setup rows, so their own upserts are not counted below.
  testutil::Recorder rec(store_->bus());
  // All three rows go into one transaction, because the check is about duplicates within one
  // commit. C qualifies twice, as a stored row and as a child of A.
  auto st = store_->Update(base::Cancel(), [&](Tx& tx) -> base::Status {
    for (const char* row : {R"({"id":"A","project_id":"p1","title":"a"})",
                            R"({"id":"B","project_id":"p1","title":"b"})",
                            R"({"id":"C","project_id":"p1","parent_id":"A","title":"c"})"}) {
      auto put = tx.PutServerRow("agent", "o1", "project:p1", "issue",
                                 nlohmann::ordered_json::parse(row), 2);
      if (!put) return put;
    }
    return base::Status{};
  });
  ASSERT_TRUE(st) << st.error().message;
  // A, B and C as stored; D (child of B) and E (related to A) named; C, itself a child of A, once.
  std::multiset<std::string> issues;
  for (const Event& e : rec.Take()) {
    for (const ChangeItem& i : e.items) {
      if (i.model == "issue") issues.insert(i.id + " " + i.op);
    }
  }
  EXPECT_EQ(issues, (std::multiset<std::string>{"A upsert", "B upsert", "C upsert", "D upsert",
                                                "E upsert"}));
}

TEST_F(TrackerRecomputeTest, LocalCommentFilesUnderItsIssueAndDeletesSoftly) {
  QueueAndRecompute({.cmid = "d:1",
                     .model = "comment",
                     .op = "insert",
                     .id = "c1",
                     .data = R"({"issue_id":"A","body":"hello"})"});
  auto c = Load(*raw_, "comment", "c1");
  // The comment's data names only its issue; the group is taken from issue A, which lies in
  // project:p1.
  EXPECT_EQ(c.grp, "project:p1");
  EXPECT_EQ(c.state, "pending_insert");
  EXPECT_EQ(c.eff["body"], "hello");
  // The queued data has no kind; the overlay fills it in.
  EXPECT_EQ(c.eff["kind"], "comment");

  QueueAndRecompute({.cmid = "d:2",
                     .model = "comment",
                     .op = "delete",
                     .id = "c1",
                     .created_at = "2026-03-02T10:00:00.000000Z"});
  c = Load(*raw_, "comment", "c1");
  // Unlike a deleted relation, the comment's row stays: its body is emptied and deleted_at takes
  // the created_at of the delete entry.
  ASSERT_TRUE(c.exists);
  EXPECT_EQ(c.eff["body"], "");
  EXPECT_EQ(c.eff["deleted_at"], "2026-03-02T10:00:00.000000Z");
}

TEST_F(TrackerRecomputeTest, IssueUpdateLaysOverServerRow) {
  Server("workflow_state", "project:p1",
         R"({"id":"s-done","project_id":"p1","category":"completed"})");
  QueueAndRecompute({.cmid = "d:1",
                     .model = "issue",
                     .op = "update",
                     .id = "A",
                     .data = R"({"state_id":"s-done","title":"Done"})"});
  auto a = Load(*raw_, "issue", "A");
  EXPECT_EQ(a.state, "pending_update");
  // data still holds the server's row, while eff holds that row with the queued edit laid over it.
  EXPECT_EQ(a.data["state_id"], "s-todo");
  EXPECT_EQ(a.eff["state_id"], "s-done");
  EXPECT_EQ(a.eff["completed_at"], "2026-03-01T10:00:00.000000Z");
  EXPECT_EQ(a.eff["title"], "Done");
}

}  // namespace
}  // namespace kavro::replica::internal
