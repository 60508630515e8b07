// A queued write on its way while the engine is online and idle, woken, never
// polled: from the agent's enqueue to the server receiving the batch, and to
// the entry being "applied" in the replica; beside the raw work of the same
// write done inline on one thread (enqueue, batch, post, results) without the
// engine's threads. And a change pushed by the server until a notes search
// finds it. Each prints its p50 and p90 next to its mean.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "auth/manager.h"
#include "cache/cache.h"
#include "credstore/credstore.h"
#include "fakeserver/fakeserver.h"
#include "replica/mutation.h"
#include "replica/outbox.h"
#include "replica/store.h"
#include "syncer/engine.h"
#include "testsupport/tempdir.h"

namespace kavro::syncer {
namespace {

using serverapi::Client;
using serverapi::ManagerTokens;

using std::chrono::duration;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr auto kLimit = seconds(10);

// The identity of the agent of the machine "m1" in its one organisation "o1".
constexpr std::string_view kMe =
    R"({"org_id":"o1","machine_id":"m1","orgs":[{"id":"o1","slug":"one","kind":"personal"}]})";

// The percentiles of the latencies, in milliseconds, as counters of the
// benchmark.
void Report(benchmark::State& state, std::vector<double> ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p90_ms"] = ms[ms.size() * 9 / 10];
}

double Millis(base::Clock::duration d) { return duration<double, std::milli>(d).count(); }

// A fake server with the space "s1" of "o1", and the agent of a temporary home
// folder signed in there with its replica.
class Account {
 public:
  Account() { error_ = Open(); }
  // Why the account could not be set up; empty when it was.
  const std::string& error() const { return error_; }

  // Queues an edit of the issue for the agent in "o1".
  base::Result<std::string> Enqueue(int n) {
    replica::NewMutation m;
    m.principal = "agent";
    m.org_id = "o1";
    m.model = "issue";
    m.op = "insert";
    m.id = "issue-" + std::to_string(n);
    m.data = base::json::Value{{"title", "Issue " + std::to_string(n)}};
    m.via = "mcp";
    auto st = store_->outbox().Enqueue(c_, std::move(m));
    if (!st) return base::Fail(st.error());
    return st->client_mutation_id;
  }

  base::Cancel c_;
  testsupport::TempDir home_;
  std::unique_ptr<fakeserver::Server> fake_;
  std::shared_ptr<auth::Manager> manager_;
  std::unique_ptr<replica::Store> store_;

 private:
  std::string Open() {
    auto fake = fakeserver::Server::Start();
    if (!fake) return fake.error().message;
    fake_ = std::move(*fake);
    fake_->Script("GET /v1/me", fakeserver::JSONAnswer(200, std::string(kMe)));
    fake_->sync().SetSpaces("o1", {{"s1", "write"}});
    fake_->sync().AddChange("o1", {.group = "memory:s1",
                                   .op = "insert",
                                   .model = "memory_space",
                                   .id = "s1",
                                   .row = R"({"id":"s1","slug":"team","status":"active"})"});
    manager_ = std::make_shared<auth::Manager>(auth::NewManager(home_.path()));
    const fakeserver::IssuedTokens tokens = fake_->auth().IssueTokens({.subject = "acct-1"});
    auth::Session session;
    session.server = session.issuer = fake_->URL();
    session.client_id = "kavro-cli";
    session.token_endpoint = fake_->URL() + std::string(fakeserver::kTokenPath);
    session.logged_in_at = base::Now();
    credstore::FileStore creds(credstore::FilePath(home_.path()));
    auto saved = manager_->Save(session, creds,
                                {tokens.access_token, "Bearer", 3600, tokens.refresh_token, "", 0});
    if (!saved) return saved.error().message;
    auto store = replica::Open(home_.Join("cache.db"));
    if (!store) return store.error().message;
    store_ = std::move(*store);
    auto id = store_->UpdateIdentity(c_, [](replica::Identity& id) { id.machine_id = "m1"; });
    return id ? "" : id.error().message;
  }

  std::string error_;
};

// The account with an engine running over it, online and idle: its stream of
// "o1" is live on the WebSocket and nothing is queued.
class OnlineEngine : public Account {
 public:
  OnlineEngine() {
    if (!error().empty()) return;
    Options o;
    o.store = store_.get();
    o.agent = manager_;
    engine_ = std::make_unique<Engine>(std::move(o));
    thread_ = std::thread([this] { engine_->Run(run_); });
    // The first message on the WebSocket makes the stream live.
    if (!fake_->push().WaitForWebSockets(1, kLimit)) {
      failed_ = "no WebSocket";
      return;
    }
    fake_->push().AnnounceSync("o1");
    const auto until = base::Clock::now() + kLimit;
    while (!Live()) {
      if (base::Clock::now() > until) {
        failed_ = "the stream did not go live";
        return;
      }
      std::this_thread::sleep_for(milliseconds(5));
    }
  }
  ~OnlineEngine() {
    run_.Stop();
    if (thread_.joinable()) thread_.join();
  }

  const std::string& failed() const { return failed_.empty() ? error() : failed_; }

  // Waits until the entry is "done": its echo came back with a delta page, so
  // the engine is idle again.
  bool Settle(const std::string& cmid) {
    const auto until = base::Clock::now() + kLimit;
    while (base::Clock::now() < until) {
      auto st = store_->outbox().StateOf(c_, cmid);
      if (st && st->state == replica::kStateDone) return true;
      std::this_thread::sleep_for(milliseconds(1));
    }
    return false;
  }

  std::unique_ptr<Engine> engine_;

 private:
  bool Live() const {
    auto streams = engine_->Streams();
    return streams.size() == 1 && streams[0].state == "live" && streams[0].transport == "ws";
  }

  base::Cancel run_;
  std::thread thread_;
  std::string failed_;
};

// Times queued writes, one per iteration, until `arrived` says the write got
// where it is measured to (false: it did not, the benchmark fails); each then
// settles before the next.
void TimeWrites(benchmark::State& state,
                const std::function<bool(OnlineEngine&, const std::string& cmid)>& arrived) {
  OnlineEngine e;
  if (!e.failed().empty()) {
    state.SkipWithError(e.failed().c_str());
    return;
  }
  std::vector<double> ms;
  int n = 0;
  for (auto _ : state) {
    const auto start = base::Clock::now();
    auto cmid = e.Enqueue(++n);
    e.engine_->Kick("agent");
    if (!cmid || !arrived(e, *cmid)) {
      state.SkipWithError("the write did not get there");
      return;
    }
    const auto took = base::Clock::now() - start;
    state.SetIterationTime(duration<double>(took).count());
    ms.push_back(Millis(took));
    if (!e.Settle(*cmid)) {
      state.SkipWithError("the entry did not settle");
      return;
    }
  }
  Report(state, std::move(ms));
}

void BM_EnqueueToServerReceipt(benchmark::State& state) {
  size_t posts = 0;
  TimeWrites(state, [&posts](OnlineEngine& e, const std::string&) {
    return e.fake_->WaitForRequests("/v1/sync/mutate", ++posts, kLimit);
  });
}
BENCHMARK(BM_EnqueueToServerReceipt)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_EnqueueToApplied(benchmark::State& state) {
  TimeWrites(state, [](OnlineEngine& e, const std::string& cmid) {
    const replica::WaitResult got = e.store_->outbox().Wait(e.c_.WithTimeout(kLimit), cmid);
    return got.state.state == replica::kStateApplied || got.state.state == replica::kStateDone;
  });
}
BENCHMARK(BM_EnqueueToApplied)->UseManualTime()->Unit(benchmark::kMillisecond);

// The raw work of the same write on the calling thread: enqueue, take the
// batch, post it and store the results, with no engine running.
void BM_EnqueueAndPostInline(benchmark::State& state) {
  Account a;
  if (!a.error().empty()) {
    state.SkipWithError(a.error().c_str());
    return;
  }
  Client client;
  client.base = a.fake_->URL();
  client.tokens = std::make_shared<ManagerTokens>(a.manager_);
  client.http = auth::NewHTTPClient(seconds(20));
  client.via = "cli";
  const std::string account = a.store_->Identity(a.c_).Account("agent");
  std::vector<double> ms;
  int n = 0;
  for (auto _ : state) {
    const auto start = base::Clock::now();
    auto cmid = a.Enqueue(++n);
    auto batch = a.store_->outbox().NextBatch(a.c_, "agent", account, "o1", replica::kMaxBatchItems,
                                              replica::kMaxBatchBytes);
    if (!cmid || !batch || !*batch) {
      state.SkipWithError("no batch");
      return;
    }
    auto answer = client.Mutate(a.c_, "o1", (*batch)->device_id, (*batch)->TakeMutations(), {});
    if (!answer || !a.store_->outbox().ApplyResults(a.c_, **batch, answer->results)) {
      state.SkipWithError("the post failed");
      return;
    }
    ms.push_back(Millis(base::Clock::now() - start));
  }
  Report(state, std::move(ms));
}
BENCHMARK(BM_EnqueueAndPostInline)->Unit(benchmark::kMillisecond);

// A note the server announces on the WebSocket until the notes search finds it.
void BM_PushedNoteToSearch(benchmark::State& state) {
  OnlineEngine e;
  if (!e.failed().empty()) {
    state.SkipWithError(e.failed().c_str());
    return;
  }
  std::vector<double> ms;
  int n = 0;
  for (auto _ : state) {
    const std::string word = "marker" + std::to_string(++n);
    const std::string id = "note-" + std::to_string(n);
    const auto start = base::Clock::now();
    e.fake_->sync().AddChange("o1", {.group = "memory:s1",
                                     .op = "insert",
                                     .model = "memory_note",
                                     .id = id,
                                     .row = nlohmann::json{{"id", id},
                                                           {"space_id", "s1"},
                                                           {"slug", id},
                                                           {"name", "Note " + id},
                                                           {"status", "active"},
                                                           {"body", "Look for " + word + "."}}
                                                .dump()});
    e.fake_->push().AnnounceSync("o1");
    for (;;) {
      auto hits = e.store_->cache().Search(e.c_, word, std::nullopt, 1);
      if (hits && !hits->empty()) break;
      if (base::Clock::now() - start > kLimit) {
        state.SkipWithError("the note was not found");
        return;
      }
      std::this_thread::sleep_for(milliseconds(1));
    }
    const auto took = base::Clock::now() - start;
    state.SetIterationTime(duration<double>(took).count());
    ms.push_back(Millis(took));
  }
  Report(state, std::move(ms));
}
BENCHMARK(BM_PushedNoteToSearch)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kavro::syncer
