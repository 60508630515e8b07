/*
 * Takes issue creation from its JSON arguments down to the queued mutations and the replica rows.
 * The fixture seeds one project and keeps the writer offline; its Create helper decodes the
 * arguments, takes a snapshot and calls CreateIssue, and a decoding problem comes back in the same
 * form as a refusal. Queued mutations are compared as whole JSON values, so an unexpected field or
 * an additional write shows up as a difference. One test goes online and plays the server from a
 * second thread.
 */
#include <gtest/gtest.h>

#include <thread>

#include "replica/batch.h"
#include "tracktools/internal/write.h"
#include "tracktools/write_testutil.h"

namespace kavro::tracktools {
namespace {

using namespace std::chrono_literals;
using Value = nlohmann::json;

// Project KAV of acme with two states, a label, a milestone, a member and an issue KAV-1.
class CreateIssueTest : public testutil::TrackerWriteTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TrackerWriteTest::SetUp());
    PutProject("pK", "KAV");
    PutOf("workflow_state", "pK", R"("id":"sT","name":"Todo","category":"unstarted")");
    PutOf("workflow_state", "pK", R"("id":"sP","name":"Doing","category":"started")");
    PutOf("label", "pK", R"("id":"lB","name":"Bug")");
    PutOf("milestone", "pK", R"("id":"m1","name":"Beta")");
    // The login and the account id differ on purpose: an assignee is named by login, but the issue
    // must store acc-bob.
    PutOf("project_member", "pK",
          R"("id":"pm1","role":"member","person":{"login":"bob","account_id":"acc-bob"})");
    PutOf("issue", "pK", R"("id":"i1","key":"KAV-1","title":"First","state_id":"sT")");
    writer_->SetOnline(false);
  }

  // Decodes the arguments and creates the issue in KAV.
  tl::expected<CreatedIssue, ToolResult> Create(const std::string& args) {
    OrProblem<IssueCreateArgs> decoded = DecodeIssueCreate(args);
    // Wrapped as CreateIssue wraps its own refusals, so ProblemOf reads both alike.
    if (!decoded) return tl::unexpected(ErrorResult(decoded.error()));
    trackview::Snapshot snap = Snap();
    return CreateIssue(c_, env_, Resolver{snap, *snap.ProjectByID("pK")}, *decoded);
  }

  // The data of the mutations queued since `from`, each with its model.
  Value Queued(size_t from = 0) {
    // Mutations pile up over a test: pass the count from before a call as `from` to see only what
    // that call added. A mutation without data is shown with null.
    Value all = Value::array();
    const std::vector<replica::NewMutation> m = writer_->Mutations();
    for (size_t i = from; i < m.size(); ++i) {
      all.push_back({{"model", m[i].model},
                     {"op", m[i].op},
                     {"org", m[i].org_id},
                     {"data", m[i].data ? Plain(*m[i].data) : Value()}});
    }
    return all;
  }

  // Hides the inherited ProblemOf, which is why that one is called by its full name. An unexpected
  // success fails the test and gives null, since there is no error to read.
  static Value ProblemOf(const tl::expected<CreatedIssue, ToolResult>& r) {
    EXPECT_FALSE(r);
    return r ? Value() : toolrun::testutil::WriteToolTest::ProblemOf(r.error());
  }
};

TEST_F(CreateIssueTest, QueuedWhenTheWriterOnlyQueues) {
  auto created = Create(R"({"title":"  Fix the login  ","idempotency_key":"k1"})");
  ASSERT_TRUE(created) << created.error().text;
  EXPECT_TRUE(created->outcome.queued);
  EXPECT_EQ(Queued(), Value::parse(R"([{"model":"issue","op":"insert","org":"oA",
                        "data":{"project_id":"pK","title":"Fix the login"}}])"));
  // 12 characters of issue_create, the NUL and the 2 of k1 make 15; without the length the string
  // would end at the NUL.
  EXPECT_EQ(writer_->Mutations()[0].idempotency_key, std::string("issue_create\0k1", 15));
  EXPECT_EQ(writer_->Mutations()[0].principal, "agent");
  EXPECT_EQ(writer_->Mutations()[0].via, "mcp");
  // The row is readable at once from the replica, but has no key while the write is only queued.
  const Value row = RowOf("issue", created->id);
  EXPECT_EQ(row["title"], "Fix the login");
  EXPECT_FALSE(HasKey(row));

  // The same key maps to the same entry; without a key there is none.
  auto again = Create(R"({"title":"Fix the login","idempotency_key":"k1"})");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, created->id);
  ASSERT_TRUE(Create(R"({"title":"Other"})"));
  EXPECT_EQ(writer_->Mutations().back().idempotency_key, "");
}

// Create blocks while it waits, so the server's part has to run in a thread started before it. The
// order there matters: first the entry's result, then, after a pause, the row with its key.
TEST_F(CreateIssueTest, CreatedOnceTheNumberedRowArrivesDuringTheWait) {
  writer_->SetOnline(true);
  writer_->ScriptNext({"applied", R"({"status":"applied","outcome":"version_created",)"
                                  R"("warnings":[{"code":"w"}]})"});
  // An upper bound well beyond the thread's 100ms pause, so the wait ends because the row arrives
  // and not because time runs out.
  env_.write_wait = 10s;
  // The server's answer and its copy of the row, as the sync engine stores them.
  std::thread server([&] {
    auto batch = NextBatchOnceQueued();
    ASSERT_TRUE(batch && *batch);
    replica::MutationResult applied;
    // The result is matched to its entry by this id.
    applied.client_mutation_id = (*batch)->items.at(0).cmid;
    applied.status = "applied";
    applied.sync_id = 5;
    ASSERT_TRUE(store_->outbox().ApplyResults(c_, **batch, {applied}));
    // Leaves a gap in which the entry is applied but the row has no key yet; Create must last
    // through it for the test to see KAV-2.
    std::this_thread::sleep_for(100ms);
    // Uses the id the client gave the issue, so this lands on the pending row instead of making a
    // second one.
    PutOf("issue", "pK",
          R"("id":")" + (*batch)->items.at(0).id + R"(","key":"KAV-2","title":"Fix")");
  });
  auto created = Create(R"({"title":"Fix"})");
  // Joined before the ASSERT below, which may return early: destroying a thread that is still
  // joinable ends the process.
  server.join();
  ASSERT_TRUE(created) << created.error().text;
  EXPECT_FALSE(created->outcome.queued);
  EXPECT_EQ(Plain(WarningsOf(created->outcome)), Value::parse(R"([{"code":"w"}])"));
  EXPECT_EQ(RowOf("issue", created->id)["key"], "KAV-2");
  EXPECT_EQ(store_->Row(c_, "issue", created->id)->local.state, "synced");
}

// TitleProblem is called directly because CreateIssue does not check the title itself.
TEST_F(CreateIssueTest, TitlesAreOneNonEmptyLine) {
  for (const char* bad : {"Fix\n", "\nFix", "a\rb", "   ", "", "\t \u3000"}) {
    std::optional<Problem> refused = TitleProblem(bad);
    ASSERT_TRUE(refused) << bad;
    EXPECT_EQ(Plain(*refused), Value::parse(R"({"type":"about:blank","title":"Invalid arguments",
      "status":422,"code":"validation_failed","hint":"The title is one non-empty line."})"));
  }
  for (const char* ok : {"Fix", "  Fix it  ", "Ünïcode ✓"}) EXPECT_FALSE(TitleProblem(ok)) << ok;
}

TEST_F(CreateIssueTest, FieldsAreResolvedInTheProject) {
  // State, person, milestone, issue and label are given in another letter case than the seeded
  // names. The empty description and the priority 0 must be stored, not taken for absent.
  auto created = Create(R"({"title":"T","description":"","state":"doing","priority":0,
    "assignee":"BOB","milestone":"beta","parent":"kav-1","due_date":"2026-02-28","estimate":3,
    "labels":["bug"],"roadmap_position":{"x":1,"y":-2}})");
  ASSERT_TRUE(created) << created.error().text;
  EXPECT_EQ(Queued()[0]["data"], Value::parse(R"({"project_id":"pK","title":"T",
    "description":"","state_id":"sP","priority":0,"assignee_id":"acc-bob","milestone_id":"m1",
    "parent_id":"i1","due_date":"2026-02-28","estimate":3,"label_ids":["lB"],
    "roadmap_position":{"x":1,"y":-2}})"));
}

// For the other members null means the same as leaving them out; for the position it is a value of
// its own.
TEST_F(CreateIssueTest, NullMembersSetNothingButANullPositionIsStored) {
  auto created = Create(R"({"title":"T","assignee":null,"milestone":null,"parent":null,
    "due_date":null,"estimate":null,"roadmap_position":null})");
  ASSERT_TRUE(created) << created.error().text;
  EXPECT_EQ(Queued()[0]["data"],
            Value::parse(R"({"project_id":"pK","title":"T","roadmap_position":null})"));
}

TEST_F(CreateIssueTest, AnEstimateThatIsNoIntegerIsDropped) {
  // Each item is raw JSON text pasted into the arguments, so "3" with its quotes is a string and
  // 2.5 a number.
  for (const char* estimate : {"2.5", R"("3")", "true", "[1]"}) {
    const size_t before = writer_->Mutations().size();
    auto created = Create(std::string(R"({"title":"T","estimate":)") + estimate + "}");
    ASSERT_TRUE(created) << estimate;
    // The index is 0 in every round because the list starts at `before`.
    EXPECT_EQ(Queued(before)[0]["data"], Value::parse(R"({"project_id":"pK","title":"T"})"))
        << estimate;
  }
}

TEST_F(CreateIssueTest, TheFirstBadFieldDecidesAndNothingIsQueued) {
  struct Case {
    std::string args;
    std::string code;
  };
  // Each of the first six cases pairs a bad field with a bad or later one, and the code shows
  // which was met first. Together they fix the order state, assignee, milestone, parent, due date,
  // labels, relations. In the last case the first target is good, so an empty queue afterwards
  // shows that targets are resolved before the issue is written.
  const Case cases[] = {
      {R"("state":"nope","assignee":"nobody")", "state_not_found"},
      {R"("assignee":"nobody","milestone":"nope")", "person_not_found"},
      {R"("milestone":"nope","parent":"KAV-99")", "milestone_not_found"},
      {R"("parent":"KAV-99","due_date":"2025-02-30")", "issue_not_found"},
      {R"("due_date":"2025-02-30","labels":["nope"])", "validation_failed"},
      {R"("labels":["nope"],"relations":[{"type":"blocks","target":"KAV-1"}])", "label_not_found"},
      {R"("relations":[{"type":"blocks","target":"KAV-1"},{"type":"relates","target":"KAV-99"}])",
       "issue_not_found"},
  };
  for (const Case& tc : cases) {
    Value problem = ProblemOf(Create(R"({"title":"T",)" + tc.args + "}"));
    EXPECT_EQ(problem["code"], tc.code) << tc.args;
  }
  EXPECT_EQ(Queued(), Value::array());
  // The parentheses around the braced value keep its commas from splitting the macro's arguments.
  EXPECT_EQ(ProblemOf(Create(R"({"title":"T","due_date":"2025-02-30"})"))["errors"],
            (Value{{{"loc", {"due_date"}}, {"msg", "not a date: 2025-02-30 (YYYY-MM-DD)"}}}));
}

// "acme/KAV-1" and "i1" are two ways to name the same issue, so both rows point to i1. The first
// link gives no kind and gets "pr" from its URL; the second keeps the kind it was given.
TEST_F(CreateIssueTest, RelationsAndLinksFollowTheIssue) {
  auto created = Create(R"({"title":"T",
    "relations":[{"type":"blocked_by","target":"acme/KAV-1"},{"type":"relates","target":"i1"}],
    "links":[{"url":"https://git.example.com/a/pull/3"},
             {"url":"https://example.com/doc","title":"Spec","kind":"doc"}]})");
  ASSERT_TRUE(created) << created.error().text;
  // The id is made during the call, so the expected JSON is put together around it.
  const std::string id = created->id;
  EXPECT_EQ(Queued(), Value::parse(R"([
    {"model":"issue","op":"insert","org":"oA","data":{"project_id":"pK","title":"T"}},
    {"model":"issue_relation","op":"insert","org":"oA",
     "data":{"issue_id":")" + id + R"(","related_issue_id":"i1","type":"blocked_by"}},
    {"model":"issue_relation","op":"insert","org":"oA",
     "data":{"issue_id":")" + id + R"(","related_issue_id":"i1","type":"relates"}},
    {"model":"issue_link","op":"insert","org":"oA",
     "data":{"issue_id":")" + id + R"(","url":"https://git.example.com/a/pull/3","kind":"pr"}},
    {"model":"issue_link","op":"insert","org":"oA",
     "data":{"issue_id":")" + id + R"(","url":"https://example.com/doc","kind":"doc",
             "title":"Spec"}}])"));
  for (const replica::NewMutation& m : writer_->Mutations()) {
    if (m.model != "issue") {
      EXPECT_EQ(m.idempotency_key, "");
    }
  }
}

TEST_F(CreateIssueTest, AFailingLinkWriteLeavesTheIssueQueued) {
  // The hook runs while the issue's write is waiting, that is after the issue was enqueued, so the
  // failure hits the next enqueue: the link's.
  writer_->SetDuringWait(
      [&](const base::Cancel&) { writer_->FailNextEnqueue(base::Error("disk I/O error")); });
  Value problem = ProblemOf(Create(R"({"title":"T","links":[{"url":"https://example.com/a"}]})"));
  EXPECT_EQ(problem["code"], "internal_error");
  // The writer's list includes the failed attempt, the outbox does not: 2 mutations against 1
  // entry.
  ASSERT_EQ(writer_->Mutations().size(), 2u);
  auto entries = store_->outbox().List(c_, "agent", {}, 0);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ(entries->front().model, "issue");
  EXPECT_EQ(entries->front().state, "pending");
  // The issue is not rolled back; it stays in the replica, waiting to be sent.
  EXPECT_EQ(store_->Row(c_, "issue", entries->front().id)->local.state, "pending_insert");
}

TEST_F(CreateIssueTest, ALongDescriptionIsStoredWhole) {
  const std::string description(100'000, 'd');
  auto created = Create(Value{{"title", "T"}, {"description", description}}.dump());
  ASSERT_TRUE(created);
  EXPECT_EQ(RowOf("issue", created->id)["description"], description);
}

// In turn: an unknown member in a relation, an object where a list belongs, a kind that is no
// string, a link that is no object, and an unknown top-level member.
TEST_F(CreateIssueTest, ListItemsAreDecodedStrictly) {
  for (const char* args :
       {R"({"title":"T","relations":[{"type":"blocks","target":"KAV-1","why":1}]})",
        R"({"title":"T","relations":{"type":"blocks"}})",
        R"({"title":"T","links":[{"url":"https://example.com","kind":1}]})",
        R"({"title":"T","links":["https://example.com"]})", R"({"title":"T","color":"red"})"}) {
    EXPECT_EQ(ProblemOf(Create(args))["code"], "validation_failed") << args;
  }
  EXPECT_EQ(Queued(), Value::array());
}

}  // namespace
}  // namespace kavro::tracktools
