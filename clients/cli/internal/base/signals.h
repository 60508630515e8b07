// SIGINT and SIGTERM turned into the end of a cancellation token, for the long-lived processes
// (the daemon, the MCP server).
#pragma once

#include <signal.h>

#include <thread>

#include "base/cancel.h"
#include "base/fd.h"

namespace kavro::base {

// SignalCatcher takes SIGINT and SIGTERM from the moment it is made: both are blocked in the
// calling thread (and so in every thread started after it) and read by one thread of its own,
// which stops `token` at the first of them; later ones are read and have no effect. The
// destructor ends the thread, takes signals still pending and restores the signal mask. Make it
// before starting the threads it is to cover.
class SignalCatcher {
 public:
  explicit SignalCatcher(Cancel token);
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
  std::thread thread_;
};

}  // namespace kavro::base
