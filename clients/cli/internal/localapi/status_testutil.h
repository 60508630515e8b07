// The app API served over a real replica, with token managers that sign in at the fake server
// and an engine whose reports the test sets, for the tests of the status, event and queue
// routes.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "auth/manager.h"
#include "base/json.h"
#include "credstore/credstore.h"
#include "fakeserver/fakeserver.h"
#include "localapi/localapi.h"
#include "localapi/localapi_testutil.h"
#include "replica/outbox.h"
#include "replica/store.h"
#include "syncer/engine.h"
#include "testsupport/appclient.h"

namespace kavro::localapi {

// An engine whose online flag, runners and streams the test sets; it records its wake-ups.
class ReportingEngine : public Engine {
 public:
  std::optional<serverapi::Client> APIClient(std::string_view) const override {
    return std::nullopt;
  }
  void SyncNow() override { Record("sync"); }
  void RefreshNow() override { Record("refresh"); }
  void Kick(std::string_view participant) override { Record("kick " + std::string(participant)); }
  bool Active(std::string_view participant) const override {
    std::lock_guard<std::mutex> lock(mu_);
    return participant == active_;
  }
  bool Online() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return online_;
  }
  std::vector<StreamStatus> Streams() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return streams_;
  }

  void Set(bool online, std::string active, std::vector<StreamStatus> streams) {
    std::lock_guard<std::mutex> lock(mu_);
    online_ = online;
    active_ = std::move(active);
    streams_ = std::move(streams);
  }
  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

 private:
  void Record(std::string call) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(std::move(call));
  }

  mutable std::mutex mu_;  // guards everything below
  bool online_ = false;
  std::string active_;
  std::vector<StreamStatus> streams_;
  std::vector<std::string> calls_;
};

// WaitUntil polls done every 10 ms; false after 20 s.
inline bool WaitUntil(const std::function<bool()>& done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// The sync engine over a replica and both managers, run on a thread of its own.
struct RunningEngine {
  std::shared_ptr<syncer::Engine> engine;
  base::Cancel run;
  std::thread thread;

  RunningEngine(replica::Store* store, std::shared_ptr<auth::Manager> agent,
                std::shared_ptr<auth::Manager> human)
      : engine(std::make_shared<syncer::Engine>(syncer::Options{
            .store = store, .agent = std::move(agent), .human = std::move(human)})) {
    thread = std::thread([this] { engine->Run(run); });
  }
  ~RunningEngine() {
    run.Stop();
    thread.join();
  }
};

// The identity answer of the fake server for the agent of machine "m1", listing the
// organisation "o1" (slug "one").
inline std::string AgentMe() {
  return base::json::Value(
             {{"actor", {{"type", "agent"}, {"id", "ag1"}, {"name", "Agent One"}}},
              {"account_id", "acc1"},
              {"org_id", "o1"},
              {"machine_id", "m1"},
              {"scopes", {"memory"}},
              {"orgs", {{{"id", "o1"}, {"slug", "one"}, {"name", "One"}, {"kind", "personal"}}}}})
      .dump();
}

// The API on a temporary home with its replica, both token managers and, when asked, an engine:
// the one in the options, or the real sync engine.
struct AppRig {
  base::Cancel c;
  std::unique_ptr<fakeserver::Server> fake = fakeserver::Server::Start().value();
  std::unique_ptr<replica::Store> store;
  std::shared_ptr<auth::Manager> agent;
  std::shared_ptr<auth::Manager> human;
  std::unique_ptr<RunningEngine> running;
  std::unique_ptr<Served> served;
  std::string key;

  // options may carry an engine and the ping period; the rest is filled in here. The replica
  // opens with replica_options.
  explicit AppRig(Options options = {}, bool sync_engine = false,
                  replica::Options replica_options = {}) {
    served = std::make_unique<Served>(options, [&](const std::string& home, Options& o) {
      auto opened = replica::Open(home + "/cache.db", replica_options);
      EXPECT_TRUE(opened) << opened.error().message;
      if (opened) store = std::move(*opened);
      agent = std::make_shared<auth::Manager>(auth::NewManager(home));
      human = std::make_shared<auth::Manager>(auth::NewHumanManager(home));
      o.store = store.get();
      o.agent = agent;
      o.human = human;
      if (sync_engine) {
        running = std::make_unique<RunningEngine>(store.get(), agent, human);
        o.engine = SyncEngine(running->engine);
      }
    });
    key = served->Pair();
  }
  ~AppRig() {
    served.reset();
    running.reset();
  }

  // SignIn stores a session of the participant at the fake server, its token issued with the
  // claims, in the file credential store; returns the session.
  auth::Session SignIn(bool as_human, const fakeserver::TokenClaims& claims,
                       std::string scope = "") {
    auth::Session session;
    session.server = fake->URL();
    session.issuer = fake->URL();
    session.client_id = as_human ? "kavro-app" : "kavro-cli";
    session.token_endpoint = fake->URL() + std::string(fakeserver::kTokenPath);
    session.logged_in_at = base::Now();
    auto issued = fake->auth().IssueTokens(claims);
    credstore::FileStore creds(credstore::FilePath(served->Home()));
    EXPECT_TRUE((as_human ? human : agent)
                    ->Save(session, creds,
                           {issued.access_token, "Bearer", 3600, issued.refresh_token, scope, 0}));
    return *(as_human ? human : agent)->Load();
  }

  testsupport::AppClient Client() const { return testsupport::AppClient(served->Socket(), key); }

  base::json::Value Status() const {
    auto answer = Client().Do("GET", "/v1/status");
    EXPECT_TRUE(answer && answer->status == 200);
    return answer ? JSONOf(*answer) : base::json::Value();
  }

  // Queue enters a mutation of the participant directly in the replica.
  replica::MutationState Queue(std::string principal, std::string model = "issue",
                               base::json::Value data = {{"title", "T"}}) {
    replica::NewMutation m;
    m.principal = principal;
    m.org_id = "o1";
    m.model = std::move(model);
    m.op = "insert";
    m.data = std::move(data);
    m.via = principal == "human" ? "web" : "mcp";
    auto st = store->outbox().Enqueue(c, m);
    EXPECT_TRUE(st) << st.error().message;
    return st ? *st : replica::MutationState{};
  }
};

}  // namespace kavro::localapi
