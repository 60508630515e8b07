/*
 * Spawns a program for a test and tracks it by pid until its exit status is collected. Exited
 * collects without blocking, and Wait and the destructor build on it. They share status_ and
 * reaped_, so later calls read the stored status.
 */
#include "daemon/daemon_testutil.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>

namespace kavro::daemon::testutil {

using std::chrono::seconds;

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::string& log_path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  // Must follow the open of 1, so that both streams share one open file.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // Ignored signals stay ignored across exec; the reset starts the child with default handling
  // whatever the test process set.
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> args, envp;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  int rc = ::posix_spawn(&pid_, argv[0].c_str(), &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  EXPECT_EQ(rc, 0) << "spawn " << argv[0];
  // Keeps later calls away from kill and waitpid, where -1 stands for many processes.
  if (rc != 0) pid_ = -1;
}

Child::~Child() {
  if (pid_ > 0 && !Exited()) {
    ::kill(pid_, SIGKILL);
    Wait();
  }
}

void Child::Signal(int sig) const {
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

bool Child::Exited() {
  if (reaped_ || pid_ <= 0) return true;
  // waitpid returns 0 while the child runs. Once reaped, its pid may be reused, so reaped_ stops
  // further signals.
  if (::waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
  return reaped_;
}

int Child::Wait(seconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!Exited()) {
    // Checked only after Exited found the child running, so a late poll does not fail one that has
    // ended.
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "child " << pid_ << " did not end within " << timeout.count() << " s";
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status_, 0);
      reaped_ = true;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

}  // namespace kavro::daemon::testutil
