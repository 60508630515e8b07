// Search and note queries over generated caches of 10,000 and 100,000 notes. Each size is built
// once per process in a temporary folder, the first time a benchmark needs it.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cache/cache.h"
#include "cache/write.h"
#include "testsupport/tempdir.h"

namespace kavro::cache {
namespace {

constexpr int kSpaces = 10;

// Words drawn for names and bodies: half from a few common ones that most notes share, half from
// a long tail, so that a tail term is found in under one percent of the notes.
const std::vector<std::string> kCommonWords = {
    "deploy",
    "release",
    "database",
    "migration",
    "cache",
    "session",
    "memory",
    "server",
    "client",
    "token",
    "review",
    "branch",
    "commit",
    "config",
    "развёртывание",
    "тестирование",
    "производительность",
    "база",
    "сервер",
    "релиз",
    "проверка",
    "настройка",
    "ошибка",
    "память",
};
constexpr int kTailWords = 5000;

std::string Space(int i) { return "space-" + std::to_string(i % kSpaces); }

// A cache file of n notes with index entries for every other note.
struct Fixture {
  testsupport::TempDir dir;
  std::unique_ptr<DB> writer;
  std::unique_ptr<DB> reader;

  explicit Fixture(int n) {
    std::string path = dir.Join("cache.db");
    auto opened = OpenWrite(path);
    if (!opened) Die(opened.error());
    writer = std::make_unique<DB>(std::move(opened->db));
    Fill(n);
    auto r = OpenRead(path);
    if (!r) Die(r.error());
    reader = std::make_unique<DB>(std::move(*r));
  }
  ~Fixture() {
    (void)reader->Close();
    (void)writer->Close();
  }

  [[noreturn]] static void Die(const base::Error& e) {
    std::fprintf(stderr, "cache_bench: %s\n", e.message.c_str());
    std::abort();
  }

  void Fill(int n) {
    std::mt19937 rng(42);
    std::uniform_int_distribution<size_t> common(0, kCommonWords.size() - 1);
    std::uniform_int_distribution<int> tail(0, kTailWords - 1);
    std::bernoulli_distribution from_common(0.5);
    auto word = [&]() -> std::string {
      if (from_common(rng)) return kCommonWords[common(rng)];
      return "term" + std::to_string(tail(rng));
    };
    base::Cancel c;
    base::Status st = writer->SQL()->Write(c, [&](base::sqlite::Tx& tx) -> base::Status {
      for (int i = 0; i < n; ++i) {
        std::string slug = "note-" + std::to_string(i);
        std::string name = word() + " " + word() + " " + word();
        std::string body;
        for (int k = 0; k < 60; ++k) body += word() + (k % 12 == 11 ? ".\n" : " ");
        const NoteRecord note{.space = Space(i),
                              .slug = slug,
                              .file_name = slug + ".md",
                              .name = name,
                              .description = word() + " " + word(),
                              .index_text = i % 2 ? "" : name,
                              .trust = "high",
                              .author_type = "agent",
                              .channel = "import",
                              .body = body,
                              .content_hash = "h",
                              .imported_at = "t"};
        if (auto st = InsertNotes(c, tx, {&note, 1}); !st) return st;
        if (i % 2 == 0) {
          auto st = InsertIndexEntry(c, tx, Space(i),
                                     {slug, name, "", "Section " + std::to_string(i % 7), i / 2});
          if (!st) return st;
        }
      }
      for (int s = 0; s < kSpaces; ++s) {
        for (int k = 0; k < 7; ++k) {
          if (auto st = InsertSection(c, tx, Space(s), "Section " + std::to_string(k), k); !st)
            return st;
        }
      }
      return {};
    });
    if (!st) Die(st.error());
  }
};

DB& Cache(int n) {
  static std::map<int, std::unique_ptr<Fixture>> fixtures;
  auto& f = fixtures[n];
  if (!f) f = std::make_unique<Fixture>(n);
  return *f->reader;
}

void Search(benchmark::State& state, std::string text, bool all_spaces) {
  DB& db = Cache(static_cast<int>(state.range(0)));
  std::optional<std::vector<std::string>> spaces;
  if (!all_spaces) spaces = std::vector<std::string>{Space(0), Space(1), Space(2)};
  base::Cancel c;
  size_t hits = 0;
  for (auto _ : state) {
    auto r = db.Search(c, text, spaces, 20);
    if (!r) state.SkipWithError(r.error().message.c_str());
    hits = r ? r->size() : 0;
    benchmark::DoNotOptimize(r);
  }
  state.counters["hits"] = static_cast<double>(hits);
}

void BM_SearchCommonTerms(benchmark::State& s) { Search(s, "deploy database", true); }
void BM_SearchRareTerm(benchmark::State& s) { Search(s, "term1234", true); }
void BM_SearchFallbackToAnyTerm(benchmark::State& s) { Search(s, "term4990 nosuchword", true); }
void BM_SearchCyrillicPrefix(benchmark::State& s) { Search(s, "тестированием", true); }
void BM_SearchInThreeSpaces(benchmark::State& s) { Search(s, "deploy release", false); }

void BM_MatchInAllSpaces(benchmark::State& state) {
  DB& db = Cache(static_cast<int>(state.range(0)));
  std::vector<std::string> spaces;
  for (int i = 0; i < kSpaces; ++i) spaces.push_back(Space(i));
  std::string query = BuildQuery({"session", "memory", "token"}, "OR");
  base::Cancel c;
  for (auto _ : state) {
    auto r = db.Match(c, query, spaces, 50);
    if (!r) state.SkipWithError(r.error().message.c_str());
    benchmark::DoNotOptimize(r);
  }
}

void BM_NotesOfOneSpace(benchmark::State& state) {
  DB& db = Cache(static_cast<int>(state.range(0)));
  base::Cancel c;
  size_t rows = 0;
  for (auto _ : state) {
    auto r = db.Notes(c, {Space(3)});
    if (!r) state.SkipWithError(r.error().message.c_str());
    rows = r ? r->size() : 0;
    benchmark::DoNotOptimize(r);
  }
  state.counters["rows"] = static_cast<double>(rows);
}

void BM_SnapshotNotesAndMatch(benchmark::State& state) {
  DB& db = Cache(static_cast<int>(state.range(0)));
  base::Cancel c;
  std::string query = BuildQuery(Terms("deploy migration"), "OR");
  for (auto _ : state) {
    base::Status st = db.Snapshot(c, [&](const DB& view) -> base::Status {
      auto notes = view.Notes(c, {Space(5)});
      if (!notes) return base::Fail(notes.error());
      auto m = view.Match(c, query, {Space(5)}, 20);
      if (!m) return base::Fail(m.error());
      benchmark::DoNotOptimize(m);
      return {};
    });
    if (!st) state.SkipWithError(st.error().message.c_str());
  }
}

#define CACHE_SIZES ->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond)

BENCHMARK(BM_SearchCommonTerms) CACHE_SIZES;
BENCHMARK(BM_SearchRareTerm) CACHE_SIZES;
BENCHMARK(BM_SearchFallbackToAnyTerm) CACHE_SIZES;
BENCHMARK(BM_SearchCyrillicPrefix) CACHE_SIZES;
BENCHMARK(BM_SearchInThreeSpaces) CACHE_SIZES;
BENCHMARK(BM_MatchInAllSpaces) CACHE_SIZES;
BENCHMARK(BM_NotesOfOneSpace) CACHE_SIZES;
BENCHMARK(BM_SnapshotNotesAndMatch) CACHE_SIZES;

}  // namespace
}  // namespace kavro::cache
