// Test helpers of the daemon package: a scripted socket peer, and the built program run as a
// daemon child process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"

namespace kavro::daemon::testutil {

// A socket peer that plays the daemon's part from a script: it takes one connection (waiting at
// most 3 s for it), reads the request line, writes `reply` and closes, or with hold keeps the
// connection open until the client goes away.
class ScriptedPeer {
 public:
  ScriptedPeer(const std::string& path, std::string reply, bool hold = false);
  ~ScriptedPeer();

  // What the client sent, once the peer is done.
  std::string Received();
  // Whether anybody connected, once the peer is done.
  bool Connected();

 private:
  void Serve();
  void Finish();

  base::UniqueFd listen_;
  std::string reply_;
  bool hold_;
  std::string received_;
  bool connected_ = false;
  std::thread thread_;
};

// A child process started with argv, its standard output and error appended to log_path and its
// environment the given NAME=value entries.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
        const std::string& log_path);
  ~Child();  // kills and reaps a child still running

  pid_t pid() const { return pid_; }
  void Signal(int sig) const;
  // Wait returns the exit code, -1 for a child ended by a signal; fails the test and kills the
  // child when it does not end within the time-out.
  int Wait(std::chrono::seconds timeout = std::chrono::seconds(60));
  // Exited reports whether the child has ended (and reaps it).
  bool Exited();

 private:
  pid_t pid_ = -1;
  int status_ = 0;
  bool reaped_ = false;
};

}  // namespace kavro::daemon::testutil
