/*
 * Checks normalisation, case mapping, character classes, case folding and field splitting against
 * fixed tables. Each test owns its table and runs every row through one loop, so a new case is one
 * more row and the tests share no state. Expected values are mostly spelled as UTF-8 bytes or code
 * point numbers where the glyph would be ambiguous or invisible. Several rows feed malformed
 * UTF-8, since the text functions must give a defined result for it instead of failing.
 */
#include "base/unicode.h"

#include <gtest/gtest.h>

namespace kavro::base {
namespace {

TEST(Unicode, NFCComposesAndReplacesInvalidBytes) {
  // The fields are std::string because the last row holds a NUL: it is built with an explicit
  // length of 3, where a plain literal would end after the first character.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"e\xcc\x81", "\xc3\xa9"},                                  // e + combining acute -> é
      {"\xd0\xb5\xcc\x88", "\xd1\x91"},                           // Cyrillic е + diaeresis -> ё
      {"\xd0\x98\xcc\x86", "\xd0\x99"},                           // И + breve -> Й
      {"\xc3\xa9", "\xc3\xa9"},                                   // already composed
      {"a\xffz", "a\xef\xbf\xbdz"},                               // stray byte
      {"e\xcc\x81\xc0\xaf", "\xc3\xa9\xef\xbf\xbd\xef\xbf\xbd"},  // overlong: one U+FFFD per byte
      {std::string("a\0b", 3), std::string("a\0b", 3)},           // NUL kept
  };
  for (const auto& c : cases) EXPECT_EQ(NFC(c.in), c.want) << c.in;
}

// Both columns are computed from the same input, not from each other, because the mappings do not
// always round-trip: İ lowers to i but is its own upper form. That row also shrinks from two bytes
// to one, so a result may differ in length from its input.
TEST(Unicode, SimpleCaseMappingOfTexts) {
  struct Case {
    std::string in, lower, upper;
  } cases[] = {
      {"ABC-12", "abc-12", "ABC-12"},
      {"\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82",
       "\xd0\xbf\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82",
       "\xd0\x9f\xd0\xa0\xd0\x98\xd0\x92\xd0\x95\xd0\xa2"},  // Привет
      {"\xd0\x81", "\xd1\x91", "\xd0\x81"},                  // Ё
      {"Stra\xc3\x9f"
       "e",
       "stra\xc3\x9f"
       "e",
       "STRA\xc3\x9f"
       "E"},                                        // ß has no simple upper form
      {"\xc4\xb0", "i", "\xc4\xb0"},                // İ lowers to plain i (simple)
      {"\xc7\x85", "\xc7\x86", "\xc7\x84"},         // title case ǅ
      {"a\xfe", "a\xef\xbf\xbd", "A\xef\xbf\xbd"},  // invalid byte becomes U+FFFD
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToLowerText(c.in), c.lower) << c.in;
    EXPECT_EQ(ToUpperText(c.in), c.upper) << c.in;
  }
}

TEST(Unicode, CharacterClasses) {
  struct Case {
    char32_t c;
    // The white and space columns differ only for U+001C and U+001F. The plain space is the one
    // row that is both white and printable, and 漢 is a letter with neither case. The last row lies
    // above U+10FFFF and must fall in no class.
    bool letter, upper, lower, digit, white, space, cyrillic, print;
  } cases[] = {
      // c        letter upper  lower  digit  white  space  cyril  print
      {U'a', true, false, true, false, false, false, false, true},
      {U'Z', true, true, false, false, false, false, false, true},
      {U'Ж', true, true, false, false, false, false, true, true},
      {U'ё', true, false, true, false, false, false, true, true},
      {U'ґ', true, false, true, false, false, false, true, true},
      {0x0483, false, false, false, false, false, false, true, true},   // combining titlo
      {0x0485, false, false, false, false, false, false, false, true},  // Inherited mark
      {0xA640, true, true, false, false, false, false, true, true},     // Cyrillic Extended-B
      {U'7', false, false, false, true, false, false, false, true},
      {0x0663, false, false, false, true, false, false, false, true},   // Arabic-Indic three
      {0x00B2, false, false, false, false, false, false, false, true},  // superscript two: No
      {U'漢', true, false, false, false, false, false, false, true},
      {U' ', false, false, false, false, true, true, false, true},
      {U'\t', false, false, false, false, true, true, false, false},
      {0x85, false, false, false, false, true, true, false, false},
      {0xA0, false, false, false, false, true, true, false, false},
      {0x2007, false, false, false, false, true, true, false, false},
      {0x3000, false, false, false, false, true, true, false, false},
      {0x1C, false, false, false, false, false, true, false, false},
      {0x1F, false, false, false, false, false, true, false, false},
      {0x200B, false, false, false, false, false, false, false, false},  // zero width space
      {0x180E, false, false, false, false, false, false, false, false},  // no longer White_Space
      {0xFFFD, false, false, false, false, false, false, false, true},
      {0x110000, false, false, false, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    // Eight checks share one loop body, so the trace adds the code point to a failure message;
    // without it the message would not tell which row failed.
    SCOPED_TRACE(static_cast<uint32_t>(c.c));
    EXPECT_EQ(IsLetter(c.c), c.letter);
    EXPECT_EQ(IsUpper(c.c), c.upper);
    EXPECT_EQ(IsLower(c.c), c.lower);
    EXPECT_EQ(IsDigit(c.c), c.digit);
    EXPECT_EQ(IsWhiteSpace(c.c), c.white);
    EXPECT_EQ(IsSpace(c.c), c.space);
    EXPECT_EQ(IsCyrillic(c.c), c.cyrillic);
    EXPECT_EQ(IsPrint(c.c), c.print);
  }
}

// The empty text passes because it holds no character that could fail. U+FFFD itself is printable
// in the table of CharacterClasses, so the row with the stray 0xFF byte can be false only through
// the validity check, not through the character class. Its literal is split because B is a
// hexadecimal digit and would otherwise be read as part of the \x escape.
TEST(Unicode, IsPrintText) {
  struct Case {
    std::string text;
    bool print;
  } cases[] = {
      {"", true},
      {"WDJB-MJHT", true},
      {"https://k.example/device?code=Ä 1", true},
      {"код", true},
      {"A\nB", false},
      {"A\tB", false},
      {"A\x1b[2JB", false},
      {"A\u202eB", false},  // right-to-left override
      {"A\u200fB", false},  // right-to-left mark
      {"A\u00a0B", false},  // no-break space
      {"A\xff"
       "B",
       false},  // invalid UTF-8
  };
  for (const Case& c : cases) EXPECT_EQ(IsPrintText(c.text), c.print) << c.text;
}

// The rows reach equality by different routes. The Kelvin sign matches k through the lower forms,
// while long s is already lower case and matches s only through the upper forms. ß has no simple
// upper form, so its pair with U+1E9E depends on the lower forms.
TEST(Unicode, EqualFoldRune) {
  struct Case {
    char32_t a, b;
    bool equal;
  } cases[] = {
      {U'a', U'A', true},   {U'Я', U'я', true},
      {U'Ё', U'ё', true},   {0x212A, U'k', true},  // Kelvin sign lowers to k
      {0x017F, U's', true},                        // long s uppers to S
      {U'a', U'b', false},  {U'е', U'e', false},   // Cyrillic е is not Latin e
      {U'ß', U's', false},  {U'ß', 0x1E9E, true},  // capital sharp s lowers to ß
  };
  for (const auto& c : cases) {
    // Each pair is checked in both orders, since the relation must be symmetric although the table
    // lists a pair once.
    EXPECT_EQ(EqualFoldRune(c.a, c.b), c.equal) << static_cast<uint32_t>(c.a);
    EXPECT_EQ(EqualFoldRune(c.b, c.a), c.equal) << static_cast<uint32_t>(c.a);
  }
}

// K and the Kelvin sign take one and three bytes, so byte lengths cannot be used to rule out
// equality. ß against ss stays false because folding is one character to one. The bytes 0xFF and
// 0xFE compare equal because both read as U+FFFD.
TEST(Unicode, EqualFoldText) {
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {{"ABC-12", "abc-12", true}, {"Проект", "пРОЕКТ", true}, {"", "", true},
               {"abc", "abcd", false},     {"abc", "abd", false},      {"K", "\u212A", true},
               {"ß", "ss", false},         {"\xff", "\xfe", true}};
  for (const Case& tc : cases) EXPECT_EQ(EqualFoldText(tc.a, tc.b), tc.equal) << tc.a;
}

// Text that is empty or made only of separators gives no fields, not one empty field. The no-break
// space and U+2003 in a row form a single gap between one and two. The same text with U+001C is
// split with both predicates to show where they differ.
TEST(Unicode, FieldsFuncSplitsAtRunsOfSeparators) {
  struct Case {
    std::string_view text;
    bool (*sep)(char32_t);
    std::vector<std::string_view> want;
  } cases[] = {
      {"", IsWhiteSpace, {}},
      {" \t\n ", IsWhiteSpace, {}},
      {"  one\u00a0\u2003two\nthree  ", IsWhiteSpace, {"one", "two", "three"}},
      {"a\x1c b", IsWhiteSpace, {"a\x1c", "b"}},  // U+001C is no White_Space
      {"a\x1c b", IsSpace, {"a", "b"}},
      {"\xff \xfe\xfd", IsWhiteSpace, {"\xff", "\xfe\xfd"}},  // invalid bytes stay in words
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FieldsFunc(c.text, c.sep), c.want) << c.text;
  }
}

}  // namespace
}  // namespace kavro::base
