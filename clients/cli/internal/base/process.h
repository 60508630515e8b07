// Child processes: argv only (never a shell), an explicit environment, pipes read together with
// poll, a time-out and a cancellation token that end the child's whole process group, and every
// child reaped.
//
// The child starts with an empty signal mask and default signal actions (a blocked SIGTERM or an
// ignored SIGPIPE of this process would otherwise survive exec) and inherits no descriptor but
// 0, 1 and 2.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"

namespace kavro::base {

// The program could not be started (not found, not executable, bad working folder).
inline constexpr Kind kStartFailed{"process not started"};

struct Command {
  // argv[0] is looked up on this process's PATH when it holds no "/".
  std::vector<std::string> argv;
  // The child's whole environment as NAME=value entries; nothing is inherited implicitly.
  std::vector<std::string> env;
  // The working folder; empty keeps this process's.
  std::string dir;
};

// CurrentEnvironment returns this process's environment as NAME=value entries.
std::vector<std::string> CurrentEnvironment();

// BuildEnvironment returns the entries of `base` whose names are in `allow` (every entry when
// allow is absent), then `set` applied in order: an entry of the same name is replaced where it
// stands, a new name is appended. Each name appears once; a later duplicate in base wins.
std::vector<std::string> BuildEnvironment(
    const std::vector<std::string>& base, const std::optional<std::vector<std::string>>& allow,
    const std::vector<std::pair<std::string, std::string>>& set);

// The write end of a child's standard input, handed to RunOptions::feed on its own thread.
class StdinWriter {
 public:
  // Writes all of data. Fails with "write |1: broken pipe" once the child or its run has ended.
  Status Write(std::string_view data);

 private:
  friend class Runner;
  StdinWriter(int fd, int stop_fd) : fd_(fd), stop_fd_(stop_fd) {}
  int fd_;
  int stop_fd_;
};

struct RunOptions {
  // Standard input: the null device unless one of these is set. `input` is written from a thread
  // of its own and then closed; `feed` runs on a thread of its own with the pipe, which closes
  // when feed returns. Feeding runs beside the reading, so neither side waits on a full pipe.
  std::optional<std::string> input;
  std::function<Status(StdinWriter&)> feed;

  // Standard output is collected in RunResult::out unless on_stdout is set; it then receives raw
  // chunks, or whole lines without their "\n" when stdout_lines is true (a last line without one
  // is delivered at the end). Returning false stops reading: the child's group is ended and
  // reaped, and RunCommand returns what it has.
  std::function<bool(std::string_view)> on_stdout;
  bool stdout_lines = false;

  // Zero: no time limit of its own.
  std::chrono::steady_clock::duration timeout{};
  Cancel cancel;
  // Between SIGTERM and SIGKILL when the child's group is ended.
  std::chrono::steady_clock::duration kill_grace = std::chrono::milliseconds(500);
};

struct RunResult {
  int exit_code = -1;  // -1 when the child ended by a signal
  int signal = 0;      // the signal that ended it, or 0
  std::string out;     // standard output, when not streamed
  std::string err;     // standard error
  // Why RunCommand ended the child: the token's "canceled" or "timed out"
  // (the time-out included); absent when the child ended by itself or on_stdout stopped the
  // reading.
  std::optional<Error> stopped;
  bool timed_out = false;           // the run's own time-out ended it
  bool stopped_early = false;       // on_stdout returned false
  std::optional<Error> feed_error;  // what the stdin feeder returned, when it failed

  // Failure is absent for a child that exited with 0; otherwise `stopped`, or "exit status N",
  // or "signal: killed".
  std::optional<Error> Failure() const;
};

// RunCommand starts cmd and waits for it. Fails only when the child cannot be started (kind
// kStartFailed) or its pipes cannot be made; everything after the start is in the result.
Result<RunResult> RunCommand(const Command& cmd, RunOptions opts = {});

struct DetachedOptions {
  // Descriptors that become the child's standard output and error; -1: the null device.
  int stdout_fd = -1;
  int stderr_fd = -1;
  // Start the child in a new session, away from this process's terminal and signals.
  bool new_session = true;
};

// StartDetached starts cmd with standard input from the null device and returns its process id
// without waiting; a background thread reaps it when it ends.
Result<pid_t> StartDetached(const Command& cmd, const DetachedOptions& opts = {});

// IsAlive reports whether signal 0 reaches pid (or is refused with EPERM: it exists).
bool IsAlive(pid_t pid);

}  // namespace kavro::base
