/*
 * Keeps a token's state in a shared block that handles own, while parents, children and
 * registrations refer to it weakly. Stop and a noticed deadline both go through End, which records
 * the cause, runs the callbacks and then ends the children in the same way. The first cause wins,
 * since End returns at once on a finished token. Locks are released before callbacks run and
 * before children are ended, so either may use the token again.
 */
#include "base/cancel.h"

#include <map>
#include <thread>
#include <unordered_map>

#include "base/peertime.h"

namespace kavro::base {

struct Cancel::Registration::State {
  struct Callback {
    std::function<void()> fn;
    bool wake_only = false;  // a wait's wake-up: skipped when the deadline ends the token
  };

  // Leaves the parent's list of children.
  ~State();

  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  const Kind* why = nullptr;
  std::optional<Clock::time_point> deadline;
  uint64_t next_id = 1;
  // Ordered by id, so callbacks run in the order they were registered.
  std::map<uint64_t, Callback> callbacks;
  std::weak_ptr<State> parent;
  std::unordered_map<const State*, std::weak_ptr<State>> children;  // the living ones
  uint64_t running_id = 0;  // the callback End is running, 0 when none
  std::thread::id running_thread;
};

// The parent's lock is released before p goes: p may be the last owner, and destroying the parent
// while its mutex is held would be invalid.
Cancel::Registration::State::~State() {
  if (auto p = parent.lock()) {
    std::lock_guard<std::mutex> g(p->mu);
    p->children.erase(this);
  }
}

namespace {

// Kinds are told apart by address, not by text.
Error ErrorFor(const Kind* why) {
  if (why == &kDeadlineExceeded) return Error(kDeadlineExceeded, "timed out");
  return Error(kCanceled, "canceled");
}

}  // namespace

Cancel::Cancel() : state_(std::make_shared<Registration::State>()) {}
Cancel::Cancel(std::shared_ptr<Registration::State> s) : state_(std::move(s)) {}

Cancel Cancel::Child() const {
  auto child = std::make_shared<Registration::State>();
  child->parent = state_;
  bool parent_done;
  const Kind* why;
  {
    // Reading done and joining the children happen under one lock. A parent that ends at the same
    // moment thus either finds the child in its list or is seen here as done, and then the child
    // is ended below with the same cause.
    std::lock_guard<std::mutex> g(state_->mu);
    child->deadline = state_->deadline;
    parent_done = state_->done;
    why = state_->why;
    if (!parent_done) state_->children.emplace(child.get(), child);
  }
  Cancel c(child);
  if (parent_done) c.End(*why);
  return c;
}

Cancel Cancel::WithDeadline(Clock::time_point deadline) const {
  Cancel c = Child();
  std::lock_guard<std::mutex> g(c.state_->mu);
  // The child already has the parent's deadline, and only an earlier one replaces it: with 10 s
  // left on the parent, a timeout of 30 s still ends at 10 s, and one of 5 s at 5 s.
  if (!c.state_->deadline || deadline < *c.state_->deadline) c.state_->deadline = deadline;
  return c;
}

Cancel Cancel::WithTimeout(Clock::duration timeout) const {
  return WithDeadline(Later(Clock::now(), timeout));
}

void Cancel::Stop() const { End(kCanceled); }

void Cancel::End(const Kind& why) const {
  std::unordered_map<const Registration::State*, std::weak_ptr<Registration::State>> children;
  std::unique_lock<std::mutex> lock(state_->mu);
  if (state_->done) return;
  state_->done = true;
  state_->why = &why;
  // Taken out so that they can be ended after the lock is released: if the loop below drops the
  // last owner of a child, its destructor locks this same mutex.
  children.swap(state_->children);
  state_->cv.notify_all();
  // A wait bounded by the deadline wakes by itself; its wake-up would take the waiter's mutex,
  // which the thread that noticed the deadline may hold.
  const bool by_deadline = &why == &kDeadlineExceeded;
  // Callbacks run one at a time with the lock released; Registration::Reset waits for the one
  // that is running, so a callback never outlives what it refers to.
  while (!state_->callbacks.empty()) {
    // Once extracted, the callback can't be erased by Reset any more, so running_id takes over to
    // tell Reset what to wait for.
    auto node = state_->callbacks.extract(state_->callbacks.begin());
    if (by_deadline && node.mapped().wake_only) continue;
    state_->running_id = node.key();
    state_->running_thread = std::this_thread::get_id();
    lock.unlock();
    node.mapped().fn();
    lock.lock();
    state_->running_id = 0;
    state_->cv.notify_all();
  }
  lock.unlock();
  for (auto& [key, weak] : children) {
    if (auto child = weak.lock()) Cancel(child).End(why);
  }
}

bool Cancel::Done() const {
  std::optional<Clock::time_point> deadline;
  {
    std::lock_guard<std::mutex> g(state_->mu);
    if (state_->done) return true;
    deadline = state_->deadline;
  }
  // Checked with the lock released, because End takes it again.
  if (deadline && Clock::now() >= *deadline) {
    End(kDeadlineExceeded);
    return true;
  }
  return false;
}

bool Cancel::Stopped() const {
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->done;
}

std::optional<Error> Cancel::Err() const {
  if (!Done()) return std::nullopt;
  std::lock_guard<std::mutex> g(state_->mu);
  // A second lock is fine here: once the token is done, its cause no longer changes.
  return ErrorFor(state_->why);
}

Status Cancel::Check() const {
  if (auto e = Err()) return Fail(std::move(*e));
  return {};
}

std::optional<Clock::time_point> Cancel::Deadline() const {
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->deadline;
}

bool Cancel::SleepFor(Clock::duration d) const {
  const auto until = Later(Clock::now(), d);
  std::unique_lock<std::mutex> lock(state_->mu);
  auto end = until;
  if (state_->deadline && *state_->deadline < end) end = *state_->deadline;
  // The predicate is needed because cv is also notified after each callback, for the sake of
  // Reset.
  state_->cv.wait_until(lock, end, [&] { return state_->done; });
  bool stopped = state_->done;
  lock.unlock();
  if (stopped) return false;
  // Waking before the full time without a stop means the deadline cut the wait short: a 10 s sleep
  // with 3 s left on the token ends after 3 s and returns false.
  if (Clock::now() < until) {
    Done();  // the deadline came first
    return false;
  }
  return true;
}

Cancel::Registration Cancel::OnStop(std::function<void()> fn) const {
  Registration reg;
  {
    std::lock_guard<std::mutex> g(state_->mu);
    if (!state_->done) {
      reg.state_ = state_;
      reg.id_ = state_->next_id++;
      state_->callbacks.emplace(reg.id_, Registration::State::Callback{std::move(fn)});
      return reg;
    }
  }
  // Reached only when the token was already done, so fn has not been moved from. It runs outside
  // the lock, and the returned handle is empty.
  fn();
  return reg;
}

Cancel::Registration Cancel::OnStopWake(std::function<void()> fn) const {
  Registration reg;
  std::lock_guard<std::mutex> g(state_->mu);
  // The waiter holds the mutex that fn would lock, so fn can't run here; WaitUntil finds the ended
  // token through Stopped() instead.
  if (state_->done) return reg;
  reg.state_ = state_;
  reg.id_ = state_->next_id++;
  state_->callbacks.emplace(reg.id_, Registration::State::Callback{std::move(fn), true});
  return reg;
}

Cancel::Registration& Cancel::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    // The callback held before is deregistered first, since overwriting the handle would lose the
    // id needed to remove it.
    Reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

// After this returns, the callback is neither pending nor running on another thread, so what it
// refers to may be destroyed. The caller must not hold a mutex the callback takes, or both would
// wait for each other. A callback that resets its own handle is let through, as it would otherwise
// wait for itself.
void Cancel::Registration::Reset() {
  if (auto s = state_.lock()) {
    std::unique_lock<std::mutex> lock(s->mu);
    s->callbacks.erase(id_);
    s->cv.wait(lock, [&] {
      return s->running_id != id_ || s->running_thread == std::this_thread::get_id();
    });
  }
  state_.reset();
  id_ = 0;
}

}  // namespace kavro::base
