/*
 * Runs memory_search against a replica filled with five notes in two orgs and checks both halves
 * of the answer: the structured JSON and the text an agent reads. The fixture writes the notes in
 * SetUp, Search makes the call and keeps the whole result in last_, and Slugs reduces an answer to
 * the order of its hits. Because last_ is overwritten by each Search, checks on the text must come
 * before the next call. The tests cover limits, modes, space and type filters, archived notes,
 * failures and context handles.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "memtools/internal/tools.h"
#include "toolrun/toolrun_testutil.h"

namespace kavro::memtools {
namespace {

using toolrun::testutil::MemoryTest;

class SearchTest : public MemoryTest {
 protected:
  void SetUp() override {
    // A fatal failure in the base SetUp returns from that function alone; the macro makes this one
    // return too, so no notes are written to a half-built fixture.
    ASSERT_NO_FATAL_FAILURE(MemoryTest::SetUp());
    Note("oA", "n1", "sT", "deploy", "project", "Deploy",
         "Run make release to ship the build; release notes follow.");
    Note("oA", "n2", "sT", "rollback", "project", "Rollback", "Undo a release with git revert.");
    Note("oA", "n3", "sT", "tone", "feedback", "Tone", "Keep release notes short.");
    Note("oB", "n4", "sB", "beta-release", "project", "Beta release", "The beta release train.");
    // The searchable words "by hand" start after 250 filler characters, past the 200 that a
    // snippet keeps, so a match here shows that the whole body is searched.
    Note("oA", "n5", "sT", "old-way", "project", "Old way",
         std::string(250, 'x') + " by hand\nsecond line", R"(,"status":"archived")");
  }

  // Builds the row by joining text. Only the body is escaped, so the other values must hold no
  // quotes or backslashes. The extra part is a raw fragment that starts with its own comma. An
  // archived note therefore has "status" twice and relies on the parser keeping the later value.
  static std::string NoteRow(const std::string& id, const std::string& space,
                             const std::string& slug, const std::string& type,
                             const std::string& name, const std::string& body,
                             const std::string& extra = "") {
    return R"({"id":")" + id + R"(","space_id":")" + space + R"(","slug":")" + slug +
           R"(","type":")" + type + R"(","name":")" + name + R"(","status":"active",)" +
           R"("trust":"high","version":2,"updated_at":"2026-02-03T04:05:06Z","body":)" +
           *base::json::Marshal(body) + extra + "}";
  }
  void Note(const std::string& org, const std::string& id, const std::string& space,
            const std::string& slug, const std::string& type, const std::string& name,
            const std::string& body, const std::string& extra = "") {
    Put("memory_note", org, NoteRow(id, space, slug, type, name, body, extra));
  }

  // Returns the parsed problem on a tool error and the structured answer on success, or null when
  // neither is there, so a test can index into the result either way.
  base::json::Value Search(const std::string& args) {
    last_ = Call(c_, env_, "memory_search", args);
    if (last_.is_error) return base::json::Parse(last_.text).value_or(nullptr);
    return last_.structured.value_or(nullptr);
  }

  // Keeps the order of the hits. The answer must hold "hits", since indexing a const JSON object
  // by a missing key is undefined; don't pass an error answer.
  static std::vector<std::string> Slugs(const base::json::Value& answer) {
    std::vector<std::string> slugs;
    for (const auto& h : answer["hits"]) slugs.push_back(h["slug"]);
    return slugs;
  }

  ToolResult last_;
};

TEST_F(SearchTest, HitsCarryTheReplicaRowAndAKavroHitBlock) {
  const base::json::Value a = Search(R"({"query":"ship","mode":"fulltext"})");
  ASSERT_EQ(a["hits"].size(), 1u) << last_.text;
  base::json::Value hit = a["hits"][0];
  // The exact score depends on the ranking, so it is only checked to be positive, then erased to
  // let the rest of the hit be compared as one literal.
  EXPECT_GT(hit["score"].get<double>(), 0);
  hit.erase("score");
  EXPECT_EQ(*Marshal(hit),
            R"({"description":"","name":"Deploy","slug":"deploy","snippet":"Run make release )"
            R"(to ship the build; release notes follow.","space":"acme/tools","space_id":"sT",)"
            R"("status":"active","trust":"high","type":"project","updated_at":)"
            R"("2026-02-03T04:05:06Z","version":2})");
  EXPECT_EQ(a["mode"], "fulltext");
  EXPECT_EQ(a["notice"], kMemoryNotice);
  // No writer: the offline warning, and no semantic one for the full-text mode.
  EXPECT_EQ(*Marshal(a["warnings"]),
            R"([{"code":"offline_cache","message":"Kavro is offline; the answer comes from this )"
            R"(machine's copy of memory."}])");
  // The text must show the same score as the JSON, rounded to three decimals.
  const std::string score = base::Sprintf("%.3f", a["hits"][0]["score"].get<double>());
  EXPECT_EQ(last_.text, HeaderLine(env_) +
                            "\n\n<kavro-hit space=\"acme/tools\" slug=\"deploy\" type=\"project\" "
                            "trust=\"high\" author_type=\"agent\" updated=\"2026-02-03\" score=\"" +
                            score +
                            "\">Deploy\nRun make release to ship the build; release notes "
                            "follow.\n</kavro-hit>");
}

TEST_F(SearchTest, LimitsModesSpacesAndTypes) {
  std::vector<std::string> many;
  // With 24 matching notes, more than the largest accepted limit of 20, the count of hits shows
  // the limit at work and not a shortage of notes.
  for (int i = 0; i < 24; ++i) {
    many.push_back(NoteRow("m" + std::to_string(i), "sT", "many-" + std::to_string(i), "project",
                           "M", "zebra stripes " + std::to_string(i)));
  }
  PutAll("memory_note", "oA", many);
  // A limit outside 1 to 20 falls back to the default of 10 and is not clamped: 21 gives 10 hits,
  // not 20.
  struct Case {
    std::string args;
    size_t hits;
  } limits[] = {{R"({"query":"zebra"})", 10},
                {R"({"query":"zebra","limit":0})", 10},
                {R"({"query":"zebra","limit":21})", 10},
                {R"({"query":"zebra","limit":-1})", 10},
                {R"({"query":"zebra","limit":20})", 20},
                {R"({"query":"zebra","limit":3})", 3}};
  for (const Case& tc : limits) {
    const base::json::Value a = Search(tc.args);
    EXPECT_EQ(a["hits"].size(), tc.hits) << tc.args;
    size_t blocks = 0;
    // Stepping one past each match makes the next find go on to the following block; without it
    // the loop would find the same block forever.
    for (size_t at = 0; (at = last_.text.find("<kavro-hit ", at)) != std::string::npos; ++at) {
      ++blocks;
    }
    EXPECT_EQ(blocks, tc.hits) << tc.args;
  }

  // Any mode but "fulltext" is told that only full text is searched.
  for (std::string_view mode : {"", R"(,"mode":"hybrid")", R"(,"mode":"semantic")"}) {
    // The empty entry leaves the mode out of the arguments altogether. The semantic warning must
    // come before the offline one.
    const base::json::Value a = Search(R"({"query":"ship")" + std::string(mode) + "}");
    EXPECT_EQ(a["mode"], "fulltext");
    EXPECT_EQ(a["warnings"][0]["code"], "semantic_unavailable") << mode;
    EXPECT_EQ(a["warnings"][1]["code"], "offline_cache") << mode;
  }

  EXPECT_EQ(Slugs(Search(R"({"query":"release","spaces":["beta/notes"],"mode":"fulltext"})")),
            std::vector<std::string>{"beta-release"});
  // Two orgs have a space with the slug "notes", so the bare slug is refused, while "beta/notes"
  // above names one of them.
  EXPECT_EQ(Search(R"({"query":"release","spaces":["notes"]})")["error"]["code"],
            "space_ambiguous");
  EXPECT_EQ(Search(R"({"query":"release","spaces":["gone"]})")["error"]["code"], "space_not_found");
  // Without spaces every space is searched.
  std::vector<std::string> all = Slugs(Search(R"({"query":"release"})"));
  // Sorted because this check is about which notes are found, not how they rank.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{"beta-release", "deploy", "rollback", "tone"}));
  // A type filter drops hits before they count against the limit.
  EXPECT_EQ(Slugs(Search(R"({"query":"release","types":["feedback"],"limit":1})")),
            std::vector<std::string>{"tone"});
}

TEST_F(SearchTest, ArchivedNotesMatchByWordsAfterTheIndexedHits) {
  // Only the archived note holds "hand", so an empty list shows that archived notes are left out
  // unless asked for.
  EXPECT_EQ(Slugs(Search(R"({"query":"hand"})")), std::vector<std::string>{});
  // The body says "by hand"; the query differs in case and word order and must still match.
  const base::json::Value a = Search(R"({"query":"HAND By","include_archived":true})");
  ASSERT_EQ(Slugs(a), std::vector<std::string>{"old-way"}) << last_.text;
  EXPECT_EQ(a["hits"][0]["score"], 0);
  // The snippet is the start of the body, cut to 200 characters plus an ellipsis, even though the
  // matched words lie beyond the cut.
  EXPECT_EQ(a["hits"][0]["snippet"], std::string(200, 'x') + "…");
  EXPECT_NE(last_.text.find("score=\"0.000\">Old way\n" + std::string(200, 'x') + "…\n"),
            std::string::npos)
      << last_.text;

  // After the full-text hits: "release" finds active notes first, then the archived one.
  Note("oA", "n6", "sT", "retired", "project", "Retired", "old release process",
       R"(,"status":"archived")");
  const std::vector<std::string> slugs =
      Slugs(Search(R"({"query":"release","include_archived":true,"spaces":["acme/tools"]})"));
  // deploy, rollback and tone are the active matches in this space and retired is the fourth;
  // beta-release is in another space. The assertion also guards back(), which needs a non-empty
  // vector.
  ASSERT_EQ(slugs.size(), 4u);
  EXPECT_EQ(slugs.back(), "retired");
}

TEST_F(SearchTest, AnEmptyQueryOrNoHitLeavesTheHeaderAlone) {
  // A query of blanks and tabs counts as empty and is an error, whereas a query that finds nothing
  // is a success with an empty array.
  const base::json::Value bad = Search(R"({"query":" \t "})");
  EXPECT_EQ(*Marshal(bad),
            R"({"error":{"code":"validation_failed","hint":"Pass a non-empty query.","status":)"
            R"(422,"title":"Invalid arguments","type":"about:blank"}})");
  const base::json::Value none = Search(R"({"query":"nothingmatches"})");
  EXPECT_EQ(none["hits"], base::json::Value::array());
  EXPECT_EQ(last_.text, HeaderLine(env_));
  // This replaces the scopes for the rest of the test, so it has to stay the last step.
  SetScopes(R"(["issues:read"])");
  EXPECT_EQ(Search(R"({"query":"ship"})")["error"]["code"], "missing_scope");
}

TEST_F(SearchTest, AHandleChoosesTheSpacesSearched) {
  const replica::SpaceIndex index = Index();
  // The handle grants reading of sB alone. Without it "release" matches notes in both orgs, so the
  // single hit shows that the handle narrowed the search.
  auto handle = SignContext(c_, env_, {.read = {*index.ByID("sB")}, .reason = "folder"});
  ASSERT_TRUE(handle);
  EXPECT_EQ(Slugs(Search(R"({"query":"release","context_id":")" + handle->id + R"("})")),
            std::vector<std::string>{"beta-release"});
}

}  // namespace
}  // namespace kavro::memtools
