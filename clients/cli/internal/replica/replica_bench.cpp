// Applying one page of server rows in one write transaction, as a sync stream does.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "replica/store.h"
#include "replica/tx.h"
#include "testsupport/tempdir.h"

namespace kavro::replica {
namespace {

void BM_ApplyServerPage(benchmark::State& state) {
  testsupport::TempDir dir;
  auto opened = Open(dir.Join("cache.db"));
  if (!opened) {
    state.SkipWithError(opened.error().message.c_str());
    return;
  }
  Store& store = **opened;
  const int page = static_cast<int>(state.range(0));
  std::vector<base::json::Value> rows;
  for (int i = 0; i < page; ++i) {
    rows.push_back({{"id", "issue-" + std::to_string(i)},
                    {"title", "Issue number " + std::to_string(i)},
                    {"state_id", "s1"},
                    {"labels", {"a", "b"}},
                    {"version", i}});
  }
  base::Cancel c;
  int64_t sync_id = 0;
  auto sub = store.bus().Subscribe(0);
  for (auto _ : state) {
    auto st = store.Update(c, [&](Tx& tx) -> base::Status {
      for (const auto& row : rows) {
        if (auto ok = tx.PutServerRow("agent", "org-1", "project:p1", "issue", row, ++sync_id);
            !ok) {
          return ok;
        }
      }
      return tx.SetCursor("agent", "org-1", sync_id);
    });
    if (!st) {
      state.SkipWithError(st.error().message.c_str());
      return;
    }
    while (sub.ch->TryRecv()) {
    }
  }
  state.SetItemsProcessed(state.iterations() * page);
}
BENCHMARK(BM_ApplyServerPage)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kavro::replica
