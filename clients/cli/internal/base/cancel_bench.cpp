#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <vector>

#include "base/cancel.h"

namespace kavro::base {
namespace {

// The raw work of a token: one root, made and dropped.
void BM_RootToken(benchmark::State& state) {
  for (auto _ : state) {
    Cancel c;
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_RootToken);

// A request's token as a daemon derives it: a child with a deadline of a root that lives on,
// made and dropped. "held_bytes" is the memory still allocated per child after the loop; it stays
// near zero because a child leaves its parent's list with its last handle.
void BM_ShortLivedChildOfALiveRoot(benchmark::State& state) {
  Cancel root;
  const size_t before = mallinfo2().uordblks;
  for (auto _ : state) {
    Cancel c = root.WithTimeout(std::chrono::hours(1));
    benchmark::DoNotOptimize(c);
  }
  const size_t after = mallinfo2().uordblks;
  state.counters["held_bytes"] =
      benchmark::Counter(static_cast<double>(after > before ? after - before : 0) /
                         static_cast<double>(state.iterations()));
}
BENCHMARK(BM_ShortLivedChildOfALiveRoot);

// Many children alive at once under one root, then all dropped: the parent's list grows and
// shrinks with them.
void BM_ManyLiveChildrenThenDropped(benchmark::State& state) {
  Cancel root;
  std::vector<Cancel> children;
  children.reserve(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    for (int64_t i = 0; i < state.range(0); ++i) children.push_back(root.Child());
    children.clear();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ManyLiveChildrenThenDropped)->Arg(10000);

}  // namespace
}  // namespace kavro::base
