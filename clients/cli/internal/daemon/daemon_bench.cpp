// The ping round trip through Call to a serving daemon, next to the raw work it wraps: one unix
// socket connection that carries one line each way. And memory_search as an agent's session asks
// it, through `kavro mcp serve` and the running daemon, next to the notes cache's own search. And
// the daemon's resident memory while hostile local clients send it more than it takes.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "auth/manager.h"
#include "base/heap.h"
#include "base/limits.h"
#include "base/process.h"
#include "cache/cache.h"
#include "credstore/credstore.h"
#include "daemon/conn.h"
#include "daemon/daemon.h"
#include "fakeserver/fakeserver.h"
#include "localapi/localapi.h"
#include "replica/store.h"
#include "testsupport/appclient.h"
#include "testsupport/httpconn.h"
#include "testsupport/mcplines.h"
#include "testsupport/notereplica.h"
#include "testsupport/tempdir.h"

namespace kavro::daemon {
namespace {

using std::chrono::seconds;

void BM_PingThroughCall(benchmark::State& state) {
  testsupport::TempDir tmp;
  Server server;
  server.home = tmp.Join("h");
  auto listener = server.Listen();
  if (!listener) {
    state.SkipWithError(listener.error().message.c_str());
    return;
  }
  base::Cancel root;
  std::thread serving([&, l = std::make_shared<Listener>(std::move(*listener))] {
    (void)server.Serve(root, std::move(*l));
  });
  const std::string socket = home::SocketPath(server.home);
  for (auto _ : state) {
    auto ping = Call(socket, Request{.op = "ping"}, seconds(5));
    if (!ping) state.SkipWithError(ping.error().message.c_str());
  }
  root.Stop();
  serving.join();
}
BENCHMARK(BM_PingThroughCall)->Repetitions(5)->ReportAggregatesOnly(true);

// The same exchange without the protocol: connect, one line out, one line back, close.
void BM_RawLineRoundTrip(benchmark::State& state) {
  testsupport::TempDir tmp;
  const std::string socket = tmp.Join("echo.sock");
  auto listen = ListenUnix(socket);
  if (!listen) {
    state.SkipWithError(listen.error().message.c_str());
    return;
  }
  std::atomic<bool> done{false};
  std::thread echo([&] {
    while (!done.load()) {
      pollfd p{listen->get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      base::UniqueFd fd(::accept4(listen->get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!fd) continue;
      Conn conn(std::move(fd));
      char buf[4096];
      if (auto n = conn.Read(buf, sizeof(buf)); n && *n > 0) (void)conn.Write({buf, *n});
    }
  });
  const std::string line = "{\"op\":\"ping\"}\n";
  for (auto _ : state) {
    auto conn = Dial(socket, base::Clock::now() + seconds(5));
    if (!conn || !conn->Write(line)) {
      state.SkipWithError("echo exchange failed");
      break;
    }
    char buf[4096];
    benchmark::DoNotOptimize(conn->Read(buf, sizeof(buf)));
  }
  done.store(true);
  echo.join();
}
BENCHMARK(BM_RawLineRoundTrip)->Repetitions(5)->ReportAggregatesOnly(true);

// The program built beside the benchmarks, unless KAVRO_BINARY names another.
std::string KavroPath() {
  const char* env = std::getenv("KAVRO_BINARY");
  return env && *env ? env : KAVRO_RELEASE_BINARY;
}

std::vector<std::string> ChildEnv(const std::string& home) {
  return {"KAVRO_HOME=" + home, "HOME=" + home, "KAVRO_LANG=en", "PATH=/usr/bin:/bin"};
}

// `kavro daemon run` on the home folder, on a thread of its own until destroyed.
class RunningDaemon {
 public:
  explicit RunningDaemon(const std::string& home) : socket_(home::SocketPath(home)) {
    thread_ = std::thread([this, home] {
      base::RunOptions o;
      o.cancel = stop_;
      o.on_stdout = [](std::string_view) { return true; };
      (void)base::RunCommand(base::Command{{KavroPath(), "daemon", "run"}, ChildEnv(home)}, o);
    });
  }
  ~RunningDaemon() {
    stop_.Stop();
    thread_.join();
  }

  // Whether the daemon answers "ping" within 60 s.
  bool Ready() const {
    const auto deadline = base::Clock::now() + std::chrono::seconds(60);
    while (base::Clock::now() < deadline) {
      if (Call(socket_, Request{.op = "ping"}, std::chrono::seconds(1))) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  std::string socket_;
  base::Cancel stop_;
  std::thread thread_;
};

// The answer lines of the MCP server, taken in order.
class AnswerLines {
 public:
  void Add(std::string_view line) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    cv_.notify_all();
  }
  // The next line; none after 30 s.
  std::optional<std::string> Next() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(30), [&] { return !lines_.empty(); })) {
      return std::nullopt;
    }
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    return line;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
};

// Keeps the calling thread, and the threads and processes started from it, on the one CPU it runs
// on, until destroyed. The CPUs of a shared virtual machine can differ in speed by half for
// minutes at a time: a search timed in one process and compared with the same search in another
// tells something only when both ran on the same CPU.
class OnOneCPU {
 public:
  OnOneCPU() {
    pinned_ = ::sched_getaffinity(0, sizeof before_, &before_) == 0;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(::sched_getcpu(), &one);
    pinned_ = pinned_ && ::sched_setaffinity(0, sizeof one, &one) == 0;
  }
  ~OnOneCPU() {
    if (pinned_) (void)::sched_setaffinity(0, sizeof before_, &before_);
  }
  OnOneCPU(const OnOneCPU&) = delete;
  OnOneCPU& operator=(const OnOneCPU&) = delete;

 private:
  cpu_set_t before_;
  bool pinned_ = false;
};

double MedianMs(std::vector<double> samples) {
  if (samples.empty()) return 0;
  std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
  return samples[samples.size() / 2];
}

// The difference of the medians that memory_search through the MCP server and the daemon must
// stay under.
constexpr double kMaxDifferenceMs = 3;

// Each iteration is one tools/call of memory_search written to `kavro mcp serve` (which asks the
// daemon for the features, then hands the call over kavrod.sock) until its answer line is read;
// only that is timed. After it, untimed, the notes cache's own search for the same query in every
// space, with the three times the limit the tool asks for, on the replica opened as the daemon
// opens it. The counters give both medians and their difference. The daemon, `kavro mcp serve`
// and this process share one CPU.
void BM_MemorySearchThroughMCPServeAndDaemon(benchmark::State& state) {
  testsupport::NoteReplica& f = testsupport::NoteReplica::Shared();
  const std::string home = f.dir.path();
  auto store = replica::Open(home::CachePath(home), {.map_reads = true});
  if (!store) return state.SkipWithError(store.error().message.c_str());
  // The daemon keeps the heap memory a search frees for the next one; without the same, this
  // process's searches would fault their buffers in again every time. The setting stays for the
  // benchmarks after this one.
  base::RetainFreedHeap();
  const OnOneCPU pinned;
  RunningDaemon daemon(home);
  if (!daemon.Ready()) {
    state.SkipWithError("the daemon did not answer");
    return;
  }
  const std::string session = f.dir.Join("session");
  (void)::mkdir(session.c_str(), 0700);
  base::Command cmd{{KavroPath(), "mcp", "serve", "--client", "claude-code"}, ChildEnv(home)};
  cmd.env.push_back("CLAUDE_PROJECT_DIR=" + session);
  AnswerLines answers;
  base::RunOptions o;
  o.stdout_lines = true;
  o.on_stdout = [&](std::string_view line) {
    answers.Add(line);
    return true;
  };
  std::vector<double> mcp_ms, cache_ms;
  std::string last;
  o.feed = [&](base::StdinWriter& in) -> base::Status {
    if (auto st = in.Write(testsupport::MCPOpeningLines()); !st) return st;
    if (!answers.Next()) return base::Fail("no answer to initialize");
    const nlohmann::json arguments = {{"query", f.query}, {"mode", "fulltext"}, {"limit", 10}};
    const base::Cancel c;
    int id = 1;
    for (auto _ : state) {
      const std::string call = testsupport::ToolCallLine(++id, "memory_search", arguments);
      const auto began = base::Clock::now();
      if (auto st = in.Write(call); !st) return st;
      std::optional<std::string> answer = answers.Next();
      const auto answered = base::Clock::now();
      if (!answer) return base::Fail("no answer to tools/call");
      last = std::move(*answer);
      const auto searched = (*store)->cache().Search(c, f.query, f.keys, 30);
      if (!searched) return base::Fail(searched.error());
      benchmark::DoNotOptimize(searched);
      const std::chrono::duration<double> took = answered - began;
      state.SetIterationTime(took.count());
      mcp_ms.push_back(took.count() * 1000);
      cache_ms.push_back(std::chrono::duration<double>(base::Clock::now() - answered).count() *
                         1000);
    }
    return {};
  };
  auto run = base::RunCommand(cmd, o);
  if (!run) return state.SkipWithError(run.error().message.c_str());
  if (run->feed_error) return state.SkipWithError(run->feed_error->message.c_str());
  const nlohmann::json result = nlohmann::json::parse(last, nullptr, false)["result"];
  if (result.value("isError", true)) return state.SkipWithError(last.c_str());
  state.counters["hits"] = static_cast<double>(result["structuredContent"]["hits"].size());
  state.counters["mcp_p50_ms"] = MedianMs(mcp_ms);
  state.counters["cache_p50_ms"] = MedianMs(cache_ms);
  state.counters["difference_ms"] = MedianMs(mcp_ms) - MedianMs(cache_ms);
  state.counters["difference_target_ms"] = kMaxDifferenceMs;
}
BENCHMARK(BM_MemorySearchThroughMCPServeAndDaemon)
    ->UseManualTime()
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond);

// ---- Memory under hostile clients ----

constexpr double kMiB = 1024.0 * 1024.0;

// The resident memory of a process, in MiB: now, and the most since the peak was last reset.
struct Resident {
  double now = 0;
  double peak = 0;
};

Resident ResidentOf(int64_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  Resident r;
  std::string line;
  while (std::getline(status, line)) {
    // "VmRSS:     12345 kB"
    const double kib = line.size() > 7 ? std::atof(line.c_str() + 7) : 0;
    if (line.starts_with("VmRSS:")) r.now = kib / 1024;
    if (line.starts_with("VmHWM:")) r.peak = kib / 1024;
  }
  return r;
}

// ResetPeak starts the process's peak resident memory again from what it holds now.
void ResetPeak(int64_t pid) {
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

// The release daemon on a temporary home folder with the person signed in at a fake server and
// the app paired, as the desktop app pairs: what the app may send, the daemon takes.
class HostileRig {
 public:
  HostileRig() {
    auto fake = fakeserver::Server::Start();
    if (!fake) {
      error_ = fake.error().message;
      return;
    }
    fake_ = std::move(*fake);
    if (error_ = SignInThePerson(); !error_.empty()) return;
    daemon_ = std::make_unique<RunningDaemon>(home_.path());
    if (!daemon_->Ready()) {
      error_ = "the daemon did not answer";
      return;
    }
    auto ping = Call(socket(), Request{.op = "ping"}, seconds(5));
    pid_ = ping ? ping->pid : 0;
    auto paired = testsupport::AppClient(app_socket(), "")
                      .Do("POST", "/v1/pair", R"({"app":{"name":"bench"}})");
    if (!paired || paired->status != 200) {
      error_ = "pairing failed";
      return;
    }
    key_ = nlohmann::json::parse(paired->body).value("app_key", "");
  }

  const std::string& error() const { return error_; }
  std::string socket() const { return home::SocketPath(home_.path()); }
  std::string app_socket() const { return localapi::SocketPath(home_.path()); }
  const std::string& key() const { return key_; }

  // Settled is the resident memory once the daemon has finished what it took on (sending queued
  // mutations included): its heap in use is back within 4 MiB of idle twice in a row, a second
  // apart, or a minute has passed.
  double Settled() const {
    int quiet = 0;
    for (int i = 0; i < 60 && quiet < 2; ++i) {
      std::this_thread::sleep_for(seconds(1));
      quiet = HeapInUse() < idle_heap_ + 4 ? quiet + 1 : 0;
    }
    return ResidentOf(pid_).now;
  }
  // Idle is the resident memory at rest, from which the peak is counted again.
  double Idle() {
    const double idle = Settled();
    idle_heap_ = HeapInUse();
    ResetPeak(pid_);
    return idle;
  }
  double Peak() const { return ResidentOf(pid_).peak; }

 private:
  std::string SignInThePerson() {
    const fakeserver::IssuedTokens tokens = fake_->IssueTokens({.subject = "person-1"});
    auth::Session session;
    session.server = session.issuer = fake_->URL();
    session.client_id = "kavro-app";
    session.token_endpoint = fake_->URL() + std::string(fakeserver::kTokenPath);
    session.logged_in_at = base::Now();
    credstore::FileStore creds(credstore::FilePath(home_.path()));
    auto saved = auth::NewHumanManager(home_.path())
                     .Save(session, creds,
                           {tokens.access_token, "Bearer", 3600, tokens.refresh_token, "", 0});
    return saved ? "" : saved.error().message;
  }

  testsupport::TempDir home_;
  std::unique_ptr<fakeserver::Server> fake_;
  std::unique_ptr<RunningDaemon> daemon_;
  // The daemon's heap in use, in MiB, as it answers "ping".
  double HeapInUse() const {
    auto ping = Call(socket(), Request{.op = "ping"}, seconds(5));
    return ping && ping->mem ? static_cast<double>(ping->mem->heap_alloc_bytes) / kMiB : 0;
  }

  int64_t pid_ = 0;
  double idle_heap_ = 1e9;  // until Idle measured it
  std::string key_;
  std::string error_;
};

// ReportMemory sets the counters of one hostile case: what was sent and held at once, the
// resident memory idle, at its peak and settled after, beside the targets (a peak under twice the
// bytes held at once, settled within a fifth of idle).
void ReportMemory(benchmark::State& state, double sent, double held, double idle, double peak,
                  double settled) {
  state.counters["sent_MiB"] = sent;
  state.counters["held_at_once_MiB"] = held;
  state.counters["idle_MiB"] = idle;
  state.counters["peak_MiB"] = peak;
  state.counters["peak_target_MiB"] = 2 * held;
  state.counters["settled_MiB"] = settled;
  state.counters["settled_target_MiB"] = 1.2 * idle;
}

// Ten connections to kavrod.sock at once, each sending a line one byte longer than the daemon
// takes, without a newline, and reading the answer.
void BM_DaemonMemoryUnderTenUnfinishedLines(benchmark::State& state) {
  HostileRig rig;
  if (!rig.error().empty()) return state.SkipWithError(rig.error().c_str());
  constexpr int kLines = 10;
  const std::string line(base::kMaxRequestLine + 1, ' ');
  for (auto _ : state) {
    const double idle = rig.Idle();
    std::atomic<int> refused{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kLines; ++i) {
      clients.emplace_back([&] {
        auto conn = Dial(rig.socket(), base::Clock::now() + seconds(10));
        if (!conn) return;
        conn->SetDeadline(base::Clock::now() + std::chrono::minutes(2));
        if (!conn->Write(line)) return;
        char buf[256];
        auto n = conn->Read(buf, sizeof buf);
        if (n && std::string_view(buf, *n).find("request too long") != std::string_view::npos) {
          ++refused;
        }
      });
    }
    for (std::thread& t : clients) t.join();
    if (refused.load() != kLines) state.SkipWithError("a line was not refused as too long");
    const double peak = rig.Peak();
    const double bytes = static_cast<double>(line.size()) * kLines / kMiB;
    ReportMemory(state, bytes, bytes, idle, peak, rig.Settled());
  }
}
BENCHMARK(BM_DaemonMemoryUnderTenUnfinishedLines)->Iterations(1)->Unit(benchmark::kMillisecond);

// Twenty connections to app.sock at once, each posting a mutation of just under 8 MiB with op, as
// the paired app posts them, and reading the answer. The daemon holds bodies within its budget,
// counting each kBodyCopies times: the bytes held at once are the budget.
void TwentyMutationBodies(benchmark::State& state, const std::string& op, int want_status) {
  HostileRig rig;
  if (!rig.error().empty()) return state.SkipWithError(rig.error().c_str());
  constexpr int kBodies = 20;
  const std::string head =
      R"({"org_id":"o1","model":"issue","op":")" + op + R"(","data":{"title":")";
  const std::string tail = R"("}})";
  const std::string body =
      head + std::string((8 << 20) - 1024 - head.size() - tail.size(), 'x') + tail;
  const std::string request = testsupport::HTTPRequestText(
      "POST", "/v1/mutations", {{"Authorization", "Bearer " + rig.key()}}, body);
  for (auto _ : state) {
    const double idle = rig.Idle();
    std::vector<testsupport::HTTPConn> conns;
    for (int i = 0; i < kBodies; ++i) {
      auto conn = testsupport::HTTPConn::DialUnix(rig.app_socket());
      if (!conn) return state.SkipWithError(conn.error().message.c_str());
      conns.push_back(std::move(*conn));
    }
    for (testsupport::HTTPConn& conn : conns) conn.SendInBackground(request);
    // A body that waited for the budget longer than the daemon lets it is answered 503.
    int answered = 0, busy = 0;
    for (testsupport::HTTPConn& conn : conns) {
      auto answer = conn.Read();
      if (!answer || (answer->status != want_status && answer->status != 503)) {
        return state.SkipWithError("a body got another answer than expected or 503");
      }
      (answer->status == want_status ? answered : busy)++;
    }
    conns.clear();
    state.counters["answered"] = answered;
    state.counters["busy_503"] = busy;
    const double peak = rig.Peak();
    const double sent = static_cast<double>(body.size()) * kBodies / kMiB;
    const double held =
        std::min(base::kBodyCopies * sent, static_cast<double>(base::kBodyBudgetBytes) / kMiB);
    ReportMemory(state, sent, held, idle, peak, rig.Settled());
  }
}

// Bodies that are read and decoded whole, then refused by the queue (an operation the model does
// not take): the daemon's memory for holding them, and nothing else.
void BM_DaemonMemoryUnderTwentyRefusedBodies(benchmark::State& state) {
  TwentyMutationBodies(state, "nonsense", 422);
}
BENCHMARK(BM_DaemonMemoryUnderTwentyRefusedBodies)->Iterations(1)->Unit(benchmark::kMillisecond);

// Bodies that are queued: holding them, and the replica's write of each, one at a time, while the
// send loop begins sending them to the (fake) server.
void BM_DaemonMemoryUnderTwentyQueuedMutations(benchmark::State& state) {
  TwentyMutationBodies(state, "insert", 202);
}
BENCHMARK(BM_DaemonMemoryUnderTwentyQueuedMutations)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kavro::daemon
