/*
 * Runs the service commands from argument list to exit code and compares their text and JSON, with
 * a temporary directory as home and sandbox. An emulated service manager keeps its state there in
 * service-fake.json, which a test can write beforehand to plan failures or read afterwards to
 * count calls. The daemon's side is played by nothing at all, by a socket that stays silent, by a
 * peer with prepared replies, or by the built program itself. The wait for a fresh daemon is
 * tested directly, on a clock that moves when the code sleeps.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "cli/execute_testutil.h"
#include "cli/peer_testutil.h"
#include "cli/service_cmds.h"
#include "daemonclient/conn.h"
#include "service/definition.h"
#include "testsupport/program.h"
#include "testsupport/tempdir.h"
#include "version/version.h"

namespace kavro::cli {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The JSON reply of a daemon to a status request, with the version and pid that the snapshot takes
// from it.
std::string Ping(std::string_view version, int pid) {
  return base::Sprintf(R"({"ok":true,"version":"%s","pid":%d,"uptime":"3s"})", version, pid);
}

// The service commands inside an app sandbox: the emulated systemd keeps its state in the
// sandbox and reports the running unit as process 4343.
class ServiceCommandTest : public ::testing::Test {
 protected:
  // Every path lies under the test's own directory, and the fixed language keeps the compared
  // messages in English.
  std::map<std::string, std::string> Environment() const {
    return {{"HOME", tmp_.Join("home")},
            {"KAVRO_HOME", Home()},
            {"KAVRO_LANG", "en"},
            {"KAVRO_SANDBOX", tmp_.path()},
            {"PATH", testutil::ProcessPath()}};
  }
  std::string Home() const { return tmp_.Join("home/.kavro"); }
  std::string Unit() const { return tmp_.Join("home/.config/systemd/user/kavro.service"); }

  testutil::Ran Run(const std::vector<std::string>& args,
                    std::map<std::string, std::string> env = {}) {
    // A map's merge skips keys that are already present, so the caller's entries win over the
    // defaults.
    env.merge(Environment());
    return testutil::Execute(args, env, tmp_.path());
  }

  // Records a failure and returns null when the output is not JSON. It uses EXPECT because the
  // ASSERT macros work only in functions returning void.
  base::json::Value RunJSON(const std::vector<std::string>& args, int want_code) {
    testutil::Ran ran = Run(args);
    EXPECT_EQ(ran.code, want_code) << ran.out << ran.err;
    auto doc = base::json::Parse(ran.out);
    EXPECT_TRUE(doc) << ran.out;
    return doc ? *doc : nullptr;
  }

  // GoogleTest builds a new fixture for each test, so no installed unit or emulator state passes
  // from one test to the next.
  testsupport::TempDir tmp_;
};

// Walks one service through its whole life in a single home; each step relies on the state left by
// the step before.
TEST_F(ServiceCommandTest, InstallStatusUninstall) {
  const std::string bin = testsupport::KavroProgram();
  ASSERT_NE(bin, "");
  const std::string sock = Home() + "/kavrod.sock";
  testutil::Ran first = Run({"service", "install", "--bin", bin});
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(first.out,
            "The service is installed and running: ~/.config/systemd/user/kavro.service\n"
            "Service: systemd kavro.service, running, pid 4343\n"
            "Runs: " +
                bin +
                "\n"
                "Logs: ~/.kavro/logs\n");
  EXPECT_TRUE(std::filesystem::exists(Unit()));

  // The same program again changes nothing, and since no daemon listens on the socket there is no
  // version to compare and no restart.
  base::json::Value again = RunJSON({"service", "install", "--bin", bin, "--json"}, 0);
  EXPECT_EQ(again["action"], "unchanged");
  EXPECT_EQ(again["service"]["running"], true);
  EXPECT_EQ(again["daemon"].dump(), R"({"answers":false,"socket":")" + sock + R"("})");
  // Collects the keys in document order, so the check covers their sequence and also proves that
  // no error key is present.
  std::vector<std::string> keys;
  for (const auto& [k, v] : again.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"action", "service", "daemon"}));

  // Exit code 0 although the daemon is silent: the code follows the service manager's view, and
  // the daemon's state shows in the last line.
  testutil::Ran status = Run({"service", "status"});
  EXPECT_EQ(status.code, 0) << status.err;
  EXPECT_TRUE(status.out.ends_with("The daemon does not answer on " + sock + "\n")) << status.out;
  base::json::Value status_doc = RunJSON({"service", "status", "--json"}, 0);
  EXPECT_FALSE(status_doc.contains("action"));
  EXPECT_EQ(status_doc["daemon"]["answers"], false);

  // Gives --keep-logs something to keep; the check after the removal looks for this very file.
  tmp_.Write("home/.kavro/logs/daemon.log", "x");
  testutil::Ran removed = Run({"service", "uninstall", "--keep-logs"});
  EXPECT_EQ(removed.code, 0) << removed.err;
  EXPECT_EQ(removed.out,
            "The service is stopped and removed: ~/.config/systemd/user/kavro.service\n");
  EXPECT_FALSE(std::filesystem::exists(Unit()));
  EXPECT_TRUE(std::filesystem::exists(Home() + "/logs/daemon.log"));

  // Removing a service that is not there succeeds with its own action, so uninstall can be
  // repeated. The report has no daemon part because uninstall does not probe for one.
  base::json::Value gone = RunJSON({"service", "uninstall", "--json"}, 0);
  EXPECT_EQ(gone["action"], "not_installed");
  EXPECT_FALSE(gone.contains("daemon"));
  testutil::Ran text = Run({"service", "uninstall"});
  EXPECT_EQ(text.code, 0);
  EXPECT_EQ(text.out,
            "The service was not installed (~/.config/systemd/user/kavro.service): nothing to "
            "remove.\n");

  // Not being installed is an answer and not an error: the text goes to standard output, standard
  // error stays empty, and the exit code alone signals it.
  testutil::Ran none = Run({"service", "status"});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err, "");
  EXPECT_EQ(none.out,
            "The service is not installed (~/.config/systemd/user/kavro.service). Install: kavro "
            "service install\n"
            "The daemon does not answer on " +
                sock + "\n");
  RunJSON({"service", "status", "--json"}, 1);
}

// Failures: the message, or with --json the report with a zero status and the error's code.
TEST_F(ServiceCommandTest, Failures) {
  testutil::Ran text = Run({"service", "install", "--bin", "relative/kavro"});
  EXPECT_EQ(text.code, 1);
  EXPECT_EQ(text.out, "");
  EXPECT_EQ(text.err, "kavro: relative/kavro: the full path of kavro is needed\n");
  testutil::Ran json = Run({"service", "install", "--bin", "relative/kavro", "--json"});
  EXPECT_EQ(json.code, 1);
  // Compared as a whole to pin the zero status: the flags are present as false, while fields such
  // as name, pid and file are left out.
  EXPECT_EQ(json.out,
            "{\n"
            "  \"service\": {\n"
            "    \"platform\": \"\",\n"
            "    \"supported\": false,\n"
            "    \"installed\": false,\n"
            "    \"loaded\": false,\n"
            "    \"running\": false,\n"
            "    \"bin_exists\": false,\n"
            "    \"requires_approval\": false\n"
            "  },\n"
            "  \"error\": {\n"
            "    \"code\": \"bad_bin\",\n"
            "    \"message\": \"relative/kavro: the full path of kavro is needed\"\n"
            "  }\n"
            "}\n");
  // The path is rejected before a unit file is written.
  EXPECT_FALSE(std::filesystem::exists(Unit()));

  // Outside a sandbox and without a fake, a test process never drives the real service manager.
  testutil::Ran refused = testutil::Execute(
      {"service", "install", "--json"},
      {{"HOME", tmp_.Join("home")}, {"KAVRO_HOME", Home()}, {"KAVRO_LANG", "en"}}, tmp_.path());
  EXPECT_EQ(refused.code, 1);
  auto doc = base::json::Parse(refused.out);
  ASSERT_TRUE(doc) << refused.out;
  EXPECT_EQ((*doc)["error"]["code"], "test_binary");
  EXPECT_EQ((*doc)["service"]["installed"], false);
}

// Where systemctl --user cannot reach a user manager, install says what to do instead, writes
// nothing, and a later status does not advise installing again.
TEST_F(ServiceCommandTest, InstallWithoutUserSessionSaysWhatToDoInstead) {
  const std::string bin = testsupport::KavroProgram();
  ASSERT_NE(bin, "");
  // The two planned failures cover the first install and the status after it; the last install
  // then finds the manager answering.
  tmp_.Write("service-fake.json", R"({"fail_next": {"systemctl show": 2}})");
  const std::string want =
      "kavro: no systemd user session (fake failure): the daemon cannot run as a service here — "
      "start it with kavro daemon run, or enable a user session (sudo loginctl enable-linger "
      "$USER, then log in again) and run kavro service install again; nothing is installed\n";
  testutil::Ran install = Run({"service", "install", "--bin", bin});
  EXPECT_EQ(install.code, 1);
  EXPECT_EQ(install.out, "");
  EXPECT_EQ(install.err, want);
  EXPECT_FALSE(std::filesystem::exists(Unit()));

  // Status reports the same cause as install, where an empty status would have led to the line
  // that advises installing.
  testutil::Ran status = Run({"service", "status"});
  EXPECT_EQ(status.code, 1);
  EXPECT_EQ(status.err, want);

  base::json::Value doc = RunJSON({"service", "install", "--bin", bin, "--json"}, 0);
  EXPECT_EQ(doc["action"], "installed") << "the session answers again";
}

// A daemon that took the ping but does not answer it within the probe's time runs: the snapshot
// says it answers, without a version or pid, and the status line says it is busy.
TEST_F(ServiceCommandTest, ADaemonThatDoesNotAnswerInTimeRuns) {
  const std::string bin = testsupport::KavroProgram();
  ASSERT_NE(bin, "");
  ASSERT_EQ(Run({"service", "install", "--bin", bin}).code, 0);
  const std::string sock = Home() + "/kavrod.sock";
  // Connections wait in the listening socket's queue, their pings written, and are never answered.
  auto silent = daemonclient::ListenUnix(sock);
  ASSERT_TRUE(silent) << silent.error().message;
  // Exit code 0, as the emulated service counts as running. The probe gives up after 200 ms, which
  // is why neither version nor pid is in the daemon part.
  base::json::Value doc = RunJSON({"service", "status", "--json"}, 0);
  EXPECT_EQ(doc["daemon"].dump(), R"({"answers":true,"socket":")" + sock + R"("})");
  testutil::Ran status = Run({"service", "status"});
  EXPECT_EQ(status.code, 0) << status.err;
  EXPECT_TRUE(status.out.ends_with(
      "Daemon is running but busy: it cannot take a request now; try again (socket " + sock +
      ")\n"))
      << status.out;
}

// A second install restarts the service when its own process (pid 4343) answers with another
// version, and leaves a daemon of another process alone.
TEST_F(ServiceCommandTest, InstallRestartsAStaleServiceDaemon) {
  const std::string bin = testsupport::KavroProgram();
  ASSERT_NE(bin, "");
  ASSERT_EQ(Run({"service", "install", "--bin", bin}).code, 0);
  // Splitting at a text yields one piece more than it has occurrences: two restarts in the file
  // give three pieces, hence the minus one.
  auto restarts = [&] {
    return base::Split(tmp_.Read("service-fake.json"), "systemctl --user restart").size() - 1;
  };
  // Counted after the first install and compared at the end, so a restart recorded by that install
  // does not disturb the result.
  const size_t installed = restarts();
  const std::string now = version::Get().version;
  // The pid is the one in the first reply; action and daemon_version are what the second install
  // should then report.
  struct Case {
    const char* name;
    int pid;
    const char* action;
    std::string daemon_version;
  } cases[] = {
      {"the service's own process", 4343, "restarted", now},
      {"another process", 99, "unchanged", "0.0.1-old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A Unix socket cannot be bound to a path that exists, so a socket file left by the previous
    // case has to go first.
    std::filesystem::remove(Home() + "/kavrod.sock");
    testutil::ReplyingPeer peer(Home() + "/kavrod.sock",
                                {Ping("0.0.1-old", c.pid), Ping(now, 4343)});
    base::json::Value doc = RunJSON({"service", "install", "--bin", bin, "--json"}, 0);
    EXPECT_EQ(doc["action"], c.action);
    EXPECT_EQ(doc["daemon"]["answers"], true);
    EXPECT_EQ(doc["daemon"]["version"], c.daemon_version);
    // The pid in the service part comes from the emulated manager, so it is 4343 even when process
    // 99 answers on the socket.
    EXPECT_EQ(doc["service"]["pid"], 4343);
  }
  // Only the service's own stale daemon was restarted.
  EXPECT_EQ(restarts(), installed + 1) << tmp_.Read("service-fake.json");
}

// Without an answer the wait polls every 100 ms, the first time at once, until 5 s have passed.
TEST(WaitFreshDaemon, PollsUntilTheDeadline) {
  testsupport::TempDir tmp;
  // Time stands still except in the sleep callback, which moves it on by the requested amount; the
  // 5 s pass without real waiting.
  auto now = std::chrono::steady_clock::now();
  int sleeps = 0;
  WaitClock clock{.now = [&] { return now; },
                  .sleep =
                      [&](milliseconds d) {
                        EXPECT_EQ(d, milliseconds(100));
                        now += d;
                        ++sleeps;
                      }};
  // Sets the kavro home alone, which puts the socket into the empty directory, where nobody
  // listens.
  const base::Getenv env = [&](const std::string& name) {
    return name == "KAVRO_HOME" ? tmp.path() : "";
  };
  // The old pid is 7 and the silent snapshots have pid 0. That difference must not pass for a new
  // process, because a snapshot has to answer before its pid counts.
  DaemonSnapshot last =
      WaitFreshDaemon(env, DaemonSnapshot{.answers = true, .pid = 7}, "9.9.9", seconds(5), clock);
  EXPECT_FALSE(last.answers);
  EXPECT_EQ(last.socket, tmp.Join("kavrod.sock"));
  // 5000 ms in steps of 100 ms make 50 sleeps and 51 probes, the last one at the deadline itself.
  EXPECT_EQ(sleeps, 50);
}

TEST_F(ServiceCommandTest, Emulate) {
  // The environment has no KAVRO_SANDBOX, so the command refuses before it looks at its arguments.
  testutil::Ran outside = testutil::Execute(
      {"service", "emulate", "print"},
      {{"HOME", tmp_.Join("home")}, {"KAVRO_HOME", Home()}, {"KAVRO_LANG", "en"}}, tmp_.path());
  EXPECT_EQ(outside.code, 1);
  EXPECT_EQ(outside.err,
            "kavro: kavro service emulate works only in the app sandbox (KAVRO_SANDBOX)\n");

  // A relative path is not a valid request: the help appears with exit code 0, and the missing
  // state file shows that the emulator was not reached.
  testutil::Ran relative = Run({"service", "emulate", "bootstrap", "agent.plist"});
  EXPECT_EQ(relative.code, 0) << relative.err;
  EXPECT_NE(relative.out.find("kavro service emulate"), std::string::npos) << relative.out;
  EXPECT_FALSE(std::filesystem::exists(tmp_.Join("service-fake.json")));

  // Nothing loaded: the emulator's answer and exit code come through unchanged.
  testutil::Ran missing = Run({"service", "emulate", "print"});
  EXPECT_EQ(missing.code, 113);
  EXPECT_EQ(missing.out, "");
  EXPECT_NE(missing.err.find("Could not find service in domain for port"), std::string::npos)
      << missing.err;

  // A rendered property list running the built program: a real daemon starts, answers, and
  // stops at bootout.
  const std::string bin = testsupport::KavroProgram();
  ASSERT_NE(bin, "");
  // The same property list the service would use, with the built program, this test's home and its
  // log folder.
  const std::string plist =
      tmp_.Write("agent.plist", service::RenderPlist(bin, Home(), Home() + "/logs", ""));
  testutil::Ran boot = Run({"service", "emulate", "bootstrap", plist});
  ASSERT_EQ(boot.code, 0) << boot.out << boot.err;
  // The exit code of daemon status serves as the probe, both while waiting for the start and after
  // the stop.
  auto daemon_answers = [&] { return Run({"daemon", "status"}).code == 0; };
  bool up = false;
  // Up to 600 tries with 100 ms between them, so at least a minute for a slow machine; the
  // assignment inside the condition ends the loop at the first answer.
  for (int i = 0; i < 600 && !(up = daemon_answers()); ++i) {
    std::this_thread::sleep_for(milliseconds(100));
  }
  // EXPECT and not ASSERT, so that a failed start still reaches bootout below and leaves no
  // process behind. Both logs are printed because they tell why the daemon did not come up.
  EXPECT_TRUE(up) << "daemon.log:\n"
                  << tmp_.Read("home/.kavro/logs/daemon.log") << "daemon.stderr.log:\n"
                  << tmp_.Read("home/.kavro/logs/daemon.stderr.log");
  testutil::Ran print = Run({"service", "emulate", "print"});
  EXPECT_EQ(print.code, 0) << print.err;
  EXPECT_NE(print.out.find("state = running"), std::string::npos) << print.out;
  testutil::Ran out = Run({"service", "emulate", "bootout"});
  EXPECT_EQ(out.code, 0) << out.err;
  // Asked once, without polling: by the time bootout returns, the daemon must have stopped
  // answering.
  EXPECT_FALSE(daemon_answers());
}

}  // namespace
}  // namespace kavro::cli
