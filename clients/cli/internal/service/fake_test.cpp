/*
 * Checks the emulated launchctl and systemctl by running command sequences and comparing exit
 * codes and exact output. The steps of a sequence share one emulator, so each expected answer
 * depends on the commands before it. The earlier tests use invented pids, with the state in memory
 * or in a temporary file, and also cover planned failures and the saved text. Later ones fork
 * processes onto one state file, then start a real shell script through a property list and follow
 * its pid, logs and end.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/strings.h"
#include "service/definition.h"
#include "service/runner.h"
#include "testsupport/tempdir.h"

namespace kavro::service {
namespace {

using Args = std::vector<std::string>;
using std::chrono::milliseconds;

// Must equal the bootstrap domain "gui/501" joined to the label in the rendered plist, or the
// lookups after a bootstrap would miss the job.
const std::string kTarget = "gui/501/dev.kavro.daemon";

// One command together with the full answer expected from it.
struct Step {
  std::string program;
  Args args;
  int code;
  std::string out;
  std::string err;
};

// Mismatches are reported with the command line and the run goes on, so one early difference can
// cause later ones; read the first failure first.
void RunSteps(Fake& fake, const std::vector<Step>& steps) {
  for (const Step& s : steps) {
    std::string line = s.program + " " + base::JoinStrings(s.args, " ");
    CmdResult got = fake.Run(s.program, s.args);
    EXPECT_EQ(got.code, s.code) << line;
    EXPECT_EQ(got.out, s.out) << line;
    EXPECT_EQ(got.err, s.err) << line;
    // The streamed text is evaluated only when the expectation fails, so run_error is not
    // dereferenced while it is empty.
    EXPECT_FALSE(got.run_error) << line << ": " << got.run_error->message;
  }
}

// Spelled out by hand instead of sharing code with the emulator, so a change in its wording or
// line order makes the tests fail.
std::string Running(const std::string& plist, int pid) {
  return kTarget + " = {\n\tactive count = 1\n\tpath = " + plist +
         "\n\ttype = LaunchAgent\n\tstate = running\n\tpid = " + std::to_string(pid) +
         "\n\tlast exit code = 0\n}\n";
}

// A loaded job without a process: there is no pid line, and the last exit code is 1.
std::string Stopped(const std::string& plist) {
  return kTarget + " = {\n\tactive count = 0\n\tpath = " + plist +
         "\n\ttype = LaunchAgent\n\tstate = not running\n\tlast exit code = 1\n}\n";
}

std::string Show(const char* load, const char* active, const char* sub, int pid, const char* file) {
  return std::string("LoadState=") + load + "\nActiveState=" + active + "\nSubState=" + sub +
         "\nMainPID=" + std::to_string(pid) + "\nExecMainStatus=0\nUnitFileState=" + file + "\n";
}

// Failed bootstraps use up no number: after two of them the first success still gets 4242, and
// kickstart -k then moves the job to 4243.
TEST(Fake, EmulatesLaunchctl) {
  testsupport::TempDir tmp;
  std::string plist = tmp.Write("agent.plist", RenderPlist("/k/kavro", "/h", "/l", ""));
  // Readable but without a Label, to show that it is refused just like a missing file.
  std::string unlabelled = tmp.Write("nolabel.plist", "<plist><dict></dict></plist>");
  Fake fake(tmp.Join("state.json"), false);
  RunSteps(fake, {
                     {"launchctl",
                      {"print", kTarget},
                      113,
                      "",
                      "Bad request.\nCould not find service in domain for port"},
                     {"launchctl",
                      {"bootstrap", "gui/501", unlabelled},
                      5,
                      "",
                      "Bootstrap failed: 5: Input/output error"},
                     {"launchctl",
                      {"bootstrap", "gui/501", tmp.Join("missing.plist")},
                      5,
                      "",
                      "Bootstrap failed: 5: Input/output error"},
                     {"launchctl", {"kickstart", kTarget}, 113, "", ""},
                     {"launchctl", {"bootstrap", "gui/501", plist}, 0, "", ""},
                     {"launchctl",
                      {"bootstrap", "gui/501", plist},
                      37,
                      "",
                      "Bootstrap failed: 37: Operation already in progress"},
                     {"launchctl", {"print", kTarget}, 0, Running(plist, 4242), ""},
                     {"launchctl", {"kickstart", "-k", kTarget}, 0, "", ""},
                     {"launchctl", {"print", kTarget}, 0, Running(plist, 4243), ""},
                     {"launchctl", {"bootout", kTarget}, 0, "", ""},
                     {"launchctl",
                      {"bootout", kTarget},
                      113,
                      "",
                      "Boot-out failed: 113: Could not find specified service"},
                     {"launchctl", {"print"}, 64, "", "usage"},
                     {"launchctl", {"bootstrap", "gui/501"}, 64, "", ""},
                     {"launchctl", {"list", "x"}, 64, "", "fake: unsupported launchctl list"},
                 });
  // Run outside RunSteps, which expects run_error to be empty for each step.
  CmdResult unknown = fake.Run("ls", {"-l"});
  ASSERT_TRUE(unknown.run_error);
  EXPECT_EQ(unknown.run_error->message, "fake: unknown command ls");
  // The emulator sets only run_error here, so -1 is the code a CmdResult starts with.
  EXPECT_EQ(unknown.code, -1);
}

// With an empty path the state lives in the object, so the flags carry over from step to step
// without a file. Disabling first without and then with --now shows the difference: the unit stays
// active with pid 4343 after the first, and turns to not-found after the second.
TEST(Fake, EmulatesSystemctl) {
  Fake fake("", false);
  RunSteps(fake, {
                     {"systemctl",
                      {"--user", "show", "kavro.service"},
                      0,
                      Show("not-found", "inactive", "dead", 0, "disabled"),
                      ""},
                     {"systemctl", {"--user", "enable", "kavro.service"}, 0, "", ""},
                     {"systemctl",
                      {"--user", "show"},
                      0,
                      Show("loaded", "inactive", "dead", 0, "enabled"),
                      ""},
                     {"systemctl", {"--user", "restart", "kavro.service"}, 0, "", ""},
                     {"systemctl",
                      {"--user", "show"},
                      0,
                      Show("loaded", "active", "running", 4343, "enabled"),
                      ""},
                     {"systemctl", {"--user", "disable", "kavro.service"}, 0, "", ""},
                     {"systemctl",
                      {"--user", "show"},
                      0,
                      Show("loaded", "active", "running", 4343, "disabled"),
                      ""},
                     {"systemctl", {"--user", "disable", "--now", "kavro.service"}, 0, "", ""},
                     {"systemctl",
                      {"--user", "show"},
                      0,
                      Show("not-found", "inactive", "dead", 0, "disabled"),
                      ""},
                     {"systemctl", {"--user", "start"}, 0, "", ""},
                     {"systemctl", {"--user", "daemon-reload"}, 0, "", ""},
                     {"systemctl", {"show"}, 1, "", "fake: only --user"},
                     {"systemctl", {"--user"}, 1, "", "fake: only --user"},
                     {"systemctl", {"--user", "stop"}, 1, "", "fake: unsupported systemctl stop"},
                 });
}

// Starts from a prepared file in which each planned command fails once, so the same command is
// sent twice: 5 first, then 0.
TEST(Fake, PlannedFailuresAndTheStateFile) {
  testsupport::TempDir tmp;
  std::string plist = tmp.Write("agent.plist", RenderPlist("/k/kavro", "/h", "/l", ""));
  std::string state = tmp.Write("state.json",
                                "{\"fail_next\": {\"launchctl bootstrap\": 1, "
                                "\"systemctl restart\": 1}, \"Next_PID\": 0, \"bogus\": true}");
  Fake fake(state, false);
  RunSteps(fake, {
                     {"launchctl", {"bootstrap", "gui/501", plist}, 5, "", "fake failure"},
                     {"launchctl", {"bootstrap", "gui/501", plist}, 0, "", ""},
                     {"systemctl", {"--user", "restart", "kavro.service"}, 5, "", "fake failure"},
                     {"systemctl", {"--user", "restart", "kavro.service"}, 0, "", ""},
                 });
  // Comparing the whole file fixes the key order and the indentation. All four calls are listed,
  // including the two that failed; the used plans stay with a count of 0; the unknown key is gone;
  // and next_pid is 4243 because the one successful bootstrap took 4242.
  EXPECT_EQ(tmp.Read("state.json"),
            "{\n"
            "  \"loaded\": {\n"
            "    \"gui/501/dev.kavro.daemon\": \"" +
                plist +
                "\"\n"
                "  },\n"
                "  \"enabled\": false,\n"
                "  \"active\": true,\n"
                "  \"calls\": [\n"
                "    \"launchctl bootstrap gui/501 " +
                plist +
                "\",\n"
                "    \"launchctl bootstrap gui/501 " +
                plist +
                "\",\n"
                "    \"systemctl --user restart kavro.service\",\n"
                "    \"systemctl --user restart kavro.service\"\n"
                "  ],\n"
                "  \"fail_next\": {\n"
                "    \"launchctl bootstrap\": 0,\n"
                "    \"systemctl restart\": 0\n"
                "  },\n"
                "  \"next_pid\": 4243,\n"
                "  \"pids\": {\n"
                "    \"gui/501/dev.kavro.daemon\": 4242\n"
                "  }\n"
                "}");
  // A state file the emulator creates is private to the user.
  Fake fresh(tmp.Join("fresh/state.json"), false);
  fresh.Run("systemctl", {"--user", "daemon-reload"});
  struct stat st;
  ASSERT_EQ(::stat(tmp.Join("fresh/state.json").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600);

  // A second emulator on the same file, as the next command would be, sees the loaded job.
  Fake next(state, false);
  // This object has run nothing itself, so pid 4242 can only come from the file.
  RunSteps(next, {{"launchctl", {"print", kTarget}, 0, Running(plist, 4242), ""}});

  // A file that is not JSON reads as an empty state.
  tmp.Write("state.json", "not json");
  // The same object knew the job a moment ago; it answers 113 because the state decoded from the
  // file replaces the one in memory.
  RunSteps(next, {{"launchctl",
                   {"print", kTarget},
                   113,
                   "",
                   "Bad request.\nCould not find service in domain for port"}});
  // The call log started afresh as well, so the rewritten file holds just the one print.
  EXPECT_EQ(FakeState::Decode(tmp.Read("state.json")).calls, (Args{"launchctl print " + kTarget}));
}

// Several processes emulating on one state file at once lose no update.
TEST(Fake, ProcessesSharingAStateFileLoseNoUpdate) {
  testsupport::TempDir tmp;
  const std::string state = tmp.Join("state.json");
  constexpr int kProcesses = 4, kCalls = 25;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Each child builds its own emulator after the fork, so the mutexes are separate and only
      // the file lock keeps the updates in order.
      Fake fake(state, false);
      // Counted here and passed on through the exit status, since a gtest failure recorded in a
      // child would not reach the parent's results.
      int failures = 0;
      for (int i = 0; i < kCalls; ++i) {
        if (fake.Run("systemctl", {"--user", "daemon-reload"}).code != 0) ++failures;
      }
      ::_exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // 4 processes with 25 calls each must leave 100 entries; a save based on a stale load would
  // overwrite another child's entry and leave fewer. Reading waits until all children have been
  // reaped.
  EXPECT_EQ(FakeState::Decode(tmp.Read("state.json")).calls.size(), kProcesses * kCalls);
}

// WaitFor polls cond until it holds or a generous deadline passes.
bool WaitFor(const std::function<bool()>& cond) {
  // The steady clock keeps the deadline unaffected by changes to the system time.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return true;
}

// Gives 0 when there is no pid line, as for a stopped or unknown job. The offset 7 is the length
// of "\tpid = ", and stoi stops at the newline after the digits.
int PidOf(const CmdResult& print) {
  size_t at = print.out.find("\tpid = ");
  return at == std::string::npos ? 0 : std::stoi(print.out.substr(at + 7));
}

// A shell script stands in for the daemon: it logs its arguments and KAVRO_HOME, then waits.
struct DaemonFixture {
  // Declared first because the initialisers of the members below use it, and members are
  // initialised in order of declaration. It is also destroyed last.
  testsupport::TempDir tmp;
  // exec makes sleep take over the shell's process, so the pid that was started is the one that
  // waits and no child is left behind when it is stopped.
  std::string script = tmp.Write("bin/daemon.sh",
                                 "#!/bin/sh\n"
                                 "echo \"started $KAVRO_HOME $*\"\n"
                                 "echo \"to stderr\" >&2\n"
                                 "exec sleep 600\n");
  std::string logs = tmp.Join("logs");
  std::string plist;

  DaemonFixture() {
    ::chmod(script.c_str(), 0755);
    // Rendered once the script is executable; its path, the home and the log directory all lie in
    // this fixture's temporary directory.
    plist = tmp.Write("agent.plist", RenderPlist(script, tmp.Join("home"), logs, ""));
  }
  // Standard output and standard error are both expected in this one file.
  std::string Log() const { return tmp.Read("logs/daemon.stderr.log"); }
};

// Follows one job through three processes: the first from bootstrap, the second from kickstart -k,
// the third from a kickstart after the second was killed.
TEST(Fake, SpawnsAndStopsTheDaemon) {
  DaemonFixture d;
  Fake fake(d.tmp.Join("state.json"), true);
  ASSERT_EQ(fake.Run("launchctl", {"bootstrap", "gui/501", d.plist}).code, 0);
  CmdResult print = fake.Run("launchctl", {"print", kTarget});
  int first = PidOf(print);
  ASSERT_GT(first, 0) << print.out;
  EXPECT_EQ(print.out, Running(d.plist, first));
  EXPECT_TRUE(ProcessAlive(first));

  std::string want_log =
      "started " + d.tmp.Join("home") + " daemon run --log-dir " + d.logs + "\nto stderr\n";
  // Bootstrap returns without waiting for the script's output, so the log is polled until both
  // lines are there.
  EXPECT_TRUE(WaitFor([&] { return d.Log() == want_log; })) << d.Log();
  struct stat st;
  ASSERT_EQ(::stat((d.logs + "/daemon.stderr.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  ASSERT_EQ(::stat(d.logs.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);

  // kickstart leaves a running daemon alone; -k replaces it.
  ASSERT_EQ(fake.Run("launchctl", {"kickstart", kTarget}).code, 0);
  EXPECT_EQ(PidOf(fake.Run("launchctl", {"print", kTarget})), first);
  ASSERT_EQ(fake.Run("launchctl", {"kickstart", "-k", kTarget}).code, 0);
  int second = PidOf(fake.Run("launchctl", {"print", kTarget}));
  EXPECT_GT(second, 0);
  EXPECT_NE(second, first);
  // Checked without waiting: the old process must be gone by the time kickstart -k returns.
  EXPECT_FALSE(ProcessAlive(first));

  // Killed from outside: not running, still loaded; kickstart starts it again.
  ASSERT_EQ(::kill(second, SIGKILL), 0);
  // Signal delivery and exit take a moment, and a print sent too early could still find the
  // process alive.
  ASSERT_TRUE(WaitFor([&] { return !ProcessAlive(second); }));
  // The job stays loaded with its path, but print notices the dead pid and reports it as stopped.
  EXPECT_EQ(fake.Run("launchctl", {"print", kTarget}).out, Stopped(d.plist));
  ASSERT_EQ(fake.Run("launchctl", {"kickstart", kTarget}).code, 0);
  int third = PidOf(fake.Run("launchctl", {"print", kTarget}));
  EXPECT_GT(third, 0);
  EXPECT_TRUE(ProcessAlive(third));

  // Besides testing bootout, this ends the last sleep, which would otherwise outlive the test.
  ASSERT_EQ(fake.Run("launchctl", {"bootout", kTarget}).code, 0);
  EXPECT_FALSE(ProcessAlive(third));
  EXPECT_EQ(fake.Run("launchctl", {"print", kTarget}).code, 113);
}

// The refusals are tested on SpawnJob directly to see the exact messages, then once through
// bootstrap, and finally a valid bundle shows that the rules do not block a proper program.
TEST(Fake, SpawnRefusesPropertyListsItCannotRun) {
  testsupport::TempDir tmp;
  std::string bundle = tmp.Join("Kavro.app");
  std::string agents = "Kavro.app/Contents/Library/LaunchAgents/";
  // The script writes this file by way of $MARK, so its existence proves both that the program ran
  // and that the plist's environment reached it.
  std::string marker = tmp.Join("ran");
  tmp.Write("Kavro.app/Contents/MacOS/daemon", "#!/bin/sh\necho ran > \"$MARK\"\n");
  ::chmod((bundle + "/Contents/MacOS/daemon").c_str(), 0755);
  // Varies only the program path; label and environment stay valid, so a refusal is down to that
  // path or to where the plist lies.
  auto bundled = [&](const std::string& program) {
    return "<plist><dict><key>Label</key><string>dev.kavro.daemon</string>"
           "<key>BundleProgram</key><string>" +
           program + "</string><key>EnvironmentVariables</key><dict><key>MARK</key><string>" +
           marker + "</string></dict></dict></plist>";
  };
  struct Case {
    const char* name;
    std::string path;
    std::string error;
  };
  // The last path resolves to a sibling directory, Kavro.app.x, whose name begins with the
  // bundle's own, so a plain prefix comparison without a closing slash would let it through. The
  // order matters: the bootstrap check below picks a case by index.
  const Case cases[] = {
      {"no program", tmp.Write("empty.plist", "<plist><dict></dict></plist>"),
       "the plist has no ProgramArguments"},
      {"bundle program outside a bundle", tmp.Write("x.plist", bundled("Contents/MacOS/daemon")),
       "BundleProgram outside an app bundle"},
      {"absolute bundle program", tmp.Write(agents + "a.plist", bundled("/bin/true")),
       "BundleProgram outside an app bundle"},
      {"bundle program climbing out", tmp.Write(agents + "b.plist", bundled("../../bin/sh")),
       "BundleProgram outside an app bundle"},
      {"bundle program climbing out and back",
       tmp.Write(agents + "c.plist", bundled("Contents/../../Kavro.app.x/daemon")),
       "BundleProgram outside an app bundle"},
  };
  for (const Case& c : cases) {
    auto pid = SpawnJob(c.path);
    ASSERT_FALSE(pid) << c.name;
    EXPECT_EQ(pid.error().message, c.error) << c.name;
  }
  // Through bootstrap the refusal is an I/O error and nothing is loaded.
  Fake fake("", true);
  // Case 3 is the path that climbs out. Its plist has a label, so bootstrap gets as far as
  // SpawnJob and adds the reason in brackets; case 0 has none and would be turned down earlier.
  CmdResult r = fake.Run("launchctl", {"bootstrap", "gui/501", cases[3].path});
  EXPECT_EQ(r.code, 5);
  EXPECT_EQ(r.err, "Bootstrap failed: 5: Input/output error (BundleProgram outside an app bundle)");
  EXPECT_EQ(fake.Run("launchctl", {"print", kTarget}).code, 113);

  // A program inside the bundle runs, with the property list's environment.
  auto pid = SpawnJob(tmp.Write(agents + "ok.plist", bundled("Contents/MacOS/daemon")));
  ASSERT_TRUE(pid) << pid.error().message;
  // The script runs on its own after SpawnJob returns, so the marker is polled for.
  EXPECT_TRUE(WaitFor([&] { return tmp.Read("ran") == "ran\n"; }));
}

}  // namespace
}  // namespace kavro::service
