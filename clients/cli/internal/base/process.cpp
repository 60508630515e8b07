/*
 * Starts child processes with posix_spawn, feeds and reads them, and collects their exit status.
 * RunCommand builds a Runner whose Start makes the pipes and eventfds, spawns the child as leader
 * of its own process group and may start a feeder thread. ReadLoop then polls until the child has
 * ended or the run is stopped, and Finish ends the group if needed, reaps the child and joins the
 * feeder. The child stays unreaped until Finish, because signals to its group rely on its process
 * id not being reused. StartDetached shares only Spawn and Reap and leaves the waiting to a
 * detached thread.
 */
#include "base/process.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <thread>
#include <unordered_map>

#include "base/fd.h"

extern char** environ;

namespace kavro::base {

using std::chrono::milliseconds;

namespace {

// posix_spawn's attribute and file-action objects, released together.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
  }
  // A copy would destroy the same two objects a second time.
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// The pointers lead into v's own strings, so v must outlive the result and stay unchanged; the
// closing null is what exec expects at the end of argv and envp.
std::vector<char*> CStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const std::string& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Marks the error as a failed start and keeps its message, so callers can test for kStartFailed
// with Is.
Error StartError(Error e) {
  e.kind = &kStartFailed;
  return e;
}

// Descriptors for the child's 0, 1 and 2; -1 means the null device.
struct Stdio {
  int in = -1;
  int out = -1;
  int err = -1;
};

Result<pid_t> Spawn(const Command& cmd, const Stdio& io, bool new_group, bool new_session) {
  if (cmd.argv.empty() || cmd.argv[0].empty()) {
    return Fail(StartError(Error("no program to run")));
  }
  const std::string& program = cmd.argv[0];
  if (!cmd.dir.empty()) {
    // posix_spawn reports a bad folder and a missing program alike; tell them apart here.
    struct stat st;
    if (::stat(cmd.dir.c_str(), &st) != 0) return Fail(StartError(Errno("chdir", cmd.dir, errno)));
    if (!S_ISDIR(st.st_mode)) return Fail(StartError(Errno("chdir", cmd.dir, ENOTDIR)));
  }
  // Opened for reading and writing because one descriptor may serve as the child's input and as
  // its outputs.
  auto devnull = OpenFd("/dev/null", O_RDWR);
  if (!devnull) return Fail(StartError(devnull.error()));

  SpawnSetup s;
  const int sources[3] = {io.in, io.out, io.err};
  for (int target = 0; target < 3; ++target) {
    int src = sources[target] >= 0 ? sources[target] : devnull->get();
    posix_spawn_file_actions_adddup2(&s.actions, src, target);
  }
  if (!cmd.dir.empty()) posix_spawn_file_actions_addchdir_np(&s.actions, cmd.dir.c_str());
  // File actions run in the order they were added. The close comes last, since earlier it would
  // take away the pipe ends and the null device before they were copied to 0, 1 and 2.
  posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);

  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawnattr_setsigdefault(&s.attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // A session leader leads its own process group too, so new_session needs no separate group flag.
  if (new_session) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (new_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 means a new group whose id is the child's own pid, which is what lets EndGroup
    // signal -pid_.
    posix_spawnattr_setpgroup(&s.attr, 0);
  }
  posix_spawnattr_setflags(&s.attr, flags);

  std::vector<char*> argv = CStrings(cmd.argv);
  std::vector<char*> envp = CStrings(cmd.env);
  pid_t pid = -1;
  // The error comes back as the return value and not in errno.
  int rc = posix_spawnp(&pid, program.c_str(), &s.actions, &s.attr, argv.data(), envp.data());
  if (rc != 0) {
    // Without a slash the name was searched for on PATH, so the message says that instead of
    // naming a file.
    if (rc == ENOENT && program.find('/') == std::string::npos) {
      Error e(program + ": no such program on PATH");
      e.sys_errno = ENOENT;
      return Fail(StartError(std::move(e)));
    }
    return Fail(StartError(Errno("start", program, rc)));
  }
  return pid;
}

// Lowers only the first letter to match the other messages: "Killed" becomes "killed".
std::string SignalName(int sig) {
  const char* text = ::strsignal(sig);
  std::string name = text ? text : "signal " + std::to_string(sig);
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return name;
}

// Gives -1 where the system call is not available or fails; the callers then look for the child's
// end at short intervals instead of polling a descriptor.
int OpenPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  return -1;
#endif
}

// ChildExited reports, without reaping, whether the child has ended (it stays a zombie, so its
// process id and group id cannot be reused meanwhile).
bool ChildExited(pid_t pid) {
  siginfo_t info{};
  // With WNOHANG, waitid also returns 0 when nothing has ended yet; si_pid then stays 0, which is
  // why it is compared with pid.
  int rc = RetryEintr([&] { return ::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT); });
  return rc == 0 && info.si_pid == pid;
}

int Reap(pid_t pid) {
  int status = 0;
  RetryEintr([&] { return ::waitpid(pid, &status, 0); });
  return status;
}

// The result can be ignored: a write fails for a full counter only when the eventfd is readable
// already.
void Wake(int efd) {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(efd, &one, sizeof one);
}

}  // namespace

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

std::vector<std::string> BuildEnvironment(
    const std::vector<std::string>& base, const std::optional<std::vector<std::string>>& allow,
    const std::vector<std::pair<std::string, std::string>>& set) {
  std::vector<std::string> out;
  std::unordered_map<std::string, size_t> index;  // name -> position in out
  // Overwriting by index keeps the first position of a name with its last value: A=1, B=2, A=4
  // gives A=4, B=2.
  auto put = [&](std::string name, std::string entry) {
    auto [it, inserted] = index.emplace(std::move(name), out.size());
    if (inserted) {
      out.push_back(std::move(entry));
    } else {
      out[it->second] = std::move(entry);
    }
  };
  for (const std::string& entry : base) {
    size_t eq = entry.find('=');
    std::string name = entry.substr(0, eq);
    if (eq == std::string::npos || name.empty()) continue;
    if (allow && std::find(allow->begin(), allow->end(), name) == allow->end()) continue;
    put(std::move(name), entry);
  }
  // These entries are not checked against allow, so a caller can set a name that it does not let
  // through from base.
  for (const auto& [name, value] : set) put(name, name + "=" + value);
  return out;
}

// The descriptor is non-blocking, so a full pipe shows as EAGAIN and the wait happens in poll,
// where stop_fd_ can interrupt it. A blocking write could not be woken while some descendant holds
// the read end open without reading.
Status StdinWriter::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = RetryEintr([&] { return ::write(fd_, data.data(), data.size()); });
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN) return Fail(Errno("write", "|1", errno));
    pollfd fds[2] = {{fd_, POLLOUT, 0}, {stop_fd_, POLLIN, 0}};
    RetryEintr([&] { return ::poll(fds, 2, -1); });
    // A stopped run looks the same to the feeder as a child that closed its input.
    if (fds[1].revents & POLLIN) return Fail(Errno("write", "|1", EPIPE));
  }
  return {};
}

// The reason for stopping comes first, because a child ended by the run usually also carries a
// signal, which would hide the cause.
std::optional<Error> RunResult::Failure() const {
  if (stopped) return stopped;
  if (signal != 0) return Error("signal: " + SignalName(signal));
  if (exit_code != 0) return Error("exit status " + std::to_string(exit_code));
  return std::nullopt;
}

// One RunCommand: the child, its pipes, the feeder thread and the loop that reads both outputs.
class Runner {
 public:
  // Both are kept by reference and must outlive the Runner, the feeder thread included.
  Runner(const Command& cmd, RunOptions& opts) : cmd_(cmd), opts_(opts) {}
  Result<RunResult> Go();

 private:
  Status Start();
  void StartFeeder(UniqueFd in);
  // Writes the child's input; never throws.
  Status Feed(StdinWriter& w) noexcept;
  void ReadLoop();
  // Returns false when on_stdout asked to stop.
  bool DeliverStdout(std::string_view chunk, bool at_end);
  void EndGroup();
  void Finish();

  const Command& cmd_;
  RunOptions& opts_;
  RunResult res_;
  pid_t pid_ = -1;
  // out_ and err_ are the read ends, and an empty one means that stream is finished. wake_
  // interrupts ReadLoop, feeder_stop_ interrupts a feeder waiting on a full pipe, and pidfd_ may
  // be empty.
  UniqueFd out_, err_, pidfd_, wake_, feeder_stop_;
  std::jthread feeder_;  // declared after what it uses, so it is joined before they go
  // The unfinished line carried over from one chunk to the next when stdout_lines is set.
  std::string line_buf_;
};

Status Runner::Start() {
  auto out = Pipe();
  if (!out) return Fail(out.error());
  auto err = Pipe();
  if (!err) return Fail(err.error());
  std::optional<std::pair<UniqueFd, UniqueFd>> in;
  if (opts_.input || opts_.feed) {
    auto p = Pipe();
    if (!p) return Fail(p.error());
    in = std::move(*p);
  }
  wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  feeder_stop_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_ || !feeder_stop_) return Fail(Errno("eventfd", "", errno));

  // The child's ends stay owned by the locals here and close on return. If this process kept a
  // write end open, the read loop would never see the end of that output.
  Stdio io{in ? in->first.get() : -1, out->second.get(), err->second.get()};
  auto pid = Spawn(cmd_, io, /*new_group=*/true, /*new_session=*/false);
  if (!pid) return Fail(pid.error());
  pid_ = *pid;
  pidfd_.reset(OpenPidfd(pid_));
  out_ = std::move(out->first);
  err_ = std::move(err->first);
  // The feeder starts only after a successful spawn, so a failed start leaves no thread behind.
  if (in) StartFeeder(std::move(in->second));
  return {};
}

void Runner::StartFeeder(UniqueFd in) {
  (void)SetNonblock(in.get(), true);
  feeder_ = std::jthread([this, in = std::move(in)]() mutable {
    // A write to a pipe whose reader is gone must fail with EPIPE, not end the process: the
    // signal stays pending on this thread and is dropped when it ends.
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
    StdinWriter w(in.get(), feeder_stop_.get());
    Status st = Feed(w);
    // Closing the pipe gives the child its end of input. It must happen here and not after the
    // join, since a child such as cat ends only once it sees it.
    in.reset();
    // The thread touches res_ only here, and Finish joins it before Go moves the result out.
    if (!st) res_.feed_error = st.error();
  });
}

Status Runner::Feed(StdinWriter& w) noexcept {
  // A feeder exists only when input or feed is set, so without feed the input holds a value; when
  // both are set, feed wins.
  if (!opts_.feed) {
    Status st = w.Write(*opts_.input);
    // A child that ends without reading all its input is not a failure of the run.
    if (!st && st.error().sys_errno == EPIPE) return {};
    return st;
  }
  // An exception leaving this thread would end the process; it becomes the feeder's error.
  try {
    return opts_.feed(w);
  } catch (const std::exception& e) {
    return Fail(std::string("stdin feeder: ") + e.what());
  } catch (...) {
    return Fail("stdin feeder: unknown exception");
  }
}

bool Runner::DeliverStdout(std::string_view chunk, bool at_end) {
  if (!opts_.on_stdout) {
    res_.out.append(chunk);
    return true;
  }
  // The empty chunk that marks the end of output is not passed to a raw reader.
  if (!opts_.stdout_lines) return chunk.empty() || opts_.on_stdout(chunk);
  line_buf_.append(chunk);
  size_t start = 0;
  // For "a\n\nb\nlast" this delivers "a", "" and "b" and leaves start at 5, so "last" stays in the
  // buffer for the next chunk or the end. The views point into line_buf_ and hold only during the
  // call.
  for (size_t nl; (nl = line_buf_.find('\n', start)) != std::string::npos; start = nl + 1) {
    if (!opts_.on_stdout(std::string_view(line_buf_).substr(start, nl - start))) return false;
  }
  line_buf_.erase(0, start);
  if (at_end && !line_buf_.empty()) {
    bool go_on = opts_.on_stdout(line_buf_);
    line_buf_.clear();
    return go_on;
  }
  return true;
}

void Runner::ReadLoop() {
  const bool own_timeout = opts_.timeout > Clock::duration::zero();
  Cancel ctx = own_timeout ? opts_.cancel.WithTimeout(opts_.timeout) : opts_.cancel;
  int wake_fd = wake_.get();
  // Nothing reads the eventfd empty, so a stop that arrives between the Done check below and poll
  // still makes poll return at once.
  auto reg = ctx.OnStop([wake_fd] { Wake(wake_fd); });

  std::optional<Clock::time_point> exited_at;
  // Output still open this long after the child ended belongs to a descendant holding the pipe.
  constexpr auto kDrainGrace = milliseconds(500);
  char buf[64 * 1024];
  while (true) {
    if (ctx.Done()) {
      res_.stopped = ctx.Err();
      // A deadline can also come from the caller's own token; only one that leaves that token
      // untouched counts as this run's time-out.
      res_.timed_out = own_timeout && Is(*res_.stopped, kDeadlineExceeded) && !opts_.cancel.Done();
      return;
    }
    if (!exited_at && ChildExited(pid_)) exited_at = Clock::now();
    // Closed outputs alone do not end the loop: a child may close both and go on working.
    if (exited_at && ((!out_ && !err_) || Clock::now() - *exited_at >= kDrainGrace)) return;

    pollfd fds[4];
    int n = 0;
    int out_i = -1, err_i = -1;
    if (out_) out_i = n, fds[n++] = {out_.get(), POLLIN, 0};
    if (err_) err_i = n, fds[n++] = {err_.get(), POLLIN, 0};
    fds[n++] = {wake_fd, POLLIN, 0};
    if (pidfd_ && !exited_at) fds[n++] = {pidfd_.get(), POLLIN, 0};

    // The pidfd wakes poll when the child ends; without one, the child has to be checked every 20
    // ms.
    auto limit = Clock::now() + milliseconds(pidfd_ ? 1000 : 20);
    if (exited_at) limit = std::min(limit, *exited_at + kDrainGrace);
    if (auto d = ctx.Deadline()) limit = std::min(limit, *d);
    auto wait = std::chrono::duration_cast<milliseconds>(limit - Clock::now()).count();
    // The cast to milliseconds rounds down, so 0.6 ms left would give 0 and spin; adding one makes
    // it 1. The lower bound of 0 matters because a negative value makes poll wait forever.
    int rc = ::poll(fds, n, static_cast<int>(std::max<int64_t>(wait + 1, 0)));
    if (rc < 0 && errno != EINTR) return;  // cannot happen with valid descriptors
    if (rc <= 0) continue;

    // Any event leads to a read, a hang-up included: what is left in the pipe is still delivered,
    // and the read that returns 0 closes the stream.
    if (err_i >= 0 && fds[err_i].revents) {
      ssize_t got = RetryEintr([&] { return ::read(err_.get(), buf, sizeof buf); });
      if (got <= 0) {
        err_.reset();
      } else {
        res_.err.append(buf, static_cast<size_t>(got));
      }
    }
    if (out_i >= 0 && fds[out_i].revents) {
      ssize_t got = RetryEintr([&] { return ::read(out_.get(), buf, sizeof buf); });
      bool at_end = got <= 0;
      if (at_end) out_.reset();
      if (!DeliverStdout(std::string_view(buf, at_end ? 0 : static_cast<size_t>(got)), at_end)) {
        res_.stopped_early = true;
        return;
      }
    }
  }
}

void Runner::EndGroup() {
  // The child is not reaped yet, so its process group id still names only its own group.
  ::kill(-pid_, SIGTERM);
  auto until = Clock::now() + opts_.kill_grace;
  // The wait is for the child alone. When it ends early, the SIGKILL below follows at once and
  // takes descendants of the group that outlived SIGTERM.
  while (!ChildExited(pid_) && Clock::now() < until) {
    if (pidfd_) {
      pollfd p{pidfd_.get(), POLLIN, 0};
      auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
      ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left, 1)));
    } else {
      std::this_thread::sleep_for(milliseconds(5));
    }
  }
  ::kill(-pid_, SIGKILL);
}

void Runner::Finish() {
  if (res_.stopped || res_.stopped_early) EndGroup();
  out_.reset();
  err_.reset();
  int status = Reap(pid_);
  // Must come before the join: a feeder waiting on a pipe that a descendant holds open would
  // otherwise never return.
  Wake(feeder_stop_.get());
  if (feeder_.joinable()) feeder_.join();
  if (WIFEXITED(status)) {
    res_.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    res_.exit_code = -1;
    res_.signal = WTERMSIG(status);
  }
}

Result<RunResult> Runner::Go() {
  if (auto st = Start(); !st) {
    if (feeder_.joinable()) feeder_.join();
    return Fail(st.error());
  }
  ReadLoop();
  Finish();
  return std::move(res_);
}

Result<RunResult> RunCommand(const Command& cmd, RunOptions opts) {
  Runner r(cmd, opts);
  return r.Go();
}

Result<pid_t> StartDetached(const Command& cmd, const DetachedOptions& opts) {
  // The caller keeps its descriptors and may close them after the return, because the child has
  // its own copies.
  Stdio io{-1, opts.stdout_fd, opts.stderr_fd};
  auto pid = Spawn(cmd, io, /*new_group=*/false, opts.new_session);
  if (!pid) return pid;
  // Nothing else waits for this child: a reaper keeps it from lingering as a zombie. It only
  // calls waitpid, so it may outlive every object of the program.
  std::thread([p = *pid] { Reap(p); }).detach();
  return pid;
}

bool IsAlive(pid_t pid) {
  // For kill, 0 and negative numbers name process groups, so they would not answer for a single
  // process.
  if (pid <= 0) return false;
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace kavro::base
