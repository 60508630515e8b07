#include "syncer/engine.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include "attach/attach.h"
#include "base/defer.h"
#include "base/sqlite.h"
#include "credstore/refusing_testutil.h"
#include "fakeserver/fakeserver_testutil.h"
#include "fsutil/fsutil.h"
#include "replica/mutation.h"
#include "replica/outbox.h"
#include "syncer/syncer_testutil.h"
#include "testsupport/nothreads.h"
#include "testsupport/rerun.h"
#include "testsupport/tempdir.h"

namespace kavro::syncer {
namespace {

using serverapi::BackoffDelay;
using serverapi::MeAnswer;
using serverapi::ProblemError;
using serverapi::SignInForTest;

using fakeserver::JSONAnswer;
using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr auto kWait = Rig::kWait;

TEST(BackoffDelay, DoublesFromTwoSecondsUpToItsCap) {
  struct Case {
    int failures;
    seconds cap, max_backoff, want;
  } cases[] = {
      {1, seconds(30), seconds(0), seconds(2)},     {2, seconds(30), seconds(0), seconds(4)},
      {4, seconds(30), seconds(0), seconds(16)},    {5, seconds(30), seconds(0), seconds(30)},
      {6, seconds(120), seconds(0), seconds(64)},   {7, seconds(120), seconds(0), seconds(120)},
      {20, seconds(600), seconds(0), seconds(256)}, {3, seconds(60), seconds(10), seconds(8)},
      {4, seconds(60), seconds(10), seconds(10)},   {9, seconds(30), seconds(100), seconds(30)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BackoffDelay(c.failures, c.cap, c.max_backoff), c.want)
        << c.failures << " failures, cap " << c.cap.count();
  }
}

TEST(RawOr, KeepsAProblemWithACodeAndBuildsTheRest) {
  struct Case {
    int status;
    std::string body, code, want;
  } cases[] = {
      {403, R"({"code":"nope","title":"No"})", "nope", R"({"code":"nope","title":"No"})"},
      {500, "oops", "",
       R"({"type":"about:blank","title":"Internal Server Error","status":500,"code":"http_500"})"},
      {422, R"({"code":null})", "",
       R"({"type":"about:blank","title":"Unprocessable Entity","status":422,"code":"http_422"})"},
      {799, "", "", R"({"type":"about:blank","title":"","status":799,"code":"http_799"})"},
  };
  for (const Case& c : cases) {
    ProblemError p{.status = c.status, .code = c.code, .raw = c.body};
    if (auto doc = base::json::Parse(c.body); doc && doc->is_object()) p.problem = *doc;
    EXPECT_EQ(RawOr(p), c.want) << c.body;
  }
}

std::string Applied(const std::string& cmid) {
  return json{{"protocol", 1},
              {"results",
               {{{"client_mutation_id", cmid},
                 {"status", "applied"},
                 {"model", "issue"},
                 {"version", 1},
                 {"sync_id", 7}}}}}
      .dump();
}

TEST(Engine, PostsAQueuedMutationAndStoresItsResult) {
  Rig r;
  const std::string cmid = r.Enqueue();
  r.fake_->Script("POST /v1/sync/mutate", JSONAnswer(200, Applied(cmid)));
  r.StartEngine();
  const replica::MutationState st = r.WaitForState(cmid, replica::kStateApplied);
  EXPECT_EQ(json::parse(st.result.value_or("null"))["sync_id"], 7);
  EXPECT_TRUE(r.engine_->Active("agent"));
  EXPECT_FALSE(r.engine_->Active("human"));
  EXPECT_TRUE(r.engine_->Online());

  auto posts = r.fake_->RequestsTo("/v1/sync/mutate");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].headers.Get("X-Kavro-Org"), "o1");
  EXPECT_EQ(posts[0].headers.Get("X-Kavro-Via"), "cli");
  EXPECT_EQ(posts[0].headers.Get("Authorization"), "Bearer " + r.signin_.tokens.access_token);
  const json body = json::parse(posts[0].body);
  EXPECT_EQ(body["protocol"], 1);
  EXPECT_EQ(body["device_id"], "m1");
  EXPECT_EQ(body["mutations"][0]["data"]["title"], "Sync me");

  // The identity and the organisations of the answer are stored.
  // The organisations are stored after the identity.
  ASSERT_TRUE(Rig::WaitFor([&] {
    auto orgs = r.store_->Orgs(r.c_);
    return orgs && !orgs->empty();
  }));
  const replica::Identity id = r.store_->Identity(r.c_);
  EXPECT_EQ(id.agent_id, "ag1");
  EXPECT_EQ(id.agent_name, "Agent One");
  EXPECT_EQ(id.agent_scopes, R"(["memory"])");
  EXPECT_EQ(id.personal_org_id, "o1");
  auto orgs = r.store_->Orgs(r.c_);
  ASSERT_TRUE(orgs);
  ASSERT_EQ(orgs->size(), 1u);
  EXPECT_EQ((*orgs)[0].slug, "one");

  // A later write goes out on a kick, not after a poll interval.
  const std::string second = r.Enqueue();
  r.fake_->Script("POST /v1/sync/mutate", JSONAnswer(200, Applied(second)));
  r.engine_->Kick("agent");
  r.WaitForState(second, replica::kStateApplied);
}

// One batch of megabytes leaves the heap far larger than the daemon needs at rest: the send loop
// trims it once it is idle after it, also when it was idle just before it.
TEST(Engine, TheHeapIsTrimmedWhenTheLoopIsIdleAfterABatchOfMegabytes) {
  Rig r;
  std::atomic<int> trims{0};
  r.StartEngine([&](Options& o) { o.trim_heap = [&] { ++trims; }; });
  const std::string small = r.Enqueue();
  r.fake_->Script("POST /v1/sync/mutate", JSONAnswer(200, Applied(small)));
  r.engine_->Kick("agent");
  r.WaitForState(small, replica::kStateApplied);
  const std::string large = r.Enqueue(std::string(2 << 20, 'x'));
  r.fake_->Script("POST /v1/sync/mutate", JSONAnswer(200, Applied(large)));
  r.engine_->Kick("agent");
  r.WaitForState(large, replica::kStateApplied);
  EXPECT_TRUE(Rig::WaitFor([&] { return trims.load() > 0; }));
}

TEST(Engine, RecordsEachRefusalOfABatch) {
  struct Case {
    std::string name;
    fakeserver::Answer answer;
    std::string_view state;
    std::string error;  // the entry's stored problem
    std::string left;   // the refusal for which the organisation was left; "" for none
  } cases[] = {
      {"unexplained problem", JSONAnswer(500, "oops"), replica::kStatePending,
       R"({"type":"about:blank","title":"Internal Server Error","status":500,"code":"http_500"})",
       ""},
      {"busy", JSONAnswer(409, R"({"code":"batch_in_progress"})"), replica::kStatePending,
       replica::ProblemBatchInProgress, ""},
      {"not a member", JSONAnswer(403, R"({"code":"not_a_member","title":"Gone"})"),
       replica::kStateRejected, replica::ProblemNotAMember, "not_a_member"},
      {"organisation not allowed", JSONAnswer(403, R"({"code":"org_not_allowed"})"),
       replica::kStateRejected, replica::ProblemOrgNotAllowed, "org_not_allowed"},
      {"another refusal", JSONAnswer(403, R"({"code":"forbidden"})"), replica::kStatePending,
       R"({"code":"forbidden"})", ""},
  };
  cases[1].answer.headers.Set("Retry-After", "30");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    // The identity names only the organisation "o1", which the fallback lists.
    r.fake_->Script("GET /v1/me", JSONAnswer(200, json{{"org_id", "o1"}}.dump()));
    ASSERT_TRUE(r.store_->SetOrgs(r.c_, {{.id = "o1", .slug = "one", .name = "One"}}));
    r.fake_->Script("POST /v1/sync/mutate", c.answer);
    const std::string cmid = r.Enqueue();
    r.StartEngine();
    ASSERT_TRUE(r.fake_->WaitForRequests("/v1/sync/mutate", 1, kWait));
    r.WaitForState(cmid, c.state, c.error);
    // The log line follows the transaction that rejected the entry.
    if (c.left.empty()) {
      EXPECT_FALSE(r.Logged("in organization o1; its copy is wiped"));
    } else {
      EXPECT_TRUE(Rig::WaitFor(
          [&] { return r.Logged(c.left + " in organization o1; its copy is wiped"); }));
    }
    EXPECT_TRUE(r.engine_->Active("agent"));
  }
}

// A write the replica refuses (a trigger stands for a full disk) leaves a line in the log, and
// the engine goes on.
TEST(Engine, LogsAStoreWriteItCannotMake) {
  struct Case {
    std::string name;
    std::vector<std::string> sql;  // run on the replica after an entry is queued
    fakeserver::Answer mutate;
    std::string logged;
  } cases[] = {
      {"entries left sending",
       {"UPDATE queue SET state = 'sending'",
        "CREATE TRIGGER refuse BEFORE UPDATE ON queue WHEN OLD.state = 'sending' BEGIN SELECT "
        "RAISE(ABORT, 'refused'); END"},
       JSONAnswer(200, R"({"results":[]})"),
       "sync: returning unsent entries to the queue: refused"},
      {"finished entries",
       {"UPDATE queue SET state = 'done', finished_at = 0",
        "CREATE TRIGGER refuse BEFORE DELETE ON queue BEGIN SELECT RAISE(ABORT, 'refused'); END"},
       JSONAnswer(200, R"({"results":[]})"),
       "sync: clearing finished entries: refused"},
      {"the mark of an ended session",
       {"CREATE TRIGGER refuse BEFORE INSERT ON replica_meta WHEN NEW.key LIKE 'revoked:%' BEGIN "
        "SELECT RAISE(ABORT, 'refused'); END"},
       JSONAnswer(401, R"({"code":"token_revoked"})"),
       "sync agent: marking the session ended: refused"},
      {"the rejections of a left organisation",
       {"CREATE TRIGGER refuse BEFORE UPDATE ON queue WHEN NEW.state = 'rejected' BEGIN SELECT "
        "RAISE(ABORT, 'refused'); END"},
       JSONAnswer(403, R"({"code":"not_a_member"})"),
       "sync agent: not_a_member in organization o1; wiping its copy failed: refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.fake_->Script("GET /v1/me", JSONAnswer(200, json{{"org_id", "o1"}}.dump()));
    ASSERT_TRUE(r.store_->SetOrgs(r.c_, {{.id = "o1", .slug = "one", .name = "One"}}));
    r.fake_->Script("POST /v1/sync/mutate", c.mutate);
    r.Enqueue();
    {
      auto db = base::sqlite::Pool::OpenWriter(r.home_.Join("cache.db"));
      ASSERT_TRUE(db) << db.error().message;
      for (const std::string& sql : c.sql) {
        auto done = (*db)->Exec(base::Cancel(), sql);
        ASSERT_TRUE(done) << done.error().message;
      }
    }
    r.StartEngine();
    EXPECT_TRUE(Rig::WaitFor([&] { return r.Logged(c.logged); })) << c.logged;
  }
}

TEST(Engine, ReKeysABatchTheServerTiesToAnotherDevice) {
  Rig r;
  const std::string cmid = r.Enqueue();
  ASSERT_TRUE(cmid.starts_with("m1:"));
  const std::string rekeyed = "m2" + cmid.substr(2);
  // The identity names the machine "m2"; the answer waits until it is stored.
  r.fake_->Script("GET /v1/me", JSONAnswer(200, [] {
                    json me = json::parse(MeAnswer());
                    me["machine_id"] = "m2";
                    return me.dump();
                  }()));
  fakeserver::Answer mismatch = JSONAnswer(403, R"({"code":"device_mismatch"})");
  const base::Cancel identity_stored;
  mismatch.gate = identity_stored;
  r.fake_->ScriptOnce("POST /v1/sync/mutate", mismatch);
  r.fake_->Script("POST /v1/sync/mutate", JSONAnswer(200, Applied(rekeyed)));
  r.StartEngine([&](Options& o) {
    o.on_identity = [identity_stored](const base::Cancel&, const replica::Principal&,
                                      const serverapi::Client&) { identity_stored.Stop(); };
  });
  r.WaitForState(rekeyed, replica::kStateApplied);
  const auto posts = r.Posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0], std::vector<std::string>{cmid});
  EXPECT_EQ(posts[1], std::vector<std::string>{rekeyed});
}

TEST(Engine, AStuckBatchDoesNotSpin) {
  Rig r;
  // The server keeps saying the device is wrong, but the machine's device id is the same.
  r.fake_->Script("POST /v1/sync/mutate", JSONAnswer(403, R"({"code":"device_mismatch"})"));
  r.Enqueue();
  constexpr auto kBackoff = milliseconds(200);
  const auto started = base::Clock::now();
  r.StartEngine([&](Options& o) { o.max_backoff = kBackoff; });
  // A back-off before every post after the first: six posts take five of them. Two of those may
  // be cut short by the engine's own wake-ups (coming online, say); a loop without one takes
  // milliseconds.
  ASSERT_TRUE(r.fake_->WaitForRequests("/v1/sync/mutate", 6, kWait));
  EXPECT_GE(base::Clock::now() - started, 3 * kBackoff);
}

// The log lines of the rig's engine that hold `text`.
size_t CountLogged(Rig& r, std::string_view text) {
  std::lock_guard<std::mutex> lock(r.log_mu_);
  return std::count_if(r.log_.begin(), r.log_.end(), [&](const std::string& line) {
    return line.find(text) != std::string::npos;
  });
}

// Reloads the engine and waits until a reconcile that began after the call is over, or the
// agent's runner runs again (which the caller looks for). While the copy is wiped, each pass of
// the main loop ends in a clean-up of old entries that the replica refuses and the engine logs.
// The first such line after a reload may come from a pass already under way; one after a second
// reload only from a pass that began after the first.
void ReconcileAgain(Rig& r) {
  constexpr std::string_view kPassEnd = "sync: clearing finished entries: ";
  for (int reload = 0; reload < 2; ++reload) {
    const size_t seen = CountLogged(r, kPassEnd);
    r.engine_->Reload();
    ASSERT_TRUE(Rig::WaitFor([&] {
      return CountLogged(r, kPassEnd) > seen || r.engine_->Active("agent");
    })) << "no pass after reload "
        << reload + 1;
  }
}

TEST(Engine, ARevokedMachineIsWipedAndItsSessionNotStartedAgain) {
  Rig r;
  const std::string cmid = r.Enqueue();
  r.fake_->Script("POST /v1/sync/mutate", JSONAnswer(401, R"({"code":"machine_revoked"})"));
  r.StartEngine();
  ASSERT_TRUE(
      Rig::WaitFor([&] { return r.Logged("sync: this machine was revoked; its copy is wiped"); }));
  ASSERT_TRUE(Rig::WaitFor([&] { return !r.engine_->Active("agent"); }));
  EXPECT_TRUE(r.store_->Wiped());
  auto mark = r.store_->Meta(r.c_, "revoked:agent");
  ASSERT_TRUE(mark);
  EXPECT_EQ(*mark, auth::SignInMark(r.signin_.session));
  // Still refused after a reconcile; a new sign-in starts the runner again.
  ASSERT_NO_FATAL_FAILURE(ReconcileAgain(r));
  EXPECT_FALSE(r.engine_->Active("agent"));
  r.fake_->Script("POST /v1/sync/mutate", JSONAnswer(200, R"({"results":[]})"));
  r.signin_ = SignInForTest(*r.fake_, r.home_.path());
  r.engine_->Reload();
  ASSERT_TRUE(Rig::WaitFor([&] { return r.engine_->Active("agent"); }));
  EXPECT_FALSE(r.store_->Wiped());
}

// The answer of GET /v1/me for a second account, "acc2", whose agent "ag2" on the machine "m2"
// belongs to the organisation `org` only.
std::string SecondAccountMe(const std::string& org) {
  return json{{"actor", {{"type", "agent"}, {"id", "ag2"}, {"name", "Agent Two"}}},
              {"org_id", org},
              {"account_id", "acc2"},
              {"machine_id", "m2"},
              {"scopes", {"memory"}},
              {"orgs", {{{"id", org}, {"slug", "two"}, {"name", "Two"}, {"kind", "personal"}}}}}
      .dump();
}

// Queues an issue of the participant (the agent unless named) in the organisation.
std::string QueueIn(Rig& r, const std::string& org, const std::string& title,
                    const std::string& principal = "agent") {
  replica::NewMutation m{.principal = principal,
                         .org_id = org,
                         .model = "issue",
                         .op = "insert",
                         .data = json{{"title", title}},
                         .via = principal == "agent" ? "mcp" : "web"};
  auto st = r.store_->outbox().Enqueue(r.c_, std::move(m));
  EXPECT_TRUE(st) << st.error().message;
  return st ? st->client_mutation_id : "";
}

// Queues an issue of the participant (the agent unless named) in the organisation and wakes its
// send loop.
std::string EnqueueIn(Rig& r, const std::string& org, const std::string& title,
                      const std::string& principal = "agent") {
  std::string cmid = QueueIn(r, org, title, principal);
  r.engine_->Kick(principal);
  return cmid;
}

// Writes queued under one account while its server is out of reach, then a sign-in to another
// account, at another server or at the same one with the organisation in common: the second
// account's sign-in neither sends them nor rejects them, and they reach the first account's
// server once it signs in again.
TEST(Engine, WritesQueuedUnderOneAccountWaitForItsNextSignIn) {
  struct Case {
    const char* name;
    bool same_server;
  } cases[] = {{"another server", false}, {"the same server, the organisation shared", true}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Rig r;
    // The first account's posts are cut until it signs in again, also one still on its way when
    // the second signs in.
    fakeserver::Answer cut;
    cut.drop = true;
    r.fake_->ScriptFor("POST /v1/sync/mutate", "acct-1", cut);
    r.StartEngine([](Options& o) { o.max_backoff = milliseconds(200); });
    ASSERT_TRUE(Rig::WaitFor([&] { return r.store_->Identity(r.c_).account_id == "acc1"; }));
    const std::vector<std::string> first = {EnqueueIn(r, "o1", "one"), EnqueueIn(r, "o1", "two")};

    std::unique_ptr<fakeserver::Server> elsewhere;
    fakeserver::Server* second_server = r.fake_.get();
    if (!tc.same_server) {
      elsewhere = fakeserver::StartForTest();
      ASSERT_TRUE(elsewhere);
      second_server = elsewhere.get();
    }
    const std::string org = tc.same_server ? "o1" : "o2";
    second_server->Script("GET /v1/me", JSONAnswer(200, SecondAccountMe(org)));
    r.signin_ = SignInForTest(*second_server, r.home_.path(), false, 3600, {.subject = "acct-2"});
    const std::string second_token = "Bearer " + r.signin_.tokens.access_token;
    r.engine_->Reload();
    ASSERT_TRUE(Rig::WaitFor([&] { return r.store_->Identity(r.c_).account_id == "acc2"; }));
    // Once the second account's own write is applied, its send loop has passed over every
    // organisation with due entries at least once.
    r.WaitForState(EnqueueIn(r, org, "three"), replica::kStateApplied);
    for (const std::string& cmid : first) {
      auto st = r.store_->outbox().StateOf(r.c_, cmid);
      ASSERT_TRUE(st);
      EXPECT_EQ(st->state, "pending") << cmid;
    }
    // They are not the second account's: the daemon's sync status does not count them as its
    // unsent writes.
    auto counts = r.store_->outbox().CountsByPrincipal(r.c_);
    ASSERT_TRUE(counts);
    EXPECT_EQ((*counts)["agent"].unsent, 0);
    for (const fakeserver::LoggedRequest& post : second_server->RequestsTo("/v1/sync/mutate")) {
      if (post.headers.Get("Authorization") != second_token) continue;
      for (const std::string& cmid : first) {
        EXPECT_EQ(post.body.find(cmid), std::string::npos) << cmid << " went to the second account";
      }
    }

    r.fake_->Script("GET /v1/me", JSONAnswer(200, MeAnswer()));
    r.fake_->Unscript("POST /v1/sync/mutate");
    r.signin_ = SignInForTest(*r.fake_, r.home_.path());
    r.engine_->Reload();
    for (const std::string& cmid : first) r.WaitForState(cmid, replica::kStateApplied);
    r.StopEngine();
  }
}

// The answer of GET /v1/me for the person of the account "acc1", signed in through the app.
std::string PersonMe() {
  return json{{"actor", {{"type", "user"}, {"id", "hu1"}, {"name", "Ann"}}},
              {"org_id", "o1"},
              {"account_id", "acc1"},
              {"login", "ann"},
              {"orgs", {{{"id", "o1"}, {"slug", "one"}, {"name", "One"}, {"kind", "personal"}}}}}
      .dump();
}

// Signs the person of "acc1" in (the subject "person-1", its sign-in into `person`) and starts the
// engine with it, until both participants' identities are in.
void StartWithThePerson(Rig& r, serverapi::TestSignIn& person,
                        const std::function<void(Options&)>& tweak = {}) {
  person = SignInForTest(*r.fake_, r.home_.path(), true, 3600, {.subject = "person-1"});
  r.fake_->ScriptFor("GET /v1/me", "person-1", JSONAnswer(200, PersonMe()));
  r.StartEngine([&](Options& o) {
    o.human = person.manager;
    o.max_backoff = milliseconds(200);
    if (tweak) tweak(o);
  });
  ASSERT_TRUE(Rig::WaitFor([&] {
    const replica::Identity id = r.store_->Identity(r.c_);
    return id.account_id == "acc1" && id.human_account_id == "acc1";
  }));
}

// The person and the agent signed in to one account; the person writes while the server takes no
// writes, then the agent signs in to another account, at another server or at the same one, and
// the person writes once more. None of the person's writes is rejected or recorded under the
// agent's server: each goes under the person's own sign-in to its server, and the person's
// sign-in syncs none of the other account's organisations, whose list the person's refusal there
// leaves as it is.
TEST(Engine, ThePersonsWritesReachItsAccountWhileTheAgentIsSignedInToAnother) {
  struct Case {
    const char* name;
    bool same_server;
  } cases[] = {{"another server", false}, {"the same server", true}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Rig r;
    fakeserver::Answer cut;
    cut.drop = true;
    r.fake_->Script("POST /v1/sync/mutate", cut);
    serverapi::TestSignIn person;
    ASSERT_NO_FATAL_FAILURE(StartWithThePerson(r, person));
    auto write = [&](const std::string& title) { return EnqueueIn(r, "o1", title, "human"); };
    std::vector<std::string> writes = {write("one"), write("two")};

    std::unique_ptr<fakeserver::Server> elsewhere;
    fakeserver::Server* second_server = r.fake_.get();
    if (!tc.same_server) {
      elsewhere = fakeserver::StartForTest();
      ASSERT_TRUE(elsewhere);
      second_server = elsewhere.get();
    }
    second_server->Script("GET /v1/me", JSONAnswer(200, SecondAccountMe("o2")));
    r.signin_ = SignInForTest(*second_server, r.home_.path(), false, 3600, {.subject = "acct-2"});
    r.engine_->Reload();
    ASSERT_TRUE(Rig::WaitFor([&] {
      auto orgs = r.store_->Orgs(r.c_);
      return orgs && orgs->size() == 1 && (*orgs)[0].id == "o2";
    }));
    writes.push_back(write("three"));
    r.fake_->Unscript("POST /v1/sync/mutate");
    for (const std::string& cmid : writes) r.WaitForState(cmid, replica::kStateApplied);

    auto pool = base::sqlite::Pool::OpenReader(r.home_.Join("cache.db"));
    ASSERT_TRUE(pool) << pool.error().message;
    for (const std::string& cmid : writes) {
      std::string account;
      ASSERT_TRUE((*pool)->QueryRow(r.c_, "SELECT account FROM queue WHERE cmid = ?", {cmid},
                                    [&](const base::sqlite::Row& row) { account = row.Text(0); }));
      EXPECT_EQ(account, r.fake_->URL() + " hu1") << cmid;
    }
    const std::string person_token = "Bearer " + person.tokens.access_token;
    std::set<std::string> posted;
    for (const fakeserver::LoggedRequest& post : r.fake_->RequestsTo("/v1/sync/mutate")) {
      if (post.headers.Get("Authorization") != person_token) continue;
      for (const std::string& cmid : writes) {
        if (post.body.find(cmid) != std::string::npos) posted.insert(cmid);
      }
    }
    EXPECT_EQ(posted, std::set<std::string>(writes.begin(), writes.end()));
    for (const fakeserver::LoggedRequest& req : r.fake_->Requests()) {
      if (req.headers.Get("Authorization") != person_token) continue;
      EXPECT_NE(req.headers.Get("X-Kavro-Org"), "o2") << req.target;
    }

    // A write of the person into the other account's organisation, which the person's server
    // refuses as not the person's: rejected, and the organisation stays in that account's list.
    r.fake_->sync().RefuseMutations("o2", 403, "not_a_member");
    const std::string foreign = EnqueueIn(r, "o2", "elsewhere", "human");
    ASSERT_FALSE(foreign.empty());
    r.WaitForState(foreign, replica::kStateRejected);
    auto orgs = r.store_->Orgs(r.c_);
    ASSERT_TRUE(orgs);
    ASSERT_EQ(orgs->size(), 1u);
    EXPECT_EQ((*orgs)[0].id, "o2");
    r.StopEngine();
  }
}

// The person and the agent signed in to one account, whose server takes no writes; the person
// queues writes and stages an upload. The agent signs in to another account at another server,
// which revokes the machine. That server's revocation ends the agent's sign-in and wipes the
// copy, which was its account's, but the person's sign-in, writes and upload are the first
// account's: they stay, and reach the first account's server once it takes them again. (Posts
// dropped while the server answers the person's sync are the writes' own failures, each waiting
// the longest retry delay: short here.)
TEST(Engine, ARevocationByAnotherAccountsServerKeepsThePersonsWrites) {
  Rig r(replica::Options{.retry_backoff = [](int) { return milliseconds(20); }});
  fakeserver::Answer cut;
  cut.drop = true;
  r.fake_->Script("POST /v1/sync/mutate", cut);
  r.fake_->Script("POST /v1/attachments", cut);
  serverapi::TestSignIn person;
  ASSERT_NO_FATAL_FAILURE(StartWithThePerson(r, person));
  const std::vector<std::string> writes = {QueueIn(r, "o1", "one", "human"),
                                           QueueIn(r, "o1", "two", "human")};
  for (const std::string& cmid : writes) ASSERT_FALSE(cmid.empty());
  r.engine_->Kick("human");
  auto staged = attach::Stage(
      r.c_, *r.store_, r.home_.path(), "bytes",
      {.org_id = "o1", .issue_id = "i1", .name = "notes.txt", .principal = "human", .via = "web"});
  ASSERT_TRUE(staged) << staged.error().message;

  auto elsewhere = fakeserver::StartForTest();
  ASSERT_TRUE(elsewhere);
  elsewhere->Script("GET /v1/me", JSONAnswer(200, SecondAccountMe("o2")));
  r.signin_ = SignInForTest(*elsewhere, r.home_.path(), false, 3600, {.subject = "acct-2"});
  r.engine_->Reload();
  ASSERT_TRUE(Rig::WaitFor([&] { return r.store_->Identity(r.c_).account_id == "acc2"; }));
  elsewhere->Script("POST /v1/sync/mutate", JSONAnswer(401, R"({"code":"machine_revoked"})"));
  EnqueueIn(r, "o2", "refused");
  ASSERT_TRUE(Rig::WaitFor([&] { return r.Logged("sync: this machine was revoked"); }));
  ASSERT_TRUE(Rig::WaitFor([&] { return !r.engine_->Active("agent"); }));
  EXPECT_EQ(r.signin_.manager->Ended(), "machine_revoked");

  EXPECT_TRUE(r.engine_->Active("human"));
  EXPECT_EQ(person.manager->Ended(), "");
  auto upload = r.store_->uploads().Get(r.c_, staged->id);
  ASSERT_TRUE(upload) << "the person's upload went with the wipe";
  EXPECT_EQ(upload->account, r.fake_->URL() + " hu1");
  r.fake_->Unscript("POST /v1/sync/mutate");
  for (const std::string& cmid : writes) r.WaitForState(cmid, replica::kStateApplied);
  r.StopEngine();
}

// Signed in to one account, whose copy holds an issue, the agent signs out and the person's sync
// takes the account's groups up and fetches their rows anew; then the agent signs in to the same
// account again, its groups at their old cursors, and the person gives the groups up. The rows
// stay in the copy: they go over to the agent, which holds their groups, instead of going, as
// nothing would fetch them again. The participants' staged uploads to the issue stay as well.
TEST(Engine, ASignInAgainAfterASignOutKeepsTheRowsThePersonFetchedMeanwhile) {
  Rig r;
  r.fake_->Script("POST /v1/attachments", fakeserver::Answer{.drop = true});
  r.fake_->sync().AddChange("o1", {.group = "project:p1",
                                   .op = "insert",
                                   .model = "issue",
                                   .id = "i1",
                                   .row = R"({"id":"i1","project_id":"p1","title":"Live"})"});
  serverapi::TestSignIn person;
  ASSERT_NO_FATAL_FAILURE(
      StartWithThePerson(r, person, [](Options& o) { o.poll_interval = milliseconds(50); }));
  auto owner = [&]() -> std::string {
    auto pool = base::sqlite::Pool::OpenReader(r.home_.Join("cache.db"));
    if (!pool) return "?";
    std::string who;
    (void)(*pool)->QueryRow(r.c_, "SELECT principal FROM rows WHERE id = 'i1' AND data IS NOT NULL",
                            {}, [&](const base::sqlite::Row& row) { who = row.Text(0); });
    return who;
  };
  ASSERT_TRUE(Rig::WaitFor([&] { return owner() == "agent"; }));
  std::vector<std::string> uploads;
  for (const char* who : {"agent", "human"}) {
    auto staged = attach::Stage(r.c_, *r.store_, r.home_.path(), who,
                                {.org_id = "o1",
                                 .issue_id = "i1",
                                 .name = std::string(who) + ".txt",
                                 .principal = who,
                                 .via = "mcp"});
    ASSERT_TRUE(staged) << staged.error().message;
    uploads.push_back(staged->id);
  }

  ASSERT_TRUE(std::filesystem::remove(r.signin_.manager->SessionPath()));
  r.engine_->Reload();
  ASSERT_TRUE(Rig::WaitFor([&] { return owner() == "human"; })) << "the person took nothing up";

  r.signin_ = SignInForTest(*r.fake_, r.home_.path());
  r.engine_->Reload();
  ASSERT_TRUE(Rig::WaitFor([&] { return owner() == "agent"; })) << owner();
  // A later change reaches the copy: the agent's stream has passed since.
  r.fake_->sync().AddChange("o1", {.group = "project:p1",
                                   .op = "insert",
                                   .model = "issue",
                                   .id = "i2",
                                   .row = R"({"id":"i2","project_id":"p1","title":"Later"})"});
  r.engine_->SyncNow();
  ASSERT_TRUE(Rig::WaitFor([&] { return r.store_->Row(r.c_, "issue", "i2").has_value(); }));
  EXPECT_TRUE(r.store_->Row(r.c_, "issue", "i1").has_value()) << "the issue left the copy";
  for (const std::string& id : uploads) {
    EXPECT_TRUE(r.store_->uploads().Get(r.c_, id)) << id;
  }
  r.StopEngine();
}

// The agent signs out during a first sync of the account's organisation, the person signed in to
// the same account: between two parts of the agent's move-in, or of the person's, which keeps
// only its own groups while the agent runs. The rows the agent's move-in kept and stored unseen go
// at once, with its entry, not at the daemon's next start. The person's bootstrap under way keeps
// the groups it began with, and the person then takes up the organisation's issues at once and
// whole: no reader sees some of them only, and no group is recorded as held without its rows.
TEST(Engine, TheAgentsSignOutDuringAMoveInLeavesNothingOfItAndThePersonTheWholeOrganisation) {
  constexpr int kIssues = 1200;
  // The person's own rows: more than a bootstrap moves in whole, so that its move-in has parts.
  constexpr int kNotifications = 600;
  for (const char* during : {"agent", "human"}) {
    SCOPED_TRACE(std::string("during the move-in of the ") + during);
    Rig r;
    for (const char* project : {"p1", "p2"}) {
      for (int i = 0; i < kIssues / 2; ++i) {
        const std::string id = std::string(project) + "-i" + std::to_string(i);
        r.fake_->sync().AddChange(
            "o1",
            {.group = std::string("project:") + project,
             .op = "insert",
             .model = "issue",
             .id = id,
             .row = json{{"id", id}, {"project_id", project}, {"title", "Issue " + id}}.dump()});
      }
    }
    for (int i = 0; i < kNotifications; ++i) {
      const std::string id = "nt" + std::to_string(i);
      r.fake_->sync().AddChange("o1", {.group = "user:hu1",
                                       .op = "insert",
                                       .model = "notification",
                                       .id = id,
                                       .row = json{{"id", id}, {"user_id", "hu1"}}.dump()});
    }
    const auto shown = [&]() -> int64_t {
      auto issues = r.store_->LocalsOf(r.c_, "issue");
      return issues ? static_cast<int64_t>(issues->size()) : -1;
    };
    const auto left = [&] {
      auto pool = base::sqlite::Pool::OpenReader(r.home_.Join("cache.db"));
      int64_t n = -1;
      if (pool) {
        (void)(*pool)->QueryRow(
            r.c_,
            "SELECT (SELECT count(*) FROM arrivals WHERE principal = 'agent') + "
            "(SELECT count(*) FROM boot_rows WHERE principal = 'agent') + "
            "(SELECT count(*) FROM rows WHERE principal = 'agent')",
            {}, [&](const base::sqlite::Row& row) { n = row.Int(0); });
      }
      return n;
    };
    std::atomic<bool> signed_out{false};
    size_t fetched_before = 0;  // the bootstrap requests before the agent signed out
    std::vector<int64_t> seen;  // the issues shown after each part of a move-in
    std::mutex seen_mu;
    serverapi::TestSignIn person;
    ASSERT_NO_FATAL_FAILURE(StartWithThePerson(r, person, [&](Options& o) {
      o.move_in_part_rows = 500;
      o.after_each_part = [&](const replica::Principal& who, const base::Cancel& c) {
        {
          std::lock_guard lock(seen_mu);
          seen.push_back(shown());
        }
        if (who != during || signed_out.exchange(true)) return base::Status();
        fetched_before = r.fake_->RequestsTo("/v1/sync/bootstrap").size();
        EXPECT_TRUE(std::filesystem::remove(r.signin_.manager->SessionPath()));
        r.engine_->Reload();
        if (who == "agent") {
          // Stopped by the sign-out before its next part.
          (void)c.SleepFor(Rig::kWait);
          return c.Check();
        }
        // The person's move-in goes on once the agent is stopped.
        EXPECT_TRUE(Rig::WaitFor([&] { return !r.engine_->Active("agent"); }));
        return base::Status();
      };
    }));
    ASSERT_TRUE(Rig::WaitFor([&] { return signed_out.load() && !r.engine_->Active("agent"); }));
    EXPECT_TRUE(Rig::WaitFor([&] { return left() == 0; })) << left() << " rows of the agent left";
    EXPECT_TRUE(Rig::WaitFor([&] { return shown() == kIssues; })) << shown() << " issues shown";
    r.StopEngine();
    std::lock_guard lock(seen_mu);
    for (int64_t n : seen) EXPECT_TRUE(n == 0 || n == kIssues) << n << " issues showed";
    // One bootstrap of the organisation took them up, not a refetch of each project.
    const auto fetched = r.fake_->RequestsTo("/v1/sync/bootstrap");
    for (size_t i = fetched_before; i < fetched.size(); ++i) {
      EXPECT_EQ(fetched[i].raw_query.find("groups=project"), std::string::npos)
          << fetched[i].raw_query;
    }
  }
}

// The person of "acc1" edits a note of its account based on a version the server no longer
// holds, with the rule "merge", while the agent is signed in to another account, whose copy lacks
// the note. The server refuses the edit as stale and no copy can base it anew: it is posted a few
// times, each after a longer wait, and then waits stuck, its refusal shown to the person, never
// posted again and again (it was, some 140 times a second, each post leaving an entry behind).
// Once the agent's sign-in is back and the copy holds the note, the person's retry lands.
TEST(Engine, APersonsStaleEditThatNoCopyCanBaseIsPostedABoundedNumberOfTimes) {
  Rig r(replica::Options{.retry_backoff = [](int) { return milliseconds(20); }});
  r.fake_->ScriptFor("GET /v1/me", "acct-2", JSONAnswer(200, SecondAccountMe("o2")));
  r.fake_->sync().RefuseStaleNoteEdits("o1", true);
  r.fake_->sync().SetSpaces("o1", {{"s1", "write"}});
  r.fake_->sync().AddChange("o1",
                            {.group = "memory:s1",
                             .op = "insert",
                             .model = "memory_note",
                             .id = "n1",
                             .row = R"({"id":"n1","space_id":"s1","slug":"n1","version":2})"});
  serverapi::TestSignIn person;
  ASSERT_NO_FATAL_FAILURE(StartWithThePerson(r, person));
  r.signin_ = SignInForTest(*r.fake_, r.home_.path(), false, 3600, {.subject = "acct-2"});
  r.engine_->Reload();
  ASSERT_TRUE(Rig::WaitFor([&] {
    auto orgs = r.store_->Orgs(r.c_);
    return orgs && orgs->size() == 1 && (*orgs)[0].id == "o2";
  }));

  auto edit = r.store_->outbox().Enqueue(r.c_, {.principal = "human",
                                                .org_id = "o1",
                                                .model = "memory_note",
                                                .op = "update",
                                                .id = "n1",
                                                .base_version = 1,
                                                .data = json{{"body", "mine"}},
                                                .via = "web",
                                                .on_conflict = "merge"});
  ASSERT_TRUE(edit) << edit.error().message;
  r.engine_->Kick("human");
  auto reader = base::sqlite::Pool::OpenReader(r.home_.Join("cache.db"));
  ASSERT_TRUE(reader) << reader.error().message;
  auto count = [&](const std::string& sql) {
    int64_t n = -1;
    (void)(*reader)->QueryRow(r.c_, sql, {}, [&](const base::sqlite::Row& row) { n = row.Int(0); });
    return n;
  };
  auto posts = [&] {
    size_t n = 0;
    for (const fakeserver::LoggedRequest& post : r.fake_->RequestsTo("/v1/sync/mutate")) {
      n += post.body.find(R"("id":"n1")") != std::string::npos;
    }
    return n;
  };
  const std::string stuck = "SELECT count(*) FROM queue WHERE id = 'n1' AND state = 'stuck'";
  ASSERT_TRUE(Rig::WaitFor([&] { return count(stuck) == 1 || posts() > 50; }));
  EXPECT_EQ(posts(), 5u);
  EXPECT_EQ(count("SELECT count(*) FROM queue WHERE id = 'n1'"), 6);
  EXPECT_EQ(count(stuck), 1);
  std::string waiting;
  (void)(*reader)->QueryRow(r.c_, "SELECT cmid FROM queue WHERE state = 'stuck'", {},
                            [&](const base::sqlite::Row& row) { waiting = row.Text(0); });
  auto shown = r.store_->outbox().StateOf(r.c_, waiting);
  ASSERT_TRUE(shown) << shown.error().message;
  EXPECT_EQ(shown->principal, "human");
  EXPECT_EQ(json::parse(shown->error.value_or("null"))["code"], "stale_mutation");

  r.signin_ = SignInForTest(*r.fake_, r.home_.path());
  r.engine_->Reload();
  ASSERT_TRUE(Rig::WaitFor([&] {
    return count("SELECT count(*) FROM rows WHERE id = 'n1' AND data IS NOT NULL") == 1;
  }));
  ASSERT_TRUE(r.store_->outbox().Retry(r.c_, waiting));
  r.engine_->Kick("human");
  ASSERT_TRUE(Rig::WaitFor([&] {
    auto row = r.fake_->sync().Row("o1", "memory_note", "n1");
    return row && json::parse(*row).value("body", "") == "mine";
  }));
  EXPECT_EQ(posts(), 7u) << "the retry, refused as stale, and the edit based on the copy";
}

// Nothing is posted before the server said whose sign-in the runner holds. A write meanwhile asks
// the server at once, not after the back-off of the identity's failures, and goes as soon as the
// answer comes.
TEST(Engine, NothingIsSentBeforeTheServerSaysWhoseSignInItIs) {
  Rig r;
  fakeserver::Answer cut;
  cut.drop = true;
  r.fake_->Script("GET /v1/me", cut);
  r.StartEngine([](Options& o) {
    // The identity's back-off (capped at 120 s) outlasts the test; the other loops' is short.
    o.backoff = [](int, milliseconds cap) -> milliseconds {
      return cap >= seconds(120) ? std::chrono::hours(1) : milliseconds(50);
    };
  });
  auto asked = [&](size_t times) {
    return Rig::WaitFor([&] { return r.fake_->RequestsTo("/v1/me").size() >= times; });
  };
  ASSERT_TRUE(asked(1));
  const std::string cmid = EnqueueIn(r, "o1", "before the answer");
  ASSERT_TRUE(asked(2)) << "the write asks who is signed in";
  EXPECT_TRUE(r.Posts().empty());

  r.fake_->Script("GET /v1/me", JSONAnswer(200, MeAnswer()));
  r.engine_->Kick("agent");
  r.WaitForState(cmid, replica::kStateApplied);
}

TEST(Engine, HalvesTheBatchAfterA413UntilAPostSucceeds) {
  Rig r;
  const std::vector<std::string> ids = {r.Enqueue(), r.Enqueue(), r.Enqueue()};
  json results = json::array();
  for (const std::string& id : ids) results.push_back(json::parse(Applied(id))["results"][0]);
  r.fake_->ScriptOnce("POST /v1/sync/mutate", JSONAnswer(413, R"({"code":"too_large"})"));
  r.fake_->Script("POST /v1/sync/mutate", JSONAnswer(200, json{{"results", results}}.dump()));
  r.StartEngine();
  for (const std::string& id : ids) r.WaitForState(id, replica::kStateApplied);
  const auto posts = r.Posts();
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(posts[0], ids);
  EXPECT_EQ(posts[1], std::vector<std::string>{ids[0]});
  EXPECT_EQ(posts[2], (std::vector<std::string>{ids[1], ids[2]}));
}

// A write larger than a proxy before the server lets through is refused on its own: it is
// rejected with the refusal, where the person sees rejected writes and may discard it, and the
// write behind it is sent; the refused one is not posted again and again.
TEST(Engine, AWriteRefusedAsTooLargeOnItsOwnIsRejectedAndTheOneBehindItSent) {
  Rig r;
  r.fake_->sync().SetMutateBodyLimit(60000);
  const std::string large = r.Enqueue(std::string(99000, 'x'));
  const std::string small = r.Enqueue("small");
  r.StartEngine();
  r.WaitForState(small, replica::kStateApplied);
  const replica::MutationState refused = r.WaitForState(large, replica::kStateRejected);
  const json problem = json::parse(refused.error.value_or("null"));
  EXPECT_EQ(problem["status"], 413);
  EXPECT_EQ(problem["code"], "http_413");
  // Both together, the large one alone, the small one.
  EXPECT_EQ(r.Posts(), (std::vector<std::vector<std::string>>{{large, small}, {large}, {small}}));
  auto discarded = r.store_->outbox().Discard(r.c_, large);
  ASSERT_TRUE(discarded) << discarded.error().message;
  EXPECT_EQ(discarded->state, replica::kStateDiscarded);
}

// The answer of GET /v1/me for the agent of "acc1" in the organisations given.
std::string MeIn(const std::vector<std::string>& orgs) {
  json me = json::parse(MeAnswer());
  me["orgs"] = json::array();
  for (const std::string& org : orgs) {
    me["orgs"].push_back({{"id", org}, {"slug", org}, {"name", org}, {"kind", "team"}});
  }
  return me.dump();
}

// The mutate posts to the organisation so far.
size_t PostsTo(Rig& r, const std::string& org) {
  size_t n = 0;
  for (const auto& post : r.fake_->RequestsTo("/v1/sync/mutate")) {
    n += post.headers.Get("X-Kavro-Org") == org;
  }
  return n;
}

// An organisation that refuses the agent's writes (a viewer's "forbidden"), first in the order in
// which organisations are sent, holds back only its own writes: the others' go out.
TEST(Engine, AnOrganisationThatRefusesItsWritesHoldsBackOnlyItsOwn) {
  Rig r;
  r.fake_->Script("GET /v1/me", JSONAnswer(200, MeIn({"o1", "o2", "o3"})));
  r.fake_->sync().RefuseMutations("o1", 403, "forbidden");
  const std::string refused = QueueIn(r, "o1", "refused");
  const std::string second = QueueIn(r, "o2", "second");
  const std::string third = QueueIn(r, "o3", "third");
  r.StartEngine();
  r.WaitForState(second, replica::kStateApplied);
  r.WaitForState(third, replica::kStateApplied);
  const replica::MutationState held = r.WaitForState(refused, replica::kStatePending);
  EXPECT_EQ(json::parse(held.error.value_or("null"))["code"], "forbidden");
  // Held for its pause, however often the others' writes wake the loop.
  r.WaitForState(EnqueueIn(r, "o2", "more"), replica::kStateApplied);
  EXPECT_EQ(PostsTo(r, "o1"), 1u);
}

// An edit answered "queued" while the send loop takes it into a batch that never reaches the
// server (the machine went offline): once the server is back, the edit is merged with the other
// machine's change of another field, not refused as a version conflict and lost.
TEST(Engine, AnEditAnsweredQueuedAsItsBatchFailsOfflineIsMergedOnceOnline) {
  Rig r;
  const uint16_t port = r.fake_->port();
  replica::NewMutation edit{.principal = "agent",
                            .org_id = "o1",
                            .model = "memory_note",
                            .op = "update",
                            .id = "n1",
                            .base_version = 1,
                            .data = json{{"body", "the agent's"}},
                            .via = "mcp",
                            .on_conflict = "reject"};
  auto queued = r.store_->outbox().Enqueue(r.c_, std::move(edit));
  ASSERT_TRUE(queued) << queued.error().message;
  const std::string cmid = queued->client_mutation_id;
  std::atomic<bool> taken{false};
  r.StartEngine([&](Options& o) {
    o.max_backoff = milliseconds(200);
    o.before_post = [&](const replica::Batch&) {
      if (taken.exchange(true)) return;
      // The agent's wait ends now, with "queued"; then the connection is gone.
      EXPECT_TRUE(r.store_->outbox().RelaxConflictRule(base::Cancel(), cmid));
      r.fake_->Stop();
    };
  });
  r.WaitForState(cmid, replica::kStatePending, replica::ProblemOffline);

  auto back = fakeserver::Server::Start(port);
  ASSERT_TRUE(back) << back.error().message;
  (*back)->Script("GET /v1/me", JSONAnswer(200, MeAnswer()));
  // Meanwhile the other machine renamed the note: version 2.
  (*back)->sync().AddChange(
      "o1", {.group = "memory:s1",
             .op = "update",
             .model = "memory_note",
             .id = "n1",
             .row = R"({"id":"n1","space_id":"s1","name":"Renamed","body":"old","version":2})"});
  r.fake_ = std::move(*back);
  r.WaitForState(cmid, replica::kStateApplied);
  const auto row = r.fake_->sync().Row("o1", "memory_note", "n1");
  ASSERT_TRUE(row);
  const json server = json::parse(*row);
  EXPECT_EQ(server["name"], "Renamed");
  EXPECT_EQ(server["body"], "the agent's");
}

// The writes of the others, which the server takes while it fails on one: each post of that one
// alone queues another write, which goes before its next post.
class WritesBetweenPostsOf {
 public:
  explicit WritesBetweenPostsOf(Rig& r) : r_(r) {}
  void Of(std::string cmid) {
    std::lock_guard<std::mutex> lock(mu_);
    cmid_ = std::move(cmid);
  }
  // For Options::before_post.
  void operator()(const replica::Batch& batch) {
    std::lock_guard<std::mutex> lock(mu_);
    if (batch.items.size() != 1 || batch.items[0].cmid != cmid_) return;
    queued_.push_back(r_.Enqueue("between " + std::to_string(queued_.size())));
  }
  // The writes queued so far.
  std::vector<std::string> Queued() {
    std::lock_guard<std::mutex> lock(mu_);
    return queued_;
  }

 private:
  Rig& r_;
  std::mutex mu_;
  std::string cmid_;
  std::vector<std::string> queued_;
};

// A note edit answered "queued" ends stuck; the same writer then edits the note again, which the
// server applies; the person retries the stuck edit. The newer text stands: only what the newer
// edit left alone goes, and an edit it left nothing of is superseded and not sent again.
TEST(Engine, AStuckEditRetriedAfterItsWritersNewerEditDoesNotLandOverIt) {
  struct Case {
    std::string name;
    json stuck;       // what the stuck edit changes
    bool superseded;  // the newer edit set all of it
    json server;      // the note at the server in the end
  } cases[] = {
      {"all of it set again", {{"body", "older"}}, true, {{"name", "Note"}, {"body", "newer"}}},
      {"part of it set again",
       {{"name", "Renamed"}, {"body", "older"}},
       false,
       {{"name", "Renamed"}, {"body", "newer"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A refused edit waits longer than the send loop's back-off, so that the other write goes.
    Rig r({.retry_backoff = [](int n) { return milliseconds(100 * n); }});
    r.fake_->sync().AddChange(
        "o1", {.group = "memory:s1",
               .op = "insert",
               .model = "memory_note",
               .id = "n1",
               .row = R"({"id":"n1","space_id":"s1","name":"Note","body":"first","version":1})"});
    const auto edit = [&](json data) {
      auto queued = r.store_->outbox().Enqueue(r.c_, {.principal = "agent",
                                                      .org_id = "o1",
                                                      .model = "memory_note",
                                                      .op = "update",
                                                      .id = "n1",
                                                      .base_version = 1,
                                                      .data = std::move(data),
                                                      .via = "mcp",
                                                      .on_conflict = "reject"});
      EXPECT_TRUE(queued) << queued.error().message;
      return queued ? queued->client_mutation_id : "";
    };
    // The server fails on the edit whenever it comes, while it takes the others' writes.
    r.fake_->sync().FailMutationsOf("n1", 500);
    const std::string stuck = edit(c.stuck);
    ASSERT_TRUE(r.store_->outbox().RelaxConflictRule(r.c_, stuck)) << "answered \"queued\"";
    r.Enqueue("another write");
    // Kept by the engine, which may post while the test's locals go.
    auto between = std::make_shared<WritesBetweenPostsOf>(r);
    between->Of(stuck);
    r.StartEngine([&](Options& o) {
      o.max_backoff = milliseconds(20);
      o.before_post = [between](const replica::Batch& batch) { (*between)(batch); };
    });
    r.WaitForState(stuck, replica::kStateStuck);
    r.fake_->sync().FailMutationsOf("n1", 0);
    const std::string newer = edit({{"body", "newer"}});
    r.engine_->Kick("agent");
    r.WaitForState(newer, replica::kStateApplied);

    auto retried = r.store_->outbox().Retry(r.c_, stuck);
    if (c.superseded) {
      EXPECT_FALSE(retried);
      auto state = r.store_->outbox().StateOf(r.c_, stuck);
      ASSERT_TRUE(state) << state.error().message;
      EXPECT_EQ(state->state, replica::kStateDiscarded);
      EXPECT_EQ(state->error, replica::ProblemSuperseded);
    } else {
      ASSERT_TRUE(retried) << retried.error().message;
      r.engine_->Kick("agent");
      r.WaitForState(stuck, replica::kStateApplied);
    }
    const auto row = r.fake_->sync().Row("o1", "memory_note", "n1");
    ASSERT_TRUE(row);
    const json server = json::parse(*row);
    EXPECT_EQ(server["name"], c.server["name"]);
    EXPECT_EQ(server["body"], c.server["body"]);
  }
}

// A retry time stored just before the clock stepped back an hour does not hold the write for
// that hour: it goes within the longest retry delay, without another write to wake the loop.
TEST(Engine, AWriteWhoseRetryAClockStepPushedAwayIsSentWithoutWaitingForTheClock) {
  Rig r({.retry_backoff = [](int) -> milliseconds { return seconds(10); }});
  r.fake_->ScriptOnce("POST /v1/sync/mutate", JSONAnswer(500, R"({"code":"oops"})"));
  r.StartEngine();
  // Online first: coming online makes every retry due at once.
  ASSERT_TRUE(Rig::WaitFor([&] { return r.engine_->Online(); }));
  const std::string cmid = EnqueueIn(r, "o1", "Sync me");
  r.WaitForState(cmid, replica::kStatePending, R"({"code":"oops"})");
  r.StepClock(-std::chrono::hours(1));
  r.WaitForState(cmid, replica::kStateApplied);
}

TEST(Engine, ALostAnswerIsSentAgain) {
  Rig r;
  const std::string cmid = r.Enqueue();
  r.fake_->ScriptOnce("POST /v1/sync/mutate", fakeserver::Answer{.status = 200, .drop = true});
  r.fake_->Script("POST /v1/sync/mutate", JSONAnswer(200, Applied(cmid)));
  r.StartEngine();
  r.WaitForState(cmid, replica::kStateApplied);
  EXPECT_EQ(r.Posts(), (std::vector<std::vector<std::string>>{{cmid}, {cmid}}));
  EXPECT_TRUE(Rig::WaitFor([&] { return r.engine_->Online(); }));
}

// A 429 names its wait: nothing goes to the server before it passes, however often the send
// loop is woken meanwhile.
TEST(Engine, NothingIsSentBeforeTheServersRetryAfter) {
  Rig r;
  const std::string first = r.Enqueue();
  fakeserver::Answer busy = JSONAnswer(429, R"({"code":"rate_limited"})");
  busy.headers.Set("Retry-After", "5");
  r.fake_->ScriptOnce("POST /v1/sync/mutate", busy);
  r.fake_->Script("POST /v1/sync/mutate", JSONAnswer(200, Applied(first)));
  r.StartEngine();
  ASSERT_TRUE(r.fake_->WaitForRequests("/v1/sync/mutate", 1, kWait));
  r.Enqueue();
  const auto start = base::Clock::now();
  while (base::Clock::now() - start < milliseconds(2500)) {
    r.engine_->Kick("agent");
    ASSERT_FALSE(r.fake_->WaitForRequests("/v1/sync/mutate", 2, milliseconds(100)))
        << "sent again before the Retry-After of 5 s";
  }
  r.WaitForState(first, replica::kStateApplied);
}

// An answer that asks the client to come back in a second.
fakeserver::Answer ComeBackLater(int status) {
  fakeserver::Answer later = JSONAnswer(status, R"({"code":"rate_limited"})");
  later.headers.Set("Retry-After", "1");
  return later;
}

// Writes queued while the server could not take them reach it by themselves once it takes posts
// again, without a new write to wake the loop: after a server that asked to be left alone for a
// while (nothing counted against the writes, nor their batch halved), and after one that failed
// every post until the first write had gone five times, as often as five counted failures.
TEST(Engine, WritesHeldByAServerThatRefusedEveryPostForAWhileAreSentByThemselves) {
  struct Case {
    std::string name;
    fakeserver::Answer answer;
    int refusals;  // every post is answered so until the first write went this many times
    bool asked;    // the server said when to come back
  } cases[] = {
      {"429 with a Retry-After", ComeBackLater(429), 5, true},
      {"503 with a Retry-After", ComeBackLater(503), 2, true},
      {"500 to every post", JSONAnswer(500, "oops"), 5, false},
      {"no answer to any post", fakeserver::Answer{.status = 200, .drop = true}, 5, false},
  };
  constexpr std::string_view kMutate = "POST /v1/sync/mutate";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r({.retry_backoff = [](int n) { return milliseconds(100 * n); }});
    std::vector<std::string> writes;
    for (int i = 0; i < 4; ++i) writes.push_back(r.Enqueue("write " + std::to_string(i)));
    r.fake_->Script(kMutate, c.answer);
    int carried = 0;  // the send loop's thread alone counts
    r.StartEngine([&](Options& o) {
      o.max_backoff = milliseconds(20);
      o.before_post = [&](const replica::Batch& batch) {
        for (const replica::Mutation& m : batch.items) {
          if (m.cmid == writes[0] && ++carried == c.refusals + 1) r.fake_->Unscript(kMutate);
        }
      };
    });
    for (const std::string& cmid : writes) {
      const replica::MutationState sent = r.WaitForState(cmid, replica::kStateApplied);
      if (c.asked) {
        EXPECT_EQ(sent.attempts, 0);
      }
    }
    if (c.asked) {
      const std::vector<std::vector<std::string>> every(c.refusals + 1, writes);
      EXPECT_EQ(r.Posts(), every);
    }
  }
}

// A write the server fails on whenever it comes, while it takes the others of its organisation:
// the others go, and the write ends stuck after five posts of its own that each followed another
// write the server took, each the longest retry delay after the one before. Its first post alone
// follows no write taken since its post with the other write, and counts nothing.
TEST(Engine, AWriteTheServerAlwaysFailsOnEndsStuckWhileTheOthersAreSent) {
  const auto backoff = [](int n) { return milliseconds(100 * n); };
  const milliseconds longest = backoff(6);
  Rig r({.retry_backoff = backoff});
  const std::string failing = r.Enqueue("failing");
  const std::string other = r.Enqueue("other");
  auto queued = r.store_->outbox().StateOf(r.c_, failing);
  ASSERT_TRUE(queued) << queued.error().message;
  r.fake_->sync().FailMutationsOf(queued->id, 500);
  auto between = std::make_shared<WritesBetweenPostsOf>(r);
  between->Of(failing);
  std::mutex alone_mu;
  std::vector<base::SysTime> alone;  // the replica's time at each post of it alone
  r.StartEngine([&](Options& o) {
    o.max_backoff = milliseconds(20);
    o.before_post = [&, between](const replica::Batch& batch) {
      (*between)(batch);
      if (batch.items.size() != 1 || batch.items[0].cmid != failing) return;
      std::lock_guard<std::mutex> lock(alone_mu);
      alone.push_back(r.store_->Now());
    };
  });
  r.WaitForState(other, replica::kStateApplied);
  EXPECT_EQ(r.WaitForState(failing, replica::kStateStuck).attempts, 5);
  size_t carried = 0;
  for (const auto& post : r.Posts()) carried += std::count(post.begin(), post.end(), failing);
  EXPECT_EQ(carried, 7u) << "once with the other write, then six times alone";
  std::lock_guard<std::mutex> lock(alone_mu);
  ASSERT_EQ(alone.size(), 6u);
  for (size_t i = 1; i < alone.size(); ++i) EXPECT_GE(alone[i] - alone[i - 1], longest) << i;
}

// The row id of a queued entry.
std::string RowOf(Rig& r, const std::string& cmid) {
  auto queued = r.store_->outbox().StateOf(r.c_, cmid);
  EXPECT_TRUE(queued) << queued.error().message;
  return queued ? queued->id : "";
}

// Waits until the entry is in a state the server decided ("applied", "done", "rejected",
// "stuck"); the last state read.
replica::MutationState WaitForOutcome(Rig& r, const std::string& cmid) {
  replica::MutationState last;
  EXPECT_TRUE(Rig::WaitFor([&] {
    if (auto got = r.store_->outbox().StateOf(r.c_, cmid)) last = *got;
    return last.state != replica::kStatePending && last.state != replica::kStateSending;
  })) << cmid
      << " stayed " << last.state;
  return last;
}

// Each of the writes waits to be sent again, with no failed attempt counted against it.
void ExpectNoneCounted(Rig& r, const std::vector<std::string>& writes) {
  for (const std::string& cmid : writes) {
    auto state = r.store_->outbox().StateOf(r.c_, cmid);
    ASSERT_TRUE(state) << state.error().message;
    EXPECT_NE(state->state, replica::kStateStuck) << cmid;
    EXPECT_EQ(state->attempts, 0) << cmid;
  }
}

// The server said whose sign-in this is and took a first write, an issue: the engine sends from
// here on. Returns the write's entry.
std::string SendOneFirst(Rig& r) {
  const std::string first = r.Enqueue("before");
  r.engine_->Kick("agent");
  r.WaitForState(first, replica::kStateApplied);
  return first;
}

// A server that is down for ten minutes (every request answered 500, or with a proxy's 502, 503
// or 504 page, or reset unanswered: sign-in checks, delta pages, streams and mutation posts alike)
// takes none of the writes made meanwhile and shows no other write going through: none of their
// failures counts. Once it is back, every write reaches it, once, with nobody acting; a write it
// fails on while it takes the others still ends stuck.
TEST(Engine, WritesMadeDuringALongOutageReachTheServerOnceItIsBack) {
  fakeserver::Answer reset;
  reset.reset = true;
  struct Case {
    std::string name;
    fakeserver::Answer down;
    bool poison;  // once back, the server fails on the first write
  } cases[] = {
      {"500 to every request", JSONAnswer(500, R"({"code":"internal_error"})"), false},
      {"every request reset", reset, false},
      {"a proxy's 502 page", fakeserver::ProxyErrorPage(502), false},
      {"a proxy's 503 page", fakeserver::ProxyErrorPage(503), false},
      {"a proxy's 504 page", fakeserver::ProxyErrorPage(504), false},
      {"500, then a write the server fails on", JSONAnswer(500, "oops"), true},
  };
  constexpr std::string_view kMutate = "/v1/sync/mutate";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r({.retry_backoff = [](int n) { return milliseconds(10 * n); }});
    // Once back, the server takes the others' writes between the posts of the one it fails on.
    auto between = std::make_shared<WritesBetweenPostsOf>(r);
    r.StartEngine([between](Options& o) {
      o.max_backoff = milliseconds(5);
      o.before_post = [between](const replica::Batch& batch) { (*between)(batch); };
    });
    ASSERT_NO_FATAL_FAILURE(SendOneFirst(r));
    r.fake_->Outage(c.down);
    std::vector<std::string> writes;
    for (int i = 0; i < 4; ++i) {
      writes.push_back(r.Enqueue("write " + std::to_string(i)));
      r.engine_->Kick("agent");
    }
    // Ten minutes by the replica's clock: a minute at a time, once as many more posts went as
    // there are writes (each refused alone as often as once made it stuck).
    for (int minute = 0; minute < 10; ++minute) {
      const size_t posted = r.fake_->RequestsTo(kMutate).size();
      ASSERT_TRUE(r.fake_->WaitForRequests(kMutate, posted + writes.size(), kWait)) << minute;
      r.StepClock(seconds(60));
    }
    ExpectNoneCounted(r, writes);
    // A server that answers no request at all is out of reach.
    if (c.down.reset) EXPECT_FALSE(r.engine_->Online());
    const std::string poison = c.poison ? writes[0] : "";
    if (c.poison) {
      r.fake_->sync().FailMutationsOf(RowOf(r, poison), 500);
      between->Of(poison);
    }
    const int64_t changes = r.fake_->sync().ID("o1");
    r.fake_->Outage(std::nullopt);

    for (const std::string& cmid : writes) {
      const replica::MutationState outcome = WaitForOutcome(r, cmid);
      if (cmid == poison) {
        EXPECT_EQ(outcome.state, replica::kStateStuck);
        continue;
      }
      EXPECT_TRUE(outcome.state == replica::kStateApplied || outcome.state == replica::kStateDone)
          << cmid << " " << outcome.state;
      EXPECT_TRUE(r.fake_->sync().Row("o1", "issue", RowOf(r, cmid))) << cmid;
    }
    const std::vector<std::string> others = between->Queued();
    for (const std::string& cmid : others) r.WaitForState(cmid, replica::kStateApplied);
    // Each was applied once: the server's log grew by one change a write.
    const int64_t landed = static_cast<int64_t>(writes.size() + others.size()) - (c.poison ? 1 : 0);
    EXPECT_EQ(r.fake_->sync().ID("o1"), changes + landed);
  }
}

// Whether the entry was refused and waits out its retry time.
bool WaitingOutItsRetryTime(Rig& r, const std::string& cmid) {
  auto state = r.store_->outbox().StateOf(r.c_, cmid);
  return state && state->state == replica::kStatePending && state->next_attempt_at &&
         *state->next_attempt_at > base::FormatRFC3339Micro(r.store_->Now());
}

// Writes made during a short outage (every request answered 500, or with a proxy's 502 page) are
// refused once each and wait out their retry time; the server comes back for a moment, in which
// another write lands, and then is down again for ten minutes. The write of the short return
// counts against none of the refusals of the second outage: once the server is back, every
// write of the first outage reaches it, once.
TEST(Engine, WritesOfAnOutageLandAfterASecondOutageThatFollowedAShortReturn) {
  const fakeserver::Answer downs[] = {JSONAnswer(500, R"({"code":"internal_error"})"),
                                      fakeserver::ProxyErrorPage(502)};
  constexpr std::string_view kMutate = "/v1/sync/mutate";
  for (const fakeserver::Answer& down : downs) {
    SCOPED_TRACE(down.status);
    Rig r;  // a refused write waits as long as it does in use: a minute
    r.StartEngine([](Options& o) { o.max_backoff = milliseconds(5); });
    ASSERT_NO_FATAL_FAILURE(SendOneFirst(r));
    r.fake_->Outage(down);
    std::vector<std::string> writes;
    for (int i = 0; i < 2; ++i) writes.push_back(EnqueueIn(r, "o1", "write " + std::to_string(i)));
    const auto waiting = [&](const std::string& cmid) { return WaitingOutItsRetryTime(r, cmid); };
    ASSERT_TRUE(Rig::WaitFor([&] { return waiting(writes[0]) && waiting(writes[1]); }));

    r.fake_->Outage(std::nullopt);
    r.WaitForState(EnqueueIn(r, "o1", "in the return"), replica::kStateApplied);
    r.fake_->Outage(down);
    for (int minute = 0; minute < 10; ++minute) {
      const size_t posted = r.fake_->RequestsTo(kMutate).size();
      r.StepClock(seconds(60));
      r.engine_->Kick("agent");
      ASSERT_TRUE(r.fake_->WaitForRequests(kMutate, posted + writes.size(), kWait)) << minute;
      ASSERT_TRUE(Rig::WaitFor([&] { return waiting(writes[0]) && waiting(writes[1]); })) << minute;
    }
    const int64_t changes = r.fake_->sync().ID("o1");
    r.fake_->Outage(std::nullopt);
    r.StepClock(seconds(60));
    r.engine_->Kick("agent");
    for (const std::string& cmid : writes) {
      const replica::MutationState outcome = WaitForOutcome(r, cmid);
      EXPECT_TRUE(outcome.state == replica::kStateApplied || outcome.state == replica::kStateDone)
          << cmid << " " << outcome.state << " after " << outcome.attempts << " attempts";
    }
    EXPECT_EQ(r.fake_->sync().ID("o1"), changes + static_cast<int64_t>(writes.size()));
  }
}

// The writes of a team organisation whose every mutation post fails (500) for ten minutes, while
// the personal organisation on the same server takes a write every minute: those writes count
// against none of the team's, which reach the server, once, when it takes them again.
TEST(Engine, WritesOfAnOrganisationThatIsDownLandWhileAnotherTakesWrites) {
  Rig r;  // a refused write waits as long as it does in use: a minute
  r.fake_->Script("GET /v1/me", JSONAnswer(200, MeIn({"o1", "o2"})));
  r.StartEngine([](Options& o) { o.max_backoff = milliseconds(5); });
  ASSERT_NO_FATAL_FAILURE(SendOneFirst(r));
  r.fake_->sync().RefuseMutations("o2", 500, "internal_error");
  size_t posted = PostsTo(r, "o2");
  std::vector<std::string> team;
  for (int i = 0; i < 3; ++i) team.push_back(EnqueueIn(r, "o2", "team " + std::to_string(i)));
  for (int minute = 0; minute < 10; ++minute) {
    SCOPED_TRACE(minute);
    // Each team write refused alone once more, and waiting out its retry time.
    r.engine_->Kick("agent");
    ASSERT_TRUE(Rig::WaitFor([&] {
      return PostsTo(r, "o2") >= posted + team.size() &&
             std::all_of(team.begin(), team.end(),
                         [&](const std::string& cmid) { return WaitingOutItsRetryTime(r, cmid); });
    }));
    r.WaitForState(EnqueueIn(r, "o1", "personal " + std::to_string(minute)),
                   replica::kStateApplied);
    posted = PostsTo(r, "o2");
    r.StepClock(seconds(60));
  }
  ExpectNoneCounted(r, team);
  const int64_t changes = r.fake_->sync().ID("o2");
  r.fake_->sync().RefuseMutations("o2", 0, "");
  r.StepClock(seconds(60));
  r.engine_->Kick("agent");
  for (const std::string& cmid : team) r.WaitForState(cmid, replica::kStateApplied);
  EXPECT_EQ(r.fake_->sync().ID("o2"), changes + static_cast<int64_t>(team.size()));
}

// Every request that names the team organisation that sorts first fails, answered 500, reset
// unanswered or asked to come back in an hour, and a failed post waits an hour: the writes of the
// other organisation, each queued once the one before landed, land at once; neither they nor
// the writes queued meanwhile in the failing organisation cost a post of it each; the engine
// shows itself online. Once that organisation is
// back, a sync request sends its writes, once, with nothing counted against them; but for the
// server's own wait, which outlasts the test.
TEST(Engine, AnOrganisationThatIsDownHoldsBackOnlyItsOwnWrites) {
  fakeserver::Answer reset;
  reset.reset = true;
  fakeserver::Answer later = JSONAnswer(429, R"({"code":"rate_limited"})");
  later.headers.Set("Retry-After", "3600");
  const struct {
    std::string name;
    fakeserver::Answer down;
    bool held;  // by the server's own wait
  } cases[] = {{"500 to its every request", JSONAnswer(500, R"({"code":"internal_error"})"), false},
               {"its every request reset", reset, false},
               {"429 to its every request, with an hour's Retry-After", later, true}};
  constexpr size_t kOtherWrites = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A write refused alone waits less than a minute before it may go again.
    Rig r({.retry_backoff = [](int n) { return milliseconds(100 * n); }});
    r.fake_->Script("GET /v1/me", JSONAnswer(200, MeIn({"o1", "o2"})));
    r.fake_->OutageOf("o1", c.down);
    std::vector<std::string> down;
    for (int i = 0; i < 3; ++i) down.push_back(QueueIn(r, "o1", "down " + std::to_string(i)));
    // Only a return online or a sync request ends the wait after a failed post.
    r.StartEngine([](Options& o) {
      o.backoff = [](int, milliseconds) -> milliseconds { return std::chrono::hours(1); };
    });
    ASSERT_TRUE(Rig::WaitFor([&] {
      const std::vector<StreamStatus> streams = r.engine_->Streams();
      return PostsTo(r, "o1") > 0 &&
             std::any_of(streams.begin(), streams.end(), [](const StreamStatus& s) {
               return s.org_id == "o1" && !s.last_error.empty();
             });
    }));
    for (size_t i = 0; i < kOtherWrites; ++i) {
      down.push_back(QueueIn(r, "o1", "down meanwhile " + std::to_string(i)));
      r.engine_->Kick("agent", "o1");
      const std::string cmid = QueueIn(r, "o2", "other " + std::to_string(i));
      r.engine_->Kick("agent", "o2");
      r.WaitForState(cmid, replica::kStateApplied);
    }
    EXPECT_LT(PostsTo(r, "o1"), kOtherWrites) << "a post of the failing organisation each write";
    EXPECT_TRUE(r.engine_->Online());
    ExpectNoneCounted(r, down);
    if (c.held) continue;
    const int64_t changes = r.fake_->sync().ID("o1");
    r.fake_->OutageOf("o1", std::nullopt);
    r.engine_->SyncNow();
    for (const std::string& cmid : down) r.WaitForState(cmid, replica::kStateApplied);
    EXPECT_EQ(r.fake_->sync().ID("o1"), changes + static_cast<int64_t>(down.size()));
  }
}

// A write queued first of 21 of its organisation whose every post the connection drops, while the
// server answers every other request: its batch, unanswered again while the server answers
// others, is halved until that write goes alone, and the twenty others land, once each, with the
// engine online. Dropped before the server applied it, the write is judged as one the server
// fails on with a 5xx: stuck after five posts of its own that each followed another write the
// server took (its first post alone follows none). Applied every time but its answer lost, the
// others are posted again under the ids the server applied them with and land with the results it
// kept; once answers come through again, the write lands too, and the copy settles with nothing
// left to send.
TEST(Engine, AWriteWhosePostsAreAlwaysDroppedHoldsNoOtherWriteOfItsOrganisation) {
  const struct {
    fakeserver::PostDrop drop;
    bool applied;
  } cases[] = {{fakeserver::PostDrop::kUnapplied, false},
               {fakeserver::PostDrop::kAnswerLost, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.applied ? "applied, its answer lost" : "dropped before it is applied");
    Rig r({.retry_backoff = [](int n) { return milliseconds(100 * n); }});
    const std::string dropped = r.Enqueue("dropped");
    std::vector<std::string> others;
    for (int i = 0; i < 20; ++i) others.push_back(r.Enqueue("other " + std::to_string(i)));
    r.fake_->sync().DropPostsOf(RowOf(r, dropped), c.drop);
    const int64_t changes = r.fake_->sync().ID("o1");
    // The server takes other writes between the posts of one it never applies.
    auto between = std::make_shared<WritesBetweenPostsOf>(r);
    if (!c.applied) between->Of(dropped);
    std::atomic<bool> landed{false};
    std::atomic<bool> went_offline{false};
    std::atomic<int> alone{0};  // posts of the write alone
    r.StartEngine([&](Options& o) {
      o.max_backoff = milliseconds(20);
      // The server answers a request every so often besides the posts.
      o.orgs_interval = milliseconds(100);
      o.before_post = [&, between](const replica::Batch& batch) {
        (*between)(batch);
        if (batch.items.size() == 1 && batch.items[0].cmid == dropped) ++alone;
      };
      o.on_status = [&] {
        if (landed.load() && !r.engine_->Online()) went_offline.store(true);
      };
    });
    for (const std::string& cmid : others) r.WaitForState(cmid, replica::kStateApplied);
    landed.store(true);
    if (c.applied) {
      r.fake_->sync().DropPostsOf(RowOf(r, dropped), fakeserver::PostDrop::kNone);
      r.WaitForState(dropped, replica::kStateApplied);
      EXPECT_TRUE(Rig::WaitFor([&] {
        auto counts = r.store_->outbox().CountsByPrincipal(r.c_);
        return counts && (*counts)["agent"].unsent == 0;
      }));
    } else {
      EXPECT_EQ(r.WaitForState(dropped, replica::kStateStuck).attempts, 5);
      EXPECT_EQ(alone.load(), 6);
    }
    const std::vector<std::string> taken = between->Queued();
    for (const std::string& cmid : taken) r.WaitForState(cmid, replica::kStateApplied);
    EXPECT_FALSE(went_offline.load());
    EXPECT_TRUE(r.engine_->Online());
    EXPECT_EQ(r.fake_->sync().Row("o1", "issue", RowOf(r, dropped)).has_value(), c.applied);
    EXPECT_EQ(r.fake_->sync().ID("o1"),
              changes + static_cast<int64_t>(others.size() + taken.size()) + (c.applied ? 1 : 0));
  }
}

// Writes that name a row created while the server was down, made while that insert still waits
// to go: a comment on the issue, an edit of it, a relation to it, a child of it, an attachment to
// it; a link of the note and an edit of it. Each waits behind the insert and lands after it,
// once, even when the insert went stuck meanwhile; the server, which refuses a write that names a
// row it does not hold, refuses none of them.
TEST(Engine, WritesOnAQueuedCreateLandAfterIt) {
  struct Creates {
    std::string issue, note;              // created while the server was down
    std::string taken_issue, taken_note;  // the server holds them
  };
  struct Case {
    std::string name;
    // The write on the queued creates; none: an attachment of the issue.
    std::function<replica::NewMutation(const Creates&)> write;
    // How the server then holds the row it writes.
    std::function<void(const json& row, const Creates&)> check;
  };
  const auto write = [](std::string model, std::string op, std::string id, json data) {
    // An update names the version it was made on.
    const std::optional<int64_t> base = op == "update" ? std::optional<int64_t>(1) : std::nullopt;
    return replica::NewMutation{.principal = "agent",
                                .org_id = "o1",
                                .model = std::move(model),
                                .op = std::move(op),
                                .id = std::move(id),
                                .base_version = base,
                                .data = std::move(data),
                                .via = "mcp"};
  };
  const Case cases[] = {
      {"a comment on the issue",
       [&](const Creates& n) {
         return write("comment", "insert", "c-1", {{"issue_id", n.issue}, {"body", "Looks good"}});
       },
       [](const json& row, const Creates& n) { EXPECT_EQ(row["issue_id"], n.issue); }},
      {"a new title of the issue",
       [&](const Creates& n) {
         return write("issue", "update", n.issue, {{"title", "Renamed"}});
       },
       [](const json& row, const Creates&) { EXPECT_EQ(row["title"], "Renamed"); }},
      {"a relation to the issue",
       [&](const Creates& n) {
         return write(
             "issue_relation", "insert", "r-1",
             {{"issue_id", n.taken_issue}, {"related_issue_id", n.issue}, {"type", "blocks"}});
       },
       [](const json& row, const Creates& n) { EXPECT_EQ(row["related_issue_id"], n.issue); }},
      {"a child of the issue",
       [&](const Creates& n) {
         return write("issue", "insert", "i-child", {{"title", "Child"}, {"parent_id", n.issue}});
       },
       [](const json& row, const Creates& n) { EXPECT_EQ(row["parent_id"], n.issue); }},
      {"a link of the note",
       [&](const Creates& n) {
         return write("memory_link", "insert", "l-1",
                      {{"from_note_id", n.note}, {"to_note_id", n.taken_note}});
       },
       [](const json& row, const Creates& n) { EXPECT_EQ(row["from_note_id"], n.note); }},
      {"a new body of the note",
       [&](const Creates& n) {
         return write("memory_note", "update", n.note, {{"body", "Edited"}});
       },
       [](const json& row, const Creates&) { EXPECT_EQ(row["body"], "Edited"); }},
      {"an attachment of the issue", nullptr, nullptr},
  };
  const auto note = [&](const std::string& id) {
    return write("memory_note", "insert", id, {{"space_id", "s1"}, {"slug", id}, {"body", "b"}});
  };
  constexpr std::string_view kMutate = "/v1/sync/mutate";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;  // retries wait as long as they do in use: a minute at most
    r.fake_->sync().RequireNamedRows(true);
    replica::NewMutation dependent;  // the write, once it is made
    std::mutex mu;
    r.StartEngine([&](Options& o) {
      o.max_backoff = milliseconds(20);
      // A write that leaves before the insert it names finds the server back.
      o.before_post = [&](const replica::Batch& batch) {
        std::lock_guard<std::mutex> lock(mu);
        for (const replica::Mutation& m : batch.items) {
          if (m.model == dependent.model && m.op == dependent.op && m.id == dependent.id) {
            r.fake_->Outage(std::nullopt);
          }
        }
      };
    });
    Creates n;
    n.taken_issue = RowOf(r, SendOneFirst(r));
    ASSERT_TRUE(r.store_->outbox().Enqueue(r.c_, note("n-taken")));
    n.taken_note = "n-taken";
    r.engine_->Kick("agent");
    ASSERT_TRUE(Rig::WaitFor(
        [&] { return r.fake_->sync().Row("o1", "memory_note", "n-taken").has_value(); }));

    r.fake_->Outage(JSONAnswer(500, R"({"code":"internal_error"})"));
    const std::string issue = r.Enqueue("Queued");
    auto queued_note = r.store_->outbox().Enqueue(r.c_, note("n-queued"));
    ASSERT_TRUE(queued_note) << queued_note.error().message;
    n.issue = RowOf(r, issue);
    n.note = "n-queued";
    r.engine_->Kick("agent");
    // Each create refused alone five times, a minute apart: as often as once made one stuck.
    const auto alone = [&](const std::string& cmid) {
      size_t count = 0;
      for (const auto& post : r.Posts()) count += post == std::vector<std::string>{cmid};
      return count;
    };
    // Refused and waiting out its retry time, or (once) stuck.
    const auto refused = [&](const std::string& cmid) {
      auto state = r.store_->outbox().StateOf(r.c_, cmid);
      return (state && state->state == replica::kStateStuck) || WaitingOutItsRetryTime(r, cmid);
    };
    while (alone(issue) < 5 || alone(queued_note->client_mutation_id) < 5) {
      ASSERT_TRUE(
          Rig::WaitFor([&] { return refused(issue) && refused(queued_note->client_mutation_id); }));
      r.StepClock(seconds(60));
      r.engine_->Kick("agent");
    }
    ASSERT_TRUE(
        Rig::WaitFor([&] { return refused(issue) && refused(queued_note->client_mutation_id); }));

    std::optional<replica::Upload> upload;
    std::string made;  // its queue entry
    if (c.write) {
      replica::NewMutation m = c.write(n);
      {
        std::lock_guard<std::mutex> lock(mu);
        dependent = m;
      }
      auto queued = r.store_->outbox().Enqueue(r.c_, std::move(m));
      ASSERT_TRUE(queued) << queued.error().message;
      made = queued->client_mutation_id;
      r.engine_->Kick("agent");
    } else {
      auto staged = attach::Stage(r.c_, *r.store_, r.home_.path(), "notes",
                                  {.org_id = "o1",
                                   .issue_id = n.issue,
                                   .name = "notes.txt",
                                   .principal = "agent",
                                   .via = "mcp"});
      ASSERT_TRUE(staged) << staged.error().message;
      upload = *staged;
    }
    attach::Uploader uploader(
        {.store = r.store_.get(), .home = r.home_.path(), .client = [&](std::string_view p) {
           return r.engine_->AccountClientOf(p);
         }});
    // Back, while the creates wait out their retry time (or stay stuck): the write waits too.
    r.fake_->Outage(std::nullopt);
    uploader.Once(r.c_);
    if (upload) {
      EXPECT_TRUE(r.fake_->RequestsTo("/v1/attachments").empty());
    } else {
      ASSERT_TRUE(Rig::WaitFor([&] {
        auto state = r.store_->outbox().StateOf(r.c_, made);
        return state && state->state != replica::kStateSending;
      }));
      auto state = r.store_->outbox().StateOf(r.c_, made);
      ASSERT_TRUE(state);
      EXPECT_EQ(state->state, replica::kStatePending);
    }

    // The creates go, then the write.
    r.StepClock(seconds(60));
    r.engine_->Kick("agent");
    r.WaitForState(issue, replica::kStateApplied);
    r.WaitForState(queued_note->client_mutation_id, replica::kStateApplied);
    if (upload) {
      uploader.Once(r.c_);
      const auto posted = r.fake_->RequestsTo("/v1/attachments");
      ASSERT_EQ(posted.size(), 1u);
      EXPECT_TRUE(r.fake_->store().GetAttachment(upload->id));
      auto left = r.store_->uploads().List(r.c_, "", replica::kUploadPending);
      ASSERT_TRUE(left);
      EXPECT_TRUE(left->empty());
      continue;
    }
    const replica::MutationState outcome = WaitForOutcome(r, made);
    EXPECT_TRUE(outcome.state == replica::kStateApplied || outcome.state == replica::kStateDone)
        << outcome.state << " " << outcome.error.value_or("");
    size_t carried = 0;
    for (const auto& post : r.Posts()) carried += std::count(post.begin(), post.end(), made);
    EXPECT_EQ(carried, 1u);
    const auto row = r.fake_->sync().Row("o1", dependent.model, dependent.id);
    ASSERT_TRUE(row);
    c.check(json::parse(*row), n);
  }
}

// A create that the server fails on by itself (a retryable result) while it refuses the writes
// on it in the same batch as not found (a comment, an edit), and keeps the result of every client
// mutation id: the writes go again once the create landed, under ids the server has no refusal
// of, and land on the issue. Also when the create ended stuck meanwhile and is retried by hand.
TEST(Engine, WritesOnACreateTheServerFailedOnLandOnceItIsTakenAtAServerThatKeepsRefusals) {
  struct Case {
    std::string name;
    bool stuck;  // the create ends stuck (the server takes others' writes between its posts)
  } cases[] = {{"the create goes again by itself", false},
               {"the create, stuck, retried by hand", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r({.retry_backoff = [](int n) { return milliseconds(100 * n); }});
    r.fake_->sync().RequireNamedRows(true);
    const std::string create = r.Enqueue("Created");
    const std::string issue = RowOf(r, create);
    r.fake_->sync().RetryInsertOf(issue, true);
    const auto on_issue = [&](std::string model, std::string op, std::string id, json data) {
      auto queued = r.store_->outbox().Enqueue(r.c_, {.principal = "agent",
                                                      .org_id = "o1",
                                                      .model = std::move(model),
                                                      .op = std::move(op),
                                                      .id = std::move(id),
                                                      .data = std::move(data),
                                                      .via = "mcp"});
      EXPECT_TRUE(queued) << queued.error().message;
      return queued ? queued->client_mutation_id : "";
    };
    const std::string comment =
        on_issue("comment", "insert", "c-1", {{"issue_id", issue}, {"body", "Looks good"}});
    const std::string edit = on_issue("issue", "update", issue, {{"title", "Renamed"}});
    // Read by the engine's thread, which may post while the test's locals go.
    auto posts = std::make_shared<std::atomic<int>>(0);  // of the create
    r.StartEngine([&](Options& o) {
      o.max_backoff = milliseconds(20);
      o.before_post = [&r, posts, create, issue, stuck = c.stuck](const replica::Batch& batch) {
        if (batch.items.empty() || batch.items[0].cmid != create) return;
        if (stuck) {
          r.Enqueue("another write " + std::to_string(++*posts));
        } else if (++*posts == 3) {
          r.fake_->sync().RetryInsertOf(issue, false);
        }
      };
    });
    if (c.stuck) {
      r.WaitForState(create, replica::kStateStuck);
      r.fake_->sync().RetryInsertOf(issue, false);
      auto retried = r.store_->outbox().Retry(r.c_, create);
      ASSERT_TRUE(retried) << retried.error().message;
      r.engine_->Kick("agent");
    }
    r.WaitForState(create, replica::kStateApplied);
    for (const std::string& cmid : {comment, edit}) {
      const replica::MutationState outcome = WaitForOutcome(r, cmid);
      EXPECT_TRUE(outcome.state == replica::kStateApplied || outcome.state == replica::kStateDone)
          << cmid << " " << outcome.state << " " << outcome.error.value_or("");
    }
    const auto row = r.fake_->sync().Row("o1", "issue", issue);
    ASSERT_TRUE(row);
    EXPECT_EQ(json::parse(*row)["title"], "Renamed");
    const auto said = r.fake_->sync().Row("o1", "comment", "c-1");
    ASSERT_TRUE(said);
    EXPECT_EQ(json::parse(*said)["issue_id"], issue);
    // The comment went with the create each time, under another id after each refusal.
    std::set<std::string> comment_ids;
    size_t comment_posts = 0;
    for (const auto& post : r.fake_->RequestsTo("/v1/sync/mutate")) {
      const json body = json::parse(post.body);
      for (const auto& m : body["mutations"]) {
        if (m["id"] != "c-1") continue;
        ++comment_posts;
        comment_ids.insert(m["client_mutation_id"]);
      }
    }
    EXPECT_GE(comment_posts, 2u);
    EXPECT_EQ(comment_ids.size(), comment_posts);
  }
}

TEST(Engine, AnOfflineWatchEndsItsTokenWhenTheServerIsLost) {
  Rig r;
  r.StartEngine();
  ASSERT_TRUE(Rig::WaitFor([&] { return r.engine_->Online(); }));
  const base::Cancel wait;
  const OfflineWatch watch = r.engine_->StopWhenOffline(wait);
  EXPECT_FALSE(wait.Done());
  // Gone for good, so no later answer can bring the engine back online before it is asked.
  r.fake_->Stop();
  r.Enqueue();
  r.engine_->Kick("agent");
  EXPECT_TRUE(Rig::WaitFor([&] { return wait.Done(); }));
  EXPECT_FALSE(r.engine_->Online());
  // A watch begun while offline ends its token at once; one that ended stops nothing.
  const base::Cancel later;
  {
    const OfflineWatch at_once = r.engine_->StopWhenOffline(later);
    EXPECT_TRUE(later.Done());
  }
}

TEST(Engine, AnEndedSessionStopsItsRunnerWithoutAWipe) {
  Rig r;
  r.Enqueue();
  r.fake_->Script("POST /v1/sync/mutate", JSONAnswer(401, R"({"code":"token_revoked"})"));
  r.StartEngine();
  ASSERT_TRUE(Rig::WaitFor([&] {
    return r.Logged("sync: the server no longer accepts the agent session; sign in again");
  }));
  ASSERT_TRUE(Rig::WaitFor([&] { return !r.engine_->Active("agent"); }));
  EXPECT_FALSE(r.store_->Wiped());
  auto mark = r.store_->Meta(r.c_, "revoked:agent");
  ASSERT_TRUE(mark);
  EXPECT_EQ(*mark, auth::SignInMark(r.signin_.session));
}

// The app signs the person in, and the agent with it, right as the daemon starts: the server has
// ended the agent's earlier sign-in, whose token the starting runner still holds. Its request is
// refused, and so is the refresh of the earlier set, but only after the app's sign-in stored the
// newer set (its session file follows). The refusal ends nothing: the newer set is not marked
// ended and is used, and the new sign-in syncs.
TEST(Engine, ARefusalOfATokenThatANewerSignInReplacedEndsNothing) {
  Rig r;
  r.fake_->ScriptOnce("GET /v1/me", JSONAnswer(401, R"({"code":"invalid_token"})"));
  fakeserver::Answer refused = JSONAnswer(400, R"({"error":"invalid_grant"})");
  const base::Cancel gate;
  refused.gate = gate;
  r.fake_->ScriptOnce("POST /oauth/token", refused);
  r.StartEngine();
  ASSERT_TRUE(Rig::WaitFor([&] { return !r.fake_->RequestsTo("/oauth/token").empty(); }));

  // The app's sign-in stores its token set first, then its session file.
  const fakeserver::IssuedTokens newer = r.fake_->auth().IssueTokens({.subject = "acct-1"});
  auth::Tokens set{.access_token = newer.access_token,
                   .refresh_token = newer.refresh_token,
                   .token_type = "Bearer",
                   .updated_at = base::Now()};
  credstore::FileStore store(credstore::FilePath(r.home_.path()));
  ASSERT_TRUE(store.Set(r.signin_.session.store_account, *base::json::Marshal(set.ToJSON())));
  gate.Stop();
  ASSERT_TRUE(Rig::WaitFor([&] {
    for (const fakeserver::LoggedRequest& req : r.fake_->RequestsTo("/v1/me")) {
      if (req.headers.Get("Authorization") == "Bearer " + newer.access_token) return true;
    }
    return false;
  })) << "the newer token was not used";
  auth::Session session = r.signin_.session;
  session.logged_in_at += std::chrono::seconds(1);
  ASSERT_TRUE(store.Set(session.store_account, *base::json::Marshal(set.ToJSON())));
  ASSERT_TRUE(fsutil::WriteFileAtomic(r.signin_.manager->SessionPath(),
                                      *base::json::Encode(session.ToJSON(), {.indent = true}),
                                      0600));
  r.engine_->Reload();
  ASSERT_TRUE(Rig::WaitFor([&] {
    return CountLogged(r, "sync: agent signed in at") == 2 && r.engine_->Active("agent");
  })) << "the new sign-in does not sync";
  EXPECT_EQ(r.signin_.manager->Ended(), "");
  EXPECT_FALSE(r.Logged("no longer accepts"));
  const std::string cmid = r.Enqueue();
  r.fake_->Script("POST /v1/sync/mutate", JSONAnswer(200, Applied(cmid)));
  r.engine_->Kick("agent");
  r.WaitForState(cmid, replica::kStateApplied);
}

// The server rotates the refresh token at every refresh (the tokens live a minute, so every
// request refreshes first) and the credential store takes none of the new sets: the agent stays
// signed in on the sets held in memory, the log says so once, and the store gets the live set
// as soon as it takes writes again.
TEST(Engine, RotatedTokensTheStoreCannotTakeKeepTheAgentSignedIn) {
  Rig r;
  r.fake_->auth().SetTokenLifetime(seconds(60));
  const serverapi::TestSignIn agent = SignInForTest(*r.fake_, r.home_.path(), false, 60);
  auto refuse = std::make_shared<std::atomic<bool>>(true);
  agent.manager->store = [path = credstore::FilePath(r.home_.path()), refuse](std::string_view) {
    return std::make_unique<credstore::RefusingStore>(path, refuse);
  };
  agent.manager->log = [&r](std::string_view line) {
    std::lock_guard<std::mutex> lock(r.log_mu_);
    r.log_.push_back("auth agent: " + std::string(line));
  };
  r.StartEngine([&](Options& o) {
    o.agent = agent.manager;
    o.poll_interval = milliseconds(50);
  });
  ASSERT_TRUE(Rig::WaitFor([&] { return r.fake_->auth().RefreshCount() >= 5; }));
  const std::string cmid = r.Enqueue();
  r.engine_->Kick("agent");
  r.WaitForState(cmid, replica::kStateApplied);
  EXPECT_TRUE(r.engine_->Active("agent"));
  EXPECT_FALSE(r.Logged("no longer accepts"));
  {
    std::lock_guard<std::mutex> lock(r.log_mu_);
    EXPECT_EQ(std::count_if(r.log_.begin(), r.log_.end(),
                            [](const std::string& line) {
                              return line.starts_with(
                                  "auth agent: the server rotated the refresh token but it could "
                                  "not be saved: ");
                            }),
              1);
  }

  refuse->store(false);
  ASSERT_TRUE(
      Rig::WaitFor([&] { return r.Logged("auth agent: the refreshed tokens are saved now"); }));
  r.StopEngine();
  // What a later process reads from the store is the live session.
  const auth::Manager later = auth::NewManager(r.home_.path());
  auto refreshed = later.Refresh(base::Cancel(), true);
  EXPECT_TRUE(refreshed) << refreshed.error().message;
}

// A session the server ended shows its problem in the stream's status for as long as the stream
// stays in error: here the replica cannot record the end (as on a full disk), so the runner goes
// on and its stream keeps failing.
TEST(Engine, AStreamInErrorForAnEndedSessionCarriesTheProblem) {
  Rig r;
  {
    auto db = base::sqlite::Conn::Open(r.home_.Join("cache.db"), base::sqlite::Mode::kReadWrite,
                                       {"busy_timeout(5000)"});
    ASSERT_TRUE(db) << db.error().message;
    auto made =
        (*db)->Exec(r.c_,
                    "CREATE TRIGGER refuse_revoked BEFORE INSERT ON replica_meta "
                    "WHEN NEW.key LIKE 'revoked:%' BEGIN SELECT RAISE(ABORT, 'no room'); END");
    ASSERT_TRUE(made) << made.error().message;
  }
  r.fake_->Script("GET /v1/sync/delta", JSONAnswer(401, R"({"code":"token_expired"})"));
  r.fake_->Script("POST /oauth/token", JSONAnswer(400, R"({"error":"invalid_grant"})"));
  r.StartEngine([](Options& o) { o.max_backoff = milliseconds(50); });
  ASSERT_TRUE(Rig::WaitFor([&] { return r.Logged("sync agent: marking the session ended: "); }));
  StreamStatus s;
  ASSERT_TRUE(Rig::WaitFor([&] {
    auto all = r.engine_->Streams();
    if (all.size() != 1) return false;
    s = all[0];
    return s.state == "error";
  }));
  auto problem = base::json::Parse(s.last_error);
  ASSERT_TRUE(problem && problem->is_object()) << "last_error: " << s.last_error;
  EXPECT_EQ((*problem)["code"], "session_ended");
  EXPECT_EQ((*problem)["status"], 401);
}

// While the agent keeps the organisation list, the person's runner follows it: it refreshes when
// the list changed, not after each of the agent's refreshes.
TEST(Engine, ThePersonIsNotRefreshedByAnAgentRefreshThatChangedNoOrganisation) {
  Rig r;
  const serverapi::TestSignIn human = SignInForTest(*r.fake_, r.home_.path(), true);
  r.StartEngine([&](Options& o) { o.human = human.manager; });
  // The identity requests of one participant, told apart by their channel.
  auto asked = [&](std::string_view via) {
    size_t n = 0;
    for (const auto& req : r.fake_->RequestsTo("/v1/me"))
      n += req.headers.Get("X-Kavro-Via") == via;
    return n;
  };
  ASSERT_TRUE(r.fake_->push().WaitForWebSockets(2, kWait));  // a stream of each, after its refresh
  // The first list the agent stored was news to the person; it may still be answering it.
  const size_t person = asked("web");
  ASSERT_GE(person, 1u);
  for (int i = 0; i < 4; ++i) {
    const size_t agent = asked("cli");
    r.fake_->push().WebSocket(R"({"type":"access","memberships":true})");
    ASSERT_TRUE(Rig::WaitFor([&] { return asked("cli") > agent; })) << i;
  }
  EXPECT_LE(asked("web"), person + 1);
}

// The problem an entry of the sync's status shows, as {code, hint}.
std::pair<std::string, std::string> ProblemOf(const StreamStatus& s) {
  auto doc = base::json::Parse(s.last_error);
  if (!doc || !doc->is_object()) return {};
  return {doc->value("code", ""), doc->value("hint", "")};
}

// The entry of the sync's status that shows a thread that cannot start (or the problem of the
// code given), once there is one.
std::optional<StreamStatus> ShownThreadProblem(Rig& r, std::string_view code = "no_thread") {
  std::optional<StreamStatus> shown;
  Rig::WaitFor([&] {
    for (const StreamStatus& s : r.engine_->Streams()) {
      if (ProblemOf(s).first == code) shown = s;
    }
    return shown.has_value();
  });
  return shown;
}

bool NoThreadProblemShown(Rig& r, std::string_view code = "no_thread") {
  for (const StreamStatus& s : r.engine_->Streams()) {
    if (ProblemOf(s).first == code) return false;
  }
  return true;
}

// An issue of "o1" that the first sync brings, so that the sync's coming in shows.
void SeedIssue(Rig& r) {
  r.fake_->sync().AddChange("o1", {.group = "project:p1",
                                   .op = "insert",
                                   .model = "issue",
                                   .id = "i1",
                                   .row = R"({"id":"i1","title":"First"})"});
}

bool Bootstrapped(Rig& r) {
  auto state = r.store_->State(r.c_, "agent", "o1");
  return state && state->cursor.has_value();
}

// Each thread of the sync may find the system out of threads: its start is tried again after a
// back-off, the sync's status says why meanwhile (its stream's entry, or its participant's for a
// runner or a send loop), and once threads can be made the first sync comes in and the queued
// write goes out, without a restart.
TEST(Engine, ASyncThreadThatCannotStartIsStartedOnceThreadsCanBeMade) {
  struct Case {
    std::string thread;
    std::string org;    // of the entry that shows the problem
    std::string state;  // of that entry
  } cases[] = {
      {"sync-runner", "", "error"},
      {"sync-send", "", "error"},
      {"sync-stream", "o1", "error"},
      {"sync-push", "o1", "polling"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.thread);
    testsupport::RefusingStarter starter(c.thread);
    Rig r;
    SeedIssue(r);
    const std::string cmid = r.Enqueue();
    r.fake_->Script("POST /v1/sync/mutate", JSONAnswer(200, Applied(cmid)));
    r.StartEngine([&](Options& o) {
      o.max_backoff = milliseconds(20);
      o.poll_interval = std::chrono::hours(1);
      o.safety_interval = std::chrono::hours(1);
      o.start_thread = starter.AsStarter();
    });
    ASSERT_TRUE(Rig::WaitFor([&] { return starter.refused.load() >= 3; }));
    const std::optional<StreamStatus> shown = ShownThreadProblem(r);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->principal, "agent");
    EXPECT_EQ(shown->org_id, c.org);
    EXPECT_EQ(shown->state, c.state);
    EXPECT_EQ(ProblemOf(*shown).second,
              "start thread " + c.thread + ": resource temporarily unavailable");
    EXPECT_EQ(CountLogged(r, "start thread " + c.thread), 1u) << "logged once, not at every try";

    starter.refusing = false;
    r.WaitForState(cmid, replica::kStateApplied);
    EXPECT_TRUE(Rig::WaitFor([&] { return Bootstrapped(r); }));
    EXPECT_TRUE(Rig::WaitFor([&] { return NoThreadProblemShown(r); }));
    EXPECT_TRUE(r.fake_->push().WaitForWebSockets(1, kWait));
    EXPECT_TRUE(r.Logged("thread " + c.thread + " started after"));
  }
}

constexpr char kThreadlessEngineChild[] = "KAVRO_ENGINE_TEST_CHILD";

// The same with the system's own refusal: a process that may make no thread when its participant's
// runner starts (here none at all, the user's limit being 1) syncs once it may, without a restart.
// Checked in a child under another user, which the limit binds (it never binds root).
TEST(Engine, ARunnerTheSystemRefusedAThreadStartsOnceItMayMakeOne) {
  if (testsupport::RanAsNobody(kThreadlessEngineChild)) return;
  Rig r;
  SeedIssue(r);
  const std::string cmid = r.Enqueue();
  r.fake_->Script("POST /v1/sync/mutate", JSONAnswer(200, Applied(cmid)));
  std::optional<testsupport::NoNewThreads> limit;
  std::promise<void> limited;
  r.StartEngine([](Options& o) { o.max_backoff = milliseconds(20); },
                [go = limited.get_future().share()] { go.wait(); });
  limit.emplace();
  ASSERT_TRUE(limit->ok());
  limited.set_value();
  const std::optional<StreamStatus> shown = ShownThreadProblem(r);
  limit.reset();
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->principal, "agent");
  EXPECT_EQ(ProblemOf(*shown).second, "start thread sync-runner: resource temporarily unavailable");
  r.WaitForState(cmid, replica::kStateApplied);
  EXPECT_TRUE(Rig::WaitFor([&] { return Bootstrapped(r); }));
  EXPECT_TRUE(Rig::WaitFor([&] { return NoThreadProblemShown(r); }));
}

// The status of the stream of "o1", when there is one.
std::optional<StreamStatus> StreamOf(Rig& r) {
  for (const StreamStatus& s : r.engine_->Streams()) {
    if (s.org_id == "o1") return s;
  }
  return std::nullopt;
}

// Whether the stream of "o1" goes live over a WebSocket, and without an error: the fake greets
// every open WebSocket until it does (a connection is shown once a message came).
bool GoesLiveOverWebSocket(Rig& r) {
  return Rig::WaitFor([&] {
    r.fake_->push().WebSocket(R"({"type":"hello"})");
    const std::optional<StreamStatus> s = StreamOf(r);
    return s && s->state == "live" && s->transport == "ws" && s->last_error.empty();
  });
}

constexpr char kThreadlessDialChild[] = "KAVRO_ENGINE_DIAL_TEST_CHILD";

// A WebSocket dial that finds the system out of threads (its name look-up needs one) is only that
// connection's failure: the stream goes on, polling, and once threads can be made again its push
// connection comes up, without a restart. Checked in a child under another user, which the limit
// binds (it never binds root).
TEST(Engine, APushDialThatFindsNoThreadFailsThatConnectionOnly) {
  if (testsupport::RanAsNobody(kThreadlessDialChild)) return;
  Rig r;
  SeedIssue(r);
  // The first push thread dials once the limit is in place.
  std::promise<void> holding;
  std::promise<void> limited;
  std::atomic<bool> held{false};
  std::shared_future<void> go = limited.get_future().share();
  r.StartEngine([&](Options& o) {
    o.max_backoff = milliseconds(20);
    o.start_thread = [&](base::ThreadOptions options, std::function<void()> fn) {
      if (options.name == "sync-push" && !held.exchange(true)) {
        fn = [&holding, go, fn = std::move(fn)] {
          holding.set_value();
          go.wait();
          fn();
        };
      }
      return base::Thread::Start(std::move(options), std::move(fn));
    };
  });
  holding.get_future().wait();
  std::optional<testsupport::NoNewThreads> limit;
  limit.emplace();
  ASSERT_TRUE(limit->ok());
  limited.set_value();
  std::optional<StreamStatus> seen;
  ASSERT_TRUE(Rig::WaitFor([&] {
    seen = StreamOf(r);
    return seen && (seen->transport == "poll" || seen->state == "stopped");
  }));
  limit.reset();
  EXPECT_EQ(seen->transport, "poll") << "state " << seen->state;
  EXPECT_TRUE(GoesLiveOverWebSocket(r));
  EXPECT_TRUE(Rig::WaitFor([&] { return Bootstrapped(r); }));
}

std::string ThreadName() {
  char name[16] = {};
  ::pthread_getname_np(::pthread_self(), name, sizeof name);
  return name;
}

// Throws "field value too large" the first time it is called on the named thread.
class ThrowsOnceOn {
 public:
  explicit ThrowsOnceOn(std::string thread) : thread_(std::move(thread)) {}

  void operator()() {
    if (ThreadName() == thread_ && !thrown_.exchange(true)) {
      throw std::runtime_error("field value too large");
    }
  }

 private:
  const std::string thread_;
  std::atomic<bool> thrown_{false};
};

// Makes threads as the system does, but holds the second start of the named thread (the one
// after its failure) until Release, so that a test sees what the sync shows meanwhile. The engine
// uses it until it stops: declare it before the rig, and release it before the rig stops the
// engine.
class SecondStartHeld {
 public:
  explicit SecondStartHeld(std::string thread)
      : thread_(std::move(thread)), released_(release_.get_future().share()) {}

  base::ThreadStarter AsStarter() {
    return [this](base::ThreadOptions options, std::function<void()> fn) {
      if (options.name == thread_ && ++starts_ == 2) released_.wait();
      return base::Thread::Start(std::move(options), std::move(fn));
    };
  }
  void Release() {
    std::call_once(freed_, [this] { release_.set_value(); });
  }

 private:
  const std::string thread_;
  std::promise<void> release_;
  std::shared_future<void> released_;
  std::once_flag freed_;
  std::atomic<int> starts_{0};
};

// An exception that ends a stream's thread or its push thread ends neither the stream nor its
// push connection for good: the stream shows the failure, and the thread starts again after the
// back-off. Here the first back-off asked on that thread (after a failed pass, after a push
// connection the server refused) throws, and the start after it waits until the failure was seen.
TEST(Engine, AStreamThreadThatAnExceptionEndedIsShownAndStartedAgain) {
  struct Case {
    std::string thread;
    std::string refused;  // the route whose first answer is a failure
    std::string state;    // of the stream meanwhile
  } cases[] = {
      {"sync-stream", "GET /v1/sync/bootstrap", "error"},
      {"sync-push", "GET /v1/sync/ws", "polling"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.thread);
    ThrowsOnceOn fail(c.thread);
    SecondStartHeld held(c.thread);
    Rig r;
    const base::Defer let_go([&] { held.Release(); });  // before the rig stops the engine
    SeedIssue(r);
    r.fake_->ScriptOnce(c.refused, JSONAnswer(503, R"({"code":"unavailable"})"));
    r.StartEngine([&](Options& o) {
      o.push = {"ws"};
      o.backoff = [&](int failures, milliseconds cap) {
        fail();
        return BackoffDelay(failures, cap, milliseconds(20));
      };
      o.start_thread = held.AsStarter();
    });

    const std::optional<StreamStatus> shown = ShownThreadProblem(r, "sync_failed");
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->org_id, "o1");
    EXPECT_EQ(shown->state, c.state);
    EXPECT_EQ(ProblemOf(*shown).second, "thread " + c.thread + ": field value too large");
    EXPECT_TRUE(r.Logged("thread " + c.thread + ": field value too large"));

    held.Release();
    EXPECT_TRUE(Rig::WaitFor([&] { return Bootstrapped(r); }));
    EXPECT_TRUE(GoesLiveOverWebSocket(r));
    EXPECT_TRUE(r.Logged("thread " + c.thread + " started after 1 failed tries"));
  }
}

// The same for a participant's send loop and its runner loop: the participant's entry shows the
// failure, the loop starts again after the back-off, the write queued before (in the batch that
// the send loop had taken when it ended) and the one queued meanwhile go out, and the first sync
// comes in. Here the first batch taken, or the first identity refreshed, throws on that thread.
TEST(Engine, ARunnerThreadThatAnExceptionEndedIsShownAndStartedAgain) {
  for (const std::string thread : {"sync-send", "sync-runner"}) {
    SCOPED_TRACE(thread);
    ThrowsOnceOn fail(thread);
    SecondStartHeld held(thread);
    Rig r;
    const base::Defer let_go([&] { held.Release(); });  // before the rig stops the engine
    SeedIssue(r);
    const std::string before = r.Enqueue();
    r.StartEngine([&](Options& o) {
      o.max_backoff = milliseconds(20);
      o.before_post = [&](const replica::Batch&) { fail(); };
      o.on_identity = [&](const base::Cancel&, const replica::Principal&,
                          const serverapi::Client&) { fail(); };
      o.start_thread = held.AsStarter();
    });

    const std::optional<StreamStatus> shown = ShownThreadProblem(r, "sync_failed");
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->principal, "agent");
    EXPECT_EQ(shown->org_id, "");
    EXPECT_EQ(shown->state, "error");
    EXPECT_EQ(ProblemOf(*shown).second, "thread " + thread + ": field value too large");
    EXPECT_TRUE(r.Logged("thread " + thread + ": field value too large"));
    const std::string meanwhile = r.Enqueue("Queued meanwhile");

    held.Release();
    r.WaitForState(before, replica::kStateApplied);
    r.WaitForState(meanwhile, replica::kStateApplied);
    EXPECT_TRUE(Rig::WaitFor([&] { return Bootstrapped(r); }));
    EXPECT_TRUE(Rig::WaitFor([&] { return NoThreadProblemShown(r, "sync_failed"); }));
    EXPECT_TRUE(r.Logged("thread " + thread + " started after 1 failed tries"));
  }
}

}  // namespace
}  // namespace kavro::syncer
