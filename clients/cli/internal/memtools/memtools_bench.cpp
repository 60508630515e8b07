// memory_search as a tool call (arguments decoded, spaces resolved, hits read back from the
// replica, answer encoded) on a replica of 100,000 notes in ten spaces, beside the notes-cache
// search it wraps with the same query, spaces and hit count. Both run on one fixture in one run.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "cache/cache.h"
#include "memtools/memtools.h"
#include "testsupport/notereplica.h"

namespace kavro::memtools {
namespace {

using Fixture = testsupport::NoteReplica;

void BM_MemorySearchToolCall(benchmark::State& state) {
  Fixture& f = Fixture::Shared();
  toolrun::Env env;
  env.store = f.store.get();
  const toolrun::Toolset* const toolsets[] = {&Tools()};
  const std::string args = R"({"query":")" + f.query + R"(","mode":"fulltext","limit":10})";
  base::Cancel c;
  size_t hits = 0;
  for (auto _ : state) {
    toolrun::ToolResult r = toolrun::Call(c, env, toolsets, "memory_search", args);
    if (r.is_error) state.SkipWithError(r.text.c_str());
    hits = r.structured ? (*r.structured)["hits"].size() : 0;
    benchmark::DoNotOptimize(r);
  }
  state.counters["hits"] = static_cast<double>(hits);
}
BENCHMARK(BM_MemorySearchToolCall)->Unit(benchmark::kMillisecond);

// The search the tool asks of the notes cache: three times the limit in every space.
void BM_MemorySearchCacheSearchItWraps(benchmark::State& state) {
  Fixture& f = Fixture::Shared();
  base::Cancel c;
  size_t hits = 0;
  for (auto _ : state) {
    auto r = f.store->cache().Search(c, f.query, f.keys, 30);
    if (!r) state.SkipWithError(r.error().message.c_str());
    hits = r ? r->size() : 0;
    benchmark::DoNotOptimize(r);
  }
  state.counters["hits"] = static_cast<double>(hits);
}
BENCHMARK(BM_MemorySearchCacheSearchItWraps)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kavro::memtools
