// The built program as the daemon: `kavro daemon run` children on temporary home folders.
#include "base/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "base/json.h"
#include "daemon/daemon.h"
#include "daemon/daemon_testutil.h"
#include "testsupport/program.h"
#include "testsupport/tempdir.h"

namespace kavro::daemon {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testutil::Child;

const std::vector<std::string> kAsNobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                            "--clear-groups"};

// A client of another program: python3 sends one line and prints all it gets back.
const char kPythonClient[] =
    "import socket, sys\n"
    "s = socket.socket(socket.AF_UNIX)\n"
    "s.settimeout(30)\n"
    "s.connect(sys.argv[1])\n"
    "try:\n"
    "    s.sendall(sys.argv[2].encode() + b'\\n')\n"
    "except (BrokenPipeError, ConnectionResetError):\n"
    "    pass  # closed before the line went out: still connected\n"
    "data = b''\n"
    "while True:\n"
    "    try:\n"
    "        chunk = s.recv(65536)\n"
    "    except ConnectionResetError:\n"
    "        break\n"
    "    if not chunk:\n"
    "        break\n"
    "    data += chunk\n"
    "sys.stdout.write(data.decode())\n";

class DaemonProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = testsupport::KavroProgram();
    ASSERT_FALSE(program_.empty()) << "the built kavro was not found: set KAVRO_BINARY";
  }

  std::unique_ptr<Child> StartDaemon(const std::string& home, const std::string& log,
                                     const std::vector<std::string>& prefix = {}) {
    std::vector<std::string> argv = prefix;
    argv.insert(argv.end(), {program_, "daemon", "run"});
    std::vector<std::string> env = {"KAVRO_HOME=" + home, "HOME=" + tmp_.path(), "KAVRO_LANG=en",
                                    "PATH=/usr/bin:/bin"};
    if (const char* asan = std::getenv("ASAN_OPTIONS"))
      env.push_back(std::string("ASAN_OPTIONS=") + asan);
    return std::make_unique<Child>(argv, env, log);
  }

  // WaitServing waits until the daemon of home answers a ping, and returns the answering pid.
  int64_t WaitServing(const std::string& home) {
    auto deadline = base::Clock::now() + seconds(60);
    for (;;) {
      auto ping = Call(home + "/kavrod.sock", Request{.op = "ping"}, seconds(2));
      if (ping) return ping->pid;
      if (base::Clock::now() > deadline) {
        ADD_FAILURE() << "no daemon answers: " << ping.error().message;
        return 0;
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
  }

  // PythonAs runs the python client under prefix; its exit code tells whether it connected.
  base::RunResult PythonAs(const std::vector<std::string>& prefix, const std::string& socket,
                           const std::string& line) {
    std::vector<std::string> argv = prefix;
    argv.insert(argv.end(), {"/usr/bin/python3", "-c", kPythonClient, socket, line});
    auto r = base::RunCommand(base::Command{argv, {"PATH=/usr/bin:/bin"}, ""});
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : base::RunResult{};
  }

  bool Exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
  }

  testsupport::TempDir tmp_;
  std::string program_;
};

TEST_F(DaemonProcessTest, ASecondDaemonIsTurnedAwayAndSigtermStopsTheFirst) {
  const std::string home = tmp_.Join("h");
  auto first = StartDaemon(home, tmp_.Join("first.log"));
  EXPECT_EQ(WaitServing(home), first->pid());

  auto second = StartDaemon(home, tmp_.Join("second.log"));
  EXPECT_EQ(second->Wait(), 1);
  EXPECT_EQ(tmp_.Read("second.log"),
            "the daemon is already running (socket " + home + "/kavrod.sock)\n");
  EXPECT_EQ(WaitServing(home), first->pid());

  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(), 0);
  std::string log = tmp_.Read("first.log");
  EXPECT_TRUE(log.ends_with(" stopped\n")) << log;
  EXPECT_NE(log.find(", socket " + home + "/kavrod.sock\n"), std::string::npos) << log;
  EXPECT_EQ(log.rfind("kavro daemon: ", 0), 0u) << log;
  EXPECT_FALSE(Exists(home + "/kavrod.sock"));
}

TEST_F(DaemonProcessTest, TwoDaemonsStartedTogetherLeaveOneServing) {
  for (int round = 0; round < 3; ++round) {
    const std::string home = tmp_.Join("h" + std::to_string(round));
    const std::string a_log = tmp_.Join("a" + std::to_string(round));
    const std::string b_log = tmp_.Join("b" + std::to_string(round));
    auto a = StartDaemon(home, a_log);
    auto b = StartDaemon(home, b_log);
    int64_t serving = WaitServing(home);
    // The other one gives up; the one that answers keeps answering.
    Child& loser = serving == a->pid() ? *b : *a;
    ASSERT_TRUE(serving == a->pid() || serving == b->pid()) << serving;
    EXPECT_EQ(loser.Wait(), 1) << "round " << round;
    EXPECT_EQ(WaitServing(home), serving) << "round " << round;
    Child& winner = serving == a->pid() ? *a : *b;
    winner.Signal(SIGTERM);
    EXPECT_EQ(winner.Wait(), 0);
  }
}

TEST_F(DaemonProcessTest, AKilledDaemonsSocketIsReplaced) {
  const std::string home = tmp_.Join("h");
  auto first = StartDaemon(home, tmp_.Join("first.log"));
  WaitServing(home);
  first->Signal(SIGKILL);
  EXPECT_EQ(first->Wait(), -1);
  ASSERT_TRUE(Exists(home + "/kavrod.sock"));

  auto next = StartDaemon(home, tmp_.Join("next.log"));
  EXPECT_EQ(WaitServing(home), next->pid());
  next->Signal(SIGTERM);
  EXPECT_EQ(next->Wait(), 0);
}

TEST_F(DaemonProcessTest, ASocketPathOverTheLimitIsRefusedBeforeAnyConnection) {
  const std::string prefix = tmp_.path() + "/";
  const std::string home = prefix + std::string(104 - prefix.size() - 12, 'h');
  ASSERT_EQ(home.size() + 12, 104u);
  ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
  // Something listens there: the daemon must not even try it.
  testutil::ScriptedPeer peer(home + "/kavrod.sock", "{\"ok\":true}\n");
  auto daemon = StartDaemon(home, tmp_.Join("long.log"));
  EXPECT_EQ(daemon->Wait(), 1);
  EXPECT_EQ(tmp_.Read("long.log"),
            "kavro daemon: the socket path " + home +
                "/kavrod.sock is 104 bytes, over the unix socket limit (103): move KAVRO_HOME to "
                "a folder with a shorter path\n");
  EXPECT_FALSE(peer.Connected());
  EXPECT_FALSE(Exists(home + "/kavrod.lock"));
}

// Whoever reaches the socket would act with this user's tokens: a peer of another user is
// closed without an answer, even where the modes let it connect.
TEST_F(DaemonProcessTest, APeerOfAnotherUserGetsNoAnswer) {
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
  const std::string home = tmp_.Join("h");
  ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
  auto daemon = StartDaemon(home, tmp_.Join("d.log"));
  WaitServing(home);
  ASSERT_EQ(::chmod((home + "/kavrod.sock").c_str(), 0666), 0);

  base::RunResult nobody = PythonAs(kAsNobody, home + "/kavrod.sock", "{\"op\":\"ping\"}");
  EXPECT_EQ(nobody.exit_code, 0) << nobody.err;
  EXPECT_EQ(nobody.out, "");
  base::RunResult own = PythonAs({}, home + "/kavrod.sock", "{\"op\":\"ping\"}");
  EXPECT_EQ(own.exit_code, 0) << own.err;
  EXPECT_NE(own.out.find("\"ok\":true"), std::string::npos) << own.out;

  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(), 0);
  EXPECT_NE(tmp_.Read("d.log").find("refused a connection: peer uid 65534 is not 0"),
            std::string::npos)
      << tmp_.Read("d.log");
}

// "access" tries the folders as the daemon's user: run as another user, it sees each kind.
TEST_F(DaemonProcessTest, AccessReportsWhatTheDaemonsUserMayRead) {
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
  const std::string home = tmp_.Join("h");
  ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
  ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
  const std::string locked = tmp_.Join("locked"), open = tmp_.Join("open");
  ASSERT_EQ(::mkdir(locked.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(open.c_str(), 0755), 0);
  const std::string file = tmp_.Write("file", "x");
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);

  auto daemon = StartDaemon(home, tmp_.Join("d.log"), kAsNobody);
  base::json::Value request = {{"op", "access"},
                               {"paths", {locked, open, tmp_.Join("missing"), file}}};
  // The daemon answers only its own user: ask as that user until it serves.
  std::string answer;
  auto deadline = base::Clock::now() + seconds(60);
  while (answer.empty() && base::Clock::now() < deadline) {
    answer = PythonAs(kAsNobody, home + "/kavrod.sock", *base::json::Marshal(request)).out;
    if (answer.empty()) std::this_thread::sleep_for(milliseconds(50));
  }
  auto got = base::json::Parse(answer);
  ASSERT_TRUE(got) << answer << tmp_.Read("d.log");
  EXPECT_EQ((*got)["access"], base::json::Value::array({
                                  {{"path", locked}, {"access", "denied"}},
                                  {{"path", open}, {"access", "ok"}},
                                  {{"path", tmp_.Join("missing")}, {"access", "missing"}},
                                  {{"path", file}, {"access", "error"}},
                              }));
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(), 0);
}

}  // namespace
}  // namespace kavro::daemon
