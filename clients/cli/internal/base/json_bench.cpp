// Reading an object of many members whose names a peer chose, beside the same object of ordinary
// names: names that share one hash under a hash of fixed seed would make the reading grow with the
// square of their number.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "testsupport/hashflood.h"

namespace kavro::base::json {
namespace {

void ParseObject(benchmark::State& state, const std::vector<std::string>& names) {
  const std::string text = testsupport::ObjectOf(names);
  for (auto _ : state) {
    auto value = Parse(text);
    if (!value) return state.SkipWithError(value.error().message.c_str());
    benchmark::DoNotOptimize(value);
  }
  state.counters["names"] = static_cast<double>(names.size());
  state.counters["text_bytes"] = static_cast<double>(text.size());
  state.SetBytesProcessed(static_cast<int64_t>(text.size() * state.iterations()));
}

void BM_ParseObjectOfOrdinaryNames(benchmark::State& state) {
  ParseObject(state, testsupport::OrdinaryNames(static_cast<size_t>(state.range(0))));
}
BENCHMARK(BM_ParseObjectOfOrdinaryNames)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond);

void BM_ParseObjectOfNamesOfOneHash(benchmark::State& state) {
  ParseObject(state, testsupport::NamesOfOneHash(static_cast<size_t>(state.range(0))));
}
BENCHMARK(BM_ParseObjectOfNamesOfOneHash)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kavro::base::json
