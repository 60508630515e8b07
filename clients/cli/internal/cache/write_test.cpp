/*
 * Runs the cache's write operations on a database file in a temporary directory, set up anew for
 * each test, and compares what they leave behind with plain SQL reads and with word searches.
 * Searching matters as much as counting: the full-text index follows the notes table through
 * triggers, so a batch can leave the right rows and still leave old words findable. The fixture
 * supplies the connection, a ready-made note, a row count per table and space, and a search; the
 * tests build on these to cover replacement, batch sizes, refused rows, space-wide passes and
 * index shifts. No test opens a transaction, so rows written ahead of a refused one are still
 * there to be counted.
 */
#include "cache/write.h"

#include <gtest/gtest.h>

#include "testsupport/tempdir.h"

namespace kavro::cache {
namespace {

class CacheWrite : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no test reaches Q() with db_
  // still null.
  void SetUp() override {
    auto opened = OpenWrite(dir_.Join("cache.db"));
    ASSERT_TRUE(opened) << opened.error().message;
    db_ = std::make_unique<DB>(std::move(opened->db));
  }

  base::sqlite::Querier& Q() { return *db_->SQL(); }

  // The slug is copied where space and body are moved, because file_name and name are built from
  // it in the initializers that follow. The header fields keep their defaults, which lets a test
  // see whether a put overwrites a stored header.
  static NoteRecord Note(std::string space, std::string slug, std::string body) {
    return {.space = std::move(space),
            .slug = slug,
            .file_name = slug + ".md",
            .name = "Name of " + slug,
            .trust = "high",
            .author_type = "agent",
            .channel = "import",
            .body = std::move(body),
            .content_hash = "h",
            .imported_at = "t"};
  }

  // The rows of a table filed under the space, as "table:count".
  std::string Filed(std::string_view table, std::string_view space) {
    // Starts at -1 so that a callback that never ran shows up as "notes:-1" instead of passing for
    // an empty table. The table name is joined into the text because SQL cannot bind a name as a
    // value.
    int64_t n = -1;
    auto found = Q().QueryRow(c_, "SELECT count(*) FROM " + std::string(table) + " WHERE space = ?",
                              {space}, [&](const base::sqlite::Row& r) { n = r.Int(0); });
    EXPECT_TRUE(found);
    return std::string(table) + ":" + std::to_string(n);
  }

  // Gives hits as "space/slug" since the search is not confined to one space: a word stored in two
  // spaces comes back twice, which the batch test relies on.
  std::vector<std::string> FoundSlugs(std::string_view word) {
    auto hits = db_->Search(c_, word, std::nullopt, 10);
    EXPECT_TRUE(hits) << hits.error().message;
    std::vector<std::string> out;
    for (const Hit& h : *hits) out.push_back(h.space + "/" + h.slug);
    return out;
  }

  // Declared ahead of db_ so that it is destroyed after it: members go in reverse order, and the
  // database must be let go before its directory.
  testsupport::TempDir dir_;
  std::unique_ptr<DB> db_;
  base::Cancel c_;
};

TEST_F(CacheWrite, PutNoteReplacesAllButTheHeaderAndTheIndexFollows) {
  NoteRecord first = Note("s", "a", "walrus");
  first.header_raw = "---\nname: A\n---";
  first.has_header = true;
  first.fields_json = R"({"name":"A"})";
  ASSERT_TRUE(InsertNotes(c_, Q(), {&first, 1}));

  // This record carries no header of its own (has_header false, fields_json "{}"), so the header
  // values expected below can only come from the first one.
  NoteRecord second = Note("s", "a", "pelican");
  second.name = "Renamed";
  second.channel = "mcp";
  ASSERT_TRUE(PutNote(c_, Q(), second));

  std::string row;
  auto found = Q().QueryRow(
      c_,
      "SELECT name || '|' || channel || '|' || header_raw || '|' || has_header || '|' || "
      "fields_json || '|' || body FROM notes WHERE space = 's' AND slug = 'a'",
      {}, [&](const base::sqlite::Row& r) { row = r.Text(0); });
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(row, "Renamed|mcp|---\nname: A\n---|1|{\"name\":\"A\"}|pelican");
  // The old body's word must be gone too; a replaced row whose old postings stayed in the index
  // would still be found here.
  EXPECT_TRUE(FoundSlugs("walrus").empty());
  EXPECT_EQ(FoundSlugs("pelican"), (std::vector<std::string>{"s/a"}));

  ASSERT_TRUE(DeleteNote(c_, Q(), "s", "a"));
  ASSERT_TRUE(DeleteNote(c_, Q(), "s", "a"));  // a missing note is no error
  EXPECT_TRUE(FoundSlugs("pelican").empty());
}

// A batch leaves the table and the index as the same notes put one by one do.
TEST_F(CacheWrite, PutNotesAndDeleteNotesMatchTheirOneNoteForms) {
  auto records = [&](const std::string& space) {
    NoteRecord kept = Note(space, "kept", "walrus");
    kept.header_raw = "---\nname: K\n---";
    kept.has_header = true;
    kept.fields_json = R"({"name":"K"})";
    // Quotes, a newline, a tab, a backslash and accented letters, along with a description and
    // type that read like JSON, must all come back as the same plain text from the batch form.
    NoteRecord odd = Note(space, "odd", "it's a \"quoted\" caf\u00e9\nline\ttab \\ \u00fc");
    odd.pinned = true;
    odd.has_header = true;
    odd.description = "[1, 2]";
    odd.type = "{}";
    return std::vector<NoteRecord>{kept, Note(space, "gone", "heron"), odd};
  };
  const std::vector<NoteRecord> first = records("one"), second = records("many");
  // Only "kept" and "gone" are stored at first; "odd" arrives with the update, so that the batch
  // mixes stored and new notes.
  ASSERT_TRUE(InsertNotes(c_, Q(), {first.data(), 2}));
  ASSERT_TRUE(InsertNotes(c_, Q(), {second.data(), 2}));

  // "fresh" appears twice to test that the later record wins, leaving "puffin" and not "pelican".
  // "kept" comes without a header and must keep the stored one.
  std::vector<NoteRecord> update = {Note("", "fresh", "pelican"), Note("", "kept", "otter"),
                                    Note("", "fresh", "puffin")};
  update.push_back(first[2]);
  for (NoteRecord& n : update) n.space = "one";
  for (const NoteRecord& n : update) ASSERT_TRUE(PutNote(c_, Q(), n));
  ASSERT_TRUE(DeleteNote(c_, Q(), "one", "gone"));
  for (NoteRecord& n : update) n.space = "many";
  update[3] = second[2];
  ASSERT_TRUE(PutNotes(c_, Q(), update));
  // The absent key stands beside a stored one to show that a missing note neither fails the
  // statement nor keeps the other from being deleted.
  const NoteKey gone[] = {{"many", "gone"}, {"many", "absent"}};
  ASSERT_TRUE(DeleteNotes(c_, Q(), gone));
  ASSERT_TRUE(PutNotes(c_, Q(), {}));
  ASSERT_TRUE(DeleteNotes(c_, Q(), {}));

  // Reads every column but the space, the one value in which the two sides must differ. The loop
  // bound of 17 has to match the number of columns selected.
  auto rows = [&](const std::string& space) {
    std::vector<std::string> out;
    auto st = Q().Query(c_,
                        "SELECT slug, file_name, name, description, index_text, type, pinned, "
                        "trust, author_type, channel, updated, header_raw, has_header, "
                        "fields_json, body, content_hash, imported_at FROM notes WHERE space = ? "
                        "ORDER BY slug",
                        {space}, [&](const base::sqlite::Row& r) {
                          std::string row;
                          for (int i = 0; i < 17; ++i) row += r.Text(i) + "|";
                          out.push_back(row);
                        });
    EXPECT_TRUE(st);
    return out;
  };
  // Three remain: "fresh", "kept" and "odd". The count is checked first because two equally empty
  // lists would also compare equal.
  ASSERT_EQ(rows("many").size(), 3u);
  EXPECT_EQ(rows("many"), rows("one"));
  // Each word must be found once in either space. "cafe" matches the stored accented spelling, so
  // this also covers the index's folding of accents.
  for (const char* word : {"otter", "puffin", "cafe", "quoted"}) {
    EXPECT_EQ(FoundSlugs(word).size(), 2u) << word;
  }
  for (const char* word : {"walrus", "heron", "pelican"}) {
    EXPECT_TRUE(FoundSlugs(word).empty()) << word;
  }
  // A command to the full-text engine, not a row: it checks the index's internal structure, and
  // the statement fails if that is damaged.
  EXPECT_TRUE(Q().Exec(c_, "INSERT INTO notes_fts(notes_fts) VALUES ('integrity-check')"));
}

// Batches of many sizes share a few statements whose last rows are left empty: the empty rows
// write nothing, whichever size the batch has and whether its notes are new or stored.
TEST_F(CacheWrite, PutNotesWritesEachBatchSizeWhole) {
  // With 19 values a note, 32766 / 19 gives 1724 notes to a statement. The last two sizes are
  // therefore exactly one full statement and 1729 notes, which need a second.
  for (const size_t count : {size_t{65}, size_t{100}, size_t{1024}, size_t{1500},
                             kPutNotesPerStatement, kPutNotesPerStatement + 5}) {
    SCOPED_TRACE(count);
    const std::string space = "s" + std::to_string(count);
    std::vector<NoteRecord> notes;
    for (size_t i = 0; i < count; ++i) {
      notes.push_back(Note(space, "n" + std::to_string(i), "first" + std::to_string(i)));
    }
    // Half of them stored already, the other half new.
    ASSERT_TRUE(PutNotes(c_, Q(), {notes.data(), count / 2}));
    // The last note is new and the first is already stored, whatever the count (of 65, the first
    // 32 are stored). Marking both ends shows whether a batch loses a row at either edge.
    notes.back().body = "albatross";
    notes.front().body = "cormorant";
    ASSERT_TRUE(PutNotes(c_, Q(), notes));
    EXPECT_EQ(Filed("notes", space), "notes:" + std::to_string(count));
    EXPECT_EQ(FoundSlugs("albatross"),
              std::vector<std::string>{space + "/n" + std::to_string(count - 1)});
    EXPECT_EQ(FoundSlugs("cormorant"), std::vector<std::string>{space + "/n0"});
    // Empties the space so that the next size's searches find only their own marked notes.
    ASSERT_TRUE(Q().Exec(c_, "DELETE FROM notes WHERE space = ?", {space}));
  }
  EXPECT_TRUE(Q().Exec(c_, "INSERT INTO notes_fts(notes_fts) VALUES ('integrity-check')"));
}

TEST_F(CacheWrite, InsertNotesNamesTheNoteTheTableRefuses) {
  const NoteRecord notes[] = {Note("s", "a", "one"), Note("s", "b", "two"), Note("s", "a", "x")};
  // Shares its key with the first note but not its file name, so the message shows which of the
  // two was refused.
  NoteRecord taken = notes[2];
  taken.file_name = "a.MD";
  const NoteRecord batch[] = {notes[0], notes[1], taken};
  base::Status st = InsertNotes(c_, Q(), batch);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "a.MD: UNIQUE constraint failed: notes.space, notes.slug");
  EXPECT_TRUE(base::Is(st.error(), base::sqlite::kConstraint));
}

// Rows go in many to a statement; one the table refuses still names itself, and the rows before
// it go in as they did one at a time.
TEST_F(CacheWrite, ManyRowsToAStatementNameTheRefusedRow) {
  std::vector<NoteRecord> notes;
  for (int i = 0; i < 100; ++i) notes.push_back(Note("s", "n" + std::to_string(i), "body"));
  // The rows ahead of it, n0 to n68, make the 69 that must remain.
  notes[69].trust = "unknown";
  auto refused = InsertNotes(c_, Q(), notes);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message.substr(0, 8), "n69.md: ");
  EXPECT_EQ(Filed("notes", "s"), "notes:69");

  // Sized once and never grown, because the records below hold pointers to its elements.
  std::vector<memfmt::NoteVersion> versions(100);
  std::vector<VersionRecord> records;
  for (int i = 0; i < 100; ++i) {
    versions[i] = {
        .seq = i == 80 ? 79 : i, .created_at = "t", .source = "import", .content_sha256 = "h"};
    records.push_back({"v", &versions[i]});
  }
  auto twice = InsertVersions(c_, Q(), "s", records);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message.substr(0, 14), "version v/79: ");
  EXPECT_EQ(Filed("note_versions", "s"), "note_versions:80");

  std::vector<IndexEntry> entries;
  for (int i = 0; i < 150; ++i) entries.push_back({"e" + std::to_string(i), "T", "", "", i});
  ASSERT_TRUE(InsertIndexEntries(c_, Q(), "s", entries));
  EXPECT_EQ(Filed("index_entries", "s"), "index_entries:150");
}

TEST_F(CacheWrite, SpaceWidePassesReachTheirTables) {
  // Every table filed by space key holds one row of "s" and one of "t".
  for (const char* space : {"s", "t"}) {
    const NoteRecord note = Note(space, "n", "body");
    ASSERT_TRUE(InsertNotes(c_, Q(), {&note, 1}));
    // The link is given twice and must be stored once, hence "links:1" below.
    ASSERT_TRUE(InsertLinks(c_, Q(), space, "n", {"m", "m"}));
    ASSERT_TRUE(InsertIndexEntry(c_, Q(), space, {"n", "N", "hook", "Sec", 0}));
    ASSERT_TRUE(InsertSection(c_, Q(), space, "Sec", 0));
    memfmt::NoteVersion v;
    v.seq = 1;
    v.content_sha256 = "x";
    ASSERT_TRUE(InsertVersion(c_, Q(), space, "n", v));
    ArchivedNote a;
    a.slug = "old";
    a.file_name = "old.md";
    a.archived_at = "t";
    ASSERT_TRUE(InsertArchived(c_, Q(), space, a));
    ASSERT_TRUE(PutBinding(c_, Q(), {"remote", std::string("r-") + space, space, {space, "z"}}));
    ASSERT_TRUE(PutSpaceOrg(c_, Q(), space, "acme"));
  }
  const std::vector<std::string> kTables = {"notes",    "links",         "index_entries",
                                            "sections", "note_versions", "archived_notes",
                                            "bindings", "space_orgs",    "binding_candidates"};
  auto filed = [&](std::string_view space) {
    std::vector<std::string> out;
    for (const std::string& t : kTables) out.push_back(Filed(t, space));
    return out;
  };
  // Two candidates were stored per binding; the space "s" is the first of them.
  EXPECT_EQ(filed("s"),
            (std::vector<std::string>{"notes:1", "links:1", "index_entries:1", "sections:1",
                                      "note_versions:1", "archived_notes:1", "bindings:1",
                                      "space_orgs:1", "binding_candidates:1"}));

  ASSERT_TRUE(ClearSpaceNotes(c_, Q(), "s"));
  EXPECT_EQ(filed("s"),
            (std::vector<std::string>{"notes:0", "links:0", "index_entries:0", "sections:0",
                                      "note_versions:0", "archived_notes:0", "bindings:1",
                                      "space_orgs:1", "binding_candidates:1"}));
  // The binding and organisation that the narrower pass left in place must go now, as must the row
  // naming "s" as a candidate.
  ASSERT_TRUE(ClearSpace(c_, Q(), "s"));
  for (const std::string& row : filed("s")) EXPECT_EQ(row.back(), '0') << row;

  // "u" holds nothing yet, as the rename requires. With "s" already cleared, the search for "body"
  // can find only the renamed note.
  ASSERT_TRUE(RenameSpace(c_, Q(), "t", "u"));
  for (const std::string& row : filed("t")) EXPECT_EQ(row.back(), '0') << row;
  for (const std::string& row : filed("u")) EXPECT_EQ(row.back(), '1') << row;
  EXPECT_EQ(FoundSlugs("body"), (std::vector<std::string>{"u/n"}));

  ASSERT_TRUE(ClearIndex(c_, Q(), "u"));
  EXPECT_EQ(Filed("index_entries", "u") + " " + Filed("sections", "u") + " " + Filed("notes", "u"),
            "index_entries:0 sections:0 notes:1");
}

// More shifts than one statement takes: an entry that an earlier statement moved is not moved
// again by a later shift of its section, whose range it moved into.
TEST_F(CacheWrite, ShiftsOverManyStatementsMoveEachEntryOnce) {
  const IndexEntry entries[] = {{"a", "A", "", "S", 0}, {"b", "B", "", "S", 1}};
  ASSERT_TRUE(InsertIndexEntries(c_, Q(), "k", entries));
  // Sections without entries fill the first statement up to its last place.
  std::vector<std::string> names;
  // One statement takes 32766 / 4 - 1 = 8190 shifts. These 8189 and the first shift of "S" fill
  // it, which pushes the second shift of "S" past the limit.
  for (size_t i = 0; i + 1 < kShiftsPerStatement; ++i)
    names.push_back("empty " + std::to_string(i));
  std::vector<IndexShift> shifts;
  // Each shift only views its name, so the shifts are built after the list of names is complete;
  // growing that list could move the strings they point to.
  for (const std::string& name : names) shifts.push_back({name, 0, 0, 1});
  shifts.push_back({"S", 0, 0, 1});
  shifts.push_back({"S", 1, 1, 1});
  ASSERT_TRUE(ShiftIndexEntries(c_, Q(), "k", shifts));

  std::string positions;
  auto st =
      Q().Query(c_, "SELECT slug, position FROM index_entries WHERE space = 'k' ORDER BY slug", {},
                [&](const base::sqlite::Row& r) {
                  positions += r.Text(0) + "=" + std::to_string(r.Int(1)) + " ";
                });
  ASSERT_TRUE(st) << st.error().message;
  // Were the two shifts of "S" split between statements, "a" would go from 0 to 1 in the first
  // and, now in the range of the second, on to 2.
  EXPECT_EQ(positions, "a=1 b=2 ");
}

}  // namespace
}  // namespace kavro::cache
