/*
 * Checks the way from free text to ranked hits, and the reading of notes, versions and archived
 * notes. The first tests call the pure text functions; the others use a fixture that opens a new
 * cache for each test and fills it through InsertNotes or plain SQL. Two tests rely on a reference
 * instead of fixed results: the single statements of cache_testutil.h for the order and content of
 * hits, and SQLite's built-in bm25 for the rank values. The rest spell out small cases by hand.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "cache/cache.h"
#include "cache/cache_testutil.h"
#include "cache/write.h"
#include "testsupport/tempdir.h"

namespace kavro::cache {
namespace {

using base::Cancel;

// The cases cover each rule of Terms: underscores and hyphens split words, "ок" stays with two
// letters although "x" goes, ½ counts as neither letter nor digit, and Japanese text is split at
// the blank alone.
TEST(CacheTerms, SplitsLowersAndDropsShortAndRepeated) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"Deploy, deploy! K8s a-b x", {"deploy", "k8s"}},
      {"snake_case kebab-case", {"snake", "case", "kebab"}},
      {"Привет, МИР! ок", {"привет", "мир", "ок"}},
      {"«quoted» \"x\" 42 ½", {"quoted", "42"}},
      {"", {}},
      {"a b c", {}},
      {"日本語 テスト", {"日本語", "テスト"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Terms(c.text), c.want) << c.text;
}

// The lengths sit on both sides of each limit: three letters stay whole without a star, four and
// five Cyrillic letters lose one, six or more lose two. "тестирование" has 12 letters and keeps
// 10. Latin words are never cut, they just gain the star from four letters on.
TEST(CachePrefixTerm, ShortensCyrillicAndMarksPrefixes) {
  struct Case {
    std::string term, want;
  } cases[] = {
      {"api", "\"api\""},     {"hello", "\"hello\"*"}, {"тестирование", "\"тестирован\"*"},
      {"тест", "\"тес\"*"},   {"код", "\"код\""},      {"привет", "\"прив\"*"},
      {"слово", "\"слов\"*"}, {"k8sы", "\"k8s\"*"},  // one Cyrillic letter makes the term Cyrillic
      {"a\"b", "\"a\"\"b\""},
  };
  for (const Case& c : cases) EXPECT_EQ(PrefixTerm(c.term), c.want) << c.term;
}

// The term with blanks becomes a phrase with its inner quotes doubled and no star, while "hello"
// beside it gets one.
TEST(CacheBuildQuery, JoinsTermsAndPhrases) {
  EXPECT_EQ(BuildQuery({"db", "sql"}, "AND"), "\"db\" AND \"sql\"");
  EXPECT_EQ(BuildQuery({"hello", "say \"hi\" now"}, "OR"), "\"hello\"* OR \"say \"\"hi\"\" now\"");
  EXPECT_EQ(BuildQuery({}, "AND"), "");
}

// dir_ is declared before db_, so the database is destroyed first and the directory after it;
// swapping the two would remove the files under an open cache.
class CacheQuery : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = OpenWrite(dir_.Join("cache.db"));
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with an empty db_.
    ASSERT_TRUE(opened) << opened.error().message;
    db_ = std::make_unique<DB>(std::move(opened->db));
  }

  // Builds the record without storing it, so that a test can collect many and insert them in one
  // transaction. index_text, type and pinned are left at their defaults.
  static NoteRecord Note(const std::string& space, const std::string& slug, const std::string& name,
                         const std::string& body, const std::string& description = "") {
    return {.space = space,
            .slug = slug,
            .file_name = slug + ".md",
            .name = name,
            .description = description,
            .trust = "medium",
            .author_type = "human",
            .channel = "import",
            .body = body,
            .content_hash = "h",
            .imported_at = "t"};
  }

  // Inserts one note per call. A failure is reported but ends just this helper, not the test.
  void Put(const std::string& space, const std::string& slug, const std::string& name,
           const std::string& body, const std::string& description = "") {
    const NoteRecord record = Note(space, slug, name, body, description);
    auto st = InsertNotes(c_, *db_->SQL(), {&record, 1});
    ASSERT_TRUE(st) << st.error().message;
  }

  // For rows and changes that the helpers above don't offer, such as sections, index entries, pins
  // and deletions.
  void Run(const std::string& sql) { ASSERT_TRUE(db_->SQL()->Exec(c_, sql)); }

  // Gives the hits as "space/slug" in the order of the search, so comparing the list checks the
  // ranking as well. The limit of 50 lies above the number of notes in the tests that use it.
  std::vector<std::string> Slugs(const std::string& text,
                                 std::optional<std::vector<std::string>> spaces = std::nullopt) {
    auto hits = db_->Search(c_, text, spaces, 50);
    EXPECT_TRUE(hits) << hits.error().message;
    std::vector<std::string> out;
    for (const Hit& h : *hits) out.push_back(h.space + "/" + h.slug);
    return out;
  }

  testsupport::TempDir dir_;
  std::unique_ptr<DB> db_;
  Cancel c_;
};

// The word stands in the slug of one note, in the name of another and in the body of three. The
// twins have the same text and so the same rank, which leaves their order to the space. The longer
// body-only note ranks behind them, as bm25 favours short texts.
TEST_F(CacheQuery, SearchRanksByWeightedColumnsThenSpaceAndSlug) {
  Put("s", "body-only", "Other", "the deploy runbook lives here");
  Put("s", "deploy", "Something", "unrelated text");
  Put("s", "named", "Deploy steps", "unrelated text");
  Put("b", "twin", "", "deploy");
  Put("a", "twin", "", "deploy");
  auto hits = db_->Search(c_, "deploy", std::nullopt, 10);
  ASSERT_TRUE(hits) << hits.error().message;
  ASSERT_EQ(hits->size(), 5u);
  // The slug weighs most, then the name; equal ranks go by space, then slug.
  EXPECT_EQ((*hits)[0].slug, "deploy");
  EXPECT_EQ((*hits)[1].slug, "named");
  std::vector<std::string> rest;
  for (size_t i = 2; i < hits->size(); ++i)
    rest.push_back((*hits)[i].space + "/" + (*hits)[i].slug);
  // A lower rank is a better one, so the first hit has the smallest value.
  EXPECT_LT((*hits)[0].rank, (*hits)[1].rank);
  EXPECT_EQ(rest, (std::vector<std::string>{"a/twin", "b/twin", "s/body-only"}));
  EXPECT_EQ((*hits)[4].snippet, "the «deploy» runbook lives here");
  EXPECT_EQ((*hits)[4].trust, "medium");

  auto limited = db_->Search(c_, "deploy", std::nullopt, 2);
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->size(), 2u);
}

// The search first asks for all terms together. If that finds nothing and there are several terms,
// it accepts any of them: "alpha beta" finds ab alone while it exists, and a and b once it is
// deleted.
TEST_F(CacheQuery, SearchFallsBackToAnyTermOnlyForSeveralTerms) {
  Put("s", "a", "", "alpha only");
  Put("s", "b", "", "beta only");
  Put("s", "ab", "", "alpha and beta");
  EXPECT_EQ(Slugs("alpha beta"), (std::vector<std::string>{"s/ab"}));
  Run("DELETE FROM notes WHERE slug = 'ab'");
  EXPECT_EQ(Slugs("alpha beta"), (std::vector<std::string>{"s/a", "s/b"}));
  EXPECT_TRUE(Slugs("gamma").empty());
  EXPECT_TRUE(Slugs("?! x").empty());  // no terms at all
}

// No list means all spaces, but an empty list means none; mixing up the two would turn a search in
// no space into a search everywhere.
TEST_F(CacheQuery, SearchSpaceListNarrowsOrEmpties) {
  Put("one", "n", "", "needle");
  Put("two", "n", "", "needle");
  EXPECT_EQ(Slugs("needle"), (std::vector<std::string>{"one/n", "two/n"}));
  EXPECT_EQ(Slugs("needle", std::vector<std::string>{"two"}), (std::vector<std::string>{"two/n"}));
  EXPECT_TRUE(Slugs("needle", std::vector<std::string>{}).empty());
}

// A hidden space is searched neither among all nor when named, nor counted, until it shows; the
// mark follows a rename of its key and goes with the key cleared.
TEST_F(CacheQuery, AHiddenSpaceIsNeitherSearchedNorCountedUntilItShows) {
  Put("one", "n", "", "needle");
  Put("two", "n", "", "needle");
  // Names the spaces that Stats reports, to show that hiding affects the counts as well as the
  // search.
  const auto counted = [&] {
    auto stats = db_->Stats(c_);
    EXPECT_TRUE(stats);
    std::vector<std::string> spaces;
    for (const SpaceStat& st : *stats) spaces.push_back(st.space);
    return spaces;
  };
  ASSERT_TRUE(HideSpace(c_, *db_->SQL(), "two"));
  EXPECT_EQ(Slugs("needle"), (std::vector<std::string>{"one/n"}));
  // Naming the hidden space outright does not get around the mark.
  EXPECT_TRUE(Slugs("needle", std::vector<std::string>{"two"}).empty());
  EXPECT_EQ(counted(), std::vector<std::string>{"one"});

  // The note moves to "three" and the mark moves with it, so the search still finds just the other
  // space until ShowSpace names the new key.
  ASSERT_TRUE(RenameSpace(c_, *db_->SQL(), "two", "three"));
  EXPECT_EQ(Slugs("needle"), (std::vector<std::string>{"one/n"}));
  ASSERT_TRUE(ShowSpace(c_, *db_->SQL(), "three"));
  EXPECT_EQ(Slugs("needle"), (std::vector<std::string>{"one/n", "three/n"}));
  EXPECT_EQ(counted(), (std::vector<std::string>{"one", "three"}));

  // Clearing a hidden space removes both its note and its mark. The note m written afterwards
  // under the same key is therefore found, and n is gone.
  ASSERT_TRUE(HideSpace(c_, *db_->SQL(), "one"));
  ASSERT_TRUE(ClearSpace(c_, *db_->SQL(), "one"));
  Put("one", "m", "", "needle");
  EXPECT_EQ(Slugs("needle"), (std::vector<std::string>{"one/m", "three/n"}));
}

// "тестирования" is shortened to "тестирован" and so finds "Тестирование"; "привет" becomes "прив"
// and finds "Приветствие". "cafe" finds "Café" because the index ignores the accent. "api" is too
// short for a prefix and must not find "apis".
TEST_F(CacheQuery, SearchMatchesPrefixesCyrillicFormsAndDiacritics) {
  Put("s", "perf", "", "Тестирование производительности базы");
  Put("s", "greet", "", "Приветствие команды");
  Put("s", "cafe", "", "Meeting at the Café");
  Put("s", "apis", "", "many apis here");
  Put("s", "hello", "", "helloworld program");
  struct Case {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"тестирования", {"s/perf"}},  // another ending of the same word
      {"производительность", {"s/perf"}},
      {"привет", {"s/greet"}},
      {"cafe", {"s/cafe"}},
      {"api", {}},  // three letters match whole words only
      {"hello", {"s/hello"}},
      {"ТЕСТ", {"s/perf"}},
  };
  for (const Case& tc : cases) EXPECT_EQ(Slugs(tc.text), tc.want) << tc.text;
}

// The slug match comes first, the two equal body matches follow by slug, and the note of space t
// stays out because the list names s alone.
TEST_F(CacheQuery, MatchRanksInSpacesAndSkipsEmptyInput) {
  Put("s", "b-note", "", "kafka");
  Put("s", "a-note", "", "kafka");
  Put("s", "kafka", "", "other");
  Put("t", "kafka", "", "other");
  auto m = db_->Match(c_, BuildQuery({"kafka"}, "AND"), {"s"}, 10);
  ASSERT_TRUE(m) << m.error().message;
  ASSERT_EQ(m->size(), 3u);
  EXPECT_EQ((*m)[0].slug, "kafka");
  EXPECT_EQ((*m)[1].slug, "a-note");  // equal ranks by slug
  EXPECT_EQ((*m)[2].slug, "b-note");
  EXPECT_LT((*m)[0].rank, (*m)[1].rank);

  // Neither of these reaches the database: an invalid query would otherwise fail.
  auto none = db_->Match(c_, "\"unclosed", {}, 10);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  none = db_->Match(c_, "", {"s"}, 10);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// Three notes stand for three cases: an entry with a known section, an entry whose section does
// not exist, and a note without an entry.
TEST_F(CacheQuery, NotesCarryTheirIndexPlace) {
  Put("s", "entry", "Entry", "b1");
  Put("s", "lost-section", "Lost", "b2");
  Put("s", "plain", "Plain", "b3");
  Put("t", "other", "Other", "b4");
  Run("INSERT INTO sections VALUES ('s', 'Main', 0), ('s', 'Work', 1)");
  Run("INSERT INTO index_entries VALUES ('s', 'entry', 'Entry title', 'hook', 'Work', 3)");
  // No row of sections is called Gone, so this note counts as indexed and keeps position 5, but
  // its section_pos is -1.
  Run("INSERT INTO index_entries VALUES ('s', 'lost-section', 'Lost', '', 'Gone', 5)");
  // The helper's records don't set the pin, so it is set here by SQL.
  Run("UPDATE notes SET pinned = 1 WHERE slug = 'entry'");
  auto notes = db_->Notes(c_, {"s"});
  ASSERT_TRUE(notes) << notes.error().message;
  ASSERT_EQ(notes->size(), 3u);
  const NoteRow& entry = (*notes)[0];
  EXPECT_EQ(entry.slug, "entry");
  EXPECT_TRUE(entry.pinned);
  EXPECT_TRUE(entry.in_index);
  EXPECT_EQ(entry.index_title, "Entry title");
  EXPECT_EQ(entry.index_hook, "hook");
  EXPECT_EQ(entry.section, "Work");
  EXPECT_EQ(entry.section_pos, 1);
  EXPECT_EQ(entry.position, 3);
  EXPECT_EQ(entry.trust, "medium");
  EXPECT_EQ(entry.body, "b1");
  const NoteRow& lost = (*notes)[1];
  EXPECT_TRUE(lost.in_index);
  EXPECT_EQ(lost.section_pos, -1);
  EXPECT_EQ(lost.position, 5);
  const NoteRow& plain = (*notes)[2];
  EXPECT_FALSE(plain.in_index);
  EXPECT_EQ(plain.section_pos, -1);
  EXPECT_EQ(plain.position, 0);

  auto none = db_->Notes(c_, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // The result is ordered by space whatever the order of the list, so s comes first although t is
  // named first; three notes of s and one of t make four.
  auto both = db_->Notes(c_, {"t", "s"});
  ASSERT_TRUE(both);
  EXPECT_EQ(both->size(), 4u);
  EXPECT_EQ(both->front().space, "s");
}

TEST_F(CacheQuery, VersionsInOrderAndArchivedNotes) {
  // The second version goes in before the first, so the order checked below must come from seq and
  // not from insertion.
  Run("INSERT INTO note_versions VALUES ('s', 'n', 2, 't2', 'git', 'c2', 'A', 'a@x', 'm2', "
      "'n.md', 'h2', 'two')");
  // The columns not named here, the commit among them, read back as empty strings.
  Run("INSERT INTO note_versions(space, slug, seq, created_at, source, content_sha256, content) "
      "VALUES ('s', 'n', 1, 't1', 'import', 'h1', 'one')");
  auto versions = db_->Versions(c_, "s", "n");
  ASSERT_TRUE(versions) << versions.error().message;
  ASSERT_EQ(versions->size(), 2u);
  EXPECT_EQ((*versions)[0].seq, 1);
  EXPECT_EQ((*versions)[0].source, "import");
  EXPECT_EQ((*versions)[0].commit, "");
  EXPECT_EQ((*versions)[1].commit, "c2");
  EXPECT_EQ((*versions)[1].author_email, "a@x");
  EXPECT_EQ((*versions)[1].content_sha256, "h2");
  EXPECT_EQ((*versions)[1].content, "two");
  // The empty fields are missing from the JSON, and the content never appears in it.
  EXPECT_EQ(ToJSON((*versions)[0]).dump(),
            R"({"seq":1,"created_at":"t1","source":"import","content_sha256":"h1"})");

  // A note that was never archived is a successful call with an empty optional, so the result and
  // the optional are checked one after the other.
  auto missing = db_->Archived(c_, "s", "never");
  ASSERT_TRUE(missing) << missing.error().message;
  EXPECT_FALSE(*missing);
  Run("INSERT INTO archived_notes VALUES ('s', 'gone', 'gone.md', 'Gone', '', 'project', 't', "
      "'c1', 'removed')");
  auto gone = db_->Archived(c_, "s", "gone");
  ASSERT_TRUE(gone);
  ASSERT_TRUE(*gone);
  EXPECT_EQ((*gone)->file_name, "gone.md");
  EXPECT_EQ((*gone)->commit, "c1");
  EXPECT_EQ(ToJSON(**gone).dump(),
            R"({"slug":"gone","file_name":"gone.md","name":"Gone","type":"project",)"
            R"("archived_at":"t","commit":"c1","message":"removed"})");
}

// One line of JSON per hit. It holds the snippet and the rank too, so comparing two such texts
// compares every field and the order at once.
std::string Show(const std::vector<Hit>& hits) {
  std::string out;
  for (const Hit& h : hits) out += cache::ToJSON(h).dump() + "\n";
  return out;
}

// Ties of rank everywhere: the same texts in several spaces under several slugs, so that the cut
// at the limit often falls inside a run of equal ranks. The search and the matching must give
// what their single statements gave, byte for byte.
TEST_F(CacheQuery, SearchGivesTheResultOfTheSingleStatementAlsoAtTies) {
  const char* kWords[] = {"alpha", "beta", "gamma", "delta", "omega", "deploy", "cache"};
  // A fixed seed gives the same notes in each run, so a failure can be repeated.
  uint32_t seed = 7;
  // The comma operator advances the seed and then returns an index from 0 to 6, taken from the
  // upper bits. The unsigned product wraps by definition. From 7 the seed becomes 3429651764;
  // shifted right by 16 that is 52332, and modulo 7 it gives 0, so the first word is "alpha".
  auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) % 7; };
  std::vector<NoteRecord> notes;
  // A run of equal ranks longer than a cut takes in one go.
  for (int i = 0; i < 100; ++i) {
    // 50 notes in each of the spaces a and b share one text and have slugs of equal length, so all
    // 100 get the same rank for "zeta".
    notes.push_back(Note(i % 2 ? "b" : "a", "same-" + std::to_string(i), "", "zeta delta zeta"));
  }
  for (int i = 0; i < 120; ++i) {
    std::string body;
    // Six to nine words per body, with a full stop after the fifth, so the snippets meet sentence
    // ends as well.
    for (int w = 0; w < 6 + i % 4; ++w)
      body += std::string(kWords[next()]) + (w % 5 == 4 ? ". " : " ");
    for (const char* space : {"a", "b", "c"}) {
      // Every third text is missing from space c, so the spaces don't hold the same set of notes.
      if (i % 3 == 0 && space[0] == 'c') continue;
      notes.push_back(Note(space, "n" + std::to_string(i % 40) + "-" + std::to_string(i),
                           i % 9 ? "" : "Alpha note", body, i % 5 ? "" : "about deploy"));
      notes.push_back(Note(space, "twin-" + std::to_string(i), "", body));
    }
  }
  // 740 records go in within one transaction instead of one write for each.
  auto filled =
      db_->SQL()->Write(c_, [&](base::sqlite::Tx& tx) { return InsertNotes(c_, tx, notes); });
  ASSERT_TRUE(filled) << filled.error().message;
  const std::optional<std::vector<std::string>> kSpaces[] = {
      std::nullopt, std::vector<std::string>{"b", "c"}, std::vector<std::string>{"a"}};
  // The texts cover one term, several terms found together, "gamma zzz" which needs the fallback
  // to any term, "alp" which is too short for a prefix and finds nothing, and "zeta" with its long
  // run of ties.
  for (const char* text : {"alpha", "deploy cache", "omega delta", "gamma zzz", "alp", "zeta"}) {
    const std::vector<std::string> terms = Terms(text);
    for (const auto& spaces : kSpaces) {
      // Limits of 1 to 37 cut inside runs of equal rank, 10000 is more than all the notes, and -1
      // means no limit in SQLite.
      for (int64_t limit : {1, 3, 10, 37, 10000, -1}) {
        auto want = testutil::SearchByOneStatement(*db_, BuildQuery(terms, "AND"), spaces, limit);
        // Repeats the fallback of the search for the reference: any term is accepted when several
        // terms together found nothing.
        if (want && want->empty() && terms.size() > 1) {
          want = testutil::SearchByOneStatement(*db_, BuildQuery(terms, "OR"), spaces, limit);
        }
        ASSERT_TRUE(want) << want.error().message;
        auto got = db_->Search(c_, text, spaces, limit);
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(Show(*got), Show(*want)) << text << " limit " << limit;
        // Match takes a plain list and has no way to say "all spaces", so the case without a list
        // ends here.
        if (!spaces) continue;
        // The context's matching: ties of rank broken by slug alone.
        const std::string any = BuildQuery(terms, "OR");
        auto matched = db_->Match(c_, any, *spaces, limit);
        auto one = testutil::MatchByOneStatement(*db_, any, *spaces, limit);
        ASSERT_TRUE(matched && one);
        std::string got_text, want_text;
        for (const Match& m : *matched) got_text += ToJSON(m).dump() + "\n";
        for (const Match& m : *one) want_text += ToJSON(m).dump() + "\n";
        EXPECT_EQ(got_text, want_text) << "match " << text << " limit " << limit;
      }
    }
  }
}

// The search ranks with its own kavro_bm25, which must give the built-in bm25's very doubles:
// every column weighted, prefixes, phrases, several phrases, rows deleted and updated in between.
TEST_F(CacheQuery, OwnRankEqualsTheBuiltInBm25ForEveryRow) {
  const char* kWords[] = {"alpha", "beta", "gamma", "тестирование", "café", "deploy", "x1"};
  uint32_t seed = 11;
  // Advances the seed like the generator of the test above, but returns the word itself.
  auto pick = [&] { return kWords[((seed = seed * 1103515245u + 12345u) >> 16) % 7]; };
  // Bodies run from 0 to 49 words, every third note has no name and every fourth has a
  // description, so the column lengths that enter the rank differ widely.
  for (int i = 0; i < 300; ++i) {
    std::string body, name = std::string(pick()) + " " + pick();
    for (int w = 0; w < i % 50; ++w) body += std::string(pick()) + " ";
    Put("s", std::string(pick()) + "-" + std::to_string(i), i % 3 ? name : "", body,
        i % 4 ? "" : std::string("about ") + pick());
  }
  // The rank depends on the number of rows and on their lengths, so the changes here check that
  // both functions still work from the same totals after updates and deletions.
  Run("UPDATE notes SET index_text = name || ' gamma' WHERE rowid % 5 = 0");
  Run("DELETE FROM notes WHERE rowid % 7 = 0");
  for (const char* query :
       {"\"alpha\"*", "\"alpha\" AND \"beta\"*", "\"gamma\" OR \"café\"", "\"тестирован\"*",
        "\"deploy x1\"", "\"x1\" OR \"beta\" OR \"alph\"*"}) {
    std::vector<std::pair<int64_t, double>> builtin, own;
    // Runs the same query with each function and collects pairs of rowid and rank; the order by
    // rowid makes the two lists comparable pair by pair.
    for (auto [fn, into] : {std::pair{"bm25", &builtin}, std::pair{"kavro_bm25", &own}}) {
      auto st = db_->SQL()->Query(
          c_,
          std::string("SELECT rowid, ") + fn +
              "(notes_fts, 8.0, 4.0, 2.0, 2.0, 1.0) FROM notes_fts WHERE notes_fts MATCH ? "
              "ORDER BY rowid",
          {query}, [into](const base::sqlite::Row& r) {
            into->push_back({r.Int(0), r.Double(1)});
          });
      ASSERT_TRUE(st) << st.error().message;
    }
    // Two empty lists would be equal, so a query without matches would prove nothing.
    ASSERT_FALSE(builtin.empty()) << query;
    // Compares the doubles exactly, with no tolerance: a last-bit difference could change the
    // order of notes that should tie.
    EXPECT_EQ(own, builtin) << query;
  }
}

// A snippet made from a whole note costs about the square of the note's matches: a note of a
// megabyte full of the word took minutes. Long notes are searched a window at a time, and no run
// of text without blanks makes a snippet long.
TEST_F(CacheQuery, LongNotesGiveBoundedSnippetsFromTheWindowOfTheFirstMatch) {
  // More than 20,000 bytes on either side of the needle put the match far from both ends of the
  // note, so its snippet must be cut at both.
  std::string lorem;
  while (lorem.size() < 20000) lorem += "lorem ipsum dolor ";
  // starts, has and ends are the parts the snippet must show. An empty one always passes, which
  // leaves that check out for the case.
  struct Case {
    std::string body, name, query, starts, has, ends;
  } cases[] = {
      {[] {
         // Builds a body of just over a mebibyte, about 150,000 times the same word, so each word
         // of it is a match.
         std::string b;
         while (b.size() < (1 << 20)) b += "falcon ";
         return b;
       }(),
       "", "falcon", "«falcon» «falcon» «falcon»", "", "…"},
      {lorem + "the needle is here " + lorem, "", "needle", "…", "«needle»", "…"},
      {"start " + std::string(300000, 'q') + " end", "", "qqqq", "start «qqq", "q…»", "…»"},
      {"start " + std::string(5000, 'z') + " end", "", "zzzz", "start «zzz", "z…» end", "end"},
      {lorem, "Needle only in the name", "needle", "lorem ipsum dolor", "", "…"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& tc = cases[i];
    // One long note exists at a time: it is deleted at the end of the round, so each query has
    // exactly one hit.
    Put("long", "n" + std::to_string(i), tc.name, tc.body);
    auto hits = db_->Search(c_, tc.query, std::vector<std::string>{"long"}, 10);
    ASSERT_TRUE(hits) << hits.error().message;
    ASSERT_EQ(hits->size(), 1u) << tc.query;
    const std::string& snippet = (*hits)[0].snippet;
    EXPECT_TRUE(snippet.starts_with(tc.starts)) << snippet;
    EXPECT_NE(snippet.find(tc.has), std::string::npos) << snippet;
    EXPECT_TRUE(snippet.ends_with(tc.ends)) << snippet;
    // Counted in characters and not bytes, because the marks and the ellipsis take several bytes
    // each.
    EXPECT_LE(base::RuneCount(snippet), 400u) << snippet.substr(0, 200);
    Run("DELETE FROM notes WHERE space = 'long'");
  }
}

// The token is stopped before the search begins. The call has to fail with kCanceled, so that a
// cancelled search is not taken for one without hits.
TEST_F(CacheQuery, AnEndedTokenStopsTheQuery) {
  Put("s", "n", "", "word");
  Cancel stopped;
  stopped.Stop();
  auto hits = db_->Search(stopped, "word", std::nullopt, 10);
  ASSERT_FALSE(hits);
  EXPECT_TRUE(base::Is(hits.error(), base::kCanceled));
}

}  // namespace
}  // namespace kavro::cache
