// Checking a typical tool call: the arguments of an issue creation with a title, a state, labels,
// a relation, a link and a roadmap position against the contract's input schema of issue_create.
// Reading the arguments' JSON, which every call pays anyway, is measured beside it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "jsonschema/jsonschema.h"
#include "mcpserve/toolset.h"

namespace kavro::mcpserve {
namespace {

constexpr const char* kArguments = R"({
  "project": "KAV",
  "title": "Sign-in page stays blank after a password reset",
  "state": "todo",
  "labels": ["bug", "auth"],
  "relations": [{"type": "blocked_by", "target": "KAV-12"}],
  "links": [{"url": "https://git.example.com/kavro/app/pull/481", "title": "Reset flow", "kind": "pr"}],
  "roadmap_position": {"x": 120.5, "y": -40}
})";

void BM_CheckIssueCreateArguments(benchmark::State& state) {
  const Toolset toolset = LoadToolset().value();
  const Set tracker = toolset.Current(true);
  const Value& schema =
      (**std::find_if(tracker.tools.begin(), tracker.tools.end(), [](const Value* t) {
        return (*t)["name"] == "issue_create";
      }))["inputSchema"];
  const Value arguments = base::json::Parse(kArguments).value();
  size_t problems = 0;
  for (auto _ : state) {
    problems = jsonschema::Check(schema, arguments).size();
    benchmark::DoNotOptimize(problems);
  }
  state.counters["problems"] = static_cast<double>(problems);
}
BENCHMARK(BM_CheckIssueCreateArguments);

void BM_ReadIssueCreateArguments(benchmark::State& state) {
  for (auto _ : state) {
    auto arguments = base::json::Parse(kArguments);
    benchmark::DoNotOptimize(arguments);
  }
}
BENCHMARK(BM_ReadIssueCreateArguments);

}  // namespace
}  // namespace kavro::mcpserve
