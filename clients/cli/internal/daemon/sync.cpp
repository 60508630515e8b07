// The sync service: what the daemon builds before its first connection, the threads that run it,
// and their orderly stop.
#include "daemon/internal/sync.h"

#include <unistd.h>

#include <utility>

#include "accountrules/accountrules.h"
#include "base/filewatch.h"
#include "base/format.h"
#include "base/path.h"
#include "base/sqlite.h"
#include "base/timefmt.h"
#include "config/config.h"
#include "home/home.h"
#include "httpserver/httpserver.h"
#include "replica/uploads.h"
#include "serverapi/client.h"

namespace kavro::daemon::internal {

// The result of unlink is ignored, so a file that is already gone, or one that cannot be removed,
// does not keep the service from starting.
void RemoveRetired(std::string_view home) {
  for (const char* name : kRetiredFiles) ::unlink(base::path::Join(home, name).c_str());
}

// Builds the parts in the order they depend on each other, then starts the threads. Only a replica
// that does not open makes this fail: a thread that does not start stays in threads_ with its
// error, which ThreadProblems reports.
base::Result<std::shared_ptr<SyncService>> SyncService::Start(const base::Cancel& root,
                                                              SyncConfig config) {
  RemoveRetired(config.home);
  replica::Options store_options;
  // The store options are read from config here because config is moved into the service below;
  // from then on only p.config_ holds the settings.
  store_options.retry_backoff = config.options.retry_backoff;
  // Every tool call searches the same full-text index.
  store_options.map_reads = true;
  auto store = replica::Open(home::CachePath(config.home), std::move(store_options));
  if (!store) return base::Fail(base::Wrap("open the replica", store.error()));

  std::shared_ptr<SyncService> parts(new SyncService(std::move(config)));
  SyncService& p = *parts;
  p.store_ = std::move(*store);
  p.agent_ = std::make_shared<auth::Manager>(auth::NewManager(p.config_.home));
  p.human_ = std::make_shared<auth::Manager>(auth::NewHumanManager(p.config_.home));
  if (const auto& http = p.config_.options.http) p.agent_->http = p.human_->http = http;
  // The callbacks hold a plain reference to the service. A shared_ptr here would make the service
  // own itself through its managers, and its destructor, which stops the threads, would not run.
  p.agent_->log = [&p](std::string_view line) { p.Log("auth agent: " + std::string(line)); };
  p.human_->log = [&p](std::string_view line) { p.Log("auth human: " + std::string(line)); };
  p.root_ = root;
  // Stop ends sync_ alone, while a failing thread stops root_.
  p.sync_ = root.Child();
  p.BuildEngine();
  // Comes after BuildEngine, since the client callback goes through engine_, and before BuildApp,
  // which copies the raw uploader pointer and would otherwise store null.
  p.uploader_ = std::make_unique<attach::Uploader>(attach::Uploader::Options{
      .store = p.store_.get(),
      .home = p.config_.home,
      .client =
          [&p](std::string_view participant) { return p.engine_->AccountClientOf(participant); },
      .log = [&p](std::string_view line) { p.Log(line); },
  });
  p.BuildApp();
  p.AddThreads();
  if (!p.config_.options.no_app_socket) p.AddAppAPI();
  (void)p.StartThreads();
  return parts;
}

void SyncService::BuildEngine() {
  const SyncOptions& o = config_.options;
  syncer::Options engine;
  engine.store = store_.get();
  engine.log = [this](std::string_view line) { Log(line); };
  engine.http = o.http;
  engine.agent = agent_;
  engine.human = human_;
  engine.orgs_interval = o.orgs_interval;
  engine.push = o.push;
  engine.poll_interval = o.poll_interval;
  engine.safety_interval = o.safety_interval;
  engine.delta_limit = o.delta_limit;
  engine.max_backoff = o.max_backoff;
  engine.machine_name = o.machine_name;
  engine.start_thread = o.start_thread;
  engine.on_status = [this] { OnStatus(); };
  // OnIdentity uses uploader_, which does not exist yet at this point. That holds because the
  // engine's thread starts only in StartThreads, after Start has built every part.
  engine.on_identity = [this](const base::Cancel& c, const replica::Principal& who,
                              const serverapi::Client& client) { OnIdentity(c, who, client); };
  engine_ = std::make_shared<syncer::Engine>(std::move(engine));
}

void SyncService::BuildApp() {
  const SyncOptions& o = config_.options;
  localapi::Options app;
  app.home = config_.home;
  app.store = store_.get();
  app.started = base::Now();
  app.human = human_;
  app.agent = agent_;
  app.engine = localapi::SyncEngine(engine_);
  app.uploader = uploader_.get();
  app.http = o.http;
  app.log = [this](std::string_view line) { Log(line); };
  app.skip_peer_check = o.skip_peer_check;
  app.user_home = config_.user_home;
  app.ping_every = o.ping_every;
  app.machine_name = o.machine_name;
  app.start_thread = o.start_thread;
  // A config.toml that does not read leaves what could be read: the sign-ins then ask the app.
  config::Config file;
  (void)config::Load(config_.home, file);
  app.credential_store = file.credential_store;
  app.config_server = file.server;
  app_ = std::make_unique<localapi::API>(std::move(app));
}

// Only records the thread; StartThreads starts it. An empty start means the starter from the
// options is used.
void SyncService::AddThread(std::string name, std::function<void()> fn,
                            base::RetriedThread::Starter start) {
  std::lock_guard lock(threads_mu_);
  threads_.push_back(
      std::make_unique<ServiceThread>(std::move(name), std::move(fn), std::move(start)));
}

// Each body returns once sync_ is stopped, which Stop relies on when it joins them.
void SyncService::AddThreads() {
  AddThread("uploader", [this] { uploader_->Run(sync_, config_.options.upload_every); });
  AddThread("account-rules", [this] {
    accountrules::Watch(sync_,
                        {.home = config_.home,
                         .store = store_.get(),
                         .log = [this](std::string_view line) { Log(line); },
                         .on_reset = [this](std::string_view r) { AfterReset(r); },
                         .on_changes = [this](const replica::Event& e) { AfterChanges(e); }});
  });
  AddThread("engine", [this] { engine_->Run(sync_); });
  AddThread("status", [this] { PublishStatuses(); });
  AddThread("queue-watch", [this] { WatchQueue(); });
}

// Claims the socket at once and leaves the listener in app_listener_ for the first StartAppAPI. If
// the claim fails, no "app-api" entry is added, so the rest of the service runs without the app
// API and StartThreads has nothing to retry for it.
void SyncService::AddAppAPI() {
  auto listener = app_->Listen();
  if (!listener) {
    Log(base::Sprintf("app API: %v (the app cannot connect; MCP works)", listener.error()));
    return;
  }
  app_listener_ = std::move(*listener);
  AddThread(
      "app-api", [this] { ServeAppAPI(); },
      [this](base::ThreadOptions options, std::function<void()> fn) {
        return StartAppAPI(std::move(options), std::move(fn));
      });
}

// Starter of the "app-api" thread, run for each attempt. The first attempt takes the listener that
// AddAppAPI claimed; the exchange leaves none behind, so a later attempt claims the socket anew.
base::Result<base::Thread> SyncService::StartAppAPI(base::ThreadOptions options,
                                                    std::function<void()> fn) {
  // A failed start removed the socket: the app finds none rather than one nobody answers.
  std::optional<httpserver::Listener> listener = std::exchange(app_listener_, std::nullopt);
  if (!listener) {
    auto claimed = app_->Listen();
    if (!claimed) return base::Fail(base::Wrap("app API", claimed.error()));
    listener = std::move(*claimed);
  }
  auto server = app_->Start(sync_, std::move(*listener));
  if (!server) return base::Fail(base::Wrap("app API", server.error()));
  // Set before the thread starts, because ServeAppAPI calls Stop on app_server_ without checking
  // it.
  app_server_ = std::move(*server);
  auto thread = base::StartWith(config_.options.start_thread, std::move(options), std::move(fn));
  if (!thread) {
    app_server_.reset();
    return base::Fail(base::Wrap("app API", thread.error()));
  }
  return thread;
}

void SyncService::ServeAppAPI() {
  // The day is only the length of one sleep: the loop starts another until sync_ is stopped, and
  // then the server is stopped from this thread, so that Stop, by joining it, waits for that too.
  while (sync_.SleepFor(std::chrono::hours(24))) {
  }
  app_server_->Stop();
}

// Goes over all recorded threads and returns the earliest time at which one wants another try, or
// nothing if none does or the service has stopped. With retries due in 5 s and in 2 s, the result
// is the one in 2 s.
std::optional<base::Clock::time_point> SyncService::StartThreads() {
  std::lock_guard lock(threads_mu_);
  std::optional<base::Clock::time_point> next;
  if (stopped_) return next;
  const auto backoff = [this](int failures) {
    return serverapi::BackoffDelay(failures, kThreadCap, config_.options.max_backoff);
  };
  for (const auto& t : threads_) {
    (void)t->thread.Start({.name = t->name,
                           .log = [this](std::string_view line) { Log(line); },
                           .on_failure =
                               [this] {
                                 // Stopping root_ rather than sync_ ends the whole daemon, not
                                 // just this service, and failed_ records that a failure was the
                                 // cause.
                                 failed_ = true;
                                 root_.Stop();
                               }},
                          t->fn, backoff, t->start ? t->start : config_.options.start_thread);
    if (auto retry = t->thread.NextTry()) next = next ? std::min(*next, *retry) : *retry;
  }
  return next;
}

std::vector<std::string> SyncService::ThreadProblems() {
  std::lock_guard lock(threads_mu_);
  std::vector<std::string> problems;
  for (const auto& t : threads_) {
    if (auto why = t->thread.LastError()) problems.push_back(syncer::ThreadProblem(*why));
  }
  return problems;
}

// Returns nothing both when the app API runs without an error and when AddAppAPI never added its
// thread.
std::optional<std::string> SyncService::AppProblem() {
  std::lock_guard lock(threads_mu_);
  for (const auto& t : threads_) {
    if (t->name != "app-api") continue;
    if (auto why = t->thread.LastError()) return syncer::ThreadProblem(*why);
  }
  return std::nullopt;
}

void SyncService::OnIdentity(const base::Cancel& c, const replica::Principal& who,
                             const serverapi::Client& client) const {
  // Uploads wait for the sign-in of the account they were staged under, which the server has
  // just named for this participant.
  uploader_->Kick();
  // The kick above serves either participant, but the protected folders are refreshed only with
  // the agent's client. A failed refresh is logged and does not affect the sign-in.
  if (who != replica::kAgent) return;
  if (auto st = accountrules::Refresh(c, config_.home, &client, base::Now()); !st) {
    Log(base::Sprintf("account protected folders: %v", st.error()));
  }
}

// A revoked machine has its attachment files wiped, and a failure of that is logged. The three
// membership reasons only clean files, with the result dropped, and any other reason leaves the
// files alone.
void SyncService::AfterReset(std::string_view reason) const {
  if (reason == "machine_revoked") {
    if (auto wiped = store_->uploads().WipeFiles(sync_, config_.home); !wiped) {
      Log(base::Sprintf("machine revoked: attachment files: %v", wiped.error()));
    }
  } else if (reason == "group_removed" || reason == "revoked" || reason == "not_a_member") {
    (void)store_->uploads().CleanFiles(sync_, config_.home);
  }
}

// Passes on the ids of deleted attachments in one call. An event with a delete of attachment "a1"
// and a delete of some other model gives just "a1"; an event without attachment deletes touches no
// files.
void SyncService::AfterChanges(const replica::Event& event) const {
  std::vector<std::string> deleted;
  for (const replica::ChangeItem& item : event.items) {
    if (item.model == "attachment" && item.op == "delete") deleted.push_back(item.id);
  }
  if (deleted.empty()) return;
  store_->uploads().RemoveUnrecorded(config_.home, deleted);
}

// Publishes at most once per kStatusPause, however often it is kicked. A change that arrives
// during the pause is published after it, so the last state is not lost.
void SyncService::PublishStatuses() {
  while (status_kick_.Wait(sync_)) {
    app_->PublishStatus();
    // Kicks during the pause merge into the one pending kick.
    if (!sync_.SleepFor(kStatusPause)) return;
  }
}

void SyncService::WatchQueue() {
  // Every commit writes the replica's write-ahead log, whichever process makes it; an idle file
  // costs the watch no wake-up.
  auto watch = base::FileWatch::Open(home::CachePath(config_.home) + "-wal",
                                     base::FileWatch::Change::kWritten);
  if (!watch) {
    Log(base::Sprintf("queue watch: %v (writes queued by other processes wait for the next pass)",
                      watch.error()));
    return;
  }
  (void)watch->Watch();
  watch->Run(
      sync_,
      [this] {
        // The log file can be written before its transaction commits. Kicking the engine straight
        // away could make it look at the queue too early and miss the new row.
        AwaitLogWriter();
        // A write to the file does not tell whose queue grew, so both participants are kicked.
        for (const std::string_view participant : {replica::kAgent, replica::kHuman}) {
          engine_->Kick(participant);
        }
        (void)sync_.SleepFor(kQueueWatchPause);
      },
      kQueueRewatch);
}

void SyncService::AwaitLogWriter() const {
  // A transaction still open after the busy time-out is waited for again: its commit may bring
  // no further word.
  for (;;) {
    const base::Status done = store_->AwaitWriters(sync_);
    // Only a busy result is waited for again. Success, a stop or any other error returns, and the
    // caller then kicks the engine in each case.
    if (done || sync_.Done() || !base::Is(done.error(), base::sqlite::kBusy)) return;
  }
}

SyncService::~SyncService() { Stop(); }

// Stops and joins the threads, then closes the store. A second call returns at once, so the
// destructor may follow an explicit Stop. It must not be called from one of the service's own
// threads, which would then join itself.
void SyncService::Stop() {
  std::vector<std::unique_ptr<ServiceThread>> threads;
  {
    std::lock_guard lock(threads_mu_);
    if (stopped_) return;
    stopped_ = true;
    // The list is taken out under the lock but joined outside it, so that a thread waiting for
    // threads_mu_ can still finish. StartThreads sees stopped_ under the same lock and starts
    // nothing afterwards.
    threads.swap(threads_);
  }
  // Must come before the joins: the thread bodies run until sync_ is stopped.
  sync_.Stop();
  for (const auto& t : threads) t->thread.Join();
  (void)store_->Close();  // last: every thread that used it has returned
}

// The configured folder wins over the system's; an empty result means that neither is known.
std::string SyncService::UserHome() const {
  if (!config_.user_home.empty()) return config_.user_home;
  return home::SystemUserHome().value_or("");
}

void SyncService::Log(std::string_view line) const {
  if (config_.logger) config_.logger->Print(line);
}

}  // namespace kavro::daemon::internal
