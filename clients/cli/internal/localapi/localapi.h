// The desktop app's HTTP API on the unix socket app.sock of the home folder. Every request passes
// two gates: the peer must be a process of the daemon's own user, and every route but
// POST /v1/pair needs the bearer app key handed out by that route. The daemon keeps only the
// key's verifier, in app-pairing.json, which is read afresh by every request, so an unpair from
// the command line takes effect at once.
//
// Answers are compact JSON lines ("Cache-Control: no-store"); failures are problem documents
// (application/problem+json). Request bodies are read up to 8 MiB and decoded strictly.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/manager.h"
#include "base/budget.h"
#include "base/cancel.h"
#include "base/error.h"
#include "base/json.h"
#include "base/limits.h"
#include "base/thread.h"
#include "base/timefmt.h"
#include "httpc/httpc.h"
#include "httpserver/httpserver.h"
#include "replica/store.h"
#include "serverapi/client.h"
#include "syncer/engine.h"

namespace kavro::attach {
class Uploader;
}

namespace kavro::localapi {

// The app key's fixed prefix.
inline constexpr std::string_view kKeyPrefix = "kavro_a_";

// SocketPath is app.sock in the home folder; PairingPath is app-pairing.json there.
std::string SocketPath(std::string_view home);
std::string PairingPath(std::string_view home);

// The status of one sync stream as the engine reports it.
using StreamStatus = syncer::StreamStatus;

// What the API uses of the sync engine. Every call may come from any thread and never blocks.
class Engine {
 public:
  virtual ~Engine() = default;
  // The server client of the participant ("human" or "agent"), or none.
  virtual std::optional<serverapi::Client> APIClient(std::string_view participant) const = 0;
  // Wakes every stream and send loop.
  virtual void SyncNow() = 0;
  // Every stream re-reads its memory access, then as SyncNow.
  virtual void RefreshNow() { SyncNow(); }
  // Wakes the participant's send loop when it runs.
  virtual void Kick(std::string_view /*participant*/) {}
  // Whether the participant has a runner.
  virtual bool Active(std::string_view /*participant*/) const { return false; }
  // Whether the last server contact succeeded.
  virtual bool Online() const { return false; }
  // Every stream, by participant and then organisation.
  virtual std::vector<StreamStatus> Streams() const { return {}; }
  // Reconciles the participants with their sessions soon.
  virtual void Reload() {}
  // Stops the participant's sync and waits for it.
  virtual void Stop(std::string_view /*participant*/) {}
};

// SyncEngine serves the seam above with the sync engine.
std::shared_ptr<Engine> SyncEngine(std::shared_ptr<syncer::Engine> engine);

// What the daemon fills in before it serves the API.
struct Options {
  std::string home;
  // The replica: identity, organisations, sync state, the queue and the event bus. Absent: the
  // status shows no identity and empty queues, and the event, mutation and queue routes fail.
  replica::Store* store = nullptr;
  // When the daemon started; zero: when the API was made.
  base::SysTime started = base::ZeroTime();
  // The token managers of the person and of the agent; absent: not signed in.
  std::shared_ptr<const auth::Manager> human;
  std::shared_ptr<const auth::Manager> agent;
  // The sync engine; absent: every use is skipped.
  std::shared_ptr<Engine> engine;
  // The attachment uploader, woken after an upload is staged; absent: it finds the upload on
  // its next pass.
  attach::Uploader* uploader = nullptr;
  // Carries requests to the server; absent: a client with a 20 s limit per request.
  std::shared_ptr<const httpc::Client> http;
  // The daemon's log; absent: discarded.
  std::function<void(std::string_view line)> log;
  // Answers processes of other users too (off in normal operation).
  bool skip_peer_check = false;
  // The clock; absent: the system's.
  std::function<base::SysTime()> now;
  // The user's home folder for "~" in folders; empty: the operating system's.
  std::string user_home;
  // Called with the file an upload names after its place was checked by name and before it is
  // opened; tests put a link in the file's place there. Absent: nothing happens between.
  std::function<void(std::string_view path)> before_upload_open;
  // How long a request's header lines may take, how long a connection may idle between requests,
  // and how long a request's body may keep the daemon waiting for its next bytes.
  std::chrono::milliseconds header_timeout{10000};
  std::chrono::milliseconds idle_timeout = base::kAppIdleTimeout;
  std::chrono::milliseconds body_stall = base::kAppBodyStall;
  // The keep-alive period of an event stream; zero: 25 s.
  std::chrono::milliseconds ping_every{0};
  // How long stopping waits for the requests in flight; zero: 2 s.
  std::chrono::milliseconds shutdown_grace{0};
  // The credential store kind of config.toml, used when a sign-in is saved.
  std::string credential_store;
  // The server of config.toml: where the password sign-in goes when the app names none.
  std::string config_server;
  // The machine registration's name (empty: the host name) and operating system (empty: the
  // running one's short name, as `kavro version` prints it).
  std::string machine_name;
  std::string machine_os;
  // The machine's time zone sent after the person signs in; absent: base::MachineZoneName.
  std::function<std::string()> time_zone;
  // The bytes of request bodies held at once across connections, taken as they arrive: a request
  // waits at most body_wait in all for room for them before it is answered 503. Absent:
  // kBodyBudgetBytes, and the heap trimmed when a burst of bodies is over.
  std::shared_ptr<base::ByteBudget> bodies;
  std::chrono::milliseconds body_wait = base::kBodyBudgetWait;
  // Makes the threads that serve app.sock; null: base::Thread::Start.
  base::ThreadStarter start_thread;
};

// The app API answering on app.sock, from API::Start until Stop.
class AppServer {
 public:
  ~AppServer();
  AppServer(const AppServer&) = delete;
  AppServer& operator=(const AppServer&) = delete;

  // Stop takes no more connections, gives requests in flight the shutdown grace (2 s when the
  // options set none), ends the rest, joins every thread and removes app.sock. Idempotent.
  void Stop();

 private:
  friend class API;
  AppServer(std::unique_ptr<httpserver::Server> server, std::string path,
            std::chrono::milliseconds grace);

  std::unique_ptr<httpserver::Server> server_;
  std::string path_;
  std::chrono::milliseconds grace_;
};

class API {
 public:
  explicit API(Options options);
  API(const API&) = delete;
  API& operator=(const API&) = delete;

  // Listen claims app.sock: it creates the home folder (0700), refuses a socket path over 103
  // bytes (a home::SocketPathError payload), refuses with "another daemon serves <path>" when
  // something answers there within 200 ms (its socket is left in place), removes a stale file,
  // binds and sets mode 0600.
  base::Result<httpserver::Listener> Listen() const;

  // Start answers the listener on threads of its own until the AppServer stops; every request's
  // token is a child of cancel. When one of its threads cannot be made it fails, app.sock is
  // removed and nothing runs.
  base::Result<std::unique_ptr<AppServer>> Start(const base::Cancel& cancel,
                                                 httpserver::Listener listener);

  // BuildStatus reads the status document afresh: the daemon, both accounts, the engine's
  // streams with their stored sync state, and the queue counts of both participants. Read
  // errors leave their members empty; it never fails.
  base::json::Value BuildStatus(const base::Cancel& cancel) const;
  // PublishStatus publishes a "status" event with a fresh status on the replica's bus (nothing
  // without a replica). For the daemon's status publisher.
  void PublishStatus() const;
  // SignedOut drops the participant's synced data of every organisation in one replica
  // transaction that announces a "reset" with the reason "signed_out".
  base::Status SignedOut(const base::Cancel& cancel, std::string_view participant);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Unpair removes app-pairing.json from home (removed tells whether there was one; a missing file
// is no error) and, when human is given, signs the person out through it. The removal's error
// ends it before the sign-out; the sign-out's error is returned with removed set.
base::Status Unpair(const base::Cancel& cancel, std::string_view home, const auth::Manager* human,
                    bool& removed);

}  // namespace kavro::localapi
