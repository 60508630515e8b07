// Applying one page of memory rows in one write transaction, with the recompute projecting every
// note into the notes cache and its full-text index and rebuilding the space's memory index.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "replica/store.h"
#include "replica/tx.h"
#include "testsupport/tempdir.h"

namespace kavro::replica {
namespace {

void BM_ApplyMemoryPage(benchmark::State& state) {
  // Declared before the store, so it is destroyed after the store whose file lies in it.
  testsupport::TempDir dir;
  auto opened = Open(dir.Join("cache.db"));
  if (!opened) {
    state.SkipWithError(opened.error().message.c_str());
    return;
  }
  Store& store = **opened;
  base::Cancel c;
  auto sub = store.bus().Subscribe(0);
  const int page = static_cast<int>(state.range(0));
  // Runs on across all transactions: the space takes 1, then with a page of 100 the first round
  // takes 2 to 101 and the second 102 to 201.
  int64_t sync_id = 0;
  // The space the notes refer to is stored before the loop, so its cost stays out of the timing.
  auto st = store.Update(c, [&](Tx& tx) {
    return tx.PutServerRow("agent", "org-1", "memory:space-1", "memory_space",
                           {{"id", "space-1"}, {"slug", "team"}, {"status", "active"}}, ++sync_id);
  });
  if (!st) {
    state.SkipWithError(st.error().message.c_str());
    return;
  }
  int round = 0;
  for (auto _ : state) {
    // The round goes into each body, so the same note ids arrive with changed text every time
    // instead of repeating the stored rows.
    ++round;
    st = store.Update(c, [&](Tx& tx) -> base::Status {
      for (int i = 0; i < page; ++i) {
        base::json::Value note = {
            {"id", "note-" + std::to_string(i)},
            {"space_id", "space-1"},
            {"slug", "note-" + std::to_string(i)},
            {"name", "Note " + std::to_string(i)},
            {"description", "What note " + std::to_string(i) + " is about"},
            {"status", "active"},
            {"body", "Round " + std::to_string(round) + ": deploy with make, then check the logs."},
            {"index", {{"section", "Section " + std::to_string(i % 7)}, {"order", i}}},
            {"content_hash", "sha256:0123"},
            {"updated_by", {{"type", "agent"}}}};
        if (auto ok =
                tx.PutServerRow("agent", "org-1", "memory:space-1", "memory_note", note, ++sync_id);
            !ok) {
          return ok;
        }
      }
      // The cursor moves to the page's last sync id in the same transaction as its rows, and only
      // once every row was accepted.
      return tx.SetCursor("agent", "org-1", sync_id);
    });
    if (!st) {
      state.SkipWithError(st.error().message.c_str());
      return;
    }
    // Empties the subscription after each round so events do not pile up across iterations; this
    // draining is part of the measured time.
    while (sub.ch->TryRecv()) {
    }
  }
  // Counts notes, not pages: 5 iterations of 1000 give 5000 items.
  state.SetItemsProcessed(state.iterations() * page);
}
BENCHMARK(BM_ApplyMemoryPage)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kavro::replica
