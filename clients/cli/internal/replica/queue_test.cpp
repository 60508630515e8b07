#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "replica/internal/testutil.h"
#include "replica/outbox.h"
#include "replica/tx.h"

namespace kavro::replica {
namespace {

using namespace testutil;
using Json = base::json::Value;
using std::chrono::hours;
using std::chrono::milliseconds;

using QueueTest = OutboxFixture;

TEST_F(QueueTest, FoldedEntryShowsItsHeadsOutcomeWithItsOwnIdentity) {
  Entry("head", "applied");
  Entry("tail", "pending");
  Set("head", "result = '{\"status\":\"applied\"}', attempts = 2");
  Set("tail", "folded_into = 'head', attempts = 1, created_at = '2026-01-02T00:00:00.000000Z'");

  auto tail = store_->outbox().StateOf(c_, "tail");
  ASSERT_TRUE(tail) << tail.error().message;
  EXPECT_EQ(tail->client_mutation_id, "tail");
  EXPECT_EQ(tail->state, "applied");
  EXPECT_EQ(tail->result, "{\"status\":\"applied\"}");
  EXPECT_EQ(tail->error, std::nullopt);
  EXPECT_EQ(tail->attempts, 1);
  EXPECT_EQ(tail->created_at, "2026-01-02T00:00:00.000000Z");
  EXPECT_EQ(tail->folded_into, "head");

  // The list shows every entry as it is itself.
  auto listed = store_->outbox().List(c_, "", {"pending"}, 0);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].state, "pending");

  // A head that cannot be read leaves the entry's own view.
  Sql(*raw_, "DELETE FROM queue WHERE cmid = 'head'");
  tail = store_->outbox().StateOf(c_, "tail");
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->state, "pending");
}

TEST_F(QueueTest, WaitReturnsAFinalStateAtOnce) {
  Entry("a", "applied");
  auto got = store_->outbox().Wait(c_.WithTimeout(std::chrono::seconds(10)), "a");
  EXPECT_TRUE(got.status);
  EXPECT_EQ(got.state.state, "applied");

  auto missing = store_->outbox().Wait(c_, "nope");
  ASSERT_FALSE(missing.status);
  EXPECT_TRUE(base::Is(missing.status.error(), kNotFound));
  EXPECT_EQ(missing.state, MutationState{});
}

TEST_F(QueueTest, WaitEndsWithTheDeadlineAndTheStateReadThen) {
  Entry("a", "pending");
  auto start = std::chrono::steady_clock::now();
  auto got = store_->outbox().Wait(c_.WithTimeout(milliseconds(80)), "a");
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(80));
  ASSERT_FALSE(got.status);
  EXPECT_TRUE(base::Is(got.status.error(), base::kDeadlineExceeded));
  EXPECT_EQ(got.state.state, "pending");
  EXPECT_EQ(got.state.client_mutation_id, "a");
}

// A context that ended before the wait's first read (the daemon's offline watch can end it that
// early) still gets the entry's state, read after the end.
TEST_F(QueueTest, AWaitWhoseContextEndedBeforeItsFirstReadReturnsTheEntrysState) {
  Entry("a", "pending");
  const base::Cancel ended = c_.Child();
  ended.Stop();
  auto got = store_->outbox().Wait(ended, "a");
  ASSERT_FALSE(got.status);
  EXPECT_TRUE(base::Is(got.status.error(), base::kCanceled)) << got.status.error().message;
  EXPECT_EQ(got.state.client_mutation_id, "a");
  EXPECT_EQ(got.state.state, "pending");

  auto missing = store_->outbox().Wait(ended, "nope");
  ASSERT_FALSE(missing.status);
  EXPECT_TRUE(base::Is(missing.status.error(), kNotFound));
}

TEST_F(QueueTest, WaiterWakesOnTheFinalStateAndPassesOverOthers) {
  Entry("a", "stuck");
  Set("a", "state = 'pending'");
  WaitResult got;
  std::thread waiter(
      [&] { got = store_->outbox().Wait(c_.WithTimeout(std::chrono::seconds(20)), "a"); });
  // Until the waiter has registered, a change could be read by its first read instead; either
  // way it must end with "discarded". The retry below publishes "pending", which is passed over.
  std::this_thread::sleep_for(milliseconds(50));
  ASSERT_TRUE(store_->outbox().Retry(c_, "a"));
  ASSERT_TRUE(store_->outbox().Discard(c_, "a"));
  waiter.join();
  EXPECT_TRUE(got.status);
  EXPECT_EQ(got.state.state, "discarded");
}

TEST_F(QueueTest, RetryResetsAttemptsAndBringsFollowersBackButNotDiscardedOnes) {
  Entry("head", "stuck");
  Entry("f1", "stuck");
  Entry("f2", "discarded");
  Set("head", "attempts = 5, error = '{\"code\":\"x\"}', sent = 1");
  Set("f1", "folded_into = 'head', result = '{}', error = '{}'");
  Set("f2", "folded_into = 'head', finished_at = '2026-01-01T00:00:00.000000Z'");
  Recorder rec(store_->bus());
  auto st = store_->outbox().Retry(c_, "head");
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(st->state, "pending");
  EXPECT_EQ(st->attempts, 0);
  EXPECT_EQ(st->next_attempt_at, std::nullopt);
  EXPECT_EQ(Column("head", "error"), "{\"code\":\"x\"}");
  EXPECT_EQ(Column("head", "sent"), "1");
  EXPECT_EQ(Column("f1", "state || coalesce(result, '-') || coalesce(error, '-')"), "pending--");
  EXPECT_EQ(Column("f2", "state"), "discarded");
  std::vector<std::string> announced;
  for (const Event& e : rec.Take()) {
    if (e.type == "mutation") announced.push_back(e.mutation->client_mutation_id);
  }
  EXPECT_EQ(announced, (std::vector<std::string>{"f1", "head"}));
}

TEST_F(QueueTest, RetryAndDiscardRefusals) {
  Entry("rej", "rejected");
  Entry("disc", "discarded");
  Entry("send", "sending");
  Entry("appl", "applied");
  Entry("head", "pending");
  Entry("tail", "pending");
  Set("tail", "folded_into = 'head'");
  struct Case {
    bool retry;
    const char* cmid;
    const char* message;
  };
  const Case cases[] = {
      {true, "rej", "a rejected mutation cannot be retried"},
      {true, "disc", "a discarded mutation cannot be retried"},
      {true, "send", "a sending mutation cannot be retried"},
      {false, "tail", "this edit was folded into head; discard that one"},
      {false, "send", "the mutation is already with the server"},
      {false, "appl", "the mutation is already with the server"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.cmid);
    auto st =
        tc.retry ? store_->outbox().Retry(c_, tc.cmid) : store_->outbox().Discard(c_, tc.cmid);
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), kInvalid));
    EXPECT_EQ(st.error().message, tc.message);
  }
  EXPECT_EQ(Count(*raw_, "SELECT count(*) FROM queue WHERE state = 'discarded'"), 1);
  for (auto st : {store_->outbox().Retry(c_, "nope"), store_->outbox().Discard(c_, "nope")}) {
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), kNotFound));
  }
}

TEST_F(QueueTest, DiscardFinishesTheEntryAndItsFollowers) {
  Entry("head", "rejected");
  Entry("tail", "pending");
  Entry("done", "done");
  Set("tail", "folded_into = 'head'");
  Set("done", "finished_at = '2025-12-31T00:00:00.000000Z'");
  Advance(milliseconds(1500));
  auto st = store_->outbox().Discard(c_, "head");
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(st->state, "discarded");
  EXPECT_EQ(Column("head", "finished_at"), "2026-01-01T00:00:01.500000Z");
  EXPECT_EQ(Column("tail", "state || finished_at"), "discarded2026-01-01T00:00:01.500000Z");

  Recorder rec(store_->bus());
  auto done = store_->outbox().Discard(c_, "done");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->state, "done");
  EXPECT_EQ(Column("done", "finished_at"), "2025-12-31T00:00:00.000000Z");
  EXPECT_TRUE(rec.Take().empty());
}

// A batch of another process takes the entry while a discard is on its way: the discard must
// judge the entry as it is when its own transaction runs, not as it was read before.
TEST_F(QueueTest, DiscardRacingABatchSeesTheTakenEntry) {
  Entry("a", "pending");
  Sql(*raw_, "BEGIN IMMEDIATE");
  Sql(*raw_, "UPDATE queue SET state = 'sending', sent = 1 WHERE cmid = 'a'");
  base::Result<MutationState> discarded = base::Fail("not run");
  std::thread discarder([&] { discarded = store_->outbox().Discard(base::Cancel(), "a"); });
  // Long enough for any read made before the discard's transaction to see "pending".
  std::this_thread::sleep_for(milliseconds(200));
  Sql(*raw_, "COMMIT");
  discarder.join();
  ASSERT_FALSE(discarded);
  EXPECT_EQ(discarded.error().message, "the mutation is already with the server");
  EXPECT_EQ(Column("a", "state"), "sending");

  // And the other way round: a retry that waits behind a discard finds it discarded.
  Entry("b", "stuck");
  Sql(*raw_, "BEGIN IMMEDIATE");
  Sql(*raw_, "UPDATE queue SET state = 'discarded' WHERE cmid = 'b'");
  base::Result<MutationState> retried = base::Fail("not run");
  std::thread retrier([&] { retried = store_->outbox().Retry(base::Cancel(), "b"); });
  std::this_thread::sleep_for(milliseconds(200));
  Sql(*raw_, "COMMIT");
  retrier.join();
  ASSERT_FALSE(retried);
  EXPECT_EQ(retried.error().message, "a discarded mutation cannot be retried");
  EXPECT_EQ(Column("b", "state"), "discarded");
}

TEST_F(QueueTest, DiscardAllTakesEveryUnsentEntryOfTheParticipant) {
  Entry("p", "pending");
  Entry("s", "sending");
  Entry("k", "stuck");
  Entry("f", "pending");
  Entry("a", "applied");
  Entry("h", "pending", "human");
  Set("f", "folded_into = 's'");
  auto n = store_->outbox().DiscardAll(c_, "agent");
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, 4);
  EXPECT_EQ(Count(*raw_,
                  "SELECT count(*) FROM queue WHERE state = 'discarded' AND finished_at = "
                  "'2026-01-01T00:00:00.000000Z'"),
            4);
  EXPECT_EQ(Column("a", "state"), "applied");
  EXPECT_EQ(Column("h", "state"), "pending");
  auto none = store_->outbox().DiscardAll(c_, "agent");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
}

// The rule the server may have seen stays; the relaxation is recorded all the same, and the head
// a relaxed entry was folded into is relaxed with it.
TEST_F(QueueTest, ARelaxedRuleChangesOnlyWhereTheServerCannotHaveSeenIt) {
  Entry("new", "pending");
  Entry("sent", "pending");
  Entry("sending", "sending");
  Entry("head", "sending");
  Entry("tail", "pending");
  Entry("done", "done");
  Entry("merge", "pending");
  Sql(*raw_, "UPDATE queue SET on_conflict = 'reject' WHERE cmid <> 'merge'");
  Set("sent", "sent = 1");
  Set("sending", "sent = 1");
  Set("head", "sent = 1");
  Set("tail", "folded_into = 'head'");
  for (const char* cmid : {"new", "sent", "sending", "tail", "done", "merge"}) {
    ASSERT_TRUE(store_->outbox().RelaxConflictRule(c_, cmid)) << cmid;
  }
  const std::pair<const char*, const char*> want[] = {
      {"new", "merge|1"},  {"sent", "reject|1"}, {"sending", "reject|1"}, {"head", "reject|1"},
      {"tail", "merge|1"}, {"done", "reject|0"}, {"merge", "merge|0"},
  };
  for (const auto& [cmid, rule] : want) {
    EXPECT_EQ(Column(cmid, "on_conflict || '|' || relaxed"), rule) << cmid;
  }
}

TEST_F(QueueTest, ListingLimitsStatesAndParticipant) {
  Sql(*raw_, "BEGIN");
  for (int i = 0; i < 1003; ++i) Entry("p" + std::to_string(i), "pending");
  Sql(*raw_, "COMMIT");
  Entry("d", "done");
  Entry("x", "discarded");
  Entry("ap", "applied");
  Entry("h", "rejected", "human");
  struct Case {
    int limit;
    size_t want;
  };
  for (const Case& tc :
       {Case{0, 500}, Case{-1, 500}, Case{1001, 500}, Case{1000, 1000}, Case{3, 3}}) {
    SCOPED_TRACE(tc.limit);
    auto got = store_->outbox().List(c_, "", {}, tc.limit);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), tc.want);
    EXPECT_EQ(got->front().client_mutation_id, "p0");
  }
  auto human = store_->outbox().List(c_, "human", {}, 0);
  ASSERT_TRUE(human);
  ASSERT_EQ(human->size(), 1u);
  EXPECT_EQ((*human)[0].state, "rejected");
  auto finished = store_->outbox().List(c_, "", {"done", "discarded", "applied"}, 0);
  ASSERT_TRUE(finished);
  ASSERT_EQ(finished->size(), 3u);
  EXPECT_EQ((*finished)[0].client_mutation_id, "d");
}

TEST_F(QueueTest, CountsPerParticipant) {
  auto empty = store_->outbox().CountsByPrincipal(c_);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, (std::map<std::string, Counts>{{"agent", {}}, {"human", {}}}));

  Entry("a1", "pending");
  Entry("a2", "sending");
  Entry("a3", "stuck");
  Entry("a4", "done");
  Entry("h1", "rejected", "human");
  Entry("h2", "rejected", "human");
  Entry("o1", "pending", "other");
  auto counts = store_->outbox().CountsByPrincipal(c_);
  ASSERT_TRUE(counts);
  EXPECT_EQ(*counts, (std::map<std::string, Counts>{
                         {"agent", {3, 1, 0}}, {"human", {0, 0, 2}}, {"other", {1, 0, 0}}}));
}

TEST_F(QueueTest, CleanupKeepsEntriesForTheirTimeAndDropsThoseOfLeftOrganisations) {
  auto finish = [&](const std::string& cmid, const std::string& state, hours ago,
                    const std::string& org = "o1") {
    Entry(cmid, state);
    auto at = base::FormatRFC3339Micro(base::SysTime(std::chrono::seconds(kEpoch)) - ago);
    Set(cmid, "finished_at = '" + at + "', org_id = '" + org + "'");
  };
  finish("done25", "done", hours(25));
  finish("done23", "done", hours(23));
  finish("disc25", "discarded", hours(25));
  finish("rej6d", "rejected", hours(24 * 6));
  finish("rej8d", "rejected", hours(24 * 8));
  finish("left-done", "done", hours(1), "gone");
  finish("left-applied", "applied", hours(1), "gone");
  finish("left-rej", "rejected", hours(1), "gone");
  finish("left-member", "rejected", hours(1), "gone");
  Set("left-member", "error = '{\"code\":\"not_a_member\"}'");
  Entry("left-pending", "pending");
  Set("left-pending", "org_id = 'gone'");

  // With no organisation listed, nothing is taken for having left.
  ASSERT_TRUE(store_->outbox().Cleanup(c_));
  EXPECT_EQ(
      Text(*raw_, "SELECT group_concat(cmid, ',') FROM (SELECT cmid FROM queue ORDER BY seq)"),
      "done23,rej6d,left-done,left-applied,left-rej,left-member,left-pending");

  Sql(*raw_, "INSERT INTO sync_orgs(org_id, slug, name) VALUES ('o1', 'one', 'One')");
  ASSERT_TRUE(store_->outbox().Cleanup(c_));
  EXPECT_EQ(
      Text(*raw_, "SELECT group_concat(cmid, ',') FROM (SELECT cmid FROM queue ORDER BY seq)"),
      "done23,rej6d,left-member,left-pending");

  ASSERT_TRUE(store_->WipeMachine("machine_revoked"));
  EXPECT_TRUE(base::Is(store_->outbox().Cleanup(c_).error(), kWiped));
}

// The organisation list is that of the account whose copy the replica holds. With the agent on
// another account than the person, the person's finished entries of an organisation that list
// lacks are not that account's to clean up: its refusals stay shown to the person. Those of the
// copy's account, and those naming none, go as before; with both on one account, the person's go
// too.
TEST_F(QueueTest, CleanupOfLeftOrganisationsKeepsAnotherAccountsEntries) {
  const std::string a_person = "https://a hu1", b_agent = "https://b acc2",
                    a_agent = "https://a acc1";
  struct Case {
    const char* cmid;
    const char* principal;
    const std::string& account;
    const char* state;
    bool kept_apart;  // kept while the agent is on the other account
    bool kept_again;  // kept once the agent is back, before its account's list is in
    bool kept_one;    // kept once both are on the person's account, with its list
  } cases[] = {
      {"persons-rejected", "human", a_person, "rejected", true, true, false},
      {"persons-done", "human", a_person, "done", true, true, false},
      {"agents-rejected", "agent", b_agent, "rejected", false, true, true},
      {"agents-earlier", "agent", a_agent, "applied", true, true, false},
  };
  auto arrange = [&] {
    Sql(*raw_, "DELETE FROM queue");
    for (const Case& c : cases) {
      Entry(c.cmid, c.state, c.principal);
      Set(c.cmid,
          "account = '" + c.account + "', finished_at = '" +
              base::FormatRFC3339Micro(base::SysTime(std::chrono::seconds(kEpoch)) - hours(1)) +
              "'");
    }
  };
  auto kept = [&](const Case& c) {
    return Count(*raw_, "SELECT count(*) FROM queue WHERE cmid = ?", {c.cmid}) == 1;
  };
  auto agent_on = [&](const char* server, const char* account) {
    ASSERT_TRUE(store_->UpdateIdentity(c_, [&](Identity& id) {
      id.server = server;
      id.account_id = account;
      id.human_server = "https://a";
      id.human_id = "hu1";
      id.human_account_id = "acc1";
    }));
  };
  // Each list is stored by the agent's sign-in, as its runner stores it: none of the entries'
  // organisations is in it.
  auto listed = [&](const char* org) {
    ASSERT_TRUE(
        store_->SetOrgs(c_, {{.id = org, .slug = org, .name = org, .kind = "team"}}, kAgent));
  };

  agent_on("https://b", "acc2");
  listed("o2");
  arrange();
  ASSERT_TRUE(store_->outbox().Cleanup(c_));
  for (const Case& c : cases) EXPECT_EQ(kept(c), c.kept_apart) << c.cmid << ", apart";

  // Signed in to the first account again: until its list is in, the list is the other's.
  agent_on("https://a", "acc1");
  arrange();
  ASSERT_TRUE(store_->outbox().Cleanup(c_));
  for (const Case& c : cases) EXPECT_EQ(kept(c), c.kept_again) << c.cmid << ", signed in again";

  listed("o3");
  arrange();
  ASSERT_TRUE(store_->outbox().Cleanup(c_));
  for (const Case& c : cases) EXPECT_EQ(kept(c), c.kept_one) << c.cmid << ", one account";
}

}  // namespace
}  // namespace kavro::replica
