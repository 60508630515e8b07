// Test helpers of the daemon package: the built program run as a daemon child process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace kavro::daemon::testutil {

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
