/*
 * Runs small real programs such as sh, cat and sleep through RunCommand and StartDetached and
 * checks output, exit status, error texts and how a run ends. Several cases are about not hanging:
 * full pipes, an endless feeder, a time-out and a descendant that keeps an output open. Those with
 * a time limit allow a wide margin over the expected duration. Some tests change state of the
 * whole process, such as signal handling or the subreaper flag, and put it back for the tests
 * after them.
 */
#include "base/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>

#include "base/path.h"
#include "testsupport/signals.h"
#include "testsupport/tempdir.h"

namespace kavro::base {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Passes on the whole environment of the test, so that programs are found and behave as usual.
Command Cmd(std::vector<std::string> argv) {
  return Command{std::move(argv), CurrentEnvironment(), ""};
}

Command Sh(const std::string& script) { return Cmd({"/bin/sh", "-c", script}); }

TEST(Process, CollectsBothOutputsAndTheExitCode) {
  auto r = RunCommand(Sh("echo out; echo err >&2; echo more; exit 3"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->out, "out\nmore\n");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->exit_code, 3);
  ASSERT_TRUE(r->Failure());
  EXPECT_EQ(r->Failure()->message, "exit status 3");

  auto ok = RunCommand(Cmd({"true"}));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->exit_code, 0);
  EXPECT_FALSE(ok->Failure());
}

TEST(Process, ChildGetsExactlyTheGivenEnvironmentAndFolder) {
  testsupport::TempDir tmp;
  Command c{{"/bin/sh", "-c", "env; pwd -P"}, {"ONLY=1", "PATH=/usr/bin:/bin"}, tmp.path()};
  auto r = RunCommand(c);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_NE(r->out.find("ONLY=1\n"), std::string::npos) << r->out;
  // HOME stands for whatever the test process has in its environment and did not pass on.
  EXPECT_EQ(r->out.find("HOME="), std::string::npos) << r->out;
  // pwd -P prints the path with links resolved, so the expected folder is resolved too.
  EXPECT_NE(r->out.find(*path::EvalSymlinks(tmp.path()) + "\n"), std::string::npos) << r->out;
}

TEST(Process, BuildEnvironmentFiltersThenOverrides) {
  std::vector<std::string> base = {"A=1", "B=2", "C=3", "A=4", "junk"};
  // The second A takes the place of the first, "junk" is dropped for lack of "=", B is replaced
  // where it stands and the new D goes to the end.
  auto all = BuildEnvironment(base, std::nullopt, {{"B", "x"}, {"D", "y"}});
  EXPECT_EQ(all, (std::vector<std::string>{"A=4", "B=x", "C=3", "D=y"}));
  // The result follows the order of base and not that of the allow list; B is filtered out, and C
  // stays with an empty value.
  auto some = BuildEnvironment(base, std::vector<std::string>{"C", "A"}, {{"C", ""}});
  EXPECT_EQ(some, (std::vector<std::string>{"A=4", "C="}));
}

TEST(Process, StartFailuresAreReportedAsSuch) {
  auto missing = RunCommand(Cmd({"kavro-no-such-program"}));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), kStartFailed));
  EXPECT_EQ(missing.error().message,
            "kavro-no-such-program: no such program on PATH");

  auto bad_path = RunCommand(Cmd({"/nonexistent/prog"}));
  ASSERT_FALSE(bad_path);
  EXPECT_EQ(bad_path.error().message, "start /nonexistent/prog: no such file or directory");

  Command in_missing_dir = Cmd({"true"});
  in_missing_dir.dir = "/nonexistent/dir";
  auto bad_dir = RunCommand(in_missing_dir);
  ASSERT_FALSE(bad_dir);
  EXPECT_TRUE(Is(bad_dir.error(), kStartFailed));
  EXPECT_EQ(bad_dir.error().message, "chdir /nonexistent/dir: no such file or directory");

  // An empty argv is refused before anything is spawned.
  EXPECT_FALSE(RunCommand(Cmd({})));
}

TEST(Process, LargeInputAndOutputDoNotDeadlock) {
  // More than a Linux pipe holds by default (64 KiB), so cat blocks on its output unless reading
  // goes on while the input is being written.
  std::string input;
  for (int i = 0; i < 40000; ++i) input += "line " + std::to_string(i) + "\n";  // ~0.4 MB
  RunOptions o;
  o.input = input;
  auto r = RunCommand(Cmd({"cat"}), o);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->out, input);
  EXPECT_FALSE(r->feed_error);
}

TEST(Process, InputTheChildNeverReadsIsNoFailure) {
  RunOptions o;
  // 1 MiB does not fit into the pipe by default, so the writer is still busy when the child ends
  // and meets EPIPE.
  o.input = std::string(1 << 20, 'x');
  auto r = RunCommand(Cmd({"true"}), o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_FALSE(r->feed_error);
}

TEST(Process, StreamsLinesIncludingALastOneWithoutNewline) {
  std::vector<std::string> lines;
  RunOptions o;
  o.stdout_lines = true;
  o.on_stdout = [&](std::string_view l) {
    lines.emplace_back(l);
    return true;
  };
  // The doubled backslashes leave \n for the shell's printf to turn into newlines.
  auto r = RunCommand(Sh("printf 'a\\n\\nb\\nlast'"), o);
  ASSERT_TRUE(r);
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "", "b", "last"}));
  EXPECT_EQ(r->out, "");
}

TEST(Process, StoppingReadingEarlyEndsAFedChildWithoutHanging) {
  // The feeder never runs out of input and the child never ends by itself: only the early stop
  // can finish this run.
  RunOptions o;
  o.feed = [](StdinWriter& w) -> Status {
    for (int i = 0;; ++i) {
      if (auto st = w.Write("id" + std::to_string(i) + "\n"); !st) return st;
    }
  };
  o.stdout_lines = true;
  int seen = 0;
  o.on_stdout = [&](std::string_view line) {
    EXPECT_EQ(line, "id" + std::to_string(seen));
    // False comes with the third line, and no further line may be delivered after it, although
    // more are likely to be buffered.
    return ++seen < 3;
  };
  auto start = std::chrono::steady_clock::now();
  auto r = RunCommand(Cmd({"cat"}), o);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(5));
  EXPECT_EQ(seen, 3);
  EXPECT_TRUE(r->stopped_early);
  EXPECT_FALSE(r->stopped);
  EXPECT_EQ(r->exit_code, -1);
  // cat does not handle SIGTERM, so it ends within the grace time and SIGKILL is not what ended
  // it.
  EXPECT_EQ(r->signal, SIGTERM);
  // Unlike a plain input, a feed function that returns the broken pipe has it reported.
  ASSERT_TRUE(r->feed_error);
  EXPECT_EQ(r->feed_error->message, "write |1: broken pipe");
}

// A feeder that throws used to end the whole process from its thread.
TEST(Process, AThrowingFeederBecomesTheFeedError) {
  struct Case {
    const char* name;
    std::function<Status(StdinWriter&)> feed;
    std::string want;
    std::string want_out;  // what the feeder wrote before it threw
  } cases[] = {
      {"std::exception",
       [](StdinWriter& w) -> Status {
         // What was written before the throw must still reach cat and come back as output.
         if (auto st = w.Write("partial\n"); !st) return st;
         throw std::runtime_error("no more input");
       },
       "stdin feeder: no more input", "partial\n"},
      {"anything else", [](StdinWriter&) -> Status { throw 42; }, "stdin feeder: unknown exception",
       ""},
  };
  for (const Case& c : cases) {
    RunOptions o;
    o.feed = c.feed;
    auto r = RunCommand(Cmd({"cat"}), o);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message;
    EXPECT_EQ(r->exit_code, 0) << c.name;  // the pipe closed, so cat saw the end of its input
    ASSERT_TRUE(r->feed_error) << c.name;
    EXPECT_EQ(r->feed_error->message, c.want) << c.name;
    EXPECT_EQ(r->out, c.want_out) << c.name;
  }
}

TEST(Process, TimeOutEndsTheWholeProcessGroup) {
  // Orphaned grandchildren come to this process, so the test can see how they ended.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  RunOptions o;
  o.timeout = milliseconds(300);
  o.kill_grace = milliseconds(100);
  // The grandchild ignores SIGTERM, so only the group's SIGKILL ends it.
  auto start = std::chrono::steady_clock::now();
  // An ignored signal stays ignored across exec, so the sleep keeps the shell's trap. The shell
  // prints the pid of the sleep and then waits, which keeps the child itself alive until the
  // time-out.
  auto r = RunCommand(Sh("(trap '' TERM; exec sleep 30) & echo $!; wait"), o);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(5));
  EXPECT_TRUE(r->timed_out);
  ASSERT_TRUE(r->stopped);
  EXPECT_TRUE(Is(*r->stopped, kDeadlineExceeded));
  EXPECT_EQ(r->Failure()->message, "timed out");
  EXPECT_EQ(r->exit_code, -1);

  // stoi stops at the newline after the number.
  pid_t grandchild = std::stoi(r->out);
  int status = 0;
  // RunCommand reaps only its own child; the orphan was handed to this process as subreaper and
  // has to be collected here.
  ASSERT_EQ(waitpid(grandchild, &status, 0), grandchild);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST(Process, CancelStopsTheChild) {
  RunOptions o;
  // The copy of the token shares its state with the one in the options, so Stop on this thread
  // reaches the run.
  std::thread stopper([c = o.cancel] {
    std::this_thread::sleep_for(milliseconds(100));
    c.Stop();
  });
  auto r = RunCommand(Cmd({"sleep", "30"}), o);
  stopper.join();
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->stopped);
  EXPECT_TRUE(Is(*r->stopped, kCanceled));
  // A cancellation must not be taken for a time-out, although both end the group in the same way.
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->signal, SIGTERM);
}

TEST(Process, ChildStartsWithCleanSignalsAndNoInheritedDescriptors) {
  int leak = dup2(STDERR_FILENO, 100);  // deliberately not close-on-exec
  ASSERT_EQ(leak, 100);
  // This thread blocks SIGTERM and the process ignores SIGPIPE; neither may reach the child.
  // Both are put back before any assertion can end the test: later tests share the process.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &term, &old);
  Result<RunResult> status, fd;
  {
    testsupport::ScopedSignal ignore_sigpipe(SIGPIPE, SIG_IGN);
    status = RunCommand(Cmd({"cat", "/proc/self/status"}));
    // The path names descriptor 100 of ls itself, so ls fails when the descriptor was closed
    // before exec.
    fd = RunCommand(Cmd({"ls", "/proc/self/fd/100"}));
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  close(leak);

  ASSERT_TRUE(status);
  EXPECT_NE(status->out.find("SigBlk:\t0000000000000000\n"), std::string::npos) << status->out;
  size_t ign = status->out.find("SigIgn:\t");
  ASSERT_NE(ign, std::string::npos);
  // The label with its tab is 8 characters long and is followed by 16 hex digits. Signal n is bit
  // n - 1, so SIGPIPE, 13 on Linux, is 0x1000.
  uint64_t ignored = std::stoull(status->out.substr(ign + 8, 16), nullptr, 16);
  EXPECT_EQ(ignored & (uint64_t{1} << (SIGPIPE - 1)), 0u) << "SIGPIPE still ignored";
  ASSERT_TRUE(fd);
  EXPECT_NE(fd->exit_code, 0) << "descriptor 100 leaked into the child";
}

TEST(Process, OutputHeldOpenByADescendantDoesNotHangTheRun) {
  auto start = std::chrono::steady_clock::now();
  // The background sleep keeps standard output open after the shell exits.
  auto r = RunCommand(Sh("sleep 5 & echo done"));
  ASSERT_TRUE(r);
  // The run should end about half a second after the shell, when the drain grace is over; 3
  // seconds lies clearly below the 5 that the sleep lasts.
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(3));
  EXPECT_EQ(r->out, "done\n");
  EXPECT_EQ(r->exit_code, 0);
}

TEST(Process, StartDetachedRunsInItsOwnSessionAndIsReaped) {
  testsupport::TempDir tmp;
  int out = open(tmp.Join("out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(out, 0);
  DetachedOptions o;
  o.stdout_fd = out;
  // exec keeps the process id, so the number that the shell prints is also the pid of the later
  // sleep.
  auto pid = StartDetached(Sh("echo $$; exec sleep 30"), o);
  close(out);
  ASSERT_TRUE(pid) << pid.error().message;
  EXPECT_TRUE(IsAlive(*pid));
  // The leader of a session has its own pid as session id.
  EXPECT_EQ(getsid(*pid), *pid);
  // Nothing signals when the shell has written its line, so the file is checked for up to about a
  // second.
  for (int i = 0; i < 100 && tmp.Read("out").empty(); ++i)
    std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(tmp.Read("out"), std::to_string(*pid) + "\n");

  ASSERT_EQ(kill(*pid, SIGKILL), 0);
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = !IsAlive(*pid);  // a zombie would still count as alive: the reaper must collect it
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_TRUE(gone);
  EXPECT_FALSE(StartDetached(Cmd({"kavro-no-such-program"})));
}

TEST(Process, IsAlive) {
  EXPECT_TRUE(IsAlive(getpid()));
  // Process 1 exists, but an ordinary user may not signal it; the EPERM must count as alive.
  EXPECT_TRUE(IsAlive(1));
  EXPECT_FALSE(IsAlive(0));
  EXPECT_FALSE(IsAlive(-1));
}

}  // namespace
}  // namespace kavro::base
