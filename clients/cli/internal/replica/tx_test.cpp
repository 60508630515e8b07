/*
 * Runs write transactions through Store::Update, and the store's own SetOrgs and WipeMachine, then
 * checks what they left by reading the tables over raw_ and what they announced through a Recorder
 * on the store's bus. Where a test needs data to start from, it stores that first and makes its
 * Recorder after, so that only the events of the step under test are counted. Queue entries are
 * put in with Enqueued and adjusted by SQL, which gives them a chosen state or account directly.
 * The functions passed to Update hand back the first failed status, and that undoes the whole
 * transaction.
 */
#include "replica/tx.h"

#include <gtest/gtest.h>

#include <latch>
#include <nlohmann/json.hpp>
#include <thread>

#include "cache/write.h"
#include "replica/internal/testutil.h"
#include "replica/mutation.h"

namespace kavro::replica {
namespace {

using namespace testutil;
using Json = base::json::Value;

// The number tells versions of one row apart: a test that stores the same id with n = 0, 1 and 2
// can see from the JSON which one won. Tests that need only a row leave it at 0.
Json Obj(std::string id, int n = 0) { return Json{{"id", std::move(id)}, {"n", n}}; }

class TxTest : public testutil::StoreTest {
 protected:
  // The clock goes into options_ before the base class's SetUp runs. Expected times such as
  // last_sync_at and finished_at are compared as exact text, so a running clock would break them.
  // The macro is needed because a fatal assertion inside the base SetUp returns from that function
  // only; without it this one would carry on with a half-made fixture.
  void SetUp() override {
    options_.clock = FixedClock(1767225600);
    ASSERT_NO_FATAL_FAILURE(StoreTest::SetUp());
  }
  // Stores all the ids in one transaction, each in the group "org:" plus the organisation and with
  // sync id 7, so either every id is stored or none is. Tests that care about the group or the
  // sync id call PutServerRow themselves.
  base::Status Put(std::string_view principal, std::string_view org, std::string_view model,
                   const std::vector<std::string>& ids) {
    return store_->Update(c_, [&](Tx& tx) -> base::Status {
      for (const auto& id : ids) {
        if (auto st = tx.PutServerRow(principal, org, "org:" + std::string(org), model, Obj(id), 7);
            !st) {
          return st;
        }
      }
      return {};
    });
  }
};

// Follows one row from the server's object to its columns and its event. With no queued edit on
// the row, data and eff must be the same text.
TEST_F(TxTest, ServerRowIsStoredSyncedAndAnnounced) {
  Recorder rec(store_->bus());
  ASSERT_TRUE(store_->Update(c_, [](Tx& tx) {
    return tx.PutServerRow("agent", "o1", "project:p", "issue",
                           Json{{"id", "i1"}, {"title", "a<b"}}, 42);
  }));
  // The "<" in the title must come back as it went in, not as an escape sequence: the stored text
  // is compared byte for byte.
  EXPECT_EQ(Text(*raw_, "SELECT data FROM rows WHERE id = 'i1'"), R"({"id":"i1","title":"a<b"})");
  EXPECT_EQ(Text(*raw_, "SELECT eff FROM rows WHERE id = 'i1'"), R"({"id":"i1","title":"a<b"})");
  // Four columns are checked in one string: "synced", "project:p", "agent" and 42 run together.
  // The query names no id, which works because the table holds this one row.
  EXPECT_EQ(Text(*raw_, "SELECT state || grp || principal || sync_id FROM rows"),
            "syncedproject:pagent42");
  auto events = rec.Take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "changes");
  EXPECT_EQ(events[0].items, (std::vector<ChangeItem>{{"o1", "issue", "i1", "upsert"}}));

  // A newer server version replaces the data and, through the recompute, the effective value.
  ASSERT_TRUE(store_->Update(c_, [](Tx& tx) {
    // This version has no title, and the expected eff has none either: a newer server object
    // replaces the old one whole and is not merged into it.
    return tx.PutServerRow("agent", "o1", "project:p", "issue", Json{{"id", "i1"}, {"v", 2}}, 43);
  }));
  EXPECT_EQ(Text(*raw_, "SELECT eff FROM rows WHERE id = 'i1'"), R"({"id":"i1","v":2})");
}

// Each round stores a good row before the bad one in the same transaction. The count of 0 at the
// end therefore shows that the failure also undid the row that had been accepted.
TEST_F(TxTest, RowWithoutTextIDIsRefusedAndNothingStays) {
  Recorder rec(store_->bus());
  // Four ways to lack a usable id: an empty text, a number, no such member, and a value that is
  // not an object at all. An empty text is refused just like a missing one.
  for (const Json& bad : {Json{{"id", ""}}, Json{{"id", 5}}, Json{{"title", "x"}}, Json::array()}) {
    SCOPED_TRACE(bad.dump());
    auto st = store_->Update(c_, [&](Tx& tx) -> base::Status {
      if (auto ok = tx.PutServerRow("agent", "o1", "org:o1", "issue", Obj("fine"), 1); !ok) {
        return ok;
      }
      return tx.PutServerRow("agent", "o1", "org:o1", "issue", bad, 1);
    });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "row without id");
  }
  EXPECT_EQ(Count(*raw_, "SELECT count(*) FROM rows"), 0);
  EXPECT_TRUE(rec.Take().empty());
}

// Mixes a new row, a deletion, a queue rejection, a cursor and a reset in one transaction and then
// fails it, so that every kind of effect has to be undone, the ones in tables as well as those
// collected for publishing.
TEST_F(TxTest, FailingFunctionRollsBackAndPublishesNothing) {
  ASSERT_TRUE(Put("agent", "o1", "issue", {"keep"}));
  Enqueued(*raw_, "dev:1", "agent", "o1", "pending");
  Recorder rec(store_->bus());
  // Taken after the setup has published its own events. Comparing it at the end shows that the
  // failed transaction used up no sequence number, which an empty recorder alone would not show.
  const int64_t seq = store_->bus().Seq();
  auto st = store_->Update(c_, [](Tx& tx) -> base::Status {
    if (auto ok = tx.PutServerRow("agent", "o1", "org:o1", "issue", Obj("new"), 1); !ok) return ok;
    if (auto ok = tx.DeleteServerRow("o1", "issue", "keep"); !ok) return ok;
    if (auto ok = tx.RejectUnsentOfOrg("agent", "o1", ProblemNotAMember); !ok) return ok;
    if (auto ok = tx.SetCursor("agent", "o1", 9); !ok) return ok;
    tx.Reset("o1", "bootstrap");
    return base::Fail("stream stopped");
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "stream stopped");
  EXPECT_EQ(Count(*raw_, "SELECT count(*) FROM rows"), 1);
  // The row "keep" must still have its data: a row left behind with NULL data would satisfy the
  // plain count above but would mean the deletion had been half kept.
  EXPECT_EQ(Count(*raw_, "SELECT count(*) FROM rows WHERE id = 'keep' AND data IS NOT NULL"), 1);
  EXPECT_EQ(Text(*raw_, "SELECT state FROM queue"), "pending");
  EXPECT_EQ(Count(*raw_, "SELECT count(*) FROM sync_state"), 0);
  EXPECT_TRUE(rec.Take().empty());
  EXPECT_EQ(store_->bus().Seq(), seq);
}

// Checks the order of publishing against the opposite order of calls: the rows are stored first,
// the entries rejected next and the resets asked for last, yet the resets go out first.
// Subscribers can rely on hearing of a reset before the changes of the same transaction.
TEST_F(TxTest, ManyChangesGoOutInChunksAfterResetsAndBeforeMutations) {
  // Queued as b, then a, so that events in the order of queueing would fail the check on ascending
  // ids below. One is pending and the other stuck, and both count as unsent.
  Enqueued(*raw_, "dev:b", "agent", "o1", "pending", "x");
  Enqueued(*raw_, "dev:a", "agent", "o1", "stuck", "y");
  Recorder rec(store_->bus());
  ASSERT_TRUE(store_->Update(c_, [](Tx& tx) -> base::Status {
    for (int i = 0; i < 1234; ++i) {
      char id[16];
      // Padding to four digits makes the order of the ids as text the same as the order in which
      // they are stored, so r0000 comes first and r1233 last under either order.
      std::snprintf(id, sizeof id, "r%04d", i);
      if (auto st = tx.PutServerRow("agent", "o1", "org:o1", "issue", Obj(id), i + 1); !st) {
        return st;
      }
    }
    if (auto st = tx.RejectUnsentOfOrg("agent", "o1", ProblemNotAMember); !st) return st;
    tx.Reset("o1", "bootstrap");
    tx.Reset("", "schema_changed");
    return base::Status{};
  }));
  auto events = rec.Take();
  EXPECT_EQ(Types(events), (std::vector<std::string>{"reset", "reset", "changes", "changes",
                                                     "changes", "mutation", "mutation"}));
  ASSERT_EQ(events.size(), 7u);
  EXPECT_EQ(events[0].org_id, "o1");
  EXPECT_EQ(events[0].reason, "bootstrap");
  EXPECT_EQ(events[1].org_id, "");
  // 1234 changed rows are split into items of at most 500 an event: 500 + 500 + 234.
  EXPECT_EQ(events[2].items.size(), 500u);
  EXPECT_EQ(events[3].items.size(), 500u);
  EXPECT_EQ(events[4].items.size(), 234u);
  EXPECT_EQ(events[2].items.front().id, "r0000");
  EXPECT_EQ(events[4].items.back().id, "r1233");
  // Ascending client mutation ids, whatever order the entries were touched in.
  EXPECT_EQ(events[5].mutation->client_mutation_id, "dev:a");
  EXPECT_EQ(events[6].mutation->client_mutation_id, "dev:b");
  EXPECT_EQ(events[6].mutation->state, "rejected");
  // Sequence numbers run on without a gap across event types, so a reader can notice a missed
  // event by a jump in the number. The loop starts at 1 because each event is compared with the
  // one before it.
  for (size_t i = 1; i < events.size(); ++i) EXPECT_EQ(events[i].seq, events[i - 1].seq + 1);
}

// Stores n = 0, 1 and 2 under the same id in one transaction. The recompute waits for the end and
// sees only the last version, so there is one item, not three, and eff holds n = 2.
TEST_F(TxTest, RowMarkedTwiceIsRecomputedOnce) {
  Recorder rec(store_->bus());
  ASSERT_TRUE(store_->Update(c_, [](Tx& tx) -> base::Status {
    for (int v = 0; v < 3; ++v) {
      if (auto st = tx.PutServerRow("agent", "o1", "org:o1", "issue", Obj("i1", v), v); !st) {
        return st;
      }
    }
    return base::Status{};
  }));
  auto events = rec.Take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].items.size(), 1u);
  EXPECT_EQ(Text(*raw_, "SELECT eff FROM rows"), R"({"id":"i1","n":2})");
}

// Both ids are deleted in one transaction, and only i1 may be announced. The count of 1 is i2:
// i1's row is gone from the table, not merely emptied of its data.
TEST_F(TxTest, DeletedServerRowIsRemovedAndAnnounced) {
  ASSERT_TRUE(Put("agent", "o1", "issue", {"i1", "i2"}));
  Recorder rec(store_->bus());
  ASSERT_TRUE(store_->Update(c_, [](Tx& tx) -> base::Status {
    if (auto st = tx.DeleteServerRow("o1", "issue", "i1"); !st) return st;
    // A row the replica never had is no change.
    return tx.DeleteServerRow("o1", "issue", "never");
  }));
  EXPECT_EQ(Count(*raw_, "SELECT count(*) FROM rows"), 1);
  auto events = rec.Take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].items, (std::vector<ChangeItem>{{"o1", "issue", "i1", "delete"}}));
}

// The expectations sit inside the transaction because that is where RowGroup can be called. They
// are EXPECT and not ASSERT since a failed ASSERT returns void, which does not compile in a
// function that returns a Status.
TEST_F(TxTest, RowGroupTellsGroupAndServerData) {
  ASSERT_TRUE(Put("agent", "o1", "issue", {"i1"}));
  ASSERT_TRUE(store_->Update(c_, [](Tx& tx) -> base::Status {
    auto known = tx.RowGroup("o1", "issue", "i1");
    if (!known) return base::Fail(known.error());
    EXPECT_EQ(known->group, "org:o1");
    EXPECT_TRUE(known->has_data);
    // An unknown row is a successful answer with an empty group, not an error, so callers have to
    // look at the fields and cannot tell from the result alone.
    auto unknown = tx.RowGroup("o1", "issue", "nope");
    if (!unknown) return base::Fail(unknown.error());
    EXPECT_EQ(unknown->group, "");
    EXPECT_FALSE(unknown->has_data);
    return base::Status{};
  }));
}

// Group project:a holds rows of two models and model issue spans two groups, so each purge has
// something nearby that it must leave alone. Purging project:a takes a1 and a2 and leaves b1;
// purging issue then takes b1.
TEST_F(TxTest, PurgeGroupAndModelDropOnlyTheirRows) {
  ASSERT_TRUE(store_->Update(c_, [](Tx& tx) -> base::Status {
    for (auto [grp, model, id] :
         {std::tuple{"project:a", "issue", "a1"}, std::tuple{"project:a", "comment", "a2"},
          std::tuple{"project:b", "issue", "b1"}}) {
      if (auto st = tx.PutServerRow("agent", "o1", grp, model, Obj(id), 1); !st) return st;
      // project:a is added twice, once for a1 and once for a2: recording a group that is already
      // recorded has to succeed.
      if (auto st = tx.AddGroup("agent", "o1", grp); !st) return st;
      if (auto st = tx.SetFloor("agent", "o1", grp, model, 5); !st) return st;
    }
    return base::Status{};
  }));
  ASSERT_TRUE(store_->Update(c_, [](Tx& tx) { return tx.PurgeGroup("agent", "o1", "project:a"); }));
  EXPECT_EQ(Text(*raw_, "SELECT group_concat(id) FROM rows"), "b1");
  auto state = store_->State(c_, "agent", "o1");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->groups, (std::vector<std::string>{"project:b"}));
  // Floors are keyed "group|model". The two floors of project:a went with the group, while the one
  // of project:b stays at 5.
  EXPECT_EQ(state->floors, (std::map<std::string, int64_t>{{"project:b|issue", 5}}));

  ASSERT_TRUE(store_->Update(c_, [](Tx& tx) { return tx.PurgeModel("agent", "o1", "issue"); }));
  EXPECT_EQ(Count(*raw_, "SELECT count(*) FROM rows"), 0);
}

TEST_F(TxTest, CursorFloorsAndSchemaHashes) {
  ASSERT_TRUE(store_->Update(c_, [](Tx& tx) -> base::Status {
    // The floors lie just below, at and just above the cursor of 100 set later. 99 and 100 are
    // covered and dropped, 101 is not: a floor equal to the cursor counts as reached.
    for (auto [grp, floor] : {std::pair{"g:1", 99}, std::pair{"g:2", 100}, std::pair{"g:3", 101}}) {
      if (auto st = tx.SetFloor("agent", "o1", grp, "issue", floor); !st) return st;
    }
    // A lower floor keeps the stored one.
    if (auto st = tx.SetFloor("agent", "o1", "g:3", "issue", 50); !st) return st;
    if (auto st = tx.SetSchemaHashes("agent", "o1", {{"issue", "h1"}, {"comment", "h2"}}); !st) {
      return st;
    }
    // Comes after the floors because storing the cursor is what drops those it covers. It also
    // comes after the hashes, so the test shows that storing the cursor leaves them in place.
    return tx.SetCursor("agent", "o1", 100);
  }));
  auto state = store_->State(c_, "agent", "o1");
  ASSERT_TRUE(state) << state.error().message;
  EXPECT_EQ(state->cursor, 100);
  EXPECT_EQ(state->floors, (std::map<std::string, int64_t>{{"g:3|issue", 101}}));
  EXPECT_EQ(state->schema_hashes,
            (std::map<std::string, std::string>{{"comment", "h2"}, {"issue", "h1"}}));
  EXPECT_EQ(state->last_sync_at, "2026-01-01T00:00:00.000000Z");
  // The hashes are stored as one JSON object with its keys in order, comment before issue,
  // although they were passed the other way round.
  EXPECT_EQ(Text(*raw_, "SELECT schema_hashes FROM sync_state"),
            R"({"comment":"h2","issue":"h1"})");
}

// Five calls lead to two resets. For o1, the repeated "read" changes nothing, while "write" on s1
// and "admin" on s2 share one reset; "gone" belongs to no known organisation and gives none; s3
// gives the one of o2.
TEST_F(TxTest, AccessChangesQueueOneResetPerOrganisation) {
  ASSERT_TRUE(store_->Update(c_, [](Tx& tx) -> base::Status {
    for (auto [org, id] : {std::pair{"o1", "s1"}, std::pair{"o1", "s2"}, std::pair{"o2", "s3"}}) {
      if (auto st = tx.PutServerRow("agent", org, std::string("memory:") + id, "memory_space",
                                    Obj(id), 1);
          !st) {
        return st;
      }
    }
    // Sets the level that the next transaction repeats. It is done before the Recorder exists,
    // since this first level is itself a change.
    return tx.SetAccess("agent", "s1", "read");
  }));
  Recorder rec(store_->bus());
  ASSERT_TRUE(store_->Update(c_, [](Tx& tx) -> base::Status {
    if (auto st = tx.SetAccess("agent", "s1", "read"); !st) return st;    // unchanged
    if (auto st = tx.SetAccess("agent", "s1", "write"); !st) return st;   // o1
    if (auto st = tx.SetAccess("agent", "s2", "admin"); !st) return st;   // o1 again
    if (auto st = tx.SetAccess("agent", "gone", "read"); !st) return st;  // no space row
    return tx.SetAccess("agent", "s3", "");                               // o2, NULL
  }));
  auto events = rec.Take();
  ASSERT_EQ(Types(events), (std::vector<std::string>{"reset", "reset"}));
  EXPECT_EQ(events[0].org_id, "o1");
  EXPECT_EQ(events[0].reason, "access_changed");
  EXPECT_EQ(events[1].org_id, "o2");
  EXPECT_EQ(Text(*raw_, "SELECT access FROM space_access WHERE space_id = 's1'"), "write");
  // The level of a space without a row is still stored, though there is no organisation to
  // announce it for.
  EXPECT_EQ(Text(*raw_, "SELECT access FROM space_access WHERE space_id = 'gone'"), "read");
  EXPECT_EQ(
      Count(*raw_, "SELECT count(*) FROM space_access WHERE space_id = 's3' AND access IS NULL"),
      1);
}

// Drops C from the list while both participants have rows in it and its queue holds entries in
// different states; A and its entry are there to show that nothing spills over.
TEST_F(TxTest, DroppedOrganisationTakesItsDataAndRejectsUnsentEdits) {
  const std::vector<Org> abc = {{"A", "a", "Org A", "team", "member", false},
                                {"B", "b", "Org B", "", "", true},
                                {"C", "c", "Org C", "", "owner", false}};
  ASSERT_TRUE(store_->SetOrgs(c_, abc));
  ASSERT_TRUE(Put("agent", "C", "issue", {"c1", "c2"}));
  ASSERT_TRUE(Put("human", "C", "memory_space", {"sc"}));
  ASSERT_TRUE(Put("agent", "A", "issue", {"a1"}));
  ASSERT_TRUE(store_->Update(c_, [](Tx& tx) -> base::Status {
    if (auto st = tx.SetCursor("agent", "C", 10); !st) return st;
    if (auto st = tx.AddGroup("human", "C", "org:C"); !st) return st;
    return tx.SetAccess("human", "sc", "read");
  }));
  // The entries cover the cases of the clean-up. Unsent ones (dev:3, dev:1) are rejected, one
  // being sent (dev:2) is left alone, a finished one (dev:4) is deleted, and one of another
  // organisation (dev:5) is not touched.
  Enqueued(*raw_, "dev:3", "agent", "C", "pending");
  Enqueued(*raw_, "dev:1", "human", "C", "stuck");
  Enqueued(*raw_, "dev:2", "agent", "C", "sending");
  Enqueued(*raw_, "dev:4", "agent", "C", "done");
  Enqueued(*raw_, "dev:5", "agent", "A", "pending");
  // Inserted by hand because it needs an error text: this earlier rejection for membership has to
  // outlive the deletion of finished entries, so that its writer can still learn why it failed.
  Sql(*raw_,
      "INSERT INTO queue(cmid, principal, org_id, model, op, id, via, created_at, state, error) "
      "VALUES ('dev:6', 'agent', 'C', 'issue', 'update', 'i', 'mcp', 't', 'rejected', ?)",
      {ProblemNotAMember});
  // Written under an account the machine was signed in to before: not the list's to clean up.
  Enqueued(*raw_, "dev:7", "agent", "C", "done");
  Sql(*raw_, "UPDATE queue SET account = 'https://earlier.example acc-0' WHERE cmid = 'dev:7'");

  Recorder rec(store_->bus());
  // The new list leaves C out and also swaps A and B, so the order read back must be the new one,
  // B before A.
  auto dropped = store_->SetOrgs(c_, {abc[1], abc[0]});
  ASSERT_TRUE(dropped) << dropped.error().message;
  EXPECT_EQ(*dropped, (std::vector<std::string>{"C"}));

  auto orgs = store_->Orgs(c_);
  ASSERT_TRUE(orgs);
  EXPECT_EQ(*orgs, (std::vector<Org>{abc[1], abc[0]}));
  // The two empty members of B are left out of the JSON, while guest appears because it is true.
  EXPECT_EQ(OrgJSON((*orgs)[0]), R"({"id":"B","slug":"b","name":"Org B","guest":true})");

  EXPECT_EQ(Text(*raw_, "SELECT group_concat(id) FROM rows"), "a1");
  EXPECT_EQ(Count(*raw_, "SELECT count(*) FROM sync_state WHERE org_id = 'C'"), 0);
  EXPECT_EQ(Count(*raw_, "SELECT count(*) FROM sync_groups WHERE org_id = 'C'"), 0);
  EXPECT_EQ(Count(*raw_, "SELECT count(*) FROM space_access"), 0);
  EXPECT_EQ(Text(*raw_,
                 "SELECT group_concat(cmid || '=' || state, ' ') FROM "
                 "(SELECT cmid, state FROM queue ORDER BY cmid)"),
            "dev:1=rejected dev:2=sending dev:3=rejected dev:5=pending dev:6=rejected dev:7=done");
  EXPECT_EQ(Text(*raw_, "SELECT error FROM queue WHERE cmid = 'dev:3'"), ProblemNotAMember);
  EXPECT_EQ(Text(*raw_, "SELECT finished_at FROM queue WHERE cmid = 'dev:3'"),
            "2026-01-01T00:00:00.000000Z");

  auto events = rec.Take();
  ASSERT_EQ(Types(events), (std::vector<std::string>{"reset", "changes", "mutation", "mutation"}));
  EXPECT_EQ(events[0].org_id, "C");
  EXPECT_EQ(events[0].reason, "not_a_member");
  // Three deletions: c1 and c2 of the agent and sc of the human. One reset covers both
  // participants.
  EXPECT_EQ(events[1].items.size(), 3u);
  for (const ChangeItem& it : events[1].items) EXPECT_EQ(it.op, "delete");
  // dev:3 was queued before dev:1, but the events go by ascending id. dev:6, already rejected, is
  // not announced again.
  EXPECT_EQ(events[2].mutation->client_mutation_id, "dev:1");
  EXPECT_EQ(events[3].mutation->client_mutation_id, "dev:3");
  EXPECT_EQ(events[3].mutation->error, ProblemNotAMember);
}

TEST_F(TxTest, SameOrganisationsInNewOrderDropNothing) {
  const std::vector<Org> ab = {{"A", "a", "A", "", "", false}, {"B", "b", "B", "", "", false}};
  ASSERT_TRUE(store_->SetOrgs(c_, ab));
  Recorder rec(store_->bus());
  auto dropped = store_->SetOrgs(c_, {ab[1], ab[0]});
  ASSERT_TRUE(dropped);
  EXPECT_TRUE(dropped->empty());
  EXPECT_EQ(
      Text(*raw_,
           "SELECT group_concat(org_id) FROM (SELECT org_id FROM sync_orgs ORDER BY position)"),
      "B,A");
  EXPECT_TRUE(rec.Take().empty());
  // An empty list drops everything that is left, and the ids come back in the stored order, B
  // before A, not in alphabetical order.
  auto none = store_->SetOrgs(c_, {});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, (std::vector<std::string>{"B", "A"}));
}

// Callers replacing the organisations at the same moment drop, and announce, a removed
// organisation once between them.
TEST_F(TxTest, ConcurrentSetOrgsDropAnOrganisationOnce) {
  ASSERT_TRUE(store_->SetOrgs(c_, {{"A", "a", "A", "", "", false}}));
  Recorder rec(store_->bus());
  constexpr int kCallers = 8;
  std::vector<size_t> dropped(kCallers);
  std::latch start(kCallers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&, i] {
      // Holds each thread until all eight have arrived, so that the calls overlap as much as
      // possible.
      start.arrive_and_wait();
      auto d = store_->SetOrgs(base::Cancel(), {});
      // Each thread writes only its own element, so the vector needs no lock. A failed call counts
      // as 100, which pushes the total away from 1 and fails the test instead of passing as
      // "dropped nothing".
      dropped[i] = d ? d->size() : 100;
    });
  }
  for (auto& t : threads) t.join();
  size_t total = 0;
  for (size_t n : dropped) total += n;
  EXPECT_EQ(total, 1u);
  int resets = 0;
  for (const Event& e : rec.Take()) resets += e.type == "reset" && e.org_id == "A";
  EXPECT_EQ(resets, 1);
}

// Goes through the life of a wipe in order: fill the copy, wipe it, find writes refused and reads
// answered, wipe again, then resume and write. The refusal lasts until Resume, so the last Put
// would fail without it.
TEST_F(TxTest, MachineWipeEmptiesEverythingAndFencesWrites) {
  ASSERT_TRUE(store_->SetOrgs(c_, {{"A", "a", "A", "", "", false}}));
  ASSERT_TRUE(Put("agent", "A", "issue", {"i1", "i2"}));
  ASSERT_TRUE(store_->SetMeta(c_, "context_key", "secret"));
  ASSERT_TRUE(store_->UpdateIdentity(c_, [](Identity& id) { id.machine_id = "m"; }));
  Enqueued(*raw_, "dev:1", "agent", "A", "pending");
  const cache::NoteRecord note{.space = "personal",
                               .slug = "n",
                               .file_name = "n.md",
                               .trust = "high",
                               .author_type = "agent",
                               .content_hash = "h",
                               .imported_at = "t"};
  ASSERT_TRUE(cache::InsertNotes(c_, *raw_, {&note, 1}));
  Sql(*raw_, "INSERT INTO replica_meta(key, value) VALUES ('event_seq', '5')");

  Recorder rec(store_->bus());
  ASSERT_TRUE(store_->WipeMachine("machine_revoked"));
  EXPECT_TRUE(store_->Wiped());
  for (const char* table : {"rows", "queue", "sync_orgs", "sync_state", "notes", "space_keys"}) {
    EXPECT_EQ(Count(*raw_, std::string("SELECT count(*) FROM ") + table), 0) << table;
  }
  // And the record of what the wipe discarded.
  EXPECT_EQ(Text(*raw_, "SELECT group_concat(key) FROM replica_meta"), "event_seq,wipe");
  auto events = rec.Take();
  ASSERT_EQ(Types(events), (std::vector<std::string>{"reset", "changes"}));
  // The reset names no organisation, which the JSON shows as null. The sequence number is taken
  // from the event itself, as the test does not fix its value.
  EXPECT_EQ(*EventJSON(events[0]), R"({"org_id":null,"reason":"machine_revoked","seq":)" +
                                       std::to_string(events[0].seq) + R"(,"type":"reset"})");
  EXPECT_EQ(events[1].items.size(), 2u);

  auto refused = store_->Update(
      c_, [](Tx& tx) { return tx.PutServerRow("agent", "A", "org:A", "issue", Obj("late"), 1); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "this machine was disconnected from the account and its copy wiped; sign in again");
  EXPECT_FALSE(store_->SetOrgs(c_, {{"A", "a", "A", "", "", false}}));
  EXPECT_EQ(Count(*raw_, "SELECT count(*) FROM rows"), 0);
  EXPECT_TRUE(rec.Take().empty());
  // Reads go on.
  EXPECT_TRUE(store_->Orgs(c_));

  // A wipe of a wiped copy still runs.
  EXPECT_TRUE(store_->WipeMachine("machine_revoked"));
  store_->Resume();
  EXPECT_TRUE(Put("agent", "A", "issue", {"i3"}));
}

// After a sign-in to another account, the new account's list of organisations says nothing of the
// earlier account's memberships: what that account queued waits for its sign-in, while the
// signed-in account's and the unnamed unsent writes of a dropped organisation are rejected.
TEST_F(TxTest, ADroppedOrganisationKeepsAnotherAccountsWrites) {
  ASSERT_TRUE(store_->SetOrgs(c_, {{"A", "a", "A", "", "", false}}));
  ASSERT_TRUE(store_->UpdateIdentity(c_, [](Identity& id) {
    id.server = "https://b.example";
    id.account_id = "acc-bob";
  }));
  // An entry's account is the server, a space and the account id. dev:bob matches the identity set
  // above, dev:ann does not, and dev:old is given none; so the first and the last are rejected and
  // dev:ann stays pending.
  Enqueued(*raw_, "dev:ann", "agent", "A", "pending", "i1");
  Enqueued(*raw_, "dev:bob", "agent", "A", "pending", "i2");
  Enqueued(*raw_, "dev:old", "agent", "A", "stuck", "i3");
  Sql(*raw_, "UPDATE queue SET account = 'https://a.example acc-ann' WHERE cmid = 'dev:ann'");
  Sql(*raw_, "UPDATE queue SET account = 'https://b.example acc-bob' WHERE cmid = 'dev:bob'");
  ASSERT_TRUE(store_->SetOrgs(c_, {}));
  EXPECT_EQ(Text(*raw_,
                 "SELECT group_concat(cmid || '=' || state, ' ') FROM "
                 "(SELECT cmid, state FROM queue ORDER BY cmid)"),
            "dev:ann=pending dev:bob=rejected dev:old=rejected");
}

// A wipe discards the unsent writes of the accounts signed in (and those naming none), says how
// many and keeps the count until a new sign-in; another account's writes stay for its sign-in.
TEST_F(TxTest, MachineWipeCountsTheUnsentWritesItDiscards) {
  ASSERT_TRUE(store_->UpdateIdentity(c_, [](Identity& id) {
    id.server = "https://a.example";
    id.account_id = "acc-ann";
    id.human_id = "hu-ann";
  }));
  // Three entries count as unsent: dev:1 (pending), dev:2 (stuck, under the human's id) and dev:3
  // (being sent, no account). dev:4 is finished, so it is deleted without being counted, and dev:5
  // belongs to another account and is the one left.
  struct {
    const char* cmid;
    const char* principal;
    const char* state;
    const char* account;
  } entries[] = {
      {"dev:1", "agent", "pending", "https://a.example acc-ann"},
      {"dev:2", "human", "stuck", "https://a.example hu-ann"},
      {"dev:3", "agent", "sending", ""},
      {"dev:4", "agent", "done", "https://a.example acc-ann"},
      {"dev:5", "agent", "pending", "https://b.example acc-bob"},
  };
  int id = 0;
  for (const auto& e : entries) {
    Enqueued(*raw_, e.cmid, e.principal, "A", e.state, "i" + std::to_string(++id));
    Sql(*raw_, "UPDATE queue SET account = ? WHERE cmid = ?", {e.account, e.cmid});
  }
  auto none = store_->LastWipe(c_);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  auto unsent = store_->WipeMachine("machine_revoked");
  ASSERT_TRUE(unsent) << unsent.error().message;
  EXPECT_EQ(*unsent, 3);
  EXPECT_EQ(Text(*raw_, "SELECT group_concat(cmid) FROM queue"), "dev:5");
  auto record = store_->LastWipe(c_);
  // Two layers are checked: that the call succeeded, and that it found a record. Before a wipe and
  // after Resume the call succeeds with nothing in it.
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->reason, "machine_revoked");
  EXPECT_EQ((*record)->unsent, 3);

  store_->Resume();
  auto forgotten = store_->LastWipe(c_);
  ASSERT_TRUE(forgotten);
  EXPECT_FALSE(*forgotten);
}

// The organisation list is the account's whose sign-in stored it (its keeper). A dropped
// organisation takes both participants' rows, but rejects the other participant's unsent writes
// only while both are one account: another account's membership is not the list's to tell, and
// its writes wait for its own sign-in.
TEST_F(TxTest, ADroppedOrganisationRejectsTheWritesOfTheListsAccountOnly) {
  struct Case {
    const char* name;
    const char* person_account;  // the person's account at the agent's server
    std::string_view keeper;
    const char* queue;  // cmid=state, in order
  } cases[] = {
      {"one account", "acc-ann", kAgent, "dev:agent=rejected dev:person=rejected"},
      {"the person another account, the agent's list", "acc-bob", kAgent,
       "dev:agent=rejected dev:person=pending"},
      {"the person another account, its own list", "acc-bob", kHuman,
       "dev:agent=pending dev:person=rejected"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The rounds share one database. The queue is emptied, and A is listed again because the round
    // before dropped it; otherwise SetOrgs below would have nothing to drop.
    Sql(*raw_, "DELETE FROM queue");
    ASSERT_TRUE(store_->SetOrgs(c_, {{"A", "a", "A", "", "", false}}));
    ASSERT_TRUE(store_->UpdateIdentity(c_, [&](Identity& id) {
      id.server = "https://a.example";
      id.account_id = "acc-ann";
      id.human_id = "hu-1";
      id.human_server = "https://a.example";
      id.human_account_id = tc.person_account;
    }));
    ASSERT_TRUE(Put("agent", "A", "issue", {"i1"}));
    ASSERT_TRUE(Put("human", "A", "memory_space", {"s1"}));
    Enqueued(*raw_, "dev:agent", "agent", "A", "pending", "i2");
    Enqueued(*raw_, "dev:person", "human", "A", "pending", "i3");
    Sql(*raw_, "UPDATE queue SET account = 'https://a.example acc-ann' WHERE cmid = 'dev:agent'");
    // The person's entry carries the human_id in all three cases, so its text does not say whether
    // both are one account. That comes from comparing human_account_id with account_id at the same
    // server: equal in the first case, different in the other two.
    Sql(*raw_, "UPDATE queue SET account = 'https://a.example hu-1' WHERE cmid = 'dev:person'");

    ASSERT_TRUE(store_->SetOrgs(c_, {}, tc.keeper));
    EXPECT_EQ(Count(*raw_, "SELECT count(*) FROM rows"), 0);
    EXPECT_EQ(Text(*raw_,
                   "SELECT group_concat(cmid || '=' || state, ' ') FROM "
                   "(SELECT cmid, state FROM queue ORDER BY cmid)"),
              tc.queue);
  }
}

// Only the head is set to done; the tail's own column still says pending. The state "done" in the
// view can therefore come only from following folded_into.
TEST_F(TxTest, FoldedEntryShowsItsHeadsOutcome) {
  Enqueued(*raw_, "dev:head", "agent", "o1", "pending");
  Enqueued(*raw_, "dev:tail", "agent", "o1", "pending");
  Sql(*raw_,
      "UPDATE queue SET state = 'done', result = '{\"status\": \"applied\"}' WHERE cmid = "
      "'dev:head'");
  Sql(*raw_,
      "UPDATE queue SET folded_into = 'dev:head', next_at = 'later' WHERE cmid = 'dev:tail'");
  auto view = store_->outbox().StateOf(c_, "dev:tail");
  ASSERT_TRUE(view) << view.error().message;
  EXPECT_EQ(view->state, "done");
  EXPECT_EQ(view->result, "{\"status\": \"applied\"}");
  EXPECT_EQ(view->folded_into, "dev:head");
  // Only state, result and error come from the head.
  EXPECT_EQ(view->next_attempt_at, "later");
  auto missing = store_->outbox().StateOf(c_, "dev:none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), kNotFound));
}

}  // namespace
}  // namespace kavro::replica
