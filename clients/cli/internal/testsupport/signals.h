#pragma once

#include <signal.h>

namespace kavro::testsupport {

// Sets what a signal does for the life of the object, then puts back what it did before: the
// tests of one executable share a process.
class ScopedSignal {
 public:
  ScopedSignal(int signal, sighandler_t handler)
      : signal_(signal), before_(::signal(signal, handler)) {}
  ~ScopedSignal() { ::signal(signal_, before_); }
  ScopedSignal(const ScopedSignal&) = delete;
  ScopedSignal& operator=(const ScopedSignal&) = delete;

 private:
  int signal_;
  sighandler_t before_;
};

}  // namespace kavro::testsupport
