// The ping round trip through Call to a serving daemon, next to the raw work it wraps: one unix
// socket connection that carries one line each way. And memory_search as an agent's session asks
// it, through `kavro mcp serve` and the running daemon, next to the notes cache's own search.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/heap.h"
#include "base/process.h"
#include "cache/cache.h"
#include "daemon/conn.h"
#include "daemon/daemon.h"
#include "replica/store.h"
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

}  // namespace
}  // namespace kavro::daemon
