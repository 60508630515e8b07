/*
 * Checks the search of a loaded snapshot and the two text helpers, Snippet and OtherLayout, which
 * need no snapshot. The search test puts the same word in a project name, a title, a description
 * and a comment, so one query shows the scores side by side and in order.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "trackview/trackview.h"
#include "trackview/trackview_testutil.h"

namespace kavro::trackview {
namespace {

using testutil::SnapshotTest;

const std::set<std::string, std::less<>> kBoth = {"issue", "project"};

TEST_F(SnapshotTest, SearchScoresByWhereTheWordsAre) {
  Project("oA", "pa", "web", "ABC", "Web site", R"(,"description":"The public web site.")");
  // Archived projects are still found, unlike archived issues such as i5 below.
  Project("oB", "pz", "old", "OLD", "Zebra archive", R"(,"archived_at":"2025-01-01")");
  Put("workflow_state", "oA", R"({"id":"s1","project_id":"pa","name":"Doing"})");
  Issue("oA", "i1", "pa", "ABC-12", R"(,"title":"Fix login","state_id":"s1")");
  Issue("oA", "i2", "pa", "ABC-13", R"(,"title":"Zebra stripes")");
  Issue("oA", "i3", "pa", "ABC-14",
        R"(,"title":"Colours","description":"The zebra needs more stripes.")");
  Issue("oA", "i4", "pa", "ABC-15", R"(,"title":"Animals")");
  Issue("oA", "i5", "pa", "ABC-16", R"(,"title":"Zebra gone","archived_at":"2026-01-01")");
  Put("comment", "oA", R"({"id":"c1","issue_id":"i4","body":"first note"})");
  Put("comment", "oA", R"({"id":"c2","issue_id":"i4","body":"a zebra   was\nseen"})");
  Put("comment", "oA", R"({"id":"c3","issue_id":"i3","body":"another note"})");
  const Snapshot s = Load();
  // Turns the hits into "id:score" text in result order, so each case checks ranking, scores and
  // limit together. A limit of 0 returns everything.
  const auto found = [&](std::string_view query, int limit = 0) {
    std::string out;
    for (const Hit& h : trackview::Search(s, query, kBoth, limit)) {
      out += (out.empty() ? "" : " ") + h.id + ":" + std::to_string(static_cast<int>(h.score));
    }
    return out;
  };
  // " abc-12 " equals a key once trimmed and scores 10, but "abc 12" only has its words in the key
  // and scores 3. For "zebra note", i4 has the words in two different comments and i3 has one in
  // its description and one in a comment; both score 1. "colours seen" finds nothing because the
  // words belong to different issues.
  struct Case {
    std::string query;
    int limit;
    std::string want;
  } cases[] = {
      {" \t ", 0, ""},
      {" abc-12 ", 0, "i1:10"},
      {"abc 12", 0, "i1:3"},
      {"zebra", 0, "pz:4 i2:3 i3:2 i4:1"},
      {"ZEBRA stripes", 0, "i2:3 i3:2"},
      // Words missing from the text found in the issue's comments, one or each in another.
      {"animals zebra", 0, "i4:1"},
      {"zebra note", 0, "i4:1 i3:1"},
      {"colours seen", 0, ""},
      {"zebra", 2, "pz:4 i2:3"},
      {"web", 0, "pa:4"},
      {"nothing", 0, ""},
  };
  for (const Case& tc : cases) EXPECT_EQ(found(tc.query, tc.limit), tc.want) << tc.query;

  const std::vector<Hit> hits = trackview::Search(s, "zebra", {"issue"}, 0);
  ASSERT_EQ(hits.size(), 3u);
  // The two comments are joined and their runs of white space become single blanks.
  EXPECT_EQ(hits[2].snippet, "first note a zebra was seen");
  EXPECT_EQ(hits[0].snippet, "Zebra stripes");  // nothing in description or comments
  EXPECT_EQ(hits[0].project, "acme/web");
  const Hit key = trackview::Search(s, "ABC-12", {"issue"}, 0).at(0);
  EXPECT_EQ(key.state, "Doing");
  EXPECT_EQ(key.org_id, "oA");
  const Hit project = trackview::Search(s, "site", {"project"}, 0).at(0);
  EXPECT_EQ(project.snippet, "The public web site.");
  EXPECT_EQ(project.title, "Web site");
}

// The window runs from 60 characters before the match to 100 after its start. At character 10 it
// is cut at the text's start, giving 0 to 110; at character 200 it is 140 to 300. Offsets are
// doubled because substr counts bytes.
TEST(Snippet, WindowsOfCharactersAroundTheWord) {
  std::string text;
  const std::string letters = "абвгд";  // two bytes each
  for (int i = 0; i < 300; ++i) text += letters.substr(2 * (i % 5), 2);
  std::string early = text, late = text;
  early.replace(20, 2, "Ж");  // character 10
  late.replace(400, 2, "Ж");  // character 200
  EXPECT_EQ(Snippet(early, "ж"), early.substr(0, 2 * 110));
  EXPECT_EQ(Snippet(late, "ж"), late.substr(2 * 140, 2 * 160));
  EXPECT_EQ(Snippet(text, "zzz"), text.substr(0, 2 * 160));
  EXPECT_EQ(Snippet("  a\n\n b  ", ""), "a b");
}

// Text at least half ASCII is retyped into Cyrillic, other text into Latin. "ghжж" is exactly
// half, so it goes to Cyrillic and its ж, not a Latin key, stays. Digits and blanks are in neither
// table and pass through.
TEST(OtherLayout, RetypesInTheOtherKeyboardLayout) {
  struct Case {
    std::string in, out;
  } cases[] = {{"ghbdtn", "привет"},       {"руддщ", "hello"}, {"ghжж", "пржж"},
               {"ghbdtn 42", "привет 42"}, {"Ntcn,", "Тестб"}, {"", ""}};
  for (const Case& tc : cases) EXPECT_EQ(OtherLayout(tc.in), tc.out) << tc.in;
}

}  // namespace
}  // namespace kavro::trackview
