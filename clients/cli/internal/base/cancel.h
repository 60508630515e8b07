// A cancellation token: a done flag with its cause, an optional deadline, children that end with
// their parent, and callbacks that run when the token ends.
//
// A deadline is observed lazily: Done(), Err() and the waits notice it, and the first to notice
// ends the token (running its callbacks). Every wait in the project is bounded by Deadline(), so
// nothing sleeps past it; for the same reason a token that ends by its deadline does not run the
// wake-ups of WaitUntil, which take the waiter's mutex and may be noticed by a thread holding it.
//
// A child is known to its parent only while some handle of the child lives, so a long-lived root
// may hand out any number of short-lived children.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/error.h"

namespace kavro::base {

inline constexpr Kind kCanceled{"canceled"};
inline constexpr Kind kDeadlineExceeded{"deadline exceeded"};

using Clock = std::chrono::steady_clock;

class Cancel {
 public:
  // A root token that ends only when Stop() is called.
  Cancel();

  // A child ends when this token ends, or by its own Stop() or deadline.
  Cancel Child() const;
  // A child whose deadline is the earlier of the parent's and `deadline`.
  Cancel WithDeadline(Clock::time_point deadline) const;
  Cancel WithTimeout(Clock::duration timeout) const;

  // Ends the token and its children with kCanceled ("canceled"); idempotent. Runs the
  // callbacks, the wake-ups of waiting WaitUntil calls included: do not call it while holding a
  // mutex that such a wait uses.
  void Stop() const;

  bool Done() const;
  // The error that ended the token: "canceled" or "timed out".
  std::optional<Error> Err() const;
  // Err() as a Status, for early returns.
  Status Check() const;
  std::optional<Clock::time_point> Deadline() const;

  // Sleeps for `d`, returning early when the token ends. Returns true when the full time passed.
  bool SleepFor(Clock::duration d) const;
  // Waits on `cv` (with `lock` held on its mutex) until pred() holds, the token ends or `until`
  // passes. The token's Stop() notifies cv through a registered wake-up for the wait's length; an
  // already ended token returns at once. Returns pred().
  template <class Pred>
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 Clock::time_point until, Pred pred) const;

  // A registered callback stays registered while the handle lives.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&&) noexcept;
    ~Registration() { Reset(); }
    void Reset();

   private:
    friend class Cancel;
    struct State;
    std::weak_ptr<State> state_;
    uint64_t id_ = 0;
  };
  // Runs fn once when the token ends. fn runs on the thread that ends the token, with no lock of
  // the token held; when the token has already ended it runs at once on this thread, so fn must
  // not take a lock the caller holds.
  [[nodiscard]] Registration OnStop(std::function<void()> fn) const;

 private:
  struct State;
  explicit Cancel(std::shared_ptr<Registration::State> s);
  // Registers the wake-up of a wait: never run at once (nothing is registered when the token has
  // already ended) and not run when the token ends by its deadline.
  [[nodiscard]] Registration OnStopWake(std::function<void()> fn) const;
  bool Stopped() const;
  void End(const Kind& why) const;
  std::shared_ptr<Registration::State> state_;
};

template <class Pred>
bool Cancel::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                       Clock::time_point until, Pred pred) const {
  if (auto d = Deadline(); d && *d < until) until = *d;
  std::mutex* mu = lock.mutex();
  // The wake-up takes the mutex before notifying, so a Stop() between the check of Stopped()
  // and the wait cannot be missed.
  Registration reg = OnStopWake([mu, &cv] {
    std::lock_guard<std::mutex> g(*mu);
    cv.notify_all();
  });
  while (!pred()) {
    // Stopped() only reads the flag: Done() could end the token here and run callbacks while
    // this thread holds the caller's mutex.
    if (Stopped() || Clock::now() >= until) break;
    cv.wait_until(lock, until);
  }
  lock.unlock();
  reg.Reset();  // deregister without holding the caller's mutex
  Done();       // let a passed deadline end the token, also without it
  lock.lock();
  return pred();
}

}  // namespace kavro::base
