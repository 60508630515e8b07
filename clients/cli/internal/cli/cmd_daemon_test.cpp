#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/format.h"
#include "base/json.h"
#include "base/limits.h"
#include "base/process.h"
#include "base/strings.h"
#include "cli/execute_testutil.h"
#include "cli/peer_testutil.h"
#include "daemonclient/conn.h"
#include "daemonclient/daemonclient.h"
#include "testsupport/program.h"
#include "testsupport/tempdir.h"

namespace kavro::cli {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

int Mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 0777);
}

class DaemonCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = testsupport::KavroProgram();
    ASSERT_NE(bin_, "") << "the built kavro was not found";
  }

  std::string Home() const { return tmp_.Join("k"); }
  std::vector<std::string> ChildEnv() const {
    return {"HOME=" + tmp_.path(), "KAVRO_HOME=" + Home(), "KAVRO_LANG=en",
            "PATH=" + testutil::ProcessPath()};
  }

  testutil::Ran Run(const std::vector<std::string>& args, const std::string& home) {
    return testutil::Execute(
        args, {{"HOME", tmp_.path()}, {"KAVRO_HOME", home}, {"KAVRO_LANG", "en"}}, tmp_.path());
  }

  // RunChild runs `kavro daemon run` with the flags as a child that is expected to end by itself.
  base::RunResult RunChild(std::vector<std::string> flags) {
    base::Command cmd;
    cmd.argv = {bin_, "daemon", "run"};
    cmd.argv.insert(cmd.argv.end(), flags.begin(), flags.end());
    cmd.env = ChildEnv();
    base::RunOptions opts;
    opts.timeout = seconds(60);
    auto ran = base::RunCommand(cmd, opts);
    EXPECT_TRUE(ran) << ran.error().message;
    return ran ? *ran : base::RunResult{};
  }

  // ServeDaemon starts `kavro daemon run` on the home folder, logging to daemon.log, waits until
  // `daemon status` says it runs, and stops it at the end of the test.
  void ServeDaemon() {
    base::Command daemon;
    daemon.argv = {bin_, "daemon", "run", "--log-dir", tmp_.path()};
    daemon.env = ChildEnv();
    auto pid = base::StartDetached(daemon);
    ASSERT_TRUE(pid) << pid.error().message;
    daemon_ = *pid;
    // A daemon still starting may not answer within the probe's time: it runs, but is busy.
    for (int i = 0; !RunStatus().out.starts_with("Daemon is running: kavro "); ++i) {
      ASSERT_LT(i, 600) << tmp_.Read("daemon.log");
      std::this_thread::sleep_for(milliseconds(100));
    }
  }

  void TearDown() override {
    if (daemon_ == 0) return;
    ::kill(daemon_, SIGTERM);
    for (int i = 0; i < 600 && base::IsAlive(daemon_); ++i) {
      std::this_thread::sleep_for(milliseconds(100));
    }
  }

  // RunStatus runs `kavro daemon status` with the flags as a child.
  base::RunResult RunStatus(std::vector<std::string> flags = {}) {
    base::Command cmd;
    cmd.argv = {bin_, "daemon", "status"};
    cmd.argv.insert(cmd.argv.end(), flags.begin(), flags.end());
    cmd.env = ChildEnv();
    auto ran = base::RunCommand(cmd, {.timeout = seconds(60)});
    EXPECT_TRUE(ran) << ran.error().message;
    return ran ? *ran : base::RunResult{};
  }

  testsupport::TempDir tmp_;
  std::string bin_;
  int daemon_ = 0;
};

// Closed tells whether the daemon has ended the connection (its request time is up).
bool Closed(const daemonclient::Conn& conn) {
  pollfd p{conn.fd(), POLLIN, 0};
  return ::poll(&p, 1, 0) != 0;
}

// Where the log and standard error go. Each run fails on purpose once the streams are set up
// (daemon.log is a folder), so the failure message shows where standard error went.
TEST_F(DaemonCommandTest, LogFolderAndStandardError) {
  const std::string big(5 * 1024 * 1024 + 1, 'x');
  const std::string limit(5 * 1024 * 1024, 'x');

  // --log-dir: an oversized daemon.stderr.log is emptied, standard error stays the child's.
  std::filesystem::create_directories(tmp_.Join("x/daemon.log"));
  tmp_.Write("x/daemon.stderr.log", big);
  base::RunResult given = RunChild({"--log-dir", tmp_.Join("x")});
  EXPECT_EQ(given.exit_code, 1);
  EXPECT_TRUE(given.err.starts_with("kavro: ")) << given.err;
  EXPECT_EQ(tmp_.Read("x/daemon.stderr.log"), "");
  tmp_.Write("x/daemon.stderr.log", limit);
  RunChild({"--log-dir", tmp_.Join("x")});
  EXPECT_EQ(tmp_.Read("x/daemon.stderr.log").size(), limit.size());

  // --service --log-dir: the given folder wins; no logs folder, standard error left alone.
  base::RunResult both = RunChild({"--service", "--log-dir", tmp_.Join("x")});
  EXPECT_EQ(both.exit_code, 1);
  EXPECT_TRUE(both.err.starts_with("kavro: ")) << both.err;
  EXPECT_FALSE(std::filesystem::exists(Home() + "/logs"));

  // --service: standard error appended to <home>/logs/daemon.stderr.log.
  std::filesystem::create_directories(Home() + "/logs/daemon.log");
  base::RunResult service = RunChild({"--service"});
  EXPECT_EQ(service.exit_code, 1);
  EXPECT_EQ(service.err, "");
  EXPECT_TRUE(tmp_.Read("k/logs/daemon.stderr.log").starts_with("kavro: ")) << service.err;
}

// A live daemon started as the app's service starts it: its folders and files, and what
// `daemon status` says of it.
TEST_F(DaemonCommandTest, ServiceDaemonAndStatus) {
  base::Command cmd;
  cmd.argv = {bin_, "daemon", "run", "--service"};
  cmd.env = ChildEnv();
  auto pid = base::StartDetached(cmd);
  ASSERT_TRUE(pid) << pid.error().message;
  testutil::Ran json;
  for (int i = 0; i < 600; ++i) {
    json = Run({"daemon", "status", "--json"}, Home());
    // A daemon still starting may not answer within the probe's time: it runs, but is busy.
    if (json.code == 0 && json.out.find("\"pid\"") != std::string::npos) break;
    std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_EQ(json.code, 0) << json.out;
  auto doc = base::json::Parse(json.out);
  ASSERT_TRUE(doc) << json.out;
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc->items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"mem", "pid", "running", "socket", "uptime", "version"}));
  EXPECT_EQ((*doc)["pid"], *pid);
  EXPECT_EQ((*doc)["running"], true);
  EXPECT_EQ((*doc)["socket"], Home() + "/kavrod.sock");
  EXPECT_TRUE((*doc)["mem"].contains("heap_alloc_bytes")) << json.out;

  testutil::Ran text = Run({"daemon", "status"}, Home());
  EXPECT_EQ(text.code, 0);
  EXPECT_TRUE(text.out.starts_with("Daemon is running: kavro ")) << text.out;
  EXPECT_NE(text.out.find(base::Sprintf(", pid %d, up ", *pid)), std::string::npos) << text.out;
  EXPECT_TRUE(text.out.ends_with(" MB, socket " + Home() + "/kavrod.sock\n")) << text.out;

  EXPECT_EQ(Mode(Home() + "/logs"), 0700);
  EXPECT_EQ(Mode(Home() + "/logs/daemon.stderr.log"), 0600);
  EXPECT_NE(tmp_.Read("k/logs/daemon.log").find("socket " + Home()), std::string::npos);

  ::kill(*pid, SIGTERM);
  for (int i = 0; i < 600 && base::IsAlive(*pid); ++i) {
    std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_FALSE(base::IsAlive(*pid));
}

// A daemon that serves as many connections as it may turns `daemon status` away with its "busy"
// line, mostly before the status request is written: the command says the daemon runs and is
// busy.
TEST_F(DaemonCommandTest, StatusOfABusyDaemon) {
  ServeDaemon();
  const std::string sock = Home() + "/kavrod.sock";

  // The daemon closes a connection that sends nothing after a few seconds: a try in which the
  // first held connection was closed before the command ran proves nothing and is made again.
  for (int attempt = 0;; ++attempt) {
    ASSERT_LT(attempt, 5) << "the held connections kept closing before the command ran";
    std::vector<daemonclient::Conn> held;
    for (size_t i = 0; i < base::kMaxDaemonConnections; ++i) {
      auto conn = daemonclient::Dial(sock, base::Clock::now() + seconds(10));
      ASSERT_TRUE(conn) << conn.error().message;
      held.push_back(std::move(*conn));
    }
    // Connections are accepted in order: once this one is turned away, all the held ones are
    // being served, and the command's own time-out of 200 ms is not spent on their start.
    auto probe = daemonclient::Call(sock, {.op = "ping"}, seconds(30));
    ASSERT_FALSE(probe);
    ASSERT_TRUE(daemonclient::IsBusy(probe.error())) << probe.error().message;
    const base::RunResult busy = RunStatus();
    const base::RunResult json = RunStatus({"--json"});
    if (Closed(held.front())) continue;
    EXPECT_EQ(busy.exit_code, 0) << busy.out << busy.err;
    EXPECT_EQ(busy.out,
              "Daemon is running but busy: it cannot take a request now; try again (socket " +
                  sock + ")\n");
    EXPECT_EQ(json.exit_code, 0) << json.out << json.err;
    EXPECT_EQ(json.out, "{\n  \"running\": true,\n  \"socket\": \"" + sock + "\"\n}\n");
    break;
  }
}

// While the daemon reads a line of megabytes, or holds one that never ends, `daemon status` gets
// its ping answered: a large line does not make a small one wait.
TEST_F(DaemonCommandTest, StatusBesideALargeLine) {
  ServeDaemon();
  const std::string sock = Home() + "/kavrod.sock";
  std::string objects = "[{}";
  while (objects.size() < (size_t{3} << 19)) objects += ",{}";
  struct Case {
    std::string name, begun;
  } cases[] = {
      {"a line of megabytes being read",
       R"({"op":"mcp_call","mcp":{"tool":"attachment_add","files":{"/f":")" +
           std::string(size_t{20} << 20, 'A')},
      {"a line of empty objects that never ends", objects},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The daemon closes the connection a few seconds after it came: a try in which that happened
    // before the command ran proves nothing and is made again.
    for (int attempt = 0;; ++attempt) {
      ASSERT_LT(attempt, 5) << "the large line's connection kept closing before the command ran";
      auto large = daemonclient::Dial(sock, base::Clock::now() + seconds(10));
      ASSERT_TRUE(large) << large.error().message;
      large->SetDeadline(base::Clock::now() + seconds(30));
      if (!large->Write(c.begun)) continue;
      const base::RunResult status = RunStatus();
      if (Closed(*large)) continue;
      EXPECT_EQ(status.exit_code, 0) << status.out << status.err;
      EXPECT_TRUE(status.out.starts_with("Daemon is running: kavro ")) << status.out;
      break;
    }
  }
}

// A daemon that took the status request but does not answer it within the probe's time (its
// threads are all at work) runs: the command says so, as of a daemon that is busy.
TEST_F(DaemonCommandTest, StatusOfADaemonThatDoesNotAnswerInTime) {
  ASSERT_TRUE(std::filesystem::create_directories(Home()));
  const std::string sock = Home() + "/kavrod.sock";
  // Connections wait in the listening socket's queue, their requests written, and are never
  // answered.
  auto silent = daemonclient::ListenUnix(sock);
  ASSERT_TRUE(silent) << silent.error().message;
  testutil::Ran text = Run({"daemon", "status"}, Home());
  EXPECT_EQ(text.code, 0) << text.err;
  EXPECT_EQ(text.out,
            "Daemon is running but busy: it cannot take a request now; try again (socket " + sock +
                ")\n");
  testutil::Ran json = Run({"daemon", "status", "--json"}, Home());
  EXPECT_EQ(json.code, 0) << json.err;
  EXPECT_EQ(json.out, "{\n  \"running\": true,\n  \"socket\": \"" + sock + "\"\n}\n");
}

// What the daemon's sync status says besides its streams' states: the organisations still
// receiving their first sync, and why the app cannot connect while the daemon cannot start its
// app API.
TEST_F(DaemonCommandTest, StatusSaysWhatTheSyncStatusTells) {
  ASSERT_TRUE(std::filesystem::create_directories(Home()));
  const std::string sock = Home() + "/kavrod.sock";
  testutil::ReplyingPeer peer(
      sock, {R"({"ok":true,"version":"9.9.9","pid":77,"uptime":"3s"})",
             R"({"ok":true,"sync":{"online":true,"queue":null,"streams":[)"
             R"({"principal":"agent","org_id":"o1","state":"bootstrapping"}],)"
             R"("app_error":{"type":"about:blank","title":"No thread","status":503,)"
             R"("code":"no_thread","hint":"app API: start thread http-accept: resource )"
             R"(temporarily unavailable"}}})"});
  testutil::Ran text = Run({"daemon", "status"}, Home());
  EXPECT_EQ(text.code, 0) << text.err;
  EXPECT_EQ(text.out,
            "Daemon is running: kavro 9.9.9, pid 77, up 3s, heap 0.0 MB, socket " + sock +
                "\nFirst sync in progress for the organisations: o1 (the daemon's log shows how "
                "far)\nThe app cannot connect: app API: start thread http-accept: resource "
                "temporarily unavailable (the daemon tries again by itself)\n");
}

// Nobody answers: one line (or the document) on standard output, and exit code 1.
TEST_F(DaemonCommandTest, StatusWithoutDaemon) {
  const std::string sock = Home() + "/kavrod.sock";
  testutil::Ran text = Run({"daemon", "status"}, Home());
  EXPECT_EQ(text.code, 1);
  EXPECT_EQ(text.err, "");
  EXPECT_EQ(text.out, "Daemon is not running (socket " + sock + "). Start: kavro daemon run\n");
  testutil::Ran json = Run({"daemon", "status", "--json"}, Home());
  EXPECT_EQ(json.code, 1);
  EXPECT_EQ(json.err, "");
  EXPECT_EQ(json.out, "{\n  \"running\": false,\n  \"socket\": \"" + sock + "\"\n}\n");

  // A home folder whose socket path is 104 bytes long.
  std::string home = tmp_.path() + "/";
  home += std::string(104 - home.size() - std::string("/kavrod.sock").size(), 'h');
  const std::string long_sock = home + "/kavrod.sock";
  ASSERT_EQ(long_sock.size(), 104u);
  testutil::Ran too_long = Run({"daemon", "status"}, home);
  EXPECT_EQ(too_long.code, 1);
  EXPECT_EQ(too_long.out, "the socket path " + long_sock +
                              " is 104 bytes, over the unix socket limit (103): move KAVRO_HOME "
                              "to a folder with a shorter path\n");
}

}  // namespace
}  // namespace kavro::cli
