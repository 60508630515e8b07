// A generated replica of range(0) issues made as the tests make theirs: the rows made and stored as
// the sync engine stores a first bootstrap, then the server's deletes, then range(1) pending writes
// queued one by one. No target; without the writes it should take well under a minute.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>

#include "replica/store.h"
#include "testsupport/tempdir.h"
#include "trackgen/trackgen.h"

namespace kavro::trackgen {
namespace {

void BM_BuildGeneratedReplica(benchmark::State& state) {
  for (auto _ : state) {
    testsupport::TempDir dir;
    auto store = replica::Open(dir.Join("cache.db"));
    if (!store) return state.SkipWithError(store.error().message.c_str());
    const auto began = std::chrono::steady_clock::now();
    const Tracker tracker({.issues = static_cast<int>(state.range(0)),
                           .pending_writes = static_cast<int>(state.range(1))});
    if (auto built = BuildReplica(base::Cancel(), **store, tracker); !built) {
      return state.SkipWithError(built.error().message.c_str());
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
    state.SetIterationTime(took.count());
    state.counters["build_s"] = took.count();
    (void)(*store)->Close();
    state.counters["db_MB"] =
        static_cast<double>(std::filesystem::file_size(dir.Join("cache.db"))) / 1e6;
  }
}
BENCHMARK(BM_BuildGeneratedReplica)
    ->Args({50'000, 0})
    ->Args({50'000, 100})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace kavro::trackgen
