/*
 * Puts requests into the outbox's queue and checks what comes back from Enqueue, what the queue
 * table holds and which events the bus carries. Requests come from Mut and go through the
 * fixture's store, while a raw connection to the same database arranges or inspects rows behind
 * the store's back. A recorder sees only what is published after it is made, so each test creates
 * it just before the call it watches. The fixture's fixed device id and stopped clock make ids and
 * times predictable. The remaining tests call the id, channel, final-state and roadmap helpers
 * directly.
 */
#include "replica/outbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/format.h"
#include "replica/internal/testutil.h"
#include "replica/mutation.h"
#include "replica/tx.h"

namespace kavro::replica {
namespace {

using namespace testutil;
using Json = base::json::Value;

class EnqueueTest : public OutboxFixture {};

// One request that must be refused, with the whole error text expected; the name only labels the
// case in a failure.
struct RefusalCase {
  const char* name;
  NewMutation m;
  const char* message;
};

// Some requests break more than one rule, and the expected text then fixes which check comes
// first. The archive without base_version also lacks a reason, yet must report base_version; with
// base_version 3 the same request reports the reason.
TEST_F(EnqueueTest, RefusalsCarryTheirExactMessagesAndWriteNothing) {
  const Json issue_patch{{"title", "t"}};
  // A data value of JSON null must be refused just as absent data is, and an empty archive reason
  // just as a missing one.
  const std::vector<RefusalCase> cases = {
      {"participant", Mut("robot", "api", "issue", "update", "i1", issue_patch),
       "unknown participant"},
      {"person through mcp", Mut("human", "mcp", "issue", "update", "i1", issue_patch),
       "channel \"mcp\" is not allowed for human mutations"},
      {"agent through web", Mut("agent", "web", "issue", "update", "i1", issue_patch),
       "channel \"web\" is not allowed for agent mutations"},
      {"quoted model", Mut("agent", "mcp", "wid\"get", "update", "i1", issue_patch),
       "unknown model \"wid\\\"get\""},
      {"operation", Mut("agent", "mcp", "memory_link", "update", "l1", issue_patch),
       "memory_link does not accept update"},
      {"unknown operation", Mut("agent", "mcp", "issue", "upsert", "i1", issue_patch),
       "issue does not accept upsert"},
      {"person only", Mut("agent", "api", "reminder", "insert", "", Json{{"a", 1}}),
       "reminder is changed only by the person in the app"},
      {"no data", Mut("agent", "mcp", "issue_relation", "insert", "", std::nullopt),
       "data is required"},
      {"null data", Mut("agent", "mcp", "issue", "update", "i1", Json(nullptr)),
       "data is required"},
      {"roadmap half",
       Mut("agent", "mcp", "issue", "update", "i1",
           Json{{"roadmap_position", {{"x", 1000000.5}, {"y", 0}}}}),
       "roadmap_position must be null or numeric x and y between -1000000 and 1000000"},
      {"both descriptions",
       Mut("agent", "mcp", "issue", "update", "i1",
           Json{{"description", "d"}, {"description_ops", Json::array()}}),
       "description and description_ops exclude each other"},
      {"update without id", Mut("agent", "mcp", "issue", "update", "", issue_patch),
       "id is required"},
      {"archive checks base first",
       Mut("agent", "mcp", "memory_note", "archive", "n1", std::nullopt),
       "base_version is required"},
      {"proposal base", Mut("agent", "mcp", "memory_proposal", "update", "p1", Json{{"a", 1}}),
       "base_version is required"},
      {"archive reason",
       Mut("agent", "mcp", "memory_note", "archive", "n1", Json{{"reason", ""}}, 3),
       "data.reason is required to archive a note"},
      {"archive reason without data",
       Mut("agent", "mcp", "memory_note", "archive", "n1", std::nullopt, 3),
       "data.reason is required to archive a note"},
      {"conflict rule",
       Mut("agent", "mcp", "issue", "update", "i1", issue_patch, std::nullopt, "overwrite"),
       "on_conflict must be merge or reject"},
  };
  for (const RefusalCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto st = store_->outbox().Enqueue(c_, tc.m);
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), kInvalid));
    EXPECT_EQ(st.error().message, tc.message);
    // Callers add context to errors, so the Invalid payload must still be found beneath a wrapper,
    // with its message free of the added prefix.
    const base::Error wrapped = base::Wrap("tool", st.error());
    const Invalid* payload = base::As<Invalid>(wrapped);
    ASSERT_NE(payload, nullptr);
    EXPECT_EQ(payload->msg, tc.message);
  }
  // Counting after the loop covers every case at once: a row left by any one refusal would make
  // this nonzero.
  EXPECT_EQ(Count(*raw_, "SELECT count(*) FROM queue"), 0);
}

// Both limits are inclusive: 1000000 and -1000000 pass, 1000000.5 fails. The object must hold
// exactly x and y, both numbers, in either order; null is also accepted as a whole value, but not
// as a coordinate.
TEST_F(EnqueueTest, RoadmapPositionBounds) {
  struct Case {
    Json value;
    bool ok;
  };
  const std::vector<Case> cases = {
      {Json(nullptr), true},
      {Json{{"x", 1000000}, {"y", -1000000}}, true},
      {Json{{"y", 0.5}, {"x", -3}}, true},
      {Json{{"x", 1000000.5}, {"y", 0}}, false},
      {Json{{"x", 1}}, false},
      {Json{{"x", "1"}, {"y", 2}}, false},
      {Json{{"x", nullptr}, {"y", 2}}, false},
      {Json{{"x", 1}, {"y", 2}, {"z", 3}}, false},
      {Json::array({1, 2}), false},
      {Json(5), false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.value.dump());
    auto st = ValidateRoadmapPosition(tc.value);
    EXPECT_EQ(bool(st), tc.ok);
    if (!st) {
      EXPECT_TRUE(base::Is(st.error(), kInvalid));
    }
  }
  // An insert carrying both description forms is no update, so nothing excludes them there.
  EXPECT_TRUE(store_->outbox().Enqueue(c_, Mut("agent", "mcp", "issue", "insert", "",
                                               Json{{"description", "d"},
                                                    {"description_ops", Json::array()},
                                                    {"roadmap_position", nullptr}})));
}

// The request leaves out the id, conflict rule and inverse id, so the values checked here are the
// ones Enqueue fills in.
TEST_F(EnqueueTest, NewEntryReadsBackPendingWithItsDefaultsFilled) {
  Recorder rec(store_->bus());
  auto st = store_->outbox().Enqueue(c_, Mut("agent", "mcp", "issue_relation", "insert", "",
                                             Json{{"issue_id", "i1"}, {"type", "blocks"}}));
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(st->state, "pending");
  EXPECT_EQ(st->attempts, 0);
  EXPECT_EQ(st->org_id, "o1");
  EXPECT_FALSE(st->next_attempt_at || st->folded_into || st->result || st->error);
  EXPECT_EQ(st->id.size(), 36u);
  // In the 36-character text form of a UUID, index 14 follows eight digits, a hyphen, four digits
  // and a hyphen, so it holds the version digit; 7 marks a time-ordered id.
  EXPECT_EQ(st->id[14], '7');
  EXPECT_EQ(st->created_at, "2026-01-01T00:00:00.000000Z");
  // sizeof counts the literal's terminating NUL, giving 6, which is also the length of the prefix
  // once its colon is included.
  EXPECT_EQ(st->client_mutation_id.substr(0, sizeof("dev-1")), "dev-1:");
  EXPECT_EQ(Text(*raw_, "SELECT on_conflict FROM queue"), "merge");
  // A relation insert also gets an id for its inverse, stored inside data; it must differ from the
  // entry's own id, or both directions would claim one row.
  std::string inverse = Text(*raw_, "SELECT json_extract(data, '$.inverse_id') FROM queue");
  EXPECT_EQ(inverse.size(), 36u);
  EXPECT_NE(inverse, st->id);

  auto events = rec.Take();
  ASSERT_FALSE(events.empty());
  // The mutation event comes last and carries the same state the caller receives, so a listener
  // needs no second read.
  EXPECT_EQ(events.back().type, "mutation");
  EXPECT_EQ(events.back().mutation, *st);
}

// The row change must be announced by the enqueue itself, before the mutation event, so that a
// listener told of the mutation has already heard of the row it alters.
TEST_F(EnqueueTest, TargetRowIsRecomputedInTheSameTransaction) {
  ASSERT_TRUE(store_->Update(c_, [](Tx& tx) {
    return tx.PutServerRow("agent", "o1", "project:p1", "issue",
                           Json{{"id", "i1"}, {"title", "old"}}, 5);
  }));
  // Created after the server row is stored, so that the events of that setup are not counted.
  Recorder rec(store_->bus());
  ASSERT_TRUE(store_->outbox().Enqueue(c_, Mut("agent", "mcp", "issue", "update", "i1",
                                               Json{{"title", "new"}}, std::nullopt, "", "")));
  auto events = rec.Take();
  ASSERT_EQ(Types(events), (std::vector<std::string>{"changes", "mutation"}));
  EXPECT_EQ(events[0].items, (std::vector<ChangeItem>{{"o1", "issue", "i1", "upsert"}}));
}

// The sources have an order. A note naming space s1 (in o3) and issue i9 (in o2) goes to o3, so
// the space wins; a comment whose project is unknown falls through to its issue and goes to o2.
TEST_F(EnqueueTest, OrganisationIsWorkedOutFromTargetDataOrPersonalOrg) {
  Sql(*raw_,
      "INSERT INTO rows(org_id, model, id, grp, principal, data) VALUES "
      "('o2', 'issue', 'i9', 'project:p', 'agent', '{}'), "
      "('o3', 'memory_space', 's1', 'memory:s1', 'agent', '{}')");
  // With a personal organisation known, the last case proves that a comment naming no parent is
  // refused rather than filed there; only the new memory space falls back to it.
  ASSERT_TRUE(store_->UpdateIdentity(c_, [](Identity& id) { id.personal_org_id = "personal"; }));
  struct Case {
    NewMutation m;
    std::string org;  // empty: refused
  };
  // Mut always sets "o1", which would settle the organisation at once, so it is cleared on a copy.
  auto without_org = [&](NewMutation m) {
    m.org_id.clear();
    return m;
  };
  const std::vector<Case> cases = {
      {without_org(Mut("agent", "mcp", "issue", "update", "i9", Json{{"title", "t"}})), "o2"},
      {without_org(Mut("agent", "mcp", "comment", "insert", "", Json{{"issue_id", "i9"}})), "o2"},
      {without_org(Mut("agent", "mcp", "memory_note", "insert", "",
                       Json{{"space_id", "s1"}, {"issue_id", "i9"}})),
       "o3"},
      {without_org(Mut("agent", "mcp", "comment", "insert", "",
                       Json{{"project_id", "nope"}, {"issue_id", "i9"}})),
       "o2"},
      {without_org(Mut("agent", "mcp", "memory_space", "insert", "", Json{{"name", "n"}})),
       "personal"},
      {without_org(Mut("agent", "mcp", "comment", "insert", "", Json{{"body", "b"}})), ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    auto st = store_->outbox().Enqueue(c_, cases[i].m);
    if (cases[i].org.empty()) {
      ASSERT_FALSE(st);
      EXPECT_TRUE(base::Is(st.error(), kInvalid));
      EXPECT_EQ(st.error().message, "cannot tell the organization of this mutation; pass org_id");
      continue;
    }
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_EQ(st->org_id, cases[i].org);
  }
}

// Without a key each call yields a new id; with one, the id depends only on the device and the
// key, which is what lets a repeated request find its earlier entry.
TEST(ClientMutationID, FormsWithAndWithoutKey) {
  std::string fresh = CMIDFor("dev-1", "");
  ASSERT_EQ(fresh.size(), std::string("dev-1:").size() + 36);
  EXPECT_EQ(fresh.substr(0, 6), "dev-1:");
  EXPECT_EQ(fresh[6 + 14], '7');
  EXPECT_NE(CMIDFor("dev-1", ""), fresh);

  // The key contains a NUL byte, so it is joined from pieces; a plain C string would end at that
  // byte and lose "k1".
  const std::string key = std::string("memory_write") + '\0' + "k1";
  // The literal pins the derivation: if it changed, a retry with the same key would get another id
  // and enter the queue twice.
  EXPECT_EQ(CMIDFor("dev-1", key), "dev-1:a3b6f97d-42c7-5897-bee4-84e9ade5fed5");
  EXPECT_EQ(CMIDFor("dev-1", key), CMIDFor("dev-1", key));
  // The device prefixes are equally long, so cutting 6 characters compares the UUID parts alone
  // and shows that the device enters the derivation, not just the prefix.
  EXPECT_NE(CMIDFor("dev-2", key).substr(6), CMIDFor("dev-1", key).substr(6));

  // The device ends at the first colon, and text without a colon is returned whole.
  EXPECT_EQ(DeviceOf("m-1:abc:def"), "m-1");
  EXPECT_EQ(DeviceOf("no-colon"), "no-colon");
}

// The key alone decides: the second request differs in model, operation and data, yet gets the
// first entry back.
TEST_F(EnqueueTest, RepeatedKeyReturnsTheOneEntryWhateverItHolds) {
  auto first = store_->outbox().Enqueue(c_, Mut("agent", "mcp", "issue", "update", "i1",
                                                Json{{"title", "a"}}, std::nullopt, "", "k"));
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->client_mutation_id, CMIDFor("dev-1", "k"));
  // Moving the entry on directly makes the repeat tell a stored row from a freshly built pending
  // state.
  Sql(*raw_, "UPDATE queue SET state = 'applied', result = '{\"status\":\"applied\"}'");

  Recorder rec(store_->bus());
  auto again = store_->outbox().Enqueue(c_, Mut("agent", "mcp", "comment", "insert", "",
                                                Json{{"body", "other"}}, std::nullopt, "", "k"));
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->client_mutation_id, first->client_mutation_id);
  EXPECT_EQ(again->state, "applied");
  EXPECT_EQ(again->model, "issue");
  EXPECT_EQ(again->result, "{\"status\":\"applied\"}");
  // A repeat changes nothing, so it must publish nothing.
  EXPECT_TRUE(rec.Take().empty());
  EXPECT_EQ(Count(*raw_, "SELECT count(*) FROM queue"), 1);

  // Once the entry is gone, the key enters a new entry under the same id.
  Sql(*raw_, "DELETE FROM queue");
  auto anew = store_->outbox().Enqueue(c_, Mut("agent", "mcp", "comment", "insert", "",
                                               Json{{"body", "other"}}, std::nullopt, "", "k"));
  ASSERT_TRUE(anew);
  EXPECT_EQ(anew->client_mutation_id, first->client_mutation_id);
  EXPECT_EQ(anew->model, "comment");
}

// The principal also separates keys, otherwise a person's request could be answered with the
// agent's entry. Both ids keep the plain device prefix, so DeviceOf works on either.
TEST_F(EnqueueTest, AgentAndPersonKeepTheirOwnEntriesForOneKey) {
  auto agent = store_->outbox().Enqueue(c_, Mut("agent", "api", "issue", "update", "i1",
                                                Json{{"title", "a"}}, std::nullopt, "", "same"));
  auto person = store_->outbox().Enqueue(c_, Mut("human", "web", "issue", "update", "i1",
                                                 Json{{"title", "h"}}, std::nullopt, "", "same"));
  ASSERT_TRUE(agent && person);
  EXPECT_NE(agent->client_mutation_id, person->client_mutation_id);
  EXPECT_EQ(person->principal, "human");
  EXPECT_EQ(DeviceOf(person->client_mutation_id), "dev-1");
  EXPECT_EQ(Count(*raw_, "SELECT count(*) FROM queue"), 2);

  // Repeats in the opposite order check that each principal finds its own entry, not merely the
  // latest or first one.
  auto person_again = store_->outbox().Enqueue(
      c_,
      Mut("human", "web", "issue", "update", "i1", Json{{"title", "h"}}, std::nullopt, "", "same"));
  auto agent_again = store_->outbox().Enqueue(
      c_,
      Mut("agent", "api", "issue", "update", "i1", Json{{"title", "a"}}, std::nullopt, "", "same"));
  ASSERT_TRUE(person_again && agent_again);
  EXPECT_EQ(person_again->client_mutation_id, person->client_mutation_id);
  EXPECT_EQ(agent_again->client_mutation_id, agent->client_mutation_id);
  EXPECT_EQ(Count(*raw_, "SELECT count(*) FROM queue"), 2);
}

// Threads 0 to 3 share the fixture's store and 4 to 7 use the second one, so the race runs both
// within one store and between two connections to the file.
TEST_F(EnqueueTest, ConcurrentRepeatsOfOneKeyAllGetTheOneEntry) {
  // A second store on the same file stands for another process.
  auto other = MustOpen(path_);
  ASSERT_TRUE(other);
  constexpr int kPerStore = 4;
  // Sized before the threads start, so each thread writes only its own slot and no lock is needed;
  // the results are read after the joins.
  std::vector<std::string> ids(2 * kPerStore);
  std::vector<std::string> errors(2 * kPerStore);
  // Holds the threads back until all have been created, so that their calls overlap instead of
  // running one after another.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2 * kPerStore; ++i) {
    Store* s = i < kPerStore ? store_.get() : other.get();
    // The store pointer and index are captured by value because both change or end with the loop
    // iteration; the rest outlives the threads, which are joined below.
    threads.emplace_back([&, s, i] {
      while (!go.load()) std::this_thread::yield();
      auto st = s->outbox().Enqueue(base::Cancel(), Mut("agent", "mcp", "issue", "update", "i1",
                                                        Json{{"n", i}}, std::nullopt, "", "race"));
      if (st) {
        ids[i] = st->client_mutation_id;
      } else {
        errors[i] = st.error().message;
      }
    });
  }
  go.store(true);
  for (auto& t : threads) t.join();
  for (int i = 0; i < 2 * kPerStore; ++i) {
    // Losing the race must not surface as an error: the losers get the winner's id, though each
    // sent different data.
    EXPECT_EQ(errors[i], "") << i;
    EXPECT_EQ(ids[i], ids[0]) << i;
  }
  EXPECT_EQ(Count(*raw_, "SELECT count(*) FROM queue"), 1);
}

// A wiped store refuses with its own error kind, kWiped rather than kInvalid, so callers can tell
// a lost machine from a bad request.
TEST_F(EnqueueTest, RefusedAfterWipe) {
  ASSERT_TRUE(store_->WipeMachine("machine_revoked"));
  auto st =
      store_->outbox().Enqueue(c_, Mut("agent", "mcp", "issue", "update", "i1", Json{{"t", 1}}));
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), kWiped));
}

// A stuck entry ends a wait although it was not applied, while an empty state does not. For
// channels, the lists differ by principal: web is for the person only, and an unknown principal
// has none.
TEST(Final, StatesThatEndAWait) {
  for (const char* s : {"applied", "done", "stuck", "rejected", "discarded"}) EXPECT_TRUE(Final(s));
  for (const char* s : {"pending", "sending", ""}) EXPECT_FALSE(Final(s));
  EXPECT_TRUE(ViaAllowed("agent", "import"));
  EXPECT_FALSE(ViaAllowed("agent", "web"));
  EXPECT_TRUE(ViaAllowed("human", "web"));
  EXPECT_FALSE(ViaAllowed("human", "api"));
  EXPECT_FALSE(ViaAllowed("robot", "web"));
}

}  // namespace
}  // namespace kavro::replica
