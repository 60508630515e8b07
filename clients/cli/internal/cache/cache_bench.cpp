// Search and note queries over generated caches of 10,000 and 100,000 notes. Each size is built
// once per process in a temporary folder, the first time a benchmark needs it.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "cache/cache.h"
#include "cache/cache_testutil.h"
#include "cache/write.h"
#include "testsupport/notegen.h"
#include "testsupport/tempdir.h"

namespace kavro::cache {
namespace {

// Times searches, matches, note listings and ranking against cache files that the benchmarks fill
// themselves. Two builders make the files: Fixture spreads words drawn from a fixed seed over
// several spaces, while Generated takes its notes from testsupport::NoteGenerator and can add rows
// through a callback. Both write through OpenWrite in one transaction, then open the same file
// with OpenRead, and the timed queries use that reading handle. Static maps keep the built files
// between calls, and the handle is fetched before the timed loop, so building is not measured. A
// failed build ends the process; a failed query reports an error on its benchmark.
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
// A note draws 65 words (3 for the name, 2 for the description, 60 for the body), about half from
// the tail, so a given tail word is in roughly 32.5 / 5000 = 0.65% of the notes.
constexpr int kTailWords = 5000;

// Deals note numbers out in turn: note 23 goes to "space-3", and each space gets a tenth of the
// notes when n is a multiple of 10.
std::string Space(int i) { return "space-" + std::to_string(i % kSpaces); }

// A cache file of n notes with index entries for every other note.
struct Fixture {
  // Declared first so that it is destroyed last, after both handles on the file inside it.
  testsupport::TempDir dir;
  std::unique_ptr<DB> writer;
  std::unique_ptr<DB> reader;

  // Leaves both handles set or does not return, which the destructor relies on when it
  // dereferences them.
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

  // For constructors, which have no status to return. abort runs no destructors, so a half-built
  // fixture is not torn down.
  [[noreturn]] static void Die(const base::Error& e) {
    std::fprintf(stderr, "cache_bench: %s\n", e.message.c_str());
    std::abort();
  }

  void Fill(int n) {
    // The fixed seed gives the same notes on each run with the same standard library, so timings
    // can be compared. Adding, removing or moving a draw changes all the words after it.
    std::mt19937 rng(42);
    std::uniform_int_distribution<size_t> common(0, kCommonWords.size() - 1);
    std::uniform_int_distribution<int> tail(0, kTailWords - 1);
    std::bernoulli_distribution from_common(0.5);
    auto word = [&]() -> std::string {
      if (from_common(rng)) return kCommonWords[common(rng)];
      return "term" + std::to_string(tail(rng));
    };
    base::Cancel c;
    // One transaction for all rows spares a commit per note, which would dominate the build at
    // 100,000 notes.
    base::Status st = writer->SQL()->Write(c, [&](base::sqlite::Tx& tx) -> base::Status {
      for (int i = 0; i < n; ++i) {
        std::string slug = "note-" + std::to_string(i);
        std::string name = word() + " " + word() + " " + word();
        std::string body;
        // Five lines of twelve words: k = 11, 23, 35, 47 and 59 end a line, the other words are
        // followed by a blank.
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
        // Entries go to even notes, and as kSpaces is even too, they all land in even-numbered
        // spaces. Note 14, for example, is in space-4 under "Section 0" at position 7; space-3 and
        // space-5 have no entries.
        if (i % 2 == 0) {
          auto st = InsertIndexEntry(c, tx, Space(i),
                                     {slug, name, "", "Section " + std::to_string(i % 7), i / 2});
          if (!st) return st;
        }
      }
      for (int s = 0; s < kSpaces; ++s) {
        // The seven titles must match the i % 7 used for the entries above, so that every entry
        // names a listed section.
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

// One JSON object per line, so comparing two results as strings checks the order of the hits as
// well as their fields, rank included.
std::string ToJSONList(const std::vector<Hit>& hits) {
  std::string out;
  for (const Hit& h : hits) out += ToJSON(h).dump() + "\n";
  return out;
}

// The benchmark library may call a function several times while it settles on an iteration count;
// the static map makes those calls share one file. Nothing locks the map, so registrations that
// run on several threads would need a lock here.
DB& Cache(int n) {
  static std::map<int, std::unique_ptr<Fixture>> fixtures;
  auto& f = fixtures[n];
  if (!f) f = std::make_unique<Fixture>(n);
  return *f->reader;
}

void Search(benchmark::State& state, std::string text, bool all_spaces) {
  DB& db = Cache(static_cast<int>(state.range(0)));
  // Left without a value it means every space that shows; an empty list would find nothing.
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
// Terms of four or more characters match as prefixes. "term1234" still finds just itself, because
// the tail stops at term4999; a shorter "term12" would also take in term120 and term1200.
void BM_SearchRareTerm(benchmark::State& s) { Search(s, "term1234", true); }
// "nosuchword" is in no note, so the search for both terms comes back empty and a second one for
// either term runs. This times both passes.
void BM_SearchFallbackToAnyTerm(benchmark::State& s) { Search(s, "term4990 nosuchword", true); }
// The 13-letter word loses its last two letters and becomes a prefix, which matches the listed
// "тестирование" though the endings differ.
void BM_SearchCyrillicPrefix(benchmark::State& s) { Search(s, "тестированием", true); }
void BM_SearchInThreeSpaces(benchmark::State& s) { Search(s, "deploy release", false); }

void BM_MatchInAllSpaces(benchmark::State& state) {
  DB& db = Cache(static_cast<int>(state.range(0)));
  std::vector<std::string> spaces;
  // Match has no form for "all spaces" and gives nothing for an empty list, so every key is
  // spelled out.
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
    // Reads a tenth of the cache: 1,000 rows of 10,000 notes, 10,000 rows of 100,000. None of them
    // has an index entry, as the space is odd-numbered.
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
    // Both reads go through the view to see one state of the file; calling db inside would step
    // outside the snapshot. Beginning and ending the read transaction is part of the measured
    // time.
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

// ---- Searches with many hits and searches of huge notes

// A cache of generated notes (testsupport::NoteGenerator) in one space.
struct Generated {
  testsupport::TempDir dir;
  std::unique_ptr<DB> reader;

  // Fills the file; `more` adds rows in the same transaction.
  Generated(int n, const std::function<base::Status(base::sqlite::Tx&)>& more = nullptr) {
    const std::string path = dir.Join("cache.db");
    auto opened = OpenWrite(path);
    if (!opened) Fixture::Die(opened.error());
    const testsupport::NoteGenerator gen;
    const base::Cancel c;
    base::Status st = opened->db.SQL()->Write(c, [&](base::sqlite::Tx& tx) -> base::Status {
      std::vector<NoteRecord> notes;
      for (int i = 0; i < n; ++i) {
        const testsupport::GeneratedNote note = gen.Note(i);
        notes.push_back({.space = "gen",
                         .slug = note.slug,
                         .file_name = note.slug + ".md",
                         .name = note.name,
                         .description = note.description,
                         .type = note.type,
                         .trust = "high",
                         .author_type = "agent",
                         .channel = "import",
                         .updated = note.updated,
                         .body = note.body,
                         .content_hash = "h",
                         .imported_at = "t"});
      }
      if (auto st = InsertNotes(c, tx, notes); !st) return st;
      // Runs after the generated notes are in; with n = 0 its rows are the only ones in the file.
      return more ? more(tx) : base::Status{};
    });
    // Close runs only when the write succeeded, so a good st here means that closing failed.
    if (!st || !opened->db.Close()) Fixture::Die(st ? base::Error("close") : st.error());
    auto r = OpenRead(path);
    if (!r) Fixture::Die(r.error());
    reader = std::make_unique<DB>(std::move(*r));
  }
};

const DB& ZipfCache(int n) {
  static std::map<int, std::unique_ptr<Generated>> made;
  auto& slot = made[n];
  if (!slot) slot = std::make_unique<Generated>(n);
  return *slot->reader;
}

// The two most common words: together they are in nearly every note.
std::string ManyHitQuery() {
  const testsupport::NoteGenerator gen;
  return gen.Word(0) + " " + gen.Word(1);
}

void BM_SearchManyHits(benchmark::State& state) {
  const DB& db = ZipfCache(static_cast<int>(state.range(0)));
  const std::string text = ManyHitQuery();
  base::Cancel c;
  // Checked once, untimed: a fast search with other hits would prove nothing. The comparison uses
  // "AND" because Search tries all terms together first, and it holds only while that pass finds
  // something.
  auto want = testutil::SearchByOneStatement(db, BuildQuery(Terms(text), "AND"), std::nullopt, 10);
  auto got = db.Search(c, text, std::nullopt, 10);
  if (!want || !got || ToJSONList(*want) != ToJSONList(*got)) {
    state.SkipWithError("the search differs from the single statement");
    return;
  }
  for (auto _ : state) {
    auto r = db.Search(c, text, std::nullopt, 10);
    if (!r) state.SkipWithError(r.error().message.c_str());
    benchmark::DoNotOptimize(r);
  }
}

// The raw SQLite work the search replaced: one statement that ranks, joins and makes a snippet for
// every hit before it sorts and cuts.
void BM_SearchManyHitsOneStatement(benchmark::State& state) {
  const DB& db = ZipfCache(static_cast<int>(state.range(0)));
  // Built outside the loop, so this times the statement alone, whereas Search also splits its text
  // on each iteration.
  const std::string query = BuildQuery(Terms(ManyHitQuery()), "AND");
  for (auto _ : state) {
    auto r = testutil::SearchByOneStatement(db, query, std::nullopt, 10);
    if (!r) state.SkipWithError(r.error().message.c_str());
    benchmark::DoNotOptimize(r);
  }
}

// The ranking alone, by the built-in bm25 (argument 0) and by kavro_bm25 (1): the same values.
void BM_RankManyHits(benchmark::State& state) {
  // The size is fixed because the argument picks the ranking function here. The file is the one
  // the two benchmarks above use at 100,000 notes.
  const DB& db = ZipfCache(100000);
  const std::string query = BuildQuery(Terms(ManyHitQuery()), "AND");
  const std::string sql = std::string("SELECT rowid, ") + (state.range(0) ? "kavro_bm25" : "bm25") +
                          "(notes_fts, 8.0, 4.0, 2.0, 2.0, 1.0) AS r FROM notes_fts "
                          "WHERE notes_fts MATCH ? ORDER BY r LIMIT 74";
  for (auto _ : state) {
    // The callback ignores the rows; ORDER BY already forces a rank to be computed for every match
    // before the cut.
    auto st = db.SQL()->Query(base::Cancel(), sql, {query}, [](const base::sqlite::Row&) {});
    if (!st) state.SkipWithError(st.error().message.c_str());
  }
}

// Notes that mention "falcon": a thousand ordinary ones, or one of a megabyte and one of 50
// megabytes made of nothing but that word.
base::Status PutFalcons(base::sqlite::Tx& tx, bool huge) {
  const testsupport::NoteGenerator gen;
  const base::Cancel c;
  const auto put = [&](const std::string& slug, const std::string& body) {
    const NoteRecord note{.space = "s",
                          .slug = slug,
                          .file_name = slug + ".md",
                          .trust = "high",
                          .author_type = "agent",
                          .channel = "import",
                          .body = body,
                          .content_hash = "h",
                          .imported_at = "t"};
    return InsertNotes(c, tx, {&note, 1});
  };
  if (!huge) {
    for (int i = 0; i < 1000; ++i) {
      std::string body = gen.Note(i).body;
      // The offsets are computed once, before any insertion: a body of 1,000 bytes gives 40, 500
      // and 970. Each word goes in after the next blank, so no UTF-8 character is split; with no
      // blank left, npos + 1 wraps to 0 and the word goes to the front.
      for (size_t at : {size_t{40}, body.size() / 2, body.size() - 30}) {
        body.insert(body.find(' ', at) + 1, "falcon ");
      }
      if (auto st = put("note-" + std::to_string(i), body); !st) return st;
    }
    return {};
  }
  for (const auto& [slug, bytes] :
       {std::pair{"one-megabyte", 1 << 20}, std::pair{"fifty", 50 << 20}}) {
    std::string body;
    // The loop may overshoot by up to 6 bytes, as "falcon " has 7; the spare 8 keep the string
    // from growing again. One megabyte becomes 149,797 words, 3 bytes over.
    body.reserve(static_cast<size_t>(bytes) + 8);
    while (body.size() < static_cast<size_t>(bytes)) body += "falcon ";
    if (auto st = put(slug, body); !st) return st;
  }
  return {};
}

void SearchFalcon(benchmark::State& state, bool huge) {
  static std::map<bool, std::unique_ptr<Generated>> made;
  auto& slot = made[huge];
  if (!slot) {
    // No generated notes, so the file holds just what PutFalcons adds.
    slot = std::make_unique<Generated>(
        0, [huge](base::sqlite::Tx& tx) { return PutFalcons(tx, huge); });
  }
  const DB& db = *slot->reader;
  base::Cancel c;
  size_t hits = 0, snippet = 0;
  for (auto _ : state) {
    auto r = db.Search(c, "falcon", std::nullopt, 10);
    if (!r) state.SkipWithError(r.error().message.c_str());
    hits = r ? r->size() : 0;
    // Counts bytes, while Search limits snippets in characters, so text beyond ASCII can exceed
    // 400 here.
    snippet = r && !r->empty() ? r->front().snippet.size() : 0;
    benchmark::DoNotOptimize(r);
  }
  state.counters["hits"] = static_cast<double>(hits);
  state.counters["snippet_bytes"] = static_cast<double>(snippet);
}
void BM_SearchHugeNotes(benchmark::State& s) { SearchFalcon(s, true); }
void BM_SearchOrdinaryNotes(benchmark::State& s) { SearchFalcon(s, false); }

BENCHMARK(BM_SearchManyHits)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchManyHitsOneStatement)->Arg(100000)->Unit(benchmark::kMillisecond);
// The arguments choose bm25 (0) or kavro_bm25 (1); they are not note counts.
BENCHMARK(BM_RankManyHits)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchHugeNotes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchOrdinaryNotes)->Unit(benchmark::kMillisecond);

// Continues a BENCHMARK(...) expression, hence the leading arrow and no semicolon. Each Arg
// arrives as state.range(0), the number of notes passed to Cache.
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
