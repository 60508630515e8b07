// Signals turned into the end of a cancellation token: SIGINT and SIGTERM for the long-lived
// processes (the daemon, the MCP server), SIGINT alone for a command that waits on a person.
#pragma once

#include <signal.h>

#include <initializer_list>

#include "base/cancel.h"
#include "base/fd.h"
#include "base/thread.h"

namespace kavro::base {

// SignalCatcher takes its signals (SIGINT and SIGTERM unless others are named) from the moment it
// is made: they are blocked in the calling thread (and so in every thread started after it) and
// read by one thread of its own, which stops `token` at the first of them; later ones are read and
// have no effect. The destructor ends the thread, takes signals still pending and restores the
// signal mask. Make it before starting the threads it is to cover. When its thread cannot be
// made the signals are left as they were (they end the process), so a stop is never lost.
class SignalCatcher {
 public:
  explicit SignalCatcher(Cancel token, std::initializer_list<int> signals = {SIGINT, SIGTERM});
  ~SignalCatcher();
  SignalCatcher(const SignalCatcher&) = delete;
  SignalCatcher& operator=(const SignalCatcher&) = delete;

 private:
  void Watch();
  void ReadPending();

  Cancel token_;
  sigset_t old_mask_;
  UniqueFd signals_;
  UniqueFd stop_;
  Thread thread_;
};

}  // namespace kavro::base
