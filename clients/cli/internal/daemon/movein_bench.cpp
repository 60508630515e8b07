// Writes while a large organisation's first sync moves in. The release daemon takes a generated
// tracker of range(0) issues (a comment and a half per issue, a relation per ten) from the fake
// server; in the case "notes", a tracker of 1,000 issues whose largest organisation also holds a
// memory space of range(0) notes. With range(1), from the moment the agent's personal space is in
// until the sync ends, an agent writes a note every 200 ms through `kavro mcp serve` and the
// daemon, and another agent one every 200 ms through a `kavro mcp serve` of its own process that
// runs its tools itself on the replica file, the daemon never asked. Without, the same sync runs
// alone. The writers go on for kAfterShow after the sync ended, beside an agent that lists its
// open issues of every organisation through the daemon every 200 ms from the same moment: the
// first list after the organisation shows reads the whole tracker again.
//
// Counters: move_in_s, what the daemon did after the server had sent the largest organisation's
// last byte until that organisation's stream was done (keeping what was still arriving, then the
// move-in); sync_s, the whole first sync; for each writer, its writes, the slowest and the median
// answer, and the answers that were errors, beside the target for the slowest; the same for the
// lists (reader_*), which have no target.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/defer.h"
#include "daemon/daemon_benchutil.h"
#include "daemonclient/daemonclient.h"
#include "fakeserver/fakeserver.h"
#include "home/home.h"
#include "mcpserve/server.h"
#include "testsupport/mcplines.h"
#include "testsupport/notegen.h"
#include "testsupport/tempdir.h"
#include "trackgen/trackgen.h"

namespace kavro::daemon {
namespace {

using Json = nlohmann::json;

constexpr auto kEvery = std::chrono::milliseconds(200);
constexpr double kMaxWriteMs = 1000;
// How long the writers and the reader go on after the sync ended.
constexpr auto kAfterShow = std::chrono::seconds(5);
// The personal space the notes go to.
constexpr const char* kSpace = "sp-home";
// The team space of the case "notes", and its tracker's issues.
constexpr const char* kTeamSpace = "sp-team";
constexpr int kIssuesBesideNotes = 1000;

// A fake server holding a generated tracker, a personal memory space of the account and, with
// notes, a team space of that many notes in the largest organisation, and the home folder whose
// agent is signed in there.
class LargeAccount {
 public:
  LargeAccount(int issues, int notes, std::string home)
      : tracker({.issues = issues}), home(std::move(home)) {
    error_ = Open(notes);
  }
  const std::string& error() const { return error_; }

  const trackgen::Tracker tracker;
  const std::string home;
  std::unique_ptr<fakeserver::Server> fake;
  std::string largest_org;  // the organisation of the most rows

 private:
  std::string Open(int notes) {
    auto started = fakeserver::Server::Start();
    if (!started) return started.error().message;
    fake = std::move(*started);
    trackgen::Preload(*fake, tracker);
    const replica::Identity me = tracker.Identity();
    AddSpace(me.personal_org_id, Json{{"id", kSpace},
                                      {"slug", "home"},
                                      {"name", "Home"},
                                      {"kind", "personal"},
                                      {"status", "active"},
                                      {"owner_account_id", me.account_id}});
    int64_t most = -1;
    for (const replica::Org& org : tracker.Orgs()) {
      int64_t rows = 0;
      (void)tracker.EachRow(org.id, [&](trackgen::ServerRow) -> base::Status {
        ++rows;
        return {};
      });
      if (rows > most) {
        most = rows;
        largest_org = org.id;
      }
    }
    if (notes > 0) AddTeamSpace(notes);
    if (auto token = SignInAgent(*fake, home, me.account_id); !token) {
      return token.error().message;
    }
    return "";
  }

  // A memory space of the organisation that the account may write to.
  void AddSpace(const std::string& org, const Json& row) {
    const std::string id = row["id"];
    fake->sync().SetSpaces(org, {{id, "write"}});
    fake->sync().AddChange(org, {.group = "memory:" + id,
                                 .op = "insert",
                                 .model = "memory_space",
                                 .id = id,
                                 .row = row.dump()});
  }

  // A team space of the largest organisation and its notes.
  void AddTeamSpace(int notes) {
    AddSpace(largest_org, Json{{"id", kTeamSpace},
                               {"slug", "team"},
                               {"name", "Team"},
                               {"kind", "team"},
                               {"status", "active"}});
    const std::string group = std::string("memory:") + kTeamSpace;
    const testsupport::NoteGenerator gen;
    for (int i = 0; i < notes; ++i) {
      const base::json::Value row = gen.Row(i, kTeamSpace);
      fake->sync().AddChange(largest_org, {.group = group,
                                           .op = "insert",
                                           .model = "memory_note",
                                           .id = row["id"],
                                           .row = base::json::Marshal(row).value_or("{}")});
    }
  }

  std::string error_;
};

// When each organisation's stream first finished a pass, by organisation.
using PassesEnded = std::map<std::string, base::Clock::time_point>;

// Polls the daemon's streams until `streams` of them finished a pass or the deadline passed;
// calls `first` once, when the stream of `org` first finished one.
PassesEnded WatchStreams(const std::string& socket, size_t streams, base::Clock::time_point until,
                         const std::string& org, const std::function<void()>& first) {
  PassesEnded ended;
  while (ended.size() < streams && base::Clock::now() < until) {
    auto status = daemonclient::Call(socket, daemonclient::Request{.op = "sync_status"},
                                     std::chrono::seconds(5));
    if (status && status->sync) {
      for (const auto& s : (*status->sync)["streams"]) {
        const std::string state = s.value("state", "");
        const std::string of = s.value("org_id", "");
        if ((state != "live" && state != "polling") || ended.contains(of)) continue;
        ended[of] = base::Clock::now();
        if (of == org) first();
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return ended;
}

// `kavro mcp serve` as it runs when no daemon answers it: the MCP server in a process forked off
// here, serving its standard input and output with every tool call run on the replica file.
class DaemonlessServe {
 public:
  DaemonlessServe(const std::string& home, const std::string& session) {
    int to_child[2], from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(to_child[0], 0);
      ::dup2(from_child[1], 1);
      for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) ::close(fd);
      ::setenv("KAVRO_HOME", home.c_str(), 1);
      ::setenv("HOME", home.c_str(), 1);
      ::setenv("CLAUDE_PROJECT_DIR", session.c_str(), 1);
      ::setenv("KAVRO_LANG", "en", 1);
      auto server =
          mcpserve::Server::New({.client = "claude-code", .lang = "en", .no_daemon = true});
      if (!server) ::_exit(2);
      const base::Status served = (*server)->Serve(base::Cancel(), std::cin, std::cout);
      (void)(*server)->Close();
      ::_exit(served ? 0 : 1);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    in_ = to_child[1];
    out_ = from_child[0];
  }
  ~DaemonlessServe() {
    if (in_ >= 0) ::close(in_);  // the end of its input ends it
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    if (out_ >= 0) ::close(out_);
  }
  DaemonlessServe(const DaemonlessServe&) = delete;
  DaemonlessServe& operator=(const DaemonlessServe&) = delete;

  bool ok() const { return pid_ > 0 && in_ >= 0; }

  // Writes the lines, then reads the next answer line; none when none came within 60 s. A line
  // without an id (a notification) gets no answer, so that `lines` must end with a request.
  std::optional<std::string> Call(const std::string& lines) {
    for (size_t at = 0; at < lines.size();) {
      const ssize_t n = ::write(in_, lines.data() + at, lines.size() - at);
      if (n <= 0) return std::nullopt;
      at += static_cast<size_t>(n);
    }
    const auto until = base::Clock::now() + std::chrono::seconds(60);
    for (;;) {
      if (const size_t end = buffered_.find('\n'); end != std::string::npos) {
        std::string line = buffered_.substr(0, end);
        buffered_.erase(0, end + 1);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - base::Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{.fd = out_, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffered_.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;   // the server's standard input
  int out_ = -1;  // its standard output
  std::string buffered_;
};

// The answers one writer or reader got: how long each took and how many were errors.
struct Writes {
  std::vector<double> ms;
  int failed = 0;

  void Add(const std::string& answer, double took) {
    ms.push_back(took);
    const Json a = Json::parse(answer, nullptr, false);
    failed += !a.is_object() || !a.contains("result") || a["result"].value("isError", true);
  }
  void Report(benchmark::State& state, const std::string& who,
              const std::string& calls = "writes") const {
    state.counters[who + "_" + calls] = static_cast<double>(ms.size());
    state.counters[who + "_max_ms"] = ms.empty() ? 0 : Percentile(ms, 1);
    state.counters[who + "_p50_ms"] = ms.empty() ? 0 : Percentile(ms, 0.5);
    state.counters[who + "_failed"] = failed;
  }
};

// The arguments of an agent's k-th note.
std::string NoteCall(const std::string& who, int id) {
  const std::string slug = who + "-" + std::to_string(id);
  return testsupport::ToolCallLine(id, "memory_write",
                                   {{"slug", slug},
                                    {"name", "Note " + slug},
                                    {"description", "Written while a team's tracker moves in"},
                                    {"type", "project"},
                                    {"body", "What " + who + " learnt, written as note " + slug}});
}

// Sleeps until the k-th turn of a writer that began at `began`, unless it is late already.
void WaitTurn(base::Clock::time_point began, int k) {
  std::this_thread::sleep_until(began + k * kEvery);
}

// What the largest organisation brings.
enum class Holding { kIssues, kNotes };

void WritesWhileMovingIn(benchmark::State& state, Holding holding) {
  const int size = static_cast<int>(state.range(0));
  const int issues = holding == Holding::kIssues ? size : kIssuesBesideNotes;
  const int notes = holding == Holding::kNotes ? size : 0;
  const bool writing = state.range(1) != 0;
  for (auto _ : state) {
    testsupport::TempDir dir;
    const std::string session = dir.Join("session");
    (void)::mkdir(session.c_str(), 0700);
    // Forked before the fake server's threads run here.
    std::unique_ptr<DaemonlessServe> direct;
    if (writing) {
      direct = std::make_unique<DaemonlessServe>(dir.Join("home"), session);
      if (!direct->ok()) return state.SkipWithError("the daemon-less server did not start");
    }
    LargeAccount account(issues, notes, dir.Join("home"));
    if (!account.error().empty()) return state.SkipWithError(account.error().c_str());
    const std::string socket = home::SocketPath(account.home);
    const auto began = base::Clock::now();
    RunningDaemon daemon(account.home);
    if (!daemon.Ready()) return state.SkipWithError("the daemon did not answer");

    std::atomic<bool> done{false};  // kAfterShow after the sync ended
    Writes by_daemon, without_daemon, reads;
    base::Status daemon_run, direct_run, reader_run;
    std::vector<std::thread> writers;
    const auto start_writers = [&] {
      if (!writing) return;
      const auto from = base::Clock::now();
      writers.emplace_back([&, from] {
        int k = 0;
        daemon_run = RunToolCalls(
            account.home, session, [&] { return !done.load(); },
            [&](int id) {
              WaitTurn(from, k++);
              return NoteCall("daemon", id);
            },
            [&](const std::string& answer, double ms) -> base::Status {
              by_daemon.Add(answer, ms);
              return {};
            });
      });
      writers.emplace_back([&, from] {
        if (!direct->Call(testsupport::MCPOpeningLines())) {
          direct_run = base::Fail("no answer to initialize");
          return;
        }
        for (int k = 0; !done.load(); ++k) {
          WaitTurn(from, k);
          const auto sent = base::Clock::now();
          auto answer = direct->Call(NoteCall("direct", k + 2));
          if (!answer) {
            direct_run = base::Fail("no answer to tools/call");
            return;
          }
          without_daemon.Add(
              *answer,
              std::chrono::duration<double, std::milli>(base::Clock::now() - sent).count());
        }
      });
      writers.emplace_back([&, from] {
        int k = 0;
        reader_run = RunToolCalls(
            account.home, session, [&] { return !done.load(); },
            [&](int id) {
              WaitTurn(from, k++);
              return testsupport::ToolCallLine(id, "issue_list",
                                               {{"filter", "assignee:me is:open"}});
            },
            [&](const std::string& answer, double ms) -> base::Status {
              reads.Add(answer, ms);
              return {};
            });
      });
    };
    const std::string personal = account.tracker.Identity().personal_org_id;
    const PassesEnded ended =
        WatchStreams(socket, account.tracker.Orgs().size(), began + std::chrono::minutes(30),
                     personal, start_writers);
    if (writing) std::this_thread::sleep_for(kAfterShow);
    done = true;
    for (std::thread& w : writers) w.join();
    if (ended.size() != account.tracker.Orgs().size()) {
      return state.SkipWithError("the first sync did not end");
    }
    if (!daemon_run) return state.SkipWithError(daemon_run.error().message.c_str());
    if (!direct_run) return state.SkipWithError(direct_run.error().message.c_str());
    if (!reader_run) return state.SkipWithError(reader_run.error().message.c_str());
    const auto last_byte = account.fake->sync().BootstrapSent(account.largest_org);
    if (!last_byte) return state.SkipWithError("no bootstrap was sent whole");
    const auto synced_at = std::max_element(ended.begin(), ended.end(), [](auto& a, auto& b) {
                             return a.second < b.second;
                           })->second;
    const double sync_s = std::chrono::duration<double>(synced_at - began).count();
    state.SetIterationTime(sync_s);
    state.counters["issues"] = issues;
    state.counters["notes"] = notes;
    state.counters["sync_s"] = sync_s;
    state.counters["move_in_s"] =
        std::chrono::duration<double>(ended.at(account.largest_org) - *last_byte).count();
    if (writing) {
      by_daemon.Report(state, "daemon");
      without_daemon.Report(state, "direct");
      reads.Report(state, "reader", "reads");
      state.counters["max_target_ms"] = kMaxWriteMs;
    }
  }
}
void BM_WritesWhileALargeOrganisationMovesIn(benchmark::State& state) {
  WritesWhileMovingIn(state, Holding::kIssues);
}
BENCHMARK(BM_WritesWhileALargeOrganisationMovesIn)
    ->Args({70'000, 1})
    ->Args({70'000, 0})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
[[maybe_unused]] const benchmark::internal::Benchmark* const kWithNotes =
    benchmark::RegisterBenchmark("BM_WritesWhileALargeOrganisationMovesIn/notes",
                                 WritesWhileMovingIn, Holding::kNotes)
        ->Args({50'000, 1})
        ->Args({50'000, 0})
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace kavro::daemon
