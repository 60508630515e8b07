// The sync of one organisation for one participant. Its thread pulls delta pages after its cursor
// (a whole bootstrap when it has none), applies them through the page writer and re-reads the
// participant's memory access when due; then it waits, long while a push connection is live and
// short while polling. Its push thread holds that connection (WebSocket, else the event stream)
// and wakes the stream when a message announces news.
//
// Lock order: a runner's lock before a stream's. The stream's lock guards only its status and is
// never held while calling out.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "base/cancel.h"
#include "base/thread.h"
#include "base/timefmt.h"
#include "base/wake.h"
#include "replica/pages.h"
#include "serverapi/push.h"
#include "syncer/engine.h"

namespace kavro::syncer {

class Runner;

class Stream {
 public:
  Stream(Runner& runner, std::string org, base::Cancel cancel);
  // Stops the stream and joins its threads.
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Runs the stream on a thread of its own unless it runs; the stream thread starts the push
  // thread and joins it before it ends. A thread that cannot be made, or that an exception ended,
  // is started again after a back-off, the stream showing why meanwhile: Start returns when that
  // is due (none while the stream thread runs, or once the stream was stopped). An exception of a
  // push connection is that connection's failure. Called by the runner's thread only.
  std::optional<base::Clock::time_point> Start();
  // Ends both threads without waiting; their network I/O ends with the token.
  void Stop() const { stop_.Stop(); }
  // Waits until both threads have ended.
  void Join();
  // Both threads have ended, or never began (Join returns at once).
  bool Finished() const { return finished_.load() || !thread_.Running(); }

  // Asks for a sync pass now (merges with a pending request).
  void WakeUp() {
    pass_asked_.store(true);
    wake_.Notify();
  }
  // Asks for a fresh read of the participant's memory access at the end of the next pass.
  void WantAccess() { access_ask_.fetch_add(1); }

  const std::string& org() const { return org_; }
  StreamStatus Status() const;

 private:
  void Run();
  // Waits until the next pass: the end of `wait` after `since`, a wake-up or the token's end. A
  // wait after a successful pass (no `wait` given) follows the transport: a push connection that
  // comes up meanwhile lengthens it to the safety interval without a pass of its own.
  void WaitForPass(base::Clock::time_point since, std::optional<std::chrono::milliseconds> wait);
  // Starts the push thread unless it runs or its next try is not due; the stream shows why it
  // cannot start while its passes succeed, and polls.
  void StartPush();
  void PushLoop();
  // One connection of the transport ("ws" or "sse") until it ends, and why it ended; an exception
  // of it ends it as a failed connection does.
  base::Error Connect(const std::string& transport, const serverapi::PushHandler& handler);
  // Hands one push message of the transport to the stream; `got` tells whether the connection
  // delivered a message before.
  void OnMessage(const std::string& transport, bool& got, const serverapi::PushMsg& msg);
  // What one "bye" asks of the push thread: false when it must end.
  bool OnBye(const serverapi::ByeError& bye, int& attempt);

  // The options of one of the stream's threads; on_failure runs when an exception ended it.
  base::ThreadOptions Owned(std::string name, std::function<void()> on_failure);
  // What the stream's log lines begin with: "sync <participant> <organisation>".
  std::string Who() const;
  base::Status SyncOnce();
  base::Status Bootstrap();
  base::Status Partial(const replica::FollowUp& follow_up);
  // Purges the groups that a "group_forbidden" problem names.
  base::Status PurgeForbidden(const base::Error& err);
  base::Status RefreshAccess();
  base::Result<replica::AccessRead> FetchAccess(const std::set<std::string, std::less<>>& spaces);
  // Notes a stored access read as the last one.
  void AccessStored(const replica::AccessRead& read);

  // Status changes; the engine's status callback runs after the lock is released.
  void Set(std::string state, std::optional<std::string> err);
  // Shows push_problem_ as the last error of a stream whose passes succeed.
  void ShowPushProblem();
  // Shows the failure of a pass: "offline" when the server was not reached, else "error".
  void ShowFailure(const base::Error& err);
  std::optional<std::string> LastError() const;
  void SetTransport(std::string transport);
  bool Pushing() const;

  Runner& r_;
  Engine& e_;
  const std::string org_;
  const base::Cancel stop_;  // ends the stream
  // The token of the threads' current run, a child of stop_: it ends with an exception on the
  // stream thread too. Made anew by each run; only the stream thread and its push thread use it.
  base::Cancel cancel_;
  // Filled for a pass asked for (pass_asked_ set first) and for a change of transport, after
  // which the wait is measured again.
  base::Wake wake_;
  std::atomic<bool> pass_asked_{false};
  // The sync id up to which the replica holds the organisation; -1 until the stored one is read.
  std::atomic<int64_t> cursor_{-1};
  // Whether the participant keeps every kind of group in this pass (Engine::KeepsAll at its
  // start), and whether it did at its last pass that succeeded: when it keeps all now and did not
  // then, the other participant signed out, and one bootstrap takes up what that one kept.
  std::atomic<bool> keeps_all_{true};
  bool kept_all_ = true;
  std::atomic<uint64_t> access_ask_{0};
  // Set by each pass that succeeds; the push thread takes it to reset its back-off.
  std::atomic<bool> passed_{false};
  // The stream thread's: the request count the last stored access read answered, and when.
  uint64_t access_got_ = 0;
  std::optional<base::Clock::time_point> access_at_;
  // Set by a bootstrap or a refetch, ended or failed: a whole organisation or group went through
  // the heap, which is given back once the pass has shown how it ended.
  bool trim_after_pass_ = false;
  replica::PageWriter writer_;
  // The stream thread's: the push thread, and why it cannot start (none while it runs).
  base::RetriedThread push_;
  std::optional<std::string> push_problem_;

  mutable std::mutex mu_;  // guards the status below
  std::string state_ = "starting";
  std::string transport_;
  std::optional<std::string> last_err_;  // a problem document
  std::optional<base::SysTime> last_sync_;

  std::atomic<bool> finished_{false};
  base::RetriedThread thread_;  // the runner's thread starts and joins it
};

}  // namespace kavro::syncer
