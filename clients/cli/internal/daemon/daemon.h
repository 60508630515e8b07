// The daemon of one home folder: it claims the unix socket kavrod.sock there (one daemon per
// home folder), answers one request line per connection with one answer line, and stops on
// SIGINT or SIGTERM. Every other process reaches it through daemonclient's Call and Status.
//
// Only processes of the daemon's own user are answered: whoever reaches the socket would run
// agent tools with this user's tokens.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/budget.h"
#include "base/cancel.h"
#include "base/env.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/limits.h"
#include "base/thread.h"
#include "daemonclient/protocol.h"
#include "filelock/filelock.h"
#include "home/home.h"
#include "httpc/httpc.h"

namespace kavro::daemon {

// The daemon's log: each line is "kavro daemon: ", the local date and time
// ("2006/01/02 15:04:05"), a blank and the message. Safe from any thread.
class Logger {
 public:
  using Sink = std::function<void(std::string_view text)>;
  // A null sink discards every line.
  explicit Logger(Sink sink = nullptr) : sink_(std::move(sink)) {}
  void Print(std::string_view message);

 private:
  std::mutex mu_;  // one line at a time
  Sink sink_;
};

// Run is the whole daemon process: it finds the home folder, claims the socket, catches SIGINT
// and SIGTERM, serves until the first of them and returns the exit code: 0 after an orderly stop,
// 1 when it cannot start or serving fails. Start-up failures and the log go to sink.
int Run(const base::Getenv& getenv, const Logger::Sink& sink, std::string_view lang);

// The answer of Listen when another daemon owns the home folder: "the daemon is already running
// on this socket".
inline constexpr base::Kind kRunning{"the daemon is already running on this socket"};

// The claimed socket: the listening descriptor, and the lock that keeps every other daemon of
// the home folder out for as long as it lives. Close (or the destructor) stops listening and
// removes the socket file.
class Listener {
 public:
  Listener() = default;
  Listener(base::UniqueFd fd, std::string path, filelock::Locked lock)
      : fd_(std::move(fd)), path_(std::move(path)), lock_(std::move(lock)) {}
  Listener(Listener&&) noexcept = default;
  Listener& operator=(Listener&& other) noexcept;
  ~Listener() { Close(); }

  void Close();
  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }

 private:
  base::UniqueFd fd_;
  std::string path_;
  filelock::Locked lock_;
};

// Tuning of the sync service; zero fields leave each part its own default. The daemon process sets
// none of them.
struct SyncOptions {
  // Carries the token managers', the engine's and the app API's requests.
  std::shared_ptr<const httpc::Client> http;
  // The push transports the engine tries, in order ("ws", "sse").
  std::vector<std::string> push;
  // A stream's wait between passes while it polls, and while a push connection is live.
  std::chrono::milliseconds poll_interval{0};
  std::chrono::milliseconds safety_interval{0};
  // The engine's wait between identity refreshes.
  std::chrono::milliseconds orgs_interval{0};
  // The machine name the agent's identity records.
  std::string machine_name;
  // The app API answers processes of other users too.
  bool skip_peer_check = false;
  // The keep-alive period of the app's event streams.
  std::chrono::milliseconds ping_every{0};
  // How long the agent tools' writes wait for the server's outcome.
  std::chrono::milliseconds write_wait{0};
  // The longest wait of "enqueue" for the server's outcome, whatever the request asks.
  std::chrono::milliseconds max_enqueue_wait{0};
  // The engine's cap on back-offs.
  std::chrono::milliseconds max_backoff{0};
  // The uploader's period between passes.
  std::chrono::milliseconds upload_every{0};
  // The queue's retry delay after a number of failures.
  std::function<std::chrono::milliseconds(int)> retry_backoff;
  // The page size of the engine's delta requests.
  int delta_limit = 0;
  // Leave app.sock alone: the app API is not served.
  bool no_app_socket = false;
  // Makes the threads of the sync service, the engine's and the app API's; null:
  // base::Thread::Start.
  base::ThreadStarter start_thread;
};

namespace internal {
class SyncService;
}

// The operations that need the sync service ("reload", "enqueue", "features", "mcp_call",
// "sync_status"); without them the server answers "no_sync".
class SyncOps {
 public:
  virtual ~SyncOps() = default;
  virtual daemonclient::Response Dispatch(const daemonclient::Request& request) = 0;
};

class Server {
 public:
  std::string home;                // the home folder, absolute
  std::shared_ptr<Logger> logger;  // absent: nothing is logged
  std::string user_home;           // the user's home folder, for protected-folder checks
  // Serve starts the sync service before the first connection and stops it after the last
  // (Run sets it); they answer the sync operations.
  bool run_sync = false;
  SyncOptions sync_options;
  std::shared_ptr<SyncOps> sync;  // absent: the sync operations answer "no_sync"
  // How long a connection may take to send its request and read the answer, and the longer
  // allowance of "mcp_call" and "enqueue" once their request is read.
  std::chrono::milliseconds request_timeout{5000};
  std::chrono::milliseconds long_request_timeout{30000};
  // The connections served at once; one more gets the "busy" answer and is closed.
  size_t max_connections = base::kMaxDaemonConnections;
  // The request lines parsed at once, each counted as what it may become once read, past the
  // allowance of kLineAllowanceBytes every line has beside it: a line whose share does not fit
  // before its connection's time is up gets the "busy" answer. Absent: Serve makes one of
  // kLineBudgetBytes.
  std::shared_ptr<base::ByteBudget> parse_budget;

  // Listen claims the socket: it creates the home folder (0700), checks the socket path's length,
  // takes kavrod.lock (one attempt; held: kRunning), tries a connection for 200 ms (answered:
  // kRunning), removes a stale socket file, binds, listens and gives the socket mode 0600.
  base::Result<Listener> Listen();

  // Serve starts the sync service when run_sync is set (a replica that does not open fails it
  // with "open the replica: <cause>"), then answers connections, each on a thread of its own,
  // until cancel ends; then it stops listening, waits for every open connection, stops the sync
  // service and returns. A peer of another user is closed, and a connection over the cap answered
  // "busy", before a thread is made for it; one for which no thread can be made is closed. Fails
  // when accepting fails, or when a sync thread ended by an exception (which also ends cancel's
  // wait).
  base::Status Serve(const base::Cancel& cancel, Listener listener);

  // Dispatch answers one request.
  daemonclient::Response Dispatch(const daemonclient::Request& request) const;

 private:
  void Handle(base::UniqueFd conn, const base::Cancel& cancel) const;
  void Log(std::string_view message) const;
  // Starts the sync threads that are due again; the poll time-out until the next is due (-1: none
  // waits).
  int ThreadRetryWait();

  std::chrono::steady_clock::time_point started_;
  std::shared_ptr<internal::SyncService> sync_service_;  // what run_sync started
};

// CheckAccess tries, for each path in order, to open it as a folder and read one entry: "ok",
// "denied" (permission refused), "missing" (does not exist) or "error".
std::vector<daemonclient::FolderAccess> CheckAccess(const std::vector<std::string>& paths);

// FormatUptime rounds d to whole seconds (half a second up) and writes it as "0s", "45s", "2m5s",
// "1h0m0s" or "25h0m0s".
std::string FormatUptime(std::chrono::steady_clock::duration d);

// CurrentMemInfo reads this process's heap figures and its number of threads.
daemonclient::MemInfo CurrentMemInfo();

}  // namespace kavro::daemon
