// Applying one page of server rows in one write transaction, as a sync stream does: tracker
// issues, and memory notes, for which the recompute also projects every note into the notes cache
// and its full-text index and rebuilds the space's memory index.
#include <benchmark/benchmark.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "replica/store.h"
#include "replica/tx.h"
#include "testsupport/tempdir.h"

namespace kavro::replica {
namespace {

constexpr const char* kOrg = "org-1";

// A store in a temporary folder whose published events are dropped after each page.
class PageBench {
 public:
  explicit PageBench(benchmark::State& state) : state_(state) {
    auto opened = Open(dir_.Join("cache.db"));
    if (!opened) {
      state.SkipWithError(opened.error().message.c_str());
      return;
    }
    store_ = std::move(*opened);
    sub_ = store_->bus().Subscribe(0);
  }

  bool ok() const { return store_ != nullptr; }

  // Stores `rows` of `model` in group `grp` and moves the cursor past them, in one transaction;
  // false (and the benchmark skipped) on a failure.
  bool Apply(const std::string& grp, const std::string& model,
             const std::vector<base::json::Value>& rows) {
    auto st = store_->Update(base::Cancel(), [&](Tx& tx) -> base::Status {
      for (const auto& row : rows) {
        if (auto ok = tx.PutServerRow("agent", kOrg, grp, model, row, ++sync_id_); !ok) return ok;
      }
      return tx.SetCursor("agent", kOrg, sync_id_);
    });
    while (sub_.ch->TryRecv()) {
    }
    if (!st) state_.SkipWithError(st.error().message.c_str());
    return bool(st);
  }

 private:
  benchmark::State& state_;
  testsupport::TempDir dir_;
  std::unique_ptr<Store> store_;
  Subscription sub_;
  int64_t sync_id_ = 0;
};

void BM_ApplyServerPage(benchmark::State& state) {
  PageBench bench(state);
  if (!bench.ok()) return;
  const int page = static_cast<int>(state.range(0));
  std::vector<base::json::Value> rows;
  for (int i = 0; i < page; ++i) {
    rows.push_back({{"id", "issue-" + std::to_string(i)},
                    {"title", "Issue number " + std::to_string(i)},
                    {"state_id", "s1"},
                    {"labels", {"a", "b"}},
                    {"version", i}});
  }
  for (auto _ : state) {
    if (!bench.Apply("project:p1", "issue", rows)) return;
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
  PageBench bench(state);
  if (!bench.ok()) return;
  const int page = static_cast<int>(state.range(0));
  const std::vector<base::json::Value> space = {
      {{"id", "space-1"}, {"slug", "team"}, {"status", "active"}}};
  if (!bench.Apply("memory:space-1", "memory_space", space)) return;
  int round = 0;
  for (auto _ : state) {
    if (!bench.Apply("memory:space-1", "memory_note", MemoryNotes(page, ++round))) return;
  }
  state.SetItemsProcessed(state.iterations() * page);
}
BENCHMARK(BM_ApplyMemoryPage)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kavro::replica
