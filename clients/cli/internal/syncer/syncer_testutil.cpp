/*
 * Sets up a fake server, a sign-in against it and a replica store, then runs the engine over them
 * on a second thread. A test queues mutations in the store and learns what the engine did from the
 * entry's state, the requests the fake server recorded, or the captured log. Both threads use the
 * store and the log lines, the latter under log_mu_. Stopping run_ ends the engine's loop, while
 * the store calls made here take c_.
 */
#include "syncer/syncer_testutil.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fakeserver/fakeserver_testutil.h"
#include "replica/mutation.h"
#include "replica/outbox.h"
#include "testsupport/eventually.h"

namespace kavro::syncer {

using serverapi::MeAnswer;
using serverapi::SignInForTest;

using nlohmann::json;

Rig::Rig(replica::Options store_options) {
  fake_ = fakeserver::StartForTest();
  if (!fake_) std::abort();  // nothing to test without it
  signin_ = SignInForTest(*fake_, home_.path());
  // Reads the shift on each call, so StepClock takes effect after the store is open; with a
  // caller's own clock it changes nothing.
  if (!store_options.clock) {
    store_options.clock = [this] {
      return base::Now() + std::chrono::milliseconds(clock_shift_ms_.load());
    };
  }
  auto store = replica::Open(home_.Join("cache.db"), std::move(store_options));
  EXPECT_TRUE(store) << store.error().message;
  if (!store) std::abort();
  store_ = std::move(*store);
  EXPECT_TRUE(store_->UpdateIdentity(c_, [](replica::Identity& id) { id.machine_id = "m1"; }));
  fake_->Script("GET /v1/me", fakeserver::JSONAnswer(200, MeAnswer()));
}

// Joins before the members go: the thread uses them, and destroying a joinable std::thread
// terminates the process.
Rig::~Rig() { StopEngine(); }

void Rig::StartEngine(const std::function<void(Options&)>& tweak, std::function<void()> first) {
  Options o;
  o.store = store_.get();
  o.agent = signin_.manager;
  o.log = [this](std::string_view line) {
    std::lock_guard<std::mutex> lock(log_mu_);
    log_.emplace_back(line);
  };
  // Runs after the defaults, so it can replace them; with another log, Logged and WaitForState's
  // failure text lose the engine's lines.
  if (tweak) tweak(o);
  engine_ = std::make_unique<Engine>(std::move(o));
  thread_ = std::thread([this, first = std::move(first)] {
    if (first) first();
    engine_->Run(run_);
  });
}

void Rig::StopEngine() {
  run_.Stop();
  // The check allows a stop without a start, or a second one from the destructor.
  if (thread_.joinable()) thread_.join();
}

std::string Rig::Enqueue(const std::string& title) {
  replica::NewMutation m;
  m.principal = "agent";
  m.org_id = "o1";
  m.model = "issue";
  m.op = "insert";
  m.data = json{{"title", title}};
  m.via = "mcp";
  auto st = store_->outbox().Enqueue(c_, m);
  EXPECT_TRUE(st) << st.error().message;
  return st ? st->client_mutation_id : "";
}

replica::MutationState Rig::WaitForState(const std::string& cmid, std::string_view state,
                                         std::optional<std::string> error) {
  const auto until = base::Clock::now() + kWait;
  replica::MutationState last;
  std::string unread;  // why the last read found no state
  while (base::Clock::now() < until) {
    auto got = store_->outbox().StateOf(c_, cmid);
    if (got) last = *got;
    unread = got ? std::string() : got.error().message;
    // The entry may pass from applied to done between two polls, so done also counts as applied.
    const bool reached = last.state == state ||
                         (state == replica::kStateApplied && last.state == replica::kStateDone);
    // An `error` of "" asks for an entry without one, while nullopt accepts any.
    if (reached && (!error || last.error.value_or("") == *error)) return last;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string logged;
  {
    std::lock_guard<std::mutex> lock(log_mu_);
    for (const std::string& line : log_) logged += "\n  " + line;
  }
  ADD_FAILURE() << cmid << " stayed " << last.state << " " << last.error.value_or("")
                << (unread.empty() ? "" : ", then could not be read: " + unread)
                << "\nthe engine's log:" << logged;
  return last;
}

bool Rig::WaitFor(const std::function<bool()>& done) {
  return testsupport::Eventually(done, kWait);
}

// A mutation sent again shows up again: posts of a and b, then b alone, give {{a, b}, {b}}.
std::vector<std::vector<std::string>> Rig::Posts() const {
  std::vector<std::vector<std::string>> posts;
  for (const auto& req : fake_->RequestsTo("/v1/sync/mutate")) {
    std::vector<std::string> ids;
    const json body = json::parse(req.body);
    for (const auto& m : body["mutations"]) ids.push_back(m["client_mutation_id"]);
    posts.push_back(std::move(ids));
  }
  return posts;
}

// Looks once, within single lines; wrap it in WaitFor for a line still to come.
bool Rig::Logged(std::string_view text) {
  std::lock_guard<std::mutex> lock(log_mu_);
  for (const std::string& line : log_) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace kavro::syncer
