// The ping round trip through Call to a serving daemon, next to the raw work it wraps: one unix
// socket connection that carries one line each way; and beside lines of 27 MiB that another
// connection sends. And memory_search as an agent's session asks
// it, through `kavro mcp serve` and the running daemon, next to the notes cache's own search. And
// the daemon's resident memory while hostile local clients send it more than it takes.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <numeric>
#include <sstream>
#include <thread>

#include "auth/manager.h"
#include "base/heap.h"
#include "base/limits.h"
#include "base/process.h"
#include "base/sqlite.h"
#include "base/timefmt.h"
#include "cache/cache.h"
#include "cache/write.h"
#include "credstore/credstore.h"
#include "daemon/daemon.h"
#include "daemon/daemon_benchutil.h"
#include "daemonclient/conn.h"
#include "daemonclient/daemonclient.h"
#include "fakeserver/fakeserver.h"
#include "home/home.h"
#include "httpc/httpc.h"
#include "localapi/localapi.h"
#include "replica/outbox.h"
#include "replica/store.h"
#include "testsupport/appclient.h"
#include "testsupport/httpconn.h"
#include "testsupport/mcplines.h"
#include "testsupport/notegen.h"
#include "testsupport/notereplica.h"
#include "testsupport/tempdir.h"
#include "toolrun/toolrun.h"

namespace kavro::daemon {
namespace {

using daemonclient::Call;
using daemonclient::Conn;
using daemonclient::Dial;
using daemonclient::ListenUnix;
using daemonclient::Request;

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
  const nlohmann::json arguments = {{"query", f.query}, {"mode", "fulltext"}, {"limit", 10}};
  const base::Cancel c;
  std::vector<double> mcp_ms, cache_ms;
  const auto result = TimeToolCalls(
      state, home, f.dir.Join("session"),
      [&](int id) { return testsupport::ToolCallLine(id, "memory_search", arguments); },
      [&]() -> base::Status {
        const auto began = base::Clock::now();
        const auto searched = (*store)->cache().Search(c, f.query, f.keys, 30);
        if (!searched) return base::Fail(searched.error());
        benchmark::DoNotOptimize(searched);
        cache_ms.push_back(std::chrono::duration<double>(base::Clock::now() - began).count() *
                           1000);
        return {};
      },
      mcp_ms);
  if (!result) return state.SkipWithError(result.error().message.c_str());
  state.counters["hits"] = static_cast<double>((*result)["structuredContent"]["hits"].size());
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
    return ResidentMiB(pid_, "VmRSS:");
  }
  // Idle is the resident memory at rest, from which the peak is counted again.
  double Idle() {
    const double idle = Settled();
    idle_heap_ = HeapInUse();
    ResetPeak(pid_);
    return idle;
  }
  double Peak() const { return ResidentMiB(pid_, "VmHWM:"); }

 private:
  std::string SignInThePerson() {
    const fakeserver::IssuedTokens tokens = fake_->auth().IssueTokens({.subject = "person-1"});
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

// Request lines sent to kavrod.sock on as many connections at once, each answer read and expected
// to hold `want`, or to be busy: lines take turns in the daemon's parse budget, and one whose turn
// does not come within its request's time is answered so. `held` is what the daemon holds at once
// beside the lines, in MiB.
void SendLinesAtOnce(benchmark::State& state, const std::string& line, int connections,
                     std::string_view want, double held) {
  HostileRig rig;
  if (!rig.error().empty()) return state.SkipWithError(rig.error().c_str());
  for (auto _ : state) {
    const double idle = rig.Idle();
    std::atomic<int> answered{0}, busy{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < connections; ++i) {
      clients.emplace_back([&] {
        auto conn = Dial(rig.socket(), base::Clock::now() + seconds(10));
        if (!conn) return;
        conn->SetDeadline(base::Clock::now() + std::chrono::minutes(2));
        if (!conn->Write(line)) return;
        char buf[4096];
        auto n = conn->Read(buf, sizeof buf);
        if (!n) return;
        const std::string_view answer(buf, *n);
        if (answer.find(want) != std::string_view::npos) ++answered;
        if (answer.find(R"("code":"busy")") != std::string_view::npos) ++busy;
      });
    }
    for (std::thread& t : clients) t.join();
    if (answered.load() + busy.load() != connections) {
      return state.SkipWithError("a line got another answer");
    }
    state.counters["busy"] = busy.load();
    const double peak = rig.Peak();
    const double sent = static_cast<double>(line.size()) * connections / kMiB;
    ReportMemory(state, sent, sent + held, idle, peak, rig.Settled());
  }
}

// Ten connections to kavrod.sock at once, each sending a line one byte longer than the daemon
// takes, without a newline, and reading the answer.
void BM_DaemonMemoryUnderTenUnfinishedLines(benchmark::State& state) {
  SendLinesAtOnce(state, std::string(base::kMaxRequestLine + 1, ' '), 10, "request too long", 0);
}
BENCHMARK(BM_DaemonMemoryUnderTenUnfinishedLines)->Iterations(1)->Unit(benchmark::kMillisecond);

// Twenty connections to app.sock at once, each posting a mutation of just under 8 MiB with op, as
// the paired app posts them, and reading the answer. The daemon holds bodies within its budget,
// counting each kBodyCopies times as its bytes arrive: the bytes held at once are the budget and,
// past it, the first body held.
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
    const double held = std::min(
        base::kBodyCopies * sent,
        static_cast<double>(base::kBodyBudgetBytes + base::kBodyCopies * body.size()) / kMiB);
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

constexpr size_t kLongLineBytes = size_t{39} << 20;

// Three lines of empty objects, [{},{},...], the most values a line of its length can hold, at
// once: beside the lines, the daemon holds the values of one at a time, as many as a text may
// hold.
void BM_DaemonMemoryUnderThreeLinesOfEmptyObjects(benchmark::State& state) {
  std::string line = "[{}";
  while (line.size() < kLongLineBytes) line += ",{}";
  SendLinesAtOnce(state, line + "]\n", 3, "request too large",
                  static_cast<double>(base::kMaxJSONValues * base::kJSONValueBytes) / kMiB);
}
BENCHMARK(BM_DaemonMemoryUnderThreeLinesOfEmptyObjects)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// One line that is one long text. Ended (a "ping" carrying it), the text is held once more in the
// request read from it; never ended, it fails where the line ends and nothing more is held.
void OneLongText(benchmark::State& state, bool ended) {
  const std::string text(kLongLineBytes, 'x');
  SendLinesAtOnce(state, R"({"op":"ping","x":")" + text + (ended ? "\"}\n" : "\n"), 1,
                  ended ? "\"ok\":true" : "invalid request",
                  ended ? static_cast<double>(text.size()) / kMiB : 0);
}
void BM_DaemonMemoryUnderALongTextThatEnds(benchmark::State& state) { OneLongText(state, true); }
BENCHMARK(BM_DaemonMemoryUnderALongTextThatEnds)->Iterations(1)->Unit(benchmark::kMillisecond);
void BM_DaemonMemoryUnderALongTextThatNeverEnds(benchmark::State& state) {
  OneLongText(state, false);
}
BENCHMARK(BM_DaemonMemoryUnderALongTextThatNeverEnds)->Iterations(1)->Unit(benchmark::kMillisecond);

// The first sync of a whole account through the built daemon, beside a floor of plain SQLite
// storing the same rows.

// What /proc shows of a process.
struct ProcFigures {
  double rss_mb = 0;
  double peak_mb = 0;
  double written_mb = 0;  // bytes the process caused to be written to storage
  double cpu_s = 0;       // processor time of its threads, user and system
  // Times its threads blocked: each wake-up of a thread ends in one, while preemptions, which a
  // busy machine adds, do not count.
  int64_t switches = 0;
};

// The user and system time of a process from its /proc stat line, in seconds.
double CPUSeconds(const std::string& stat_path) {
  std::ifstream in(stat_path);
  std::string line;
  std::getline(in, line);
  // The fields after the command, which may hold spaces, end with ')'; utime and stime are the
  // 12th and 13th of them.
  std::istringstream rest(line.substr(line.rfind(')') + 1));
  std::string field;
  int64_t ticks = 0;
  for (int i = 1; i <= 13 && rest >> field; ++i) {
    if (i >= 12) ticks += std::atoll(field.c_str());
  }
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

ProcFigures ReadProc(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  ProcFigures f;
  f.rss_mb = static_cast<double>(ProcNumber(dir + "/status", "VmRSS:")) / 1024;
  f.peak_mb = static_cast<double>(ProcNumber(dir + "/status", "VmHWM:")) / 1024;
  f.written_mb = static_cast<double>(ProcNumber(dir + "/io", "write_bytes:")) / 1e6;
  f.cpu_s = CPUSeconds(dir + "/stat");
  for (const auto& task : std::filesystem::directory_iterator(dir + "/task")) {
    const std::string status = task.path().string() + "/status";
    f.switches += ProcNumber(status, "voluntary_ctxt_switches:");
  }
  return f;
}

constexpr const char* kSyncOrg = "o1";
constexpr const char* kSyncSpace = "s1";

// The floor's own figures, as its process measured them.
struct FloorFigures {
  double seconds = 0;
  double peak_mb = 0;
  double written_mb = 0;
  double db_mb = 0;
  double cpu_s = 0;
};

// One note as the floor stores it: its row's text and the columns of its notes row.
struct FloorNote {
  std::string id, text, slug, name, body;
};

// The rows of the notes (bodies of `words` words), made before the floor's clock starts: the
// server has its rows at hand too.
base::Result<std::vector<FloorNote>> FloorNotes(int notes, int words) {
  const testsupport::NoteGenerator gen(words);
  std::vector<FloorNote> out;
  out.reserve(static_cast<size_t>(notes));
  for (int i = 0; i < notes; ++i) {
    const base::json::Value row = gen.Row(i, kSyncSpace);
    auto text = base::json::Marshal(row);
    if (!text) return base::Fail(text.error());
    out.push_back({row["id"], std::move(*text), row["slug"], row["name"], row["body"]});
  }
  return out;
}

// The notes stored in plain SQLite as the replica keeps them: the rows, the notes and their
// full-text index, in one transaction, with a write-ahead log.
base::Status PlainSQLite(const std::vector<FloorNote>& notes, const std::string& path) {
  auto conn =
      base::sqlite::Conn::Open(path, base::sqlite::Mode::kReadWriteCreate, {"journal_mode(WAL)"});
  if (!conn) return base::Fail(conn.error());
  base::sqlite::Conn& db = **conn;
  const base::Cancel c;
  for (std::string_view sql : {
           "CREATE TABLE rows (org_id TEXT, model TEXT, id TEXT, data TEXT, eff TEXT, "
           "PRIMARY KEY (org_id, model, id))",
           "CREATE TABLE notes (space TEXT, slug TEXT, name TEXT, body TEXT, "
           "PRIMARY KEY (space, slug))",
           "CREATE VIRTUAL TABLE notes_fts USING fts5(name, body)",
           "BEGIN",
       }) {
    if (auto r = db.Exec(c, sql); !r) return base::Fail(r.error());
  }
  for (const FloorNote& n : notes) {
    auto st = db.Exec(c, "INSERT INTO rows VALUES (?, 'memory_note', ?, ?, ?)",
                      {kSyncOrg, n.id, n.text, n.text});
    if (!st) return base::Fail(st.error());
    st = db.Exec(c, "INSERT INTO notes VALUES (?, ?, ?, ?)", {kSyncSpace, n.slug, n.name, n.body});
    if (!st) return base::Fail(st.error());
    st = db.Exec(c, "INSERT INTO notes_fts (rowid, name, body) VALUES (?, ?, ?)",
                 {st->last_insert_id, n.name, n.body});
    if (!st) return base::Fail(st.error());
  }
  if (auto r = db.Exec(c, "COMMIT"); !r) return base::Fail(r.error());
  return {};
}

// The mean of two runs of the floor.
FloorFigures MeanOf(const FloorFigures& a, const FloorFigures& b) {
  return {.seconds = (a.seconds + b.seconds) / 2,
          .peak_mb = (a.peak_mb + b.peak_mb) / 2,
          .written_mb = (a.written_mb + b.written_mb) / 2,
          .db_mb = (a.db_mb + b.db_mb) / 2,
          .cpu_s = (a.cpu_s + b.cpu_s) / 2};
}

// Makes the rows and runs PlainSQLite on `path` in a child process of its own, so that its memory
// and writes are its own; its figures count the storing alone.
base::Result<FloorFigures> Floor(int notes, int words, const std::string& path) {
  int fds[2];
  if (::pipe(fds) != 0) return base::Fail("pipe");
  const pid_t pid = ::fork();
  if (pid < 0) return base::Fail("fork");
  if (pid == 0) {
    ::close(fds[0]);
    auto rows = FloorNotes(notes, words);
    if (!rows) ::_exit(1);
    const ProcFigures made = ReadProc(::getpid());
    const auto began = base::Clock::now();
    const base::Status st = PlainSQLite(*rows, path);
    FloorFigures f = {.seconds = std::chrono::duration<double>(base::Clock::now() - began).count()};
    const ProcFigures self = ReadProc(::getpid());
    // The peak above the rows made beforehand, which the daemon does not hold either.
    f.peak_mb = self.peak_mb - made.rss_mb;
    f.written_mb = self.written_mb - made.written_mb;
    f.cpu_s = self.cpu_s - made.cpu_s;
    f.db_mb = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
    if (st) (void)!::write(fds[1], &f, sizeof f);
    ::_exit(st ? 0 : 1);
  }
  ::close(fds[1]);
  FloorFigures f;
  const ssize_t n = ::read(fds[0], &f, sizeof f);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (n != sizeof f) return base::Fail("the floor failed");
  return f;
}

// A fake server holding the agent's account: one organisation with one memory space of `notes`
// notes (bodies of `words` words), and the agent of a home folder signed in there.
class SyncedAccount {
 public:
  explicit SyncedAccount(int notes, int words = testsupport::NoteGenerator::kBodyWords) {
    error_ = Open(notes, words);
  }
  const std::string& error() const { return error_; }

  testsupport::TempDir dir;
  const std::string home = dir.Join("home");
  std::unique_ptr<fakeserver::Server> fake;
  uint64_t body_bytes = 0;  // the JSON of the rows
  std::string access_token;

 private:
  std::string Open(int notes, int words) {
    auto started = fakeserver::Server::Start();
    if (!started) return started.error().message;
    fake = std::move(*started);
    fake->Script(
        "GET /v1/me",
        fakeserver::JSONAnswer(
            200, nlohmann::json{{"actor", {{"type", "agent"}, {"id", "ag1"}, {"name", "Agent"}}},
                                {"org_id", kSyncOrg},
                                {"account_id", "acc1"},
                                {"machine_id", "m1"},
                                {"scopes", {"memory:read", "memory:write"}},
                                {"features", {"memory"}},
                                {"orgs",
                                 {{{"id", kSyncOrg},
                                   {"slug", "me"},
                                   {"name", "Me"},
                                   {"kind", "personal"},
                                   {"role", "owner"}}}}}
                     .dump()));
    fake->sync().SetSpaces(kSyncOrg, {{kSyncSpace, "write"}});
    const std::string group = std::string("memory:") + kSyncSpace;
    fake->sync().AddChange(kSyncOrg, {.group = group,
                                      .op = "insert",
                                      .model = "memory_space",
                                      .id = kSyncSpace,
                                      .row = R"({"id":"s1","slug":"home","name":"Home",)"
                                             R"("kind":"personal","status":"active",)"
                                             R"("owner_account_id":"acc1"})"});
    const testsupport::NoteGenerator gen(words);
    for (int i = 0; i < notes; ++i) {
      const base::json::Value row = gen.Row(i, kSyncSpace);
      std::string text = base::json::Marshal(row).value_or("{}");
      body_bytes += text.size();
      fake->sync().AddChange(kSyncOrg, {.group = group,
                                        .op = "insert",
                                        .model = "memory_note",
                                        .id = row["id"],
                                        .row = std::move(text)});
    }
    auto token = SignInAgent(*fake, home, "acc1");
    if (!token) return token.error().message;
    access_token = std::move(*token);
    return "";
  }

  std::string error_;
};

// Greets the daemon's push connection as a server does, which the fake does only when asked: a
// first message makes its stream live, waiting on the push instead of polling. False when the
// stream did not go live.
bool GoLive(fakeserver::Server& fake, const std::string& socket) {
  if (!fake.push().WaitForWebSockets(1, std::chrono::seconds(30))) return false;
  const auto until = base::Clock::now() + std::chrono::seconds(30);
  while (base::Clock::now() < until) {
    fake.push().AnnounceSync(kSyncOrg);
    auto status = Call(socket, Request{.op = "sync_status"}, seconds(5));
    if (status && status->sync && (*status->sync)["streams"].size() == 1 &&
        (*status->sync)["streams"][0].value("state", "") == "live") {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// Targets beside the floor measured in the same run.
constexpr double kMaxTimeOverFloor = 1.5;
constexpr double kMaxPeakMB = 150;
constexpr double kMaxSettledMB = 60;
constexpr double kMaxWrittenOverDB = 1.5;
constexpr double kMaxIdleWakeUps = 0.2;
constexpr auto kIdleWindow = seconds(60);

// One iteration: the first sync of an account of range(0) notes of range(1) words by `kavro daemon
// run`, from the daemon's start until its stream reports the pass done (the manual time), with the
// daemon's memory 5 s later, its context switches a second while idle over 60 s, and its peak
// memory, processor time and bytes written by the end of that window. Before it and after it, in a
// process of its own, the floor: the same rows stored in plain SQLite; its figures are the mean of
// the two runs, since the speed of a shared machine drifts from one minute to the next.
void BM_FirstSync(benchmark::State& state) {
  const int notes = static_cast<int>(state.range(0));
  const int words = static_cast<int>(state.range(1));
  for (auto _ : state) {
    SyncedAccount account(notes, words);
    if (!account.error().empty()) return state.SkipWithError(account.error().c_str());
    auto floor = Floor(notes, words, account.dir.Join("floor-before.db"));
    if (!floor) return state.SkipWithError(floor.error().message.c_str());
    const std::string socket = home::SocketPath(account.home);
    const auto began = base::Clock::now();
    RunningDaemon daemon(account.home);
    if (!daemon.Ready()) return state.SkipWithError("the daemon did not answer");
    auto ping = Call(socket, Request{.op = "ping"}, seconds(5));
    if (!ping || ping->pid <= 0) return state.SkipWithError("no daemon pid");
    const pid_t pid = static_cast<pid_t>(ping->pid);
    if (!PassEnded(socket, began + std::chrono::minutes(30))) {
      return state.SkipWithError("the first sync did not end");
    }
    const auto done = base::Clock::now();
    const double took = std::chrono::duration<double>(done - began).count();
    state.SetIterationTime(took);
    const auto last_byte = account.fake->sync().BootstrapSent(kSyncOrg);
    if (!last_byte) return state.SkipWithError("no bootstrap was sent whole");
    const double after = std::chrono::duration<double>(done - *last_byte).count();
    if (!GoLive(*account.fake, socket)) return state.SkipWithError("the stream did not go live");
    std::this_thread::sleep_for(seconds(5));
    const ProcFigures settled = ReadProc(pid);
    std::this_thread::sleep_for(kIdleWindow);
    const ProcFigures idle = ReadProc(pid);
    auto floor_after = Floor(notes, words, account.dir.Join("floor-after.db"));
    if (!floor_after) return state.SkipWithError(floor_after.error().message.c_str());
    floor = MeanOf(*floor, *floor_after);
    const double db_mb =
        static_cast<double>(std::filesystem::file_size(home::CachePath(account.home))) / 1e6;
    state.counters["rows"] = notes + 1;
    state.counters["body_mb"] = static_cast<double>(account.body_bytes) / 1e6;
    state.counters["sync_s"] = took;
    state.counters["floor_s"] = floor->seconds;
    state.counters["time_over_floor"] = took / floor->seconds;
    state.counters["time_target"] = kMaxTimeOverFloor;
    // What the daemon did once the server had sent its last byte: the rows that were still to
    // keep, and the move-in.
    state.counters["after_last_byte_s"] = after;
    state.counters["after_last_byte_over_floor"] = after / floor->seconds;
    // Processor time, peak memory and bytes written as they stand after the idle window, so that
    // what the sync left to finish after its pass (copying the log back into the file) counts.
    state.counters["cpu_s"] = idle.cpu_s;
    state.counters["floor_cpu_s"] = floor->cpu_s;
    state.counters["peak_mb"] = idle.peak_mb;
    state.counters["floor_peak_mb"] = floor->peak_mb;
    state.counters["peak_target_mb"] = kMaxPeakMB;
    state.counters["settled_mb"] = settled.rss_mb;
    state.counters["settled_target_mb"] = kMaxSettledMB;
    state.counters["written_mb"] = idle.written_mb;
    state.counters["floor_written_mb"] = floor->written_mb;
    state.counters["db_mb"] = db_mb;
    state.counters["written_over_db"] = idle.written_mb / db_mb;
    // The floor commits through a write-ahead log too: each page goes to the log, then to the file.
    state.counters["floor_written_over_db"] = floor->written_mb / floor->db_mb;
    state.counters["written_target"] = kMaxWrittenOverDB;
    state.counters["idle_wakeups_s"] =
        static_cast<double>(idle.switches - settled.switches) / kIdleWindow.count();
    state.counters["idle_target_s"] = kMaxIdleWakeUps;
  }
}
// Notes of about 0.95 KB of row JSON (bodies of 120 words), and 20,000 of about 2.4 KB (370 words).
BENCHMARK(BM_FirstSync)
    ->Args({10'000, testsupport::NoteGenerator::kBodyWords})
    ->Args({100'000, testsupport::NoteGenerator::kBodyWords})
    ->Args({20'000, 370})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// The target of the round trip of memory_write into a small space, at its median.
constexpr double kMaxWriteP50Ms = 8;
constexpr int kSmallSpace = 10;

// Each iteration is one memory_write of a new note written to `kavro mcp serve` over a running
// daemon whose agent is signed in at the fake server, with range(0) notes in the space, until its
// answer line is read: the tool's whole road, the server's answer included. After it, untimed for
// the benchmark, the floor: the batch that the daemon posted, posted again straight to the server
// with the same token.
void BM_MemoryWriteThroughMCPServeAndDaemon(benchmark::State& state) {
  const int notes = static_cast<int>(state.range(0));
  SyncedAccount account(notes);
  if (!account.error().empty()) return state.SkipWithError(account.error().c_str());
  RunningDaemon daemon(account.home);
  if (auto unsynced = daemon.Synced(base::Clock::now() + std::chrono::minutes(1));
      !unsynced.empty()) {
    return state.SkipWithError(unsynced.c_str());
  }
  const std::string socket = home::SocketPath(account.home);
  if (!GoLive(*account.fake, socket)) return state.SkipWithError("the stream did not go live");
  const httpc::Client http;
  const base::Cancel c;
  std::vector<double> mcp_ms, post_ms;
  const auto result = TimeToolCalls(
      state, account.home, account.dir.Join("session"),
      [&](int id) {
        const nlohmann::json note = {{"idempotency_key", "bench-" + std::to_string(id)},
                                     {"slug", "bench-" + std::to_string(id)},
                                     {"name", "Bench note"},
                                     {"description", "A note the benchmark writes"},
                                     {"type", "project"},
                                     {"body", "Written to time the write's round trip."}};
        return testsupport::ToolCallLine(id, "memory_write", note);
      },
      [&]() -> base::Status {
        const auto posts = account.fake->RequestsTo("/v1/sync/mutate");
        if (posts.empty()) return base::Fail("nothing was posted");
        httpc::Request post{.method = "POST",
                            .url = account.fake->URL() + "/v1/sync/mutate",
                            .body = posts.back().body};
        post.headers = posts.back().headers;
        post.headers.Set("Authorization", "Bearer " + account.access_token);
        const auto direct = base::Clock::now();
        auto res = http.Do(c, post);
        if (!res) return base::Fail(res.error());
        if (auto body = res->ReadAll(1 << 20); !body) return base::Fail(body.error());
        post_ms.push_back(
            std::chrono::duration<double, std::milli>(base::Clock::now() - direct).count());
        return {};
      },
      mcp_ms);
  if (!result) return state.SkipWithError(result.error().message.c_str());
  state.counters["mcp_p50_ms"] = Percentile(mcp_ms, 0.5);
  state.counters["mcp_p95_ms"] = Percentile(mcp_ms, 0.95);
  state.counters["post_p50_ms"] = Percentile(post_ms, 0.5);
  state.counters["post_p95_ms"] = Percentile(post_ms, 0.95);
  if (notes == kSmallSpace) state.counters["p50_target_ms"] = kMaxWriteP50Ms;
}
BENCHMARK(BM_MemoryWriteThroughMCPServeAndDaemon)
    ->Arg(kSmallSpace)
    ->UseManualTime()
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemoryWriteThroughMCPServeAndDaemon)
    ->Arg(10'000)
    ->UseManualTime()
    ->Iterations(40)
    ->Unit(benchmark::kMillisecond);

// ---- A local write into spaces of growing size ----

// One memory_write of the session through kavrod.sock, as `kavro mcp serve` hands it over; fails
// unless the note is written (queued, created or accepted).
base::Status WriteThroughSocket(const std::string& socket, const std::string& session,
                                const nlohmann::json& arguments) {
  auto args = base::json::Parse(arguments.dump());
  if (!args) return base::Fail(args.error());
  daemonclient::MCPCall call{.tool = "memory_write",
                             .arguments = std::move(*args),
                             .client = "claude-code",
                             .cwd = session};
  auto answer = Call(socket, Request{.op = "mcp_call", .mcp = std::move(call)}, seconds(30));
  if (!answer) return base::Fail(answer.error());
  if (!answer->mcp_result) return base::Fail("no tool result: " + answer->error);
  auto result = toolrun::ToolResultFromJSON(*answer->mcp_result);
  if (!result) return base::Fail(result.error());
  if (result->is_error) return base::Fail(result->text);
  return {};
}

// Whether the daemon's sync engine counts itself offline.
bool Offline(const std::string& socket) {
  auto status = Call(socket, Request{.op = "sync_status"}, seconds(5));
  return status && status->sync && !(*status->sync).value("online", true);
}

// The floor of one write into a memory index of `entries` lines, in milliseconds: plain SQLite on
// the notes cache's own tables (opened as the replica opens them) moving the later half of the
// entries one place on and inserting a line in the gap, in one transaction; the median of a few.
base::Result<double> IndexFloorMs(int entries, const std::string& path) {
  auto opened = cache::OpenWrite(path);
  if (!opened) return base::Fail(opened.error());
  const std::shared_ptr<base::sqlite::Pool> pool = opened->db.SQL();
  const base::Cancel c;
  const testsupport::NoteGenerator gen;
  std::vector<cache::IndexEntry> lines;
  for (int i = 0; i < entries; ++i) {
    const testsupport::GeneratedNote n = gen.Note(i);
    lines.push_back({n.slug, n.name, n.description, "", i});
  }
  auto st = pool->Write(
      c, [&](base::sqlite::Tx& tx) { return cache::InsertIndexEntries(c, tx, "personal", lines); });
  if (!st) return base::Fail(st.error());
  std::vector<double> ms;
  for (int k = 0; k < 15; ++k) {
    const auto began = base::Clock::now();
    st = pool->Write(c, [&](base::sqlite::Tx& tx) -> base::Status {
      auto moved = tx.Exec(c,
                           "UPDATE index_entries SET position = position + 1 "
                           "WHERE space = 'personal' AND section = '' AND position >= ?",
                           {entries / 2});
      if (!moved) return base::Fail(moved.error());
      return cache::InsertIndexEntry(c, tx, "personal",
                                     {"floor-" + std::to_string(k), "Floor", "", "", entries / 2});
    });
    if (!st) return base::Fail(st.error());
    ms.push_back(std::chrono::duration<double, std::milli>(base::Clock::now() - began).count());
  }
  (void)opened->db.Close();
  return Percentile(ms, 0.5);
}

// The median of the smallest space, which the larger ones are measured against.
double small_space_write_p50_ms = 0;
constexpr int kSmallWriteSpace = 100;
// How much slower a write into 20,000 notes may be than one into the small space, at the median.
constexpr double kMaxWriteOverSmall = 4;
constexpr int kTargetWriteSpace = 20'000;

// Each iteration is one memory_write of a new note straight to kavrod.sock, answered "queued"
// after the daemon's own work alone (its queue entry, the note laid over its row, projected into
// the notes cache and placed in its space's memory index): the daemon signed in and synced a space
// of range(0) notes, then the server stopped. The note's name falls anywhere among those of the
// space, as an agent's would. Beside it: the floor (IndexFloorMs), what the stored form of the
// memory index costs such a write at least.
void BM_LocalMemoryWrite(benchmark::State& state) {
  const int notes = static_cast<int>(state.range(0));
  SyncedAccount account(notes);
  if (!account.error().empty()) return state.SkipWithError(account.error().c_str());
  auto floor = IndexFloorMs(notes, account.dir.Join("floor.db"));
  if (!floor) return state.SkipWithError(floor.error().message.c_str());
  RunningDaemon daemon(account.home);
  if (auto unsynced = daemon.Synced(base::Clock::now() + std::chrono::minutes(30));
      !unsynced.empty()) {
    return state.SkipWithError(unsynced.c_str());
  }
  const std::string socket = home::SocketPath(account.home);
  account.fake->Stop();
  const std::string session = account.dir.Join("session");
  (void)::mkdir(session.c_str(), 0700);
  const testsupport::NoteGenerator gen;
  int k = 0;
  const auto write = [&] {
    // Names of the generator's notes beyond the space's, spread over its index.
    const testsupport::GeneratedNote n = gen.Note(notes + ++k);
    return WriteThroughSocket(socket, session,
                              {{"slug", "local-" + std::to_string(k)},
                               {"name", n.name},
                               {"description", n.description},
                               {"type", "project"},
                               {"body", n.body}});
  };
  // The first writes wait for the server while the engine still counts itself online.
  const auto offline_by = base::Clock::now() + std::chrono::minutes(2);
  while (!Offline(socket)) {
    if (auto st = write(); !st) return state.SkipWithError(st.error().message.c_str());
    if (base::Clock::now() > offline_by) return state.SkipWithError("the daemon stayed online");
  }
  std::vector<double> ms;
  for (auto _ : state) {
    const auto sent = base::Clock::now();
    if (auto st = write(); !st) return state.SkipWithError(st.error().message.c_str());
    const std::chrono::duration<double> took = base::Clock::now() - sent;
    state.SetIterationTime(took.count());
    ms.push_back(took.count() * 1000);
  }
  const double p50 = Percentile(ms, 0.5);
  state.counters["p50_ms"] = p50;
  state.counters["p95_ms"] = Percentile(ms, 0.95);
  state.counters["floor_ms"] = *floor;
  if (notes == kSmallWriteSpace) small_space_write_p50_ms = p50;
  if (notes > kSmallWriteSpace && small_space_write_p50_ms > 0) {
    state.counters["p50_over_small"] = p50 / small_space_write_p50_ms;
    if (notes == kTargetWriteSpace) state.counters["over_small_target"] = kMaxWriteOverSmall;
  }
}
BENCHMARK(BM_LocalMemoryWrite)
    ->Arg(kSmallWriteSpace)
    ->Arg(kTargetWriteSpace)
    ->Arg(100'000)
    ->Iterations(60)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// ---- Writes while the server is down, beside a long queue ----

// The queue of writes made during a long outage, and how much more a write made then may cost
// than one into an empty queue, at the median and in the daemon's processor time.
constexpr int kLongQueue = 3000;
constexpr double kMaxWriteOverEmptyQueue = 2;
// The figures of the empty queue, which the long one is measured against.
double empty_queue_write_p50_ms = 0;
double empty_queue_cpu_ms = 0;

// A note of the agent's space, the k-th, as the daemon's writers queue it.
replica::NewMutation QueuedNote(int k) {
  const std::string slug = "queued-" + std::to_string(k);
  return {.principal = std::string(replica::kAgent),
          .org_id = kSyncOrg,
          .model = "memory_note",
          .op = "insert",
          .data = base::json::Value{{"space_id", kSyncSpace},
                                    {"slug", slug},
                                    {"name", "Queued " + std::to_string(k)},
                                    {"description", "Written while the server was down"},
                                    {"type", "project"},
                                    {"body", "Made while every request failed."}},
          .via = "mcp"};
}

// An issue of the agent's organisation, the k-th: a write of the outage that leaves the space the
// notes go to as it is.
replica::NewMutation QueuedIssue(int k) {
  return {.principal = std::string(replica::kAgent),
          .org_id = kSyncOrg,
          .model = "issue",
          .op = "insert",
          .data = base::json::Value{{"title", "Queued " + std::to_string(k)}},
          .via = "mcp"};
}

// Queues the note through the daemon's "enqueue", answered as soon as it is queued.
base::Status EnqueueThroughSocket(const std::string& socket, replica::NewMutation m) {
  daemonclient::EnqueueRequest e{
      .org_id = m.org_id, .model = m.model, .op = m.op, .data = std::move(m.data), .via = m.via};
  auto answer = Call(socket, Request{.op = "enqueue", .enqueue = std::move(e)}, seconds(30));
  if (!answer) return base::Fail(answer.error());
  if (!answer->mutation) return base::Fail("not queued: " + answer->error);
  return {};
}

// Each iteration is one note written through the daemon's socket while the server answers every
// request with 500, as a long outage does, with range(0) writes of that outage already unsent in
// the queue (queued by another process into the same file): its round trip (p50_ms, p95_ms), and,
// over all the writes, the daemon's processor time (cpu_ms_per_write, which counts what each
// write sets off in the send loop) and the posts the server got (posts_per_write), which keep
// their back-off. The unsent writes are the tracker's, so that the space the notes go to is as
// small either way: a space's own size costs a note its share of the memory index
// (BM_LocalMemoryWrite), with or without a queue. The long queue's figures beside the empty
// one's: within kMaxWriteOverEmptyQueue.
void BM_WriteBesideUnsentWrites(benchmark::State& state) {
  const int unsent = static_cast<int>(state.range(0));
  SyncedAccount account(kSmallSpace);
  if (!account.error().empty()) return state.SkipWithError(account.error().c_str());
  RunningDaemon daemon(account.home);
  if (auto unsynced = daemon.Synced(base::Clock::now() + std::chrono::minutes(1));
      !unsynced.empty()) {
    return state.SkipWithError(unsynced.c_str());
  }
  const std::string socket = home::SocketPath(account.home);
  auto ping = Call(socket, Request{.op = "ping"}, seconds(5));
  if (!ping || ping->pid <= 0) return state.SkipWithError("no daemon pid");
  const pid_t pid = static_cast<pid_t>(ping->pid);
  account.fake->Outage(fakeserver::JSONAnswer(500, R"({"code":"internal_error"})"));
  {
    auto store = replica::Open(home::CachePath(account.home));
    if (!store) return state.SkipWithError(store.error().message.c_str());
    for (int k = 0; k < unsent; ++k) {
      if (auto queued = (*store)->outbox().Enqueue(base::Cancel(), QueuedIssue(k)); !queued) {
        return state.SkipWithError(queued.error().message.c_str());
      }
    }
    (void)(*store)->Close();
  }
  int k = unsent;
  // The first writes set the send loop going through the queue, as the outage's first minutes
  // did.
  for (int i = 0; i < 20; ++i) {
    if (auto st = EnqueueThroughSocket(socket, QueuedNote(k++)); !st) {
      return state.SkipWithError(st.error().message.c_str());
    }
  }
  std::this_thread::sleep_for(seconds(2));
  const double cpu_before = ReadProc(pid).cpu_s;
  const size_t posts_before = account.fake->RequestsTo("/v1/sync/mutate").size();
  std::vector<double> ms;
  for (auto _ : state) {
    const auto sent = base::Clock::now();
    if (auto st = EnqueueThroughSocket(socket, QueuedNote(k++)); !st) {
      return state.SkipWithError(st.error().message.c_str());
    }
    const std::chrono::duration<double> took = base::Clock::now() - sent;
    state.SetIterationTime(took.count());
    ms.push_back(took.count() * 1000);
  }
  // What the last writes set off.
  std::this_thread::sleep_for(seconds(1));
  const double writes = static_cast<double>(ms.size());
  const double cpu_ms = (ReadProc(pid).cpu_s - cpu_before) * 1000 / writes;
  const double posts =
      static_cast<double>(account.fake->RequestsTo("/v1/sync/mutate").size() - posts_before);
  const double p50 = Percentile(ms, 0.5);
  state.counters["unsent"] = unsent;
  state.counters["p50_ms"] = p50;
  state.counters["p95_ms"] = Percentile(ms, 0.95);
  state.counters["cpu_ms_per_write"] = cpu_ms;
  state.counters["posts_per_write"] = posts / writes;
  if (unsent == 0) {
    empty_queue_write_p50_ms = p50;
    empty_queue_cpu_ms = cpu_ms;
  } else if (empty_queue_write_p50_ms > 0 && empty_queue_cpu_ms > 0) {
    state.counters["p50_over_empty"] = p50 / empty_queue_write_p50_ms;
    state.counters["cpu_over_empty"] = cpu_ms / empty_queue_cpu_ms;
    state.counters["over_empty_target"] = kMaxWriteOverEmptyQueue;
  }
}
BENCHMARK(BM_WriteBesideUnsentWrites)
    ->Arg(0)
    ->Arg(kLongQueue)
    ->Iterations(200)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The pings timed in each state of BM_PingBesideALargeLine.
constexpr int kPingsTimed = 200;

// The large lines read while the pings beside them run, at least.
constexpr int kLargeLinesBeside = 5;

// Times pings through Call, kPingsTimed of them and more until more() is false, in milliseconds;
// empty when one fails.
std::vector<double> TimePings(const std::string& socket, const std::function<bool()>& more) {
  std::vector<double> ms;
  for (int i = 0; i < kPingsTimed || more(); ++i) {
    const auto start = base::Clock::now();
    if (!Call(socket, Request{.op = "ping"}, seconds(30))) return {};
    ms.push_back(std::chrono::duration<double, std::milli>(base::Clock::now() - start).count());
  }
  return ms;
}

// A ping's round trip to the release daemon while another connection's line of 27 MiB (an
// attachment_add call that carries a file of 20 MiB as base64) is being read and parsed, those
// lines sent one after another until kLargeLinesBeside of them were answered, beside the ping
// alone: a large line must not make a small request wait.
void BM_PingBesideALargeLine(benchmark::State& state) {
  testsupport::TempDir home;
  RunningDaemon daemon(home.path());
  if (!daemon.Ready()) return state.SkipWithError("the daemon did not answer");
  const std::string socket = home::SocketPath(home.path());
  const std::string line =
      R"({"op":"mcp_call","mcp":{"tool":"attachment_add","arguments":{"path":"/tmp/f.bin"},)"
      R"("files":{"/tmp/f.bin":")" +
      std::string((size_t{20} << 20) / 3 * 4, 'A') + "\"}}}\n";
  for (auto _ : state) {
    const std::vector<double> alone = TimePings(socket, [] { return false; });
    std::atomic<bool> done{false};
    std::atomic<int> lines{0};
    std::thread sender([&] {
      while (!done.load()) {
        auto conn = Dial(socket, base::Clock::now() + seconds(10));
        if (!conn) continue;
        conn->SetDeadline(base::Clock::now() + seconds(60));
        if (!conn->Write(line)) continue;
        char buf[4096];
        if (auto n = conn->Read(buf, sizeof buf); n && *n > 0) ++lines;
      }
    });
    const std::vector<double> beside =
        TimePings(socket, [&] { return lines.load() < kLargeLinesBeside; });
    done.store(true);
    sender.join();
    if (alone.empty() || beside.empty()) return state.SkipWithError("a ping failed");
    state.SetIterationTime(std::accumulate(beside.begin(), beside.end(), 0.0) / 1000);
    state.counters["alone_p50_ms"] = Percentile(alone, 0.5);
    state.counters["alone_p95_ms"] = Percentile(alone, 0.95);
    state.counters["beside_p50_ms"] = Percentile(beside, 0.5);
    state.counters["beside_p95_ms"] = Percentile(beside, 0.95);
    state.counters["beside_max_ms"] = Percentile(beside, 1);
    state.counters["large_lines"] = lines.load();
  }
}
BENCHMARK(BM_PingBesideALargeLine)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kavro::daemon
