/*
 * Checks the UTF-8 walk on well-formed text and on each kind of malformed sequence, with the
 * functions run over the same table so that they must agree on what counts as one character.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

namespace kavro::base {
namespace {

TEST(UTF8, InvalidBytesCountOneCharacterEach) {
  struct Case {
    std::string text;
    size_t runes;
    size_t utf16;
    std::string valid;
  } cases[] = {
      {"abc", 3, 3, "abc"},
      {"\xd0\x9f\xd1\x80\xd0\xb8", 3, 3, "\xd0\x9f\xd1\x80\xd0\xb8"},  // Cyrillic
      {"\xf0\x9f\x98\x80", 1, 2, "\xf0\x9f\x98\x80"},                  // astral: 2 units
      {"\xc0\xaf", 2, 2, "\xef\xbf\xbd\xef\xbf\xbd"},                  // overlong
      {"\xed\xa0\x80", 3, 3, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
      {"a\xe2\x82", 3, 3, "a\xef\xbf\xbd\xef\xbf\xbd"},                // truncated
      {"\xf4\x90\x80\x80", 4, 4,
       "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RuneCount(c.text), c.runes) << c.text;
    EXPECT_EQ(UTF16Length(c.text), c.utf16) << c.text;
    EXPECT_EQ(ToValidUTF8(c.text), c.valid) << c.text;
    // No separate column is needed: a text is valid exactly when repairing it changes nothing.
    EXPECT_EQ(IsValidUTF8(c.text), c.text == c.valid) << c.text;
  }
}

TEST(UTF8, TruncateKeepsWholeCharacters) {
  // Two Cyrillic characters take four bytes, so a cut by bytes would return only the first.
  EXPECT_EQ(TruncateRunes("\xd0\x9f\xd1\x80\xd0\xb8", 2), "\xd0\x9f\xd1\x80");
  EXPECT_EQ(TruncateRunes("ab", 5), "ab");
}

}  // namespace
}  // namespace kavro::base
