// A system out of threads, for tests of what is done when no thread can be made: the whole
// process (NoNewThreads), or threads of one name (RefusingStarter).
#pragma once

#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <string>
#include <utility>

#include "base/thread.h"

namespace kavro::testsupport {

// Makes threads as the system does, except those of one name while `refusing` holds: the system
// refuses them as it does past a limit on processes. For the start_thread options of the parts
// that take one (base::ThreadStarter).
class RefusingStarter {
 public:
  explicit RefusingStarter(std::string name) : name_(std::move(name)) {}

  base::Result<base::Thread> Start(base::ThreadOptions options, std::function<void()> fn) {
    if (options.name == name_ && refusing.load()) {
      ++refused;
      return base::Fail(base::Errno("start thread", options.name, EAGAIN));
    }
    return base::Thread::Start(std::move(options), std::move(fn));
  }
  base::ThreadStarter AsStarter() {
    return [this](base::ThreadOptions options, std::function<void()> fn) {
      return Start(std::move(options), std::move(fn));
    };
  }

  std::atomic<bool> refusing{true};
  std::atomic<int> refused{0};

 private:
  const std::string name_;
};

// While it lives, this user can start no process or thread. It binds an unprivileged user only
// (root is never refused: run the test as another user, RerunCurrentTestAsNobody); the limit it
// found comes back with its end, before the sanitizers' exit work needs a thread of its own.
class NoNewThreads {
 public:
  NoNewThreads() {
    ::getrlimit(RLIMIT_NPROC, &before_);
    rlimit none = before_;
    none.rlim_cur = 1;
    ok_ = ::setrlimit(RLIMIT_NPROC, &none) == 0;
  }
  ~NoNewThreads() { ::setrlimit(RLIMIT_NPROC, &before_); }
  NoNewThreads(const NoNewThreads&) = delete;
  NoNewThreads& operator=(const NoNewThreads&) = delete;
  bool ok() const { return ok_; }

 private:
  rlimit before_{};
  bool ok_ = false;
};

}  // namespace kavro::testsupport
