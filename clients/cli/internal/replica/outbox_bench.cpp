// Draining a queue of a few thousand entries as the send loop does: batches of up to 500 items,
// each answered by the server's results in one transaction.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "replica/batch.h"
#include "replica/outbox.h"
#include "replica/store.h"
#include "testsupport/tempdir.h"

namespace kavro::replica {
namespace {

// The agent's request in the organisation "org-1".
NewMutation AgentRequest() {
  NewMutation m;
  m.principal = "agent";
  m.org_id = "org-1";
  m.via = "mcp";
  return m;
}

// The i-th of a queue of edits: every third an edit of a note that an earlier entry also edits
// (so folding has work), the rest issue updates of distinct issues.
NewMutation Edit(int i) {
  NewMutation m = AgentRequest();
  m.op = "update";
  if (i % 3 == 0) {
    m.model = "memory_note";
    m.id = "note-" + std::to_string(i % 300);
    m.base_version = 1;
    m.data = base::json::Value{{"body", "text " + std::to_string(i)}};
  } else {
    m.model = "issue";
    m.id = "issue-" + std::to_string(i);
    m.data = base::json::Value{{"title", "Issue " + std::to_string(i)}, {"priority", i % 4}};
  }
  return m;
}

// The i-th of a queue of writes made offline: every third creates an issue, the two after it
// comment on that issue, which the server must have first.
NewMutation Create(int i) {
  NewMutation m = AgentRequest();
  m.op = "insert";
  const std::string issue = "issue-" + std::to_string(i - i % 3);
  if (i % 3 == 0) {
    m.model = "issue";
    m.id = issue;
    m.data = base::json::Value{{"title", "Issue " + std::to_string(i)}};
  } else {
    m.model = "comment";
    m.id = "comment-" + std::to_string(i);
    m.data = base::json::Value{{"issue_id", issue}, {"body", "Comment " + std::to_string(i)}};
  }
  return m;
}

// Fills the queue with n requests, the i-th made by `request`.
base::Status Fill(Store& store, int n, NewMutation (*request)(int)) {
  base::Cancel c;
  for (int i = 0; i < n; ++i) {
    if (auto st = store.outbox().Enqueue(c, request(i)); !st) return base::Fail(st.error());
  }
  return {};
}

// Drains a queue of requests made by `request`, as the send loop does.
void DrainQueue(benchmark::State& state, NewMutation (*request)(int)) {
  const int n = static_cast<int>(state.range(0));
  base::Cancel c;
  int64_t items = 0;
  for (auto _ : state) {
    state.PauseTiming();
    testsupport::TempDir dir;
    auto opened = Open(dir.Join("cache.db"));
    if (!opened) {
      state.SkipWithError(opened.error().message.c_str());
      return;
    }
    Store& store = **opened;
    if (auto st = Fill(store, n, request); !st) {
      state.SkipWithError(st.error().message.c_str());
      return;
    }
    const std::string account = store.Identity(c).Account("agent");
    state.ResumeTiming();
    int64_t sync_id = 0;
    while (true) {
      auto batch =
          store.outbox().NextBatch(c, "agent", account, "org-1", kMaxBatchItems, kMaxBatchBytes);
      if (!batch) {
        state.SkipWithError(batch.error().message.c_str());
        return;
      }
      if (!*batch) break;
      std::vector<MutationResult> results;
      for (const Mutation& m : (*batch)->items) {
        MutationResult r;
        r.client_mutation_id = m.cmid;
        r.status = "applied";
        r.sync_id = ++sync_id;
        results.push_back(std::move(r));
      }
      items += static_cast<int64_t>(results.size());
      if (auto st = store.outbox().ApplyResults(c, **batch, results); !st) {
        state.SkipWithError(st.error().message.c_str());
        return;
      }
    }
    state.PauseTiming();
    (void)store.Close();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(items);
}

void BM_DrainQueue(benchmark::State& state) { DrainQueue(state, Edit); }
BENCHMARK(BM_DrainQueue)->Arg(3000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_DrainQueueOfCreates(benchmark::State& state) { DrainQueue(state, Create); }
BENCHMARK(BM_DrainQueueOfCreates)->Arg(3000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace kavro::replica
