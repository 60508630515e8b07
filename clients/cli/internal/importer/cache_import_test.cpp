/*
 * Runs ImportScan against a real cache database and checks the outcome by querying its tables. The
 * fixture opens the database in a temporary directory, writes a small note folder with fixed file
 * times and scans it, so that the tests can spell out expected rows in full. From there the tests
 * follow one import into every table, repeat imports across spaces, provoke refusals and a failure
 * midway, and pass in versions and archived notes as a history would.
 */
#include "importer/cache_import.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/sha256.h"
#include "base/timefmt.h"
#include "importer/importer_testutil.h"
#include "memfmt/memfmt.h"
#include "testsupport/tempdir.h"

namespace kavro::importer {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

using testutil::SetMTime;

// GoogleTest builds a new instance for each test, so a test starts with an empty cache and an
// empty note folder and can count rows across whole tables.
class ImportScanTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, which is why the tests dereference db_
  // without a check.
  void SetUp() override {
    auto opened = cache::OpenWrite(tmp_.Join("home/cache.db"));
    ASSERT_TRUE(opened) << opened.error().message;
    db_.emplace(opened->db);
  }
  // This also runs after a failed SetUp, when db_ is still empty.
  void TearDown() override {
    if (db_) (void)db_->Close();
  }

  ImportOptions Options(std::string space) {
    ImportOptions o;
    o.space = std::move(space);
    o.trust = "medium";
    o.author = "human";
    // The offset and the fraction are deliberate input: 08:00:00.75+02:00 must appear in
    // imported_at as 2024-06-01T06:00:00Z, in UTC and cut to whole seconds.
    o.now = base::ParseRFC3339("2024-06-01T08:00:00.75+02:00")->instant;
    return o;
  }

  // Rows of a one-column-per-field query, each row's columns joined by "|".
  std::vector<std::string> Rows(std::string_view sql, const base::sqlite::Args& args = {}) {
    std::vector<std::string> rows;
    auto st = db_->SQL()->Query(base::Cancel(), sql, args, [&](const base::sqlite::Row& r) {
      std::string line;
      // The bar goes before every column but the first, so empty columns stay visible: the bare
      // note's empty name, index_text and type read as "bare.md||||0".
      for (int i = 0; i < r.Columns(); ++i) line += (i ? "|" : "") + r.Text(i);
      rows.push_back(line);
    });
    EXPECT_TRUE(st) << st.error().message;
    return rows;
  }

  // The times are set after the files are written, since writing would change them again. A failed
  // scan is recorded and gives an empty Scan, so the caller never dereferences an error.
  Scan ScanFixture() {
    testutil::WriteFixture(folder_);
    SetMTime(folder_.Join("bare.md"), "2024-01-02T03:04:05Z", 500000000);
    SetMTime(folder_.Join("proj.MD"), "2024-02-03T04:05:06+01:00");
    auto scan = ScanDir(folder_.path());
    EXPECT_TRUE(scan) << scan.error().message;
    return scan ? std::move(*scan) : Scan{};
  }

  testsupport::TempDir tmp_;
  testsupport::TempDir folder_;
  // Declared after tmp_, and so destroyed before the directory that holds its file.
  std::optional<cache::DB> db_;
};

TEST_F(ImportScanTest, LoadsNotesLinksIndexAndOneVersionPerNote) {
  Scan scan = ScanFixture();
  auto report = ImportScan(base::Cancel(), *db_, scan, Options("team"));
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(report->notes, 3);
  EXPECT_EQ(report->versions, 3);
  EXPECT_EQ(report->archived, 0);

  // The three "updated" values come from different inputs. Alice's header says 12:00+02:00, giving
  // 10:00Z; bare.md has only its file time, whose half second is dropped; proj.MD's file time
  // 04:05:06+01:00 becomes 03:05:06Z.
  EXPECT_THAT(
      Rows("SELECT slug, file_name, name, index_text, type, pinned, trust, author_type, channel, "
           "updated, has_header, imported_at FROM notes WHERE space = 'team' ORDER BY slug"),
      ElementsAre("alice|alice.md|Alice|Alice who she is|user|1|medium|human|import|"
                  "2024-05-01T10:00:00Z|1|2024-06-01T06:00:00Z",
                  // No "modified" header: the file's time, whole seconds, in UTC.
                  "bare|bare.md||||0|medium|human|import|2024-01-02T03:04:05Z|0|"
                  "2024-06-01T06:00:00Z",
                  "proj|proj.MD||Project|project|0|medium|human|import|2024-02-03T03:05:06Z|1|"
                  "2024-06-01T06:00:00Z"));
  // The JSON keeps header values as the file wrote them, where the columns hold converted ones:
  // "modified" retains its +02:00 offset and "pinned" is the string "true", not 1.
  EXPECT_THAT(Rows("SELECT fields_json FROM notes WHERE slug = 'alice'"),
              ElementsAre(R"({"modified":"2024-05-01T12:00:00+02:00","name":"Alice",)"
                          R"("pinned":"true","type":"user"})"));
  // A link is stored even when its target is no note: "nobody" is not among the three imported
  // slugs.
  EXPECT_THAT(Rows("SELECT from_slug, to_slug FROM links WHERE space = 'team' ORDER BY to_slug"),
              ElementsAre("alice|nobody", "alice|proj"));
  // Index entries are likewise kept without a matching note, as "ghost" shows. Positions run
  // through the whole index and do not restart per section, so the first entry under Work has 2.
  EXPECT_THAT(Rows("SELECT slug, title, section, position FROM index_entries ORDER BY position"),
              ElementsAre("alice|Alice|People|0", "ghost|Ghost|People|1", "proj|Project|Work|2"));
  EXPECT_THAT(Rows("SELECT name, position FROM sections ORDER BY position"),
              ElementsAre("People|0", "Work|1"));

  // The version keeps the file's exact bytes; the note's hash covers the normalised text.
  memfmt::Note bare = memfmt::ParseNote("bare.md", testutil::kBareNote);
  // The bar appended after the hash stands before an empty commit_id, as this version comes from
  // the folder and not from a commit.
  EXPECT_THAT(Rows("SELECT seq, source, path, created_at, content_sha256, commit_id FROM "
                   "note_versions WHERE slug = 'bare'"),
              ElementsAre("1|import|bare.md|2024-01-02T03:04:05Z|" +
                          base::Sha256Hex(testutil::kBareNote) + "|"));
  // The hashed text is one NUL byte followed by the parsed body. The explicit length 1 matters:
  // std::string("\0") would stop at the NUL and be empty.
  EXPECT_THAT(Rows("SELECT content_hash FROM notes WHERE slug = 'bare'"),
              ElementsAre(base::Sha256Hex(std::string("\0", 1) + bare.body)));
  EXPECT_THAT(Rows("SELECT content FROM note_versions WHERE slug = 'bare'"),
              ElementsAre(std::string(testutil::kBareNote)));
  EXPECT_THAT(Rows("SELECT slug FROM notes_fts WHERE notes_fts MATCH 'works'"),
              ElementsAre("alice"));
}

TEST_F(ImportScanTest, FieldsJsonEscapesHtmlCharacters) {
  folder_.Write("x.md", "---\ntitle: <b>Tom & Jerry</b>\ntags: [a, b]\n---\nbody\n");
  auto scan = ScanDir(folder_.path());
  ASSERT_TRUE(scan);
  ASSERT_TRUE(ImportScan(base::Cancel(), *db_, *scan, Options("s")));
  EXPECT_THAT(
      Rows("SELECT fields_json FROM notes"),
      ElementsAre(R"({"tags":["a","b"],"title":"\u003cb\u003eTom \u0026 Jerry\u003c/b\u003e"})"));
}

// Space "a" is imported twice around "b". Rows left over from its first import would make its
// counts 6, and a removal not limited to the space would make "b" vanish.
TEST_F(ImportScanTest, ReimportReplacesOnlyItsOwnSpace) {
  Scan scan = ScanFixture();
  ASSERT_TRUE(ImportScan(base::Cancel(), *db_, scan, Options("a")));
  ASSERT_TRUE(ImportScan(base::Cancel(), *db_, scan, Options("b")));
  ASSERT_TRUE(ImportScan(base::Cancel(), *db_, scan, Options("a")));
  for (const char* table : {"notes", "note_versions", "index_entries"}) {
    EXPECT_THAT(Rows("SELECT space, count(*) FROM " + std::string(table) +
                     " GROUP BY space ORDER BY space"),
                ElementsAre("a|3", "b|3"))
        << table;
  }
  EXPECT_THAT(Rows("SELECT space, count(*) FROM links GROUP BY space ORDER BY space"),
              ElementsAre("a|2", "b|2"));
}

TEST_F(ImportScanTest, RefusesBadOptionsBeforeWriting) {
  Scan scan = ScanFixture();
  struct Case {
    std::string space, trust, author, message;
  };
  // Each case spoils one option and keeps the others valid, so the message can only come from that
  // one. A space of blanks counts as empty, and "High" shows that the match is case-sensitive.
  const Case cases[] = {
      {" \t ", "medium", "human", "space is empty"},
      {"s", "High", "human", "trust must be one of high, medium, low"},
      {"s", "low", "robot", "author must be one of human, agent, system, integration"},
  };
  for (const Case& c : cases) {
    ImportOptions o = Options(c.space);
    o.trust = c.trust;
    o.author = c.author;
    auto report = ImportScan(base::Cancel(), *db_, scan, o);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().message, c.message);
  }
  // Counts the whole table, because the cases name different spaces.
  EXPECT_THAT(Rows("SELECT count(*) FROM notes"), ElementsAre("0"));
}

// Both files yield the slug "a", since the extension is recognised in either case. They are two
// files only on a case-sensitive file system.
TEST_F(ImportScanTest, DuplicateSlugFailsAtTheSecondFileAndKeepsTheSpace) {
  Scan scan = ScanFixture();
  ASSERT_TRUE(ImportScan(base::Cancel(), *db_, scan, Options("team")));
  testsupport::TempDir dup;
  dup.Write("a.MD", "one\n");
  dup.Write("a.md", "two\n");
  auto dup_scan = ScanDir(dup.path());
  ASSERT_TRUE(dup_scan);
  auto report = ImportScan(base::Cancel(), *db_, *dup_scan, Options("team"));
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().message, R"(a.md: slug "a" is already taken by a.MD)");
  // The earlier import's three notes and three versions are still there, so the failed import
  // undid whatever it had changed in the space.
  EXPECT_THAT(Rows("SELECT slug FROM notes WHERE space = 'team' ORDER BY slug"),
              ElementsAre("alice", "bare", "proj"));
  EXPECT_THAT(Rows("SELECT count(*) FROM note_versions WHERE space = 'team'"), ElementsAre("3"));
}

// Slugs found in the versions map keep exactly the versions given, while "bare" and "proj", which
// are not in it, each get one "import" version made from the scan. "old" is in no scanned file and
// enters through the archived list.
TEST_F(ImportScanTest, StoresGivenVersionsAndArchivedNotes) {
  Scan scan = ScanFixture();
  ImportOptions o = Options("team");
  // The options hold only spans over these vectors, so both must live until ImportScan returns.
  // The second version names no commit, which is stored as an empty commit_id.
  const std::vector<bundle::Version> alice = {{.version = {.seq = 1,
                                                           .created_at = "2024-01-01T00:00:00Z",
                                                           .source = "git",
                                                           .commit = "c1",
                                                           .author_name = "Ada",
                                                           .author_email = "ada@x",
                                                           .message = "add",
                                                           .path = "alice.md",
                                                           .content_sha256 = "h1",
                                                           .content = "one"}},
                                              {.version = {.seq = 2,
                                                           .created_at = "2024-01-02T00:00:00Z",
                                                           .source = "worktree",
                                                           .path = "alice.md",
                                                           .content_sha256 = "h2",
                                                           .content = "two"}}};
  const std::vector<bundle::Version> gone = {{.version = {.seq = 1,
                                                          .created_at = "2023-12-01T00:00:00Z",
                                                          .source = "git",
                                                          .commit = "c0",
                                                          .path = "old.md",
                                                          .content_sha256 = "h0",
                                                          .content = "z"}}};
  o.versions["alice"] = alice;
  o.versions["old"] = gone;
  // The fields are positional: slug, file name, name, description, type, time of archiving, commit
  // and message.
  o.archived.push_back({"old", "old.md", "Old", "", "", "2024-02-01T00:00:00Z", "c9", "remove"});
  auto report = ImportScan(base::Cancel(), *db_, scan, o);
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(report->versions, 5);  // alice 2, bare 1, proj 1, old 1
  EXPECT_EQ(report->archived, 1);
  EXPECT_THAT(report->archived_notes, ElementsAre("old.md"));
  EXPECT_THAT(Rows("SELECT slug, seq, source, commit_id FROM note_versions ORDER BY slug, seq"),
              ElementsAre("alice|1|git|c1", "alice|2|worktree|", "bare|1|import|", "old|1|git|c0",
                          "proj|1|import|"));
  EXPECT_THAT(Rows("SELECT slug, file_name, name, archived_at, commit_id, message FROM "
                   "archived_notes"),
              ElementsAre("old|old.md|Old|2024-02-01T00:00:00Z|c9|remove"));
}

}  // namespace
}  // namespace kavro::importer
