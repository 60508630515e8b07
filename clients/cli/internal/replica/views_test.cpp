// The read views over a replica of two organisations whose spaces share a slug.
#include "replica/views.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "cache/write.h"
#include "replica/internal/testutil.h"
#include "replica/store.h"
#include "replica/tx.h"

namespace kavro::replica {
namespace {

using namespace testutil;
using Value = base::json::Value;

// Runs the replica's read views against a small data set and compares what they return with
// literal expectations. Most tests start from the rows SetUp stores, add their own through Put,
// Queue, Sql or a transaction, and only then read through store_, so writes have to come before
// the view under test is called. Listings and searches go through the Notes helper, which builds a
// space index first because the note views take one. The summary and sorting tests at the end need
// no store and work on hand-built JSON. Counts and first slugs in the tests depend on the SetUp
// rows, so a row added there changes several expectations.
class ViewsTest : public MemoryFixture {
 protected:
  // The personal space and a space "notes" in acme, a space "notes" in beta, and a space of an
  // organisation the list does not hold.
  void SetUp() override {
    // A fatal failure inside the base SetUp only returns from that function. The macro makes this
    // one stop too, so Put does not run on a half-built fixture.
    ASSERT_NO_FATAL_FAILURE(MemoryFixture::SetUp());
    // The slug "notes" occurs in both oA and oB to force qualified names, while "mine" and "zeta"
    // are unique. "Rollback" has a capital so that byte order and case-insensitive lookup give
    // visibly different results, and nA3 is archived so that default listings and counts must
    // leave it out.
    Put({{"memory_space", "oA", Space("sP", "mine", "active", "personal", "me")},
         {"memory_space", "oA", Space("sA", "notes")},
         {"memory_space", "oB", Space("sB", "notes")},
         {"memory_space", "0123456789-unlisted", Space("sZ", "zeta")},
         {"memory_note", "oA", Note("nA1", "sA", "deploy")},
         {"memory_note", "oA", Note("nA2", "sA", "Rollback")},
         {"memory_note", "oA", Note("nA3", "sA", "old", R"(,"status":"archived")")}});
  }

  // The type is written replica::Space because the bare name Space is what SetUp calls to build a
  // row. The order of the input is kept, so the result also checks sorting.
  std::vector<std::string> Qualified(const std::vector<replica::Space>& spaces) {
    std::vector<std::string> out;
    for (const replica::Space& s : spaces) out.push_back(s.qualified);
    return out;
  }
  std::vector<std::string> Slugs(const NotePage& page) {
    std::vector<std::string> out;
    for (const NoteSummary& n : page.notes) out.push_back(n.slug);
    return out;
  }
  // Uses EXPECT because the ASSERT macros need a function returning void. A failed listing is
  // recorded with its message and yields an empty page, so the caller's own size checks fail next.
  // The index is built anew on each call and therefore sees rows put since the last one.
  NotePage Notes(const NoteQuery& q) {
    auto index = store_->SpaceIndex(c_, {"agent"});
    EXPECT_TRUE(index) << index.error().message;
    auto page = store_->Notes(c_, q, *index);
    EXPECT_TRUE(page) << page.error().message;
    return page ? *page : NotePage{};
  }
};

// "acme/mine" leads only because its kind is personal. The other three are in byte order, where
// the digit in "01234567/zeta" sorts before the letters of "acme/notes" and "beta/notes".
TEST_F(ViewsTest, SpacesListThePersonalSpaceFirstThenByQualifiedName) {
  auto spaces = store_->Spaces(c_, {"agent"});
  ASSERT_TRUE(spaces) << spaces.error().message;
  EXPECT_EQ(Qualified(*spaces),
            (std::vector<std::string>{"acme/mine", "01234567/zeta", "acme/notes", "beta/notes"}));
  const replica::Space& personal = (*spaces)[0];
  // The key of the personal space is "personal" and not its slug "mine"; both resolve to it, as
  // the reference test shows.
  EXPECT_EQ(personal.key, "personal");
  EXPECT_EQ(personal.Kind(), "personal");
  const replica::Space& unlisted = (*spaces)[1];
  // An organisation missing from the list still gets a usable entry: its id serves as the name,
  // and the first eight characters of the id, "01234567", serve as the slug that appears in the
  // qualified name.
  EXPECT_EQ(unlisted.org, (Org{"0123456789-unlisted", "01234567", "0123456789-unlisted"}));
  EXPECT_EQ(unlisted.key, "zeta");
  // The slug "notes" belongs to two spaces, so the key carries the organisation, whereas the
  // unique "zeta" above keeps its bare slug as key.
  EXPECT_EQ((*spaces)[2].key, "acme/notes");
  EXPECT_EQ((*spaces)[2].note_count, 2);  // the archived note does not count
  EXPECT_EQ((*spaces)[3].note_count, 0);
  // The tools that show no counts skip them.
  auto uncounted = store_->SpaceIndex(c_, {"agent"}, NoteCounts::kSkip);
  ASSERT_TRUE(uncounted) << uncounted.error().message;
  ASSERT_NE(uncounted->ByKey("acme/notes"), nullptr);
  // sA is the space to check here because its real count is 2. The count of sB is 0 either way and
  // would prove nothing. The comparison after it shows that skipping counts leaves the set and
  // order of spaces unchanged.
  EXPECT_EQ(uncounted->ByKey("acme/notes")->note_count, 0);
  EXPECT_EQ(Qualified(uncounted->List()), Qualified(*spaces));
  EXPECT_EQ((*spaces)[2].Slug(), "notes");
  EXPECT_EQ((*spaces)[2].Status(), "active");
  EXPECT_EQ((*spaces)[2].Name(), "");  // the row has no name
  // Of the unqualified keys, only one of a listed organisation records its organisation.
  EXPECT_EQ(Text(*raw_, "SELECT group_concat(space || '=' || org) FROM space_orgs"),
            "personal=acme");
}

TEST_F(ViewsTest, AccessComesFromTheFirstParticipantWithARecord) {
  // The four records are written through one Tx, and the first one that fails returns its status
  // out of Update, which fails the assertion before any access is read.
  ASSERT_TRUE(store_->Update(c_, [](Tx& tx) -> base::Status {
    if (auto st = tx.SetAccess("agent", "sA", "read"); !st) return st;
    if (auto st = tx.SetAccess("human", "sA", "write"); !st) return st;
    if (auto st = tx.SetAccess("agent", "sB", "read"); !st) return st;
    return tx.SetAccess("human", "sB", "");  // recorded, without a level
  }));
  // Principals are asked in the given order and the first with a record decides, even if its level
  // is empty. For {"human", "agent"}, sA gives "write", and sB gives "" because the human's empty
  // record ends the search before the agent's "read" is considered. With no principals the access
  // is empty.
  struct Case {
    std::vector<std::string> principals;
    std::string a, b;
  } cases[] = {
      {{"agent"}, "read", "read"},
      {{"human", "agent"}, "write", ""},
      {{"agent", "human"}, "read", "read"},
      {{}, "", ""},
  };
  // The principals go into building the index, so each case needs its own; the access is already
  // fixed in the spaces an index returns.
  for (const Case& c : cases) {
    auto index = store_->SpaceIndex(c_, c.principals);
    ASSERT_TRUE(index) << index.error().message;
    EXPECT_EQ(index->ByID("sA")->access, c.a);
    EXPECT_EQ(index->ByID("sB")->access, c.b);
  }
}

TEST_F(ViewsTest, ReferencesResolveExactlyAndSharedSlugsAreAmbiguous) {
  auto index = store_->SpaceIndex(c_, {"agent"});
  ASSERT_TRUE(index) << index.error().message;
  // The accepted references cover each form: "sB" is an id, "personal" a key, "beta/notes" a
  // qualified name and "mine" a slug that differs from its space's key. "Notes" must be not found
  // rather than ambiguous, since a comparison that ignored case would match two spaces. "acme/"
  // shows that an organisation without a space slug names nothing.
  struct Case {
    const char* ref;
    const char* id;  // empty: refused
  } found[] = {
      {"sB", "sB"},       {"personal", "sP"},  {"acme/notes", "sA"},    {"beta/notes", "sB"},
      {"mine", "sP"},     {"zeta", "sZ"},      {"01234567/zeta", "sZ"}, {"", ""},
      {"nothing", ""},    {"gamma/notes", ""}, {"acme/", ""},           {"Notes", ""},
      {"ACME/notes", ""},
  };
  for (const Case& c : found) {
    SCOPED_TRACE(c.ref);
    auto space = index->Resolve(c.ref);
    if (*c.id) {
      ASSERT_TRUE(space) << space.error().message;
      EXPECT_EQ(space->row.id, c.id);
    } else {
      ASSERT_FALSE(space);
      EXPECT_TRUE(base::Is(space.error(), kNotFound));
    }
  }
  auto shared = index->Resolve("notes");
  // A shared slug is an error of its own kind, so a caller can tell it from an unknown name and
  // offer the candidates. They are readable both in the message and, as a list, in the typed
  // payload.
  ASSERT_FALSE(shared);
  EXPECT_TRUE(base::Is(shared.error(), kAmbiguous));
  EXPECT_EQ(shared.error().message, "ambiguous space: acme/notes, beta/notes");
  const Ambiguous* amb = base::As<Ambiguous>(shared.error());
  ASSERT_TRUE(amb);
  EXPECT_EQ(amb->candidates, (std::vector<std::string>{"acme/notes", "beta/notes"}));
}

// A row is found by its model and id in whichever organisation holds it: the first, a middle
// and the last one in the order of their ids; a deleted row and a row of another model are not.
TEST_F(ViewsTest, ARowIsFoundByItsIdInAnyOrganisation) {
  // With these two rows, notes exist in three organisations whose ids sort as
  // "0123456789-unlisted", "oA", "oB". The cases can then hit the first, middle and last of them.
  Put({{"memory_note", "oB", Note("nB1", "sB", "intro")},
       {"memory_note", "0123456789-unlisted", Note("nZ1", "sZ", "zed")}});
  // A null eff leaves the row in the table but without an effective object, which is how a deleted
  // row looks to the views. This must run before the lookups below.
  Sql(*raw_, "UPDATE rows SET eff = NULL WHERE id = 'nA1'");
  struct {
    const char* id;
    const char* org;  // empty: not found
  } cases[] = {{"nZ1", "0123456789-unlisted"}, {"nA2", "oA"}, {"nB1", "oB"},
               {"nA1", ""},                    {"sA", ""},    {"zzz", ""}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.id);
    auto row = store_->Row(c_, "memory_note", tc.id);
    // The expected organisation is a C string, so a zero first character means it is empty and the
    // lookup has to fail with kNotFound.
    if (*tc.org == 0) {
      ASSERT_FALSE(row);
      EXPECT_TRUE(base::Is(row.error(), kNotFound));
      continue;
    }
    ASSERT_TRUE(row) << row.error().message;
    EXPECT_EQ(row->org_id, tc.org);
    EXPECT_EQ(row->id, tc.id);
  }
}

TEST_F(ViewsTest, UnfinishedQueueEntriesMakeARowPending) {
  // Four entries for the same note, one per state. "done" and "rejected" are finished and drop
  // out; "applied" and "stuck" still count as unfinished, which is why d:2 and d:4 are the ones
  // expected below, in queue order.
  for (auto [cmid, state] : std::vector<std::pair<const char*, const char*>>{
           {"d:1", "done"}, {"d:2", "applied"}, {"d:3", "rejected"}, {"d:4", "stuck"}}) {
    Queue(*raw_, {.cmid = cmid, .id = "nA1", .org = "oA", .state = state});
  }
  // An entry of a row with the same id in another organisation is not this row's.
  Queue(*raw_, {.cmid = "d:5", .id = "nA2", .org = "oB", .state = "pending"});
  // The filter is an SQL condition with bound arguments. Unlike a note listing, Rows applies no
  // status filter of its own, so the archived nA3 is among the three rows.
  auto rows = store_->Rows(c_, "memory_note", "space_id = ?", {"sA"});
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 3u);
  for (const RowView& r : *rows) {
    SCOPED_TRACE(r.id);
    EXPECT_EQ(r.local.state, "synced");  // no recompute ran since the entries were queued
    // The pending flag is true here although the state is "synced": an unfinished entry is enough
    // by itself. Code that needs to know about waiting edits must look at the flag and not only at
    // the state.
    EXPECT_EQ(r.local.pending, r.id == "nA1");
    const std::vector<std::string> want =
        r.id == "nA1" ? std::vector<std::string>{"d:2", "d:4"} : std::vector<std::string>{};
    EXPECT_EQ(r.local.mutations, want);
    EXPECT_EQ(r.group, "memory:x");
    EXPECT_EQ(r.org_id, "oA");
  }
  // Looks the row up by id so that the test does not depend on the order in which Rows returns its
  // results.
  auto pending = std::find_if(rows->begin(), rows->end(), [](auto& r) { return r.id == "nA1"; });
  ASSERT_NE(pending, rows->end());
  EXPECT_EQ(*base::json::Marshal(ToJSON(pending->local)),
            R"({"state":"synced","pending":true,"mutations":["d:2","d:4"]})");

  // The filter cannot reach rows of another model, whatever its OR says.
  auto spaces = store_->Rows(c_, "memory_space", "id = ? OR 1 = 1", {"sA"});
  ASSERT_TRUE(spaces);
  // Four is the number of spaces SetUp stores, across all organisations; the notes in the same
  // table stay out.
  EXPECT_EQ(spaces->size(), 4u);

  auto one = store_->Row(c_, "memory_note", "nA2");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->row.value("slug", ""), "Rollback");
  auto none = store_->Row(c_, "memory_note", "nope");
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), kNotFound));

  // A stored value that is not an object fails the view with the row named.
  Sql(*raw_, "UPDATE rows SET eff = '[1]' WHERE id = 'nA3'");
  auto bad = store_->Rows(c_, "memory_note", "", {});
  // One undecodable row fails the whole call instead of being dropped, even though the other notes
  // are well formed.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "decode row memory_note nA3: not a JSON object");
}

// The queue entries of a row are found by its organisation and id, whatever characters the
// server put in the id.
TEST_F(ViewsTest, ARowWhoseIdCarriesQuotesAndBackslashesKeepsItsQueueEntries) {
  // The C++ literal and the JSON text below must decode to the same bytes: a quote, a backslash
  // followed by a plain "u", then é, given here as the UTF-8 bytes c3 a9 and in the JSON as an
  // escape. If they differ, the row is not found.
  const std::string id = "n\"q\\u\xc3\xa9 ' ]";
  // The id as JSON text inside the row.
  Put({{"memory_note", "oA", Note(R"(n\"q\\u\u00e9 ' ])", "sA", "odd")}});
  Queue(*raw_, {.cmid = "d:9", .id = id, .org = "oA", .state = "pending"});
  auto row = store_->Row(c_, "memory_note", id);
  ASSERT_TRUE(row) << row.error().message;
  EXPECT_EQ(row->id, id);
  EXPECT_TRUE(row->local.pending);
  EXPECT_EQ(row->local.mutations, std::vector<std::string>{"d:9"});
}

TEST_F(ViewsTest, NoteListingPagesByCursorAndFiltersStatusAndType) {
  std::vector<std::tuple<std::string, std::string, std::string>> rows;
  // Makes n00 to n20, zero-padded so that byte order equals numeric order. Odd numbers are
  // "howto", which gives 10 notes from n01 to n19, and even ones are "fact", which gives 11. The
  // archived "zz" added afterwards brings the space to 22 notes, 21 of them active.
  for (int i = 0; i < 21; ++i) {
    char slug[8];
    std::snprintf(slug, sizeof slug, "n%02d", i);
    rows.push_back({"memory_note", "oB",
                    Note(std::string("b") + slug, "sB", slug,
                         i % 2 ? R"(,"type":"howto")" : R"(,"type":"fact")")});
  }
  rows.push_back({"memory_note", "oB", Note("bx", "sB", "zz", R"(,"status":"archived")")});
  Put(rows);

  NotePage first = Notes({.space_id = "sB", .limit = 20});
  ASSERT_EQ(first.notes.size(), 20u);
  // The cursor is the position at which the next page starts, as decimal text. 21 active notes
  // with a limit of 20 leave one, n20, for the page at "20", and that page has no next cursor.
  EXPECT_EQ(first.next, "20");
  EXPECT_EQ(first.notes.front().slug, "n00");
  EXPECT_EQ(first.notes.front().space, "beta/notes");
  NotePage last = Notes({.space_id = "sB", .limit = 20, .cursor = "20"});
  EXPECT_EQ(Slugs(last), (std::vector<std::string>{"n20"}));
  EXPECT_EQ(last.next, "");

  // Each case fits on one page, so no next cursor is expected. Status "all" gives 21 + 1 = 22. The
  // last case takes 2 active notes of sA and 21 of sB, 23 in all, and begins with "Rollback"
  // because a capital R sorts before the d of "deploy". A cursor past the end gives an empty page,
  // not an error.
  struct Case {
    NoteQuery q;
    size_t count;
    std::string first_slug;
  } cases[] = {
      {{.space_id = "sB", .status = "all", .limit = 500}, 22, "n00"},
      {{.space_id = "sB", .status = "archived"}, 1, "zz"},
      {{.space_id = "sB", .type = "howto"}, 10, "n01"},
      {{.space_id = "sB", .limit = 0}, 21, "n00"},      // out of range: 100
      {{.space_id = "sB", .cursor = "x7"}, 21, "n00"},  // unreadable: the start
      {{.space_id = "sB", .cursor = "-3"}, 21, "n00"},
      {{.space_id = "sB", .cursor = "99"}, 0, ""},
      {{.limit = 500}, 23, "Rollback"},  // every space by space id, then slug in byte order
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.q.status + "|" + c.q.type + "|" + c.q.cursor);
    NotePage page = Notes(c.q);
    EXPECT_EQ(page.notes.size(), c.count);
    if (!page.notes.empty()) {
      EXPECT_EQ(page.notes.front().slug, c.first_slug);
    }
    EXPECT_EQ(page.next, "");
  }
}

TEST_F(ViewsTest, SearchPassesOverHitsWithoutANoteAndKeepsThePageFull) {
  Put({{"memory_note", "oA", Note("w1", "sA", "tusk", R"(,"body":"the walrus\n\n   swims")")},
       {"memory_note", "oA",
        Note("w2", "sA", "seal", R"(,"type":"fact","body":"a walrus is no seal")")},
       {"memory_note", "oB", Note("w3", "sB", "other", R"(,"body":"walrus elsewhere")")}});
  // A note in the notes cache that the replica does not hold, found before the others.
  const cache::NoteRecord ghost{.space = "acme/notes",
                                .slug = "walrus-walrus",
                                .file_name = "walrus-walrus.md",
                                .name = "walrus walrus",
                                .trust = "low",
                                .author_type = "agent",
                                .body = "walrus walrus walrus walrus walrus walrus",
                                .content_hash = "h",
                                .imported_at = "t"};
  // Written straight into the notes cache with no matching replica row, so the full-text search
  // finds it but there is no note to show for it.
  ASSERT_TRUE(cache::InsertNotes(c_, *raw_, {&ghost, 1}));

  // Asks the cache directly for the raw hit order. The pages below are compared with this order,
  // so the test does not rely on how the two real notes rank against each other.
  auto hits = store_->cache().Search(c_, "walrus", std::vector<std::string>{"acme/notes"}, 10);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 3u);
  // What this test is about: the first hit has no note in the replica.
  ASSERT_EQ((*hits)[0].slug, "walrus-walrus");

  // The next page starts after the hits a page looked at, so it neither repeats nor skips.
  NotePage page = Notes({.space_id = "sA", .query = "walrus", .limit = 1});
  ASSERT_EQ(page.notes.size(), 1u);
  EXPECT_EQ(page.notes[0].slug, (*hits)[1].slug);
  EXPECT_EQ(page.notes[0].space, "acme/notes");
  // The cursor counts hits examined, not notes returned: the page passed over hit 0 and returned
  // hit 1, so the next starts at 2. Counting returned notes would give "1" and show the same note
  // again.
  EXPECT_EQ(page.next, "2");
  NotePage second = Notes({.space_id = "sA", .query = "walrus", .limit = 1, .cursor = "2"});
  ASSERT_EQ(second.notes.size(), 1u);
  EXPECT_EQ(second.notes[0].slug, (*hits)[2].slug);
  EXPECT_EQ(second.next, "");

  NotePage all = Notes({.space_id = "sA", .query = "walrus"});
  // Only "tusk" and "seal" remain, as the extra cache entry never shows up. The body of "tusk"
  // holds line breaks and a run of spaces, so the snippet checks below prove that whitespace is
  // collapsed to single spaces.
  ASSERT_EQ(Slugs(all).size(), 2u);
  for (const NoteSummary& n : all.notes) {
    EXPECT_FALSE(n.snippet.empty()) << n.slug;
    EXPECT_EQ(n.snippet.find('\n'), std::string::npos) << n.snippet;
    EXPECT_EQ(n.snippet.find("  "), std::string::npos) << n.snippet;
  }
  EXPECT_EQ(Slugs(Notes({.space_id = "sA", .type = "fact", .query = "walrus"})),
            (std::vector<std::string>{"seal"}));
  // Without a space the search covers both organisations and adds "other" from beta. An unknown
  // space id gives an empty page and no error.
  EXPECT_EQ(Notes({.query = "walrus", .limit = 10}).notes.size(), 3u);
  EXPECT_TRUE(Notes({.space_id = "sZ-missing", .query = "walrus"}).notes.empty());
}

TEST_F(ViewsTest, NoteLinksGoOutByTargetAndComeInFromLiveNotes) {
  // The links are stored out of order so that sorting shows. l1 and l3 both carry nA1 as target
  // id, l3 under a different slug. l4 and l5 name the slug "deploy" but come from notes that do
  // not exist, and l5 also sits in another space.
  Put({{"memory_note", "oA", Note("n1", "sA", "linker")},
       {"memory_link", "oA",
        R"({"id":"l2","from_note_id":"n1","space_id":"sA","to_slug":"zeta","origin":"explicit"})"},
       {"memory_link", "oA",
        R"({"id":"l1","from_note_id":"n1","space_id":"sA","to_slug":"deploy",
            "to_note_id":"nA1","origin":"body"})"},
       {"memory_link", "oA",
        R"({"id":"l3","from_note_id":"nA2","space_id":"sA","to_slug":"other","to_note_id":"nA1"})"},
       {"memory_link", "oA",
        R"({"id":"l4","from_note_id":"gone","space_id":"sA","to_slug":"deploy"})"},
       {"memory_link", "oB",
        R"({"id":"l5","from_note_id":"x","space_id":"sB","to_slug":"deploy"})"}});
  auto note = store_->Row(c_, "memory_note", "n1");
  ASSERT_TRUE(note);
  auto out = store_->NoteLinks(c_, *note);
  ASSERT_TRUE(out) << out.error().message;
  Value links = Value::array();
  for (const LinkView& l : out->outgoing) links.push_back(ToJSON(l));
  // l1 comes before l2 because "deploy" sorts before "zeta". The target id missing from l2 becomes
  // null in the JSON.
  EXPECT_EQ(*base::json::Marshal(links),
            R"([{"id":"l1","to_slug":"deploy","to_note_id":"nA1","origin":"body"},)"
            R"({"id":"l2","to_slug":"zeta","to_note_id":null,"origin":"explicit"}])");
  EXPECT_TRUE(out->incoming.empty());

  auto target = store_->Row(c_, "memory_note", "nA1");
  ASSERT_TRUE(target);
  auto in = store_->NoteLinks(c_, *target);
  ASSERT_TRUE(in);
  EXPECT_TRUE(in->outgoing.empty());
  // "Rollback" is found through the target id alone, since its link says "other". The values are
  // the slugs of the linking notes, in byte order, hence the capital first.
  EXPECT_EQ(in->incoming, (std::vector<std::string>{"Rollback", "linker"}));
}

// Case is ignored but the whole slug has to match, so "roll" finds nothing. "deploy" exists only
// in sA and is not found from sB. The archived "old" is still found, because this lookup does not
// filter by status.
TEST_F(ViewsTest, NoteBySlugIgnoresLetterCaseWithinItsSpace) {
  struct Case {
    const char* space;
    const char* slug;
    const char* id;  // empty: not found
  } cases[] = {
      {"sA", "rollback", "nA2"}, {"sA", "ROLLBACK", "nA2"}, {"sA", "deploy", "nA1"},
      {"sB", "deploy", ""},      {"sA", "roll", ""},        {"sA", "old", "nA3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.space) + "/" + c.slug);
    auto note = store_->NoteBySlug(c_, c.space, c.slug);
    if (*c.id) {
      ASSERT_TRUE(note) << note.error().message;
      EXPECT_EQ(note->id, c.id);
    } else {
      ASSERT_FALSE(note);
      EXPECT_TRUE(base::Is(note.error(), kNotFound));
    }
  }
}

TEST(NoteSummary, TakesTheRowsMembersInItsFixedOrder) {
  // Several members have the wrong type on purpose: the number 7 as description becomes empty
  // text, "yes" as pinned is not true and gives false, version 3.9 is cut to 3, and an array as
  // index is replaced by an empty object.
  RowView row{"oA",
              "memory_note",
              "n1",
              "memory:s",
              Value::parse(R"({"space_id":"s","slug":"a","name":"A","description":7,
                               "type":"fact","pinned":"yes","status":"active","trust":"high",
                               "version":3.9,"updated_at":"t","display_author":{"login":"x"},
                               "index":[1]})"),
              {"pending_update", true, {"d:1"}}};
  NoteSummary s = Summary(row, "acme/s");
  EXPECT_EQ(*base::json::Marshal(ToJSON(s)),
            R"({"id":"n1","space_id":"s","space":"acme/s","slug":"a","name":"A","description":"",)"
            R"("type":"fact","pinned":false,"status":"active","trust":"high","version":3,)"
            R"("updated_at":"t","display_author":{"login":"x"},"index":{},)"
            R"("local":{"state":"pending_update","pending":true,"mutations":["d:1"]}})");
  // Only the JSON object is replaced. The id and the local state come from the RowView itself, so
  // they stay in the output even though the new object has neither; the other missing members get
  // their defaults.
  row.row = Value::parse(R"({"pinned":true,"index":{"title":"T"}})");
  s = Summary(row, "q");
  s.snippet = "a «hit»";
  EXPECT_EQ(*base::json::Marshal(ToJSON(s)),
            R"({"id":"n1","space_id":"","space":"q","slug":"","name":"","description":"",)"
            R"("type":"","pinned":true,"status":"","trust":"","version":0,"updated_at":"",)"
            R"("display_author":null,"index":{"title":"T"},"snippet":"a «hit»",)"
            R"("local":{"state":"pending_update","pending":true,"mutations":["d:1"]}})");
}

TEST(SortStates, ByCategoryThenPositionThenName) {
  // "Odd" has an unknown category and joins triage, where its position 9 puts it after "Triage",
  // whose non-numeric position counts as 0. Position matters only within a category: "Gone" has 0
  // and still comes last. "A" and "B" tie on category and position, so the name decides.
  std::vector<Value> states;
  for (const char* s : {R"({"name":"Done","category":"completed","position":1})",
                        R"({"name":"B","category":"started","position":2})",
                        R"({"name":"A","category":"started","position":2})",
                        R"({"name":"Early","category":"started","position":1})",
                        R"({"name":"Odd","category":"weird","position":9})",
                        R"({"name":"Backlog","category":"backlog"})",
                        R"({"name":"Triage","category":"triage","position":"x"})",
                        R"({"name":"Gone","category":"canceled","position":0})"}) {
    states.push_back(Value::parse(s));
  }
  SortStates(states);
  std::vector<std::string> names;
  for (const Value& s : states) names.push_back(s["name"].get<std::string>());
  EXPECT_EQ(names, (std::vector<std::string>{"Triage", "Odd", "Backlog", "Early", "A", "B", "Done",
                                             "Gone"}));
}

}  // namespace
}  // namespace kavro::replica
