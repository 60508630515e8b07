// The built program as the daemon: `kavro daemon run` children on temporary home folders.
#include "base/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/json.h"
#include "base/limits.h"
#include "daemon/daemon.h"
#include "daemon/daemon_testutil.h"
#include "daemonclient/conn.h"
#include "daemonclient/daemonclient.h"
#include "daemonclient/daemonclient_testutil.h"
#include "testsupport/otheruser.h"
#include "testsupport/program.h"
#include "testsupport/tempdir.h"

namespace kavro::daemon {
namespace {

using daemonclient::Call;
using daemonclient::Request;

using std::chrono::milliseconds;
using std::chrono::seconds;
using testutil::Child;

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

// A user of its own, so that the daemon's threads are the only tasks counted against its limit.
uid_t LoneUid() { return 40000 + static_cast<uid_t>(::getpid() % 20000); }

// Sets the soft limit on the tasks of the user of process pid, as that process sees it: 1 leaves
// it no new thread, as the user has one task already. Run as that user, which needs no privilege
// to lower the limit or to raise it again up to the hard one.
void LimitTasks(const testsupport::OtherUser& user, pid_t pid, rlim_t soft) {
  auto r = base::RunCommand(
      user.Wrap({{"/usr/bin/prlimit", "--pid", std::to_string(pid),
                  "--nproc=" + (soft == RLIM_INFINITY ? "unlimited" : std::to_string(soft)) + ":"},
                 {},
                 ""}));
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->exit_code, 0) << r->err;
}

size_t Count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Pairs with app.sock (argv[1]), then opens argv[2] connections to it one after another, each
// opening the event stream with the app key (a request that stays open, so no idle limit ends
// it), then prints how many got each status and the threads of the daemon (pid argv[3]) while
// they are all open.
const char kPythonHolder[] =
    "import json, socket, sys\n"
    "def dial():\n"
    "    s = socket.socket(socket.AF_UNIX)\n"
    "    s.settimeout(30)\n"
    "    s.connect(sys.argv[1])\n"
    "    return s\n"
    "pair, reply = dial(), b''\n"
    "pair.sendall(b'POST /v1/pair HTTP/1.1\\r\\nHost: app\\r\\nConnection: close\\r\\n\\r\\n')\n"
    "while True:\n"
    "    chunk = pair.recv(65536)\n"
    "    if not chunk:\n"
    "        break\n"
    "    reply += chunk\n"
    "key = json.loads(reply.split(b'\\r\\n\\r\\n', 1)[1])['app_key']\n"
    "request = ('GET /v1/events HTTP/1.1\\r\\nHost: app\\r\\n'\n"
    "           'Authorization: Bearer %s\\r\\n\\r\\n' % key).encode()\n"
    "held, counts = [], {}\n"
    "for _ in range(int(sys.argv[2])):\n"
    "    s = dial()\n"
    "    try:\n"
    "        s.sendall(request)\n"
    "    except (BrokenPipeError, ConnectionResetError):\n"
    "        pass\n"
    "    data = b''\n"
    "    while b'\\r\\n\\r\\n' not in data:\n"
    "        chunk = s.recv(65536)\n"
    "        if not chunk:\n"
    "            break\n"
    "        data += chunk\n"
    "    status = data.split(b' ')[1].decode() if data else 'none'\n"
    "    counts[status] = counts.get(status, 0) + 1\n"
    "    held.append(s)\n"
    "status = open('/proc/' + sys.argv[3] + '/status').read()\n"
    "threads = [l for l in status.splitlines() if l.startswith('Threads:')][0].split()[1]\n"
    "print(' '.join('%s=%d' % c for c in sorted(counts.items())), threads)\n";

class DaemonProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = testsupport::KavroProgram();
    ASSERT_FALSE(program_.empty()) << "the built kavro was not found: set KAVRO_BINARY";
  }

  // The daemon of home, run as `as` (none: this process's user).
  std::unique_ptr<Child> StartDaemon(const std::string& home, const std::string& log,
                                     const testsupport::OtherUser* as = nullptr) {
    base::Command cmd{
        {program_, "daemon", "run"},
        {"KAVRO_HOME=" + home, "HOME=" + tmp_.path(), "KAVRO_LANG=en", "PATH=/usr/bin:/bin"},
        ""};
    if (const char* asan = std::getenv("ASAN_OPTIONS"))
      cmd.env.push_back(std::string("ASAN_OPTIONS=") + asan);
    cmd = As(as, std::move(cmd));
    return std::make_unique<Child>(cmd.argv, cmd.env, log);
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

  // cmd as `as` runs it; unchanged for none (this process's user).
  static base::Command As(const testsupport::OtherUser* as, base::Command cmd) {
    return as ? as->Wrap(std::move(cmd)) : std::move(cmd);
  }

  // PythonAs runs the python client as `as`; its exit code tells whether it connected.
  base::RunResult PythonAs(const testsupport::OtherUser* as, const std::string& socket,
                           const std::string& line) {
    auto r = base::RunCommand(As(
        as, {{"/usr/bin/python3", "-c", kPythonClient, socket, line}, {"PATH=/usr/bin:/bin"}, ""}));
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : base::RunResult{};
  }

  // CurlAs asks app.sock for the status as `as`: what arrived, header lines included.
  base::RunResult CurlAs(const testsupport::OtherUser* as, const std::string& socket) {
    auto r = base::RunCommand(As(as, {{"/usr/bin/curl", "-sS", "-i", "--max-time", "30",
                                       "--unix-socket", socket, "http://app/v1/status"},
                                      {"PATH=/usr/bin:/bin"},
                                      ""}));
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

// The address space of a process in bytes, from its status file.
uint64_t AddressSpaceBytes(int64_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}

// Read, a line of empty objects, [{},{},...], of 39 MiB would take more than a gigabyte. A daemon
// whose address space may grow by only a few hundred megabytes once it serves refuses it as too
// large, and answers the next request.
TEST_F(DaemonProcessTest, ALineOfEmptyObjectsIsRefusedWithinALoweredAddressSpace) {
  const std::string home = tmp_.Join("h");
  auto daemon = StartDaemon(home, tmp_.Join("d.log"));
  const int64_t pid = WaitServing(home);
  ASSERT_EQ(pid, daemon->pid());
  const uint64_t at_rest = AddressSpaceBytes(pid);
  ASSERT_GT(at_rest, 0u);
  // Room for a few connections' threads and line buffers and one line's value within the limit of
  // values.
  const rlimit lowered{at_rest + (uint64_t{400} << 20), RLIM_INFINITY};
  ASSERT_EQ(::prlimit(static_cast<pid_t>(pid), RLIMIT_AS, &lowered, nullptr), 0);

  std::string line = "[{}";
  while (line.size() < (size_t{39} << 20)) line += ",{}";
  line += "]\n";
  auto conn = daemonclient::Dial(home + "/kavrod.sock", base::Clock::now() + seconds(10));
  ASSERT_TRUE(conn) << conn.error().message;
  conn->SetDeadline(base::Clock::now() + std::chrono::minutes(2));
  ASSERT_TRUE(conn->Write(line));
  std::string answer;
  char buf[4096];
  for (;;) {
    auto n = conn->Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    answer.append(buf, *n);
  }
  EXPECT_EQ(answer, "{\"ok\":false,\"code\":\"bad_request\",\"error\":\"request too large\"}\n")
      << tmp_.Read("d.log");
  ASSERT_FALSE(daemon->Exited()) << tmp_.Read("d.log");
  EXPECT_EQ(WaitServing(home), pid);

  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(), 0) << tmp_.Read("d.log");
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
  daemonclient::testutil::ScriptedPeer peer(home + "/kavrod.sock", "{\"ok\":true}\n");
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

  const testsupport::OtherUser nobody;
  base::RunResult other = PythonAs(&nobody, home + "/kavrod.sock", "{\"op\":\"ping\"}");
  EXPECT_EQ(other.exit_code, 0) << other.err;
  EXPECT_EQ(other.out, "");
  base::RunResult own = PythonAs(nullptr, home + "/kavrod.sock", "{\"op\":\"ping\"}");
  EXPECT_EQ(own.exit_code, 0) << own.err;
  EXPECT_NE(own.out.find("\"ok\":true"), std::string::npos) << own.out;

  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(), 0);
  EXPECT_NE(tmp_.Read("d.log").find("refused a connection: peer uid 65534 is not 0"),
            std::string::npos)
      << tmp_.Read("d.log");
}

// A daemon at its limit of threads closes each new connection it cannot make a thread for, logs
// that once, and serves both sockets again once threads can be made. A peer of another user is
// refused before any thread is asked for.
TEST_F(DaemonProcessTest, AConnectionWithoutAThreadIsClosedAndServingGoesOn) {
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
  const uid_t uid = LoneUid();
  const testsupport::OtherUser user(uid);
  const std::string home = tmp_.Join("h");
  ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
  ASSERT_EQ(::chown(home.c_str(), uid, uid), 0);
  const std::string daemon_socket = home + "/kavrod.sock", app_socket = home + "/app.sock";
  auto daemon = StartDaemon(home, tmp_.Join("d.log"), &user);
  // app.sock answers once the sync service runs, just before kavrod.sock is served; asking it does
  // not leave a thread waiting, as a request on kavrod.sock would.
  std::string status;
  const auto deadline = base::Clock::now() + seconds(60);
  while (!status.starts_with("HTTP/1.1 401") && base::Clock::now() < deadline) {
    status = CurlAs(&user, app_socket).out;
    if (!status.starts_with("HTTP/1.1 401")) std::this_thread::sleep_for(milliseconds(50));
  }
  ASSERT_TRUE(status.starts_with("HTTP/1.1 401")) << status << tmp_.Read("d.log");

  rlimit inherited{};
  ASSERT_EQ(::getrlimit(RLIMIT_NPROC, &inherited), 0);
  LimitTasks(user, daemon->pid(), 1);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(PythonAs(&user, daemon_socket, "{\"op\":\"ping\"}").out, "") << i;
    base::RunResult app = CurlAs(&user, app_socket);
    EXPECT_NE(app.exit_code, 0) << i << ": " << app.out;
  }
  // This test runs as another user than the daemon's: refused without a thread, on app.sock
  // with the answer the accepting thread sends itself.
  EXPECT_EQ(PythonAs(nullptr, daemon_socket, "{\"op\":\"ping\"}").out, "");
  base::RunResult other = CurlAs(nullptr, app_socket);
  EXPECT_TRUE(other.out.starts_with("HTTP/1.1 401")) << other.out << other.err;
  EXPECT_NE(other.out.find("Only processes of this user may call the daemon."), std::string::npos)
      << other.out;
  ASSERT_FALSE(daemon->Exited()) << tmp_.Read("d.log");

  LimitTasks(user, daemon->pid(), inherited.rlim_cur);
  base::RunResult ping = PythonAs(&user, daemon_socket, "{\"op\":\"ping\"}");
  EXPECT_NE(ping.out.find("\"ok\":true"), std::string::npos) << ping.out << tmp_.Read("d.log");
  EXPECT_TRUE(CurlAs(&user, app_socket).out.starts_with("HTTP/1.1 401"));

  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(), 0);
  const std::string log = tmp_.Read("d.log");
  EXPECT_EQ(Count(log, "start thread kavrod-conn: resource temporarily unavailable"), 1u) << log;
  EXPECT_EQ(Count(log, "start thread http-conn: resource temporarily unavailable"), 1u) << log;
  EXPECT_NE(log.find("refused a connection: peer uid 0 is not " + std::to_string(uid)),
            std::string::npos)
      << log;
}

// Open connections to app.sock hold a thread each: past the cap, a new one is answered 503 and
// closed, so the daemon's threads stay bounded however many connections a peer opens.
TEST_F(DaemonProcessTest, AppSocketConnectionsOverTheCapAreAnswered503) {
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
  const uid_t uid = LoneUid();
  const testsupport::OtherUser user(uid);
  const std::string home = tmp_.Join("h");
  ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
  ASSERT_EQ(::chown(home.c_str(), uid, uid), 0);
  auto daemon = StartDaemon(home, tmp_.Join("d.log"), &user);
  const std::string app_socket = home + "/app.sock";
  std::string status;
  const auto deadline = base::Clock::now() + seconds(60);
  while (!status.starts_with("HTTP/1.1 401") && base::Clock::now() < deadline) {
    status = CurlAs(&user, app_socket).out;
    if (!status.starts_with("HTTP/1.1 401")) std::this_thread::sleep_for(milliseconds(50));
  }
  ASSERT_TRUE(status.starts_with("HTTP/1.1 401")) << status << tmp_.Read("d.log");

  constexpr size_t kOver = 100;
  const size_t opened = base::kMaxAppConnections + kOver;
  auto held = base::RunCommand(user.Wrap({{"/usr/bin/python3", "-c", kPythonHolder, app_socket,
                                           std::to_string(opened), std::to_string(daemon->pid())},
                                          {"PATH=/usr/bin:/bin"},
                                          ""}));
  ASSERT_TRUE(held) << held.error().message;
  ASSERT_EQ(held->exit_code, 0) << held->err;
  const std::string want =
      "200=" + std::to_string(base::kMaxAppConnections) + " 503=" + std::to_string(kOver) + " ";
  ASSERT_TRUE(held->out.starts_with(want)) << held->out;
  const size_t threads = std::stoul(held->out.substr(want.size()));
  EXPECT_LT(threads, base::kMaxAppConnections + 50) << held->out;

  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(), 0) << tmp_.Read("d.log");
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

  const testsupport::OtherUser nobody;
  auto daemon = StartDaemon(home, tmp_.Join("d.log"), &nobody);
  base::json::Value request = {{"op", "access"},
                               {"paths", {locked, open, tmp_.Join("missing"), file}}};
  // The daemon answers only its own user: ask as that user until it serves.
  std::string answer;
  auto deadline = base::Clock::now() + seconds(60);
  while (answer.empty() && base::Clock::now() < deadline) {
    answer = PythonAs(&nobody, home + "/kavrod.sock", *base::json::Marshal(request)).out;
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
