// The tracker at a team's size through the release program: an agent's tracker tools through
// `kavro mcp serve` and the daemon, and the app's tracker screens over app.sock, on a generated
// tracker of 1,000 issues and on one of 50,000 (75,000 comments, 5,000 relations) that the
// daemon's first sync took from the fake server; and three agents writing at once. Each call is
// timed from its request to its answer: the counters give the median (p50_ms), the slowest
// (max_ms), the answers that were errors, and the targets beside them. The figures at 1,000 issues
// are the ones to compare between two builds.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/defer.h"
#include "daemon/daemon_benchutil.h"
#include "daemonclient/daemonclient.h"
#include "fakeserver/fakeserver.h"
#include "home/home.h"
#include "localapi/localapi.h"
#include "testsupport/appclient.h"
#include "testsupport/mcplines.h"
#include "testsupport/tempdir.h"
#include "trackgen/trackgen.h"

namespace kavro::daemon {
namespace {

using Json = nlohmann::json;

constexpr int kSmall = 1000;
constexpr int kLarge = 50'000;

// Calls per benchmark: at the large size a call took seconds before the tracker's reads cost
// only what they read, and the whole run must end in minutes all the same.
int CallsAt(int issues) { return issues == kSmall ? 15 : 3; }

// Targets: the median of issue_get and of the writes, and at 50,000 issues beside 1,000; the
// median of the reads of many rows; three agents' writes answered within `kavro mcp serve`'s wait
// for the daemon, with the daemon's peak memory meanwhile.
constexpr double kMaxCallP50Ms = 50;
constexpr double kMaxCallOverSmall = 2;
constexpr double kMaxReadP50Ms = 250;
constexpr double kMaxWriteWaitMs = 20'000;
constexpr double kMaxAgentsPeakMiB = 400;
constexpr int kAgents = 3;
constexpr int kCallsPerAgent = 4;

// A daemon holding more than this is stopped, so that the machine it shares keeps its memory;
// the benchmarks of that size then fail with it.
constexpr double kDaemonCeilingMiB = 6 * 1024;

// Watches the daemon's resident memory every 50 ms until destroyed, and kills the daemon once it
// passes the ceiling.
class MemoryCeiling {
 public:
  explicit MemoryCeiling(int64_t pid)
      : thread_([this, pid] {
          while (!stop_.load()) {
            if (ResidentMiB(pid, "VmRSS:") > kDaemonCeilingMiB) {
              hit_.store(true);
              ::kill(static_cast<pid_t>(pid), SIGKILL);
              return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          }
        }) {}
  ~MemoryCeiling() {
    stop_.store(true);
    thread_.join();
  }
  MemoryCeiling(const MemoryCeiling&) = delete;
  MemoryCeiling& operator=(const MemoryCeiling&) = delete;

  bool Hit() const { return hit_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> hit_{false};
  std::thread thread_;
};

// A fake server holding a generated tracker of `issues` issues, and the release daemon on a home
// folder whose agent is signed in there, after its first sync, with the app paired.
class TrackerAccount {
 public:
  explicit TrackerAccount(int issues) : issues(issues), tracker({.issues = issues}) {
    error_ = Open();
  }

  // Empty while the account serves.
  std::string Error() const {
    if (StoppedAtCeiling()) return "the daemon passed its memory ceiling and was stopped";
    return error_;
  }
  std::string socket() const { return home::SocketPath(home); }
  bool StoppedAtCeiling() const { return ceiling_ && ceiling_->Hit(); }

  const int issues;
  const trackgen::Tracker tracker;
  testsupport::TempDir dir;
  const std::string home = dir.Join("home");
  std::unique_ptr<fakeserver::Server> fake;
  std::unique_ptr<RunningDaemon> daemon;
  int64_t pid = 0;
  std::string app_key;
  double preload_s = 0;
  double sync_s = 0;

 private:
  std::string Open() {
    auto started = fakeserver::Server::Start();
    if (!started) return started.error().message;
    fake = std::move(*started);
    const auto began = base::Clock::now();
    trackgen::Preload(*fake, tracker);
    preload_s = std::chrono::duration<double>(base::Clock::now() - began).count();
    if (auto token = SignInAgent(*fake, home, tracker.Identity().account_id); !token) {
      return token.error().message;
    }
    const auto syncing = base::Clock::now();
    daemon = std::make_unique<RunningDaemon>(home);
    if (!daemon->Ready()) return "the daemon did not answer";
    auto ping =
        daemonclient::Call(socket(), daemonclient::Request{.op = "ping"}, std::chrono::seconds(5));
    if (!ping || ping->pid <= 0) return "no daemon pid";
    pid = ping->pid;
    ceiling_ = std::make_unique<MemoryCeiling>(pid);
    if (!PassEnded(socket(), syncing + std::chrono::minutes(15), tracker.Orgs().size())) {
      return "the first sync did not end";
    }
    sync_s = std::chrono::duration<double>(base::Clock::now() - syncing).count();
    auto paired = testsupport::AppClient(localapi::SocketPath(home), "")
                      .Do("POST", "/v1/pair", R"({"app":{"name":"bench"}})");
    if (!paired || paired->status != 200) return "pairing failed";
    app_key = Json::parse(paired->body).value("app_key", "");
    return "";
  }

  std::string error_;
  // Declared last: stopped before the daemon it watches.
  std::unique_ptr<MemoryCeiling> ceiling_;
};

// The account that the benchmarks of one size share.
std::unique_ptr<TrackerAccount>& Held() {
  static std::unique_ptr<TrackerAccount> held;
  return held;
}

// The account of the size, made on first use (or afresh); the previous size's goes first.
TrackerAccount* AccountOf(benchmark::State& state, int issues, bool fresh = false) {
  std::unique_ptr<TrackerAccount>& held = Held();
  if (fresh || !held || held->issues != issues) {
    held.reset();
    held = std::make_unique<TrackerAccount>(issues);
  }
  if (const std::string error = held->Error(); !error.empty()) {
    state.SkipWithError(error.c_str());
    return nullptr;
  }
  return held.get();
}

// The medians at 1,000 issues, by benchmark, that those at 50,000 are set beside.
std::map<std::string, double>& SmallMedians() {
  static std::map<std::string, double> medians;
  return medians;
}

bool IsErrorAnswer(const std::string& line) {
  const Json answer = Json::parse(line, nullptr, false);
  return !answer.is_object() || !answer.contains("result") ||
         answer["result"].value("isError", true);
}

// Sets the counters of timed calls: their median and slowest, the errors among their answers,
// the median's target and, for the calls that must not grow with the tracker, the median at
// 50,000 issues beside that at 1,000.
void Report(benchmark::State& state, const std::string& name, int issues,
            const std::vector<double>& ms, int errors, double target_ms, bool against_small) {
  const double p50 = Percentile(ms, 0.5);
  state.counters["p50_ms"] = p50;
  state.counters["max_ms"] = Percentile(ms, 1);
  state.counters["errors"] = errors;
  state.counters["p50_target_ms"] = target_ms;
  if (!against_small) return;
  if (issues == kSmall) SmallMedians()[name] = p50;
  if (issues == kLarge && SmallMedians()[name] > 0) {
    state.counters["p50_over_1k"] = p50 / SmallMedians()[name];
    state.counters["over_1k_target"] = kMaxCallOverSmall;
  }
}

// The first sync of the account: from the daemon's start until its streams finished a pass (the
// manual time), with the time the fake server took to be given the rows and the daemon's memory
// after the sync and at its peak.
void FirstSync(benchmark::State& state, int issues) {
  for (auto _ : state) {
    TrackerAccount* account = AccountOf(state, issues, true);
    if (account == nullptr) return;
    state.SetIterationTime(account->sync_s);
    const std::map<std::string, int64_t> live = account->tracker.LiveRows();
    state.counters["issues"] = static_cast<double>(live.at("issue"));
    state.counters["comments"] = static_cast<double>(live.at("comment"));
    state.counters["relations"] = static_cast<double>(live.at("issue_relation") / 2);
    state.counters["preload_s"] = account->preload_s;
    state.counters["sync_s"] = account->sync_s;
    state.counters["rss_MiB"] = ResidentMiB(account->pid, "VmRSS:");
    state.counters["peak_MiB"] = ResidentMiB(account->pid, "VmHWM:");
  }
}

// One tracker tool and the arguments of its k-th call.
struct ToolCall {
  const char* tool;
  const char* variant;  // tells two calls of one tool apart in the name
  bool grows_not;       // must cost at 50,000 issues at most twice what it costs at 1,000
  Json (*arguments)(const trackgen::Tracker& tracker, int k);
};

const ToolCall kToolCalls[] = {
    {"issue_get", "", true,
     [](const trackgen::Tracker& t, int k) {
       return Json{{"issue", t.IssueKey(k)}};
     }},
    {"issue_create", "", true,
     [](const trackgen::Tracker& t, int k) {
       return Json{{"project", t.ProjectKey()},
                   {"title", "Bench issue " + std::to_string(k)},
                   {"description", "Made by the benchmark."}};
     }},
    {"issue_update", "", true,
     [](const trackgen::Tracker& t, int k) {
       return Json{{"issue", t.IssueKey(k)}, {"priority", 1 + k % 4}};
     }},
    {"comment_add", "", true,
     [](const trackgen::Tracker& t, int k) {
       return Json{{"issue", t.IssueKey(k)}, {"body", "Bench comment " + std::to_string(k)}};
     }},
    {"issue_list", "/project", false,
     [](const trackgen::Tracker& t, int) {
       return Json{{"project", t.ProjectKey()}, {"filter", "is:open priority:urgent,high"}};
     }},
    {"issue_list", "/everywhere", false,
     [](const trackgen::Tracker&, int) {
       return Json{{"filter", "assignee:me is:open"}};
     }},
    {"search", "", false,
     [](const trackgen::Tracker&, int) {
       return Json{{"query", "login crash"}};
     }},
    {"project_get", "", false,
     [](const trackgen::Tracker& t, int) {
       return Json{{"project", t.ProjectKey()}};
     }},
    {"milestone_list", "", false,
     [](const trackgen::Tracker& t, int) {
       return Json{{"project", t.ProjectKey()}};
     }},
};

// Each iteration is one tools/call written to `kavro mcp serve` until its answer line is read.
void TimeTool(benchmark::State& state, const ToolCall& call, int issues) {
  TrackerAccount* account = AccountOf(state, issues);
  if (account == nullptr) return;
  std::vector<double> ms;
  int errors = 0;
  auto st = RunToolCalls(
      account->home, account->dir.Join("session"), [&] { return state.KeepRunning(); },
      [&](int id) {
        return testsupport::ToolCallLine(id, call.tool, call.arguments(account->tracker, id));
      },
      [&](const std::string& answer, double took) -> base::Status {
        state.SetIterationTime(took / 1000);
        ms.push_back(took);
        errors += IsErrorAnswer(answer);
        return {};
      });
  if (!st) return state.SkipWithError(st.error().message.c_str());
  if (const std::string error = account->Error(); !error.empty()) {
    return state.SkipWithError(error.c_str());
  }
  Report(state, std::string(call.tool) + call.variant, issues, ms, errors,
         call.grows_not ? kMaxCallP50Ms : kMaxReadP50Ms, call.grows_not);
}

constexpr const char* kAppRoutes[] = {"/v1/views", "/v1/inbox", "/v1/search?q=login%20crash"};

// Each iteration is one GET of the app's screen over app.sock, on a kept-alive connection.
void TimeAppRoute(benchmark::State& state, const std::string& route, int issues) {
  TrackerAccount* account = AccountOf(state, issues);
  if (account == nullptr) return;
  testsupport::AppClient client(localapi::SocketPath(account->home), account->app_key);
  std::vector<double> ms;
  int errors = 0;
  for (auto _ : state) {
    const auto sent = base::Clock::now();
    auto answer = client.Do("GET", route);
    const std::chrono::duration<double, std::milli> took = base::Clock::now() - sent;
    state.SetIterationTime(took.count() / 1000);
    ms.push_back(took.count());
    errors += !answer || answer->status != 200;
  }
  Report(state, route, issues, ms, errors, kMaxReadP50Ms, false);
}

// Three agents, each its own `kavro mcp serve`, writing at once: issue_create and comment_add in
// turn. The counters give every call's wait (the slowest beside `kavro mcp serve`'s wait for the
// daemon), the answers that were errors, and the daemon's resident memory before and at its peak
// meanwhile.
void ThreeAgentsWriting(benchmark::State& state, int issues) {
  // The last benchmark of its size: the daemon and the fake server give their memory back to the
  // benchmarks that follow.
  const base::Defer release([] { Held().reset(); });
  TrackerAccount* account = AccountOf(state, issues);
  if (account == nullptr) return;
  for (auto _ : state) {
    const double idle = ResidentMiB(account->pid, "VmRSS:");
    ResetPeak(account->pid);
    std::mutex mu;
    std::vector<double> ms;
    int errors = 0;
    std::vector<base::Status> ended(kAgents);
    const auto began = base::Clock::now();
    std::vector<std::thread> agents;
    for (int a = 0; a < kAgents; ++a) {
      agents.emplace_back([&, a] {
        int calls = 0;
        ended[a] = RunToolCalls(
            account->home, account->dir.Join("agent-" + std::to_string(a)),
            [&] { return calls++ < kCallsPerAgent; },
            [&](int id) {
              const std::string mark = std::to_string(a) + "-" + std::to_string(id);
              return id % 2 == 0
                         ? testsupport::ToolCallLine(id, "issue_create",
                                                     {{"project", account->tracker.ProjectKey()},
                                                      {"title", "Agent issue " + mark}})
                         : testsupport::ToolCallLine(id, "comment_add",
                                                     {{"issue", account->tracker.IssueKey(a)},
                                                      {"body", "Agent comment " + mark}});
            },
            [&](const std::string& answer, double took) -> base::Status {
              // What a stopped daemon leaves unanswered, or what `kavro mcp serve` then runs
              // itself, is not the daemon's answer.
              if (account->StoppedAtCeiling()) return base::Fail("the daemon was stopped");
              std::lock_guard lock(mu);
              ms.push_back(took);
              errors += IsErrorAnswer(answer);
              return {};
            });
      });
    }
    for (std::thread& agent : agents) agent.join();
    state.SetIterationTime(std::chrono::duration<double>(base::Clock::now() - began).count());
    // A daemon stopped at the memory ceiling answers no more: the figures of the calls it answered
    // before, and its peak given as the ceiling.
    const bool stopped = account->StoppedAtCeiling();
    for (const base::Status& st : ended) {
      if (!st && !stopped) return state.SkipWithError(st.error().message.c_str());
    }
    state.counters["stopped_at_ceiling"] = stopped;
    state.counters["calls"] = static_cast<double>(ms.size());
    state.counters["errors"] = errors;
    state.counters["p50_ms"] = Percentile(ms, 0.5);
    state.counters["max_ms"] = Percentile(ms, 1);
    state.counters["max_target_ms"] = kMaxWriteWaitMs;
    state.counters["idle_MiB"] = idle;
    state.counters["peak_MiB"] = stopped ? kDaemonCeilingMiB : ResidentMiB(account->pid, "VmHWM:");
    state.counters["peak_target_MiB"] = kMaxAgentsPeakMiB;
  }
}

// All benchmarks of the small tracker, then all of the large one, so that each account is made
// once.
int RegisterTrackerBenchmarks() {
  for (int issues : {kSmall, kLarge}) {
    const std::string size = "/" + std::to_string(issues);
    benchmark::RegisterBenchmark(("BM_TrackerFirstSync" + size).c_str(), FirstSync, issues)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kSecond);
    for (const ToolCall& call : kToolCalls) {
      const std::string name = std::string("BM_TrackerTool/") + call.tool + call.variant + size;
      benchmark::RegisterBenchmark(name.c_str(), TimeTool, call, issues)
          ->Iterations(CallsAt(issues))
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    }
    for (const char* route : kAppRoutes) {
      const std::string name = std::string("BM_TrackerAppRoute") + route + size;
      benchmark::RegisterBenchmark(name.c_str(), TimeAppRoute, std::string(route), issues)
          ->Iterations(CallsAt(issues))
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark(("BM_ThreeAgentsWriting" + size).c_str(), ThreeAgentsWriting,
                                 issues)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kSecond);
  }
  return 0;
}
const int registered = RegisterTrackerBenchmarks();

}  // namespace
}  // namespace kavro::daemon
