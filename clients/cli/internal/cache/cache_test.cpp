/*
 * Checks how a cache file is opened, upgraded, read and wiped. Each test works in a temporary
 * directory declared before its DB, so the DB is destroyed while the directory still exists. State
 * that has no writer call here is set up by plain SQL through the pool that DB::SQL() returns, and
 * the result is then read back through the DB methods or counted by SQL. Files of another schema
 * version are prepared on a raw connection, which does not pass the version check of OpenWrite and
 * OpenRead. The last two tests keep a writer and a reader open on one file at once.
 */
#include "cache/cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "cache/write.h"
#include "testsupport/tempdir.h"

namespace kavro::cache {
namespace {

using base::Cancel;
using base::sqlite::Row;

// Filled by position in the tests, so the order of the fields matters: {"s", "kept", "Kept", "",
// "", "body"} leaves the description and the index text empty.
struct Note {
  std::string space, slug, name, description, index_text, body;
};

// The ASSERT inside leaves this helper alone, not the calling test: a failed insert is reported
// and the test runs on without the note.
void AddNote(base::sqlite::Querier& q, const Note& n) {
  const NoteRecord record{.space = n.space,
                          .slug = n.slug,
                          .file_name = n.slug + ".md",
                          .name = n.name,
                          .description = n.description,
                          .index_text = n.index_text,
                          .trust = "high",
                          .author_type = "agent",
                          .channel = "import",
                          .body = n.body,
                          .content_hash = "h",
                          .imported_at = "2026-01-01T00:00:00Z"};
  auto st = InsertNotes(Cancel(), q, {&record, 1});
  ASSERT_TRUE(st) << st.error().message;
}

// Returns void because ASSERT_TRUE contains a plain return and does not compile in a function with
// a result. The SQL is part of the message, since one test runs many statements.
void Exec(base::sqlite::Querier& q, const std::string& sql, const base::sqlite::Args& args = {}) {
  auto r = q.Exec(Cancel(), sql, args);
  ASSERT_TRUE(r) << sql << ": " << r.error().message;
}

int64_t Count(base::sqlite::Querier& q, const std::string& sql) {
  // A query that fails or gives no row leaves -1, which can't be mistaken for a true count of 0.
  int64_t n = -1;
  auto r = q.QueryRow(Cancel(), sql, {}, [&](const Row& row) { n = row.Int(0); });
  EXPECT_TRUE(r) << sql << ": " << r.error().message;
  return n;
}

std::vector<std::string> Columns(base::sqlite::Querier& q, const std::string& table) {
  std::vector<std::string> out;
  auto st = q.Query(Cancel(), "SELECT name FROM pragma_table_info(?) ORDER BY cid", {table},
                    [&](const Row& r) { out.push_back(r.Text(0)); });
  EXPECT_TRUE(st);
  return out;
}

// Leaves out the shadow tables that FTS5 keeps beside notes_fts and SQLite's own tables. In LIKE
// an underscore stands for exactly one character, so 'notes_fts_%' needs at least one more
// character after "notes_fts" and the table notes_fts itself stays in the list.
std::vector<std::string> Objects(base::sqlite::Querier& q) {
  std::vector<std::string> out;
  auto st = q.Query(Cancel(),
                    "SELECT name FROM sqlite_schema WHERE type IN ('table', 'trigger') AND name "
                    "NOT LIKE 'notes_fts_%' AND name NOT LIKE 'sqlite_%' ORDER BY name",
                    {}, [&](const Row& r) { out.push_back(r.Text(0)); });
  EXPECT_TRUE(st);
  return out;
}

// Checks the recreated flag along with the opening, so a test that expects its data to survive
// also fails when the file was rebuilt without need.
DB MustWrite(const std::string& path, bool want_recreated = false) {
  auto opened = OpenWrite(path);
  EXPECT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(opened->recreated, want_recreated);
  return std::move(opened->db);
}

// Opens the file without the cache's version check, so a test can change user_version by hand.
// Used as Exec(*Raw(path), ...), the connection lives until the end of that statement and is gone
// before the next opening.
std::unique_ptr<base::sqlite::Conn> Raw(const std::string& path) {
  auto conn = base::sqlite::Conn::Open(path, base::sqlite::Mode::kReadWrite, {});
  EXPECT_TRUE(conn) << conn.error().message;
  return std::move(*conn);
}

// Must stay sorted by bytes, as it is compared with a list ordered by name: '_' comes before 's',
// so note_versions stands ahead of notes.
const std::vector<std::string> kAllObjects = {
    "archived_notes", "binding_candidates", "bindings", "hidden_spaces", "index_entries",
    "links",          "note_versions",      "notes",    "notes_ad",      "notes_ai",
    "notes_au",       "notes_fts",          "sections", "space_orgs"};

// The path names two directories that don't exist yet; opening has to create both, closed to other
// users, and then the file.
TEST(CacheOpen, NewFileGetsTheWholeSchema) {
  testsupport::TempDir dir;
  std::string path = dir.Join("home/deep/cache.db");
  DB db = MustWrite(path);
  struct stat sb;
  ASSERT_EQ(stat(dir.Join("home").c_str(), &sb), 0);
  // st_mode also holds the file type; the mask leaves the permission bits to compare.
  EXPECT_EQ(sb.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(dir.Join("home/deep").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(path.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);

  auto& q = *db.SQL();
  // A new file carries the current version at once, so the second opening below finds nothing to
  // rebuild.
  EXPECT_EQ(Count(q, "PRAGMA user_version"), 2);
  EXPECT_EQ(Objects(q), kAllObjects);
  struct {
    const char* table;
    std::vector<std::string> columns;
  } tables[] = {
      {"notes",
       {"space", "slug", "file_name", "name", "description", "index_text", "type", "pinned",
        "trust", "author_type", "channel", "updated", "header_raw", "has_header", "fields_json",
        "body", "content_hash", "imported_at"}},
      {"links", {"space", "from_slug", "to_slug"}},
      {"index_entries", {"space", "slug", "title", "hook", "section", "position"}},
      {"sections", {"space", "name", "position"}},
      {"note_versions",
       {"space", "slug", "seq", "created_at", "source", "commit_id", "author_name", "author_email",
        "message", "path", "content_sha256", "content"}},
      {"archived_notes",
       {"space", "slug", "file_name", "name", "description", "type", "archived_at", "commit_id",
        "message"}},
      {"bindings", {"kind", "key", "space"}},
      {"binding_candidates", {"kind", "key", "space"}},
      {"space_orgs", {"space", "org"}},
      {"notes_fts", {"slug", "name", "description", "index_text", "body"}},
  };
  for (const auto& t : tables) EXPECT_EQ(Columns(q, t.table), t.columns) << t.table;
  // The checks of the declarations hold.
  const NoteRecord unknown_trust{.space = "s",
                                 .slug = "x",
                                 .file_name = "x.md",
                                 .trust = "unknown",
                                 .author_type = "agent",
                                 .content_hash = "h",
                                 .imported_at = "t"};
  // InsertNotes must report the refused row as an error and not skip it silently.
  auto bad = InsertNotes(Cancel(), q, {&unknown_trust, 1});
  EXPECT_FALSE(bad);
  ASSERT_TRUE(db.Close());

  MustWrite(path, false);  // a second opening changes nothing
}

// A file of version 1 loses its cache tables with their rows and gets the current ones, while a
// table that is not part of the cache schema keeps its content.
TEST(CacheOpen, AnotherVersionIsRebuiltAndOtherTablesSurvive) {
  testsupport::TempDir dir;
  std::string path = dir.Join("cache.db");
  {
    // The inner block ends the life of this connection before the cache opens the same file.
    auto conn = base::sqlite::Conn::Open(path, base::sqlite::Mode::kReadWriteCreate, {});
    ASSERT_TRUE(conn);
    // An old shape of notes with three columns and one row: after the rebuild the count of 0 and
    // the 18 columns show that the table was replaced, not kept or altered.
    Exec(**conn, "CREATE TABLE notes (space TEXT, slug TEXT, old TEXT)");
    Exec(**conn, "INSERT INTO notes VALUES ('s', 'a', 'x')");
    Exec(**conn, "CREATE TABLE replica_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
    Exec(**conn, "INSERT INTO replica_meta VALUES ('schema', '2')");
    Exec(**conn, "PRAGMA user_version = 1");
  }
  DB db = MustWrite(path, true);
  auto& q = *db.SQL();
  EXPECT_EQ(Count(q, "PRAGMA user_version"), 2);
  EXPECT_EQ(Count(q, "SELECT count(*) FROM notes"), 0);
  EXPECT_EQ(Columns(q, "notes").size(), 18u);
  EXPECT_EQ(Count(q, "SELECT count(*) FROM replica_meta"), 1);
}

// The version number stays 2 when tables are added later, so the number alone does not prove that
// all of them exist. A reader has to cope with their absence, and a writer adds them on opening
// without a rebuild.
TEST(CacheOpen, VersionTwoFileGainsTheLateTables) {
  testsupport::TempDir dir;
  std::string path = dir.Join("cache.db");
  {
    DB db = MustWrite(path);
    AddNote(*db.SQL(), {"s", "kept", "Kept", "", "", "body"});
    // Dropping the two tables imitates a version 2 file written before they were added.
    Exec(*db.SQL(), "DROP TABLE space_orgs");
    Exec(*db.SQL(), "DROP TABLE binding_candidates");
    Exec(*db.SQL(), "INSERT INTO bindings VALUES ('remote', 'github.com/a/b', 's')");
    // A reader of such a file still lists bindings and space organisations.
    auto r = OpenRead(path);
    ASSERT_TRUE(r);
    auto bindings = r->Bindings(Cancel());
    ASSERT_TRUE(bindings) << bindings.error().message;
    EXPECT_EQ(bindings->size(), 1u);
    auto orgs = r->SpaceOrgs(Cancel());
    ASSERT_TRUE(orgs) << orgs.error().message;
    EXPECT_TRUE(orgs->empty());
    ASSERT_TRUE(db.Close());
  }
  // Nothing is recreated: the missing tables return and the note from above is still counted.
  DB db = MustWrite(path, false);
  EXPECT_EQ(Objects(*db.SQL()), kAllObjects);
  EXPECT_EQ(Count(*db.SQL(), "SELECT count(*) FROM notes"), 1);
}

// A reader neither creates nor repairs a file. A missing one and one of another version give
// different errors, which callers can tell apart with base::Is.
TEST(CacheOpen, ReaderNeedsAnExistingFileOfVersionTwo) {
  testsupport::TempDir dir;
  std::string missing = dir.Join("none/cache.db");
  auto r = OpenRead(missing);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), kNoCache));
  EXPECT_EQ(r.error().message, "cache does not exist");
  struct stat sb;
  // The failed opening must not leave the parent directory behind.
  EXPECT_NE(stat(dir.Join("none").c_str(), &sb), 0);

  std::string path = dir.Join("cache.db");
  ASSERT_TRUE(MustWrite(path).Close());
  // A version above the current one is refused just like an older one would be.
  Exec(*Raw(path), "PRAGMA user_version = 3");
  r = OpenRead(path);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), kSchemaMismatch));
  EXPECT_EQ(r.error().message, "cache schema version mismatch");

  // With the number set back the same file opens again, so the refusal above changed nothing in
  // it.
  Exec(*Raw(path), "PRAGMA user_version = 2");
  r = OpenRead(path);
  ASSERT_TRUE(r) << r.error().message;
  // "folder" is a valid kind, as the next test shows, so the refusal comes from the read-only file
  // and not from the check of the kind.
  EXPECT_FALSE(r->Bind(Cancel(), {"folder", "/x", "s", {}}));  // read-only
}

TEST(CacheBindings, BindReplacesAndClearsCandidates) {
  testsupport::TempDir dir;
  DB db = MustWrite(dir.Join("cache.db"));
  Cancel c;
  // An unknown kind is refused before anything is written, hence the count of 0 below.
  base::Status bad = db.Bind(c, {"repo", "k", "s", {}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "unknown binding kind \"repo\"");
  EXPECT_EQ(Count(*db.SQL(), "SELECT count(*) FROM bindings"), 0);

  auto& q = *db.SQL();
  // Leftover candidates of three keys: r1 and /one get a binding next, /orphan never does and so
  // must not turn up in the list of bindings.
  Exec(q,
       "INSERT INTO binding_candidates VALUES ('remote', 'r1', 'a'), ('remote', 'r1', 'b'), "
       "('folder', '/one', 'x'), ('folder', '/orphan', 'p'), ('folder', '/orphan', 'q')");
  // Binding r1 removes its candidates a and b. The candidates passed in the argument are not
  // stored: "ignored" is missing from the list checked below.
  ASSERT_TRUE(db.Bind(c, {"remote", "r1", "a", {"ignored"}}));
  ASSERT_TRUE(db.Bind(c, {"folder", "/one", "x", {}}));
  // Added after the bindings, so these survive: two for r1, which are attached to it, and one for
  // /one, which is not.
  Exec(q, "INSERT INTO binding_candidates VALUES ('remote', 'r1', 'c'), ('remote', 'r1', 'd')");
  Exec(q, "INSERT INTO binding_candidates VALUES ('folder', '/one', 'x')");

  auto got = db.Bindings(c);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].kind, "folder");        // ordered by kind, key
  EXPECT_TRUE((*got)[0].candidates.empty());  // a single candidate is not attached
  EXPECT_EQ((*got)[1].key, "r1");
  EXPECT_EQ((*got)[1].candidates, (std::vector<std::string>{"c", "d"}));

  // A second Bind of the same key replaces the space a with z and clears c and d, leaving one
  // binding for r1.
  ASSERT_TRUE(db.Bind(c, {"remote", "r1", "z", {}}));
  got = db.Bindings(c);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)[1].space, "z");
  EXPECT_TRUE((*got)[1].candidates.empty());
  EXPECT_EQ(Count(q, "SELECT count(*) FROM binding_candidates WHERE key = 'r1'"), 0);
}

// The team note goes in first, yet personal must come first in the result: the statistics are
// ordered by space and not by insertion.
TEST(CacheStats, CountsPerSpaceAndOrganisations) {
  testsupport::TempDir dir;
  DB db = MustWrite(dir.Join("cache.db"));
  auto& q = *db.SQL();
  AddNote(q, {"team", "a", "", "", "", ""});
  AddNote(q, {"personal", "b", "", "", "", ""});
  AddNote(q, {"personal", "c", "", "", "", ""});
  Exec(q, "INSERT INTO space_orgs VALUES ('team', 'acme'), ('personal', 'me')");
  auto stats = db.Stats(Cancel());
  ASSERT_TRUE(stats);
  ASSERT_EQ(stats->size(), 2u);
  EXPECT_EQ((*stats)[0].space, "personal");
  EXPECT_EQ((*stats)[0].notes, 2);
  EXPECT_EQ((*stats)[1].notes, 1);
  auto orgs = db.SpaceOrgs(Cancel());
  ASSERT_TRUE(orgs);
  EXPECT_EQ(*orgs, (std::map<std::string, std::string>{{"personal", "me"}, {"team", "acme"}}));
}

// Each of the nine tables counted below gets a row first, so a count of 0 proves that the wipe
// reached it.
TEST(CacheWipe, EmptiesEveryTableAndTheIndex) {
  testsupport::TempDir dir;
  DB db = MustWrite(dir.Join("cache.db"));
  auto& pool = *db.SQL();
  AddNote(pool, {"s", "alpha", "Alpha", "", "", "searchable words"});
  Exec(pool, "INSERT INTO links VALUES ('s', 'alpha', 'beta')");
  Exec(pool, "INSERT INTO index_entries VALUES ('s', 'alpha', 'T', '', '', 0)");
  Exec(pool, "INSERT INTO sections VALUES ('s', 'Main', 0)");
  Exec(pool,
       "INSERT INTO note_versions(space, slug, seq, created_at, source, content_sha256, "
       "content) VALUES ('s', 'alpha', 1, 't', 'import', 'h', 'c')");
  Exec(pool,
       "INSERT INTO archived_notes(space, slug, file_name, archived_at) "
       "VALUES ('s', 'old', 'old.md', 't')");
  Exec(pool, "INSERT INTO bindings VALUES ('folder', '/x', 's')");
  Exec(pool, "INSERT INTO binding_candidates VALUES ('folder', '/x', 's')");
  Exec(pool, "INSERT INTO space_orgs VALUES ('s', 'o')");

  Cancel c;
  // WipeAll runs inside a write transaction here; the next test calls it on the pool itself.
  ASSERT_TRUE(pool.Write(c, [&](base::sqlite::Tx& tx) { return WipeAll(c, tx); }));
  for (const char* table : {"notes", "links", "index_entries", "sections", "note_versions",
                            "archived_notes", "bindings", "binding_candidates", "space_orgs"}) {
    EXPECT_EQ(Count(pool, std::string("SELECT count(*) FROM ") + table), 0) << table;
  }
  // The word stood in the body of the deleted note, so a hit would mean that the full-text index
  // still answers for it.
  auto hits = db.Search(c, "searchable", std::nullopt, 10);
  ASSERT_TRUE(hits);
  EXPECT_TRUE(hits->empty());
}

// With one table missing the wipe must fail, and its message is SQLite's own text behind the
// prefix "wipe cache: ".
TEST(CacheWipe, AFailureIsWrapped) {
  testsupport::TempDir dir;
  DB db = MustWrite(dir.Join("cache.db"));
  Exec(*db.SQL(), "DROP TABLE links");
  base::Status st = WipeAll(Cancel(), *db.SQL());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "wipe cache: no such table: links");
}

// All reads inside the callback see the state at the start of the snapshot, although another
// connection writes meanwhile. The reader sees the new note once the snapshot is over.
TEST(CacheSnapshot, WritesAfterItsStartAreInvisible) {
  testsupport::TempDir dir;
  std::string path = dir.Join("cache.db");
  DB w = MustWrite(path);
  AddNote(*w.SQL(), {"s", "first", "First", "", "", "shared word"});
  auto r = OpenRead(path);
  ASSERT_TRUE(r);
  Cancel c;
  // The checks inside are EXPECT and not ASSERT, since the lambda returns a Status and the bare
  // return of ASSERT would not compile.
  base::Status st = r->Snapshot(c, [&](const DB& view) -> base::Status {
    // Written through the writer while the reader's snapshot is open; the list, the search and the
    // statistics below must each still show one note.
    AddNote(*w.SQL(), {"s", "second", "Second", "", "", "shared word"});
    auto notes = view.Notes(c, {"s"});
    EXPECT_TRUE(notes);
    EXPECT_EQ(notes->size(), 1u);
    auto hits = view.Search(c, "shared", std::nullopt, 10);
    EXPECT_TRUE(hits);
    EXPECT_EQ(hits->size(), 1u);
    auto stats = view.Stats(c);
    EXPECT_TRUE(stats);
    EXPECT_EQ(stats->at(0).notes, 1);
    // An error of the callback has to come back from Snapshot unchanged, without a prefix.
    return base::Fail("from fn");
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "from fn");
  auto notes = r->Notes(c, {"s"});
  ASSERT_TRUE(notes);
  EXPECT_EQ(notes->size(), 2u);
}

// A reader that maps the file must still see every later write: rows added after it opened, the
// file grown far past its size then, and pages moved from the log into the file by a checkpoint.
TEST(CacheMappedReads, SeeWritesMadeAfterOpeningWhateverTheMapSize) {
  // The sizes are 0, 64 KiB and 1 GiB. The notes added below hold about 1.6 MB of text, so the
  // file outgrows the second map and stays far inside the third.
  for (const int64_t map_bytes : {int64_t{0}, int64_t{64} << 10, int64_t{1} << 30}) {
    // Adds the map size to each failure message, as the loop runs the same checks three times.
    SCOPED_TRACE(map_bytes);
    testsupport::TempDir dir;
    const std::string path = dir.Join("cache.db");
    DB w = MustWrite(path);
    AddNote(*w.SQL(), {"s", "first", "First", "", "", "shared word"});
    auto r = OpenRead(path, map_bytes);
    ASSERT_TRUE(r) << r.error().message;
    Cancel c;
    auto before = r->Search(c, "shared", std::nullopt, 1000);
    ASSERT_TRUE(before) << before.error().message;
    EXPECT_EQ(before->size(), 1u);

    // 200 notes of about 8,000 bytes each make the file grow well past its size at the time the
    // reader opened it.
    const std::string filler(8000, 'x');
    for (int i = 0; i < 200; ++i) {
      AddNote(*w.SQL(), {"s", "note-" + std::to_string(i), "Note", "", "", "shared " + filler});
    }
    // The first note and the 200 new ones give 201; the limit of 1000 lies above that and cuts
    // nothing.
    auto logged = r->Search(c, "shared", std::nullopt, 1000);
    ASSERT_TRUE(logged) << logged.error().message;
    EXPECT_EQ(logged->size(), 201u);

    auto moved = w.SQL()->QueryRow(c, "PRAGMA wal_checkpoint(TRUNCATE)", {}, [](const Row&) {});
    ASSERT_TRUE(moved) << moved.error().message;
    auto stats = r->Stats(c);
    ASSERT_TRUE(stats) << stats.error().message;
    ASSERT_EQ(stats->size(), 1u);
    EXPECT_EQ(stats->at(0).notes, 201);
    // The note written last, compared in full: its body must come back whole from pages that did
    // not exist when the reader opened.
    auto note = r->Note(c, "s", "note-199");
    ASSERT_TRUE(note) << note.error().message;
    ASSERT_TRUE(note->has_value());
    EXPECT_EQ((*note)->body, "shared " + filler);
  }
}

}  // namespace
}  // namespace kavro::cache
