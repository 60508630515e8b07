#include "replica/store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <latch>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "replica/internal/testutil.h"
#include "replica/tx.h"

namespace kavro::replica {
namespace {

using namespace testutil;
using namespace std::chrono_literals;

constexpr const char* kReplicaObjects =
    "SELECT count(*) FROM sqlite_master WHERE name IN ('replica_meta', 'sync_orgs', "
    "'sync_state', 'sync_groups', 'sync_floors', 'rows', 'rows_grp', 'rows_space', 'space_keys', "
    "'space_access', 'resolved', 'queue', 'queue_state', 'queue_target', 'queue_unsent', "
    "'uploads', "
    "'work_links')";

class StoreTest : public ::testing::Test {
 protected:
  std::string Path() const { return dir_.Join("home/cache.db"); }
  testsupport::TempDir dir_;
  base::Cancel c_;
};

TEST_F(StoreTest, OpeningANewFileCreatesTheSchemaOnce) {
  {
    auto s = MustOpen(Path());
    ASSERT_TRUE(s);
    EXPECT_EQ(*s->Meta(c_, "schema"), "2");
  }
  auto raw = Raw(Path());
  EXPECT_EQ(Count(*raw, kReplicaObjects), 17);
  Sql(*raw,
      "INSERT INTO rows(org_id, model, id, grp, principal, data) VALUES ('o', 'issue', "
      "'i', 'project:p', 'agent', '{}')");
  auto again = MustOpen(Path());
  ASSERT_TRUE(again);
  EXPECT_EQ(Count(*raw, "SELECT count(*) FROM rows"), 1);
  EXPECT_EQ(Text(*raw, "SELECT value FROM replica_meta WHERE key = 'schema'"), "2");
}

// Arranges a file holding one row of every replica table the migration looks at.
void FillReplica(base::sqlite::Querier& q) {
  Sql(q,
      "INSERT INTO rows(org_id, model, id, grp, principal, data) VALUES ('o', 'issue', 'i', "
      "'project:p', 'agent', '{}')");
  Sql(q, "INSERT INTO sync_state(principal, org_id, cursor) VALUES ('agent', 'o', 5)");
  Sql(q, "INSERT INTO sync_groups(principal, org_id, grp) VALUES ('agent', 'o', 'org:o')");
  Sql(q,
      "INSERT INTO sync_floors(principal, org_id, grp, model, floor) VALUES ('agent', 'o', "
      "'org:o', 'issue', 3)");
  Sql(q, "INSERT INTO space_keys(space_id, org_id, key) VALUES ('s', 'o', 'personal')");
  Sql(q, "INSERT INTO sync_orgs(org_id, slug, name) VALUES ('o', 'acme', 'Acme')");
  Sql(q, "INSERT INTO replica_meta(key, value) VALUES ('context_key', 'k')");
  Enqueued(q, "dev:1", "agent", "o", "pending");
}

TEST_F(StoreTest, MigrationEmptiesOnlyTheSyncedTables) {
  struct Case {
    const char* name;
    const char* arrange;  // run on the file after it was filled
  } cases[] = {
      {"older replica schema", "UPDATE replica_meta SET value = '1' WHERE key = 'schema'"},
      {"missing replica schema", "DELETE FROM replica_meta WHERE key = 'schema'"},
      {"notes cache recreated", "PRAGMA user_version = 1"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    testsupport::TempDir dir;
    std::string path = dir.Join("cache.db");
    ASSERT_TRUE(MustOpen(path));
    auto raw = Raw(path);
    FillReplica(*raw);
    Sql(*raw, tc.arrange);
    ASSERT_TRUE(MustOpen(path));
    for (const char* table : {"rows", "sync_state", "sync_groups", "sync_floors", "space_keys"}) {
      EXPECT_EQ(Count(*raw, std::string("SELECT count(*) FROM ") + table), 0) << table;
    }
    EXPECT_EQ(Count(*raw, "SELECT count(*) FROM queue"), 1);
    EXPECT_EQ(Count(*raw, "SELECT count(*) FROM sync_orgs"), 1);
    EXPECT_EQ(Text(*raw, "SELECT value FROM replica_meta WHERE key = 'context_key'"), "k");
    EXPECT_EQ(Text(*raw, "SELECT value FROM replica_meta WHERE key = 'schema'"), "2");
  }
}

// A queue of an earlier version, whose entries recorded no account, gains the column at the next
// opening; its entries keep their place and name no account, so that the first sender takes them.
TEST_F(StoreTest, AQueueWithoutAccountsGainsTheColumnAndKeepsItsEntries) {
  ASSERT_TRUE(MustOpen(Path()));
  auto raw = Raw(Path());
  Sql(*raw, "ALTER TABLE queue DROP COLUMN account");
  Enqueued(*raw, "dev:1", "agent", "o", "pending");
  auto s = MustOpen(Path());
  ASSERT_TRUE(s);
  EXPECT_EQ(Text(*raw, "SELECT account FROM queue WHERE cmid = 'dev:1'"), "");
  auto batch = s->outbox().NextBatch(c_, "agent", "https://a.example acc-ann", "o", 0, 0);
  ASSERT_TRUE(batch && *batch) << (batch ? "no batch" : batch.error().message);
  EXPECT_EQ((*batch)->items.at(0).cmid, "dev:1");
}

// Two openings of one file, as two processes make them (a daemon that a service restarts while
// `kavro logout` runs): the first is held inside its opening at a step until the second has
// opened or waits for the first's lock on the file.
class HeldOpening {
 public:
  // The first opening's steps: it stops at `hold` until Release.
  Options First(std::string hold) {
    return {.on_open_step = [this, hold = std::move(hold)](std::string_view step) {
      if (step != hold) return;
      std::unique_lock lock(mu_);
      held_ = true;
      cv_.notify_all();
      cv_.wait_for(lock, 60s, [this] { return released_; });
    }};
  }
  // The second opening's steps: it tells when it waits for a lock.
  Options Second() {
    return {.on_open_step = [this](std::string_view step) {
      if (step == "waiting") Set(waiting_);
    }};
  }
  void SecondOpened() { Set(opened_); }
  // Whether the first opening got to its step, and the second opened or waits, within a minute.
  bool WaitHeld() {
    return WaitFor([this] { return held_; });
  }
  bool WaitSecond() {
    return WaitFor([this] { return opened_ || waiting_; });
  }
  void Release() { Set(released_); }

 private:
  void Set(bool& flag) {
    std::lock_guard lock(mu_);
    flag = true;
    cv_.notify_all();
  }
  bool WaitFor(const std::function<bool()>& done) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, done);
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false, waiting_ = false, opened_ = false, released_ = false;
};

// Any number of processes may open an older file at once: each step of its upgrade is made once,
// by whoever takes the upgrade's write transaction first, and the others find it made. The first
// opening is held after it looked at the file and before it changed it, the second opens (or
// waits for it) meanwhile and then writes; both openings succeed, and what the second wrote
// stays.
TEST_F(StoreTest, TwoOpeningsOfAnOlderFileAtOnceUpgradeItOnce) {
  struct Case {
    const char* name;
    const char* arrange;  // makes the filled file older
    const char* hold;     // the step at which the first opening is held
    const char* write;    // what the second writes once it opened
    const char* kept;     // counts one row when what it wrote, and the queue entry, stayed
  } cases[] = {
      {"queue without the account column", "ALTER TABLE queue DROP COLUMN account",
       "replica checked", "UPDATE queue SET account = 'https://a.example acc-ann'",
       "SELECT count(*) FROM queue WHERE account = 'https://a.example acc-ann'"},
      {"uploads without the account column", "ALTER TABLE uploads DROP COLUMN account",
       "replica checked",
       "INSERT INTO uploads(id, org_id, issue_id, name, size, sha256, content_type, principal, "
       "via, created_at, account) VALUES ('u1', 'o', 'i', 'a.png', 1, 'x', 'image/png', 'agent', "
       "'mcp', '2026-01-01T00:00:00.000000Z', 'https://a.example acc-ann')",
       "SELECT count(*) FROM uploads JOIN queue ON cmid = 'dev:1' WHERE uploads.account = "
       "'https://a.example acc-ann'"},
      {"older replica schema", "UPDATE replica_meta SET value = '1' WHERE key = 'schema'",
       "replica checked",
       "INSERT INTO rows(org_id, model, id, grp, principal, data) VALUES ('o', 'issue', 'i2', "
       "'project:p', 'agent', '{}')",
       "SELECT count(*) FROM rows JOIN queue ON cmid = 'dev:1' WHERE rows.id = 'i2'"},
      {"older notes cache", "PRAGMA user_version = 1", "cache checked",
       "INSERT INTO space_orgs(space, org) VALUES ('s2', 'o')",
       "SELECT count(*) FROM space_orgs JOIN queue ON cmid = 'dev:1' WHERE space = 's2'"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    testsupport::TempDir dir;
    const std::string path = dir.Join("cache.db");
    ASSERT_TRUE(MustOpen(path));
    auto raw = Raw(path);
    FillReplica(*raw);
    Sql(*raw, tc.arrange);

    HeldOpening openings;
    base::Result<std::unique_ptr<Store>> first = base::Fail("not opened");
    std::thread first_thread([&] { first = Open(path, openings.First(tc.hold)); });
    ASSERT_TRUE(openings.WaitHeld());
    base::Result<std::unique_ptr<Store>> second = base::Fail("not opened");
    base::Status wrote = base::Fail("not written");
    std::thread second_thread([&] {
      second = Open(path, openings.Second());
      if (second) {
        auto r = Raw(path)->Exec(base::Cancel(), tc.write);
        wrote = r ? base::Status() : base::Fail(std::move(r.error()));
      }
      openings.SecondOpened();
    });
    EXPECT_TRUE(openings.WaitSecond());
    openings.Release();
    first_thread.join();
    second_thread.join();
    EXPECT_TRUE(first) << first.error().message;
    EXPECT_TRUE(second) << second.error().message;
    EXPECT_TRUE(wrote) << wrote.error().message;
    EXPECT_EQ(Count(*raw, tc.kept), 1);
    EXPECT_EQ(Text(*raw, "SELECT value FROM replica_meta WHERE key = 'schema'"), "2");
  }
}

TEST_F(StoreTest, ACurrentFileIsNotEmptied) {
  ASSERT_TRUE(MustOpen(Path()));
  auto raw = Raw(Path());
  FillReplica(*raw);
  ASSERT_TRUE(MustOpen(Path()));
  EXPECT_EQ(Count(*raw, "SELECT count(*) FROM rows"), 1);
  EXPECT_EQ(Count(*raw, "SELECT count(*) FROM sync_state"), 1);
}

TEST_F(StoreTest, FailedSchemaStatementIsWrapped) {
  ASSERT_TRUE(MustOpen(Path()));
  {
    auto raw = Raw(Path());
    // A table that takes the name of one of the replica's indexes.
    Sql(*raw, "DROP INDEX rows_grp");
    Sql(*raw, "CREATE TABLE rows_grp (x)");
  }
  auto s = Open(Path());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message.rfind("replica schema: ", 0), 0u) << s.error().message;
  auto raw = Raw(Path());
  Sql(*raw, "DROP TABLE rows_grp");
  EXPECT_TRUE(MustOpen(Path()));
}

TEST_F(StoreTest, EventSequenceJumpsAcrossOpenings) {
  ASSERT_TRUE(MustOpen(Path()));
  auto raw = Raw(Path());
  Sql(*raw,
      "INSERT INTO replica_meta(key, value) VALUES ('event_seq', '41') "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  {
    auto s = MustOpen(Path());
    Event e;
    e.type = kEventStatus;
    EXPECT_EQ(s->bus().Publish(e).seq, 1042);
    for (int i = 0; i < 4; ++i) s->bus().Publish(e);
    EXPECT_EQ(s->bus().Seq(), 1046);
    EXPECT_TRUE(s->Close());
    EXPECT_TRUE(s->Close());  // a second close does nothing
  }
  EXPECT_EQ(Text(*raw, "SELECT value FROM replica_meta WHERE key = 'event_seq'"), "1047");

  // Without events the number still rises by 1001; a larger stored number is kept.
  ASSERT_TRUE(MustOpen(Path())->Close());
  EXPECT_EQ(Text(*raw, "SELECT value FROM replica_meta WHERE key = 'event_seq'"), "2048");
  auto s = MustOpen(Path());
  Sql(*raw, "UPDATE replica_meta SET value = '999999' WHERE key = 'event_seq'");
  ASSERT_TRUE(s->Close());
  EXPECT_EQ(Text(*raw, "SELECT value FROM replica_meta WHERE key = 'event_seq'"), "999999");
}

TEST_F(StoreTest, UnreadableEventSequenceCountsAsZero) {
  ASSERT_TRUE(MustOpen(Path()));
  auto raw = Raw(Path());
  Sql(*raw, "UPDATE replica_meta SET value = 'x12' WHERE key = 'event_seq'");
  EXPECT_EQ(MustOpen(Path())->bus().Seq(), 1000);
}

TEST_F(StoreTest, MetaValuesAndEmptyDeletes) {
  auto s = MustOpen(Path());
  EXPECT_EQ(*s->Meta(c_, "project_folders"), "");
  ASSERT_TRUE(s->SetMeta(c_, "project_folders", "{\"a\":1}"));
  EXPECT_EQ(*s->Meta(c_, "project_folders"), "{\"a\":1}");
  ASSERT_TRUE(s->SetMeta(c_, "project_folders", ""));
  auto gone = s->Meta(c_, "project_folders");
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, "");
  auto raw = Raw(Path());
  EXPECT_EQ(Count(*raw, "SELECT count(*) FROM replica_meta WHERE key = 'project_folders'"), 0);
}

TEST_F(StoreTest, WipeFenceRefusesFencedMetaUntilResume) {
  auto s = MustOpen(Path());
  ASSERT_TRUE(s->SetMeta(c_, "project_folders", "x"));
  ASSERT_TRUE(s->WipeMachine("machine_revoked"));
  EXPECT_TRUE(s->Wiped());

  struct Case {
    const char* key;
    bool allowed;
  } cases[] = {{"revoked:agent", true},    {"revoked:human", true}, {"event_seq", true},
               {"project_folders", false}, {"context_key", false},  {"identity", false},
               {"local_device_id", false}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.key);
    auto st = s->SetMeta(c_, tc.key, "5000");
    EXPECT_EQ(bool(st), tc.allowed);
    if (!st) {
      EXPECT_TRUE(base::Is(st.error(), kWiped));
      EXPECT_EQ(st.error().message, kWipedText);
      EXPECT_EQ(*s->Meta(c_, tc.key), "");  // nothing written
    }
  }
  EXPECT_FALSE(s->DeviceID(c_));
  s->Resume();
  EXPECT_FALSE(s->Wiped());
  EXPECT_TRUE(s->SetMeta(c_, "project_folders", "y"));
}

TEST_F(StoreTest, IdentityRoundTripsAndUnreadableReadsAsZero) {
  auto s = MustOpen(Path());
  EXPECT_EQ(s->Identity(c_), Identity{});
  ASSERT_TRUE(s->UpdateIdentity(c_, [](Identity& id) {
    id.server = "https://kavro.example";
    id.machine_id = "m1";
    id.features = {"tracker", "memory"};
    id.time_zone = "Europe/Berlin";
  }));
  auto raw = Raw(Path());
  EXPECT_EQ(Text(*raw, "SELECT value FROM replica_meta WHERE key = 'identity'"),
            R"({"server":"https://kavro.example","machine_id":"m1",)"
            R"("features":["tracker","memory"],"time_zone":"Europe/Berlin"})");
  Identity got = s->Identity(c_);
  EXPECT_EQ(got.machine_id, "m1");
  EXPECT_TRUE(got.HasFeature("memory"));
  EXPECT_FALSE(got.HasFeature("Memory"));

  Sql(*raw, "UPDATE replica_meta SET value = '{broken' WHERE key = 'identity'");
  EXPECT_EQ(s->Identity(c_), Identity{});
}

TEST(Identity, DecodingIsLenient) {
  Identity id = ParseIdentity(
      R"({"Machine_ID":"m","machine_id":"exact","login":7,"features":["a",1,"b"],"extra":true})");
  EXPECT_EQ(id.machine_id, "exact");
  EXPECT_EQ(id.login, "");
  EXPECT_EQ(id.features, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ParseIdentity("[1]"), Identity{});
}

TEST(Identity, PersonFallsBackFromAgentToHumanToDefaults) {
  struct Case {
    Identity id;
    const char* want;
  } cases[] = {
      {{}, R"({"account_id":"00000000-0000-0000-0000-000000000000","login":"me","name":""})"},
      {[] {
         Identity i;
         i.human_id = "h";
         i.human_login = "hl";
         return i;
       }(),
       R"({"account_id":"h","login":"hl","name":""})"},
      {[] {
         Identity i;
         i.account_id = "a";
         i.human_id = "h";
         i.login = "al";
         i.human_login = "hl";
         i.human_name = "Human";
         return i;
       }(),
       R"({"account_id":"a","login":"al","name":"Human"})"},
  };
  for (const Case& tc : cases) EXPECT_EQ(tc.id.Person().dump(), tc.want);
}

// The person writes under its own sign-in (its server, else in an older copy the agent's), and
// is one account with the agent only when no known server or account id tells them apart.
TEST(Identity, ThePersonWritesUnderItsOwnSignIn) {
  auto identity = [](const char* server, const char* account, const char* person_server,
                     const char* person_account) {
    Identity id;
    id.server = server;
    id.account_id = account;
    id.human_id = "hu";
    id.human_server = person_server;
    id.human_account_id = person_account;
    return id;
  };
  struct Case {
    const char* name;
    Identity id;
    const char* writes_as;
    bool one_account;
  } cases[] = {
      {"a copy before the person's sign-in was recorded", identity("https://a", "acc", "", ""),
       "https://a hu", true},
      {"one account", identity("https://a", "acc", "https://a", "acc"), "https://a hu", true},
      {"another account at the same server", identity("https://a", "acc", "https://a", "bob"),
       "https://a hu", false},
      {"the agent at another server", identity("https://b", "acc", "https://a", "acc"),
       "https://a hu", false},
      {"no agent's account", identity("https://a", "", "https://a", "acc"), "https://a hu", true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(tc.id.Account(kHuman), tc.writes_as);
    EXPECT_EQ(tc.id.OneAccount(), tc.one_account);
  }
}

TEST(Identity, ACopyIsForTheSignInItRecords) {
  struct Case {
    const char* held;
    const char* signin;
    bool copy_of;
  } cases[] = {{"s1", "s1", true}, {"s1", "s2", false}, {"", "s2", true}, {"s1", "", true}};
  for (const Case& tc : cases) {
    Identity id;
    id.agent_signin = tc.held;
    EXPECT_EQ(id.CopyOf(tc.signin), tc.copy_of) << tc.held << " " << tc.signin;
  }
}

TEST_F(StoreTest, DeviceIDIsTheMachineOrOneKeptLocalID) {
  auto s = MustOpen(Path());
  auto first = s->DeviceID(c_);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 36u);
  EXPECT_EQ(*s->DeviceID(c_), *first);
  EXPECT_EQ(*s->Meta(c_, "local_device_id"), *first);
  ASSERT_TRUE(s->UpdateIdentity(c_, [](Identity& id) { id.machine_id = "machine-7"; }));
  EXPECT_EQ(*s->DeviceID(c_), "machine-7");
}

// Processes of one machine that need a device id at the same moment, none stored yet, all end
// with the one id stored first.
TEST_F(StoreTest, ConcurrentFirstDeviceIDsAgree) {
  constexpr int kStores = 3, kPerStore = 4;
  std::vector<std::unique_ptr<Store>> stores;
  for (int i = 0; i < kStores; ++i) stores.push_back(MustOpen(Path()));
  std::vector<std::string> ids(kStores * kPerStore);
  std::latch start(kStores * kPerStore);
  std::vector<std::thread> threads;
  for (int i = 0; i < kStores * kPerStore; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      auto id = stores[i % kStores]->DeviceID(base::Cancel());
      ids[i] = id ? *id : "error: " + id.error().message;
    });
  }
  for (auto& t : threads) t.join();
  auto stored = stores[0]->Meta(c_, "local_device_id");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), 36u);
  for (const std::string& id : ids) EXPECT_EQ(id, *stored);
}

// The sync engine's identity refresh and the machine registration change different members at
// the same time; neither change may be lost.
TEST_F(StoreTest, ConcurrentIdentityUpdatesKeepBothChanges) {
  auto s = MustOpen(Path());
  std::latch first_inside(1);
  std::atomic<bool> second_done{false};
  std::thread registration([&] {
    ASSERT_TRUE(s->UpdateIdentity(c_, [&](Identity& id) {
      first_inside.count_down();
      // Let the other caller run; it must wait for this change to land.
      std::this_thread::sleep_for(100ms);
      EXPECT_FALSE(second_done.load());
      id.machine_id = "m1";
    }));
  });
  first_inside.wait();
  ASSERT_TRUE(s->UpdateIdentity(c_, [](Identity& id) { id.agent_id = "a1"; }));
  second_done = true;
  registration.join();
  Identity got = s->Identity(c_);
  EXPECT_EQ(got.machine_id, "m1");
  EXPECT_EQ(got.agent_id, "a1");
}

// The sync refreshes the identity and the organisations every minute; a daemon at rest should
// not write the file for that.
TEST_F(StoreTest, ARefreshThatChangesNothingWritesNothing) {
  auto s = MustOpen(Path());
  ASSERT_TRUE(s);
  const std::vector<Org> orgs = {{"o1", "acme", "Acme", "team", "member", false},
                                 {"o2", "me", "Me", "personal", "owner", false}};
  auto set_name = [](std::string name) { return [name](Identity& id) { id.agent_name = name; }; };
  ASSERT_TRUE(s->UpdateIdentity(c_, set_name("Agent")));
  ASSERT_TRUE(s->SetOrgs(c_, orgs));
  // A space of the first organisation, whose key takes the organisation's slug.
  ASSERT_TRUE(s->Update(c_, [](Tx& tx) {
    return tx.PutServerRow("agent", "o1", "memory:s1", "memory_space",
                           {{"id", "s1"}, {"slug", "team"}, {"status", "active"}}, 1);
  }));
  auto raw = Raw(Path());
  // Another connection's commit that changed the file changes what this one reads.
  const auto version = [&] { return Count(*raw, "PRAGMA data_version"); };
  const int64_t before = version();
  ASSERT_TRUE(s->UpdateIdentity(c_, set_name("Agent")));
  ASSERT_TRUE(s->SetOrgs(c_, orgs));
  EXPECT_EQ(version(), before);
  ASSERT_TRUE(s->UpdateIdentity(c_, set_name("Agent Two")));
  EXPECT_NE(version(), before);
  const int64_t renamed = version();
  ASSERT_TRUE(s->SetOrgs(c_, {orgs[1], orgs[0]}));
  EXPECT_NE(version(), renamed);
}

// A commit of another connection, as another process makes it, writes the log before it can be
// read: AwaitWriters returns only once the transaction is over, and what it committed is read.
TEST_F(StoreTest, AwaitWritersReturnsOnceAnotherConnectionsWriteTransactionEnds) {
  auto s = MustOpen(Path());
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->AwaitWriters(c_)) << "no transaction open";
  auto raw = Raw(Path());
  ASSERT_TRUE(raw->Exec(c_, "BEGIN IMMEDIATE"));
  ASSERT_TRUE(raw->Exec(c_, "INSERT INTO replica_meta VALUES ('other', 'process')"));
  const base::Status open = s->AwaitWriters(c_.WithTimeout(200ms));
  EXPECT_FALSE(open) << "returned while the transaction was open";
  ASSERT_TRUE(raw->Exec(c_, "COMMIT"));
  const base::Status ended = s->AwaitWriters(c_);
  EXPECT_TRUE(ended) << ended.error().message;
  EXPECT_EQ(*s->Meta(c_, "other"), "process");
  ASSERT_TRUE(s->SetMeta(c_, "mine", "written")) << "the wait holds no transaction open";
  EXPECT_TRUE(s->Close());
}

TEST_F(StoreTest, LeavingAnOrganisationDropsTheRowsOfItsUnfinishedBootstrap) {
  auto s = MustOpen(Path());
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->SetOrgs(
      c_, {{"o1", "acme", "Acme", "", "", false}, {"o2", "beta", "Beta", "", "", false}}));
  ASSERT_TRUE(s->Update(c_, [](Tx& tx) -> base::Status {
    for (const char* org : {"o1", "o2"}) {
      auto st = tx.StageServerRow("agent", org, "project:p", "issue", {{"id", "i1"}});
      if (!st) return st;
    }
    return {};
  }));
  ASSERT_TRUE(s->SetOrgs(c_, {{"o1", "acme", "Acme", "", "", false}}));
  auto raw = Raw(Path());
  EXPECT_EQ(Text(*raw, "SELECT group_concat(org_id) FROM boot_rows"), "o1");
}

TEST_F(StoreTest, StateOfANeverSyncedParticipantIsEmpty) {
  auto s = MustOpen(Path());
  auto st = s->State(c_, "agent", "o1");
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(st->principal, "agent");
  EXPECT_EQ(st->org_id, "o1");
  EXPECT_FALSE(st->cursor);
  EXPECT_TRUE(st->schema_hashes.empty());
  EXPECT_TRUE(st->groups.empty());
  EXPECT_TRUE(st->floors.empty());
  EXPECT_EQ(SyncStateJSON(*st),
            R"({"principal":"agent","org_id":"o1","cursor":null,"schema_hashes":{},)"
            R"("groups":[],"floors":{}})");
}

TEST(Models, CatalogueAndGroupKinds) {
  EXPECT_TRUE(IsTracker("issue"));
  EXPECT_FALSE(IsTracker("memory_note"));
  EXPECT_TRUE(KnownModel("memory_note"));
  EXPECT_TRUE(KnownModel("account_settings"));
  EXPECT_TRUE(KnownModel("preferences"));
  EXPECT_FALSE(KnownModel("unknown"));
  EXPECT_EQ(GroupKind("memory:123e4567"), "memory");
  EXPECT_EQ(GroupKind("plain"), "plain");
  EXPECT_EQ(GroupKind("a:b:c"), "a");
  EXPECT_TRUE(ValidPrincipal("agent"));
  EXPECT_FALSE(ValidPrincipal("Agent"));
}

}  // namespace
}  // namespace kavro::replica
