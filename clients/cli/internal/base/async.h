// Work done beside its caller: on a thread of its own (a base::Thread, named, on the stack its
// creator chose) while the caller goes on, or, when the system makes no more threads, at once on
// the caller's thread. A system short of threads thus slows such work down but never fails it.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/thread.h"

namespace kavro::base {

template <class T>
class Async {
 public:
  Async() = default;

  // Start runs fn on a new thread made with options (an exception fn throws is kept for Get, so
  // options.log and on_failure never hear of it); when no thread can be made, it runs fn before it
  // returns.
  static Async Start(ThreadOptions options, std::function<T()> fn) {
    Async work;
    work.state_ = std::make_unique<State>();
    work.state_->fn = std::move(fn);
    State* state = work.state_.get();  // stays where it is when the Async moves
    auto thread = Thread::Start(std::move(options), [state] { state->Run(); });
    if (thread) {
      work.thread_ = std::move(*thread);
    } else {
      state->Run();
    }
    return work;
  }

  Async(Async&& other) noexcept = default;
  // Waits for the work held before.
  Async& operator=(Async&& other) noexcept {
    if (this != &other) {
      thread_.Join();
      thread_ = std::move(other.thread_);
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Async(const Async&) = delete;
  Async& operator=(const Async&) = delete;
  // Waits for the work; its result is dropped.
  ~Async() { thread_.Join(); }

  // Whether there is work whose result Get has not taken yet.
  bool Valid() const { return state_ != nullptr; }

  // Get waits for the work and hands over its result, or throws, on this thread, what the work
  // threw. Requires Valid(); the Async is empty after.
  T Get() {
    thread_.Join();
    std::unique_ptr<State> state = std::move(state_);
    if (state->error) std::rethrow_exception(state->error);
    return std::move(*state->result);
  }

 private:
  struct State {
    std::function<T()> fn;
    std::optional<T> result;
    std::exception_ptr error;

    void Run() {
      try {
        result.emplace(fn());
      } catch (...) {
        error = std::current_exception();
      }
      fn = nullptr;  // what it captured is let go on the thread that used it
    }
  };

  // Declared first, destroyed last: the thread is joined before its state goes.
  std::unique_ptr<State> state_;
  Thread thread_;
};

}  // namespace kavro::base
