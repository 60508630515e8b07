#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cache/cache.h"
#include "cache/write.h"
#include "testsupport/tempdir.h"

namespace kavro::cache {
namespace {

using base::Cancel;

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

TEST(CacheBuildQuery, JoinsTermsAndPhrases) {
  EXPECT_EQ(BuildQuery({"db", "sql"}, "AND"), "\"db\" AND \"sql\"");
  EXPECT_EQ(BuildQuery({"hello", "say \"hi\" now"}, "OR"), "\"hello\"* OR \"say \"\"hi\"\" now\"");
  EXPECT_EQ(BuildQuery({}, "AND"), "");
}

class CacheQuery : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = OpenWrite(dir_.Join("cache.db"));
    ASSERT_TRUE(opened) << opened.error().message;
    db_ = std::make_unique<DB>(std::move(opened->db));
  }

  void Put(const std::string& space, const std::string& slug, const std::string& name,
           const std::string& body, const std::string& description = "") {
    const NoteRecord record{.space = space,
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
    auto st = InsertNotes(c_, *db_->SQL(), {&record, 1});
    ASSERT_TRUE(st) << st.error().message;
  }

  void Run(const std::string& sql) { ASSERT_TRUE(db_->SQL()->Exec(c_, sql)); }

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
  EXPECT_LT((*hits)[0].rank, (*hits)[1].rank);
  EXPECT_EQ(rest, (std::vector<std::string>{"a/twin", "b/twin", "s/body-only"}));
  EXPECT_EQ((*hits)[4].snippet, "the «deploy» runbook lives here");
  EXPECT_EQ((*hits)[4].trust, "medium");

  auto limited = db_->Search(c_, "deploy", std::nullopt, 2);
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->size(), 2u);
}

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

TEST_F(CacheQuery, SearchSpaceListNarrowsOrEmpties) {
  Put("one", "n", "", "needle");
  Put("two", "n", "", "needle");
  EXPECT_EQ(Slugs("needle"), (std::vector<std::string>{"one/n", "two/n"}));
  EXPECT_EQ(Slugs("needle", std::vector<std::string>{"two"}), (std::vector<std::string>{"two/n"}));
  EXPECT_TRUE(Slugs("needle", std::vector<std::string>{}).empty());
}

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

TEST_F(CacheQuery, NotesCarryTheirIndexPlace) {
  Put("s", "entry", "Entry", "b1");
  Put("s", "lost-section", "Lost", "b2");
  Put("s", "plain", "Plain", "b3");
  Put("t", "other", "Other", "b4");
  Run("INSERT INTO sections VALUES ('s', 'Main', 0), ('s', 'Work', 1)");
  Run("INSERT INTO index_entries VALUES ('s', 'entry', 'Entry title', 'hook', 'Work', 3)");
  Run("INSERT INTO index_entries VALUES ('s', 'lost-section', 'Lost', '', 'Gone', 5)");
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
  auto both = db_->Notes(c_, {"t", "s"});
  ASSERT_TRUE(both);
  EXPECT_EQ(both->size(), 4u);
  EXPECT_EQ(both->front().space, "s");
}

TEST_F(CacheQuery, VersionsInOrderAndArchivedNotes) {
  Run("INSERT INTO note_versions VALUES ('s', 'n', 2, 't2', 'git', 'c2', 'A', 'a@x', 'm2', "
      "'n.md', 'h2', 'two')");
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
  EXPECT_EQ((*versions)[1].sha256, "h2");
  EXPECT_EQ((*versions)[1].content, "two");
  EXPECT_EQ(ToJSON((*versions)[0]).dump(),
            R"({"seq":1,"created_at":"t1","source":"import","content_sha256":"h1"})");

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
