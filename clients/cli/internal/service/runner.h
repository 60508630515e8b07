// How the service manager runs launchctl and systemctl: a Runner hands back what a command
// printed and how it ended. Three runners: the executing one, with a time-out; the refusing one,
// which a test process gets so that it never drives the machine's service manager; and Fake, an
// emulator of the few launchctl and systemctl commands the manager uses, which keeps its state
// in a JSON file and can start and stop the daemon itself (the desktop app's sandbox has no
// service manager of its own).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/error.h"

namespace kavro::service {

// What a command printed and how it ended.
struct CmdResult {
  std::string out;  // its standard output
  std::string err;  // its standard error
  // The exit code; -1 when there is none (not started, ended by a signal, refused).
  int code = -1;
  // Set only when the command could not be run at all; a command that exited non-zero has none.
  std::optional<base::Error> run_error;

  // Failure is "<prefix>: <run error>" wrapping the run error, else "<prefix>: exit <code>:
  // <detail>", the detail being the trimmed standard error or, when that is blank, the trimmed
  // standard output.
  base::Error Failure(std::string_view prefix) const;
};

class Runner {
 public:
  virtual ~Runner() = default;
  // Run runs the program with the arguments; everything, failures included, is in the result.
  virtual CmdResult Run(const std::string& program, const std::vector<std::string>& args) = 0;
};

// The refusing runner's error, which the manager's errors wrap.
inline constexpr base::Kind kRefused{
    "launchctl and systemctl are never run from a test binary (use service.Fake)"};
base::Error ErrRefused();

// RefusingRunner answers every command with ErrRefused and code -1.
class RefusingRunner : public Runner {
 public:
  CmdResult Run(const std::string& program, const std::vector<std::string>& args) override;
};

// ExecRunner runs the command with this process's environment, standard input from the null
// device, and both outputs collected; at the time-out the command is killed (code -1). In a test
// build it refuses as RefusingRunner does, unless allow_in_test_build is set.
class ExecRunner : public Runner {
 public:
  std::chrono::milliseconds timeout{15000};
  bool allow_in_test_build = false;

  CmdResult Run(const std::string& program, const std::vector<std::string>& args) override;
};

// The emulator's state, kept in its state file between calls.
struct FakeState {
  std::map<std::string, std::string> loaded;  // launchd target -> the property list it came from
  bool enabled = false;                       // systemd: the unit is enabled
  bool active = false;                        // systemd: the unit is active
  std::vector<std::string> calls;             // every command line received, in order
  std::map<std::string, int> fail_next;       // command key -> how many next calls fail
  int next_pid = 0;                           // the next made-up process id
  std::map<std::string, int> pids;            // launchd target -> its daemon's process id

  // The state file's text: two-space indentation, no final newline, maps sorted.
  std::string Encode() const;
  // Decode reads the state file's text; what cannot be read leaves its field at its default.
  static FakeState Decode(std::string_view text);
};

// Fake emulates launchctl (print, bootstrap, bootout, kickstart [-k]) and systemctl --user (show,
// start, restart, enable, disable [--now], daemon-reload). With spawn it really starts the daemon
// a property list describes, and stops it. Each Run is exclusive within the process and, through
// a lock file beside the state file, across processes; the state is read at its start and
// replaced atomically at its end, so concurrent users lose no update.
class Fake : public Runner {
 public:
  // An empty state_path keeps the state in memory only.
  Fake(std::string state_path, bool spawn);

  CmdResult Run(const std::string& program, const std::vector<std::string>& args) override;

  const std::string& state_path() const { return state_path_; }
  bool spawn() const { return spawn_; }

 private:
  CmdResult Emulate(const std::string& program, const std::vector<std::string>& args);
  CmdResult Launchctl(const std::vector<std::string>& args);
  CmdResult Print(const std::string& target);
  CmdResult Bootout(const std::string& target);
  CmdResult Bootstrap(const std::vector<std::string>& args);
  CmdResult Kickstart(const std::vector<std::string>& args);
  CmdResult Systemctl(const std::vector<std::string>& args);
  void Load();
  void Save() const;

  const std::string state_path_;
  const bool spawn_;
  std::mutex mu_;  // held for a whole Run; guards st_
  FakeState st_;
};

// DefaultRunner chooses the runner: the Fake of the sandbox (service-fake.json in it, spawning)
// when KAVRO_SANDBOX is set; in a test build the Fake of KAVRO_TEST_SERVICE_FAKE (not spawning)
// when that is set, else the refusing runner; otherwise the executing runner.
std::shared_ptr<Runner> DefaultRunner(const base::Getenv& getenv = nullptr);

// SpawnJob starts the daemon that the property list at plist_path describes as a detached child
// in a session of its own, with this process's environment plus the list's entries, and its
// output appended to daemon.stderr.log in each "--log-dir" folder (made 0700, the file 0600).
// A BundleProgram must lie inside the app bundle that holds the property list. Returns the
// child's process id; a thread reaps it.
base::Result<pid_t> SpawnJob(const std::string& plist_path);

// ProcessAlive reports whether the process exists (signal 0 reaches it or is refused).
bool ProcessAlive(pid_t pid);

// StopProcess sends SIGTERM, waits up to 3 s (60 checks 50 ms apart) and then sends SIGKILL.
void StopProcess(pid_t pid);

}  // namespace kavro::service
