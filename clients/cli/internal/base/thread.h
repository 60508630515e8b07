// A thread with one owner. It carries a name the kernel shows (ps, top, a debugger), runs on a
// stack of the size its creator chose, turns an exception that escapes its function into a log
// line naming it (the process goes on), tells its owner so the owner can stop its own work
// cleanly, and is joined by its owner's destructor. A thread that cannot be made is an error the
// creator handles, not an exception.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kavro::base {

// Where the lines of a long-running part's troubles go.
using LogSink = std::function<void(std::string_view line)>;

// Log writes line to sink, or as "kavro: <line>" to standard error when there is none.
void Log(const LogSink& sink, std::string_view line);

struct ThreadOptions {
  // The kernel keeps the first 15 bytes.
  std::string name;
  // 0: the system's default.
  std::size_t stack_bytes = 0;
  // Where an escaped exception is logged, as "thread <name>: <what>"; none: standard error.
  LogSink log;
  // Runs on the thread after the line was logged.
  std::function<void()> on_failure;
};

class Thread {
 public:
  Thread() = default;
  // Start runs fn on a new thread. When the system makes no more threads it fails with
  // "start thread <name>: <cause>" and fn (with all it holds) is destroyed unrun.
  [[nodiscard]] static Result<Thread> Start(ThreadOptions options, std::function<void()> fn);

  Thread(Thread&& other) noexcept;
  // Joins the thread held before.
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread() { Join(); }

  // Waits until the function has returned; nothing to do on an empty or joined Thread.
  void Join();
  bool Joinable() const { return joinable_; }

 private:
  pthread_t id_{};
  bool joinable_ = false;
};

// Makes a thread as Thread::Start does; tests put one in its place that refuses some.
using ThreadStarter = std::function<Result<Thread>(ThreadOptions, std::function<void()>)>;

// StartWith makes the thread with `start`, or with Thread::Start when it is null.
[[nodiscard]] Result<Thread> StartWith(const ThreadStarter& start, ThreadOptions options,
                                       std::function<void()> fn);

// The error of a thread whose function an exception ended: "thread <name>: <what>".
inline constexpr Kind kThreadFailed{"thread ended by an exception"};

// A thread its owner keeps wanting. A system that makes no thread (a limit on processes, no
// memory for a stack) is a passing state: the start is tried again after a back-off, so that the
// work the thread does is late, never stopped for good. So is a thread that an exception ended:
// it is started again after the back-off. Used from one owning thread; Join may come from another
// once the owner no longer starts it.
class RetriedThread {
 public:
  using Starter = ThreadStarter;
  // The wait after `failures` failed starts in a row.
  using Backoff = std::function<std::chrono::milliseconds(int failures)>;

  // Start runs fn on a thread made by `start` (Thread::Start when null) unless one runs already or
  // the try after the last failure is not due yet. Returns success while the thread runs, else
  // the error of the last failed start. A thread that an exception ended counts as a start that
  // failed, with a kThreadFailed error: Start joins it and makes the next one once the back-off
  // has passed. The first failure of a run of them is logged to options.log, and the start that
  // ends the run; `who` (when given) and ": " begin both lines.
  Status Start(ThreadOptions options, std::function<void()> fn, const Backoff& backoff,
               const Starter& start = nullptr, std::string_view who = {});
  // Whether a thread was started, not joined, and not ended by an exception.
  bool Running() const { return thread_.Joinable() && !(ended_ && ended_->failed.load()); }
  // The failed starts since a thread was last started.
  int failures() const { return failures_; }
  // When the next start is due while none could be made; none otherwise.
  std::optional<std::chrono::steady_clock::time_point> NextTry() const;
  // Why the last start failed while none could be made; none otherwise.
  std::optional<Error> LastError() const;
  void Join() { thread_.Join(); }

 private:
  // What the running thread's function left when an exception ended it.
  struct Ended {
    std::atomic<bool> failed{false};
    Error why;  // written once, before failed is set
  };
  // Counts a failed start at `now`.
  Status Failed(Error why, std::chrono::steady_clock::time_point now, const Backoff& backoff,
                const LogSink& log, const std::string& prefix);

  Thread thread_;
  std::shared_ptr<Ended> ended_;  // shared with the running thread
  int failures_ = 0;
  std::chrono::steady_clock::time_point next_try_{};
  Error last_error_;
};

}  // namespace kavro::base
