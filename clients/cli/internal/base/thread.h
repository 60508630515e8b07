// A thread with one owner. It carries a name the kernel shows (ps, top, a debugger), runs on a
// stack of the size its creator chose, turns an exception that escapes its function into a log
// line naming it (the process goes on), tells its owner so the owner can stop its own work
// cleanly, and is joined by its owner's destructor. A thread that cannot be made is an error the
// creator handles, not an exception.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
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

}  // namespace kavro::base
