/*
 * Runs the Manager against an emulated launchctl and systemctl and checks the actions, files,
 * waits and exact command lines that result. ManagerTest gives each test a temporary home, and
 * ScriptedRunner passes commands on to a Fake unless the test has set its own answer. The Fake
 * keeps its state in a file, which lets a test change it between commands. Calls are recorded in
 * order and drained by Calls(), so a test empties the record before the step it wants to measure.
 */
#include "service/manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/strings.h"
#include "home/home.h"
#include "testsupport/tempdir.h"

namespace kavro::service {
namespace {

using Args = std::vector<std::string>;
using std::chrono::milliseconds;

// Built from the fixed uid 501 that For sets, so expected command lines do not depend on the user
// running the tests.
const std::string kLaunchdTarget = "gui/501/dev.kavro.daemon";

// The emulator, with some commands answered by the test instead, and every command line kept.
class ScriptedRunner : public Runner {
 public:
  using Answer = std::function<CmdResult(Fake&, const std::string&, const Args&)>;

  explicit ScriptedRunner(std::string state) : fake(std::move(state), false) {}

  // Records the command before choosing who answers it, so scripted answers show up in calls too.
  CmdResult Run(const std::string& program, const Args& args) override {
    calls.push_back(program + " " + base::JoinStrings(args, " "));
    // systemctl commands begin with --user, so their verb is argument 1; launchctl has it at 0.
    // This gives keys such as "systemctl show" and "launchctl bootout".
    std::string key = program + " " + (program == "systemctl" ? args.at(1) : args.at(0));
    // The answer receives the fake, so it can let the command take effect and still report a
    // different result.
    if (auto it = answers.find(key); it != answers.end()) return it->second(fake, program, args);
    return fake.Run(program, args);
  }

  // Open to the tests: a command run directly on it changes the state without entering calls.
  Fake fake;
  std::map<std::string, Answer> answers;  // by "launchctl bootout", "systemctl show", ...
  Args calls;
};

class ManagerTest : public ::testing::Test {
 protected:
  // CheckBin wants a regular file with an execute bit, hence the scripts with mode 0755. The home
  // folder is deliberately not created: RefusalsComeBeforeAnyWriteOrCommand takes its absence as
  // proof that nothing was written.
  void SetUp() override {
    bin = tmp.Write("bin/kavro", "#!/bin/sh\n");
    ::chmod(bin.c_str(), 0755);
    // A second valid program: its different path changes the rendered definition, which turns an
    // install into an update.
    other_bin = tmp.Write("bin2/kavro", "#!/bin/sh\n");
    ::chmod(other_bin.c_str(), 0755);
    runner = std::make_shared<ScriptedRunner>(tmp.Join("fake/state.json"));
    unit = DefaultUnitDefinition(bin, tmp.Join("home/.kavro"));
  }

  // Managers made here share the fixture's runner, so emulator state carries over from one to the
  // next. xdg_config stays empty, which selects ~/.config.
  Manager For(const std::string& os) {
    Manager m;
    m.os = os;
    m.home = tmp.Join("home");
    m.kavro_home = tmp.Join("home/.kavro");
    m.uid = 501;
    m.runner = runner;
    // Records the waits instead of sleeping, so retry and poll timing can be checked exactly and
    // without delay.
    m.sleep = [this](milliseconds d) { sleeps.push_back(d); };
    return m;
  }

  // Calls returns the command lines run since the last call.
  Args Calls() { return std::exchange(runner->calls, {}); }

  // Edits the emulator's state between commands, as another process would.
  void EditState(const std::function<void(FakeState&)>& edit) {
    FakeState st = FakeState::Decode(tmp.Read("fake/state.json"));
    edit(st);
    tmp.Write("fake/state.json", st.Encode());
  }

  // Spelled out rather than taken from Manager::File, so a change of the location shows up as a
  // failing test.
  std::string PlistPath() const {
    return tmp.Join("home/Library/LaunchAgents/dev.kavro.daemon.plist");
  }
  std::string UnitPath() const { return tmp.Join("home/.config/systemd/user/kavro.service"); }

  testsupport::TempDir tmp;
  std::string bin, other_bin;
  std::shared_ptr<ScriptedRunner> runner;
  UnitDefinition unit;
  std::vector<milliseconds> sleeps;
};

// A file replaced by renaming a new one over it gets another inode, so an equal number shows that
// it was left alone. 0 stands for a missing file.
ino_t Inode(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Masks off the file type, so 0100644 reads as 0644. A missing path gives 0, which many tests
// below use as their check for absence.
mode_t Mode(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// One install in a running story: each step starts from the state the steps before it left. before
// may be null, and calls must match in full and in order.
struct InstallStep {
  const char* name;
  std::function<void()> before;
  std::function<UnitDefinition()> unit;
  const char* action;
  Args calls;
};

// The ASSERT leaves only this helper, skipping the remaining steps, because each of them builds on
// the one that failed; the test body goes on after the call.
void RunInstallSteps(Manager& m, const std::vector<InstallStep>& steps,
                     const std::function<Args()>& calls) {
  for (const InstallStep& s : steps) {
    if (s.before) s.before();
    // Discards what before or an earlier step ran, so that the comparison below sees this install
    // alone.
    calls();
    auto got = m.Install(s.unit());
    ASSERT_TRUE(got) << s.name << ": " << got.error().message;
    EXPECT_EQ(got->action, s.action) << s.name;
    EXPECT_EQ(calls(), s.calls) << s.name;
  }
}

// The number of prints follows from the code: one in Install, one in InstallLaunchd and one in the
// closing Status. An update adds two, UnloadLaunchd's first look and the single poll after the
// bootout.
TEST_F(ManagerTest, InstallOnLaunchd) {
  Manager m = For("darwin");
  const std::string print = "launchctl print " + kLaunchdTarget;
  const std::string bootstrap = "launchctl bootstrap gui/501 " + PlistPath();
  auto same = [&] { return unit; };
  // Set before the second step and compared before the fifth, so it spans the three installs with
  // unchanged bytes.
  ino_t written = 0;
  RunInstallSteps(
      m,
      {
          {"no file at all", nullptr, same, "installed", {print, print, bootstrap, print}},
          {"again while running",
           [&] { written = Inode(PlistPath()); },
           same,
           "unchanged",
           {print, print, print}},
          {"loaded but not running",
           [&] { EditState([](FakeState& st) { st.pids[kLaunchdTarget] = 0; }); },
           same,
           "started",
           {print, print, "launchctl kickstart " + kLaunchdTarget, print}},
          {"not loaded at all",
           [&] {
             // Unloads the label but leaves the plist in place. The install then has the same
             // bytes and no loaded label, which gives "started" by way of bootstrap.
             runner->fake.Run("launchctl", {"bootout", kLaunchdTarget});
           },
           same,
           "started",
           {print, print, bootstrap, print}},
          {"another program",
           [&] { EXPECT_EQ(Inode(PlistPath()), written) << "a current file is never rewritten"; },
           [&] { return DefaultUnitDefinition(other_bin, unit.kavro_home); },
           "updated",
           {print, print, print, "launchctl bootout " + kLaunchdTarget, print, bootstrap, print}},
      },
      [&] { return Calls(); });
  EXPECT_EQ(tmp.Read("home/Library/LaunchAgents/dev.kavro.daemon.plist"),
            RenderPlist(other_bin, unit.kavro_home, unit.log_dir, ""));
  EXPECT_EQ(Mode(PlistPath()), 0644);
  EXPECT_EQ(Mode(unit.log_dir), 0700);

  // unit names bin while the file now holds other_bin, so current is present and false.
  Status st = m.Status(&unit).status;
  EXPECT_FALSE(*st.current);
  EXPECT_TRUE(st.loaded && st.running);
  EXPECT_EQ(st.pid, 4245);
  EXPECT_EQ(st.bin, other_bin);
  EXPECT_EQ(st.method, "legacy");
  EXPECT_EQ(st.loaded_from, PlistPath());
}

// show appears once in Install, once in InstallSystemd after enable and once in the closing
// Status. daemon-reload occurs only where the bytes changed, restart only where the unit changed
// or was not running.
TEST_F(ManagerTest, InstallOnSystemd) {
  Manager m = For("linux");
  // Repeats the property list of manager.cpp literally; a change there has to be made here too.
  const std::string show =
      "systemctl --user show kavro.service "
      "--property=LoadState,ActiveState,SubState,MainPID,ExecMainStatus,UnitFileState";
  const std::string reload = "systemctl --user daemon-reload";
  const std::string enable = "systemctl --user enable kavro.service";
  const std::string restart = "systemctl --user restart kavro.service";
  auto same = [&] { return unit; };
  RunInstallSteps(
      m,
      {
          {"no file at all",
           nullptr,
           same,
           "installed",
           {show, reload, enable, show, restart, show}},
          {"again while running", nullptr, same, "unchanged", {show, enable, show, show}},
          {"enabled but stopped",
           [&] { EditState([](FakeState& st) { st.active = false; }); },
           same,
           "started",
           {show, enable, show, restart, show}},
          {"another program",
           nullptr,
           [&] { return DefaultUnitDefinition(other_bin, unit.kavro_home); },
           "updated",
           {show, reload, enable, show, restart, show}},
      },
      [&] { return Calls(); });
  EXPECT_EQ(tmp.Read("home/.config/systemd/user/kavro.service"),
            RenderUnit(other_bin, unit.kavro_home, unit.log_dir));
  EXPECT_EQ(Mode(UnitPath()), 0644);

  // XDG_CONFIG_HOME moves the unit.
  m.xdg_config = tmp.Join("xdg");
  // Only the path is checked; nothing is installed at the new place.
  EXPECT_EQ(*m.File(), tmp.Join("xdg/systemd/user/kavro.service"));
}

// Without a user manager (no user session), install writes nothing, status says so and uninstall
// still removes a unit file left from before.
TEST_F(ManagerTest, SystemdWithoutUserSession) {
  Manager m = For("linux");
  // Exit code 1 and no line with '=' is the combination StatusSystemd reads as a missing user
  // manager. A nonzero code with properties would not be, as
  // SystemdStatusReadsShowAndNothingOfLaunchd shows.
  runner->answers["systemctl show"] = [](Fake&, const std::string&, const Args&) {
    return CmdResult{"", "Failed to connect to bus: No medium found\n", 1, std::nullopt};
  };
  auto installed = m.Install(unit);
  ASSERT_FALSE(installed);
  const auto* session = base::As<NoUserSessionError>(installed.error());
  ASSERT_NE(session, nullptr) << installed.error().message;
  // The trailing newline of the scripted answer has been trimmed.
  EXPECT_EQ(session->detail, "Failed to connect to bus: No medium found");
  EXPECT_FALSE(std::filesystem::exists(UnitPath()));
  EXPECT_FALSE(std::filesystem::exists(unit.log_dir));
  EXPECT_EQ(Calls().size(), 1u) << "nothing after the first question";

  StatusReport status = m.Status(&unit);
  ASSERT_TRUE(status.error);
  EXPECT_NE(base::As<NoUserSessionError>(*status.error), nullptr);

  tmp.Write("home/.config/systemd/user/kavro.service", "left from before");
  // Status fails here as well, so no log folder is learned. UnloadSystemd answers false for the
  // missing session, yet the file exists, and that alone makes the result "removed".
  auto removed = m.Uninstall("", true);
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_EQ(*removed, "removed");
  EXPECT_FALSE(std::filesystem::exists(UnitPath()));
}

// A systemctl step that fails after the unit was written leaves the unit as it was before:
// absent for a first install, the former text for an update.
TEST_F(ManagerTest, SystemdFailedInstallLeavesTheFormerUnit) {
  // failing is a key of the emulator's fail_next; installed_before chooses between an update and a
  // first install.
  struct Case {
    const char* failing;
    bool installed_before;
  };
  // The cases share one home and one emulator, so each starts with an uninstall to clear what the
  // last one left.
  for (const Case& c : {Case{"systemctl daemon-reload", false}, Case{"systemctl enable", false},
                        Case{"systemctl restart", false}, Case{"systemctl daemon-reload", true},
                        Case{"systemctl restart", true}}) {
    SCOPED_TRACE(std::string(c.failing) + (c.installed_before ? ", updating" : ", installing"));
    Manager m = For("linux");
    (void)m.Uninstall("", true);
    if (c.installed_before) {
      // Installs other_bin, so that the later install of unit has different bytes and really
      // rewrites the file.
      ASSERT_TRUE(m.Install(DefaultUnitDefinition(other_bin, unit.kavro_home)));
    }
    const std::string before =
        c.installed_before ? tmp.Read("home/.config/systemd/user/kavro.service") : "";
    // Set only after the preparation, so the failure strikes the install under test. A count of 1
    // is used up by it, which leaves the daemon-reload inside RestoreUnit working.
    EditState([&](FakeState& st) {
      st.fail_next.clear();
      st.fail_next[c.failing] = 1;
    });
    auto installed = m.Install(unit);
    ASSERT_FALSE(installed);
    if (c.installed_before) {
      EXPECT_EQ(tmp.Read("home/.config/systemd/user/kavro.service"), before);
    } else {
      EXPECT_FALSE(std::filesystem::exists(UnitPath()));
      // Matters most for the failing restart: enable had succeeded by then, so only RestoreUnit's
      // disable can have reset the flag.
      EXPECT_FALSE(FakeState::Decode(tmp.Read("fake/state.json")).enabled);
    }
  }
}

TEST_F(ManagerTest, LaunchdBootstrapAndBootoutRetries) {
  Manager m = For("darwin");
  // Two passing failures: the third attempt loads, 300 ms apart.
  EditState([](FakeState& st) { st.fail_next["launchctl bootstrap"] = 2; });
  auto installed = m.Install(unit);
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_EQ(installed->action, "installed");
  // Attempts 1 and 2 fail and are each followed by one wait; attempt 3 succeeds without another.
  EXPECT_EQ(sleeps, std::vector<milliseconds>(2, milliseconds(300)));

  // A failure reported for a label that did load counts as loaded.
  runner->answers["launchctl bootstrap"] = [](Fake& fake, const std::string& p, const Args& a) {
    // The label really is loaded, then exit code 5 is reported. Bootstrap has to notice this
    // through its status query.
    fake.Run(p, a);
    return CmdResult{"", "Bootstrap failed: 5: Input/output error", 5, std::nullopt};
  };
  // A different program is needed to reach bootstrap again; the same one would end as "unchanged".
  auto updated = m.Install(DefaultUnitDefinition(other_bin, unit.kavro_home));
  ASSERT_TRUE(updated) << updated.error().message;
  EXPECT_EQ(updated->action, "updated");

  // A bootout answering 113 with the label gone at the first poll unloads.
  runner->answers["launchctl bootout"] = [](Fake& fake, const std::string& p, const Args& a) {
    // The bootout takes effect before 113 is reported, so UnloadLaunchd must accept the code and
    // then find the label gone.
    fake.Run(p, a);
    return CmdResult{"", "Boot-out failed: 113: Could not find specified service", 113,
                     std::nullopt};
  };
  auto removed = m.Uninstall("", false);
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_EQ(*removed, "removed");

  // Six failed attempts give the last one's error.
  runner->answers.clear();
  sleeps.clear();
  // Six equals kBootstrapAttempts, so the last attempt fails too and the count is used up for the
  // install that follows.
  EditState([](FakeState& st) { st.fail_next["launchctl bootstrap"] = 6; });
  auto failed = m.Install(unit);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "launchctl bootstrap gui/501: exit 5: fake failure");
  // Five waits for six attempts: none follows the last.
  EXPECT_EQ(sleeps.size(), 5u);
  // The file stays: the next install finds it current and only loads it.
  auto again = m.Install(unit);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->action, "started");

  // A label that stays loaded through 20 polls.
  runner->answers["launchctl bootout"] = [](Fake&, const std::string&, const Args&) {
    // Claims success without passing the command to the emulator, so the label stays loaded for
    // good.
    return CmdResult{"", "", 0, std::nullopt};
  };
  sleeps.clear();
  Calls();
  auto stuck = m.Install(DefaultUnitDefinition(other_bin, unit.kavro_home));
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().message, "launchd still has " + kLaunchdTarget + " after bootout");
  // All 20 polls find the label, and each is followed by a wait, the last one included.
  EXPECT_EQ(sleeps, std::vector<milliseconds>(20, milliseconds(150)));
  Args calls = Calls();
  // Two prints come from Install and InstallLaunchd, one is UnloadLaunchd's first look and 20 are
  // polls. The failure returns before the closing Status would add another.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "launchctl print " + kLaunchdTarget),
            2 + 1 + 20);

  // Any other bootout code is a failure.
  runner->answers["launchctl bootout"] = [](Fake&, const std::string&, const Args&) {
    // 5 is not among the codes BootoutNothingToDo accepts (3, 36 and 113), so no poll follows and
    // the error names the command and its answer.
    return CmdResult{"", "Boot-out failed: 5: Input/output error", 5, std::nullopt};
  };
  auto refused = m.Uninstall("", true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "launchctl bootout: exit 5: Boot-out failed: 5: Input/output error");
}

// Each case breaks one precondition and leaves the rest valid, so the message shows which check
// stopped the install.
TEST_F(ManagerTest, RefusalsComeBeforeAnyWriteOrCommand) {
  std::string folder = tmp.Join("bin");
  std::string plain = tmp.Write("bin/plain", "x");
  // 1 + 100 bytes for the folder and 12 for "/kavrod.sock" make the 113 bytes of the expected
  // message.
  std::string long_home = "/" + std::string(100, 'h');
  struct Case {
    const char* name;
    std::string os;
    UnitDefinition unit;
    std::string message;
    std::string bin_reason;
  };
  const Case cases[] = {
      {"unsupported", "plan9", unit, "background service is not supported on plan9 yet", ""},
      {"relative bin", "linux", DefaultUnitDefinition("bin/kavro", unit.kavro_home),
       "bin/kavro: relative", "relative"},
      {"missing bin", "darwin", DefaultUnitDefinition(tmp.Join("nope"), unit.kavro_home),
       tmp.Join("nope") + ": missing", "missing"},
      {"folder as bin", "linux", DefaultUnitDefinition(folder, unit.kavro_home),
       folder + ": not-file", "not-file"},
      {"bin not executable", "linux", DefaultUnitDefinition(plain, unit.kavro_home),
       plain + ": not-executable", "not-executable"},
      {"relative home",
       "linux",
       {bin, "home/.kavro", tmp.Join("logs"), ""},
       "KAVRO_HOME and the log folder must be absolute paths",
       ""},
      {"relative logs",
       "darwin",
       {bin, unit.kavro_home, "logs", ""},
       "KAVRO_HOME and the log folder must be absolute paths",
       ""},
      {"empty logs",
       "darwin",
       {bin, unit.kavro_home, "", ""},
       "KAVRO_HOME and the log folder must be absolute paths",
       ""},
      {"socket path too long", "linux", DefaultUnitDefinition(bin, long_home),
       "the daemon socket path is 113 bytes, over the 103-byte limit of unix sockets: " +
           long_home + "/kavrod.sock (move KAVRO_HOME to a shorter folder)",
       ""},
  };
  for (const Case& c : cases) {
    Manager m = For(c.os);
    auto got = m.Install(c.unit);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message, c.message) << c.name;
    const BinError* bin_error = base::As<BinError>(got.error());
    // An empty reason stands for an error without a BinError payload, so the cases about other
    // checks also prove that none is attached.
    EXPECT_EQ(bin_error ? bin_error->reason : "", c.bin_reason) << c.name;
    EXPECT_EQ(Calls(), Args{}) << c.name;
    // Mode gives 0 for a missing path: not even the home folder has been made.
    EXPECT_EQ(Mode(tmp.Join("home")), 0) << c.name << ": nothing is created";
  }

  Manager plan9 = For("plan9");
  // The three other operations must refuse in the same way, with the payload as well as the text.
  for (const base::Error& e :
       {plan9.Restart().error(), plan9.Uninstall("", false).error(), *plan9.Status().error}) {
    EXPECT_EQ(e.message, "background service is not supported on plan9 yet");
    ASSERT_NE(base::As<UnsupportedError>(e), nullptr);
    EXPECT_EQ(base::As<UnsupportedError>(e)->os, "plan9");
  }
  // Booleans are written even when false, while empty strings, a pid of 0 and absent optionals are
  // left out.
  EXPECT_EQ(*base::json::Marshal(plan9.Status().status.ToJSON()),
            "{\"platform\":\"plan9\",\"supported\":false,\"installed\":false,\"loaded\":false,"
            "\"running\":false,\"bin_exists\":false,\"requires_approval\":false}");

  Manager homeless = For("linux");
  homeless.home = "";
  EXPECT_EQ(homeless.File().error().message, "home folder is unknown (HOME is empty)");

  // The refusing runner's error stays recognisable inside the manager's.
  Manager refusing = For("linux");
  refusing.runner = std::make_shared<RefusingRunner>();
  auto refused = refusing.Install(unit);
  ASSERT_FALSE(refused);
  // Wrapping the failure with the command's name must keep the cause, or callers could no longer
  // test for kRefused. show is named because it is the first command an install on Linux runs.
  EXPECT_TRUE(base::Is(refused.error(), kRefused)) << refused.error().message;
  EXPECT_EQ(refused.error().message,
            "systemctl --user show: launchctl and systemctl are never run from a test binary "
            "(use service.Fake)");
}

// Log files of the daemon, and one that is not.
void WriteLogs(const testsupport::TempDir& tmp, const std::string& rel) {
  for (const char* name : {"daemon.log", "daemon.stderr.log", "daemon.log.3"}) {
    tmp.Write(rel + "/" + name, "log\n");
  }
}

TEST_F(ManagerTest, Uninstall) {
  struct Case {
    // The last two fields are what must remain: logs_left is checked on daemon.log.3, folder_left
    // on the folder itself.
    const char* name;
    std::string os;
    bool install;
    bool keep_logs;
    bool other_file;  // a file in the log folder that is no log
    const char* action;
    bool logs_left;
    bool folder_left;
  };
  const Case cases[] = {
      {"launchd installed", "darwin", true, false, false, "removed", false, false},
      {"systemd installed, logs kept", "linux", true, true, false, "removed", true, true},
      {"nothing installed", "darwin", false, false, false, "not_installed", false, false},
      {"nothing installed, logs kept", "linux", false, true, false, "not_installed", true, true},
      {"a stranger in the log folder", "linux", true, false, true, "removed", false, true},
  };
  for (const Case& c : cases) {
    // Files are new for each case, but the runner is the fixture's, so each uninstall must also
    // leave the emulator clean for the next case.
    testsupport::TempDir dir;
    Manager m = For(c.os);
    m.home = dir.Join("home");
    m.kavro_home = dir.Join("home/.kavro");
    UnitDefinition s = DefaultUnitDefinition(bin, m.kavro_home);
    if (c.install) {
      // The ASSERT is needed because the installed definition is what later tells Uninstall where
      // the logs are.
      ASSERT_TRUE(m.Install(s)) << c.name;
    }
    WriteLogs(dir, "home/.kavro/logs");
    // This name is not one logfile::Files returns, so the logs go but rmdir finds the folder
    // occupied and leaves it.
    if (c.other_file) dir.Write("home/.kavro/logs/notes.txt", "mine");
    // With no folder given, the installed definition's is used; else the caller's default.
    auto got = m.Uninstall(c.install ? "" : s.log_dir, c.keep_logs);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message;
    EXPECT_EQ(*got, c.action) << c.name;
    EXPECT_EQ(Mode(*m.File()), 0) << c.name;
    EXPECT_EQ(Mode(s.log_dir + "/daemon.log.3") != 0, c.logs_left) << c.name;
    EXPECT_EQ(Mode(s.log_dir) != 0, c.folder_left) << c.name;
    // Asks the emulator as well as the disk, so a unit that was merely deleted but still enabled
    // would be caught.
    Status st = m.Status().status;
    EXPECT_FALSE(st.installed || st.loaded || st.running) << c.name;
  }
}

TEST_F(ManagerTest, SystemdStatusReadsShowAndNothingOfLaunchd) {
  Manager m = For("linux");
  ASSERT_TRUE(m.Install(unit));
  // One answer covers several rules: blanks around a property are trimmed, the line without '=' is
  // skipped, and exit code 1 does no harm since properties were read.
  runner->answers["systemctl show"] = [](Fake&, const std::string&, const Args&) {
    return CmdResult{
        "LoadState=loaded\n ActiveState=active \nMainPID=77\nExecMainStatus=3\n"
        "UnitFileState=enabled\njunk\n",
        "", 1, std::nullopt};
  };
  // Without a unit there is nothing to compare the file with, so current is missing from the JSON
  // below, as are the launchd-only members.
  StatusReport report = m.Status();
  ASSERT_FALSE(report.error) << report.error->message;
  EXPECT_EQ(*base::json::Marshal(report.status.ToJSON()),
            "{\"platform\":\"systemd\",\"supported\":true,\"name\":\"kavro.service\",\"file\":\"" +
                UnitPath() +
                "\",\"installed\":true,\"loaded\":true,\"running\":true,\"pid\":77,"
                "\"last_exit\":3,\"bin\":\"" +
                bin + "\",\"bin_exists\":true,\"kavro_home\":\"" + unit.kavro_home +
                "\",\"log_dir\":\"" + unit.log_dir + "\",\"requires_approval\":false}");

  // Unknown values stay absent, not false or 0.
  runner->answers["systemctl show"] = [](Fake&, const std::string&, const Args&) {
    // The unit is not found, so its ExecMainStatus of 0 must not be reported as an exit; "x" is no
    // number and leaves the pid at 0.
    return CmdResult{"LoadState=not-found\nExecMainStatus=0\nMainPID=x\n", "", 0, std::nullopt};
  };
  report = m.Status(&unit);
  base::json::Value json = report.status.ToJSON();
  EXPECT_FALSE(json.contains("last_exit"));
  EXPECT_FALSE(json.contains("pid"));
  // current depends on the file and the unit alone, so it is known even when systemd knows nothing
  // of the unit.
  EXPECT_EQ(json["current"], true);
}

// The desktop app's registration, from app-service.json and from where launchd loaded the label.
TEST_F(ManagerTest, AppRegistration) {
  const std::string app = tmp.Join("Apps/Kavro.app");
  const std::string app_plist = app + "/Contents/Library/LaunchAgents/dev.kavro.daemon.plist";
  // The property list is a real file, so the emulator can load the label from it. The program
  // inside the bundle is not created, which is why bin_exists is expected to be false further
  // down.
  tmp.Write("Apps/Kavro.app/Contents/Library/LaunchAgents/dev.kavro.daemon.plist",
            RenderPlist(app + "/Contents/MacOS/kavro", unit.kavro_home, unit.log_dir, ""));
  // The nested error is present for every status, so the cases show that the status, not the
  // error, decides.
  auto item = [&](const std::string& status, const std::string& app_path) {
    return "{\"method\": \"app\", \"app\": \"" + app_path + "\", \"status\": \"" + status +
           "\", \"error\": {\"domain\": \"SMAppServiceErrorDomain\", \"code\": 1, "
           "\"message\": \"Operation not permitted\"}, \"checked_at\": \"2024-05-01T10:00:00Z\"}";
  };
  // The file the label was loaded from: none, the own agent or the one inside the app.
  enum class Load { kNone, kOwn, kApp };
  struct Case {
    const char* name;
    std::string item;  // app-service.json; empty: none
    Load load;
    bool own_file;
    const char* method;
    bool approval;
  };
  // The cases walk through AppRegistration: launchd's path alone suffices, a pending approval
  // counts with or without an own agent, and "enabled" counts only when loaded from elsewhere than
  // the own file. A missing bundle, another status or broken JSON leaves the decision to the own
  // file.
  const Case cases[] = {
      {"nothing", "", Load::kNone, false, "", false},
      {"own agent", "", Load::kOwn, true, "legacy", false},
      {"loaded from inside the app", "", Load::kApp, false, "app", false},
      {"approval pending, not loaded", item("requires_approval", app), Load::kNone, false, "app",
       true},
      {"approval pending, own agent loaded", item("requires_approval", app), Load::kOwn, true,
       "app", true},
      {"enabled and loaded from the app", item("enabled", app), Load::kApp, true, "app", false},
      {"enabled but loaded from the own file", item("enabled", app), Load::kOwn, true, "legacy",
       false},
      {"enabled, not loaded", item("enabled", app), Load::kNone, false, "", false},
      {"app folder gone", item("requires_approval", tmp.Join("Gone.app")), Load::kNone, false, "",
       false},
      {"other status", item("not_registered", app), Load::kOwn, true, "legacy", false},
      {"unreadable item", "{\"method\": 1", Load::kOwn, true, "legacy", false},
  };
  for (const Case& c : cases) {
    // A new emulator for each case, so no label stays loaded from the last one. It must be
    // replaced before For, which copies the pointer into the manager.
    runner = std::make_shared<ScriptedRunner>("");
    Manager m = For("darwin");
    ::unlink(tmp.Join("home/.kavro/app-service.json").c_str());
    if (!c.item.empty()) tmp.Write("home/.kavro/app-service.json", c.item);
    ::unlink(PlistPath().c_str());
    if (c.own_file) {
      tmp.Write("home/Library/LaunchAgents/dev.kavro.daemon.plist",
                RenderPlist(bin, unit.kavro_home, unit.log_dir, ""));
    }
    if (c.load != Load::kNone) {
      // Goes to the emulator directly, as if another program had loaded the label.
      runner->fake.Run("launchctl",
                       {"bootstrap", "gui/501", c.load == Load::kApp ? app_plist : PlistPath()});
    }

    StatusReport report = m.Status();
    ASSERT_FALSE(report.error) << c.name << ": " << report.error->message;
    const Status& st = report.status;
    EXPECT_EQ(st.method, c.method) << c.name;
    EXPECT_EQ(st.requires_approval, c.approval) << c.name;
    // The truncated JSON begins with a number for method and must give no item, without an error
    // in the report.
    EXPECT_EQ(st.login_item.has_value(), c.item.starts_with("{\"method\": \"app\"")) << c.name;
    if (std::string(c.method) == "app") {
      EXPECT_EQ(st.file, app_plist) << c.name;
      EXPECT_TRUE(st.installed) << c.name;
      EXPECT_EQ(st.bin, app + "/Contents/MacOS/kavro") << c.name;
      EXPECT_FALSE(st.bin_exists) << c.name;
      // Both folders come from the manager's own kavro_home, not from the app's property list.
      EXPECT_EQ(st.kavro_home, unit.kavro_home) << c.name;
      EXPECT_EQ(st.log_dir, unit.log_dir) << c.name;
      EXPECT_EQ(st.legacy_file, c.own_file ? PlistPath() : "") << c.name;

      // Install stands aside: nothing is written, loaded or unloaded.
      std::string before = tmp.Read("home/Library/LaunchAgents/dev.kavro.daemon.plist");
      // Drops the calls of the Status above; what is recorded from here on belongs to the install.
      Calls();
      // other_bin would force a rewrite and a reload if the manager did not stand aside.
      auto installed = m.Install(DefaultUnitDefinition(other_bin, unit.kavro_home));
      ASSERT_TRUE(installed) << c.name << ": " << installed.error().message;
      EXPECT_EQ(installed->action, "managed_by_app") << c.name;
      EXPECT_EQ(installed->status.method, "app") << c.name;
      EXPECT_EQ(tmp.Read("home/Library/LaunchAgents/dev.kavro.daemon.plist"), before) << c.name;
      // print only reads, so any other command would mean that the app's registration was touched.
      for (const std::string& call : Calls()) {
        EXPECT_TRUE(call.starts_with("launchctl print")) << c.name << ": " << call;
      }

      // Uninstall removes only the own leftover file and keeps the logs.
      WriteLogs(tmp, "home/.kavro/logs");
      // keep_logs is false, yet the logs must survive: the app's daemon may still be writing them.
      auto removed = m.Uninstall("", false);
      ASSERT_TRUE(removed) << c.name << ": " << removed.error().message;
      EXPECT_EQ(*removed, "managed_by_app") << c.name;
      EXPECT_EQ(Mode(PlistPath()), 0) << c.name;
      EXPECT_NE(Mode(unit.log_dir + "/daemon.log"), 0) << c.name;
      for (const std::string& call : Calls()) {
        EXPECT_TRUE(call.starts_with("launchctl print")) << c.name << ": " << call;
      }
    }
  }
}

// Fills the struct by hand to fix the order of members and what is left out. last_exit 0 is
// written although pid 0 is not, and the login item drops its empty plist and bin.
TEST_F(ManagerTest, StatusJSONOfTheAppCase) {
  Status st;
  st.platform = "launchd";
  st.supported = true;
  st.name = "dev.kavro.daemon";
  st.method = "app";
  st.file = "/A.app/x.plist";
  st.installed = true;
  st.loaded = true;
  st.last_exit = 0;
  st.login_item =
      LoginItem{"app", "/A.app", "", "", "requires_approval", LoginItemError{"D", 1, "m"}, "t"};
  st.requires_approval = true;
  st.legacy_file = "/h/x.plist";
  EXPECT_EQ(*base::json::Marshal(st.ToJSON()),
            "{\"platform\":\"launchd\",\"supported\":true,\"name\":\"dev.kavro.daemon\","
            "\"method\":\"app\",\"file\":\"/A.app/x.plist\",\"installed\":true,\"loaded\":true,"
            "\"running\":false,\"last_exit\":0,\"bin_exists\":false,\"login_item\":{\"method\":"
            "\"app\",\"app\":\"/A.app\",\"status\":\"requires_approval\",\"error\":{\"domain\":"
            "\"D\",\"code\":1,\"message\":\"m\"},\"checked_at\":\"t\"},\"requires_approval\":true,"
            "\"legacy_file\":\"/h/x.plist\"}");

  testsupport::TempDir dir;
  // Member names match regardless of case, and an unknown member is ignored.
  dir.Write("app-service.json",
            "{\"METHOD\": \"app\", \"status\": \"enabled\", \"checked_at\": \"t\", \"x\": 1}");
  auto item = ReadLoginItem(dir.path());
  ASSERT_TRUE(item && *item);
  EXPECT_EQ((*item)->method, "app");
  EXPECT_EQ(*base::json::Marshal((*item)->ToJSON()),
            "{\"method\":\"app\",\"status\":\"enabled\",\"checked_at\":\"t\"}");
  // The star unwraps the result: a missing file and an empty folder name are both successes
  // without an item.
  EXPECT_FALSE(*ReadLoginItem(tmp.Join("none")));
  EXPECT_FALSE(*ReadLoginItem(""));
  dir.Write("app-service.json", "{\"status\": 3}");
  // No star here: a number where text is expected makes the read itself fail, unlike the two cases
  // above.
  EXPECT_FALSE(ReadLoginItem(dir.path()));
}

}  // namespace
}  // namespace kavro::service
