// Applying one page of server rows in one write transaction, as a sync stream does: tracker
// issues, and memory notes, for which the recompute also projects every note into the notes cache
// and its full-text index and rebuilds the space's memory index.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "replica/store.h"
#include "replica/tx.h"
#include "testsupport/tempdir.h"

namespace kavro::replica {
namespace {

constexpr const char* kOrg = "org-1";

// Stores `rows` of `model` in group `grp` and moves the cursor past them, in one transaction;
// then drops the events it published.
base::Status ApplyPage(Store& store, Subscription& sub, const std::string& grp,
                       const std::string& model, const std::vector<base::json::Value>& rows,
                       int64_t& sync_id) {
  auto st = store.Update(base::Cancel(), [&](Tx& tx) -> base::Status {
    for (const auto& row : rows) {
      if (auto ok = tx.PutServerRow("agent", kOrg, grp, model, row, ++sync_id); !ok) return ok;
    }
    return tx.SetCursor("agent", kOrg, sync_id);
  });
  while (sub.ch->TryRecv()) {
  }
  return st;
}

void BM_ApplyServerPage(benchmark::State& state) {
  testsupport::TempDir dir;
  auto opened = Open(dir.Join("cache.db"));
  if (!opened) return state.SkipWithError(opened.error().message.c_str());
  Store& store = **opened;
  auto sub = store.bus().Subscribe(0);
  const int page = static_cast<int>(state.range(0));
  std::vector<base::json::Value> rows;
  for (int i = 0; i < page; ++i) {
    rows.push_back({{"id", "issue-" + std::to_string(i)},
                    {"title", "Issue number " + std::to_string(i)},
                    {"state_id", "s1"},
                    {"labels", {"a", "b"}},
                    {"version", i}});
  }
  int64_t sync_id = 0;
  for (auto _ : state) {
    if (auto st = ApplyPage(store, sub, "project:p1", "issue", rows, sync_id); !st) {
      return state.SkipWithError(st.error().message.c_str());
    }
  }
  state.SetItemsProcessed(state.iterations() * page);
}
BENCHMARK(BM_ApplyServerPage)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

// Every round changes each note's body, so every note is projected again.
std::vector<base::json::Value> MemoryNotes(int page, int round) {
  std::vector<base::json::Value> notes;
  for (int i = 0; i < page; ++i) {
    notes.push_back(
        {{"id", "note-" + std::to_string(i)},
         {"space_id", "space-1"},
         {"slug", "note-" + std::to_string(i)},
         {"name", "Note " + std::to_string(i)},
         {"description", "What note " + std::to_string(i) + " is about"},
         {"status", "active"},
         {"body", "Round " + std::to_string(round) + ": deploy with make, then check the logs."},
         {"index", {{"section", "Section " + std::to_string(i % 7)}, {"order", i}}},
         {"content_hash", "sha256:0123"},
         {"updated_by", {{"type", "agent"}}}});
  }
  return notes;
}

void BM_ApplyMemoryPage(benchmark::State& state) {
  testsupport::TempDir dir;
  auto opened = Open(dir.Join("cache.db"));
  if (!opened) return state.SkipWithError(opened.error().message.c_str());
  Store& store = **opened;
  auto sub = store.bus().Subscribe(0);
  const int page = static_cast<int>(state.range(0));
  int64_t sync_id = 0;
  const std::vector<base::json::Value> space = {
      {{"id", "space-1"}, {"slug", "team"}, {"status", "active"}}};
  if (auto st = ApplyPage(store, sub, "memory:space-1", "memory_space", space, sync_id); !st) {
    return state.SkipWithError(st.error().message.c_str());
  }
  int round = 0;
  for (auto _ : state) {
    auto notes = MemoryNotes(page, ++round);
    if (auto st = ApplyPage(store, sub, "memory:space-1", "memory_note", notes, sync_id); !st) {
      return state.SkipWithError(st.error().message.c_str());
    }
  }
  state.SetItemsProcessed(state.iterations() * page);
}
BENCHMARK(BM_ApplyMemoryPage)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kavro::replica
