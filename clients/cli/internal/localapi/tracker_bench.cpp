// The app's issue list over the socket: GET /v1/issues on a project of 1,000 issues with a filter
// that keeps a tenth of them, the snapshot built afresh for the request. Target: median (counter
// "p50_ms") under 20 ms. BM_IssueListRawWork does the same work without the socket and HTTP:
// snapshot, filter, order and the JSON of the page.
#include <benchmark/benchmark.h>

#include "localapi/localapi_benchutil.h"
#include "replica/store.h"
#include "replica/tx.h"
#include "testsupport/appclient.h"
#include "testsupport/tempdir.h"
#include "tracker/filter.h"
#include "trackview/trackview.h"

namespace kavro::localapi {
namespace {

// The count also fixes which keys match: i runs from 0 to 999 and each i divisible by 10 is in
// Doing, so the filter keeps 100 issues, APP-1, APP-11 and so on up to APP-991.
constexpr int kIssues = 1000;
constexpr std::string_view kFilter = "state:Doing";  // one issue in ten

// A replica with one project of 1,000 issues, and the API served over it, paired.
class IssueBench {
 public:
  IssueBench() : store_(std::move(*replica::Open(tmp_.Join("cache.db")))) {
    (void)store_->SetOrgs(c_, {{.id = "o1", .slug = "one", .name = "One", .role = "member"}});
    (void)store_->Update(c_, [](replica::Tx& tx) -> base::Status { return Fill(tx); });
    api_ = std::make_unique<PairedAPI>(Options{.home = tmp_.Join("home"), .store = store_.get()});
  }

  replica::Store& store() { return *store_; }
  const std::string& socket() const { return api_->socket(); }
  const std::string& key() const { return api_->key(); }

 private:
  static base::Status Fill(replica::Tx& tx) {
    const auto put = [&tx](std::string_view model, const base::json::Value& row) {
      return tx.PutServerRow("human", "o1", "project:p1", model, row, 1);
    };
    if (auto st = put("project", {{"id", "p1"}, {"slug", "app"}, {"key", "APP"}, {"name", "App"}});
        !st) {
      return st;
    }
    // The columns are id, name and category. The filter names the second state by its name, while
    // the issues point to it by its id, "doing".
    const char* states[][3] = {{"todo", "Todo", "unstarted"}, {"doing", "Doing", "started"}};
    for (const auto& s : states) {
      base::json::Value row = {
          {"id", s[0]}, {"project_id", "p1"}, {"name", s[1]}, {"category", s[2]}};
      if (auto st = put("workflow_state", row); !st) return st;
    }
    for (int i = 0; i < kIssues; ++i) {
      // Starting at 100000 keeps the ids equally long, so their text order is also their numeric
      // order. For i = 990 the row is i100990 with key APP-991 in state doing, the last one the
      // filter keeps.
      base::json::Value row = {{"id", "i" + std::to_string(100000 + i)},
                               {"project_id", "p1"},
                               {"key", "APP-" + std::to_string(i + 1)},
                               {"number", i + 1},
                               {"title", "Issue number " + std::to_string(i + 1)},
                               {"description", std::string(400, 'd')},
                               {"sort_order", i},
                               {"state_id", i % 10 == 0 ? "doing" : "todo"}};
      if (auto st = put("issue", row); !st) return st;
    }
    return {};
  }

  // The order of the members matters. The store is opened under tmp_ and the API holds a raw
  // pointer to the store, so destruction in reverse order ends the API first, then the store, then
  // the directory.
  testsupport::TempDir tmp_;
  base::Cancel c_;
  std::unique_ptr<replica::Store> store_;
  std::unique_ptr<PairedAPI> api_;
};

// Uses the steady clock, which a change of the system time does not move, and keeps fractions of a
// millisecond.
double MillisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// The replica, the server and the client are set up before the loop, so p50_ms covers just the
// request and its answer. The sample is taken before the body is checked, which keeps the search
// through the text out of it.
void BM_IssueListOverSocket(benchmark::State& state) {
  IssueBench bench;
  testsupport::AppClient client(bench.socket(), bench.key());
  const std::string target = "/v1/issues?project_id=p1&filter=" + std::string(kFilter);
  std::vector<double> millis;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto answer = client.Do("GET", target);
    millis.push_back(MillisSince(start));
    // APP-991 is the last match in manual order. All 100 matches fit in the default page of 500,
    // so finding it shows that the whole list came back.
    if (!answer || answer->status != 200 || answer->body.find("APP-991") == std::string::npos) {
      state.SkipWithError("GET /v1/issues failed");
    }
  }
  state.counters["p50_ms"] = Median(std::move(millis));
}
BENCHMARK(BM_IssueListOverSocket)->Unit(benchmark::kMillisecond);

void BM_IssueListRawWork(benchmark::State& state) {
  IssueBench bench;
  const base::Cancel c;
  // Parsed once, ahead of the timing, whereas HandleIssues parses the filter on each request. That
  // small cost therefore counts towards the socket benchmark alone.
  const std::optional<tracker::FilterTree> tree = *tracker::ParseFilter(kFilter);
  std::vector<double> millis;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    base::Result<trackview::Snapshot> s = trackview::Load(c, bench.store());
    if (!s) {
      state.SkipWithError("the snapshot did not load");
      return;
    }
    // The list holds pointers, not copies, so the snapshot stays in scope until the JSON has been
    // written.
    std::vector<const trackview::Issue*> issues =
        s->Filter(tree, *s->ResolveProject("p1"), false, base::Now());
    // These are the order and direction HandleIssues falls back to when a request names neither,
    // as in the socket benchmark.
    trackview::SortIssues(issues, "manual", "asc");
    base::json::Value items = base::json::Value::array();
    for (const trackview::Issue* issue : issues) items.push_back(trackview::IssueItem(*s, *issue));
    // Nothing reads the text, so without DoNotOptimize the compiler might drop the work being
    // measured.
    benchmark::DoNotOptimize(base::json::Value{{"items", std::move(items)}}.dump());
    millis.push_back(MillisSince(start));
  }
  state.counters["p50_ms"] = Median(std::move(millis));
}
BENCHMARK(BM_IssueListRawWork)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kavro::localapi
