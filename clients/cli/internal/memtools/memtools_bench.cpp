// memory_search as a tool call (arguments decoded, spaces resolved, hits read back from the
// replica, answer encoded) on a replica of 100,000 notes in ten spaces, beside the notes-cache
// search it wraps with the same query, spaces and hit count. Both run on one fixture in one run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cache/cache.h"
#include "memtools/memtools.h"
#include "replica/store.h"
#include "replica/tx.h"
#include "testsupport/notegen.h"
#include "testsupport/tempdir.h"

namespace kavro::memtools {
namespace {

constexpr int kNotes = 100'000;
constexpr int kSpaces = 10;
constexpr const char* kOrg = "org-1";

// A replica whose notes were stored as a sync stream stores them, ten spaces of 10,000 notes.
struct Fixture {
  testsupport::TempDir dir;
  std::unique_ptr<replica::Store> store;
  std::vector<std::string> keys;  // every space's local key
  std::string query;

  Fixture() {
    auto opened = replica::Open(dir.Join("cache.db"));
    if (!opened) Die(opened.error());
    store = std::move(*opened);
    base::Cancel c;
    if (auto orgs = store->SetOrgs(c, {{kOrg, "acme", "Acme", "", "", false}}); !orgs) {
      Die(orgs.error());
    }
    const testsupport::NoteGenerator gen;
    query = gen.Word(4) + " " + gen.Word(9);
    for (int s = 0; s < kSpaces; ++s) {
      const std::string space = "space-" + std::to_string(s);
      Check(store->Update(c, [&](replica::Tx& tx) -> base::Status {
        const base::json::Value row = {
            {"id", space}, {"slug", "team-" + std::to_string(s)}, {"status", "active"}};
        if (auto st = tx.PutServerRow("agent", kOrg, "memory:" + space, "memory_space", row, 1);
            !st) {
          return st;
        }
        for (int i = s; i < kNotes; i += kSpaces) {
          const testsupport::GeneratedNote n = gen.Note(i);
          const base::json::Value note = {{"id", "note-" + std::to_string(i)},
                                          {"space_id", space},
                                          {"slug", n.slug},
                                          {"name", n.name},
                                          {"description", n.description},
                                          {"type", n.type},
                                          {"status", "active"},
                                          {"trust", "high"},
                                          {"version", 1},
                                          {"updated_at", n.updated},
                                          {"body", n.body}};
          if (auto st = tx.PutServerRow("agent", kOrg, "memory:" + space, "memory_note", note, 2);
              !st) {
            return st;
          }
        }
        return {};
      }));
    }
    auto index = store->SpaceIndex(c, {"agent"});
    if (!index) Die(index.error());
    for (const replica::Space& s : index->List()) keys.push_back(s.key);
  }

  static void Check(const base::Status& st) {
    if (!st) Die(st.error());
  }
  [[noreturn]] static void Die(const base::Error& e) {
    std::fprintf(stderr, "memtools_bench: %s\n", e.message.c_str());
    std::abort();
  }
};

Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

void BM_MemorySearchToolCall(benchmark::State& state) {
  Fixture& f = Shared();
  Env env;
  env.store = f.store.get();
  const std::string args = R"({"query":")" + f.query + R"(","mode":"fulltext","limit":10})";
  base::Cancel c;
  size_t hits = 0;
  for (auto _ : state) {
    ToolResult r = Call(c, env, "memory_search", args);
    if (r.is_error) state.SkipWithError(r.text.c_str());
    hits = r.structured ? (*r.structured)["hits"].size() : 0;
    benchmark::DoNotOptimize(r);
  }
  state.counters["hits"] = static_cast<double>(hits);
}
BENCHMARK(BM_MemorySearchToolCall)->Unit(benchmark::kMillisecond);

// The search the tool asks of the notes cache: three times the limit in every space.
void BM_MemorySearchCacheSearchItWraps(benchmark::State& state) {
  Fixture& f = Shared();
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
