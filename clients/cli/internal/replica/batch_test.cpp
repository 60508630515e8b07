#include "replica/batch.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "replica/internal/testutil.h"
#include "replica/outbox.h"
#include "replica/tx.h"

namespace kavro::replica {
namespace {

using namespace testutil;
using Json = base::json::Value;
using std::chrono::milliseconds;
using std::chrono::seconds;

class BatchTest : public OutboxFixture {
 protected:
  std::string NoteUpdate(const std::string& note, Json patch, const std::string& rule = "") {
    return Put(Mut("agent", "mcp", "memory_note", "update", note, std::move(patch), 1, rule));
  }
  std::string IssueUpdate(const std::string& issue, Json patch) {
    return Put(Mut("agent", "mcp", "issue", "update", issue, std::move(patch)));
  }
  std::optional<Batch> Take(int items = 0, int64_t bytes = 0) {
    auto b = store_->outbox().NextBatch(c_, "agent", "", "o1", items, bytes);
    EXPECT_TRUE(b) << b.error().message;
    return b ? std::move(*b) : std::nullopt;
  }
  static std::vector<std::string> Ids(const Batch& b) {
    std::vector<std::string> out;
    for (const Mutation& m : b.items) out.push_back(m.cmid);
    return out;
  }
  // The server applied every item of the batch.
  void ApplyAll(const Batch& batch) {
    std::vector<MutationResult> results;
    for (const Mutation& m : batch.items) {
      results.push_back({.client_mutation_id = m.cmid, .status = "applied"});
    }
    ASSERT_TRUE(store_->outbox().ApplyResults(c_, batch, results));
  }
  // The server takes another write of the organisation.
  void TakeAnotherWrite(const std::string& org) {
    NewMutation m = Mut("agent", "mcp", "issue", "update", "other", Json{{"title", "t"}});
    m.org_id = org;
    Put(std::move(m));
    auto batch = store_->outbox().NextBatch(c_, "agent", "", org, 0, 0);
    ASSERT_TRUE(batch && *batch);
    ASSERT_EQ((*batch)->items.size(), 1u);
    ApplyAll(**batch);
  }
};

TEST_F(BatchTest, DueOrganisationsByIdWithTheEarliestLaterTime) {
  auto entry = [&](const std::string& cmid, const std::string& org, const std::string& state) {
    Enqueued(*raw_, cmid, "agent", org, state);
  };
  entry("b1", "ob", "pending");
  entry("a1", "oa", "sending");
  entry("c1", "oc", "stuck");    // stuck only: never due
  entry("d1", "od", "pending");  // folded only: never due
  entry("e1", "oe", "pending");  // waits 30 s
  entry("e2", "oe", "pending");  // waits 10 s
  entry("f1", "of", "pending");  // a time that does not read holds nothing back: due
  entry("g1", "og", "pending");  // the other participant's
  Set("d1", "folded_into = 'x'");
  Set("e1", "next_at = '2026-01-01T00:00:30.000000Z'");
  Set("e2", "next_at = '2026-01-01T00:00:10.000000Z'");
  Set("f1", "next_at = '2026-99'");
  Set("g1", "principal = 'human'");
  Entry("p1", "pending");
  Set("p1", "next_at = '2025-12-31T23:59:59.000000Z'");  // past: due

  auto due = store_->outbox().PendingOrgs(c_, "agent", "");
  ASSERT_TRUE(due) << due.error().message;
  EXPECT_EQ(due->orgs, (std::vector<std::string>{"o1", "oa", "ob", "of"}));
  ASSERT_TRUE(due->next);
  EXPECT_EQ(base::FormatRFC3339Micro(*due->next), "2026-01-01T00:00:10.000000Z");

  Sql(*raw_, "DELETE FROM queue WHERE org_id = 'oe'");
  due = store_->outbox().PendingOrgs(c_, "agent", "");
  ASSERT_TRUE(due);
  EXPECT_FALSE(due->next);
}

// A write goes only under the account the replica held when it was queued: a sender signed in as
// another account neither finds it due nor takes it. One that names no account (queued before
// writes recorded theirs) goes with the first sender, and is that account's from then on.
TEST_F(BatchTest, OnlyTheSendersAccountsWritesLeave) {
  const std::string ann = "https://a.example acc-ann";
  const std::string bob = "https://b.example acc-bob";
  Enqueued(*raw_, "dev:ann1", "agent", "o1", "pending", "i1");
  Enqueued(*raw_, "dev:bob1", "agent", "o1", "pending", "i2");
  Enqueued(*raw_, "dev:old1", "agent", "o1", "pending", "i3");
  Enqueued(*raw_, "dev:bob2", "agent", "ob", "pending", "i4");
  Set("dev:ann1", "account = '" + ann + "'");
  Set("dev:bob1", "account = '" + bob + "'");
  Set("dev:bob2", "account = '" + bob + "'");

  auto due = store_->outbox().PendingOrgs(c_, "agent", ann);
  ASSERT_TRUE(due) << due.error().message;
  EXPECT_EQ(due->orgs, std::vector<std::string>{"o1"});
  auto batch = store_->outbox().NextBatch(c_, "agent", ann, "o1", 0, 0);
  ASSERT_TRUE(batch && *batch);
  EXPECT_EQ(Ids(**batch), (std::vector<std::string>{"dev:ann1", "dev:old1"}));
  EXPECT_EQ(Column("dev:old1", "account"), ann);
  auto none = store_->outbox().NextBatch(c_, "agent", ann, "ob", 0, 0);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  due = store_->outbox().PendingOrgs(c_, "agent", bob);
  ASSERT_TRUE(due);
  EXPECT_EQ(due->orgs, (std::vector<std::string>{"o1", "ob"}));
  batch = store_->outbox().NextBatch(c_, "agent", bob, "o1", 0, 0);
  ASSERT_TRUE(batch && *batch);
  EXPECT_EQ(Ids(**batch), std::vector<std::string>{"dev:bob1"});
}

// Enqueue records the account whose copy the replica holds for the writing participant.
TEST_F(BatchTest, AWriteRecordsTheAccountItWasMadeUnder) {
  const std::string before =
      Put(Mut("agent", "mcp", "issue", "update", "i1", Json{{"title", "a"}}));
  ASSERT_TRUE(store_->UpdateIdentity(c_, [](Identity& id) {
    id.server = "https://a.example";
    id.account_id = "acc-ann";
    id.human_id = "hu-ann";
  }));
  const std::string agent = Put(Mut("agent", "mcp", "issue", "update", "i2", Json{{"title", "b"}}));
  const std::string human = Put(Mut("human", "web", "issue", "update", "i3", Json{{"title", "c"}}));
  EXPECT_EQ(Column(before, "account"), "");
  EXPECT_EQ(Column(agent, "account"), "https://a.example acc-ann");
  EXPECT_EQ(Column(human, "account"), "https://a.example hu-ann");
}

TEST_F(BatchTest, SuccessiveNoteEditsFoldIntoOneItem) {
  std::string a = NoteUpdate("n1", {{"body", "one"}, {"index", {{"section", "s"}}}});
  std::string b = NoteUpdate("n1", {{"name", "two"}, {"index", {{"order", 2}}}});
  std::string c = NoteUpdate("n1", {{"body", "three"}});
  std::string other = NoteUpdate("n2", {{"body", "x"}});
  Recorder rec(store_->bus());
  auto batch = Take();
  ASSERT_TRUE(batch);
  EXPECT_EQ(Ids(*batch), (std::vector<std::string>{a, other}));
  EXPECT_EQ(batch->device_id, "dev-1");
  const Json merged = {
      {"body", "three"}, {"index", {{"section", "s"}, {"order", 2}}}, {"name", "two"}};
  EXPECT_EQ(batch->items[0].data, merged);
  EXPECT_EQ(Json::parse(Column(a, "data")), merged);
  EXPECT_EQ(Column(b, "state || folded_into"), "pending" + a);
  EXPECT_EQ(Column(c, "state || folded_into"), "pending" + a);
  EXPECT_EQ(Column(a, "state || sent"), "sending1");
  EXPECT_FALSE(batch->items[0].was_sent);
  EXPECT_EQ(batch->items[0].state, "sending");
  // Every entry the batch changed is announced; the folded ones show their head's state.
  std::map<std::string, std::string> announced;
  for (const Event& e : rec.Take()) {
    if (e.type == "mutation") announced[e.mutation->client_mutation_id] = e.mutation->state;
  }
  EXPECT_EQ(announced, (std::map<std::string, std::string>{
                           {a, "sending"}, {b, "sending"}, {c, "sending"}, {other, "sending"}}));
}

TEST_F(BatchTest, NoteInsertTakesItsLaterEditsAndOtherRulesStaySeparate) {
  std::string ins = Put(Mut("agent", "mcp", "memory_note", "insert", "n1",
                            Json{{"space_id", "s1"}, {"body", "a"}, {"status", "active"}}));
  std::string upd = NoteUpdate("n1", {{"body", "b"}, {"status", "archived"}});
  std::string strict = NoteUpdate("n1", {{"body", "c"}}, "reject");
  std::string after = NoteUpdate("n1", {{"body", "d"}});
  auto batch = Take();
  ASSERT_TRUE(batch);
  // The strict edit does not fold: it ends the insert's run, and the next edit, of the other
  // rule, does not fold into it either. That edit waits for the strict one's outcome: a refusal
  // of it may still go again as a merge, which must not land over the later edit.
  EXPECT_EQ(Ids(*batch), (std::vector<std::string>{ins, strict}));
  EXPECT_EQ(batch->items[0].data, (Json{{"space_id", "s1"}, {"body", "b"}, {"status", "active"}}));
  EXPECT_EQ(Column(upd, "folded_into"), ins);
  auto wire = batch->Mutations();
  ASSERT_EQ(wire.size(), 2u);
  EXPECT_EQ(wire[1]["on_conflict"], "reject");
  ApplyAll(*batch);
  batch = Take();
  ASSERT_TRUE(batch);
  EXPECT_EQ(Ids(*batch), (std::vector<std::string>{after}));
  EXPECT_EQ(Column(after, "folded_into"), "NULL");
  EXPECT_FALSE(batch->Mutations()[0].contains("on_conflict"));
}

TEST_F(BatchTest, DescriptionEditsFoldOnlyWithEachOther) {
  std::string d1 = IssueUpdate("i1", {{"description", "a"}, {"title", "t"}});
  std::string d2 = IssueUpdate("i1", {{"description", "b"}});
  std::string labels = IssueUpdate("i1", {{"description", "c"}, {"labels", Json::array()}});
  std::string d3 = IssueUpdate("i1", {{"description", "d"}});
  auto batch = Take();
  ASSERT_TRUE(batch);
  EXPECT_EQ(Ids(*batch), (std::vector<std::string>{d1, labels, d3}));
  EXPECT_EQ(batch->items[0].data, (Json{{"description", "b"}, {"title", "t"}}));
  EXPECT_EQ(Column(d2, "folded_into"), d1);
}

TEST_F(BatchTest, DescriptionEditsOfOneIssueGoAtLeastFiveSecondsApart) {
  std::string first = IssueUpdate("i1", {{"description", "a"}});
  auto batch = Take();
  ASSERT_TRUE(batch);
  ApplyAll(*batch);
  Advance(seconds(2));
  std::string second = IssueUpdate("i1", {{"description", "b"}});
  std::string behind = IssueUpdate("i1", {{"title", "t"}});
  std::string other = IssueUpdate("i2", {{"description", "x"}});
  batch = Take();
  ASSERT_TRUE(batch);
  EXPECT_EQ(Ids(*batch), (std::vector<std::string>{other}));
  EXPECT_EQ(Column(second, "next_at"), "2026-01-01T00:00:05.000000Z");
  EXPECT_EQ(Column(behind, "state"), "pending");
  ApplyAll(*batch);

  Advance(seconds(3));
  batch = Take();
  ASSERT_TRUE(batch);
  EXPECT_EQ(Ids(*batch), (std::vector<std::string>{second, behind}));
}

TEST_F(BatchTest, HoldBacksOfStuckWaitingAndForeignDeviceEntries) {
  Entry("dev-1:stuck", "stuck", "agent", "r1");
  Entry("dev-1:after-stuck", "pending", "agent", "r1");
  Entry("dev-1:waits", "pending", "agent", "r2");
  Entry("dev-1:behind-wait", "pending", "agent", "r2");
  Entry("dev-0:other-device", "pending", "agent", "r3");
  Entry("dev-1:behind-device", "pending", "agent", "r3");
  Entry("dev-1:free", "pending", "agent", "r4");
  Set("dev-1:waits", "next_at = '2026-01-01T00:00:01.000000Z'");
  // The first entry taken decides the device.
  auto batch = Take();
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->device_id, "dev-1");
  EXPECT_EQ(Ids(*batch), (std::vector<std::string>{"dev-1:after-stuck", "dev-1:free"}));
  ASSERT_TRUE(store_->outbox().Rekey(c_, *batch, "dev-1"));
  Sql(*raw_, "UPDATE queue SET next_at = NULL");
  Sql(*raw_, "DELETE FROM queue WHERE cmid IN ('dev-1:stuck', 'dev-1:after-stuck')");
  Sql(*raw_, "UPDATE queue SET seq = seq - 1000 WHERE cmid = 'dev-0:other-device'");
  batch = Take();
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->device_id, "dev-0");
  EXPECT_EQ(Ids(*batch), (std::vector<std::string>{"dev-0:other-device"}));
}

TEST_F(BatchTest, ItemAndByteLimits) {
  Sql(*raw_, "BEGIN");
  for (int i = 0; i < 510; ++i) {
    Entry("dev-1:" + std::to_string(1000 + i), "pending", "agent", "r" + std::to_string(i));
  }
  Sql(*raw_, "COMMIT");
  for (int limit : {0, 501, -3}) {
    SCOPED_TRACE(limit);
    auto batch = store_->outbox().NextBatch(c_, "agent", "", "o1", limit, 0);
    ASSERT_TRUE(batch && *batch);
    EXPECT_EQ((*batch)->items.size(), 500u);
    ASSERT_TRUE(store_->outbox().BatchFailed(c_, **batch, FailKind::kNotSent, ""));
  }
  auto three = Take(3);
  ASSERT_TRUE(three);
  EXPECT_EQ(three->items.size(), 3u);
  ASSERT_TRUE(store_->outbox().BatchFailed(c_, *three, FailKind::kNotSent, ""));

  // 64 for the envelope, then each item's length and 1.
  const int64_t one = base::json::Marshal(SyncMutation(three->items[0]))->size();
  auto two = Take(0, 64 + 2 * (one + 1));
  ASSERT_TRUE(two);
  EXPECT_EQ(two->items.size(), 2u);
  ASSERT_TRUE(store_->outbox().BatchFailed(c_, *two, FailKind::kNotSent, ""));
  auto short_of_two = Take(0, 64 + 2 * (one + 1) - 1);
  ASSERT_TRUE(short_of_two);
  EXPECT_EQ(short_of_two->items.size(), 1u);
}

TEST_F(BatchTest, FoldingIntoAHeadOfAFullBatchStillHappens) {
  std::string a = NoteUpdate("n1", {{"body", "a"}});
  std::string b = NoteUpdate("n1", {{"body", "b"}});
  std::string c = NoteUpdate("n2", {{"body", "c"}});
  auto batch = Take(1);
  ASSERT_TRUE(batch);
  EXPECT_EQ(Ids(*batch), (std::vector<std::string>{a}));
  EXPECT_EQ(batch->items[0].data, (Json{{"body", "b"}}));
  EXPECT_EQ(Column(b, "folded_into"), a);
  EXPECT_EQ(Column(c, "state"), "pending");
}

TEST_F(BatchTest, NothingDueGivesNoBatchAndWritesNothing) {
  Entry("dev-1:s", "stuck");
  Entry("dev-1:d", "done");
  Recorder rec(store_->bus());
  auto batch = store_->outbox().NextBatch(c_, "agent", "", "o1", 0, 0);
  ASSERT_TRUE(batch);
  EXPECT_FALSE(*batch);
  EXPECT_TRUE(rec.Take().empty());
  EXPECT_EQ(Column("dev-1:s", "state"), "stuck");
}

// An entry no batch can carry used to stay pending for ever, holding back its row and keeping
// its organisation due: it is now rejected so that its writer learns and the rest moves on.
TEST_F(BatchTest, EntryLargerThanAnyBatchIsRejected) {
  // The entries of "i1" are stored as the outbox stores them: entering them through the outbox
  // would read the 8 MiB entry back several times (seconds each under the sanitizers) before
  // the batch this is about reads it.
  const std::string huge = "dev-1:huge";
  const std::string behind = "dev-1:behind";
  auto issue_update = [&](const std::string& cmid, const std::string& data) {
    Queue(*raw_, {.cmid = cmid, .model = "issue", .id = "i1", .data = data});
  };
  issue_update(huge, R"({"description":")" + std::string(kMaxBatchBytes, 'x') + R"("})");
  issue_update(behind, R"({"title":"t"})");
  std::string fine = IssueUpdate("i2", {{"title", "u"}});
  auto batch = Take();
  ASSERT_TRUE(batch);
  EXPECT_EQ(Ids(*batch), (std::vector<std::string>{fine}));
  auto state = store_->outbox().StateOf(c_, huge);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->state, "rejected");
  EXPECT_EQ(state->error, ProblemMutationTooLarge);
  EXPECT_EQ(Json::parse(ProblemMutationTooLarge)["code"], "mutation_too_large");
  EXPECT_NE(Column(huge, "finished_at"), "NULL");

  ASSERT_TRUE(store_->outbox().BatchFailed(c_, *batch, FailKind::kNetwork, ""));
  batch = Take();
  ASSERT_TRUE(batch);
  EXPECT_EQ(Ids(*batch), (std::vector<std::string>{behind, fine}));

  // Below the largest batch but above this call's limit, an entry only waits.
  Sql(*raw_, "DELETE FROM queue");
  std::string big = IssueUpdate("i3", {{"description", std::string(1000, 'y')}});
  EXPECT_FALSE(Take(0, 500));
  EXPECT_EQ(Column(big, "state"), "pending");
}

// A batch of one item that the server (or a proxy before it) refuses as too large is that
// item's own refusal: rejected with the problem, with the edits folded into it, and the rest of
// the organisation goes on. A larger batch only goes back to the queue, to be halved.
TEST_F(BatchTest, AnItemRefusedAsTooLargeOnItsOwnIsRejected) {
  const std::string problem = R"({"code":"http_413","status":413,"title":"Payload Too Large"})";
  std::string big = NoteUpdate("n1", {{"body", "a"}});
  std::string folded = NoteUpdate("n1", {{"body", "b"}});
  std::string small = NoteUpdate("n2", {{"body", "c"}});
  auto both = Take();
  ASSERT_TRUE(both);
  ASSERT_EQ(Ids(*both), (std::vector<std::string>{big, small}));
  ASSERT_TRUE(store_->outbox().BatchFailed(c_, *both, FailKind::kTooLarge, problem));
  EXPECT_EQ(Column(big, "state") + Column(small, "state"), "pendingpending");

  auto alone = Take(1);
  ASSERT_TRUE(alone);
  ASSERT_EQ(Ids(*alone), (std::vector<std::string>{big}));
  ASSERT_TRUE(store_->outbox().BatchFailed(c_, *alone, FailKind::kTooLarge, problem));
  for (const std::string& cmid : {big, folded}) {
    auto st = store_->outbox().StateOf(c_, cmid);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->state, "rejected") << cmid;
    EXPECT_EQ(st->error, problem) << cmid;
  }
  EXPECT_NE(Column(big, "finished_at"), "NULL");
  auto rest = Take();
  ASSERT_TRUE(rest);
  EXPECT_EQ(Ids(*rest), (std::vector<std::string>{small}));
}

// Retry times are wall-clock times. One further ahead than the longest retry delay can only have
// been put there by a step of the clock back (a correction, a resumed machine), and is due at
// once; so is a description edit whose last was sent "later" than now.
TEST_F(BatchTest, ARetryTimeAClockStepBackPushedAwayIsDue) {
  std::string failed = IssueUpdate("i1", {{"title", "t"}});
  auto batch = Take();
  ASSERT_TRUE(batch);
  ASSERT_TRUE(store_->outbox().BatchFailed(c_, *batch, FailKind::kProblem, ""));
  auto due = store_->outbox().PendingOrgs(c_, "agent", "");
  ASSERT_TRUE(due);
  EXPECT_TRUE(due->orgs.empty()) << "waits the longest retry delay, 60 s";
  ASSERT_TRUE(due->next);
  EXPECT_EQ(base::FormatRFC3339Micro(*due->next), "2026-01-01T00:01:00.000000Z");

  Advance(-std::chrono::hours(1));
  due = store_->outbox().PendingOrgs(c_, "agent", "");
  ASSERT_TRUE(due);
  EXPECT_EQ(due->orgs, std::vector<std::string>{"o1"});
  EXPECT_FALSE(due->next);
  batch = Take();
  ASSERT_TRUE(batch);
  EXPECT_EQ(Ids(*batch), std::vector<std::string>{failed});
  ApplyAll(*batch);

  IssueUpdate("i2", {{"description", "a"}});
  batch = Take();
  ASSERT_TRUE(batch);
  ApplyAll(*batch);
  Advance(-std::chrono::hours(1));
  std::string second = IssueUpdate("i2", {{"description", "b"}});
  batch = Take();
  ASSERT_TRUE(batch);
  EXPECT_EQ(Ids(*batch), std::vector<std::string>{second});
}

TEST(SyncMutation, WireItemMembersInAlphabeticalOrder) {
  Mutation m;
  m.cmid = "d:1";
  m.model = "memory_note";
  m.op = "update";
  m.id = "n1";
  m.via = "mcp";
  m.created_at = "2026-01-01T00:00:00.000000Z";
  m.base_version = 4;
  m.data = Json{{"b", 1}, {"a", 2}};
  m.on_conflict = "reject";
  EXPECT_EQ(
      *base::json::Marshal(SyncMutation(m)),
      R"({"base_version":4,"client_mutation_id":"d:1","created_at":"2026-01-01T00:00:00.000000Z",)"
      R"("data":{"b":1,"a":2},"id":"n1","model":"memory_note","on_conflict":"reject","op":"update","via":"mcp"})");
  m.op = "delete";
  m.on_conflict = "merge";
  m.base_version.reset();
  EXPECT_EQ(*base::json::Marshal(SyncMutation(m)),
            R"({"client_mutation_id":"d:1","created_at":"2026-01-01T00:00:00.000000Z","id":"n1",)"
            R"("model":"memory_note","op":"delete","via":"mcp"})");
}

struct FailCase {
  FailKind kind;
  int attempts;
  const char* state;
  const char* next_at;
  int sent_new;  // sent flag afterwards of an entry never sent before
};

TEST_F(BatchTest, EachFailureKind) {
  const FailCase cases[] = {
      {FailKind::kNetwork, 0, "pending", "NULL", 1},
      {FailKind::kNotSent, 0, "pending", "NULL", 0},
      {FailKind::kProblem, 0, "pending", "NULL", 1},
      {FailKind::kBusy, 0, "pending", "NULL", 1},
      {FailKind::kTooLarge, 0, "pending", "NULL", 1},
      {FailKind::kRefused, 0, "pending", "NULL", 1},
      {FailKind::kBadAnswer, 0, "pending", "NULL", 1},
      {FailKind::kDropped, 0, "pending", "NULL", 1},
  };
  // The batch holds two items: a refusal of it as a whole counts against neither (an item sent
  // alone: FifthCountedFailureMakesTheEntryStuck).
  for (const FailCase& tc : cases) {
    SCOPED_TRACE(static_cast<int>(tc.kind));
    Sql(*raw_, "DELETE FROM queue");
    std::string fresh = NoteUpdate("n1", {{"body", "a"}});
    std::string again = NoteUpdate("n2", {{"body", "b"}});
    Set(again, "sent = 1");
    std::string follower = NoteUpdate("n1", {{"body", "c"}});
    auto batch = Take();
    ASSERT_TRUE(batch);
    ASSERT_EQ(Column(follower, "folded_into"), fresh);
    ASSERT_TRUE(store_->outbox().BatchFailed(c_, *batch, tc.kind, ProblemOffline));
    EXPECT_EQ(Column(fresh, "state || '|' || attempts || '|' || coalesce(next_at, 'NULL')"),
              std::string(tc.state) + "|" + std::to_string(tc.attempts) + "|" + tc.next_at);
    EXPECT_EQ(Column(fresh, "sent"), std::to_string(tc.sent_new));
    EXPECT_EQ(Column(again, "sent"), "1");
    EXPECT_EQ(Column(fresh, "error"), ProblemOffline);
    EXPECT_EQ(Column(follower, "state || error"), std::string(tc.state) + ProblemOffline);
  }
}

// Refused alone, an item waits the longest retry delay before it goes again. A refusal counts
// only when the server took another write of the item's organisation since the item's previous
// attempt: ten minutes of a server that takes none count nothing; a write taken in a short return
// between two outages counts against the first refusal after it, not against the refusals of the
// second outage; a write another organisation of the server takes counts nothing. Five refusals,
// each after the server took another write, make it stuck.
TEST_F(BatchTest, AFailureCountsOnlyWhenTheServerTookAWriteOfItsOrganisationSinceItsLastAttempt) {
  std::string a = IssueUpdate("i1", {{"title", "t"}});
  const auto refuse_alone = [&] {
    Set(a, "next_at = NULL");
    auto batch = Take();
    ASSERT_TRUE(batch);
    ASSERT_EQ(Ids(*batch), std::vector<std::string>{a});
    ASSERT_TRUE(store_->outbox().BatchFailed(c_, *batch, FailKind::kProblem, ""));
  };
  for (int minute = 0; minute < 10; ++minute) {
    SCOPED_TRACE(minute);
    ASSERT_NO_FATAL_FAILURE(refuse_alone());
    EXPECT_EQ(Column(a, "state || attempts || next_at"),
              "pending0" + base::FormatRFC3339Micro(store_->Now() + seconds(60)));
    Advance(seconds(60));
  }
  ASSERT_NO_FATAL_FAILURE(TakeAnotherWrite("o2"));
  ASSERT_NO_FATAL_FAILURE(refuse_alone());
  EXPECT_EQ(Column(a, "attempts"), "0") << "another organisation's write";

  ASSERT_NO_FATAL_FAILURE(TakeAnotherWrite("o1"));
  ASSERT_NO_FATAL_FAILURE(refuse_alone());
  EXPECT_EQ(Column(a, "attempts"), "1") << "the first refusal after the write was taken";
  for (int minute = 0; minute < 6; ++minute) {
    SCOPED_TRACE(minute);
    Advance(seconds(60));
    ASSERT_NO_FATAL_FAILURE(refuse_alone());
    EXPECT_EQ(Column(a, "state || attempts || next_at"),
              "pending1" + base::FormatRFC3339Micro(store_->Now() + seconds(60)));
  }

  for (int attempts = 2; attempts <= 5; ++attempts) {
    ASSERT_NO_FATAL_FAILURE(TakeAnotherWrite("o1"));
    ASSERT_NO_FATAL_FAILURE(refuse_alone());
    EXPECT_EQ(Column(a, "attempts"), std::to_string(attempts));
  }
  EXPECT_EQ(Column(a, "state || coalesce(next_at, 'NULL') || coalesce(error, 'NULL')"),
            "stuckNULLNULL");
  EXPECT_FALSE(Take());

  // A retry counts afresh: the writes taken before it show nothing of what comes after it.
  // A store's own back-off replaces the doubling.
  options_.retry_backoff = [](int n) { return milliseconds(100 * n); };
  ASSERT_NO_FATAL_FAILURE(Reopen());
  ASSERT_TRUE(store_->outbox().Retry(c_, a));
  Advance(seconds(1));
  auto batch = Take();
  ASSERT_TRUE(batch);
  ASSERT_TRUE(store_->outbox().BatchFailed(c_, *batch, FailKind::kBadAnswer, ""));
  EXPECT_EQ(Column(a, "state || attempts || next_at"),
            "pending0" + base::FormatRFC3339Micro(store_->Now() + milliseconds(600)));
}

// An item that went alone is judged by one rule whether the server refused it (a problem, an
// answer that cannot be read) or its post was lost on the way while the server answered others:
// its failure counts once the server took another write of its organisation since its previous
// attempt, and it waits the longest retry delay. A transport failure in an outage counts nothing
// and leaves it due at once.
TEST_F(BatchTest, AnItemAloneIsJudgedAlikeWhetherRefusedOrLostOnItsWay) {
  struct Case {
    FailKind kind;
    bool judged;
  } cases[] = {{FailKind::kProblem, true},
               {FailKind::kBadAnswer, true},
               {FailKind::kDropped, true},
               {FailKind::kNetwork, false},
               {FailKind::kNotSent, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    Sql(*raw_, "DELETE FROM queue");
    const std::string alone = IssueUpdate("i1", {{"title", "t"}});
    const auto fail_alone = [&] {
      Set(alone, "next_at = NULL");
      auto batch = Take();
      ASSERT_TRUE(batch);
      ASSERT_EQ(Ids(*batch), std::vector<std::string>{alone});
      ASSERT_TRUE(store_->outbox().BatchFailed(c_, *batch, c.kind, ""));
    };
    ASSERT_NO_FATAL_FAILURE(fail_alone());
    // The server takes another write while the item waits.
    Set(alone, "next_at = '" + base::FormatRFC3339Micro(store_->Now() + seconds(30)) + "'");
    ASSERT_NO_FATAL_FAILURE(TakeAnotherWrite("o1"));
    ASSERT_NO_FATAL_FAILURE(fail_alone());
    EXPECT_EQ(Column(alone, "state || attempts || coalesce(next_at, 'NULL')"),
              c.judged ? "pending1" + base::FormatRFC3339Micro(store_->Now() + seconds(60))
                       : "pending0NULL");
  }
}

// The counts of a file of an earlier version, whose entries marked when their failures began
// against a count of the writes its server took for every organisation: an entry of such a file
// counts its next refusal only by what happens from then on.
TEST_F(BatchTest, AFailureMarkOfAnEarlierVersionCountsNothing) {
  ASSERT_TRUE(store_->Close());
  Sql(*raw_, "ALTER TABLE queue DROP COLUMN taken_at_attempt");
  Sql(*raw_, "ALTER TABLE queue DROP COLUMN sent_as");
  Sql(*raw_, "ALTER TABLE queue ADD COLUMN failing_since TEXT");
  Sql(*raw_, "ALTER TABLE queue ADD COLUMN uncounted INTEGER NOT NULL DEFAULT 0");
  const std::string old = "dev-1:old";
  Entry(old, "pending");
  // Refused once, not counted, and seven writes of the server taken since.
  Set(old, "sent = 1, failing_since = '3', uncounted = 1");
  Sql(*raw_, "INSERT INTO replica_meta (key, value) VALUES ('writes_taken:', '10')");
  ASSERT_NO_FATAL_FAILURE(Reopen());
  auto batch = Take();
  ASSERT_TRUE(batch);
  ASSERT_EQ(Ids(*batch), std::vector<std::string>{old});
  ASSERT_TRUE(store_->outbox().BatchFailed(c_, *batch, FailKind::kProblem, ""));
  EXPECT_EQ(Column(old, "state || attempts"), "pending0");

  // From then on it counts as any entry does: a write taken while it waits counts its next
  // refusal.
  Advance(seconds(30));
  IssueUpdate("i2", {{"title", "t"}});
  batch = Take();
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->items.size(), 1u);
  ApplyAll(*batch);
  Advance(seconds(30));
  batch = Take();
  ASSERT_TRUE(batch);
  ASSERT_EQ(Ids(*batch), std::vector<std::string>{old});
  ASSERT_TRUE(store_->outbox().BatchFailed(c_, *batch, FailKind::kProblem, ""));
  EXPECT_EQ(Column(old, "state || attempts"), "pending1");
}

// A write that names a row whose insert is not with the server yet (waiting out its retry time,
// or stuck) waits behind the insert, which the server must know first; once the insert goes, the
// write goes after it in the same batch. An insert queued after the write holds nothing.
TEST_F(BatchTest, AWriteNamingARowWaitsBehindTheRowsUnsentInsert) {
  const auto issue = [](const std::string& id, Json data) {
    return Mut("agent", "mcp", "issue", "insert", id, std::move(data));
  };
  const auto note = [](const std::string& id) {
    return Mut("agent", "mcp", "memory_note", "insert", id,
               Json{{"space_id", "s1"}, {"slug", id}, {"body", "b"}});
  };
  struct Case {
    const char* name;
    NewMutation create;
    NewMutation write;
  } cases[] = {
      {"a comment on an issue", issue("x1", {{"title", "t"}}),
       Mut("agent", "mcp", "comment", "insert", "c1", Json{{"issue_id", "x1"}, {"body", "b"}})},
      {"an edit of the issue", issue("x1", {{"title", "t"}}),
       Mut("agent", "mcp", "issue", "update", "x1", Json{{"title", "new"}})},
      {"a relation to the issue", issue("x1", {{"title", "t"}}),
       Mut("agent", "mcp", "issue_relation", "insert", "r1",
           Json{{"issue_id", "i9"}, {"related_issue_id", "x1"}, {"type", "blocks"}})},
      {"a child of the issue", issue("x1", {{"title", "t"}}),
       issue("x2", {{"title", "child"}, {"parent_id", "x1"}})},
      {"a label of an issue", Mut("agent", "mcp", "label", "insert", "l1", Json{{"name", "bug"}}),
       Mut("agent", "mcp", "issue", "update", "i9", Json{{"add_label_ids", {"l0", "l1"}}})},
      {"a link of a note", note("n1"),
       Mut("agent", "mcp", "memory_link", "insert", "k1",
           Json{{"from_note_id", "n0"}, {"to_note_id", "n1"}})},
      {"an edit of the note", note("n1"),
       Mut("agent", "mcp", "memory_note", "update", "n1", Json{{"body", "new"}}, 1)},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sql(*raw_, "DELETE FROM queue");
    const std::string create = Put(std::move(c.create));
    const std::string write = Put(std::move(c.write));
    // Once refused, the insert waits out its retry time; another write goes meanwhile.
    Set(create, "sent = 1, next_at = '2026-01-01T00:01:00.000000Z'");
    const std::string other = IssueUpdate("i8", {{"title", "t"}});
    auto batch = Take();
    ASSERT_TRUE(batch);
    EXPECT_EQ(Ids(*batch), std::vector<std::string>{other});
    ApplyAll(*batch);
    Set(create, "state = 'stuck', next_at = NULL");
    EXPECT_FALSE(Take()) << "a stuck insert holds it too";
    Set(create, "state = 'pending'");
    batch = Take();
    ASSERT_TRUE(batch);
    EXPECT_EQ(Ids(*batch), (std::vector<std::string>{create, write}));
    ASSERT_TRUE(store_->outbox().BatchFailed(c_, *batch, FailKind::kNetwork, ""));
    // Refused for good, the insert holds nothing: the server says what it thinks of the write.
    Set(create, "state = 'rejected'");
    batch = Take();
    ASSERT_TRUE(batch);
    EXPECT_EQ(Ids(*batch), std::vector<std::string>{write});
  }

  Sql(*raw_, "DELETE FROM queue");
  const std::string before =
      Put(Mut("agent", "mcp", "comment", "insert", "c2", Json{{"issue_id", "x3"}}));
  const std::string late = Put(Mut("agent", "mcp", "issue", "insert", "x3", Json{{"title", "t"}}));
  Set(late, "next_at = '2026-01-01T00:01:00.000000Z'");
  auto batch = Take();
  ASSERT_TRUE(batch);
  EXPECT_EQ(Ids(*batch), std::vector<std::string>{before});
}

TEST_F(BatchTest, RekeyGivesTheBatchTheNewDevice) {
  std::string head = NoteUpdate("n1", {{"body", "a"}});
  std::string tail = NoteUpdate("n1", {{"body", "b"}});
  Set(head, "attempts = 2, error = '{\"code\":\"x\"}'");
  auto batch = Take();
  ASSERT_TRUE(batch);
  const std::string fresh = "dev-2" + head.substr(head.find(':'));
  ASSERT_TRUE(store_->outbox().Rekey(c_, *batch, "dev-2"));
  EXPECT_EQ(Column(fresh, "state || sent || attempts || error"), "pending02{\"code\":\"x\"}");
  EXPECT_EQ(Column(tail, "folded_into"), fresh);
  auto old = store_->outbox().StateOf(c_, head);
  ASSERT_FALSE(old);
  EXPECT_TRUE(base::Is(old.error(), kNotFound));
  auto next = Take();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->device_id, "dev-2");
}

TEST_F(BatchTest, RecoverSendingAndWakeQueue) {
  Entry("s", "sending");
  Set("s", "sent = 1");
  Entry("p", "pending");
  Set("p", "next_at = '2026-01-01T01:00:00.000000Z'");
  Entry("k", "stuck");
  Set("k", "next_at = '2026-01-01T01:00:00.000000Z'");
  ASSERT_TRUE(store_->outbox().RecoverSending(c_));
  EXPECT_EQ(Column("s", "state || sent"), "pending1");
  store_->outbox().WakeQueue();
  EXPECT_EQ(Column("p", "coalesce(next_at, 'NULL')"), "NULL");
  EXPECT_EQ(Column("k", "next_at"), "2026-01-01T01:00:00.000000Z");
}

// Entries the person discards while their batch is with the server stay discarded whatever the
// batch's outcome: a failure, a new device id or results.
TEST_F(BatchTest, DiscardedWhileSendingStaysDiscarded) {
  for (int outcome = 0; outcome < 3; ++outcome) {
    SCOPED_TRACE(outcome);
    Sql(*raw_, "DELETE FROM queue");
    std::string head = NoteUpdate("n1", {{"body", "a"}});
    std::string tail = NoteUpdate("n1", {{"body", "b"}});
    auto batch = Take();
    ASSERT_TRUE(batch);
    auto n = store_->outbox().DiscardAll(c_, "agent");
    ASSERT_TRUE(n);
    ASSERT_EQ(*n, 2);
    base::Status st;
    if (outcome == 0)
      st = store_->outbox().BatchFailed(c_, *batch, FailKind::kNetwork, ProblemOffline);
    if (outcome == 1) st = store_->outbox().Rekey(c_, *batch, "dev-2");
    if (outcome == 2) {
      MutationResult r;
      r.client_mutation_id = head;
      r.status = "applied";
      r.sync_id = 9;
      st = store_->outbox().ApplyResults(c_, *batch, {r});
    }
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_EQ(Column(head, "state || coalesce(error, '-') || coalesce(result, '-')"),
              "discarded--");
    EXPECT_EQ(Column(tail, "state"), "discarded");
    EXPECT_FALSE(Take());
  }
}

}  // namespace
}  // namespace kavro::replica
