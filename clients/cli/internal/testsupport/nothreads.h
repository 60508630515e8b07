// A system out of threads, for tests of what is done when no thread can be made.
#pragma once

#include <sys/resource.h>

namespace kavro::testsupport {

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
