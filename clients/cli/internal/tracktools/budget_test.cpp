/*
 * Checks how answers are measured and how they are shortened, in characters and in tokens.
 * AnswerSize is tested against fixed sizes. Most FitIssue tests instead shorten a copy of the
 * answer by hand, take its size as the limit and expect FitIssue to arrive at the same shape, so
 * the limits follow the fixture when Issue or Render changes.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "tracktools/internal/read.h"

namespace kavro::tracktools {
namespace {

// The limit of 0 plays no part: AnswerSize only measures, and the FitIssue tests build budgets
// with limits of their own.
const startctx::Budget kChars{"chars", 0};
const startctx::Budget kTokens{"tokens", 0};

TEST(AnswerSize, TheLargerOfTextAndEscapedJSONInTheBudgetsUnit) {
  const base::json::Value none = "";  // its JSON, "", costs 2 characters or 1 token
  struct Case {
    startctx::Budget budget;
    std::string text;
    base::json::Value structured;
    int64_t want;
  } cases[] = {
      {kTokens, "abcd", none, 1},
      {kTokens, "a", none, 1},
      {kTokens, "abcde", none, 2},
      {kTokens, "яя", none, 1},
      {kTokens, "яяя", none, 2},
      {kChars, "😀", none, 2},
      {kChars, "abc", none, 3},
      {kChars, "\xff", none, 2},  // an invalid byte is one replacement character
      {kChars, "", "<>", 14},     // "\u003c\u003e" with its quotes: escaped in the measure
      {kTokens, "", {{"a", "&"}}, 4},
      {kChars, std::string(20, 'x'), {{"k", 1}}, 20},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(AnswerSize(tc.budget, tc.text, tc.structured), tc.want)
        << tc.budget.unit << " " << tc.text << " " << tc.structured.dump();
  }
}

// An issue answer with ten numbered comments of 40 characters, oldest first.
base::json::Value Issue(std::string description) {
  base::json::Value comments = base::json::Value::array();
  for (int i = 0; i < 10; ++i)
    comments.push_back("comment " + std::to_string(i) + std::string(30, '.'));
  return {{"key", "ACME-1"},
          {"link", "kavro://issue/ACME-1"},
          {"description", std::move(description)},
          {"comments", std::move(comments)}};
}

// Uses the answer's own JSON as its text, so the text shrinks with every comment or character
// FitIssue removes.
std::string Render(const base::json::Value& answer) { return *Marshal(answer); }

int64_t Size(const startctx::Budget& b, const base::json::Value& answer) {
  return AnswerSize(b, Render(answer), answer);
}

// The end of every hint FitIssue writes for an answer with the link that Issue sets.
constexpr std::string_view kClosing =
    " Ask with a narrower `include` (e.g. [\"comments\"] alone) to leave more room; the whole "
    "issue is in the Kavro app (kavro://issue/ACME-1).";

TEST(FitIssue, AnAnswerWithinTheLimitIsLeftAlone) {
  base::json::Value answer = Issue("short");
  // The limit equals the size exactly, which pins the comparison as "at most": a strict one would
  // shorten this answer and add "truncated".
  const startctx::Budget exact{"chars", Size(kChars, answer)};
  const base::json::Value before = answer;
  FitIssue(exact, answer, Render);
  EXPECT_EQ(answer, before);
}

TEST(FitIssue, TheOldestCommentsGoFirst) {
  base::json::Value answer = Issue("short");
  base::json::Value fitting = answer;
  fitting["comments"].erase(0);
  fitting["comments"].erase(0);
  fitting["comments"].erase(0);
  // With two comments removed the answer is still one comment over this limit, and with three it
  // meets it exactly. The loop must therefore stop at three and the description search must not
  // start.
  const startctx::Budget budget{"chars", Size(kChars, fitting)};

  FitIssue(budget, answer, Render);
  EXPECT_EQ(answer["comments"], fitting["comments"]);  // the seven newest, in their order
  EXPECT_EQ(answer["description"], "short");
  EXPECT_EQ(answer["truncated"],
            base::json::Value({{"comments_omitted", 3},
                               {"description_chars_omitted", 0},
                               {"hint",
                                "The answer was shortened for this client. 3 oldest "
                                "comments are not shown." +
                                    std::string(kClosing)}}));
}

TEST(FitIssue, TheDescriptionKeepsItsLongestFittingStartCutBetweenCharacters) {
  // Latin, Cyrillic, an emoji above U+FFFF and a CJK character, repeated.
  std::string description;
  // Each repeat is 7 characters in 13 bytes, with sequences of 1 to 4 bytes, so n is 280 and
  // counting bytes instead of characters would show at once.
  for (int i = 0; i < 40; ++i) description += "ab я😀中 ";
  const size_t n = base::RuneCount(description);
  for (const startctx::Budget& unit : {kChars, kTokens}) {
    base::json::Value answer = Issue(description);
    answer.erase("comments");  // no list: straight to the description
    base::json::Value half = answer;
    half["description"] = std::string(base::TruncateRunes(description, n / 2)) + "\n\n[…]";
    // The half cut fits by construction, so at least n / 2 characters must survive. The extra unit
    // leaves a little slack, so the limit need not coincide with the size of any cut.
    const startctx::Budget budget{unit.unit, Size(unit, half) + 1};

    FitIssue(budget, answer, Render);
    const std::string cut = answer["description"];
    ASSERT_TRUE(cut.ends_with("\n\n[…]")) << cut;
    const std::string kept = cut.substr(0, cut.size() - std::string("\n\n[…]").size());
    // A cut inside a multi-byte character would leave an incomplete sequence at the end and fail
    // here.
    EXPECT_TRUE(base::IsValidUTF8(kept));
    EXPECT_TRUE(description.starts_with(kept));
    const size_t lo = base::RuneCount(kept);
    EXPECT_GE(lo, n / 2);
    EXPECT_LT(lo, n);
    // The longest: one more character no longer fits.
    base::json::Value longer = answer;
    // FitIssue adds "truncated" after its last measurement, so the member is taken out again to
    // compare the same content the search measured.
    longer.erase("truncated");
    EXPECT_LE(Size(budget, longer), budget.limit);
    longer["description"] = std::string(base::TruncateRunes(description, lo + 1)) + "\n\n[…]";
    EXPECT_GT(Size(budget, longer), budget.limit) << unit.unit;
    EXPECT_EQ(answer["truncated"]["comments_omitted"], 0);
    EXPECT_EQ(answer["truncated"]["description_chars_omitted"], n - lo);
    EXPECT_EQ(answer["truncated"]["hint"],
              "The answer was shortened for this client. The description is cut by " +
                  std::to_string(n - lo) + " characters." + std::string(kClosing));
  }
}

TEST(FitIssue, WhenNothingFitsEveryCommentAndTheWholeDescriptionGo) {
  base::json::Value answer = Issue("описание");
  answer["link"] = nullptr;  // not text: an empty link in the hint
  // One token is too little even for the bare object, so every probe fails: for the 8 characters
  // of the description mid goes 4, 2, 1 and lo stays 0. Only the cut mark remains, and the omitted
  // count is 8 characters, not the 16 bytes they take.
  FitIssue({"tokens", 1}, answer, Render);
  EXPECT_EQ(answer["comments"], base::json::Value::array());
  EXPECT_EQ(answer["description"], "\n\n[…]");
  EXPECT_EQ(answer["truncated"]["comments_omitted"], 10);
  EXPECT_EQ(answer["truncated"]["description_chars_omitted"], 8);
  EXPECT_EQ(answer["truncated"]["hint"],
            "The answer was shortened for this client. 10 oldest comments are not shown. The "
            "description is cut by 8 characters. Ask with a narrower `include` (e.g. "
            "[\"comments\"] alone) to leave more room; the whole issue is in the Kavro app ().");
}

}  // namespace
}  // namespace kavro::tracktools
