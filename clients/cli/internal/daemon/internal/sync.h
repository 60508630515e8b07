// The daemon's sync service: the replica, the token managers, the sync engine and the app API that
// start before the first connection is accepted, the threads that run them, the daemon's writer,
// and the socket operations that need them. Not for other packages.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "attach/attach.h"
#include "auth/manager.h"
#include "base/cancel.h"
#include "base/error.h"
#include "base/thread.h"
#include "base/wake.h"
#include "daemon/daemon.h"
#include "localapi/localapi.h"
#include "replica/store.h"
#include "syncer/engine.h"
#include "toolrun/toolrun.h"

namespace kavro::daemon::internal {

// Every sync operation runs on a token of its own with this deadline.
inline constexpr std::chrono::seconds kWorkTimeout{29};
// The longest wait of "enqueue" when the options set none.
inline constexpr std::chrono::milliseconds kMaxEnqueueWait{20000};
// The status publisher's pause after each "status" event: at most one per pause.
inline constexpr std::chrono::milliseconds kStatusPause{200};
// The longest wait before a thread of the service that could not be made is tried again.
inline constexpr std::chrono::seconds kThreadCap{60};
// The queue watch's pause after each wake-up of the send loops: the daemon's own commits write
// the replica's file too, and come in bursts.
inline constexpr std::chrono::milliseconds kQueueWatchPause{500};
// How often the queue watch tries to watch the replica's log again while it cannot.
inline constexpr std::chrono::seconds kQueueRewatch{30};

// The files older versions kept in the home folder; removed at every start.
inline constexpr const char* kRetiredFiles[] = {"mirror.json", "mirror-projects.json",
                                                "mirror-projects.lock"};

// RemoveRetired removes the retired files from home, ignoring every failure.
void RemoveRetired(std::string_view home);

// The daemon's writer for the agent tools and "enqueue": it queues, wakes the participant's send
// loop at once and can wait for the server's outcome while the engine stays online.
class DaemonWriter : public toolrun::Writer, public toolrun::SyncRequester {
 public:
  DaemonWriter(replica::Store& store, syncer::Engine& engine, const auth::Manager& agent)
      : store_(store), engine_(engine), agent_(agent) {}

  // Queues the mutation, then wakes its participant's send loop; the queue's answer unchanged.
  base::Result<replica::MutationState> Enqueue(const base::Cancel& c,
                                               replica::NewMutation m) override;
  bool Online() override { return engine_.Online(); }
  // Waits for the entry's final state while the agent has a runner and the engine is online; the
  // engine's going offline ends the wait at once. The state read when the wait ends (settled, c
  // ended, the engine went offline) is settled; without an agent runner, with the engine offline
  // or after a failed read nothing is.
  Outcome Wait(const base::Cancel& c, std::string_view cmid) override;
  void SyncNow() override { engine_.SyncNow(); }
  std::string EndedSignIn() override { return agent_.Ended(); }
  std::string SignIn() override { return agent_.SignInMark(); }
  // The engine reconciles the sign-ins at once.
  bool FollowSignIn() override {
    engine_.Reload();
    return true;
  }

 private:
  replica::Store& store_;
  syncer::Engine& engine_;
  const auth::Manager& agent_;
};

// What the sync service takes from the server.
struct SyncConfig {
  std::string home;
  std::shared_ptr<Logger> logger;  // absent: nothing is logged
  std::string user_home;           // empty: the operating system's notion
  SyncOptions options;
};

// The running sync service. Start builds its parts and starts their threads (uploader,
// account-rules watcher, engine, status publisher, queue watch and, when app.sock could be
// claimed, the app API with its own threads); Stop (or the destructor) ends the sync token, joins
// every thread and closes the replica last. Dispatch may be called from any number of connection
// threads until Stop. An exception that ends one of the threads is logged and ends the root token
// given to Start, so the daemon stops in order. A thread that cannot be made is logged, shown by
// "sync_status" and started again by StartThreads once its back-off has passed; so is the app API
// when one of its threads cannot be made, "sync_status" then saying why the app cannot connect.
class SyncService : public SyncOps {
 public:
  // Start fails when the replica does not open ("open the replica: <cause>"); nothing runs then.
  // The threads' token is a child of root.
  static base::Result<std::shared_ptr<SyncService>> Start(const base::Cancel& root,
                                                          SyncConfig config);
  // Starts the threads that do not run and whose try is due: those that could not be made before,
  // after a back-off as a failed sync pass waits (at most kThreadCap). Returns when the next one
  // is due; none once all run. The daemon's serving thread calls it until it stops.
  std::optional<base::Clock::time_point> StartThreads();
  ~SyncService() override;
  SyncService(const SyncService&) = delete;
  SyncService& operator=(const SyncService&) = delete;

  void Stop();
  daemonclient::Response Dispatch(const daemonclient::Request& request) override;
  // Whether one of the threads ended by an exception.
  bool Failed() const { return failed_.load(); }

  // The engine's status changed: the publisher sends a "status" event soon, at most one per
  // kStatusPause however many changes arrive. Never blocks.
  void OnStatus() { status_kick_.Notify(); }

  replica::Store& store() { return *store_; }
  syncer::Engine& engine() { return *engine_; }

 private:
  explicit SyncService(SyncConfig config) : config_(std::move(config)) {}

  daemonclient::Response Enqueue(const base::Cancel& work, const daemonclient::Request& request);
  daemonclient::Response Features(const base::Cancel& work);
  daemonclient::Response MCPCall(const base::Cancel& work, const daemonclient::Request& request);
  daemonclient::Response SyncStatus(const base::Cancel& work);

  // A thread of the service, what it runs, how it is made (null: base::Thread::Start) and its
  // starts.
  struct ServiceThread {
    ServiceThread(std::string n, std::function<void()> f, base::RetriedThread::Starter s)
        : name(std::move(n)), fn(std::move(f)), start(std::move(s)) {}
    const std::string name;
    const std::function<void()> fn;
    const base::RetriedThread::Starter start;
    base::RetriedThread thread;
  };

  void BuildEngine();
  void BuildApp();
  void AddThread(std::string name, std::function<void()> fn,
                 base::RetriedThread::Starter start = nullptr);
  void AddThreads();
  // Claims app.sock and adds the thread that serves it; without it the app cannot connect.
  void AddAppAPI();
  // The app API's start, as one thread's: app.sock claimed (again, after a failed start), its
  // server's threads and then the app API thread made, or none of them. Run by StartThreads.
  base::Result<base::Thread> StartAppAPI(base::ThreadOptions options, std::function<void()> fn);
  // The app API thread: stops the app API's server once the sync token ends.
  void ServeAppAPI();
  // The problem documents of the threads that could not be made.
  std::vector<std::string> ThreadProblems();
  // Why the app cannot connect while the app API cannot start, as a problem document.
  std::optional<std::string> AppProblem();
  // After each identity refresh the uploader makes a pass; after one of the agent, the account's
  // protected folders are fetched anew.
  void OnIdentity(const base::Cancel& c, const replica::Principal& who,
                  const serverapi::Client& client) const;
  // A reset that revoked the machine removes the attachment files, one that took rows away the
  // files no longer referenced.
  void AfterReset(std::string_view reason) const;
  // The staged files of the uploads whose records a sync dropped (their issue deleted on the
  // server, they had been refused for good) or a revocation dropped go after them.
  void AfterChanges(const replica::Event& event) const;
  void PublishStatuses();
  // Wakes the send loops when any process commits to the replica's file: a `kavro mcp serve`
  // that ran a write itself, or a command, queues it there without a send loop to wake.
  void WatchQueue();
  // A commit writes the replica's log before the commit can be read, and its last write is the
  // last word the watch hears of it: the send loops are woken once the writer of what was heard
  // is done, in whichever process, so that they look after the commit, not before.
  void AwaitLogWriter() const;
  std::string UserHome() const;
  void Log(std::string_view line) const;

  SyncConfig config_;
  std::unique_ptr<replica::Store> store_;
  std::shared_ptr<auth::Manager> agent_;
  std::shared_ptr<auth::Manager> human_;
  std::shared_ptr<syncer::Engine> engine_;  // shared with the app API's view of it
  std::unique_ptr<attach::Uploader> uploader_;
  std::unique_ptr<localapi::API> app_;
  // The socket the first start of the app API serves, and the server a start made; only
  // StartAppAPI and then the app API thread use them.
  std::optional<httpserver::Listener> app_listener_;
  std::unique_ptr<localapi::AppServer> app_server_;
  base::Wake status_kick_;
  base::Cancel root_;
  base::Cancel sync_;      // ends every thread below
  std::mutex threads_mu_;  // guards threads_ and stopped_
  std::vector<std::unique_ptr<ServiceThread>> threads_;
  bool stopped_ = false;
  std::atomic<bool> failed_{false};
};

}  // namespace kavro::daemon::internal
