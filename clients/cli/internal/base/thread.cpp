/*
 * Starts POSIX threads whose failures come back as errors or go to a log, and lets an owner retry
 * one that could not be made or that died of an exception. Thread::Start passes a heap-allocated
 * Body to Run, which names the thread, calls the function and reports what it throws.
 * RetriedThread::Start wraps the function once more to keep the error in a shared Ended, which a
 * later Start reads; after a failure it refuses new tries until the back-off has passed.
 */
#include "base/thread.h"

#include <unistd.h>

#include <exception>
#include <memory>
#include <utility>

namespace kavro::base {
namespace {

// What the new thread owns: destroyed on that thread once its function is done, as the
// function's captures would be with std::thread.
struct Body {
  ThreadOptions options;
  std::function<void()> fn;
};

void Report(const Body& body, std::string_view what) {
  Log(body.options.log, "thread " + body.options.name + ": " + std::string(what));
  if (body.options.on_failure) body.options.on_failure();
}

void* Run(void* arg) {
  std::unique_ptr<Body> body(static_cast<Body*>(arg));
  ::pthread_setname_np(::pthread_self(), body->options.name.substr(0, 15).c_str());
  // An exception that left a thread's start function would terminate the process, so it stops
  // here.
  try {
    body->fn();
  } catch (const std::exception& e) {
    Report(*body, e.what());
  } catch (...) {
    Report(*body, "unknown exception");
  }
  return nullptr;
}

// Owns a set of thread attributes for the length of one start.
class Attributes {
 public:
  Attributes() { ::pthread_attr_init(&attr_); }
  ~Attributes() { ::pthread_attr_destroy(&attr_); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  pthread_attr_t* get() { return &attr_; }

 private:
  pthread_attr_t attr_;
};

}  // namespace

void Log(const LogSink& sink, std::string_view line) {
  if (sink) {
    sink(line);
    return;
  }
  const std::string text = "kavro: " + std::string(line) + "\n";
  (void)!::write(STDERR_FILENO, text.data(), text.size());
}

Result<Thread> Thread::Start(ThreadOptions options, std::function<void()> fn) {
  // Copied because options moves into the Body before pthread_create can fail and need the name.
  const std::string name = options.name;
  Attributes attr;
  if (options.stack_bytes != 0) {
    if (int err = ::pthread_attr_setstacksize(attr.get(), options.stack_bytes); err != 0) {
      return Fail(Errno("start thread", name, err));
    }
  }
  auto body = std::make_unique<Body>(Body{std::move(options), std::move(fn)});
  Thread thread;
  if (int err = ::pthread_create(&thread.id_, attr.get(), Run, body.get()); err != 0) {
    return Fail(Errno("start thread", name, err));
  }
  // Given up only after success, so a failed start still frees the Body. Run may have destroyed it
  // by now, so it must not be touched.
  body.release();  // the thread's now
  thread.joinable_ = true;
  return thread;
}

Thread::Thread(Thread&& other) noexcept
    : id_(other.id_), joinable_(std::exchange(other.joinable_, false)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    // Waits for the old thread to end; overwriting its id would leave it unjoined for good.
    Join();
    id_ = other.id_;
    joinable_ = std::exchange(other.joinable_, false);
  }
  return *this;
}

Result<Thread> StartWith(const ThreadStarter& start, ThreadOptions options,
                         std::function<void()> fn) {
  if (start) return start(std::move(options), std::move(fn));
  return Thread::Start(std::move(options), std::move(fn));
}

Status RetriedThread::Start(ThreadOptions options, std::function<void()> fn, const Backoff& backoff,
                            const Starter& start, std::string_view who) {
  const auto now = std::chrono::steady_clock::now();
  const LogSink log = options.log;
  const std::string name = options.name;
  const std::string prefix = who.empty() ? "" : std::string(who) + ": ";
  if (thread_.Joinable()) {
    // A thread that still runs, or whose function returned normally, counts as started, so calling
    // again is harmless.
    if (!ended_ || !ended_->failed.load()) return {};
    // The failed flag is set before Run has logged and called on_failure; the join waits for these
    // last steps.
    thread_.Join();
    // This call only records the failure. The new thread is left to a call made after the
    // back-off.
    return Failed(std::move(ended_->why), now, backoff, log, prefix);
  }
  if (failures_ > 0 && now < next_try_) return Fail(last_error_);
  auto ended = std::make_shared<Ended>();
  // The thread's own catch logs the exception and tells the owner; this one notes it for the
  // next start first.
  std::function<void()> run = [ended, name, fn = std::move(fn)] {
    try {
      fn();
    } catch (const std::exception& e) {
      // Written before the flag is set, so whoever sees failed as true can read why.
      ended->why = Error(kThreadFailed, "thread " + name + ": " + e.what());
      ended->failed.store(true);
      throw;
    } catch (...) {
      ended->why = Error(kThreadFailed, "thread " + name + ": unknown exception");
      ended->failed.store(true);
      throw;
    }
  };
  auto made = StartWith(start, std::move(options), std::move(run));
  if (!made) return Failed(std::move(made.error()), now, backoff, log, prefix);
  if (failures_ > 0) {
    Log(log, prefix + "thread " + name + " started after " + std::to_string(failures_) +
                 " failed tries");
  }
  thread_ = std::move(*made);
  ended_ = std::move(ended);
  failures_ = 0;
  return {};
}

Status RetriedThread::Failed(Error why, std::chrono::steady_clock::time_point now,
                             const Backoff& backoff, const LogSink& log,
                             const std::string& prefix) {
  // Only the first failure in a row is logged; the counter is already raised when backoff gets it,
  // so that one passes 1.
  if (failures_++ == 0) Log(log, prefix + why.message + " (tried again after a back-off)");
  next_try_ = now + backoff(failures_);
  last_error_ = std::move(why);
  return Fail(last_error_);
}

std::optional<std::chrono::steady_clock::time_point> RetriedThread::NextTry() const {
  if (Running() || failures_ == 0) return std::nullopt;
  return next_try_;
}

std::optional<Error> RetriedThread::LastError() const {
  if (Running() || failures_ == 0) return std::nullopt;
  return last_error_;
}

void Thread::Join() {
  if (!joinable_) return;
  ::pthread_join(id_, nullptr);
  joinable_ = false;
}

}  // namespace kavro::base
