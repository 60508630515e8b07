/*
 * Pins down the budget arithmetic with small worked values: the limit chosen for each client, the
 * cost of characters in both units, the cut made by Clip, and the JSON form.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "startctx/startctx.h"

namespace kavro::startctx {
namespace {

TEST(ContextBudget, RequestLimitsPerClient) {
  struct Case {
    const char* client;
    int64_t limit;
    Budget want;
  };
  // Zero and negative requests give the default, and smaller ones are taken as they are. Larger
  // ones fall back to the default, except for claude-desktop, which goes up to 20000. The client
  // vim is not in the table and gets the fallback row.
  const Case cases[] = {
      {"claude-code", 0, {"chars", 9000}},
      {"claude-code", -5, {"chars", 9000}},
      {"claude-code", 500, {"chars", 500}},
      {"claude-code", 20000, {"chars", 9000}},
      {"codex", 0, {"tokens", 2000}},
      {"codex", 3000, {"tokens", 2000}},
      {"claude-desktop", 0, {"tokens", 4000}},
      {"claude-desktop", 10000, {"tokens", 10000}},
      {"claude-desktop", 50000, {"tokens", 20000}},
      {"claude-desktop", 1000, {"tokens", 1000}},
      {"vim", 0, {"tokens", 2000}},
      {"vim", 9999, {"tokens", 2000}},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(BudgetWithLimit(tc.client, tc.limit), tc.want) << tc.client << " " << tc.limit;
  }
  EXPECT_EQ(DefaultBudget(), (Budget{"tokens", 2000}));
  EXPECT_EQ(NoteCount("claude-code"), 8);
  EXPECT_EQ(NoteCount("codex"), 3);
  EXPECT_EQ(NoteCount("claude-desktop"), 6);
  EXPECT_EQ(NoteCount("vim"), 3);
}

TEST(ContextBudget, CostsInQuarterTokensAndUTF16Units) {
  // Two tokens are 8 quarters, so eight ASCII letters fill the budget exactly and a ninth exceeds
  // it.
  const Budget tokens{"tokens", 2};
  EXPECT_EQ(tokens.Cost("abcdefgh"), 8);
  EXPECT_EQ(tokens.Measure("abcdefgh"), 2);
  EXPECT_EQ(tokens.Measure("тест"), 2);
  EXPECT_EQ(tokens.Measure("abcdefghi"), 3);  // rounded up
  EXPECT_TRUE(tokens.Fits("abcdefgh"));
  EXPECT_FALSE(tokens.Fits("abcdefghi"));

  const Budget chars{"chars", 3};
  // One unit for the letter and two for the emoji's surrogate pair.
  EXPECT_EQ(chars.Cost("a😀"), 3);
  EXPECT_EQ(chars.Cost("\xff"), 1);  // an invalid byte is one replacement character
  EXPECT_EQ(Size("é😀"), 3);
  EXPECT_EQ(EstimateTokens("é😀a"), 2);  // 2 + 2 + 1 quarters
  EXPECT_EQ(EstimateTokens(""), 0);
}

TEST(ContextBudget, ClipCutsAfterTheLastWholeCharacter) {
  const Budget chars{"chars", 5};
  EXPECT_EQ(chars.Clip("abcde"), "abcde");  // exactly the budget is not cut
  EXPECT_EQ(chars.Clip("abcdef"), "abcd…");
  EXPECT_EQ(chars.Clip("abc😀ef"), "abc…");  // the emoji needs 2 units, only 1 is left

  const Budget tokens{"tokens", 2};  // 8 quarters, "…" costs 2
  EXPECT_EQ(tokens.Clip("abcdefgh"), "abcdefgh");
  // Six letters and the ellipsis make 6 + 2 = 8 quarters.
  EXPECT_EQ(tokens.Clip("abcdefghi"), "abcdef…");
  // Two ASCII and two Cyrillic letters cost 2 + 4 = 6; a third Cyrillic letter would bring 8, past
  // the 6 left beside the ellipsis.
  EXPECT_EQ(tokens.Clip("ab\u0436\u0436\u0436\u0436"), "ab\u0436\u0436…");
  // The ellipsis counts towards the limit, so the clipped text still measures 2 tokens.
  EXPECT_EQ(tokens.Measure(tokens.Clip("abcdefghijk")), 2);
}

TEST(ContextBudget, JSONForm) {
  auto text = base::json::Marshal(ToJSON(Budget{"chars", 9000}));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"unit":"chars","limit":9000})");
}

}  // namespace
}  // namespace kavro::startctx
