/*
 * Checks Diff against complete expected outputs, so a wrong line number, count, prefix or newline
 * marker fails a test. Small literal texts cover the hunk shapes, while generated numbered lines
 * make inputs long enough to test how context is cut, when hunks merge and when alignment is given
 * up. Expected texts are mostly built with the same generator as the inputs, using a diff sign as
 * the line prefix. The size tests sit exactly on and just above the limits, so changing the
 * context width or the table limit means changing the numbers here too.
 */
#include "udiff/udiff.h"

#include <gtest/gtest.h>

#include <string>

namespace kavro::udiff {
namespace {

// Lines "<prefix>from\n" .. "<prefix>to\n".
std::string Numbered(int from, int to, const std::string& prefix = "") {
  // Both ends are included, and a range with from above to gives an empty text. The prefix stands
  // before each number, so Numbered(2, 4, " ") yields context lines and Numbered(1, 2, "-o")
  // yields the removed lines "-o1" and "-o2".
  std::string out;
  for (int i = from; i <= to; ++i) out += prefix + std::to_string(i) + "\n";
  return out;
}

struct Case {
  const char* name;
  std::string old_text;
  std::string new_text;
  std::string want;  // without the two header lines
};

TEST(Diff, WritesHunksByteForByte) {
  const std::string twenty = Numbered(1, 20);
  const Case cases[] = {
      {"missing final newline added", "x", "x\n",
       "@@ -1,1 +1,1 @@\n-x\n\\ No newline at end of file\n+x\n"},
      {"new file", "", "a\nb\n", "@@ -0,0 +1,2 @@\n+a\n+b\n"},
      {"file emptied", "a\nb\n", "", "@@ -1,2 +0,0 @@\n-a\n-b\n"},
      {"replaced line: removal before addition", "a\nb\nc\n", "a\nB\nc\n",
       "@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n"},
      {"first line has no leading context", twenty, "one\n" + Numbered(2, 20),
       "@@ -1,4 +1,4 @@\n-1\n+one\n 2\n 3\n 4\n"},
      {"last line has no trailing context", twenty, Numbered(1, 19) + "twenty\n",
       "@@ -17,4 +17,4 @@\n 17\n 18\n 19\n-20\n+twenty\n"},
      {"insertion into the middle", twenty, Numbered(1, 10) + "new\n" + Numbered(11, 20),
       "@@ -8,6 +8,7 @@\n 8\n 9\n 10\n+new\n 11\n 12\n 13\n"},
      {"pure deletion keeps its start", twenty, Numbered(1, 9) + Numbered(11, 20),
       "@@ -7,7 +7,6 @@\n 7\n 8\n 9\n-10\n 11\n 12\n 13\n"},
      {"no newline on both sides of a changed last line", "a\nb", "a\nc",
       "@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+c\n\\ No newline at end of "
       "file\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The label lines are the same for each case, so they are added here and the table holds hunks
    // only.
    EXPECT_EQ(Diff("old", "new", c.old_text, c.new_text), "--- old\n+++ new\n" + c.want);
  }
}

// Equality is tested before the labels are written, so not even the two header lines appear.
TEST(Diff, EqualTextsGiveNothing) {
  EXPECT_EQ(Diff("a", "b", "", ""), "");
  EXPECT_EQ(Diff("a", "b", "same\ntext", "same\ntext"), "");
}

// Spaces, brackets and a tab in a label go out as they came, without quoting or escaping.
TEST(Diff, LabelsAreWrittenUnchanged) {
  EXPECT_EQ(Diff("~/.claude.json (current)", "b\tc", "", "x\n"),
            "--- ~/.claude.json (current)\n+++ b\tc\n@@ -0,0 +1,1 @@\n+x\n");
}

TEST(Diff, ChangesSixLinesApartShareOneHunk) {
  // Lines 5 and 12 change; lines 6 to 11 (six) stand between them.
  std::string old_text = Numbered(1, 20);
  std::string new_text =
      Numbered(1, 4) + "five\n" + Numbered(6, 11) + "twelve\n" + Numbered(13, 20);
  std::string want = "--- a\n+++ b\n@@ -2,14 +2,14 @@\n" + Numbered(2, 4, " ") + "-5\n+five\n" +
                     Numbered(6, 11, " ") + "-12\n+twelve\n" + Numbered(13, 15, " ");
  EXPECT_EQ(Diff("a", "b", old_text, new_text), want);
}

TEST(Diff, ChangesSevenLinesApartGetTwoHunks) {
  // Lines 5 and 13 change; lines 6 to 12 (seven) stand between them.
  std::string old_text = Numbered(1, 20);
  std::string new_text =
      Numbered(1, 4) + "five\n" + Numbered(6, 12) + "thirteen\n" + Numbered(14, 20);
  std::string want = "--- a\n+++ b\n@@ -2,7 +2,7 @@\n" + Numbered(2, 4, " ") + "-5\n+five\n" +
                     Numbered(6, 8, " ") + "@@ -10,7 +10,7 @@\n" + Numbered(10, 12, " ") +
                     "-13\n+thirteen\n" + Numbered(14, 16, " ");
  EXPECT_EQ(Diff("a", "b", old_text, new_text), want);
}

// The middle parts share one line, "shared", which an aligned diff keeps as context and the
// fallback shows as removed and added again.
struct Sizes {
  int old_lines;
  int new_lines;
  bool aligned;
};

// "head" and "tail" are set aside as common ends, so only the lines between them count: 2000 x
// 2000 is exactly 4,000,000 and is still aligned, while 2001 x 2000 is 4,002,000 and is not.
TEST(Diff, AlignsMiddlePartsUpToFourMillionCells) {
  const Sizes cases[] = {{2000, 2000, true}, {2001, 2000, false}, {2000, 2001, false}};
  for (const Sizes& s : cases) {
    SCOPED_TRACE(std::to_string(s.old_lines) + "x" + std::to_string(s.new_lines));
    // "shared" takes the place of the line numbered old_lines / 2 + 1, so the middle part keeps
    // exactly old_lines lines. The "o" and "n" prefixes keep the other middle lines from matching.
    std::string old_text = "head\n" + Numbered(1, s.old_lines / 2, "o") + "shared\n" +
                           Numbered(s.old_lines / 2 + 2, s.old_lines, "o") + "tail\n";
    std::string new_text = "head\n" + Numbered(1, s.new_lines / 2, "n") + "shared\n" +
                           Numbered(s.new_lines / 2 + 2, s.new_lines, "n") + "tail\n";
    std::string diff = Diff("a", "b", old_text, new_text);
    EXPECT_EQ(diff.find("\n shared\n") != std::string::npos, s.aligned);
    EXPECT_EQ(diff.find("\n-shared\n") != std::string::npos, !s.aligned);
    EXPECT_EQ(diff.find("\n+shared\n") != std::string::npos, !s.aligned);
    // Either way one hunk covers both middle parts with one line of context on each side.
    std::string header = "@@ -1," + std::to_string(s.old_lines + 2) + " +1," +
                         std::to_string(s.new_lines + 2) + " @@\n";
    // The two label lines take 12 characters. The counts are the middle size plus two, for "head"
    // and "tail".
    EXPECT_EQ(diff.substr(0, 12 + header.size()), "--- a\n+++ b\n" + header);
  }
}

// No line is common to both texts, so nothing is set aside and the whole 2001 x 2000 input is over
// the limit.
TEST(Diff, FallbackRemovesEverythingBeforeAdding) {
  std::string old_text = Numbered(1, 2001, "o");
  std::string new_text = Numbered(1, 2000, "n");
  std::string want =
      "--- a\n+++ b\n@@ -1,2001 +1,2000 @@\n" + Numbered(1, 2001, "-o") + Numbered(1, 2000, "+n");
  EXPECT_EQ(Diff("a", "b", old_text, new_text), want);
}

}  // namespace
}  // namespace kavro::udiff
