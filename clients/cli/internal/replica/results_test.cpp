#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "replica/batch.h"
#include "replica/internal/testutil.h"
#include "replica/outbox.h"
#include "replica/tx.h"

namespace kavro::replica {
namespace {

using namespace testutil;
using Json = base::json::Value;
using std::chrono::seconds;

class ResultsTest : public OutboxFixture {
 protected:
  Batch Take() {
    auto b = store_->outbox().NextBatch(c_, "agent", "", "o1", 0, 0);
    EXPECT_TRUE(b && *b);
    return b && *b ? std::move(**b) : Batch{};
  }
  static MutationResult Res(const std::string& cmid, const std::string& status) {
    MutationResult r;
    r.client_mutation_id = cmid;
    r.status = status;
    return r;
  }
};

TEST_F(ResultsTest, MissingResultCountsAnAttemptAndALaterDuplicateWins) {
  std::string a = Put(Mut("agent", "mcp", "issue", "update", "i1", Json{{"t", 1}}));
  std::string b = Put(Mut("agent", "mcp", "issue", "update", "i2", Json{{"t", 2}}));
  Sql(*raw_, "UPDATE queue SET attempts = 2");
  Batch batch = Take();
  MutationResult first = Res(b, "rejected");
  MutationResult later = Res(b, "applied");
  later.sync_id = 77;
  ASSERT_TRUE(store_->outbox().ApplyResults(c_, batch, {first, later, Res("unknown", "applied")}));
  EXPECT_EQ(Column(a, "state || next_at || attempts || sent"),
            "pending2026-01-01T00:00:08.000000Z31");
  // Its row is received by nobody, so it settles at once.
  EXPECT_EQ(Column(b, "state || applied_sync_id || finished_at"),
            "done772026-01-01T00:00:00.000000Z");
  EXPECT_EQ(Column(b, "result"), R"({"client_mutation_id":")" + b +
                                     R"(","status":"applied","replayed":false,"sync_id":77})");
}

// Passed over while the server takes another write of the same answer, an entry ends stuck after
// five answers; passed over alone, by a server that takes none, it counts nothing and waits the
// longest retry delay.
TEST_F(ResultsTest, AnEntryTheServerKeepsPassingOverEndsStuckWhileItTakesOthers) {
  std::string head = Put(Mut("agent", "mcp", "issue", "update", "i1", Json{{"t", 1}}));
  for (int attempt = 1; attempt <= 5; ++attempt) {
    SCOPED_TRACE(attempt);
    Sql(*raw_, "UPDATE queue SET next_at = NULL");
    std::string other = Put(Mut("agent", "mcp", "issue", "update", "i2", Json{{"t", attempt}}));
    Batch batch = Take();
    ASSERT_EQ(batch.items.size(), 2u);
    ASSERT_TRUE(store_->outbox().ApplyResults(c_, batch, {Res(other, "applied")}));
    EXPECT_EQ(Column(head, "attempts"), std::to_string(attempt));
  }
  EXPECT_EQ(Column(head, "state || coalesce(next_at, 'NULL')"), "stuckNULL");
  auto none = store_->outbox().NextBatch(c_, "agent", "", "o1", 0, 0);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  std::string alone = Put(Mut("agent", "mcp", "issue", "update", "i3", Json{{"t", 1}}));
  for (int answer = 1; answer <= 10; ++answer) {
    SCOPED_TRACE(answer);
    Advance(seconds(60));
    Batch batch = Take();
    ASSERT_EQ(batch.items.size(), 1u);
    ASSERT_TRUE(store_->outbox().ApplyResults(c_, batch, {}));
    EXPECT_EQ(Column(alone, "state || attempts || next_at"),
              "pending0" + base::FormatRFC3339Micro(store_->Now() + seconds(60)));
  }
}

TEST_F(ResultsTest, ResolvedToTheSameRowIsDoneAtOnce) {
  std::string a = Put(Mut("agent", "mcp", "issue", "update", "i1", Json{{"t", 1}}));
  Batch batch = Take();
  MutationResult r = Res(a, "applied");
  r.resolved = Resolved{"issue", "i1"};
  ASSERT_TRUE(store_->outbox().ApplyResults(c_, batch, {r}));
  EXPECT_EQ(Column(a, "state || resolved || finished_at"), "done12026-01-01T00:00:00.000000Z");
  EXPECT_EQ(Text(*raw_, "SELECT to_model || to_id FROM resolved WHERE id = 'i1'"), "issuei1");
}

TEST_F(ResultsTest, UnsentEditsFollowARowResolvedToAnotherId) {
  std::string sent = Put(Mut("agent", "mcp", "issue", "update", "i1", Json{{"t", 1}}));
  Batch batch = Take();
  std::string waiting = Put(Mut("agent", "mcp", "issue", "update", "i1", Json{{"t", 2}}));
  MutationResult r = Res(sent, "applied");
  r.resolved = Resolved{"issue", "i9"};
  ASSERT_TRUE(store_->outbox().ApplyResults(c_, batch, {r}));
  EXPECT_EQ(Column(waiting, "id || state"), "i9pending");
  EXPECT_EQ(Column(sent, "id"), "i1");
}

// A retryable result counts an attempt when the server is shown to take other writes: by this
// answer, or since the entry's previous attempt (which counts no more than it did). Otherwise it
// counts nothing and the entry waits the longest retry delay: also when the write taken before
// the failures was taken while the clock stood ahead, and the clock was set back.
TEST_F(ResultsTest, RetryableResultsCountAttemptsWhileTheServerTakesOtherWrites) {
  struct Case {
    const char* name;
    bool other_in_answer;  // the answer applies another write
    bool earlier;          // the entry was refused before, and then another write was applied
    bool ahead;            // before it all, another write was applied an hour ahead of the clock
    const char* a;         // state, attempts and next attempt time of an entry at 4 attempts
    const char* b;         // the same of an entry at none
  } cases[] = {
      {"another write of the answer applied", true, false, false, "stuck5NULL",
       "pending12026-01-01T00:00:02.000000Z"},
      {"no write applied", false, false, false, "pending42026-01-01T00:01:00.000000Z",
       "pending02026-01-01T00:01:00.000000Z"},
      {"another write applied since the entries were refused", false, true, false, "stuck5NULL",
       "pending12026-01-01T00:00:02.000000Z"},
      {"a write applied before, with the clock ahead", false, false, true,
       "pending42026-01-01T00:01:00.000000Z", "pending02026-01-01T00:01:00.000000Z"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Sql(*raw_, "DELETE FROM queue");
    Sql(*raw_, "DELETE FROM replica_meta WHERE key LIKE 'writes_taken:%'");
    clock_ms_ = 0;
    if (tc.ahead) {
      Advance(std::chrono::hours(1));
      std::string other = Put(Mut("agent", "mcp", "issue", "update", "i0", Json{{"t", 1}}));
      ASSERT_TRUE(store_->outbox().ApplyResults(c_, Take(), {Res(other, "applied")}));
      Advance(-std::chrono::hours(1));
    }
    std::string a = Put(Mut("agent", "mcp", "issue", "update", "i1", Json{{"t", 1}}));
    std::string b = Put(Mut("agent", "mcp", "issue", "update", "i2", Json{{"t", 1}}));
    Sql(*raw_, "UPDATE queue SET attempts = 4 WHERE cmid = ?", {a});
    MutationResult ra = Res(a, "failed");
    ra.retryable = true;
    ra.error = R"({"code":"busy"})";
    MutationResult rb = ra;
    rb.client_mutation_id = b;
    if (tc.earlier) {
      Advance(seconds(-2));
      ASSERT_TRUE(store_->outbox().ApplyResults(c_, Take(), {ra, rb}));
      Advance(seconds(1));
      std::string other = Put(Mut("agent", "mcp", "issue", "update", "i3", Json{{"t", 1}}));
      ASSERT_TRUE(store_->outbox().ApplyResults(c_, Take(), {Res(other, "applied")}));
      Advance(seconds(1));
      Sql(*raw_, "UPDATE queue SET next_at = NULL");
    }
    std::vector<MutationResult> results = {ra, rb};
    if (tc.other_in_answer) {
      std::string other = Put(Mut("agent", "mcp", "issue", "update", "i3", Json{{"t", 2}}));
      results.push_back(Res(other, "applied"));
    }
    Batch batch = Take();
    ASSERT_EQ(batch.items.size(), tc.other_in_answer ? 3u : 2u);
    ASSERT_TRUE(store_->outbox().ApplyResults(c_, batch, results));
    EXPECT_EQ(Column(a, "state || attempts || coalesce(next_at, 'NULL') || error"),
              std::string(tc.a) + R"({"code":"busy"})");
    EXPECT_EQ(Column(b, "state || attempts || next_at"), tc.b);
  }
}

// A write refused as not found while the insert of a row it names waits before it in the queue
// is not refused for good: it stays pending, nothing counted, behind the insert. So is one whose
// not-found refusal the server answers again (replayed): it was made in an earlier round, perhaps
// before the insert landed. Either goes again under a new id, since a server that keeps the
// result of each id would answer the old one with the refusal; the entry keeps its own id, under
// which its results are stored. It is refused for good once the insert is no longer waiting, and
// for any other refusal.
TEST_F(ResultsTest, ANotFoundRefusalWhileTheRowsInsertWaitsIsNotFinal) {
  struct Case {
    const char* name;
    std::optional<std::string> insert;  // the insert's result: its status; none: no result
    bool retryable;
    const char* code;  // of the comment's refusal
    bool replayed;     // the server answers the comment's id with the refusal it kept
    bool comment_first;
    const char* want;  // the comment's state and attempts
  } cases[] = {
      {"the insert goes again", "failed", true, "issue_not_found", false, false, "pending0"},
      {"the insert got no result", std::nullopt, false, "issue_not_found", false, false,
       "pending0"},
      {"any code of the kind", "failed", true, "not_found", false, false, "pending0"},
      {"the insert refused for good", "rejected", false, "issue_not_found", false, false,
       "rejected0"},
      {"the insert applied", "applied", false, "issue_not_found", false, false, "rejected0"},
      {"the insert applied, the refusal answered again", "applied", false, "issue_not_found", true,
       false, "pending0"},
      {"another refusal", "failed", true, "validation_failed", false, false, "rejected0"},
      {"another refusal answered again", "applied", false, "validation_failed", true, false,
       "rejected0"},
      {"the insert queued after it", "failed", true, "issue_not_found", false, true, "rejected0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sql(*raw_, "DELETE FROM queue");
    const auto put_comment = [&] {
      return Put(
          Mut("agent", "mcp", "comment", "insert", "c1", Json{{"issue_id", "x1"}, {"body", "b"}}));
    };
    std::string comment = c.comment_first ? put_comment() : "";
    const std::string insert =
        Put(Mut("agent", "mcp", "issue", "insert", "x1", Json{{"title", "t"}}));
    if (!c.comment_first) comment = put_comment();
    Batch batch = Take();
    ASSERT_EQ(batch.items.size(), 2u);
    std::vector<MutationResult> results;
    if (c.insert) {
      MutationResult r = Res(insert, *c.insert);
      r.retryable = c.retryable;
      results.push_back(r);
    }
    MutationResult refused = Res(comment, "rejected");
    refused.error = std::string(R"({"code":")") + c.code + R"("})";
    refused.replayed = c.replayed;
    results.push_back(refused);
    ASSERT_TRUE(store_->outbox().ApplyResults(c_, batch, results));
    EXPECT_EQ(Column(comment, "state || attempts"), c.want);
    EXPECT_EQ(Column(comment, "error"), *refused.error);
    EXPECT_EQ(Json::parse(Column(comment, "result"))["client_mutation_id"], comment);
    const std::string sent_as = Column(comment, "sent_as");
    if (std::string_view(c.want) == "rejected0") {
      EXPECT_EQ(sent_as, "NULL");
      continue;
    }
    EXPECT_NE(sent_as, comment);
    EXPECT_EQ(DeviceOf(sent_as), DeviceOf(comment));
    if (c.insert != "applied") continue;
    // Nothing holds it now: it goes under the new id, and the server's result for that id is
    // its own.
    Batch again = Take();
    ASSERT_EQ(again.items.size(), 1u);
    EXPECT_EQ(again.items[0].cmid, comment);
    EXPECT_EQ(again.Mutations()[0]["client_mutation_id"], sent_as);
    ASSERT_TRUE(store_->outbox().ApplyResults(c_, again, {Res(sent_as, "applied")}));
    EXPECT_EQ(Column(comment, "state"), "done") << "applied, its row received by nobody";
    EXPECT_EQ(Json::parse(Column(comment, "result"))["client_mutation_id"], comment);
  }
}

TEST_F(ResultsTest, StaleNoteEditIsEnteredAgainAgainstTheServersVersion) {
  ASSERT_TRUE(store_->Update(c_, [](Tx& tx) {
    return tx.PutServerRow("agent", "o1", "memory:s1", "memory_note",
                           Json{{"id", "n1"}, {"space_id", "s1"}, {"version", 9}}, 3);
  }));
  std::string note =
      Put(Mut("agent", "mcp", "memory_note", "update", "n1", Json{{"body", "b"}}, 4, "reject"));
  std::string issue = Put(Mut("agent", "mcp", "issue", "update", "i1", Json{{"t", 1}}, 2));
  Batch batch = Take();
  MutationResult rn = Res(note, "rejected");
  rn.error = R"({"code":"stale_mutation"})";
  MutationResult ri = rn;
  ri.client_mutation_id = issue;
  ASSERT_TRUE(store_->outbox().ApplyResults(c_, batch, {rn, ri}));
  EXPECT_EQ(Column(note, "state"), "rejected");
  EXPECT_EQ(Column(issue, "state"), "rejected");
  EXPECT_EQ(
      Text(*raw_,
           "SELECT (cmid LIKE 'dev-1:%') || '|' || op || base_version || on_conflict || data || "
           "state || sent || attempts FROM queue WHERE cmid NOT IN (?, ?)",
           {note, issue}),
      R"(1|update9merge{"body":"b"}pending00)");
  EXPECT_EQ(Count(*raw_, "SELECT count(*) FROM queue"), 3);
}

// A stale note edit that no copy of its row can give a newer base (the copy lacks the row, as the
// copy of another account does, or is not ahead of the edit) is not entered again at once: each
// new entry keeps its base, waits the retry delay of one more attempt with the refusal as its
// last problem, and the fifth is stuck, so that an edit the server keeps refusing makes five posts
// and six entries. Once a newer copy is there, a retry of the stuck edit is based on it at once.
TEST_F(ResultsTest, AStaleEditNoCopyCanBaseWaitsForOneAndEndsStuck) {
  const auto copy_at = [&](int64_t version) {
    ASSERT_TRUE(store_->Update(c_, [&](Tx& tx) {
      return tx.PutServerRow("agent", "o1", "memory:s1", "memory_note",
                             Json{{"id", "n1"}, {"space_id", "s1"}, {"version", version}}, 3);
    }));
  };
  const struct {
    const char* name;
    std::optional<int64_t> copy;
  } cases[] = {{"no copy of the row", std::nullopt},
               {"a copy as old as the edit", 4},
               {"a copy behind the edit", 3}};
  const std::string refusal = R"({"code":"stale_mutation"})";
  const char* waits[] = {"2026-01-01T00:00:02.000000Z", "2026-01-01T00:00:04.000000Z",
                         "2026-01-01T00:00:08.000000Z", "2026-01-01T00:00:16.000000Z"};
  // Takes the person's next batch and refuses its one item as stale; false when there is none.
  const auto post_refused = [&]() -> bool {
    auto b = store_->outbox().NextBatch(c_, "human", "", "o1", 0, 0);
    EXPECT_TRUE(b) << b.error().message;
    if (!b || !*b) return false;
    EXPECT_EQ((*b)->items.size(), 1u);
    MutationResult r = Res((*b)->items[0].cmid, "rejected");
    r.error = refusal;
    EXPECT_TRUE(store_->outbox().ApplyResults(c_, **b, {r}));
    return true;
  };
  const auto unsent = [&] {
    return Text(*raw_, "SELECT cmid FROM queue WHERE state IN ('pending', 'stuck')");
  };
  const std::string entry =
      "state || attempts || base_version || coalesce(next_at, 'NULL') || coalesce(error, 'NULL')";
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Sql(*raw_, "DELETE FROM queue");
    Sql(*raw_, "DELETE FROM rows");
    if (tc.copy) {
      ASSERT_NO_FATAL_FAILURE(copy_at(*tc.copy));
    }
    Put(Mut("human", "web", "memory_note", "update", "n1", Json{{"body", "b"}}, 4));
    int posts = 0;
    for (int attempt = 1; attempt <= 5; ++attempt) {
      SCOPED_TRACE(attempt);
      Sql(*raw_, "UPDATE queue SET next_at = NULL WHERE state = 'pending'");
      ASSERT_TRUE(post_refused());
      ++posts;
      const std::string wait = attempt < 5 ? waits[attempt - 1] : "NULL";
      EXPECT_EQ(Column(unsent(), entry), (attempt < 5 ? "pending" : "stuck") +
                                             std::to_string(attempt) + "4" + wait + refusal);
    }
    EXPECT_FALSE(post_refused()) << "a stuck edit is not sent again";
    EXPECT_EQ(posts, 5);
    EXPECT_EQ(Count(*raw_, "SELECT count(*) FROM queue"), 6);

    ASSERT_NO_FATAL_FAILURE(copy_at(9));
    ASSERT_TRUE(store_->outbox().Retry(c_, unsent()));
    ASSERT_TRUE(post_refused());
    EXPECT_EQ(Column(unsent(), entry), "pending09NULLNULL");
  }
}

// An edit the server applied takes what it set out of its writer's older edits of the row that
// wait unsent (stuck ones, which later edits pass, go again when the person retries them), which
// would otherwise land over it. One left changing nothing is discarded as superseded, with the
// edits folded into it. The person's edits, other rows, and what adds to an issue rather than
// sets a field of it stay as they were.
TEST_F(ResultsTest, AnAppliedEditTakesWhatItSetOutOfItsWritersOlderUnsentEdits) {
  const Json older_provenance = {{"tool", "memory_write"}, {"session", "s1"}};
  const auto note = [&](const std::string& id, Json data, const std::string& principal = "agent") {
    return Put(Mut(principal, principal == "agent" ? "mcp" : "web", "memory_note", "update", id,
                   std::move(data), 1));
  };
  const std::string superseded = note("n1", {{"body", "old"}, {"provenance", older_provenance}});
  const std::string folded = note("n1", {{"body", "older"}});
  const std::string partly = note("n1", {{"name", "Kept"},
                                         {"body", "old"},
                                         {"index", {{"section", "Old"}, {"title", "Kept"}}},
                                         {"provenance", older_provenance}});
  const std::string persons = note("n1", {{"body", "theirs"}}, "human");
  const std::string other_row = note("n2", {{"body", "old"}});
  const std::string issue_edit = Put(Mut("agent", "mcp", "issue", "update", "i1",
                                         Json{{"title", "Old"}, {"add_label_ids", {"l1"}}}));
  Sql(*raw_, "UPDATE queue SET state = 'stuck'");
  Set(folded, "folded_into = '" + superseded + "'");
  const std::string later_note =
      note("n1", {{"body", "new"},
                  {"index", {{"section", "New"}}},
                  {"provenance", {{"tool", "memory_write"}, {"session", "s2"}}}});
  const std::string later_issue =
      Put(Mut("agent", "mcp", "issue", "update", "i1", Json{{"title", "New"}}));
  Batch batch = Take();
  ASSERT_EQ(batch.items.size(), 2u);
  ASSERT_TRUE(store_->outbox().ApplyResults(
      c_, batch, {Res(later_note, "applied"), Res(later_issue, "applied")}));

  EXPECT_EQ(Column(superseded, "state || finished_at || error"),
            "discarded2026-01-01T00:00:00.000000Z" + ProblemSuperseded);
  EXPECT_EQ(Column(folded, "state || error"), "discarded" + ProblemSuperseded);
  EXPECT_EQ(Column(partly, "state || data"),
            R"(stuck{"name":"Kept","index":{"title":"Kept"},)"
            R"("provenance":{"tool":"memory_write","session":"s1"}})");
  EXPECT_EQ(Column(persons, "state || data"), R"(stuck{"body":"theirs"})");
  EXPECT_EQ(Column(other_row, "state || data"), R"(stuck{"body":"old"})");
  EXPECT_EQ(Column(issue_edit, "state || data"), R"(stuck{"add_label_ids":["l1"]})");
  auto retried = store_->outbox().Retry(c_, superseded);
  ASSERT_FALSE(retried);
  EXPECT_EQ(retried.error().message, "a discarded mutation cannot be retried");
}

// A stale note edit entered again goes after its writer's later edits of the row, those the same
// batch applied included: it leaves out what they set, and is not entered again when that is all
// it changes.
TEST_F(ResultsTest, AStaleEditEnteredAgainLeavesOutWhatItsWritersLaterEditsSet) {
  ASSERT_TRUE(store_->Update(c_, [](Tx& tx) -> base::Status {
    for (const char* id : {"n1", "n2"}) {
      auto st = tx.PutServerRow("agent", "o1", "memory:s1", "memory_note",
                                Json{{"id", id}, {"space_id", "s1"}, {"version", 9}}, 3);
      if (!st) return st;
    }
    return {};
  }));
  const std::string partly = Put(Mut("agent", "mcp", "memory_note", "update", "n1",
                                     Json{{"name", "Kept"}, {"body", "old"}}, 4));
  const std::string wholly =
      Put(Mut("agent", "mcp", "memory_note", "update", "n2", Json{{"body", "old"}}, 4));
  const std::string waiting =
      Put(Mut("agent", "mcp", "memory_note", "update", "n1", Json{{"body", "new"}}, 4));
  const std::string applied =
      Put(Mut("agent", "mcp", "memory_note", "update", "n2", Json{{"body", "new"}}, 4));
  // One later edit waits for its retry time, the other rides in the batch as an item of its own.
  Set(waiting, "next_at = '2026-01-01T00:00:30.000000Z'");
  Set(applied, "sent = 1");
  Batch batch = Take();
  ASSERT_EQ(batch.items.size(), 3u);
  MutationResult stale = Res(partly, "rejected");
  stale.error = R"({"code":"stale_mutation"})";
  MutationResult stale_too = stale;
  stale_too.client_mutation_id = wholly;
  ASSERT_TRUE(
      store_->outbox().ApplyResults(c_, batch, {stale, stale_too, Res(applied, "applied")}));
  EXPECT_EQ(Column(partly, "state") + Column(wholly, "state"), "rejectedrejected");
  EXPECT_EQ(
      Text(*raw_, "SELECT group_concat(id || data, ' ') FROM queue WHERE cmid NOT IN (?, ?, ?, ?)",
           {partly, wholly, waiting, applied}),
      R"(n1{"name":"Kept"})");
}

// A note edit sent with "reject" whose writer is answered "queued" while the batch is on its way:
// nobody is left to learn of a conflict, so the edit is merged unless the batch may have reached
// the server, and one the server refused as a version conflict goes again as a merge, in its
// place in the queue, to the server under a new id (it would answer the old one with its
// refusal). To its writer it is the same entry: its idempotency key still finds it. The edits
// folded into it are carried along.
TEST_F(ResultsTest, AnEditAnsweredQueuedWhileItsBatchIsOnItsWayIsMerged) {
  enum class Outcome { kNotSent, kMayHaveArrived, kConflict, kConflictNotRelaxed };
  struct Case {
    const char* name;
    Outcome outcome;
    const char* next_rule;  // of the next batch's item; "" when there is none
    bool again;             // the refused entry goes again as "merge", under a new id
  } cases[] = {
      {"the batch never left", Outcome::kNotSent, "merge", false},
      {"the batch may have reached the server", Outcome::kMayHaveArrived, "reject", false},
      {"the server refused it as a version conflict", Outcome::kConflict, "", true},
      {"refused while its writer still waits", Outcome::kConflictNotRelaxed, "", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Sql(*raw_, "DELETE FROM queue");
    const std::string edit = Put(Mut("agent", "mcp", "memory_note", "update", "n1",
                                     Json{{"body", "b"}}, 4, "reject", "edit-key"));
    const std::string later =
        Put(Mut("agent", "mcp", "memory_note", "update", "n1", Json{{"name", "N"}}, 4, "reject"));
    Batch batch = Take();
    ASSERT_EQ(batch.items.size(), 1u);
    ASSERT_EQ(Column(later, "folded_into"), edit);
    if (tc.outcome != Outcome::kConflictNotRelaxed) {
      // The writer of the later edit gets "queued" now.
      ASSERT_TRUE(store_->outbox().RelaxConflictRule(c_, later));
    }
    if (tc.outcome == Outcome::kNotSent || tc.outcome == Outcome::kMayHaveArrived) {
      const FailKind kind =
          tc.outcome == Outcome::kNotSent ? FailKind::kNotSent : FailKind::kNetwork;
      ASSERT_TRUE(store_->outbox().BatchFailed(c_, batch, kind, ProblemOffline));
    } else {
      MutationResult r = Res(edit, "rejected");
      r.error = R"({"code":"version_conflict","status":409})";
      ASSERT_TRUE(store_->outbox().ApplyResults(c_, batch, {r}));
      if (!tc.again) {
        EXPECT_EQ(Column(edit, "state") + Column(later, "state"), "rejectedrejected");
      }
    }
    auto next = store_->outbox().NextBatch(c_, "agent", "", "o1", 0, 0);
    ASSERT_TRUE(next);
    if (*tc.next_rule != '\0') {
      ASSERT_TRUE(*next);
      ASSERT_EQ((*next)->items.size(), 1u);
      EXPECT_EQ((*next)->items[0].cmid, edit);
      EXPECT_EQ((*next)->items[0].on_conflict, tc.next_rule);
      EXPECT_EQ(SyncMutation((*next)->items[0]).contains("on_conflict"),
                std::string(tc.next_rule) == "reject");
      continue;
    }
    if (!tc.again) {
      EXPECT_FALSE(*next);
      continue;
    }
    ASSERT_TRUE(*next);
    ASSERT_EQ((*next)->items.size(), 1u);
    const Mutation& again = (*next)->items[0];
    EXPECT_EQ(again.cmid, edit);
    EXPECT_NE(again.WireID(), edit);
    EXPECT_EQ(DeviceOf(again.WireID()), DeviceOf(edit));
    EXPECT_EQ(SyncMutation(again)["client_mutation_id"], again.WireID());
    auto by_key = store_->outbox().StateOfKey(c_, "agent", "edit-key");
    ASSERT_TRUE(by_key) << by_key.error().message;
    EXPECT_EQ(by_key->client_mutation_id, edit);
    EXPECT_EQ(again.seq, batch.items[0].seq);
    EXPECT_EQ(again.on_conflict, "merge");
    EXPECT_EQ(again.base_version, 4);
    EXPECT_EQ(again.data, (Json{{"body", "b"}, {"name", "N"}}));
    EXPECT_EQ(again.error, R"({"code":"version_conflict","status":409})");
    EXPECT_EQ(Column(later, "folded_into"), again.cmid);
    EXPECT_EQ(Count(*raw_, "SELECT count(*) FROM queue"), 2);
  }
}

TEST_F(ResultsTest, AppliedEntriesSettleWhenTheCursorReachesThem) {
  ASSERT_TRUE(store_->Update(c_, [](Tx& tx) -> base::Status {
    if (auto st = tx.PutServerRow("agent", "o1", "project:p1", "issue", Json{{"id", "i1"}}, 5); !st)
      return st;
    if (auto st = tx.AddGroup("agent", "o1", "project:p1"); !st) return st;
    return tx.SetCursor("agent", "o1", 119);
  }));
  std::string head = Put(Mut("agent", "mcp", "issue", "update", "i1", Json{{"description", "a"}}));
  std::string tail = Put(Mut("agent", "mcp", "issue", "update", "i1", Json{{"description", "b"}}));
  std::string lone = Put(Mut("agent", "mcp", "issue", "update", "i9", Json{{"t", 1}}));
  Batch batch = Take();
  ASSERT_EQ(Column(tail, "folded_into"), head);
  MutationResult rh = Res(head, "applied");
  rh.sync_id = 120;
  MutationResult rl = Res(lone, "applied");
  rl.sync_id = 500;
  ASSERT_TRUE(store_->outbox().ApplyResults(c_, batch, {rh, rl}));
  // The row nobody receives settles at once; the other waits for its echo.
  EXPECT_EQ(Column(lone, "state"), "done");
  EXPECT_EQ(Column(head, "state"), "applied");
  EXPECT_EQ(Column(tail, "state"), "applied");

  ASSERT_TRUE(store_->Update(c_, [](Tx& tx) -> base::Status {
    if (auto st = tx.SetCursor("agent", "o1", 120); !st) return st;
    return tx.Settle("o1");
  }));
  EXPECT_EQ(Column(head, "state || finished_at"), "done2026-01-01T00:00:00.000000Z");
  EXPECT_EQ(Column(tail, "state"), "done");
}

// A batch of an organisation the replica's list does not hold forgets the finished entries of it
// and rejects the unsent ones, of each participant signed in to the account whose list it is:
// the person of another account, and the agent signed in again to another account before that
// account's list is in, keep theirs, which wait for their own outcome.
TEST_F(ResultsTest, ResultsOfALeftOrganisationForgetOnlyTheEntriesOfTheListsAccount) {
  struct Case {
    const char* name;
    const char* sender;
    const char* listed_by_agent_of;  // the agent's account when the list was stored
    const char* person_account;
    bool sent_kept;
    const char* unsent_state;
    bool persons_done_kept;
  } cases[] = {
      {"the agent's batch", "agent", "acc-ann", "acc-ann", false, "rejected", false},
      {"the person, one account", "human", "acc-ann", "acc-ann", false, "rejected", false},
      {"the person of another account", "human", "acc-ann", "acc-bob", true, "pending", true},
      {"the agent before its account's list", "agent", "acc-bob", "acc-ann", true, "pending", true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Sql(*raw_, "DELETE FROM queue");
    auto sign_in = [&](const char* agent_account) {
      ASSERT_TRUE(store_->UpdateIdentity(c_, [&](Identity& id) {
        id.server = "https://a.example";
        id.account_id = agent_account;
        id.human_id = "hu-1";
        id.human_account_id = tc.person_account;
      }));
    };
    sign_in(tc.listed_by_agent_of);
    ASSERT_TRUE(store_->SetOrgs(c_, {{.id = "other", .slug = "o", .name = "O"}}, "agent"));
    sign_in("acc-ann");
    const char* via = std::string(tc.sender) == "agent" ? "mcp" : "web";
    std::string sent = Put(Mut(tc.sender, via, "issue", "update", "i1", Json{{"t", 1}}));
    const std::string account = store_->Identity(c_).Account(tc.sender);
    auto batch = store_->outbox().NextBatch(c_, tc.sender, account, "o1", 0, 0);
    ASSERT_TRUE(batch && *batch);
    std::string unsent = Put(Mut(tc.sender, via, "issue", "update", "i2", Json{{"t", 1}}));
    std::string persons_done = Put(Mut("human", "web", "issue", "update", "i3", Json{{"t", 1}}));
    Set(persons_done, "state = 'done'");
    ASSERT_TRUE(store_->outbox().ApplyResults(c_, **batch, {Res(sent, "applied")}));
    auto kept = [&](const std::string& cmid) {
      return Count(*raw_, "SELECT count(*) FROM queue WHERE cmid = ?", {cmid}) == 1;
    };
    EXPECT_EQ(kept(sent), tc.sent_kept);
    EXPECT_EQ(Column(unsent, "state || coalesce(json_extract(error, '$.code'), '')"),
              std::string(tc.unsent_state) +
                  (std::string(tc.unsent_state) == "rejected" ? "not_a_member" : ""));
    EXPECT_EQ(kept(persons_done), tc.persons_done_kept);
  }
}

TEST(ResultJSON, WritesMembersInOrderAndReadsLeniently) {
  auto v = Json::parse(R"({"client_mutation_id":"d:1","status":"applied","replayed":true,
      "model":"issue","id":"i1","resolved":{"model":"issue","id":"i2"},"version":3,"sync_id":44,
      "outcome":"created","proposal_id":"p","findings":[{"line":1}],"error":{"code":"x"},
      "retryable":true,"warnings":["w"],"unknown":1,"sync_id_text":"no"})");
  auto r = ParseResult(v);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->ErrorCode(), "x");
  auto text = ResultJSON(*r);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"client_mutation_id":"d:1","status":"applied","replayed":true,"model":"issue",)"
            R"("id":"i1","resolved":{"model":"issue","id":"i2"},"version":3,"sync_id":44,)"
            R"("outcome":"created","proposal_id":"p","findings":[{"line":1}],"error":{"code":"x"},)"
            R"("retryable":true,"warnings":["w"]})");
  auto bare = ParseResult(Json{{"status", 5}, {"error", "text"}});
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->status, "");
  EXPECT_EQ(bare->ErrorCode(), "");
  EXPECT_FALSE(ParseResult(Json::array()));
}

}  // namespace
}  // namespace kavro::replica
