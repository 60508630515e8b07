/*
 * Runs memory_index through Call on note rows put into the replica, and checks the structured page
 * together with the text listing. Rows have to be stored before Index is called; Index then
 * returns the structured answer, or the parsed problem on an error, and keeps the full result in
 * last_ until the next call. The tests cover entry order and sections, then offsets and limits
 * over 450 notes, then the choice of space when none is named.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "memtools/internal/tools.h"
#include "toolrun/toolrun_testutil.h"

namespace kavro::memtools {
namespace {

using toolrun::testutil::MemoryTest;

class IndexTest : public MemoryTest {
 protected:
  // The extra text is spliced in before the closing brace, so it must be empty or start with a
  // comma. A member repeated there overrides the earlier one, which is how n4 gets an empty
  // description.
  static std::string NoteRow(const std::string& id, const std::string& slug,
                             const std::string& extra) {
    return R"({"id":")" + id + R"(","space_id":"sT","slug":")" + slug + R"(","name":"Name )" +
           slug + R"(","description":"About )" + slug +
           R"(","type":"project","trust":"medium","status":"active")" + extra + "}";
  }
  void Note(const std::string& id, const std::string& slug, const std::string& extra) {
    Put("memory_note", "oA", NoteRow(id, slug, extra));
  }

  base::json::Value Index(const std::string& args) {
    last_ = Call(c_, env_, "memory_index", args);
    if (last_.is_error) return base::json::Parse(last_.text).value_or(nullptr);
    return last_.structured.value_or(nullptr);
  }

  ToolResult last_;
};

TEST_F(IndexTest, EntriesFollowTheIndexOrderUnderTheirSections) {
  // Slugs run against the index order on purpose of the check: b has order 1 and a has order 2, so
  // sorting by slug alone would fail.
  Note("n1", "b", R"(,"index":{"section":"Ops","title":"Bee","hook":"the b hook","order":1})");
  Note("n2", "a", R"(,"index":{"section":"Ops","title":"","order":2})");
  // Without an index placement this note has no section and comes first, ahead of any heading.
  Note("n3", "c", R"(,"pinned":true)");
  Note("n4", "d", R"(,"index":{"section":"Style","title":"Dee","order":1},"description":"")");
  // Archived, so it is neither listed nor counted, which makes the total 4.
  Note("n5", "e", R"(,"status":"archived","index":{"section":"Ops","order":3})");

  const base::json::Value a = Index(R"({"space":"acme/tools"})");
  EXPECT_EQ(*Marshal(a["space"]),
            R"({"id":"sT","kind":"team","name":"Tools","org":"acme","slug":"tools"})");
  EXPECT_EQ(a["total"], 4);
  EXPECT_EQ(a["next_cursor"], nullptr);
  EXPECT_EQ(a["sections"], base::json::Value({"Ops", "Style"}));
  EXPECT_EQ(*Marshal(a["entries"]),
            R"([{"hook":"About c","pinned":true,"section":null,"slug":"c","title":"Name c",)"
            R"("trust":"medium","type":"project"},)"
            R"({"hook":"the b hook","pinned":false,"section":"Ops","slug":"b","title":"Bee",)"
            R"("trust":"medium","type":"project"},)"
            R"({"hook":"About a","pinned":false,"section":"Ops","slug":"a","title":"Name a",)"
            R"("trust":"medium","type":"project"},)"
            R"({"hook":"","pinned":false,"section":"Style","slug":"d","title":"Dee",)"
            R"("trust":"medium","type":"project"}])");
  EXPECT_EQ(last_.text,
            "<kavro-memory-index space=\"acme/tools\">\n"
            "- [Name c](c.md) — About c\n"
            "## Ops\n"
            "- [Bee](b.md) — the b hook\n"
            "- [Name a](a.md) — About a\n"
            "## Style\n"
            "- [Dee](d.md)\n"
            "</kavro-memory-index>");

  // The id sT selects the same space as acme/tools. The total counts the section's two notes, not
  // the page's one, so the cursor is 1 and one more is announced.
  const base::json::Value ops = Index(R"({"space":"sT","section":"Ops","limit":1})");
  EXPECT_EQ(ops["total"], 2);
  EXPECT_EQ(ops["next_cursor"], "1");
  EXPECT_EQ(last_.text,
            "<kavro-memory-index space=\"acme/tools\">\n## Ops\n- [Bee](b.md) — the b hook\n"
            "… 1 more\n</kavro-memory-index>");
}

TEST_F(IndexTest, PagesAndCursors) {
  std::vector<std::string> rows;
  for (int i = 0; i < 450; ++i) {
    char slug[8];
    // Zero padding makes text order equal number order, so a page's first slug reveals its offset:
    // n200 at offset 200.
    std::snprintf(slug, sizeof slug, "n%03d", i);
    rows.push_back(NoteRow(std::string("id-") + slug, slug, ""));
  }
  PutAll("memory_note", "oA", rows);
  struct Case {
    std::string args;
    size_t entries;
    std::string first;
    base::json::Value next;
  } cases[] = {
      {R"({"space":"tools"})", 200, "n000", "200"},
      {R"({"space":"tools","cursor":"200"})", 200, "n200", "400"},
      {R"({"space":"tools","cursor":"400"})", 50, "n400", nullptr},
      {R"({"space":"tools","cursor":"900"})", 0, "", nullptr},
      {R"({"space":"tools","cursor":"0","limit":501})", 200, "n000", "200"},
      {R"({"space":"tools","cursor":"+10","limit":0})", 200, "n010", "210"},
      {R"({"space":"tools","cursor":"440","limit":7})", 7, "n440", "447"},
  };
  // The order of the cases matters, because the text check after the loop reads the result of the
  // last one.
  for (const Case& tc : cases) {
    const base::json::Value a = Index(tc.args);
    ASSERT_FALSE(last_.is_error) << tc.args << last_.text;
    EXPECT_EQ(a["entries"].size(), tc.entries) << tc.args;
    // A page past the end is empty and has no first entry to read.
    if (tc.entries > 0) {
      EXPECT_EQ(a["entries"][0]["slug"], tc.first) << tc.args;
    }
    EXPECT_EQ(a["next_cursor"], tc.next) << tc.args;
    EXPECT_EQ(a["total"], 450);
  }
  // The last case ended at 447 of 450, which leaves 3.
  EXPECT_TRUE(last_.text.ends_with("… 3 more\n</kavro-memory-index>")) << last_.text;
  // Each breaks one rule of the cursor: no digits, a negative number, text after the number, and
  // leading white space.
  for (std::string_view bad : {"abc", "-1", "1.5", " 1"}) {
    EXPECT_EQ(*Marshal(Index(R"({"space":"tools","cursor":")" + std::string(bad) + R"("})")),
              R"({"error":{"code":"invalid_cursor","hint":"Start again without `cursor`.",)"
              R"("status":400,"title":"Invalid cursor","type":"about:blank"}})")
        << bad;
  }
}

TEST_F(IndexTest, WithoutASpaceTheSessionsWriteSpaceElseThePersonalOne) {
  Note("n1", "t", "");
  Put("memory_note", "oP",
      R"({"id":"p1","space_id":"sP","slug":"me","name":"Me","status":"active","type":"user"})");
  // One folder has a single binding and the other has two to different spaces. The first decides
  // the write space; the second leaves it undecided, so the personal space sP answers.
  BindFolder("b1", "oA", "sT", dir_.Join("bound"));
  BindFolder("b2", "oA", "sT", dir_.Join("twice"));
  BindFolder("b3", "oB", "sB", dir_.Join("twice"));
  env_.cwd = dir_.Join("bound");
  EXPECT_EQ(Index("{}")["space"]["id"], "sT");
  env_.cwd = dir_.Join("twice");
  EXPECT_EQ(Index("{}")["space"]["id"], "sP");
  // An ambiguous name is an error; the personal space stands in only when no space is named.
  EXPECT_EQ(Index(R"({"space":"notes"})")["error"]["code"], "space_ambiguous");
}

}  // namespace
}  // namespace kavro::memtools
