#include "importer/importer.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/path.h"
#include "base/sqlite.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "gitread/gitread.h"
#include "gitread/gitread_testutil.h"
#include "importer/importer_testutil.h"
#include "testsupport/tempdir.h"
#include "version/version.h"

namespace kavro::importer {
namespace {

using gitread::testutil::TestRepo;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kToken = "ghp_" + std::string(36, 'a');

base::SysTime At(std::string_view text) { return base::ParseRFC3339(text)->instant; }

using testutil::SetMTime;

std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// A memory folder "mem" kept in git: alice edited three times (a token in the first and third
// version) and changed again in the work tree, old deleted, bare never committed.
struct HistoryFixture {
  TestRepo t;
  std::vector<std::string> commits;

  HistoryFixture() {
    t.Write("mem/MEMORY.md", "## Notes\n- [Alice](alice.md) — the lead\n- [Ghost](ghost.md)\n");
    t.Write("mem/alice.md",
            "---\nname: Alice\ntype: user\n---\nAlice leads.\nkey " + kToken + "\n");
    t.Write("mem/old.md", "---\ndescription: Old facts\n---\nOld [[alice]] " + kToken + "\n");
    commits.push_back(t.Commit("add notes"));
    t.Write("mem/alice.md", "---\nname: Alice\ntype: user\n---\nAlice leads.\n");
    commits.push_back(t.Commit("drop token"));
    t.Write("mem/alice.md",
            "---\nname: Alice\ntype: user\n---\nAlice leads.\n\nagain " + kToken + "\n");
    t.Remove("mem/old.md");
    commits.push_back(t.Commit("token back, remove old"));
    t.Write("mem/alice.md", "---\nname: Alice\ntype: user\n---\nAlice leads the team.\n");
    t.Write("mem/bare.md", "Bare " + kToken + "\n");
    SetMTime(t.Path("mem/alice.md"), "2024-04-01T09:00:00Z");
    SetMTime(t.Path("mem/bare.md"), "2024-04-02T09:00:00Z");
  }

  Options Opts() const {
    Options o;
    o.dir = t.Path("mem");
    o.space = "team";
    o.trust = "high";
    o.author_type = "agent";
    o.repo = t.dir();
    o.now = At("2024-06-01T12:00:00+02:00");
    return o;
  }

  // The bundle's text with the folders and commit ids written as placeholders.
  std::string Normalised(const std::string& text) const {
    std::string s = ReplaceAll(text, t.dir(), "$REPO");
    for (size_t i = 0; i < commits.size(); ++i) {
      s = ReplaceAll(s, commits[i], "$C" + std::to_string(i + 1));
    }
    return ReplaceAll(s, "\"kavro " + version::Get().version + "\"", "\"kavro $VERSION\"");
  }
};

TEST(ImporterTest, BundleOfAFolderWithHistory) {
  HistoryFixture f;
  auto res = Prepare(base::Cancel(), f.Opts());
  ASSERT_TRUE(res) << res.error().message;
  ASSERT_TRUE(res->history);
  auto text = base::json::Marshal(bundle::ToJSON(res->bundle), {.indent = true});
  ASSERT_TRUE(text);
  EXPECT_EQ(f.Normalised(*text), R"json({
  "format": "kavro.memory-import-bundle",
  "schema_version": "0.1-draft",
  "draft_note": "temporary CLI schema; to be aligned with contract/ (1a/contract)",
  "generated_at": "2024-06-01T10:00:00Z",
  "generator": "kavro $VERSION",
  "space": "team",
  "defaults": {
    "trust": "high",
    "author_type": "agent",
    "channel": "import"
  },
  "source": {
    "kind": "claude-code",
    "dir": "$REPO/mem",
    "git": {
      "repo": "$REPO",
      "subdir": "mem",
      "head": "$C3",
      "branch": "main"
    }
  },
  "index": {
    "sections": [
      "Notes"
    ],
    "entries": [
      {
        "slug": "alice",
        "file": "alice.md",
        "title": "Alice",
        "hook": "the lead",
        "section": "Notes",
        "position": 0,
        "has_note": true
      },
      {
        "slug": "ghost",
        "file": "ghost.md",
        "title": "Ghost",
        "section": "Notes",
        "position": 1,
        "has_note": false
      }
    ],
    "unparsed_lines": 0
  },
  "notes": [
    {
      "slug": "alice",
      "file_name": "alice.md",
      "status": "active",
      "name": "Alice",
      "type": "user",
      "fields": {
        "name": "Alice",
        "type": "user"
      },
      "versions": [
        {
          "seq": 1,
          "created_at": "2024-02-29T23:00:00Z",
          "source": "git",
          "commit": "$C1",
          "author_name": "Ada Author",
          "author_email": "ada@example.com",
          "committed_at": "2024-02-29T23:00:00Z",
          "message": "add notes",
          "path": "mem/alice.md",
          "content_sha256": "97ef46ed7f2f13f0ab16969f11405544d43a8d50becf4dcde267dadd288e0491",
          "content": "---\nname: Alice\ntype: user\n---\nAlice leads.\nkey ghp_aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n",
          "suspected_secrets": [
            {
              "line": 6,
              "kind": "github-token"
            }
          ]
        },
        {
          "seq": 2,
          "created_at": "2024-03-01T00:00:00Z",
          "source": "git",
          "commit": "$C2",
          "author_name": "Ada Author",
          "author_email": "ada@example.com",
          "committed_at": "2024-03-01T00:00:00Z",
          "message": "drop token",
          "path": "mem/alice.md",
          "content_sha256": "76093d46241f45341b55e0426ec9e6d2bc35c28d7829f113030860b77aeb51ea",
          "content": "---\nname: Alice\ntype: user\n---\nAlice leads.\n"
        },
        {
          "seq": 3,
          "created_at": "2024-03-01T01:00:00Z",
          "source": "git",
          "commit": "$C3",
          "author_name": "Ada Author",
          "author_email": "ada@example.com",
          "committed_at": "2024-03-01T01:00:00Z",
          "message": "token back, remove old",
          "path": "mem/alice.md",
          "content_sha256": "8500f267bf61d781b5e5a53f5eaf867396590426feccff3972d9d91ebfe78076",
          "content": "---\nname: Alice\ntype: user\n---\nAlice leads.\n\nagain ghp_aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n",
          "suspected_secrets": [
            {
              "line": 7,
              "kind": "github-token"
            }
          ]
        },
        {
          "seq": 4,
          "created_at": "2024-04-01T09:00:00Z",
          "source": "worktree",
          "path": "alice.md",
          "content_sha256": "8c820a6c12dc71db302e641f8686470d94da7aad10ae374a7440f490b68c8eb0",
          "content": "---\nname: Alice\ntype: user\n---\nAlice leads the team.\n"
        }
      ]
    },
    {
      "slug": "bare",
      "file_name": "bare.md",
      "status": "active",
      "fields": {},
      "versions": [
        {
          "seq": 1,
          "created_at": "2024-04-02T09:00:00Z",
          "source": "worktree",
          "path": "bare.md",
          "content_sha256": "f97c14c76ff9a1e0f95139efcf636f0711a8ab65a55eb22c645f448bbb01748d",
          "content": "Bare ghp_aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n",
          "suspected_secrets": [
            {
              "line": 1,
              "kind": "github-token"
            }
          ]
        }
      ]
    },
    {
      "slug": "old",
      "file_name": "old.md",
      "status": "archived",
      "archived": {
        "at": "2024-03-01T01:00:00Z",
        "commit": "$C3",
        "author_name": "Ada Author",
        "author_email": "ada@example.com",
        "message": "token back, remove old"
      },
      "description": "Old facts",
      "fields": {
        "description": "Old facts"
      },
      "links": [
        "alice"
      ],
      "versions": [
        {
          "seq": 1,
          "created_at": "2024-02-29T23:00:00Z",
          "source": "git",
          "commit": "$C1",
          "author_name": "Ada Author",
          "author_email": "ada@example.com",
          "committed_at": "2024-02-29T23:00:00Z",
          "message": "add notes",
          "path": "mem/old.md",
          "content_sha256": "43ab73ac22d49cd6949a964e4a91c23c87b43590fcb7d6e8f38f355d21056c0c",
          "content": "---\ndescription: Old facts\n---\nOld [[alice]] ghp_aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n",
          "suspected_secrets": [
            {
              "line": 4,
              "kind": "github-token"
            }
          ]
        }
      ]
    }
  ],
  "report": {
    "space": "team",
    "dir": "$REPO/mem",
    "notes": 2,
    "by_type": {
      "-": 1,
      "user": 1
    },
    "pinned": 0,
    "links": 0,
    "index_entries": 2,
    "sections": 1,
    "versions": 6,
    "archived": 1,
    "archived_notes": [
      "old.md"
    ],
    "index_missing_files": [
      "ghost.md"
    ],
    "not_indexed": [
      "bare.md"
    ],
    "no_header": [
      "bare.md"
    ],
    "no_type": [
      "bare.md"
    ],
    "index_unparsed_lines": 0,
    "suspected_secrets": [
      {
        "file": "bare.md",
        "kind": "github-token",
        "line": 1,
        "in_current_version": true,
        "versions": [
          1
        ]
      },
      {
        "file": "alice.md",
        "kind": "github-token",
        "line": 7,
        "in_current_version": false,
        "versions": [
          1,
          3
        ]
      },
      {
        "file": "old.md",
        "kind": "github-token",
        "line": 4,
        "in_current_version": false,
        "versions": [
          1
        ]
      }
    ]
  }
})json");
}

TEST(ImporterTest, SecretHitsListCurrentVersionsFirstWithEveryVersionOnce) {
  HistoryFixture f;
  auto res = Prepare(base::Cancel(), f.Opts());
  ASSERT_TRUE(res) << res.error().message;
  auto hits = base::json::Marshal(bundle::ToJSON(res->report)["suspected_secrets"]);
  ASSERT_TRUE(hits);
  EXPECT_EQ(*hits,
            R"([{"file":"bare.md","kind":"github-token","line":1,"in_current_version":true,)"
            R"("versions":[1]},)"
            R"({"file":"alice.md","kind":"github-token","line":7,"in_current_version":false,)"
            R"("versions":[1,3]},)"
            R"({"file":"old.md","kind":"github-token","line":4,"in_current_version":false,)"
            R"("versions":[1]}])");
}

TEST(ImporterTest, RunStoresWhatPrepareReports) {
  HistoryFixture f;
  testsupport::TempDir home;
  auto opened = cache::OpenWrite(home.Join("cache.db"));
  ASSERT_TRUE(opened) << opened.error().message;
  auto run = importer::Run(base::Cancel(), opened->db, f.Opts());
  ASSERT_TRUE(run) << run.error().message;
  auto prepared = Prepare(base::Cancel(), f.Opts());
  ASSERT_TRUE(prepared);
  EXPECT_EQ(*base::json::Marshal(bundle::ToJSON(run->report)),
            *base::json::Marshal(bundle::ToJSON(prepared->report)));
  EXPECT_EQ(run->report.versions, 6);  // alice 4, bare 1, old 1
  EXPECT_EQ(run->report.archived, 1);
  EXPECT_THAT(run->report.archived_notes, ElementsAre("old.md"));

  auto versions = opened->db.Versions(base::Cancel(), "team", "alice");
  ASSERT_TRUE(versions);
  ASSERT_EQ(versions->size(), 4u);
  EXPECT_EQ((*versions)[0].commit, f.commits[0]);
  EXPECT_EQ((*versions)[3].source, "worktree");
  auto archived = opened->db.Archived(base::Cancel(), "team", "old");
  ASSERT_TRUE(archived && *archived);
  EXPECT_EQ((*archived)->commit, f.commits[2]);
  EXPECT_EQ((*archived)->description, "Old facts");
  (void)opened->db.Close();
}

// Every row of the six tables an import fills, one line a row, in a fixed order.
std::string Rows(const cache::DB& db) {
  static const char* const kTables[] = {"notes",    "links",         "index_entries",
                                        "sections", "note_versions", "archived_notes"};
  std::string out;
  for (const char* table : kTables) {
    std::vector<std::string> lines;
    auto st = db.SQL()->Query(base::Cancel(), std::string("SELECT * FROM ") + table, {},
                              [&](const base::sqlite::Row& r) {
                                std::string line = table;
                                for (int i = 0; i < r.Columns(); ++i) {
                                  line += r.IsNull(i) ? "|NULL" : "|" + r.Text(i);
                                }
                                lines.push_back(std::move(line));
                              });
    EXPECT_TRUE(st) << st.error().message;
    std::sort(lines.begin(), lines.end());
    for (const std::string& line : lines) out += line + "\n";
  }
  return out;
}

// Load, which holds one file at a time, stores the rows and reports what Run does, with and
// without history; the folder holds secrets in notes with and without history, and an index.
TEST(ImporterTest, LoadStoresAndReportsWhatRunDoes) {
  HistoryFixture f;
  f.t.Write("mem/zed.md", "---\ntype: project\n---\nZed [[alice]] " + kToken + "\n");
  for (const bool with_history : {true, false}) {
    SCOPED_TRACE(with_history ? "with history" : "without history");
    Options o = f.Opts();
    if (!with_history) o.repo.clear();
    testsupport::TempDir home;
    auto by_run = cache::OpenWrite(home.Join("run.db"));
    auto by_load = cache::OpenWrite(home.Join("load.db"));
    ASSERT_TRUE(by_run && by_load);
    auto run = importer::Run(base::Cancel(), by_run->db, o);
    ASSERT_TRUE(run) << run.error().message;
    auto load = importer::Load(base::Cancel(), by_load->db, o);
    ASSERT_TRUE(load) << load.error().message;

    EXPECT_EQ(*base::json::Marshal(bundle::ToJSON(*load)),
              *base::json::Marshal(bundle::ToJSON(run->report)));
    EXPECT_EQ(load->secrets.size(), with_history ? 4u : 2u);
    EXPECT_EQ(load->archived, with_history ? 1 : 0);
    const std::string rows = Rows(by_run->db);
    EXPECT_THAT(rows, HasSubstr("note_versions|team|zed|1|"));
    EXPECT_EQ(Rows(by_load->db), rows);
    (void)by_run->db.Close();
    (void)by_load->db.Close();
  }
}

TEST(ImporterTest, WithoutRepositoryEveryNoteHasOneImportVersion) {
  testsupport::TempDir dir;
  dir.Write("a.md", "---\nmodified: 2024-05-01T12:00:00+02:00\n---\nA\n");
  dir.Write("b.md", "B\n");
  SetMTime(dir.Join("b.md"), "2024-02-03T04:05:06Z");
  Options o;
  o.dir = dir.path();
  o.space = "s";
  o.trust = "low";
  o.author_type = "human";
  auto res = Prepare(base::Cancel(), o);
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_FALSE(res->history);
  EXPECT_FALSE(res->bundle.source.git);
  ASSERT_EQ(res->bundle.notes.size(), 2u);
  EXPECT_EQ(res->bundle.notes[0].versions.at(0).version.created_at, "2024-05-01T10:00:00Z");
  EXPECT_EQ(res->bundle.notes[1].versions.at(0).version.created_at, "2024-02-03T04:05:06Z");
  EXPECT_EQ(res->bundle.notes[1].versions.at(0).version.source, "import");
  EXPECT_TRUE(res->bundle.notes[1].fields.empty());
  auto index = base::json::Marshal(bundle::ToJSON(res->bundle)["index"]);
  EXPECT_EQ(*index, R"({"sections":[],"entries":[],"unparsed_lines":0})");
  EXPECT_EQ(res->report.versions, 2);
}

TEST(ImporterTest, ErrorsOfScanAndHistoryAreReturned) {
  testsupport::TempDir dir;
  Options o;
  o.dir = dir.Join("missing");
  o.space = "s";
  o.trust = "low";
  o.author_type = "human";
  auto missing = Prepare(base::Cancel(), o);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message, HasSubstr("no such file or directory"));

  o.dir = dir.path();
  o.repo = dir.path();
  auto not_repo = Prepare(base::Cancel(), o);
  ASSERT_FALSE(not_repo);
  EXPECT_THAT(not_repo.error().message, HasSubstr("is not a git repository"));
}

TEST(ImporterTest, AppFolderKeepsCleanNotesAndSkipsSecretsAndFolders) {
  testsupport::TempDir dir;
  dir.Write("clean.md", "---\nname: Clean\n---\nNothing to hide.\n");
  dir.Write("leaky.md", "---\nname: Leaky\n---\ntoken " + kToken + "\n");
  dir.Write("sub/inner.md", "x\n");
  dir.Write("MEMORY.md", "- [Clean](clean.md) — fine\n- [Leaky](leaky.md) — " + kToken + "\n");
  auto app = PrepareAppFolder(base::Cancel(), dir.path());
  ASSERT_TRUE(app) << app.error().message;
  EXPECT_EQ(app->skipped, 2);
  ASSERT_TRUE(app->package);
  ASSERT_EQ(app->package->notes.size(), 1u);
  EXPECT_EQ(app->package->notes[0].slug, "clean");
  EXPECT_EQ(app->package->source.path, "");
  EXPECT_EQ(app->package->source.history, "none");
  EXPECT_FALSE(app->package->index);  // the index names the token too
  auto json = base::json::Marshal(ToJSON(*app));
  ASSERT_TRUE(json);
  EXPECT_THAT(*json, HasSubstr("\"skipped\":2}"));
  EXPECT_EQ(json->find("\"path\""), std::string::npos);

  auto unreadable = PrepareAppFolder(base::Cancel(), dir.Join("nope"));
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message, "cannot read the selected memory folder");
}

// A memory folder named through a link, and a protected folder beside it that the check refuses;
// between the checks and the opening the link, or a note, is pointed into the protected folder.
// Every way of reading a folder refuses what it would open there, and reads nothing of it.
TEST(ImporterTest, AFolderOrNoteSwappedForALinkIntoAProtectedFolderIsNotRead) {
  testsupport::TempDir tmp;
  const std::string root = base::path::EvalSymlinks(tmp.path()).value_or(tmp.path());
  const std::string kept = root + "/protected";
  tmp.Write("protected/note.md", "protected fact\n");
  tmp.Write("protected/MEMORY.md", "- [Note](note.md) — protected fact\n");
  const std::string mem = root + "/mem";  // a link to the ordinary folder
  std::string swap_at, swap_to;           // the path replaced by a link, and where it leads
  auto point = [](const std::string& at, const std::string& to) {
    std::filesystem::remove_all(at);
    std::filesystem::create_symlink(to, at);
  };
  std::vector<std::string> opened;  // what the check was shown
  Options o;
  o.dir = mem;
  o.space = "s";
  o.trust = "low";
  o.author_type = "human";
  o.folder_check.check = [&](std::string_view path) -> base::Status {
    opened.emplace_back(path);
    if (base::path::RelInside(kept, path)) return base::Fail("protected: " + std::string(path));
    return {};
  };
  o.folder_check.before_open = [&](std::string_view path) {
    if (path == swap_at) point(swap_at, swap_to);
  };

  using Read = std::function<base::Status(const Options&)>;
  auto status = [](const auto& result) -> base::Status {
    if (!result) return base::Fail(result.error());
    return {};
  };
  const std::pair<std::string, Read> reads[] = {
      {"Prepare", [&](const Options& opts) { return status(Prepare(base::Cancel(), opts)); }},
      {"Run",
       [&](const Options& opts) {
         auto db = cache::OpenWrite(tmp.Join("run.db"));
         if (!db) return base::Status(base::Fail(db.error()));
         auto st = status(importer::Run(base::Cancel(), db->db, opts));
         EXPECT_THAT(Rows(db->db), Not(HasSubstr("protected fact")));
         (void)db->db.Close();
         return st;
       }},
      {"Load",
       [&](const Options& opts) {
         auto db = cache::OpenWrite(tmp.Join("load.db"));
         if (!db) return base::Status(base::Fail(db.error()));
         auto st = status(Load(base::Cancel(), db->db, opts));
         EXPECT_THAT(Rows(db->db), Not(HasSubstr("protected fact")));
         (void)db->db.Close();
         return st;
       }},
      {"PrepareAppFolder",
       [&](const Options& opts) {
         return status(PrepareAppFolder(base::Cancel(), opts.dir, opts.folder_check));
       }},
  };
  struct Swap {
    std::string name, at, to;  // `at` empty: nothing is swapped
  } const swaps[] = {
      {"the folder's link, for one to the protected folder", mem, kept},
      {"a note, for a link to a protected one", mem + "/note.md", kept + "/note.md"},
      {"nothing", "", ""},
  };
  for (const auto& [what, read] : reads) {
    for (const Swap& swap : swaps) {
      SCOPED_TRACE(what + ": " + swap.name);
      std::filesystem::remove_all(root + "/ordinary");
      tmp.Write("ordinary/note.md", "ordinary fact\n");
      point(mem, root + "/ordinary");
      swap_at = swap.at;
      swap_to = swap.to;
      opened.clear();
      const base::Status st = read(o);
      EXPECT_EQ(st.has_value(), swap.at.empty()) << (st ? "" : st.error().message);
      // The folder is judged where it was opened, not where its name led when it was named.
      EXPECT_THAT(opened, ElementsAre(swap.at == mem ? kept : root + "/ordinary"));
    }
  }
}

// The history's part of the same: a memory folder kept in a repository, both named through links,
// and a protected repository beside it. After the scan, as the history opens the repository, a
// note or a link is pointed into the protected one, or the repository's link is, once its place
// was judged. The history reads only what the scan and the check saw, or nothing.
TEST(ImporterTest, ANoteOrRepositorySwappedForALinkIntoAProtectedOneIsNotReadByTheHistory) {
  TestRepo ordinary, kept;
  for (auto [repo, fact] : {std::pair{&ordinary, "ordinary fact\n"}, {&kept, "protected fact\n"}}) {
    repo->Write("memory/MEMORY.md", "- [Note](note.md)\n");
    repo->Write("memory/note.md", fact);
    repo->Commit("add note");
  }
  auto real = [](const std::string& p) { return base::path::EvalSymlinks(p).value_or(p); };
  const std::string mine = real(ordinary.dir()), theirs = real(kept.dir());
  const std::string mem = mine + "/memory", link = real(ordinary.root()) + "/link";
  const std::string mem_link = real(ordinary.root()) + "/memory";  // what the import is given
  auto point = [](const std::string& at, const std::string& to) {
    std::filesystem::remove_all(at);
    std::filesystem::create_symlink(to, at);
  };
  // Never, as the history opens the repository, or once the check let the repository's place pass.
  enum class When { kNever, kOpening, kJudged };
  struct Swap {
    std::string name, at, to;
    When when;
    std::vector<std::string> judged;  // what the check is shown
    std::string refusal;              // empty: the import succeeds
  } const swaps[] = {
      {"nothing",
       "",
       "",
       When::kNever,
       {mem, mine, mine + "/.git", mine + "/.git/objects", mem},
       ""},
      {"a note, for a link to a protected one",
       mem + "/note.md",
       theirs + "/memory/note.md",
       When::kOpening,
       {mem, mine, mine + "/.git", mine + "/.git/objects", mem},
       "too many levels of symbolic links"},
      {"the repository's link, for one to the protected repository",
       link,
       theirs,
       When::kOpening,
       {mem, theirs},
       "protected: " + theirs},
      {"the repository's link, once its place was judged",
       link,
       theirs,
       When::kJudged,
       {mem, mine, mine + "/.git", mine + "/.git/objects", mem},
       ""},
      {"the memory folder's link, for one to the protected notes folder",
       mem_link,
       theirs + "/memory",
       When::kOpening,
       {mem, mine, mine + "/.git", mine + "/.git/objects", mem},
       ""},
  };
  const Swap* swap = nullptr;
  std::vector<std::string> judged;
  Options o{.dir = mem_link,
            .space = "s",
            .trust = "low",
            .author_type = "human",
            .repo = link,
            .subdir = "memory"};
  o.folder_check.check = [&](std::string_view path) -> base::Status {
    judged.emplace_back(path);
    if (base::path::RelInside(theirs, path)) return base::Fail("protected: " + std::string(path));
    if (swap->when == When::kJudged && path == mine) point(swap->at, swap->to);
    return {};
  };
  o.folder_check.before_open = [&](std::string_view path) {
    if (swap->when == When::kOpening && path == link) point(swap->at, swap->to);
  };

  // Each read gives what it read as text: the bundle, or the cache's rows.
  using Read = std::function<base::Result<std::string>()>;
  testsupport::TempDir tmp;
  const std::pair<std::string, Read> reads[] = {
      {"Prepare",
       [&]() -> base::Result<std::string> {
         auto got = Prepare(base::Cancel(), o);
         if (!got) return base::Fail(got.error());
         return base::json::Marshal(bundle::ToJSON(got->bundle));
       }},
      {"Load",
       [&]() -> base::Result<std::string> {
         std::filesystem::remove(tmp.Join("load.db"));
         auto db = cache::OpenWrite(tmp.Join("load.db"));
         if (!db) return base::Fail(db.error());
         auto got = Load(base::Cancel(), db->db, o);
         std::string rows = Rows(db->db);
         (void)db->db.Close();
         if (!got) return base::Fail(got.error());
         EXPECT_THAT(rows, Not(HasSubstr("protected fact"))) << "refused, yet written";
         return rows;
       }},
  };
  for (const auto& [what, read] : reads) {
    for (const Swap& s : swaps) {
      SCOPED_TRACE(what + ": " + s.name);
      std::filesystem::remove(mem + "/note.md");
      ordinary.Write("memory/note.md", "ordinary fact\n");
      point(link, mine);
      point(mem_link, mem);
      swap = &s;
      judged.clear();
      auto got = read();
      EXPECT_EQ(got.has_value(), s.refusal.empty()) << (got ? "" : got.error().message);
      if (got) {
        EXPECT_THAT(*got, HasSubstr("ordinary fact"));
        EXPECT_THAT(*got, Not(HasSubstr("protected fact")));
      } else {
        EXPECT_THAT(got.error().message, HasSubstr(s.refusal));
      }
      EXPECT_EQ(judged, s.judged);
    }
  }
}

TEST(ImporterTest, AppFolderRefusesAPackageOverEightMebibytes) {
  testsupport::TempDir dir;
  dir.Write("big.md", std::string(9 * 1024 * 1024, 'x'));
  auto app = PrepareAppFolder(base::Cancel(), dir.path());
  ASSERT_FALSE(app);
  EXPECT_EQ(app.error().message, "memory package exceeds 8 MiB");
}

}  // namespace
}  // namespace kavro::importer
