/*
 * Keeps a sync runner going for each signed-in participant, "agent" and "human". Run first tidies
 * what an earlier stop left behind, then loops: at an interval or on Reload it compares the stored
 * sign-ins with the runners and starts, replaces or stops them. The runners sit in a map under
 * mu_; methods copy shared pointers out and use them with the lock released, since runners call
 * back into the engine. Requests report their outcome through BeginContact, Answered and
 * ContactFailed, which together decide whether the engine counts as online and stop registered
 * tokens when it goes offline.
 */
#include "syncer/engine.h"

#include <unistd.h>

#include <algorithm>
#include <boost/beast/http/status.hpp>
#include <nlohmann/json.hpp>
#include <tuple>

#include "base/format.h"
#include "base/heap.h"
#include "base/timefmt.h"
#include "replica/outbox.h"
#include "replica/pages.h"
#include "syncer/internal/runner.h"

namespace kavro::syncer {

using serverapi::BackoffDelay;
using serverapi::Client;
using serverapi::ProblemError;
using serverapi::SessionTokens;

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Counted from the end of one reconcile to the start of the next.
constexpr milliseconds kReconcileInterval = seconds(30);
constexpr milliseconds kDefaultOrgsInterval = seconds(60);
constexpr milliseconds kDefaultPollInterval = seconds(10);
constexpr milliseconds kDefaultSafetyInterval = seconds(120);
constexpr int kDefaultDeltaLimit = 2000;
constexpr auto kDefaultHTTPLimit = seconds(20);
// The longest wait before a thread that could not be made is tried again: that of a stream's
// failed pass.
constexpr milliseconds kThreadCap = seconds(60);
// The participants, in the order they are reconciled and stopped.
constexpr std::string_view kPrincipals[] = {"agent", "human"};

// The buffer starts zeroed and its last byte is never offered to gethostname, so a cut name still
// ends in a null. A failure gives an empty name.
std::string HostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

std::string ReasonPhrase(int status) {
  namespace http = boost::beast::http;
  // Checked before the cast, which would turn a negative status into a huge unsigned one. A number
  // without a known phrase gives an empty title too.
  if (status < 0 || status > 999) return "";
  const http::status known = http::int_to_status(static_cast<unsigned>(status));
  if (known == http::status::unknown) return "";
  return std::string(http::obsolete_reason(known));
}

// A problem document of the sync itself (the server did not send it).
std::string LocalProblem(std::string_view code, std::string_view title, const base::Error& err) {
  // The ordered type keeps the members in the order they are set here.
  nlohmann::ordered_json doc;
  doc["type"] = "about:blank";
  doc["title"] = title;
  doc["status"] = 503;
  doc["code"] = code;
  doc["hint"] = err.message;
  return doc.dump();
}

}  // namespace

// An error marked kThreadFailed is told as a failed sync; any other is told as a thread that could
// not be had.
std::string ThreadProblem(const base::Error& err) {
  if (base::Is(err, base::kThreadFailed)) return LocalProblem("sync_failed", "Sync failed", err);
  return LocalProblem("no_thread", "No thread", err);
}

// Picks the best document at hand: the raw body if the parsed problem has a code, else that
// problem written out again, else a new one made from the status. A 502 with no problem document
// becomes title "Bad Gateway" and code "http_502".
std::string RawOr(const ProblemError& problem) {
  if (problem.problem) {
    const base::json::Value* code = base::json::Member(*problem.problem, "code");
    // A problem the client made itself (a refused token) came with no body: its document is it.
    if (code != nullptr && !code->is_null()) {
      if (!problem.raw.empty()) return problem.raw;
      // If the problem cannot be written as JSON, control falls through to the document built
      // below.
      if (auto text = base::json::Marshal(*problem.problem)) return std::move(*text);
    }
  }
  nlohmann::ordered_json doc;
  doc["type"] = "about:blank";
  doc["title"] = ReasonPhrase(problem.status);
  doc["status"] = problem.status;
  doc["code"] = problem.code.empty() ? "http_" + std::to_string(problem.status) : problem.code;
  return doc.dump();
}

// Fills in the options left unset, where a zero or negative interval or limit counts as unset. The
// code below can then use o_ without checking these again.
Engine::Engine(Options options) : o_(std::move(options)) {
  if (!o_.http) o_.http = auth::NewHTTPClient(kDefaultHTTPLimit);
  if (o_.orgs_interval <= milliseconds::zero()) o_.orgs_interval = kDefaultOrgsInterval;
  if (o_.push.empty()) o_.push = {"ws", "sse"};
  if (o_.poll_interval <= milliseconds::zero()) o_.poll_interval = kDefaultPollInterval;
  if (o_.safety_interval <= milliseconds::zero()) o_.safety_interval = kDefaultSafetyInterval;
  if (o_.delta_limit <= 0) o_.delta_limit = kDefaultDeltaLimit;
  if (o_.machine_name.empty()) o_.machine_name = HostName();
  if (!o_.trim_heap) o_.trim_heap = base::TrimHeap;
  // Each field of a ceiling is filled on its own, so a caller may set only the bytes and keep the
  // default time and row rate.
  for (auto [ceiling, given] : {std::pair{&o_.bootstrap_ceiling, serverapi::kBootstrapCeiling},
                                std::pair{&o_.refetch_ceiling, serverapi::kRefetchCeiling}}) {
    if (ceiling->bytes == 0) ceiling->bytes = given.bytes;
    if (ceiling->time <= base::Clock::duration::zero()) ceiling->time = given.time;
    if (ceiling->row_rate == 0) ceiling->row_rate = given.row_rate;
  }
}

// Stopping run_ first reaches both runners at once through their child tokens, so they wind down
// together before each is waited for. The log and status callbacks are still called from here and
// must work until this returns.
Engine::~Engine() {
  run_.Stop();
  for (std::string_view p : kPrincipals) StopRunner(std::string(p));
}

void Engine::Run(const base::Cancel& cancel) {
  // Passes the caller's stop on to run_, the token that the runners' own tokens descend from.
  const base::Cancel::Registration stop = cancel.OnStop([this] { run_.Stop(); });
  replica::Outbox& outbox = o_.store->outbox();
  // Done before this loop has started a runner, so an entry that is really being sent is not put
  // back in the queue. A failure is logged and the sync goes on.
  if (auto st = outbox.RecoverSending(run_); !st) {
    Log("sync: returning unsent entries to the queue: " + st.error().message);
  }
  // Each bootstrap starts afresh: the rows that bootstraps cut off by a stop kept are of no use.
  if (auto st = replica::DropStagedRows(*o_.store, run_); !st) {
    Log("sync: dropping the rows of bootstraps that never ended: " + st.error().message);
  }
  auto reconcile_at = base::Clock::now();
  while (!run_.Done()) {
    if (base::Clock::now() >= reconcile_at) {
      Reconcile();
      // An error caused by the stop itself is not worth a log line, hence the second look at run_.
      if (auto st = outbox.Cleanup(run_); !st && !run_.Done()) {
        Log("sync: clearing finished entries: " + st.error().message);
      }
      reconcile_at = base::Clock::now() + kReconcileInterval;
    }
    // A runner whose thread could not be made is started again when its back-off has passed.
    auto until = reconcile_at;
    // Start is called on each pass for runners already going as well; a returned time means that
    // the thread is still to be made. With the reconcile due in 30 seconds and a retry in 4, the
    // loop wakes after 4 and retries without reconciling.
    for (const auto& runner : Runners()) {
      if (auto retry = runner->Start()) until = std::min(until, *retry);
    }
    // A Reload ends the wait early and makes the reconcile due at once.
    if (reload_.Wait(run_, until)) reconcile_at = base::Clock::now();
  }
  for (std::string_view p : kPrincipals) StopRunner(std::string(p));
}

// Only signals: the reconcile itself happens on the thread that is in Run.
void Engine::Reload() { reload_.Notify(); }

void Engine::SyncNow() {
  for (const auto& runner : Runners()) {
    runner->WakeStreams();
    runner->Resume();
  }
}

void Engine::RefreshNow() {
  // The wish for fresh access is set on each runner before SyncNow wakes them, so the pass it
  // wakes can already see it.
  for (const auto& runner : Runners()) runner->WantAccess();
  SyncNow();
}

void Engine::Kick(std::string_view principal) {
  if (auto runner = RunnerOf(principal)) runner->Kick();
}

void Engine::Kick(std::string_view principal, std::string_view org) {
  if (auto runner = RunnerOf(principal)) runner->Kick(org);
}

bool Engine::Active(std::string_view principal) const { return RunnerOf(principal) != nullptr; }

void Engine::Stop(std::string_view principal) { StopRunner(std::string(principal)); }

// Prefers the running runner's client. Without one it builds a client from the stored sign-in, so
// calls can be made before a reconcile has started the runner. Gives nothing if there is no
// manager, session or tokens.
std::optional<Client> Engine::APIClient(std::string_view principal) const {
  if (auto runner = RunnerOf(principal)) return runner->client();
  auto manager = ManagerOf(principal);
  if (manager == nullptr) return std::nullopt;
  auto session = manager->Load();
  if (!session || !manager->LoadTokens(*session)) return std::nullopt;
  return ClientFor(principal, std::make_shared<const SessionTokens>(manager, *session));
}

// Unlike APIClient this has no fallback to the stored sign-in: the account is known only to a
// runner, and may not be known there yet.
std::optional<serverapi::AccountClient> Engine::AccountClientOf(std::string_view principal) const {
  auto runner = RunnerOf(principal);
  if (runner == nullptr) return std::nullopt;
  std::optional<std::string> account = runner->Account();
  if (!account) return std::nullopt;
  return serverapi::AccountClient{runner->client(), std::move(*account)};
}

std::vector<StreamStatus> Engine::Streams() const {
  std::vector<StreamStatus> out;
  for (const auto& runner : Runners()) {
    for (StreamStatus& s : runner->StreamStatuses()) out.push_back(std::move(s));
  }
  std::sort(out.begin(), out.end(), [](const StreamStatus& a, const StreamStatus& b) {
    return std::tie(a.principal, a.org_id) < std::tie(b.principal, b.org_id);
  });
  return out;
}

// Works in two steps: first both participants are checked and outdated runners stopped, then the
// new ones are started. No new runner starts while the other participant's old one is still being
// stopped.
void Engine::Reconcile() {
  std::vector<std::pair<replica::Principal, auth::Session>> to_start;
  for (std::string_view name : kPrincipals) {
    const replica::Principal p(name);
    std::optional<auth::Session> session;
    if (auto manager = ManagerOf(p)) {
      auto loaded = manager->Load();
      if (loaded && manager->LoadTokens(*loaded)) session = std::move(*loaded);
    }
    bool allowed = session.has_value();
    if (allowed) {
      // A revoked mark blocks only the sign-in it was made for; signing in again gives another
      // mark and is let through. A missing or unreadable mark does not block.
      auto mark = o_.store->Meta(run_, "revoked:" + p);
      allowed = !mark || mark->empty() || *mark != auth::SignInMark(*session);
    }
    auto runner = RunnerOf(p);
    if (!allowed) {
      if (runner) SignedOut(p);
      continue;
    }
    // The sign-in time tells sessions apart: the same time leaves the runner alone, another one
    // replaces it.
    if (runner && runner->session().logged_in_at == session->logged_in_at) continue;
    if (runner) StopRunner(p);
    to_start.emplace_back(p, std::move(*session));
  }
  for (const auto& [p, session] : to_start) Start(p, session);
}

void Engine::Start(const replica::Principal& principal, const auth::Session& session) {
  if (run_.Done()) return;
  o_.store->Resume();
  auto tokens = std::make_shared<const SessionTokens>(ManagerOf(principal), session);
  auto runner = std::make_shared<Runner>(*this, principal, session, ClientFor(principal, tokens),
                                         tokens, run_.Child());
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Entered in the map before it starts, so that a callback from its threads finds it there. The
    // lock is released before Start, as such a callback takes mu_ too.
    runners_[principal] = runner;
  }
  Log(base::Sprintf("sync: %s signed in at %s", principal, session.server));
  // A returned retry time can be ignored, because Run calls Start again right after the reconcile.
  runner->Start();
  Status();
}

void Engine::SignedOut(const replica::Principal& principal) {
  // Waits for the runner to end, so that it cannot stage new rows while the old ones are dropped
  // below.
  StopRunner(principal);
  // What its move-ins kept and stored unseen goes now, not at the next start: nobody shows it. A
  // wiped copy holds none of it.
  if (o_.store->Wiped()) return;
  if (auto orgs = o_.store->Orgs(run_)) {
    for (const replica::Org& org : *orgs) {
      if (auto st = replica::DropStagedRows(*o_.store, run_, principal, org.id); !st) {
        Log(base::Sprintf("sync %s %s: dropping the rows of a cut bootstrap: %s", principal, org.id,
                          st.error().message));
      }
    }
  }
  // The other participant takes up at once what this one kept (Engine::KeepsAll).
  SyncNow();
}

// The runner is taken out of the map under the lock but waited for without it: its threads may
// need mu_ to finish, and waiting with it held could deadlock. With no runner, only the status
// callback is called.
void Engine::StopRunner(const replica::Principal& principal) {
  std::shared_ptr<Runner> runner;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = runners_.find(principal);
    if (it != runners_.end()) {
      runner = std::move(it->second);
      runners_.erase(it);
    }
  }
  if (runner) {
    runner->StopAndWait();
    Log(base::Sprintf("sync: %s stopped", principal));
  }
  Status();
}

std::shared_ptr<const auth::Manager> Engine::ManagerOf(std::string_view principal) const {
  if (principal == "agent") return o_.agent;
  if (principal == "human") return o_.human;
  return nullptr;
}

Client Engine::ClientFor(std::string_view principal,
                         std::shared_ptr<const SessionTokens> tokens) const {
  Client c;
  // Read before the next line moves the tokens away.
  c.base = tokens->session().server;
  c.tokens = std::move(tokens);
  c.http = o_.http;
  c.via = principal == "human" ? "web" : "cli";
  return c;
}

// Returns a shared pointer, so the runner stays alive for the caller even if StopRunner takes it
// out of the map meanwhile.
std::shared_ptr<Runner> Engine::RunnerOf(std::string_view principal) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = runners_.find(principal);
  return it == runners_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Runner>> Engine::Runners() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::shared_ptr<Runner>> out;
  for (const auto& [p, runner] : runners_) out.push_back(runner);
  return out;
}

// To be taken before a request is sent: the two counts later tell whether a loss or another answer
// came while it was under way.
Engine::Contact Engine::BeginContact() const {
  std::lock_guard<std::mutex> lock(online_mu_);
  return {.losses = losses_, .answers = answers_};
}

void Engine::Answered(const Contact& contact) {
  {
    std::lock_guard<std::mutex> lock(online_mu_);
    ++answers_;
    // An answer to a request begun before the latest loss does not prove that the network is back.
    // A request begun at 2 losses and answered after the third is counted in answers_ but leaves
    // the engine offline.
    if (contact.losses != losses_ || online_.load()) return;
    online_.store(true);
  }
  o_.store->outbox().WakeQueue();
  for (const auto& runner : Runners()) runner->Resume();
  Status();
}

// Returns true if the engine is online and other requests were answered since this row of failures
// began, so the trouble lies with this request and not the network. An error of another kind ends
// the row and returns false.
bool Engine::ContactFailed(const Contact& contact, Unanswered& row, const base::Error& err) {
  if (!serverapi::IsOffline(err) && !serverapi::NoAnswer(err)) {
    row = {};
    return false;
  }
  // Only the first failure of a row sets the mark; later ones are measured against it.
  if (!row.since) row.since = contact.answers;
  {
    std::lock_guard<std::mutex> lock(online_mu_);
    // With since = 10 and answers_ = 12 the server is answering others, so the engine stays
    // online. With answers_ still 10, an offline error takes it offline.
    const bool answering = online_.load() && answers_ > *row.since;
    if (answering || !serverapi::IsOffline(err)) return answering;
    // Raised even when already offline, so that answers to requests begun before this failure
    // cannot switch the engine back on.
    ++losses_;
    // Only the call that makes the change from online to offline goes on to stop the watches.
    if (!online_.exchange(false)) return false;
  }
  {
    std::lock_guard<std::mutex> lock(watches_mu_);
    // Runs under watches_mu_, so whatever Stop calls directly must not create or destroy an
    // OfflineWatch. The tokens stay registered until their watches go.
    for (const auto& [id, token] : offline_watches_) token.Stop();
  }
  Status();
  return false;
}

// The token stays registered as long as the returned watch lives; the watch points back at the
// engine and must not outlive it.
OfflineWatch Engine::StopWhenOffline(base::Cancel token) const {
  uint64_t id = 0;
  {
    std::lock_guard<std::mutex> lock(watches_mu_);
    id = next_watch_++;
    offline_watches_.emplace(id, token);
  }
  // Read after the registration: a change to offline in between stops the token either here or
  // in ContactFailed.
  if (!online_.load()) token.Stop();
  return OfflineWatch(this, id);
}

OfflineWatch::~OfflineWatch() {
  if (engine_ == nullptr) return;
  std::lock_guard<std::mutex> lock(engine_->watches_mu_);
  engine_->offline_watches_.erase(id_);
}

void Engine::Status() const {
  if (o_.on_status) o_.on_status();
}

// Skips the participant named, and refreshes the other one if it runs.
void Engine::OrgsChanged(std::string_view principal) const {
  for (const auto& runner : Runners()) {
    if (runner->principal() != principal) runner->RefreshNow();
  }
}

void Engine::RefreshOrgs() const {
  auto runner = RunnerOf("agent");
  if (!runner) runner = RunnerOf("human");
  if (runner) runner->RefreshNow();
}

// The human's runner keeps everything only while no agent runner exists; with both running, the
// agent keeps the shared kinds and they are not stored twice.
bool Engine::KeepsAll(std::string_view principal) const {
  return principal != "human" || RunnerOf("agent") == nullptr;
}

// A kind outside the list is refused even when all is true. With all false, "memory" is refused
// while "user" and "memory_proposals" are still kept.
bool Engine::Kept(std::string_view kind, bool all) {
  static constexpr std::string_view kKept[] = {"org",     "user",    "agent",   "memory",
                                               "account", "machine", "project", "memory_proposals"};
  if (std::find(std::begin(kKept), std::end(kKept), kind) == std::end(kKept)) return false;
  return all || kind == "user" || kind == "memory_proposals";
}

base::Status Engine::StartThread(base::RetriedThread& thread, std::string_view who,
                                 base::ThreadOptions options, std::function<void()> fn) const {
  return thread.Start(
      std::move(options), std::move(fn),
      [this](int failures) { return Backoff(failures, kThreadCap); }, o_.start_thread, who);
}

// A back-off given in the options replaces the built-in one entirely, and max_backoff then plays
// no part.
milliseconds Engine::Backoff(int failures, milliseconds cap) const {
  if (o_.backoff) return o_.backoff(failures, cap);
  return BackoffDelay(failures, cap, o_.max_backoff);
}

std::string Engine::Problem(std::string_view code, std::string_view title,
                            const base::Error& err) const {
  return LocalProblem(code, title, err);
}

void Engine::Log(std::string_view line) const {
  if (o_.log) o_.log(line);
}

}  // namespace kavro::syncer
