#include "base/unquote.h"

#include <gtest/gtest.h>

namespace kavro::base {
namespace {

TEST(Unquote, ResolvesEveryEscapeOfTheList) {
  struct Case {
    std::string quoted;
    std::string want;
  } cases[] = {
      {R"("")", ""},
      {R"("plain text")", "plain text"},
      {R"("\a\b\f\n\r\t\v")", "\a\b\f\n\r\t\v"},
      {R"("say \"hi\" \\ bye")", "say \"hi\" \\ bye"},
      {R"("\101\060\377")", "A0\xff"},  // octal gives raw bytes, up to \377
      {R"("\x41\xfF")", "A\xff"},
      {R"("\u00e9\u041f")", "\xc3\xa9\xd0\x9f"},
      {R"("\U0001F600")", "\xf0\x9f\x98\x80"},
      {R"("\u0000")", std::string(1, '\0')},
      {"\"\xd0\x9f\xd1\x80\xd0\xb8\"", "\xd0\x9f\xd1\x80\xd0\xb8"},  // UTF-8 passes unchanged
      {"\"a\xff\"", "a\xef\xbf\xbd"},  // an invalid byte written directly becomes U+FFFD
      {"\"'single' quotes\"", "'single' quotes"},
  };
  for (const auto& c : cases) {
    auto got = Unquote(c.quoted);
    ASSERT_TRUE(got.has_value()) << c.quoted << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.quoted;
  }
}

TEST(Unquote, RefusesWhatIsNotSuchALiteral) {
  const std::string bad[] = {
      R"(")",             // one quote only
      R"(abc)",           // no quotes
      R"('abc')",         // single quotes
      R"("abc)",          // no closing quote
      R"("it\'s")",       // \' is not an escape of a double-quoted literal
      R"("\q")",          // unknown escape
      R"("a"b")",         // unescaped quote inside
      R"("\")",           // the closing quote is escaped
      R"("\400")",        // octal above \377
      R"("\12")",         // octal needs three digits
      R"("\x4")",         // \x needs two hex digits
      R"("\xg0")",        // not hex
      R"("\u12")",        // \u needs four
      R"("\ud800")",      // surrogate
      R"("\U00110000")",  // above U+10FFFF
      "\"a\nb\"",         // raw line feed
  };
  for (const auto& text : bad) {
    EXPECT_FALSE(Unquote(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace kavro::base
