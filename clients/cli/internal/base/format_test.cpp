/*
 * Pins the exact text a printf-style formatter writes, including what it writes for arguments that
 * do not fit their verbs. Most tests walk a table of cases; EXPECT_EQ does not stop at a mismatch,
 * so one run reports each failing row, labelled by the text streamed after it. FormatList takes
 * the arguments as a vector, which lets a row hold its own list, while Sprintf takes them directly
 * and Quote is checked by itself. No state passes between the tests.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace kavro::base {
namespace {

// Rounding works on the stored double: 0.25 is an exact tie and goes to 0.2, 0.35 is stored
// slightly below its decimal form and gives 0.3, and 99.95, stored slightly above, carries into
// 100.0.
TEST(Format, Verbs) {
  const Error err = Wrap("open cache", Error("no such file or directory"));
  struct Case {
    std::string format;
    std::vector<FormatArg> args;
    std::string want;
  } cases[] = {
      {"socket %s", {"/x/kavrod.sock"}, "socket /x/kavrod.sock"},
      {"%s and %s", {std::string("a"), std::string_view("b")}, "a and b"},
      {"%d notes, %d%%", {42, int64_t{-7}}, "42 notes, -7%"},
      {"%v|%v|%v|%v|%v", {"t", 3, true, nullptr, 2.5}, "t|3|true|<nil>|2.5"},
      {"%v", {err}, "open cache: no such file or directory"},
      {"%s", {err}, "open cache: no such file or directory"},
      {"%q", {err}, "\"open cache: no such file or directory\""},
      {"%v", {std::vector<std::string>{"a", "b c"}}, "[a b c]"},
      {"%v", {std::vector<std::string>{}}, "[]"},
      {"%q", {std::vector<std::string>{"a", "b"}}, "[\"a\" \"b\"]"},
      {"%q", {"say \"hi\"\n"}, R"("say \"hi\"\n")"},
      {"%.1f", {3.14159}, "3.1"},
      {"%.1f", {0.25}, "0.2"},  // an exact half rounds to even
      {"%.1f", {0.35}, "0.3"},
      {"%.1f", {-1.0}, "-1.0"},
      {"%.1f%%", {99.95}, "100.0%"},
      {"%f", {1.5}, "1.500000"},
      {"%.1f", {std::numeric_limits<double>::infinity()}, "+Inf"},
      {"%.1f", {std::nan("")}, "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatList(c.format, c.args), c.want) << c.format;
}

// A width is a minimum, so 12345 under %3d stays whole. Zeros go between sign and digits, and the
// sign counts towards the width: -5 becomes -05 under %03d but stays -5 under %02d.
TEST(Format, WidthsAndPadding) {
  struct Case {
    std::string format;
    std::vector<FormatArg> args;
    std::string want;
  } cases[] = {
      {"[%3d]", {7}, "[  7]"},
      {"[%3d]", {12345}, "[12345]"},
      {"[%-3d]", {7}, "[7  ]"},
      {"%dh%02dm", {3, 5}, "3h05m"},
      {"[%02d]", {-5}, "[-5]"},
      {"[%03d]", {-5}, "[-05]"},
      {"[%+d]", {5}, "[+5]"},
      {"[%-8s]", {"abc"}, "[abc     ]"},
      {"[%-8s]", {"абв"}, "[абв     ]"},  // pads by characters, not bytes
      {"[%8s]", {"абв"}, "[     абв]"},
      {"[%-7s]", {"toolong1"}, "[toolong1]"},
      {"[%.2s]", {"абв"}, "[аб]"},
      {"[%6.1f]", {2.25}, "[   2.2]"},
      {"[%06.1f]", {-2.5}, "[-002.5]"},
      {"[%-6.1f]", {2.5}, "[2.5   ]"},
      {"[%5v]", {true}, "[ true]"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatList(c.format, c.args), c.want) << c.format;
}

// The exponent form starts at 1e6, whatever the number of digits, and has at least two exponent
// digits. The JSON writer's AppendDouble differs: it keeps 1000000 in fixed form.
TEST(Format, DefaultFormOfDoubles) {
  struct Case {
    double in;
    std::string want;
  } cases[] = {
      {0, "0"},
      {1, "1"},
      {-0.5, "-0.5"},
      {0.1, "0.1"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {2.5e-5, "2.5e-05"},
      {1e21, "1e+21"},
      {1e-100, "1e-100"},
  };
  // The format is the same for each row, so the wanted text identifies a failure.
  for (const auto& c : cases) EXPECT_EQ(Sprintf("%v", c.in), c.want) << c.want;
}

// Object members come out in byte order at each level, whatever their order in the text: B (0x42)
// precedes a (0x61).
TEST(Format, JsonValues) {
  struct Case {
    std::string format;
    std::string json;
    std::string want;
  } cases[] = {
      {"%v", "null", "<nil>"},
      {"%v", "true", "true"},
      {"%v", "3", "3"},
      {"%v", "3.0", "3"},
      {"%v", "1000000.0", "1e+06"},
      {"%v", "0.000025", "2.5e-05"},
      {"%v", "\"plain\"", "plain"},
      {"%q", "\"a\\nb\"", R"("a\nb")"},
      {"%v", "[]", "[]"},
      {"%v", "[\"a\", 1, null, [true]]", "[a 1 <nil> [true]]"},
      {"%v", "{}", "map[]"},
      {"%v", R"({"b": [1, 2], "a": {"y": null, "x": "t"}, "B": 0.5})",
       "map[B:0.5 a:map[x:t y:<nil>] b:[1 2]]"},
      {"%d", "\"x\"", "%!d(string=x)"},
      {"%s", "null", "%!s(<nil>)"},
  };
  for (const auto& c : cases) {
    // Parsing decodes the JSON escapes first, so the %q row formats a real line break, which
    // quoting then escapes again.
    const json::Value v = json::Value::parse(c.json);
    EXPECT_EQ(Sprintf(c.format, v), c.want) << c.json;
  }
  const json::Value list = json::Value::parse("[1]");
  // A default-constructed value is JSON null, which is listed below without a type.
  const json::Value nil;
  EXPECT_EQ(Sprintf("%v", 1, list, nil), "1%!(EXTRA []interface {}=[1], <nil>)");
}

// A trailing percent sign consumes no argument, so the last row gets both notices, NOVERB and then
// EXTRA.
TEST(Format, MismatchesAreWrittenIntoTheText) {
  struct Case {
    std::string format;
    std::vector<FormatArg> args;
    std::string want;
  } cases[] = {
      {"%d", {"x"}, "%!d(string=x)"},
      {"%s", {5}, "%!s(int=5)"},
      {"%s", {nullptr}, "%!s(<nil>)"},
      {"%d", {true}, "%!d(bool=true)"},
      {"%s and %s", {"a"}, "a and %!s(MISSING)"},
      {"%s", {"a", 1, nullptr}, "a%!(EXTRA int=1, <nil>)"},
      {"100%", {"a"}, "100%!(NOVERB)%!(EXTRA string=a)"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatList(c.format, c.args), c.want) << c.format;
}

// Without arguments even %% stays doubled; a single argument turns formatting on, and the same %%
// becomes one percent sign.
TEST(Format, NoArgumentsLeavesTheTextAlone) {
  EXPECT_EQ(Format("100% sure, %s", {}), "100% sure, %s");
  EXPECT_EQ(Sprintf("%d%%"), "%d%%");
  EXPECT_EQ(Sprintf("%d%%", 5), "5%");
}

TEST(FormatQuote, Escapes) {
  struct Case {
    // The row with a NUL byte passes its length, since a plain literal would end there. The
    // literal after \xff is split because the b would otherwise be read as another hex digit.
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"a\xff"
       "b",
       R"("a\xffb")"},
      {"\xe2\x82", R"("\xe2\x82")"},  // truncated: each byte on its own
      {"Привет, мир ✓ 😀", "\"Привет, мир ✓ 😀\""},
      {"\xc2\xa0|\xe2\x80\x8b|\xe2\x80\xa8", R"("\u00a0|\u200b|\u2028")"},
      {"\xc2\x85", R"("\u0085")"},              // a C1 control
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // a format character above U+FFFF
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},     // a real U+FFFD is printable
      {"\xcc\x81", "\"\xcc\x81\""},             // a combining mark is printable
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

}  // namespace
}  // namespace kavro::base
