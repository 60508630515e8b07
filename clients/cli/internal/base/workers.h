// Threads for a server that runs each request on a thread of its own: a thread that has finished
// its job waits for the next one instead of ending, because starting a thread costs far more
// than waking one that waits.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>

#include "base/error.h"
#include "base/thread.h"

namespace kavro::base {

class Workers {
 public:
  // At most keep_idle threads wait for work; one more that finishes its job ends. Every thread is
  // started with options (its name, stack and where an escaped exception is logged).
  explicit Workers(size_t keep_idle, ThreadOptions options = {})
      : keep_idle_(keep_idle), options_(std::move(options)) {}
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  ~Workers() { Wait(); }

  // Runs job on a waiting thread, or on a new one when none waits: jobs never queue behind one
  // another, however many run at once. Fails when no thread waits and none can be made; job is
  // destroyed unrun then.
  Status Start(std::function<void()> job);

  // Waits until every job has returned and ends the threads. Start may be called again after.
  void Wait();

  // The number of threads waiting for a job.
  size_t Waiting();

 private:
  struct Worker {
    Thread thread;
    bool ended = false;
  };

  void Loop(Worker& self, std::function<void()> job);
  void JoinEnded();

  const size_t keep_idle_;
  const ThreadOptions options_;
  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;  // handed over, not yet taken by a waiting thread
  size_t idle_ = 0;                         // threads waiting for a job
  bool stopping_ = false;
  std::list<Worker> threads_;  // a list: a running thread holds a reference to its entry
};

}  // namespace kavro::base
