#include <gtest/gtest.h>

#include "tracktools/write_testutil.h"

namespace kavro::tracktools {
namespace {

using Value = nlohmann::json;

// KAV of acme with the milestone Beta (sort order 2) and the archived Alpha (7); RO, where ann
// is a viewer; EMPTY without milestones.
class MilestoneCreateTest : public testutil::TrackerWriteTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TrackerWriteTest::SetUp());
    PutProject("pK", "KAV");
    PutOf("milestone", "pK", R"("id":"m1","name":"Beta","sort_order":2)");
    PutOf("milestone", "pK",
          R"("id":"m2","name":"Alpha","sort_order":7,"archived_at":"2026-01-01T00:00:00Z")");
    PutProject("pR", "RO");
    PutOf("project_member", "pR", R"("id":"mR","role":"viewer","person":{"account_id":"me"})");
    PutProject("pE", "EMPTY");
    writer_->SetOnline(false);
  }

  Value Create(const std::string& args) { return AnswerOf(Run("milestone_create", args)); }

  // The data of the last queued milestone.
  Value LastData() {
    const std::vector<replica::NewMutation> m = writer_->Mutations();
    return m.empty() ? Value() : Plain(*m.back().data);
  }
};

TEST_F(MilestoneCreateTest, ALiveMilestoneOfTheNameIsAnswered) {
  // Any letter case; the date is not looked at then.
  const Value exists = Create(R"({"project":"KAV","name":"BETA","target_date":"2025-02-30"})");
  EXPECT_EQ(exists["status"], "exists");
  EXPECT_EQ(exists["created"], false);
  EXPECT_EQ(exists["milestone"]["id"], "m1");
  EXPECT_TRUE(writer_->Mutations().empty());

  // Leading blanks count when names are compared, not when the name is stored.
  const Value spaced = Create(R"({"project":"KAV","name":" Beta"})");
  EXPECT_EQ(spaced["status"], "queued");
  EXPECT_EQ(spaced["created"], true);
  EXPECT_EQ(spaced["milestone"]["name"], "Beta");
  EXPECT_NE(spaced["milestone"]["id"], "m1");

  // An archived one of the name does not count.
  EXPECT_EQ(Create(R"({"project":"KAV","name":"alpha"})")["status"], "queued");
}

TEST_F(MilestoneCreateTest, TheNewMilestoneIsQueuedAfterTheOthers) {
  const Value created =
      Create(R"({"project":"KAV","name":"Gamma","description":"Third","target_date":"2026-05-31",)"
             R"("idempotency_key":"k"})");
  EXPECT_EQ(created["status"], "queued");
  EXPECT_EQ(created["milestone"]["name"], "Gamma");
  EXPECT_EQ(created["milestone"]["target_date"], "2026-05-31");
  // Archived milestones count for the order.
  EXPECT_EQ(LastData(), Value::parse(R"({"project_id":"pK","name":"Gamma",
    "description":"Third","target_date":"2026-05-31","sort_order":8})"));
  EXPECT_EQ(writer_->Mutations().back().idempotency_key, std::string("milestone_create\0k", 18));
  EXPECT_EQ(writer_->Mutations().back().org_id, "oA");

  Create(R"({"project":"EMPTY","name":"First"})");
  EXPECT_EQ(LastData()["sort_order"], 1);
  PutProject("pN", "NEG");
  PutOf("milestone", "pN", R"("id":"n1","name":"Low","sort_order":-5)");
  PutOf("milestone", "pN", R"("id":"n2","name":"None","sort_order":"x")");
  Create(R"({"project":"NEG","name":"Next"})");
  EXPECT_EQ(LastData()["sort_order"], 1);
}

TEST_F(MilestoneCreateTest, TheServersUnchangedIsStillCreated) {
  writer_->SetOnline(true);
  writer_->ScriptNext({"applied", R"({"status":"applied","outcome":"unchanged"})"});
  const Value created = Create(R"({"project":"KAV","name":"Again"})");
  EXPECT_EQ(created["status"], "unchanged");
  EXPECT_EQ(created["created"], true);
  writer_->ScriptNext({"applied", R"({"status":"applied","outcome":"version_created"})"});
  EXPECT_EQ(Create(R"({"project":"KAV","name":"New"})")["status"], "created");
}

// A name the local test does not match (blanks around it) that the server takes for its live
// milestone: the insert is resolved to that milestone, which is the answer.
TEST_F(MilestoneCreateTest, AnInsertTheServerResolvesAnswersTheMilestoneItResolvedTo) {
  writer_->SetOnline(true);
  const std::string result =
      R"({"status":"applied","outcome":"unchanged","resolved":{"model":"milestone","id":"m1"}})";
  writer_->ScriptNext({"done", result});
  // The send loop's part: the server's result reaches the entry while the tool waits.
  writer_->SetDuringWait([&](const base::Cancel& c) {
    auto batch = store_->outbox().NextBatch(c, "agent", store_->Identity(c).Account("agent"), "oA",
                                            10, 1 << 20);
    ASSERT_TRUE(batch && *batch);
    ASSERT_TRUE(store_->outbox().ApplyResults(c, **batch,
                                              {{.client_mutation_id = (*batch)->items.at(0).cmid,
                                                .status = "applied",
                                                .resolved = replica::Resolved{"milestone", "m1"},
                                                .outcome = "unchanged"}}));
  });
  const Value answer = Create(R"({"project":"KAV","name":"  Beta "})");
  EXPECT_EQ(answer["status"], "unchanged") << answer;
  EXPECT_EQ(answer["created"], true);
  EXPECT_EQ(answer["milestone"]["id"], "m1");
  EXPECT_EQ(answer["milestone"]["name"], "Beta");
}

TEST_F(MilestoneCreateTest, Refusals) {
  const Value bad_date = ProblemOf(
      Run("milestone_create", R"({"project":"KAV","name":"Gamma","target_date":"2025-02-30"})"));
  EXPECT_EQ(bad_date["errors"],
            (Value{{{"loc", {"target_date"}}, {"msg", "not a date: 2025-02-30 (YYYY-MM-DD)"}}}));
  // A viewer is refused before the name or date is looked at.
  EXPECT_EQ(ProblemOf(Run("milestone_create",
                          R"({"project":"RO","name":"x","target_date":"2025-02-30"})"))["code"],
            "project_access_denied");
  EXPECT_EQ(ProblemOf(Run("milestone_create", R"({"project":"NOPE","name":"x"})"))["code"],
            "project_not_found");
  EXPECT_TRUE(writer_->Mutations().empty());
}

}  // namespace
}  // namespace kavro::tracktools
