// The projection of memory rows into the notes cache, the space keys and the bindings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <tuple>

#include "cache/cache.h"
#include "replica/internal/spacekeys.h"
#include "replica/internal/testutil.h"

namespace kavro::replica::internal {
namespace {

using namespace testutil;
using Value = base::json::Value;

// The tests write through the store and then read the tables back with raw SQL. Each reader folds
// a query into one text, so a failed comparison prints the whole state at once. The inner ordered
// SELECT gives group_concat its order, and coalesce turns the NULL that it yields over no rows
// into an empty text.
class ProjectionTest : public testutil::MemoryFixture {
 protected:
  std::string Keys() {
    return Text(*raw_,
                "SELECT coalesce(group_concat(space_id || '=' || key, ' '), '') FROM "
                "(SELECT * FROM space_keys ORDER BY space_id)");
  }
  // An empty result means that no note lies under the key; it does not tell an unknown key from a
  // space without notes, so tests that care check Keys as well.
  std::string NotesOf(const std::string& key) {
    return Text(*raw_,
                "SELECT coalesce(group_concat(slug, ','), '') FROM (SELECT slug FROM notes WHERE "
                "space = ? ORDER BY slug)",
                {key});
  }
  // Every entry and section of a key's memory index, with its position.
  std::string IndexOf(const std::string& key) {
    // Positions are part of the text, so a gap or a repeated position fails the comparison even
    // where the order is right. The key itself is left out, which lets the indexes of two
    // different keys be compared directly.
    return Text(*raw_,
                "SELECT coalesce(group_concat(section || '|' || slug || '|' || title || '|' || "
                "hook || '|' || position, ' '), '') FROM (SELECT * FROM index_entries WHERE "
                "space = ? ORDER BY position)",
                {key}) +
           " / " +
           Text(*raw_,
                "SELECT coalesce(group_concat(name || '=' || position, ' '), '') FROM "
                "(SELECT * FROM sections WHERE space = ? ORDER BY position)",
                {key});
  }
  // The short form, for order alone: a line without a section starts with the colon, as in
  // ":zeta".
  std::string Index(const std::string& key) {
    return Text(*raw_,
                "SELECT coalesce(group_concat(section || ':' || slug, ' '), '') FROM (SELECT * "
                "FROM index_entries WHERE space = ? ORDER BY position)",
                {key});
  }
};

TEST_F(ProjectionTest, ServerNotesAreSearchableAndIndexedInOrder) {
  // The six notes cover the ways a line can be placed: a section with and without an order, an
  // order without a section, neither of them, and a note that is not active.
  Put({{"memory_space", "oA", Space("s1", "tools")},
       {"memory_note", "oA",
        Note("n1", "s1", "deploy",
             R"(,"index":{"section":"Ops","order":2,"title":"Deploying","hook":"how"},
                 "content_hash":"sha256:abc","trust":"odd","updated_by":{"type":"human"},
                 "via":"web","pinned":true,"body":"run the pipeline carefully")")},
       {"memory_note", "oA", Note("n2", "s1", "rollback", R"(,"index":{"section":"Ops"})")},
       {"memory_note", "oA",
        Note("n3", "s1", "arch", R"(,"index":{"section":"Design","order":1})")},
       {"memory_note", "oA", Note("n4", "s1", "zeta", R"(,"index":{"order":5})")},
       {"memory_note", "oA", Note("n5", "s1", "alpha")},
       {"memory_note", "oA", Note("n6", "s1", "old", R"(,"status":"archived")")}});
  EXPECT_EQ(Keys(), "s1=tools");
  // NoteSlotOf gives an empty slot for a status other than "active", so n6 ("old") never gets a
  // row here.
  EXPECT_EQ(NotesOf("tools"), "alpha,arch,deploy,rollback,zeta");
  // Lines without a section first (ordered before unordered), then sections by their smallest
  // order; within a section by order, title, slug.
  EXPECT_EQ(Index("tools"), ":zeta :alpha Design:arch Ops:deploy Ops:rollback");
  // Design comes first because its smallest order is 1 and that of Ops is 2; rollback, which has
  // no order, does not pull Ops back. Lines without a section have no row in this table.
  EXPECT_EQ(Text(*raw_,
                 "SELECT group_concat(name || '=' || position, ' ') FROM (SELECT * FROM sections "
                 "WHERE space = 'tools' ORDER BY position)"),
            "Design=0 Ops=1");
  // Traced through ProjectNote: title and hook join to "Deploying how", the trust "odd" is not in
  // the allowed list and falls back to "low", and the seven characters "sha256:" are cut from the
  // hash, which leaves "abc". The import time is the transaction's clock, not a member of the
  // note.
  EXPECT_EQ(Text(*raw_,
                 "SELECT file_name || '|' || index_text || '|' || trust || '|' || author_type || "
                 "'|' || channel || '|' || pinned || '|' || content_hash || '|' || has_header || "
                 "'|' || imported_at FROM notes WHERE slug = 'deploy'"),
            "deploy.md|Deploying how|low|human|web|1|abc|1|2026-01-01T00:00:00.000000Z");
  EXPECT_EQ(Text(*raw_, "SELECT space_orgs.org FROM space_orgs WHERE space = 'tools'"), "acme");

  // The word stands in the body alone, so a hit shows that the projection reached the full-text
  // index and not just the row of `notes`.
  auto hits = store_->cache().Search(c_, "pipeline", std::nullopt, 10);
  ASSERT_TRUE(hits) << hits.error().message;
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].space, "tools");
  EXPECT_EQ((*hits)[0].slug, "deploy");

  // An edit is visible to search at once; an archived note leaves the cache and its index.
  Queue(*raw_, {.cmid = "d:1", .id = "n1", .data = R"({"body":"use the conveyor"})", .org = "oA"});
  Queue(*raw_, {.cmid = "d:2", .op = "archive", .id = "n2", .org = "oA"});
  // The edits went in through the raw connection, so the test names the two rows to recompute
  // itself.
  ASSERT_TRUE(
      Recompute(*store_, *raw_, {{"oA", "memory_note", "n1"}, {"oA", "memory_note", "n2"}}));
  // The old word must be gone too: a text index that gained the new body without losing the old
  // one would still find the note here.
  EXPECT_TRUE(store_->cache().Search(c_, "pipeline", std::nullopt, 10)->empty());
  EXPECT_EQ(store_->cache().Search(c_, "conveyor", std::nullopt, 10)->size(), 1u);
  EXPECT_EQ(NotesOf("tools"), "alpha,arch,deploy,zeta");
  EXPECT_EQ(Index("tools"), ":zeta :alpha Design:arch Ops:deploy");
  // Leaving the cache also clears the projection record. SetProjection stores empty texts as NULL,
  // so the check is for NULL and not for ''.
  EXPECT_EQ(Count(*raw_, "SELECT count(*) FROM rows WHERE id = 'n2' AND proj_key IS NULL"), 1);
}

// The index takes text members and numeric orders only; anything else reads as absent.
TEST_F(ProjectionTest, IndexLinesTakeTextMembersAndNumericOrdersOnly) {
  // Each note breaks one expectation: an order written as a text and a title that is a number, a
  // real order, a negative order, an index that is no object, and texts with JSON escapes.
  Put({{"memory_space", "oA", Space("s1", "tools")},
       {"memory_note", "oA",
        Note("n1", "s1", "b-text-order", R"(,"index":{"section":"S","order":"1","title":7})")},
       {"memory_note", "oA",
        Note("n2", "s1", "a-real-order", R"(,"index":{"section":"S","order":2.5})")},
       {"memory_note", "oA",
        Note("n3", "s1", "c-int-order", R"(,"index":{"section":"S","order":-3})")},
       {"memory_note", "oA", Note("n4", "s1", "d-flat-index", R"(,"index":"S")")},
       {"memory_note", "oA",
        Note("n5", "s1", "e-escaped",
             R"(,"index":{"title":"Tab\there \u00e9","hook":"q\"uote"},"description":"desc")")}});
  // In section S the orders run -3, 2.5, then the note whose "1" counts as no order. The two lines
  // without section and order fall back to their titles, "Note d-flat-index" before "Tab...".
  EXPECT_EQ(Index("tools"), ":d-flat-index :e-escaped S:c-int-order S:a-real-order S:b-text-order");
  EXPECT_EQ(Text(*raw_, "SELECT title || '|' || hook FROM index_entries WHERE slug = 'e-escaped'"),
            "Tab\there \xc3\xa9|q\"uote");
  // A title that is not a text falls back to the name; a missing hook to the description.
  EXPECT_EQ(Text(*raw_, "SELECT title FROM index_entries WHERE slug = 'b-text-order'"),
            "Note b-text-order");
}

// A space that arrives in the same transaction as its notes and as an edit of a held note, while
// it takes the held space's key from it: every note ends under its space's final key, once.
TEST_F(ProjectionTest, NotesArrivingWithTheirSpaceEndUnderItsFinalKey) {
  // As the lone space with this slug, sa holds the bare key "docs" for now.
  Put({{"memory_space", "oA", Space("sa", "docs")},
       {"memory_note", "oA", Note("n1", "sa", "intro")}});
  ASSERT_EQ(NotesOf("docs"), "intro");
  // The order of the rows is the point: n2 comes before its space, n1 is edited before the space
  // that takes the bare key away from sa, and n3 follows. A key looked up midway may differ from
  // the one that holds at the end.
  Put({{"memory_note", "oB", Note("n2", "sb", "guide")},
       {"memory_note", "oA", Note("n1", "sa", "preface")},
       {"memory_space", "oB", Space("sb", "docs")},
       {"memory_note", "oB", Note("n3", "sb", "faq")}});
  EXPECT_EQ(Keys(), "sa=acme/docs sb=beta/docs");
  // The old place of n1 is stale in both halves, key and slug. Neither its old row nor an interim
  // one under "docs" may stay.
  EXPECT_EQ(NotesOf("docs"), "");
  EXPECT_EQ(NotesOf("acme/docs"), "preface");
  EXPECT_EQ(NotesOf("beta/docs"), "faq,guide");
  EXPECT_EQ(Index("acme/docs"), ":preface");
  EXPECT_EQ(Index("beta/docs"), ":faq :guide");
  // The projection record has to name the final key, because ProjectWrittenNote uses it at the
  // next write to find the row to remove. A stale key there would leave the real row behind.
  EXPECT_EQ(Text(*raw_,
                 "SELECT group_concat(id || '=' || proj_key, ' ') FROM (SELECT * FROM rows "
                 "WHERE model = 'memory_note' ORDER BY id)"),
            "n1=acme/docs n2=beta/docs n3=beta/docs");
  // Exactly one hit: a row left under an interim key would show up as a second one.
  auto hits = store_->cache().Search(c_, "guide", std::nullopt, 10);
  ASSERT_TRUE(hits) << hits.error().message;
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].space, "beta/docs");
}

TEST_F(ProjectionTest, NoteMovedToAnotherSlugOrSpaceLeavesItsOldPlace) {
  Put({{"memory_space", "oA", Space("s1", "one")},
       {"memory_space", "oA", Space("s2", "two")},
       {"memory_note", "oA", Note("n1", "s1", "a")}});
  // ProjectNote does not set these two columns. Values planted here tell an update in place, which
  // keeps them, from a removal and a new row, which would lose them.
  Sql(*raw_, "UPDATE notes SET header_raw = 'kept', fields_json = '{\"x\":1}' WHERE slug = 'a'");
  // Same key and slug, new body: no removal is queued, so the planted values survive the write.
  Put({{"memory_note", "oA", Note("n1", "s1", "a", R"(,"body":"again")")}});
  EXPECT_EQ(Text(*raw_, "SELECT header_raw || fields_json || body FROM notes"),
            "kept{\"x\":1}again");
  // A new slug under the same key: the row at ("one", "a") is removed and one at ("one", "b") is
  // written.
  Put({{"memory_note", "oA", Note("n1", "s1", "b")}});
  EXPECT_EQ(NotesOf("one"), "b");
  EXPECT_EQ(Index("one"), ":b");
  // A new space with the slug unchanged: two indexes are touched now, the one the line leaves and
  // the one it joins.
  Put({{"memory_note", "oA", Note("n1", "s2", "b")}});
  EXPECT_EQ(NotesOf("one"), "");
  EXPECT_EQ(Index("one"), "");
  EXPECT_EQ(NotesOf("two"), "b");
  EXPECT_EQ(Index("two"), ":b");
}

// A note written again leaves its space's memory index untouched when its line there stays the
// same; otherwise the index ends as one built afresh from the same notes.
TEST_F(ProjectionTest, ANoteWrittenAgainChangesItsIndexOnlyWhenItsLineChanges) {
  // Every entry of an index written, changed or removed, counted by key.
  Sql(*raw_, "CREATE TABLE entry_writes (space TEXT PRIMARY KEY, n INTEGER NOT NULL)");
  // The upsert adds to the key's count, so one table serves all three events. UPDATE is counted as
  // well, since moving a line may change no more than its position.
  for (const char* event : {"INSERT", "UPDATE"}) {
    Sql(*raw_, std::string("CREATE TRIGGER count_entry_") + event + " AFTER " + event +
                   " ON index_entries BEGIN INSERT INTO entry_writes VALUES (new.space, 1) "
                   "ON CONFLICT (space) DO UPDATE SET n = n + 1; END");
  }
  // A DELETE trigger has no `new` row, so it takes the key from `old` and cannot share the loop
  // above.
  Sql(*raw_,
      "CREATE TRIGGER count_entry_DELETE AFTER DELETE ON index_entries BEGIN "
      "INSERT INTO entry_writes VALUES (old.space, 1) "
      "ON CONFLICT (space) DO UPDATE SET n = n + 1; END");
  const auto writes = [&] {
    // Until the first counted write there is no row for "tools"; coalesce makes that 0.
    return Count(*raw_, "SELECT coalesce((SELECT n FROM entry_writes WHERE space = 'tools'), 0)");
  };
  // The notes of a space: the first one as the case writes it, the others as they stay.
  const auto notes = [](const std::string& ids, const std::string& space, const std::string& first)
      -> std::vector<std::tuple<std::string, std::string, std::string>> {
    // The neighbours give the case's note something to move against: "zeta" and "alpha" stand
    // before the sections, and "arch" gives Design the order 1. The id prefix keeps the notes of
    // one space apart from those of another, as all lie in the same organisation.
    return {{"memory_note", "oA", first},
            {"memory_note", "oA",
             Note(ids + "2", space, "arch", R"(,"index":{"section":"Design","order":1})")},
            {"memory_note", "oA", Note(ids + "3", space, "alpha")},
            {"memory_note", "oA", Note(ids + "4", space, "zeta", R"(,"index":{"order":5})")}};
  };
  const auto first = [](const std::string& id, const std::string& space,
                        const std::string& members) {
    // The object is put together as text so that a case controls how it is spelled: the order of
    // the members, an explicit null, or 2.0 in place of 2.
    return R"({"id":")" + id + R"(","space_id":")" + space + R"(","status":"active",)" + members +
           "}";
  };
  // Without an index title or hook, so that the name and the description show in its line.
  const std::string base =
      R"("slug":"deploy","name":"Deploy","description":"ship it","body":"first",)"
      R"("index":{"section":"Ops","order":2})";
  // `written` is about stored entries, not about whether the note changed. With the largest
  // integer as its order, deploy is still the one note of Ops, and Ops still follows Design with
  // its order 1, so nothing stored differs. With order 0 or -1 Ops moves ahead of Design and
  // positions shift.
  struct {
    const char* what;
    std::string members;
    bool written;  // some entry or section of the stored index changes
  } cases[] = {
      {"body",
       R"("slug":"deploy","name":"Deploy","description":"ship it","body":"second",)"
       R"("index":{"section":"Ops","order":2})",
       false},
      {"trust and pin",
       R"("slug":"deploy","name":"Deploy","description":"ship it",)"
       R"("body":"first","trust":"low","pinned":true,)"
       R"("index":{"section":"Ops","order":2})",
       false},
      {"index members reordered, order written as a real",
       R"("slug":"deploy","name":"Deploy","description":"ship it","body":"first",)"
       R"("index":{"order":2.0,"section":"Ops"})",
       false},
      {"index members written as null",
       R"("slug":"deploy","name":"Deploy","description":"ship it","body":"first",)"
       R"("index":{"section":"Ops","order":2,"title":null,"hook":null})",
       false},
      {"index title that repeats the name",
       R"("slug":"deploy","name":"Deploy","description":"ship it","body":"first",)"
       R"("index":{"section":"Ops","order":2,"title":"Deploy"})",
       false},
      {"order",
       R"("slug":"deploy","name":"Deploy","description":"ship it","body":"first",)"
       R"("index":{"section":"Ops","order":0})",
       true},
      {"order at the largest integer, its place unchanged",
       R"("slug":"deploy","name":"Deploy","description":"ship it","body":"first",)"
       R"("index":{"section":"Ops","order":9223372036854775807})",
       false},
      {"order below zero",
       R"("slug":"deploy","name":"Deploy","description":"ship it",)"
       R"("body":"first","index":{"section":"Ops","order":-1})",
       true},
      {"order at the lowest real",
       R"("slug":"deploy","name":"Deploy","description":"ship it",)"
       R"("body":"first","index":{"section":"Ops","order":-1e308})",
       true},
      {"section",
       R"("slug":"deploy","name":"Deploy","description":"ship it","body":"first",)"
       R"("index":{"section":"Apps","order":2})",
       true},
      {"index title",
       R"("slug":"deploy","name":"Deploy","description":"ship it","body":"first",)"
       R"("index":{"section":"Ops","order":2,"title":"Deploying"})",
       true},
      {"name",
       R"("slug":"deploy","name":"Release","description":"ship it","body":"first",)"
       R"("index":{"section":"Ops","order":2})",
       true},
      {"description",
       R"("slug":"deploy","name":"Deploy","description":"send it",)"
       R"("body":"first","index":{"section":"Ops","order":2})",
       true},
      {"index gone", R"("slug":"deploy","name":"Deploy","description":"ship it","body":"first")",
       true},
      {"slug",
       R"("slug":"release","name":"Deploy","description":"ship it","body":"first",)"
       R"("index":{"section":"Ops","order":2})",
       true},
  };
  Put({{"memory_space", "oA", Space("s1", "tools")}});
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    // Takes n1 back to the base form first, so a case never builds on the one before. The count is
    // read after this write, which may itself change the index.
    Put(notes("n", "s1", first("n1", "s1", base)));
    const int64_t before = writes();
    Put({{"memory_note", "oA", first("n1", "s1", tc.members)}});
    // Compares whether anything was written, not how much; the number of entries touched is left
    // to the code that keeps the index.
    EXPECT_EQ(writes() > before, tc.written);
    // The same notes in a space of their own, indexed from scratch.
    const std::string fresh = "fresh" + std::to_string(++n);
    // The id and the slug of the space differ ("f1" and "fresh1"). No other space has that slug,
    // so it serves as the bare key that IndexOf reads below.
    const std::string space = "f" + std::to_string(n);
    auto rows = notes(fresh, space, first(fresh + "1", space, tc.members));
    // The space goes in with its notes in one transaction, so its index has no earlier state to
    // start from.
    rows.insert(rows.begin(), {"memory_space", "oA", Space(space, fresh)});
    Put(rows);
    EXPECT_EQ(IndexOf("tools"), IndexOf(fresh));
  }
}

// Notes of one space changed at random, a few at a time: created, moved between sections, given
// other orders, names, titles and slugs (now and then a slug another note holds), archived, brought
// back and deleted. After every transaction the memory index is the one a plain model builds from
// the same notes (one line a slug, that of its active note with the smallest id), and a
// transaction of a few notes placed their lines instead of building the index afresh.
TEST_F(ProjectionTest, AnIndexKeptUpToDateIsTheOneItsNotesMake) {
  // The test's own picture of a note. An absent order differs from 0, so it is optional; empty
  // texts stand for members that are not given.
  struct Edit {
    std::string slug, name, description, section, title, hook;
    std::optional<double> order;
    bool active = true;
  };
  std::map<std::string, Edit> notes;  // by id; a deleted note is gone
  // A fixed seed, with plain remainders in place of library distributions, gives the same run on
  // every platform: the standard fixes the output of mt19937 but not that of the distributions.
  std::mt19937 random(7);
  int ids = 0, slugs = 0;
  // Repeating an entry raises its odds: {"", "", "Ops", "Design"} gives no section half of the
  // time.
  const auto pick = [&](std::initializer_list<const char*> from) {
    return std::string(*(from.begin() + random() % from.size()));
  };
  const auto some_slug = [&] {
    // Five times in six the slug is new. Otherwise it is taken from a random note, possibly the
    // very one being changed, which is how two notes come to claim one slug.
    if (notes.empty() || random() % 6) return "s" + std::to_string(++slugs);
    return std::next(notes.begin(), random() % notes.size())->second.slug;
  };
  const auto create = [&] {
    char id[16];
    // Zero padding makes ids sort as texts in the order they were made (n0002 before n0010), which
    // the rule of the smallest id builds on.
    std::snprintf(id, sizeof id, "n%04d", ++ids);
    // The right side of an assignment is evaluated first, so some_slug looks at the map before the
    // new id is in it and cannot borrow the still empty slug of this note.
    notes[id] = {.slug = some_slug(),
                 .name = pick({"Alpha", "Beta", "beta", ""}),
                 .description = pick({"", "d"}),
                 .section = pick({"", "", "Ops", "Design"})};
    return std::string(id);
  };
  // Changes one note at random; returns its id.
  const auto change = [&]() -> std::string {
    if (notes.empty() || random() % 7 == 0) return create();
    const std::string id = std::next(notes.begin(), random() % notes.size())->first;
    Edit& e = notes[id];
    switch (random() % 7) {
      case 0:
        e.section = pick({"", "Ops", "Design", "Zed"});
        break;
      case 1:
        // Two times in three one of 0, 0.5, 1 and 1.5, otherwise none. So few values make equal
        // orders common, which puts the later tie-breakers, title and slug, to use.
        e.order = random() % 3 ? std::optional<double>(random() % 4 * 0.5) : std::nullopt;
        break;
      case 2:
        e.slug = some_slug();
        break;
      case 3:
        e.name = pick({"Alpha", "Beta", "Gamma", ""});
        break;
      case 4:
        e.title = pick({"", "Alpha", "beta"});
        break;
      case 5:
        e.hook = pick({"", "how", "why"});
        break;
      default:
        // Three times in four the note ends archived; an archived note that lands here comes back
        // one time in four.
        e.active = random() % 4 == 0;
        break;
    }
    return id;
  };
  const auto object = [](const std::string& id, const Edit& e) {
    // Empty texts are written out rather than left out, so the index must treat "" like an absent
    // member. The order has no such empty form and is added only when set.
    nlohmann::json index = {{"section", e.section}, {"title", e.title}, {"hook", e.hook}};
    if (e.order) index["order"] = *e.order;
    return nlohmann::json{{"id", id},
                          {"space_id", "s1"},
                          {"slug", e.slug},
                          {"name", e.name},
                          {"description", e.description},
                          {"status", e.active ? "active" : "archived"},
                          {"index", index}}
        .dump();
  };
  // Stores the notes as they are now; those no longer in the model are deleted.
  const auto store = [&](const std::set<std::string>& changed) {
    // One Update is one transaction, so all changed notes reach the index together.
    auto st = store_->Update(c_, [&](Tx& tx) -> base::Status {
      for (const std::string& id : changed) {
        auto it = notes.find(id);
        // A note may be made and erased within one round. Its id then gets here without ever
        // having been stored, so deleting an unknown row has to succeed.
        auto s = it == notes.end()
                     ? tx.DeleteServerRow("oA", "memory_note", id)
                     : tx.PutServerRow("agent", "oA", "memory:s1", "memory_note",
                                       base::json::Value::parse(object(id, it->second)), 1);
        if (!s) return s;
      }
      return {};
    });
    // A fatal assertion leaves only this lambda. The callers wrap it in ASSERT_NO_FATAL_FAILURE to
    // stop the test as well.
    ASSERT_TRUE(st) << st.error().message;
  };
  // The index the model's notes make, as IndexOf shows it.
  const auto model = [&] {
    struct Line {
      std::string slug, title, hook, section;
      std::optional<double> order;
    };
    // A missing order sorts behind any number, and two missing ones are equal: neither is before
    // the other.
    const auto before = [](const std::optional<double>& a, const std::optional<double>& b) {
      return a && (!b || *a < *b);
    };
    std::map<std::string, Line> lines;  // by slug: ids ascend, so the first note found stands
    for (const auto& [id, e] : notes) {
      if (!e.active) continue;
      // The title falls back twice, to the name and then to the slug, since the random names
      // include the empty one.
      const std::string title = !e.title.empty() ? e.title : !e.name.empty() ? e.name : e.slug;
      lines.try_emplace(
          e.slug, Line{e.slug, title, e.hook.empty() ? e.description : e.hook, e.section, e.order});
    }
    std::map<std::string, std::optional<double>> first;  // by section: its smallest order
    for (const auto& [slug, l] : lines) {
      if (l.section.empty()) continue;
      // The first line seen seeds the section, perhaps with no order, and any smaller order
      // replaces it: none, 1.5, 0.5 ends at 0.5.
      auto [it, added] = first.emplace(l.section, l.order);
      if (before(l.order, it->second)) it->second = l.order;
    }
    std::vector<std::pair<std::string, std::optional<double>>> sections(first.begin(), first.end());
    // The pairs come from a map and so start in name order; the stable sort keeps that order
    // between sections whose smallest orders are equal.
    std::stable_sort(sections.begin(), sections.end(),
                     [&](const auto& a, const auto& b) { return before(a.second, b.second); });
    // Place -1 puts lines without a section before section 0.
    std::map<std::string, int> place{{"", -1}};
    std::string shown;
    for (const auto& [name, order] : sections) {
      // The size is read before the new name is inserted. With just "" in the map it is 1, so the
      // first section gets 0, the next one 1.
      place[name] = static_cast<int>(place.size()) - 1;
      shown += (shown.empty() ? "" : " ") + name + "=" + std::to_string(place[name]);
    }
    std::vector<Line> sorted;
    for (const auto& [slug, l] : lines) sorted.push_back(l);
    // Slugs are unique among the lines, so the last comparison settles any tie and the result has
    // one possible order.
    std::sort(sorted.begin(), sorted.end(), [&](const Line& a, const Line& b) {
      if (place[a.section] != place[b.section]) return place[a.section] < place[b.section];
      if (before(a.order, b.order) || before(b.order, a.order)) return before(a.order, b.order);
      return std::tie(a.title, a.slug) < std::tie(b.title, b.slug);
    });
    std::string entries;
    for (size_t i = 0; i < sorted.size(); ++i) {
      const Line& l = sorted[i];
      // The separators have to match those of IndexOf to the character, as the two texts are
      // compared whole.
      entries += (i ? " " : "") + l.section + "|" + l.slug + "|" + l.title + "|" + l.hook + "|" +
                 std::to_string(i);
    }
    return entries + " / " + shown;
  };

  Sql(*raw_, "CREATE TABLE entry_writes (n INTEGER NOT NULL)");
  Sql(*raw_, "INSERT INTO entry_writes VALUES (0)");
  // Counts inserts alone. Lines that merely shift position through an UPDATE do not count, while
  // an index built afresh would insert far more lines than a few notes explain.
  Sql(*raw_,
      "CREATE TRIGGER count_inserted_entries AFTER INSERT ON index_entries BEGIN "
      "UPDATE entry_writes SET n = n + 1; END");
  Put({{"memory_space", "oA", Space("s1", "tools")}});
  std::set<std::string> changed;
  for (int i = 0; i < 30; ++i) changed.insert(create());
  ASSERT_NO_FATAL_FAILURE(store(changed));
  // Checks the starting index on its own, so that a failure in a later round points at keeping the
  // index up to date.
  ASSERT_EQ(IndexOf("tools"), model());
  for (int round = 1; round <= 150; ++round) {
    SCOPED_TRACE(round);
    changed.clear();
    // Mostly a few notes; now and then more than are placed one by one.
    for (int k = round % 25 ? 1 + random() % 3 : 20; k > 0; --k) {
      // The same note may be drawn twice in a round; the set then holds it once, and it is stored
      // in its final form.
      const std::string id = change();
      changed.insert(id);
      // The id is already in `changed` when the note goes, which is what makes `store` delete its
      // row.
      if (random() % 40 == 0) notes.erase(id);
    }
    const int64_t inserted = Count(*raw_, "SELECT n FROM entry_writes");
    ASSERT_NO_FATAL_FAILURE(store(changed));
    // A fatal check, because each round starts from the index the last one left: after one
    // mismatch the later ones would say nothing new.
    ASSERT_EQ(IndexOf("tools"), model());
    if (changed.size() <= 3) {
      // Each note moves at most the lines of its old and its new slug.
      EXPECT_LE(Count(*raw_, "SELECT n FROM entry_writes") - inserted,
                static_cast<int64_t>(2 * changed.size()))
          << "built afresh";
    }
  }
}

// The notes of one transaction reach the cache together, ending as if written one at a time.
TEST_F(ProjectionTest, OneTransactionsNotesEndAsIfWrittenOneByOne) {
  Put({{"memory_space", "oA", Space("s1", "one")},
       {"memory_note", "oA", Note("n1", "s1", "a", R"(,"body":"walrus")")},
       {"memory_note", "oA", Note("n2", "s1", "x")},
       {"memory_note", "oA", Note("n3", "s1", "gone")},
       {"memory_note", "oA", Note("n4", "s1", "kept", R"(,"body":"heron")")}});
  // Marks two rows to tell their fates apart: "a" is removed and made anew, "kept" is written in
  // place.
  Sql(*raw_, "UPDATE notes SET header_raw = 'old header' WHERE slug IN ('a', 'kept')");
  // n1 leaves slug "a" and n2 takes it: "a" is removed first, so n2 makes a new note there.
  Put({{"memory_note", "oA", Note("n1", "s1", "c", R"(,"body":"walrus")")},
       {"memory_note", "oA", Note("n2", "s1", "a", R"(,"body":"pelican")")},
       {"memory_note", "oA", Note("n3", "s1", "gone", R"(,"status":"archived")")},
       {"memory_note", "oA", Note("n4", "s1", "kept", R"(,"body":"otter")")},
       {"memory_note", "oA", Note("n5", "s1", "new", R"(,"body":"puffin")")}});
  EXPECT_EQ(NotesOf("one"), "a,c,kept,new");
  EXPECT_EQ(Index("one"), ":a :c :kept :new");
  // Shows which rows were replaced: "a" has lost its header, while "kept" reads "old header"
  // followed directly by its new body "otter".
  EXPECT_EQ(Text(*raw_,
                 "SELECT group_concat(slug || '=' || header_raw || body, ' ') FROM (SELECT * FROM "
                 "notes ORDER BY slug)"),
            "a=pelican c=walrus kept=old headerotter new=puffin");
  // Old words count as much as new ones: "heron" was the earlier body of "kept", and "gone"
  // belongs to the archived note, so both must find nothing.
  struct {
    const char* word;
    std::string slug;  // empty: none
  } cases[] = {{"walrus", "c"},   {"pelican", "a"}, {"otter", "kept"},
               {"puffin", "new"}, {"heron", ""},    {"gone", ""}};
  for (const auto& tc : cases) {
    auto hits = store_->cache().Search(c_, tc.word, std::nullopt, 10);
    ASSERT_TRUE(hits) << hits.error().message;
    ASSERT_EQ(hits->size(), tc.slug.empty() ? 0u : 1u) << tc.word;
    if (!tc.slug.empty()) {
      EXPECT_EQ((*hits)[0].slug, tc.slug) << tc.word;
    }
  }
  // A command to the full-text index rather than a row: the index checks itself and the statement
  // fails if it is inconsistent.
  Sql(*raw_, "INSERT INTO notes_fts(notes_fts) VALUES ('integrity-check')");
}

// Slugs traded on this machine, pending in the queue, and given back at once when the person
// discards the edits: every note keeps its place in the notes cache through both.
TEST_F(ProjectionTest, NotesThatTradeSlugsLocallyAllStayInTheNotesCache) {
  Put({{"memory_space", "oA", Space("s1", "one")},
       {"memory_note", "oA", Note("n1", "s1", "x")},
       {"memory_note", "oA", Note("n2", "s1", "y")}});
  // Queues an edit as the person's own through the outbox. Its data holds the slug alone, so the
  // body stays with its note and shows below which note sits at which slug.
  const auto rename = [&](const std::string& id, const std::string& slug) {
    NewMutation m{.principal = std::string(kHuman),
                  .org_id = "oA",
                  .model = "memory_note",
                  .op = "update",
                  .id = id,
                  .base_version = 1,
                  .data = Value{{"slug", slug}},
                  .via = "web"};
    auto queued = store_->outbox().Enqueue(c_, std::move(m));
    ASSERT_TRUE(queued) << queued.error().message;
  };
  const auto notes = [&] {
    return Text(*raw_,
                "SELECT group_concat(slug || '=' || body, ' ') FROM (SELECT * FROM notes WHERE "
                "space = 'one' ORDER BY slug)");
  };
  // The trade takes a third slug: n1 steps aside to "spare", n2 takes the freed "x", then n1 takes
  // "y". At no step do two notes have the same slug.
  ASSERT_NO_FATAL_FAILURE(rename("n1", "spare"));
  ASSERT_NO_FATAL_FAILURE(rename("n2", "x"));
  ASSERT_NO_FATAL_FAILURE(rename("n1", "y"));
  EXPECT_EQ(notes(), "x=body of y y=body of x");
  // Now both notes return together, each to a slug the other still has. If n1 is projected first
  // it takes "x"; when n2 then leaves "x", HeldByAnother finds n1 recorded there and no removal is
  // queued. Without that check the last write for "x" would be a removal and n1 would vanish.
  auto discarded = store_->outbox().DiscardAll(c_, kHuman);
  ASSERT_TRUE(discarded) << discarded.error().message;
  // Counts the queued edits, not the notes: n1 was renamed twice.
  ASSERT_EQ(*discarded, 3);
  EXPECT_EQ(notes(), "x=body of x y=body of y");
  EXPECT_EQ(Index("one"), ":x :y");
  Sql(*raw_, "INSERT INTO notes_fts(notes_fts) VALUES ('integrity-check')");
}

// Calls WantedKeys directly with plain values, without a store, so the rules for keys are checked
// apart from how keys are stored and notes moved.
TEST(WantedKeys, FollowTheKeyRulesAndBreakTiesByAge) {
  struct Case {
    const char* name;
    std::vector<SpaceInfo> spaces;
    std::map<std::string, std::string> want;
  };
  // The organisations' slugs by id. "oE" is listed with an empty slug, which must act like an
  // organisation that is not listed at all.
  const std::map<std::string, std::string> orgs = {{"oA", "acme"}, {"oB", "beta"}, {"oE", ""}};
  // A space without a wanted key is absent from the result, not present with an empty one. My
  // personal space takes "personal" whatever its slug, so the team space "mine" stays bare. A
  // missing creation time counts as youngest, though an empty text would sort first: x loses to y.
  // An id stands in by its first 8 characters, so "0123456789ab" gives "01234567/docs". When even
  // the qualified key is taken, the younger space uses its organisation's id, "oA/docs".
  const Case cases[] = {
      {"shared slugs are qualified, a lone slug is bare",
       {{"a", "oA", "docs", "team", "", "active"},
        {"b", "oB", "docs", "team", "", "active"},
        {"c", "oB", "tools", "team", "", "active"}},
       {{"a", "acme/docs"}, {"b", "beta/docs"}, {"c", "tools"}}},
      {"an archived space and one without slug take no part",
       {{"a", "oA", "docs", "team", "", "active"},
        {"b", "oB", "docs", "team", "", "archived"},
        {"c", "oB", "", "team", "", "active"}},
       {{"a", "docs"}}},
      {"my personal space, and another owner's slug personal",
       {{"a", "oA", "mine", "personal", "me", "active"},
        {"b", "oB", "personal", "personal", "you", "active"},
        {"c", "oA", "mine", "team", "", "active"}},
       {{"a", "personal"}, {"b", "beta/personal"}, {"c", "mine"}}},
      {"unlisted organisation or empty slug stand as the id's prefix",
       {{"a", "0123456789ab", "docs", "team", "", "active"},
        {"b", "oE", "docs", "team", "", "active"},
        {"c", "oA", "docs", "team", "", "active"}},
       {{"a", "01234567/docs"}, {"b", "oE/docs"}, {"c", "acme/docs"}}},
      {"two personal spaces: the oldest keeps personal",
       {{"z", "oB", "home", "personal", "me", "active", "2026-02-01T00:00:00Z"},
        {"y", "oA", "mine", "personal", "me", "active", "2026-01-01T00:00:00Z"},
        {"x", "oA", "mine2", "personal", "me", "active", ""}},
       {{"y", "personal"}, {"z", "beta/home"}, {"x", "acme/mine2"}}},
      {"organisation ids sharing their first 8 characters use their full ids",
       {{"a", "0192abcd-1111", "docs", "team", "", "active"},
        {"b", "0192abcd-2222", "docs", "team", "", "active"},
        {"c", "0192abcd-2222", "notes", "team", "", "active"}},
       {{"a", "0192abcd-1111/docs"}, {"b", "0192abcd-2222/docs"}, {"c", "notes"}}},
      {"two spaces of one organisation with one slug: the older keeps the key",
       {{"b", "oA", "docs", "team", "", "active", "2026-02-01T00:00:00Z"},
        {"a", "oA", "docs", "team", "", "active", "2026-01-01T00:00:00Z"}},
       {{"a", "acme/docs"}, {"b", "oA/docs"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WantedKeys(c.spaces, orgs, "me"), c.want);
  }
}

TEST_F(ProjectionTest, KeysFollowSharedSlugsAndArchivedSpaces) {
  // sa and sb share a slug, so both are qualified; sc is there to show that a lone slug stays bare
  // beside them.
  Put({{"memory_space", "oA", Space("sa", "docs")},
       {"memory_space", "oB", Space("sb", "docs")},
       {"memory_space", "oB", Space("sc", "tools")},
       {"memory_note", "oA", Note("n1", "sa", "intro")}});
  EXPECT_EQ(Keys(), "sa=acme/docs sb=beta/docs sc=tools");
  EXPECT_EQ(NotesOf("acme/docs"), "intro");
  EXPECT_EQ(Index("acme/docs"), ":intro");
  // A qualified key names its organisation in front of the slash; this table has rows for bare
  // keys.
  EXPECT_EQ(Count(*raw_, "SELECT count(*) FROM space_orgs WHERE space LIKE '%/%'"), 0);

  // Only the space row of sb is written here, yet n1 in the other space has to move, because sa
  // gets the bare key back.
  Put({{"memory_space", "oB", Space("sb", "docs", "archived")}});
  EXPECT_EQ(Keys(), "sa=docs sc=tools");
  EXPECT_EQ(NotesOf("acme/docs"), "");
  EXPECT_EQ(Index("acme/docs"), "");
  EXPECT_EQ(NotesOf("docs"), "intro");
  EXPECT_EQ(Index("docs"), ":intro");
  // The projection record follows the new key although the note's own row did not arrive again.
  EXPECT_EQ(Text(*raw_, "SELECT proj_key FROM rows WHERE id = 'n1'"), "docs");
  EXPECT_EQ(Text(*raw_, "SELECT org FROM space_orgs WHERE space = 'docs'"), "acme");

  // A space that becomes inactive loses its key and its notes leave the cache.
  Put({{"memory_space", "oA", Space("sa", "docs", "archived")}});
  EXPECT_EQ(Keys(), "sc=tools");
  EXPECT_EQ(Count(*raw_, "SELECT count(*) FROM notes"), 0);
  EXPECT_EQ(Count(*raw_, "SELECT count(*) FROM index_entries"), 0);
  EXPECT_EQ(Count(*raw_,
                  "SELECT count(*) FROM rows WHERE id = 'n1' AND proj_key IS NULL AND "
                  "proj_slug IS NULL"),
            1);
}

// Neither key is free when the first space asks for it, so the keys cannot simply be handed over
// one after the other.
TEST_F(ProjectionTest, TwoSpacesSwapTheirKeysInOneTransaction) {
  Put({{"memory_space", "oA", Space("s1", "red")},
       {"memory_space", "oA", Space("s2", "blue")},
       {"memory_note", "oA", Note("n1", "s1", "in-red")},
       {"memory_note", "oA", Note("n2", "s2", "in-blue")}});
  EXPECT_EQ(NotesOf("red"), "in-red");
  Put({{"memory_space", "oA", Space("s1", "blue")}, {"memory_space", "oA", Space("s2", "red")}});
  EXPECT_EQ(Keys(), "s1=blue s2=red");
  EXPECT_EQ(NotesOf("blue"), "in-red");
  EXPECT_EQ(NotesOf("red"), "in-blue");
  // The slugs stay with their notes; it is the key above them that changes, in the rows, the
  // indexes and the projection records alike.
  EXPECT_EQ(Index("blue"), ":in-red");
  EXPECT_EQ(Index("red"), ":in-blue");
  EXPECT_EQ(Text(*raw_, "SELECT proj_key FROM rows WHERE id = 'n1'"), "blue");
  // No note may stay under a key that begins with a NUL character once the transaction has ended.
  EXPECT_EQ(Count(*raw_, "SELECT count(*) FROM notes WHERE space LIKE char(0) || '%'"), 0);
}

TEST_F(ProjectionTest, KeyTiesNeverStopLaterWrites) {
  // Two kinds of tie in one transaction: two personal spaces of one person, where p2 is older and
  // gets "personal", and two organisations whose ids share their first 8 characters, "orgX-000",
  // so that the full ids are needed.
  Put({{"memory_space", "oA", Space("p1", "home", "active", "personal", "me", "2026-01-01")},
       {"memory_space", "oB", Space("p2", "home2", "active", "personal", "me", "2025-01-01")},
       {"memory_space", "orgX-0001", Space("x1", "docs")},
       {"memory_space", "orgX-0002", Space("x2", "docs")},
       {"memory_note", "oA", Note("n1", "p1", "a")},
       {"memory_note", "oB", Note("n2", "p2", "b")}});
  EXPECT_EQ(Keys(), "p1=acme/home p2=personal x1=orgX-0001/docs x2=orgX-0002/docs");
  EXPECT_EQ(NotesOf("personal"), "b");
  EXPECT_EQ(NotesOf("acme/home"), "a");
  // Later writes still commit.
  Put({{"memory_note", "oA", Note("n3", "p1", "c")}});
  EXPECT_EQ(NotesOf("acme/home"), "a,c");
}

TEST_F(ProjectionTest, BindingsRankOwnSpacesThenPriorities) {
  Put({{"memory_space", "oA", Space("sa", "alpha")},
       {"memory_space", "oB", Space("sb", "bravo")},
       {"memory_space", "oA", Space("sc", "charlie")},
       {"memory_space", "oG", Space("sg", "guesty")}});
  // Every binding row lies in organisation oA, whichever organisation its space belongs to.
  // `extra` adds members such as the priority; without it the binding has none.
  auto binding = [](const std::string& id, const std::string& space, const std::string& pattern,
                    const std::string& extra = "") {
    return std::make_tuple(std::string("memory_binding"), std::string("oA"),
                           R"({"id":")" + id + R"(","space_id":")" + space +
                               R"(","kind":"git_remote","pattern":")" + pattern + R"(")" + extra +
                               "}");
  };
  auto bindings = [&] {
    return Text(*raw_,
                "SELECT coalesce(group_concat(kind || ' ' || key || '=' || space, '; '), '') "
                "FROM (SELECT * FROM bindings ORDER BY kind, key)");
  };
  // Holds rows where spaces tie for a key, so an empty text means that each key has a clear
  // winner.
  auto candidates = [&] {
    return Text(*raw_,
                "SELECT coalesce(group_concat(key || '=' || space, '; '), '') "
                "FROM (SELECT * FROM binding_candidates ORDER BY key, space)");
  };

  // The two patterns spell one remote differently and both normalise to github.com/acme/one, so
  // the bindings compete for one key; priority 2 beats 1.
  Put({binding("b1", "sa", "git@github.com:acme/one.git", R"(,"priority":1)"),
       binding("b2", "sb", "https://github.com/acme/one", R"(,"priority":2)")});
  EXPECT_EQ(bindings(), "remote github.com/acme/one=bravo");
  EXPECT_EQ(candidates(), "");

  Put({binding("b3", "sc", "github.com/acme/two"), binding("b4", "sa", "github.com/acme/two"),
       binding("b5", "sg", "github.com/acme/three", R"(,"priority":10)"),
       binding("b6", "sb", "github.com/acme/three", R"(,"priority":0)")});
  // For "three", bravo wins with priority 0 against guesty with 10: whose space it is ranks before
  // the priority. For "two" nothing separates the spaces but their names, and alpha is chosen
  // although its binding has the later id.
  EXPECT_EQ(bindings(),
            "remote github.com/acme/one=bravo; remote github.com/acme/three=bravo; "
            "remote github.com/acme/two=alpha");
  // Both tied spaces are listed, the chosen one included.
  EXPECT_EQ(candidates(), "github.com/acme/two=alpha; github.com/acme/two=charlie");

  // Folder bindings of other machines stay out; this machine's come in.
  Put({{"memory_binding", "oA",
        R"({"id":"f1","space_id":"sa","kind":"folder","pattern":"/w","machine_id":"m2"})"},
       {"memory_binding", "oA",
        R"({"id":"f2","space_id":"sb","kind":"folder","pattern":"/v","machine_id":"m1"})"}});
  EXPECT_EQ(Count(*raw_, "SELECT count(*) FROM bindings WHERE kind = 'folder'"), 1);
  EXPECT_EQ(Text(*raw_, "SELECT key || '=' || space FROM bindings WHERE kind = 'folder'"),
            "/v=bravo");

  // The last binding of a key removed: its binding and candidates go.
  ASSERT_TRUE(store_->Update(c_, [](Tx& tx) -> base::Status {
    // A deleted row has no effective object left, so Project takes the key to recompute from the
    // row's old projection record.
    if (auto st = tx.DeleteServerRow("oA", "memory_binding", "b3"); !st) return st;
    return tx.DeleteServerRow("oA", "memory_binding", "b4");
  }));
  EXPECT_EQ(Count(*raw_, "SELECT count(*) FROM bindings WHERE key = 'github.com/acme/two'"), 0);
  EXPECT_EQ(candidates(), "");

  // An archived space takes its bindings along; the remote falls to the other space.
  Put({{"memory_space", "oB", Space("sb", "bravo", "archived")}});
  // No binding row was written, yet the result changes: "one" falls to alpha through b1, "three"
  // to the guest space now that no own space is left, and the folder /v, which pointed at bravo
  // alone, is gone.
  EXPECT_EQ(bindings(), "remote github.com/acme/one=alpha; remote github.com/acme/three=guesty");
}

}  // namespace
}  // namespace kavro::replica::internal
