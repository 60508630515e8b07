/*
 * Exercises comment and relation writes against a seeded replica: two issues of one organization,
 * one of another, and a relation already in place. The writer starts offline, so a write without a
 * scripted answer ends up queued, and the clock is the fixture's, so a test picks the minute. The
 * helpers take a new snapshot on each call, which is how a later call sees what an earlier one
 * queued. Tests then look at the reported status, the mutation handed to the writer and the number
 * of outbox entries.
 */
#include <gtest/gtest.h>

#include "tracktools/internal/write_update.h"
#include "tracktools/write_testutil.h"

namespace kavro::tracktools {
namespace {

using namespace std::chrono_literals;
using Value = nlohmann::json;

// KAV-1 and KAV-2 of acme, KAV-1 blocking KAV-2; BETA-1 of beta.
class CommentRelationTest : public testutil::TrackerWriteTest {
 protected:
  // A fatal failure in the base SetUp returns only from that function; the wrapper makes it end
  // this one too, so nothing is seeded on a broken base.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TrackerWriteTest::SetUp());
    PutProject("pK", "KAV");
    PutOf("issue", "pK", R"("id":"i1","key":"KAV-1")");
    PutOf("issue", "pK", R"("id":"i2","key":"KAV-2")");
    // This row makes adding "blocks" from i1 to i2 a no-op and gives the later remove something to
    // delete.
    Put("issue_relation", "oA",
        R"({"id":"r1","issue_id":"i1","related_issue_id":"i2","type":"blocks"})");
    // Stored under oB instead of oA, so that relating i1 to b1 crosses organizations.
    Put("project", "oB", R"({"id":"pB","key":"BETA","slug":"beta","name":"Beta"})");
    Put("issue", "oB", R"({"id":"b1","project_id":"pB","key":"BETA-1"})");
    writer_->SetOnline(false);
    // The lambda reads Now() at each call, so At() moves the time for writes made after it.
    env_.clock = [this] { return Now(); };
  }

  tl::expected<AddedComment, ToolResult> Comment(const std::string& body,
                                                 const std::string& parent = "",
                                                 const std::string& key = "") {
    // The snapshot is a local so that the issue found in it stays valid for the whole call.
    trackview::Snapshot snap = Snap();
    return AddComment(c_, env_, *snap.IssueByID("i1"), body, parent, key);
  }

  tl::expected<RelationChange, ToolResult> Relate(const std::string& a, const std::string& b,
                                                  const std::string& type, const std::string& op) {
    // IssueByID is dereferenced unchecked: a and b must be ids that were seeded.
    trackview::Snapshot snap = Snap();
    return SetRelation(c_, env_, snap, *snap.IssueByID(a), *snap.IssueByID(b), type, op, "");
  }

  // Counts the outbox itself, so a repeat that maps to an existing entry leaves the number as it
  // was. A failed List fails the test and counts as 0.
  size_t Entries() {
    auto entries = store_->outbox().List(c_, "agent", {}, 0);
    EXPECT_TRUE(entries);
    return entries ? entries->size() : 0;
  }
};

// Without an agent's key the minute is part of what makes two comments the same: 10s and 59s share
// minute 0, 60s opens minute 1.
TEST_F(CommentRelationTest, TheSameCommentWithinOneClockMinuteIsOneEntry) {
  At(10s);
  auto first = Comment("  Looks good  ");
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(CommentStatus(first->outcome), "queued");
  // The view comes from the pending row, the body as passed.
  EXPECT_EQ(Plain(first->comment)["body"], "  Looks good  ");
  EXPECT_EQ(Plain(first->comment)["id"], first->outcome.state.id);
  EXPECT_EQ(Plain(first->comment)["resolved"], false);
  At(59s);
  auto again = Comment("  Looks good  ");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->outcome.state.client_mutation_id, first->outcome.state.client_mutation_id);
  EXPECT_EQ(Entries(), 1u);
  At(60s);  // the next minute
  ASSERT_TRUE(Comment("  Looks good  "));
  EXPECT_EQ(Entries(), 2u);
  // Same minute and body as the call before; only the parent differs, and that alone makes a new
  // entry.
  ASSERT_TRUE(Comment("  Looks good  ", "c0"));  // a reply
  EXPECT_EQ(Entries(), 3u);
  EXPECT_EQ(Plain(*writer_->Mutations().back().data),
            Value::parse(R"({"issue_id":"i1","body":"  Looks good  ","parent_id":"c0"})"));
  // The agent's key holds across minutes.
  ASSERT_TRUE(Comment("x", "", "k"));
  At(5min);
  ASSERT_TRUE(Comment("x", "", "k"));
  EXPECT_EQ(Entries(), 4u);
  // The length is given because a plain C string would end at the NUL: 11 characters of
  // comment_add, the NUL and k make 13.
  EXPECT_EQ(writer_->Mutations().back().idempotency_key, std::string("comment_add\0k", 13));
}

// Both answers have the status "applied"; it is the outcome inside the result that separates
// "unchanged" from "created".
TEST_F(CommentRelationTest, TheServersAnswerDecidesTheCommentsStatus) {
  writer_->ScriptNext({"applied", R"({"status":"applied","outcome":"unchanged"})"});
  auto unchanged = Comment("same");
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(CommentStatus(unchanged->outcome), "unchanged");
  writer_->ScriptNext({"applied", R"({"status":"applied","outcome":"version_created"})"});
  auto created = Comment("new");
  ASSERT_TRUE(created);
  EXPECT_EQ(CommentStatus(created->outcome), "created");
}

TEST_F(CommentRelationTest, BlankBodiesAreRefused) {
  // BodyProblem gives a value for a refusal and none for an accepted body.
  for (const char* body : {"", "   ", "\n\t \n"}) EXPECT_TRUE(BodyProblem(body)) << body;
  EXPECT_EQ(Plain(*BodyProblem(" "))["hint"], "The body is empty.");
  EXPECT_FALSE(BodyProblem("  ok"));
}

TEST_F(CommentRelationTest, RelationsChangeOnlyWhatIsNotThereYet) {
  struct Case {
    std::string a, b, type, op;
    std::string status;  // "" a refusal
    std::string hint;
  };
  // r1 already says that i1 blocks i2, so the first add has nothing to do; no "relates" row
  // exists, so neither has the first remove. The other three are refused.
  const Case cases[] = {
      {"i1", "i2", "blocks", "add", "unchanged", ""},
      {"i1", "i2", "relates", "remove", "unchanged", ""},
      {"i1", "i1", "blocks", "add", "", "An issue cannot relate to itself: pick another issue."},
      {"i1", "b1", "relates", "add", "",
       "Issues of different organizations cannot be related yet."},
      {"i1", "i2", "blocks", "toggle", "", "op is add or remove."},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.type + " " + tc.op);
    auto change = Relate(tc.a, tc.b, tc.type, tc.op);
    if (tc.status.empty()) {
      ASSERT_FALSE(change);
      EXPECT_EQ(ProblemOf(change.error())["hint"], tc.hint);
    } else {
      ASSERT_TRUE(change);
      EXPECT_EQ(RelationStatus(*change), tc.status);
    }
  }
  // Checked before the first real change: neither a refusal nor an "unchanged" may reach the
  // writer.
  EXPECT_TRUE(writer_->Mutations().empty());

  // "relates" between the same pair is new; once queued it is shown, and removing it deletes it.
  auto added = Relate("i1", "i2", "relates", "add");
  ASSERT_TRUE(added);
  EXPECT_EQ(RelationStatus(*added), "queued");
  EXPECT_EQ(Plain(*writer_->Mutations().back().data),
            Value::parse(R"({"issue_id":"i1","related_issue_id":"i2","type":"relates"})"));
  // Taken after the add, since only a new snapshot includes the queued row.
  trackview::Snapshot snap = Snap();
  ASSERT_TRUE(ExistingRelation(snap, *snap.IssueByID("i1"), "i2", "relates"));
  auto again = Relate("i1", "i2", "relates", "add");
  ASSERT_TRUE(again);
  EXPECT_EQ(RelationStatus(*again), "unchanged");

  auto removed = Relate("i1", "i2", "blocks", "remove");
  ASSERT_TRUE(removed);
  EXPECT_EQ(RelationStatus(*removed), "queued");
  EXPECT_EQ(writer_->Mutations().back().op, "delete");
  // Two relations now join the pair; the type picks r1, and the delete names that row by its id.
  EXPECT_EQ(writer_->Mutations().back().id, "r1");
}

// r1 and r2 agree in pair and type, so only their order tells them apart.
TEST_F(CommentRelationTest, TheLastMatchingRelationRowDecides) {
  Put("issue_relation", "oA",
      R"({"id":"r2","issue_id":"i1","related_issue_id":"i2","type":"blocks"})");
  trackview::Snapshot snap = Snap();
  const base::json::Value* found = ExistingRelation(snap, *snap.IssueByID("i1"), "i2", "blocks");
  ASSERT_TRUE(found);
  EXPECT_EQ(trackview::Str(*found, "id"), "r2");
  // The stored type is compared as it is: "i1 blocks i2" does not answer a search for "blocked_by"
  // from i1.
  EXPECT_FALSE(ExistingRelation(snap, *snap.IssueByID("i1"), "i2", "blocked_by"));
}

}  // namespace
}  // namespace kavro::tracktools
