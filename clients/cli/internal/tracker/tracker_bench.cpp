/*
 * Measures the filter language: one benchmark parses a fixed query, the other parses it and
 * matches the tree against a made-up list of issues. The issues are computed from their index and
 * the context's clock is fixed, so passes over one input size do the same work. The second
 * benchmark builds its issues before the timed loop but parses inside it.
 */
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/timefmt.h"
#include "tracker/filter.h"
#include "tracker/match.h"

namespace kavro::tracker {
namespace {

constexpr const char* kFilter =
    "is:open assignee:me label:bug,ui due:<+7d (login OR \"sign in\" OR вход) -priority:low";

// Several fields cycle with periods of their own, so their combinations vary. Issue 7, for
// example, is Done, assigned to u1 and carries both Bug and UI.
std::vector<Issue> MakeIssues(int n) {
  std::vector<State> states = {{"s1", "Backlog", "backlog", 0, false},
                               {"s2", "Todo", "unstarted", 1, true},
                               {"s3", "In Progress", "started", 2, false},
                               {"s4", "Done", "completed", 3, false}};
  const char* titles[] = {"Login page is slow", "Sign in fails on Safari", "Вход через почту",
                          "Export to CSV", "Dark mode colours"};
  std::vector<Issue> issues(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    Issue& is = issues[static_cast<size_t>(i)];
    is.id = "i-" + std::to_string(i);
    is.key = "ABC-" + std::to_string(i);
    is.project = {"ABC", "app", "acme/app", "p-1"};
    is.states = states;
    is.state = states[static_cast<size_t>(i % 4)];
    if (i % 3 != 0) is.assignee = Person{i % 2 ? "u1" : "u2", ""};
    is.priority = i % 5;
    if (i % 2) is.labels = {{"l-bug", "Bug"}};
    if (i % 7 == 0) is.labels.push_back({"l-ui", "UI"});
    // The day runs from 10 to 24, so it needs no zero padding.
    is.due_date = "2025-03-" + std::to_string(10 + i % 15);
    is.created_at = "2025-03-01T08:00:00Z";
    is.title = titles[i % 5];
    is.description = "Steps to reproduce: open the page, wait, see the spinner.";
  }
  return issues;
}

void BM_ParseFilter(benchmark::State& state) {
  for (auto _ : state) {
    auto tree = ParseFilter(kFilter);
    benchmark::DoNotOptimize(tree);
  }
}
BENCHMARK(BM_ParseFilter);

void BM_ParseAndMatch(benchmark::State& state) {
  std::vector<Issue> issues = MakeIssues(static_cast<int>(state.range(0)));
  Context ctx;
  ctx.me_id = "u1";
  ctx.now = base::ParseRFC3339("2025-03-10T12:00:00Z")->instant;
  size_t matched = 0;
  for (auto _ : state) {
    auto tree = ParseFilter(kFilter);
    // Reset on each pass, so that the counter reported below holds the matches of one pass.
    matched = 0;
    for (const Issue& issue : issues) matched += Match(*tree, issue, ctx) ? 1 : 0;
    benchmark::DoNotOptimize(matched);
  }
  state.counters["matched"] = static_cast<double>(matched);
  // Counts issues and not passes, so the two sizes can be compared by items per second.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ParseAndMatch)->Arg(1000)->Arg(5000);

}  // namespace
}  // namespace kavro::tracker
