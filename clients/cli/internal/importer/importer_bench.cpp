// The import of a memory folder of 100,000 generated notes (testsupport::NoteGenerator) into an
// empty cache, next to the raw SQLite work: the very rows the import writes, inserted by plain
// one-row statements into the same schema in one transaction. Then the import of a smaller folder
// with its git history.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/process.h"
#include "cache/cache.h"
#include "importer/importer.h"
#include "protected/protected.h"
#include "testsupport/notegen.h"
#include "testsupport/tempdir.h"

namespace kavro::importer {
namespace {

constexpr int kNotes = 100000;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "importer_bench: %s\n", what.c_str());
  std::abort();
}

// The generated folder, written once per process.
const std::string& Folder() {
  static testsupport::TempDir dir;
  static const std::string folder = [] {
    const testsupport::NoteGenerator gen;
    for (int i = 0; i < kNotes; ++i) {
      const testsupport::GeneratedNote note = gen.Note(i);
      dir.Write("memory/" + note.slug + ".md", note.File());
    }
    dir.Write("memory/MEMORY.md", gen.Index(kNotes));
    return dir.Join("memory");
  }();
  return folder;
}

Options ImportOf(const std::string& folder) {
  Options opts;
  opts.dir = folder;
  opts.space = "personal";
  opts.trust = "medium";
  opts.author_type = "agent";
  opts.now = base::ParseRFC3339("2025-01-01T00:00:00Z")->instant;
  return opts;
}

// An empty cache in a folder of its own, for one timed iteration; made and closed untimed.
class FreshCache {
 public:
  explicit FreshCache(benchmark::State& state) : state_(state) {
    state_.PauseTiming();
    auto opened = cache::OpenWrite(home_.Join("cache.db"));
    if (!opened) Die(opened.error().message);
    db_.emplace(opened->db);
    state_.ResumeTiming();
  }
  ~FreshCache() {
    state_.PauseTiming();
    (void)db_->Close();
    state_.ResumeTiming();
  }
  const cache::DB& db() const { return *db_; }

 private:
  benchmark::State& state_;
  testsupport::TempDir home_;
  std::optional<cache::DB> db_;
};

void BM_ImportFolder(benchmark::State& state) {
  const std::string& folder = Folder();
  for (auto _ : state) {
    FreshCache fresh(state);
    auto done = Load(base::Cancel(), fresh.db(), ImportOf(folder));
    if (!done) state.SkipWithError(done.error().message.c_str());
  }
}
BENCHMARK(BM_ImportFolder)->Iterations(1)->Unit(benchmark::kMillisecond);

// The tables an import fills, with their columns.
const std::vector<std::pair<std::string, std::string>> kTables = {
    {"notes",
     "space, slug, file_name, name, description, index_text, type, pinned, trust, author_type, "
     "channel, updated, header_raw, has_header, fields_json, body, content_hash, imported_at"},
    {"links", "space, from_slug, to_slug"},
    {"note_versions",
     "space, slug, seq, created_at, source, commit_id, author_name, author_email, message, path, "
     "content_sha256, content"},
    {"index_entries", "space, slug, title, hook, section, position"},
    {"sections", "space, name, position"},
};

// The rows the import writes for the generated folder, read back from a cache it filled.
const std::vector<std::vector<base::sqlite::Args>>& ImportedRows() {
  static const std::vector<std::vector<base::sqlite::Args>> rows = [] {
    testsupport::TempDir home;
    auto opened = cache::OpenWrite(home.Join("cache.db"));
    if (!opened) Die(opened.error().message);
    auto done = Load(base::Cancel(), opened->db, ImportOf(Folder()));
    if (!done) Die(done.error().message);
    std::vector<std::vector<base::sqlite::Args>> out;
    for (const auto& [table, columns] : kTables) {
      std::vector<base::sqlite::Args>& into = out.emplace_back();
      auto st = opened->db.SQL()->Query(base::Cancel(), "SELECT " + columns + " FROM " + table, {},
                                        [&](const base::sqlite::Row& r) {
                                          base::sqlite::Args args;
                                          for (int i = 0; i < r.Columns(); ++i) {
                                            if (r.IsNull(i)) {
                                              args.emplace_back(nullptr);
                                            } else {
                                              args.emplace_back(r.Text(i));
                                            }
                                          }
                                          into.push_back(std::move(args));
                                        });
      if (!st) Die(st.error().message);
    }
    (void)opened->db.Close();
    return out;
  }();
  return rows;
}

void BM_ImportedRowsByPlainStatements(benchmark::State& state) {
  const auto& rows = ImportedRows();
  for (auto _ : state) {
    FreshCache fresh(state);
    const base::Cancel c;
    auto st = fresh.db().SQL()->Write(c, [&](base::sqlite::Tx& tx) -> base::Status {
      for (size_t t = 0; t < kTables.size(); ++t) {
        const auto& [table, columns] = kTables[t];
        std::string marks;
        const size_t n = rows[t].empty() ? 0 : rows[t][0].size();
        for (size_t i = 0; i < n; ++i) {
          marks += i == 0 ? "?" : ", ?";
        }
        const std::string sql =
            "INSERT INTO " + table + " (" + columns + ") VALUES (" + marks + ")";
        for (const base::sqlite::Args& args : rows[t]) {
          if (auto r = tx.Exec(c, sql, args); !r) return base::Fail(r.error());
        }
      }
      return {};
    });
    if (!st) state.SkipWithError(st.error().message.c_str());
  }
}
BENCHMARK(BM_ImportedRowsByPlainStatements)->Iterations(1)->Unit(benchmark::kMillisecond);

constexpr int kHistoryNotes = 300;

// Runs git in `dir` with a fixed author and no user or system configuration.
void Git(const std::string& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"git", "-C", dir});
  base::Command cmd{std::move(args),
                    {"PATH=/usr/bin:/bin", "HOME=" + dir, "GIT_CONFIG_NOSYSTEM=1",
                     "GIT_CONFIG_GLOBAL=/dev/null", "GIT_AUTHOR_NAME=a", "GIT_AUTHOR_EMAIL=a@x",
                     "GIT_COMMITTER_NAME=a", "GIT_COMMITTER_EMAIL=a@x"},
                    ""};
  auto r = base::RunCommand(cmd);
  if (!r || r->exit_code != 0) Die("git " + cmd.argv[3] + ": " + (r ? r->err : r.error().message));
}

// A repository whose notes folder holds generated notes with three commits of history: added,
// a third of them edited, and a tenth moved in from another folder of the repository.
const std::string& HistoryRepo() {
  static testsupport::TempDir dir;
  static const std::string repo = [] {
    const testsupport::NoteGenerator gen;
    const std::string top = dir.Join("repo");
    std::filesystem::create_directories(top);
    Git(top, {"init", "-q", "-b", "main"});
    for (int i = 0; i < kHistoryNotes; ++i) {
      const testsupport::GeneratedNote note = gen.Note(i);
      dir.Write((i % 10 == 0 ? "repo/drafts/" : "repo/memory/") + note.slug + ".md", note.File());
    }
    dir.Write("repo/memory/MEMORY.md", gen.Index(kHistoryNotes));
    Git(top, {"add", "-A"});
    Git(top, {"commit", "-q", "-m", "add"});
    for (int i = 0; i < kHistoryNotes; i += 3) {
      const testsupport::GeneratedNote note = gen.Note(i);
      dir.Write((i % 10 == 0 ? "repo/drafts/" : "repo/memory/") + note.slug + ".md",
                note.File() + "One more line.\n");
    }
    Git(top, {"commit", "-q", "-a", "-m", "edit"});
    for (int i = 0; i < kHistoryNotes; i += 10) {
      const std::string name = gen.Note(i).slug + ".md";
      Git(top, {"mv", "drafts/" + name, "memory/" + name});
    }
    Git(top, {"commit", "-q", "-m", "move"});
    return top;
  }();
  return repo;
}

// The import of that folder with its history, every folder judged as the command judges it
// against a protected folder elsewhere.
void BM_ImportWithHistory(benchmark::State& state) {
  const std::string& repo = HistoryRepo();
  const protected_::Matcher rules =
      protected_::NewMatcher({{.path = "/nonexistent-kavro/vault", .source = "local"}}, "");
  Options opts = ImportOf(repo + "/memory");
  opts.repo = repo;
  opts.folder_check.check = [&rules](std::string_view folder) { return rules.CheckWrite(folder); };
  for (auto _ : state) {
    auto done = Prepare(base::Cancel(), opts);
    if (!done) state.SkipWithError(done.error().message.c_str());
  }
}
BENCHMARK(BM_ImportWithHistory)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kavro::importer
