// Checking a typical tool call: the arguments of an issue creation with a title, a state, labels,
// a relation, a link and a roadmap position against the tool's input schema. Reading the
// arguments' JSON, which every call pays anyway, is measured beside it.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "jsonschema/jsonschema.h"

namespace kavro::jsonschema {
namespace {

constexpr const char* kSchema = R"({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "type": "object",
  "additionalProperties": false,
  "required": ["title"],
  "properties": {
    "project": {"type": "string", "minLength": 2, "maxLength": 130,
      "pattern": "^(([a-z0-9][a-z0-9-]{1,62}/)?[a-z0-9][a-z0-9-]{1,62}|[A-Z]{2,5}|[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})$"},
    "title": {"type": "string", "minLength": 1, "maxLength": 500},
    "description": {"type": "string", "maxLength": 100000},
    "state": {"type": "string", "minLength": 1, "maxLength": 100},
    "priority": {"type": "integer", "minimum": 0, "maximum": 4},
    "assignee": {"type": ["string", "null"], "minLength": 2, "maxLength": 36},
    "milestone": {"type": ["string", "null"], "maxLength": 200},
    "parent": {"type": ["string", "null"], "maxLength": 36},
    "due_date": {"type": ["string", "null"], "pattern": "^\\d{4}-\\d{2}-\\d{2}$"},
    "estimate": {"type": ["integer", "null"], "minimum": 0, "maximum": 1000},
    "labels": {"type": "array", "minItems": 1, "maxItems": 50, "uniqueItems": true,
      "items": {"type": "string", "minLength": 1, "maxLength": 100}},
    "relations": {"type": "array", "maxItems": 50, "items": {
      "type": "object", "additionalProperties": false, "required": ["type", "target"],
      "properties": {
        "type": {"type": "string", "enum": ["blocks", "blocked_by", "relates", "duplicates", "duplicated_by"]},
        "target": {"type": "string", "minLength": 3, "maxLength": 80,
          "pattern": "^(([a-z0-9][a-z0-9-]{1,62}/)?[A-Za-z]{2,5}-[1-9][0-9]{0,8}|[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})$"}}}},
    "links": {"type": "array", "maxItems": 50, "items": {
      "type": "object", "additionalProperties": false, "required": ["url"],
      "properties": {
        "url": {"type": "string", "minLength": 8, "maxLength": 2000, "pattern": "^https?://[^\\t-\\r\\x85\\p{Z}]+$"},
        "title": {"type": "string", "maxLength": 300},
        "kind": {"type": "string", "enum": ["pr", "doc", "url"]}}}},
    "idempotency_key": {"type": "string", "minLength": 1, "maxLength": 255},
    "roadmap_position": {"type": ["object", "null"], "additionalProperties": false,
      "required": ["x", "y"],
      "properties": {
        "x": {"type": "number", "minimum": -1000000, "maximum": 1000000},
        "y": {"type": "number", "minimum": -1000000, "maximum": 1000000}}}
  }
})";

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
  const Value schema = base::json::Parse(kSchema).value();
  const Value arguments = base::json::Parse(kArguments).value();
  size_t problems = 0;
  for (auto _ : state) {
    problems = Check(schema, arguments).size();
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
}  // namespace kavro::jsonschema
