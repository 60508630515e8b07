// The sync engine: one runner for each participant ("agent", "human") that is signed in and not
// refused by the server. The engine re-reads the participants' session files every 30 s and on
// Reload, replaces a runner when its participant signs in again, and holds what the runners
// share: the options, the online flag, the back-off rule and the local problem documents.
//
// A runner keeps its participant's identity and organisations current (every minute), keeps one
// stream per organisation and owns the send loop, which posts the participant's queued mutations
// in batches per organisation and hands each outcome back to the outbox. A stream pulls the
// organisation's changes after its cursor and applies them to the replica; a push connection
// (WebSocket, else the event stream) wakes it when the server announces news.
//
// Every operation may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/manager.h"
#include "base/cancel.h"
#include "base/error.h"
#include "base/thread.h"
#include "base/wake.h"
#include "httpc/httpc.h"
#include "replica/batch.h"
#include "replica/store.h"
#include "serverapi/client.h"

namespace kavro::syncer {

// The callers' options; zero fields get the defaults named.
struct Options {
  replica::Store* store = nullptr;  // required
  // Receives each sync log line; null: lines go nowhere.
  std::function<void(std::string_view)> log;
  // Carries every API client's requests; null: a client with a whole-request limit of 20 s.
  std::shared_ptr<const httpc::Client> http;
  // The participants' token managers; null: that participant is never signed in.
  std::shared_ptr<const auth::Manager> agent;
  std::shared_ptr<const auth::Manager> human;
  // A runner's wait between identity refreshes; 60 s when zero or negative.
  std::chrono::milliseconds orgs_interval{0};
  // The push transports in the order to try ("ws", "sse"); both, in that order, when empty.
  std::vector<std::string> push;
  // A stream's wait between passes without a push connection; 10 s when zero or negative.
  std::chrono::milliseconds poll_interval{0};
  // A stream's wait between passes while a push connection is live, and the age at which the
  // memory access is read again; 120 s when zero or negative.
  std::chrono::milliseconds safety_interval{0};
  // The page size asked of delta requests; 2000 when zero or negative.
  int delta_limit = 0;
  // Above zero: lowers every larger back-off cap.
  std::chrono::milliseconds max_backoff{0};
  // The wait after `failures` failures in a row of a loop whose longest wait is `cap`; null: 2 s,
  // doubling up to the cap (as max_backoff lowers it).
  std::function<std::chrono::milliseconds(int failures, std::chrono::milliseconds cap)> backoff;
  // Stored in the identity by the agent's runner; empty: the host name.
  std::string machine_name;
  // Called after a runner starts or stops, when the online flag changes and when a stream's state
  // or transport changes; on the thread that made the change, with no lock of the engine held.
  std::function<void()> on_status;
  // Called on a runner's thread after each successful identity refresh.
  std::function<void(const base::Cancel&, const replica::Principal&, const serverapi::Client&)>
      on_identity;
  // Called on a send loop's thread with each batch it took, before the batch is posted: for
  // tests that act between the two.
  std::function<void(const replica::Batch&)> before_post;
  // Tests: called on a stream's thread after each part of a bootstrap's move-in committed, with
  // the stream's token (replica::PageWriter::AfterEachPart), and the most rows a part stores
  // (replica::PageWriter::PartRows; zero: its own).
  std::function<base::Status(const replica::Principal&, const base::Cancel&)> after_each_part;
  int64_t move_in_part_rows = 0;
  // The ceilings of a bootstrap of an organisation and of a refetch of one group or model; zero
  // fields: those of serverapi::kBootstrapCeiling and kRefetchCeiling.
  serverapi::BootCeiling bootstrap_ceiling;
  serverapi::BootCeiling refetch_ceiling;
  // Gives the heap's free memory back to the system: on a send loop's thread once it is idle
  // after sending base::kTrimAfterSentBytes, and on a stream's after a pass that bootstrapped or
  // refetched; null: base::TrimHeap.
  std::function<void()> trim_heap;
  // Makes the sync's threads (runners, send loops, streams, push connections); null:
  // base::Thread::Start. One that cannot be made, or that an exception ended, is started again
  // after the back-off of a failed pass, and its stream (its participant's, for a runner or a
  // send loop) shows why meanwhile.
  base::RetriedThread::Starter start_thread;
};

// RawOr is the problem document stored on a refused batch's entries and shown as a stream's last
// error: the answer's body when it is JSON with a non-null "code" (the document itself for a
// problem the client built, which has no body), else one built from the status and the problem's
// code ("http_" and the status when it has none).
std::string RawOr(const serverapi::ProblemError& problem);

// ThreadProblem is the problem document shown while one of the sync's threads cannot be made
// (code "no_thread"), or until one that an exception ended is started again (code
// "sync_failed"); the error is its hint.
std::string ThreadProblem(const base::Error& err);

// The status of one organisation stream, as the daemon and the desktop app show it. A
// participant whose runner or send loop has no thread (none could be made, or an exception ended
// it) is shown too, as an entry in "error" with no organisation, until it runs again.
struct StreamStatus {
  std::string principal;
  std::string org_id;
  // "starting", "bootstrapping", "live", "polling", "offline", "error" or "stopped".
  std::string state;
  std::string transport;     // "ws", "sse", "poll"; empty before the first push attempt ended
  std::string last_error;    // the last failure as a problem document; empty after a success
  std::string last_sync_at;  // the last successful pass, RFC 3339 in UTC; empty before one

  bool operator==(const StreamStatus&) const = default;
};

class Runner;
class Stream;
class Engine;

// Ends a token when the engine goes offline, while it lives (Engine::StopWhenOffline).
class OfflineWatch {
 public:
  OfflineWatch(OfflineWatch&& o) noexcept
      : engine_(std::exchange(o.engine_, nullptr)), id_(o.id_) {}
  OfflineWatch& operator=(OfflineWatch&&) = delete;
  OfflineWatch(const OfflineWatch&) = delete;
  ~OfflineWatch();

 private:
  friend class Engine;
  OfflineWatch(const Engine* engine, uint64_t id) : engine_(engine), id_(id) {}
  const Engine* engine_;
  uint64_t id_;
};

class Engine {
 public:
  explicit Engine(Options options);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Run is the main loop: "sending" entries go back to "pending", then the participants are
  // reconciled every 30 s and on Reload (old queue entries cleaned up after each pass) until the
  // token ends; then the agent's runner and the person's are stopped.
  void Run(const base::Cancel& cancel);
  // Reconcile at once (merges with a pending request).
  void Reload();
  // Wakes every stream and every send loop, ending the back-off of every organisation after a
  // failed post.
  void SyncNow();
  // Asks every stream to read the participants' memory access again, then SyncNow.
  void RefreshNow();
  // Wakes the participant's send loop, when it runs, for what may have been queued: what is due
  // goes, but a back-off after a failed post still holds its organisation's batches until it has
  // passed (a return online or SyncNow ends it), so that writes made while the server is down
  // cost no post each; the other organisations go on.
  void Kick(std::string_view principal);
  // The same for a write queued in the organisation: while that organisation is held, the write
  // costs not even a look at the queue.
  void Kick(std::string_view principal, std::string_view org);
  // Whether the participant has a runner.
  bool Active(std::string_view principal) const;
  // Stops the participant's runner and waits for it.
  void Stop(std::string_view principal);
  // The last server contact succeeded.
  bool Online() const { return online_.load(); }
  // Ends `token` as soon as the engine is offline (at once when it is now), for as long as the
  // watch lives; so a wait on the server ends with the connection without polling for it.
  [[nodiscard]] OfflineWatch StopWhenOffline(base::Cancel token) const;
  // The runner's API client; for a signed-in participant without a runner a new one (not kept).
  std::optional<serverapi::Client> APIClient(std::string_view principal) const;
  // The runner's API client with the account the server named for its sign-in; none without a
  // runner, or before the server answered who it is.
  std::optional<serverapi::AccountClient> AccountClientOf(std::string_view principal) const;
  // The status of every stream, by participant, then organisation id.
  std::vector<StreamStatus> Streams() const;

 private:
  friend class Runner;
  friend class Stream;
  friend class OfflineWatch;

  void Reconcile();
  void Start(const replica::Principal& principal, const auth::Session& session);
  void StopRunner(const replica::Principal& principal);
  // Stops the runner of a participant whose sign-in ended, drops what its move-ins cut off by the
  // stop left, and wakes the other participant's streams.
  void SignedOut(const replica::Principal& principal);
  std::shared_ptr<const auth::Manager> ManagerOf(std::string_view principal) const;
  // The client of the participant's sign-in whose tokens `tokens` hands out.
  serverapi::Client ClientFor(std::string_view principal,
                              std::shared_ptr<const serverapi::SessionTokens> tokens) const;
  std::shared_ptr<Runner> RunnerOf(std::string_view principal) const;
  std::vector<std::shared_ptr<Runner>> Runners() const;

  // For the runners and streams. A contact with the server is begun before its request
  // (BeginContact) and, once answered, shows the engine online (Answered) only when no contact
  // failed since it began: an answer to a request sent before the server was lost, read after the
  // loss, must not hide it until the next failure.
  struct Contact {
    uint64_t losses = 0;   // contacts that showed the server lost, so far
    uint64_t answers = 0;  // contacts answered, so far
  };
  // The contacts in a row of one way to the server (the identity refreshes, an organisation's
  // stream or posts) that got no answer: their transport failed, or no answer came in time.
  struct Unanswered {
    std::optional<uint64_t> since;  // the contacts answered as the first of them began
  };
  Contact BeginContact() const;
  void Answered(const Contact& contact);
  // After a failed contact of a way whose contacts in a row without an answer are `row`: one that
  // got no answer joins them (any other failure ends them). Returns whether the server evidently
  // answers others: it is online and answered another contact since the row began. When it does
  // not, a transport failure shows the server lost: the engine goes offline. So one way's
  // failures while the others are answered leave it online.
  bool ContactFailed(const Contact& contact, Unanswered& row, const base::Error& err);
  void Status() const;
  void OrgsChanged(std::string_view principal) const;
  // Asks one runner (the agent's, else the person's) to refresh the organisations now.
  void RefreshOrgs() const;
  // Whether the participant keeps every kind of group, not only its own (those of its user and its
  // memory proposals) while the other participant, signed in, keeps the rest.
  bool KeepsAll(std::string_view principal) const;
  // Whether a participant keeps sync groups of the kind, keeping all or its own only.
  static bool Kept(std::string_view kind, bool all);
  std::chrono::milliseconds Backoff(int failures, std::chrono::milliseconds cap) const;
  std::string Problem(std::string_view code, std::string_view title, const base::Error& err) const;
  // Starts one of the sync's threads unless it runs or its next try is not due (Options::
  // start_thread); `who` begins its log lines ("sync agent o1").
  base::Status StartThread(base::RetriedThread& thread, std::string_view who,
                           base::ThreadOptions options, std::function<void()> fn) const;
  void Log(std::string_view line) const;

  Options o_;
  base::Cancel run_;       // the main loop's token; runners are its children
  mutable std::mutex mu_;  // guards runners_
  std::map<std::string, std::shared_ptr<Runner>, std::less<>> runners_;
  mutable std::mutex online_mu_;  // orders the changes of the three below
  std::atomic<bool> online_{false};
  uint64_t losses_ = 0;   // contacts that showed the server lost, so far
  uint64_t answers_ = 0;  // contacts answered, so far
  base::Wake reload_;
  mutable std::mutex watches_mu_;  // guards the two below
  mutable uint64_t next_watch_ = 0;
  mutable std::map<uint64_t, base::Cancel> offline_watches_;  // ended when the engine goes offline
};

}  // namespace kavro::syncer
