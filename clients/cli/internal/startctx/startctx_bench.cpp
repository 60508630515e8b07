/*
 * Times the building of the start context from notes caches filled with made-up notes. A cache is
 * written in one transaction, closed and opened again for reading, and then kept for the life of
 * the process, so the benchmarks that ask for the same cache share one reader. Seeding happens
 * before the timed loops and is not part of the figures. A failure while seeding aborts the
 * process, as there would be nothing sound to measure, while a failed read or build is reported as
 * an error of its own benchmark.
 */
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/cancel.h"
#include "cache/cache.h"
#include "startctx/internal.h"
#include "startctx/startctx.h"
#include "startctx/startctx_testutil.h"
#include "testsupport/notegen.h"
#include "testsupport/tempdir.h"

namespace kavro::startctx {
namespace {

// The seeded bindings and the requests must use the same string, or the requests would no longer
// match the binding to "backend".
constexpr std::string_view kRemote = "github.com/acme/backend";

// A generated cache: nine in ten notes in the bound space "backend", the rest personal; a third
// of each space's notes in its MEMORY.md under ten sections; a few pinned, user and feedback notes;
// bodies of a few hundred characters, some mentioning the branch's words.
struct Generated {
  // Declared before reader and so destroyed after it: the database handle goes before the
  // directory that holds its file.
  testsupport::TempDir dir;
  std::unique_ptr<cache::DB> reader;
};

// The note depends on i alone, so each run builds the same cache. For i = 150: personal, type
// "feedback" (150 % 7 = 3), not pinned, trust "medium", updated 2024-07-11, with the ABC-42
// sentence, and indexed in "Section 0" at position 50.
cache::NoteRow GeneratedNote(int i) {
  // The list has seven entries and the space follows i % 10; as 7 and 10 share no factor, both
  // spaces get notes of each type.
  static constexpr const char* kTypes[] = {"project", "reference", "project",  "feedback",
                                           "project", "user",      "reference"};
  cache::NoteRow n;
  n.space = i % 10 == 0 ? "personal" : "backend";
  n.slug = "note-" + std::to_string(i);
  n.name = "Note " + std::to_string(i) + " about the cache layer";
  n.description = "What note " + std::to_string(i) + " records and why";
  n.type = kTypes[i % 7];
  // Pins 0, 997, 1994 and so on: 2 of 1,000 notes, 101 of 100,000.
  n.pinned = i % 997 == 0;
  n.trust = i % 3 == 0 ? "medium" : "high";
  char updated[32];
  // Days stop at 28, so the date exists in any month.
  std::snprintf(updated, sizeof updated, "2024-%02d-%02dT10:00:00Z", 1 + i % 12, 1 + i % 28);
  n.updated = updated;
  n.body = "This note keeps the facts of item " + std::to_string(i) +
           ". The service reads its settings at start, retries failed calls three times and "
           "writes a line to the log for each attempt. ";
  // Shares "ABC-42" and "login" with the branch that BM_Build asks for. Multiples of 50 are
  // multiples of ten too, so these notes are in "personal".
  if (i % 50 == 0) n.body += "The login flow of ABC-42 moved to the token store. ";
  n.body += "Ask the team before changing the defaults.";
  if (i % 3 == 0) {
    n.in_index = true;
    n.index_title = "Note " + std::to_string(i);
    n.index_hook = "facts of item " + std::to_string(i);
    // Must be a name that Generate seeds with AddSection. It follows the same i % 10 as the space,
    // so personal entries fall in Section 0 and backend entries in Sections 1 to 9.
    n.section = "Section " + std::to_string(i % 10);
    // Indexed notes 0, 3, 6 get positions 0, 1, 2: unique over the cache, with gaps inside one
    // space.
    n.position = i / 3;
  }
  return n;
}

std::unique_ptr<Generated> Generate(int notes) {
  auto g = std::make_unique<Generated>();
  const std::string file = g->dir.Join("cache.db");
  const base::Cancel c;
  auto opened = cache::OpenWrite(file);
  if (!opened) std::abort();
  auto st = opened->db.SQL()->Write(c, [&](base::sqlite::Tx& tx) -> base::Status {
    for (int i = 0; i < notes; ++i) {
      if (auto s = testutil::AddNote(c, tx, GeneratedNote(i)); !s) return s;
    }
    for (const char* space : {"backend", "personal"}) {
      for (int s = 0; s < 10; ++s) {
        auto added = testutil::AddSection(c, tx, space, "Section " + std::to_string(s), s);
        if (!added) return added;
      }
    }
    if (auto s = testutil::AddSpaceOrg(c, tx, "backend", "acme"); !s) return s;
    // One space and an empty candidate list, so the remote resolves without ambiguity.
    return testutil::AddBinding(c, tx, {"remote", std::string(kRemote), "backend", {}});
  });
  // The writer is closed before the file is opened for reading, so the reader finds the finished
  // database.
  if (!st || !opened->db.Close()) std::abort();
  auto reader = cache::OpenRead(file);
  if (!reader) std::abort();
  g->reader = std::make_unique<cache::DB>(*reader);
  return g;
}

// Each size is generated once per process, on first use.
const cache::DB& CacheOf(int notes) {
  // Held while a cache is generated too: a second caller for the same size waits for it instead of
  // generating its own.
  static std::mutex mu;
  static std::map<int, std::unique_ptr<Generated>> made;
  std::lock_guard lock(mu);
  auto& slot = made[notes];
  if (!slot) slot = Generate(notes);
  return *slot->reader;
}

// The argument is the number of notes in the cache. The cache and the request are made before the
// loop, so only Build and the release of its result are timed.
void BM_Build(benchmark::State& state, const char* client) {
  const cache::DB& db = CacheOf(static_cast<int>(state.range(0)));
  Request req;
  req.client = client;
  req.dir = "/work/backend";
  req.branch = "feature/ABC-42-login-refactor";
  req.remotes = {std::string(kRemote)};
  req.lang = "en";
  const base::Cancel c;
  int64_t chars = 0;
  for (auto _ : state) {
    auto got = Build(c, db, req);
    if (!got) {
      // SkipWithError does not leave the loop by itself, hence the break.
      state.SkipWithError(got.error().message.c_str());
      break;
    }
    chars = got->chars;
    benchmark::DoNotOptimize(got->text.data());
  }
  state.counters["chars"] = static_cast<double>(chars);
  // Items are the notes in the cache, not the notes a build reads: the rate shows how the cost
  // grows between 1,000 and 100,000.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK_CAPTURE(BM_Build, claude_code, "claude-code")
    ->Arg(1000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Build, codex, "codex")->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

// ---- 100,000 notes of a Zipf-like vocabulary (testsupport::NoteGenerator): nine in ten in the
// bound space "backend", the rest personal; a third in MEMORY.md under ten sections.

const cache::DB& ZipfCache() {
  // A function-local static is initialised once even if several threads arrive together, so no
  // mutex is needed here as in CacheOf.
  static const std::unique_ptr<Generated> made = [] {
    auto g = std::make_unique<Generated>();
    const std::string file = g->dir.Join("cache.db");
    const base::Cancel c;
    const testsupport::NoteGenerator gen;
    auto opened = cache::OpenWrite(file);
    if (!opened) std::abort();
    auto st = opened->db.SQL()->Write(c, [&](base::sqlite::Tx& tx) -> base::Status {
      for (int i = 0; i < 100000; ++i) {
        const testsupport::GeneratedNote g = gen.Note(i);
        cache::NoteRow n;
        n.space = i % 10 == 0 ? "personal" : "backend";
        n.slug = g.slug;
        n.name = g.name;
        n.description = g.description;
        n.type = g.type;
        n.pinned = g.pinned;
        n.updated = g.updated;
        n.body = g.body;
        n.in_index = g.indexed;
        // Set for notes outside the index as well: AddNote puts title and hook into the index text
        // of each note, whether or not it gets an index entry.
        n.index_title = g.name;
        n.index_hook = g.description;
        n.section = g.section;
        n.position = g.position;
        if (auto s = testutil::AddNote(c, tx, n); !s) return s;
      }
      for (const char* space : {"backend", "personal"}) {
        for (int s = 0; s < testsupport::NoteGenerator::kSections; ++s) {
          auto added = testutil::AddSection(c, tx, space, "Section " + std::to_string(s), s);
          if (!added) return added;
        }
      }
      return testutil::AddBinding(c, tx, {"remote", std::string(kRemote), "backend", {}});
    });
    if (!st || !opened->db.Close()) std::abort();
    auto reader = cache::OpenRead(file);
    if (!reader) std::abort();
    g->reader = std::make_unique<cache::DB>(*reader);
    return g;
  }();
  return *made->reader;
}

// A branch whose words are in a few hundred notes each.
Request ZipfRequest(const char* client) {
  // Built the same way as the generator that fills ZipfCache, so that the branch's words come from
  // the vocabulary of the seeded notes.
  const testsupport::NoteGenerator gen;
  Request req;
  req.client = client;
  req.dir = "/work/backend";
  req.branch = "feature/ABC-42-" + gen.Word(2500) + "-" + gen.Word(7000);
  req.remotes = {std::string(kRemote)};
  req.lang = "en";
  return req;
}

// The build as it runs (argument 0), and as it ran when it read every note of the read spaces
// first (1).
void BM_ContextAt100k(benchmark::State& state, const char* client) {
  const cache::DB& db = ZipfCache();
  const Request req = ZipfRequest(client);
  const base::Cancel c;
  // Both choices go through BuildFrom with the same request, so the difference in time comes from
  // how the notes are read. FullRead does its reading in its constructor, which runs inside the
  // timed loop.
  const SourceMaker make =
      state.range(0) ? SourceMaker(testutil::FullRead::Make) : SourceMaker(SelectiveSource);
  int64_t chars = 0, shown = 0;
  for (auto _ : state) {
    auto got = BuildFrom(c, db, req, make);
    if (!got) {
      state.SkipWithError(got.error().message.c_str());
      break;
    }
    chars = got->chars;
    shown = got->index_shown;
    benchmark::DoNotOptimize(got->text.data());
  }
  state.counters["chars"] = static_cast<double>(chars);
  state.counters["index_lines"] = static_cast<double>(shown);
}
BENCHMARK_CAPTURE(BM_ContextAt100k, claude_code, "claude-code")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ContextAt100k, codex, "codex")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The raw SQLite work of the full reading: the one statement that reads every note of the read
// spaces with its index placement.
void BM_ContextNotesStatementAt100k(benchmark::State& state) {
  const cache::DB& db = ZipfCache();
  const base::Cancel c;
  for (auto _ : state) {
    // The time includes making the rows in memory and freeing them. Set against argument 1 of
    // BM_ContextAt100k, it shows what filtering, ordering and rendering add.
    auto notes = db.Notes(c, {"backend", "personal"});
    if (!notes) state.SkipWithError(notes.error().message.c_str());
    benchmark::DoNotOptimize(notes);
  }
}
BENCHMARK(BM_ContextNotesStatementAt100k)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kavro::startctx
