#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>

#include "base/limits.h"
#include "testsupport/hashflood.h"
#include "testsupport/heappeak.h"
#include "testsupport/stack.h"

namespace kavro::base::json {
namespace {

std::string MustMarshal(const Value& v, WriteOptions options = {}) {
  auto text = Marshal(v, options);
  EXPECT_TRUE(text.has_value()) << (text ? "" : text.error().message);
  return text ? *text : std::string();
}

TEST(JSONWriter, StringEscapes) {
  struct Case {
    std::string in;
    std::string plain;  // HTML escaping off
    std::string html;   // HTML escaping on
  } cases[] = {
      {"a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")", R"("\u0000\u0001\u001f")"},
      {"\x1b[0m\x7f", "\"\\u001b[0m\x7f\"", "\"\\u001b[0m\x7f\""},
      {"<a href='x'>&amp;</a>", R"("<a href='x'>&amp;</a>")",
       R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"line\xe2\x80\xa8para\xe2\x80\xa9", R"("line\u2028para\u2029")",
       R"("line\u2028para\u2029")"},
      {"a\xff"
       "b",
       R"("a\ufffdb")", R"("a\ufffdb")"},
      {"\xe2\x82", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},  // truncated: per byte
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\"", "\"\xef\xbf\xbd\""},  // a real U+FFFD stays
      {"Пр\xf0\x9f\x98\x80/", "\"Пр\xf0\x9f\x98\x80/\"", "\"Пр\xf0\x9f\x98\x80/\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MustMarshal(Value(c.in)), c.plain) << c.in;
    EXPECT_EQ(MustMarshal(Value(c.in), {.escape_html = true}), c.html) << c.in;
    std::string direct;
    AppendString(direct, c.in, true);
    EXPECT_EQ(direct, c.html);
  }
}

TEST(JSONWriter, ObjectKeysAreEscapedLikeStrings) {
  Value v = Value::object();
  v["<k>\n"] = 1;
  EXPECT_EQ(MustMarshal(v), R"({"<k>\n":1})");
  EXPECT_EQ(MustMarshal(v, {.escape_html = true}), R"({"\u003ck\u003e\n":1})");
}

TEST(JSONWriter, Doubles) {
  struct Case {
    double in;
    std::string out;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {3.14, "3.14"},
      {100.0, "100"},
      {0.000001, "0.000001"},
      {0.000123, "0.000123"},
      {1e-7, "1e-7"},
      {-1.5e-7, "-1.5e-7"},
      {1e-10, "1e-10"},
      {5e-324, "5e-324"},
      {1e20, "100000000000000000000"},
      {123456789012345678.0, "123456789012345680"},
      {9007199254740993.0, "9007199254740992"},
      {1e21, "1e+21"},
      {-1.25e22, "-1.25e+22"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) EXPECT_EQ(MustMarshal(Value(c.in)), c.out) << c.out;
}

TEST(JSONWriter, DoublesReadBackTheSame) {
  std::mt19937_64 rng(42);
  std::uniform_int_distribution<uint64_t> bits;
  for (int i = 0; i < 20000; ++i) {
    uint64_t b = bits(rng);
    double v;
    std::memcpy(&v, &b, sizeof v);
    if (!std::isfinite(v)) continue;
    const std::string text = MustMarshal(Value(v));
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
    const bool exponent = text.find('e') != std::string::npos;
    const double mag = std::fabs(v);
    EXPECT_EQ(exponent, mag != 0 && (mag < 1e-6 || mag >= 1e21)) << text;
  }
}

TEST(JSONWriter, NonFiniteNumbersAreRefused) {
  for (double v :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity()}) {
    Value doc = {{"a", Value::array({1, v})}};
    auto text = Marshal(doc);
    ASSERT_FALSE(text.has_value());
    EXPECT_TRUE(Is(text.error(), kUnsupportedValue));
    EXPECT_FALSE(Encode(doc).has_value());
  }
}

TEST(JSONWriter, IntegersStayIntegers) {
  Value v =
      Value::array({int64_t{0}, std::numeric_limits<int64_t>::min(),
                    std::numeric_limits<int64_t>::max(), std::numeric_limits<uint64_t>::max()});
  EXPECT_EQ(MustMarshal(v), "[0,-9223372036854775808,9223372036854775807,18446744073709551615]");
}

TEST(JSONWriter, Layouts) {
  Value v = Value::object();
  v["z"] = Value::array({1, true, nullptr});
  v["a"] = Value::object();
  v["m"] = Value::array();
  v["n"] = {{"y", "x"}, {"b", Value::array({Value::object()})}};

  EXPECT_EQ(MustMarshal(v), R"({"z":[1,true,null],"a":{},"m":[],"n":{"y":"x","b":[{}]}})");
  EXPECT_EQ(MustMarshal(v, {.indent = true}),
            "{\n"
            "  \"z\": [\n"
            "    1,\n"
            "    true,\n"
            "    null\n"
            "  ],\n"
            "  \"a\": {},\n"
            "  \"m\": [],\n"
            "  \"n\": {\n"
            "    \"y\": \"x\",\n"
            "    \"b\": [\n"
            "      {}\n"
            "    ]\n"
            "  }\n"
            "}");
  EXPECT_EQ(MustMarshal(v, {.sort_keys = true}),
            R"({"a":{},"m":[],"n":{"b":[{}],"y":"x"},"z":[1,true,null]})");
  EXPECT_EQ(*Encode(v, {.sort_keys = true}),
            "{\"a\":{},\"m\":[],\"n\":{\"b\":[{}],\"y\":\"x\"},\"z\":[1,true,null]}\n");
  EXPECT_EQ(*Encode(Value::object(), {.indent = true}), "{}\n");
}

TEST(JSONWriter, SortedKeysCompareBytesUnsigned) {
  Value v = Value::object();
  v["\xc3\xa9"] = 1;  // é: its first byte is above every ASCII byte
  v["Z"] = 2;
  v["a"] = 3;
  EXPECT_EQ(MustMarshal(v, {.sort_keys = true}), "{\"Z\":2,\"a\":3,\"\xc3\xa9\":1}");
}

// A long text is written into room made for it once: the document of megabytes it makes is not
// grown by doubling, nor copied again to give the slack back.
TEST(JSONWriter, LongTextsAreWrittenIntoRoomMadeOnce) {
  constexpr size_t kLong = size_t{4} << 20;
  std::string plain(kLong, 'x');
  std::string prose;
  while (prose.size() < kLong) prose += "a line with \"quotes\", a tab\t, <html> & \u2028 é\n";
  struct Case {
    std::string name;
    Value value;
    WriteOptions options;
  } cases[] = {
      {"a member's text", {{"org_id", "o1"}, {"data", {{"title", plain}}}}, {}},
      {"escapes", Value::array({prose, "after"}), {.escape_html = true}},
      {"a name, sorted", {{"b", 1}, {plain, 2}}, {.sort_keys = true}},
  };
  for (const Case& c : cases) {
    std::optional<Result<std::string>> text;
    const size_t peak = testsupport::PeakHeapBytes([&] { text = Marshal(c.value, c.options); });
    ASSERT_TRUE(text->has_value()) << c.name;
    EXPECT_LT(peak, (*text)->size() * 9 / 8) << c.name;
    EXPECT_TRUE(Parse(**text) == c.value) << c.name;
  }
}

// A text's length is counted as it would be written, in every layout, without writing it: a
// mutation of megabytes is measured for its batch without a second copy.
TEST(JSONWriter, LengthsAreCountedWithoutWritingTheText) {
  const Value doc = {
      {"b", "<a> & \u2028 \"q\" \n \x01 \xff é"},
      {"a", {1, -2, 2.5, 1e21, 1e-7, true, nullptr, Value::object(), Value::array()}},
      {"c", {{"d", {{"e", uint64_t{18446744073709551615u}}}}}}};
  for (const WriteOptions& options : {WriteOptions{}, WriteOptions{.escape_html = true},
                                      WriteOptions{.indent = true, .sort_keys = true}}) {
    auto text = Marshal(doc, options);
    ASSERT_TRUE(text.has_value());
    auto length = MarshaledLength(doc, options);
    ASSERT_TRUE(length.has_value());
    EXPECT_EQ(*length, text->size()) << *text;
  }
  EXPECT_FALSE(MarshaledLength(Value::array({std::nan("")})).has_value());

  const Value long_text = {{"title", std::string(size_t{4} << 20, 'x')}};
  std::optional<Result<size_t>> length;
  const size_t peak = testsupport::PeakHeapBytes([&] { length = MarshaledLength(long_text); });
  EXPECT_EQ(length->value_or(0), (size_t{4} << 20) + 12);
  EXPECT_LT(peak, size_t{64} << 10);
}

TEST(JSONWriter, RawTextIsCompacted) {
  struct Case {
    std::string raw;
    std::string plain;  // HTML escaping off; empty: refused
    std::string html;   // HTML escaping on
  } cases[] = {
      {" { \"a\" :\n [1, 2.50, 1e3, true, null] }\t", R"({"a":[1,2.50,1e3,true,null]})",
       R"({"a":[1,2.50,1e3,true,null]})"},
      {R"({"s": "two  words, \" quoted \\ "})", R"({"s":"two  words, \" quoted \\ "})",
       R"({"s":"two  words, \" quoted \\ "})"},
      {R"(["<b>&amp;</b>", "\u003c"])", R"(["<b>&amp;</b>","\u003c"])",
       R"(["\u003cb\u003e\u0026amp;\u003c/b\u003e","\u003c"])"},
      {"[\"line\xe2\x80\xa8para\xe2\x80\xa9\", \"\xc3\xa9\"]",
       "[\"line\\u2028para\\u2029\",\"\xc3\xa9\"]", "[\"line\\u2028para\\u2029\",\"\xc3\xa9\"]"},
      {"\"a\xff\xe2\x82\"", R"("a\ufffd\ufffd\ufffd")", R"("a\ufffd\ufffd\ufffd")"},
      {"{\"a\": 1} {}", "", ""},
      {"[1,", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    for (bool html : {false, true}) {
      std::string out = "prefix:";
      Status st = AppendCompacted(out, c.raw, html);
      const std::string& want = html ? c.html : c.plain;
      if (want.empty()) {
        ASSERT_FALSE(st) << c.raw;
        EXPECT_TRUE(Is(st.error(), kSyntax)) << c.raw;
        EXPECT_EQ(out, "prefix:") << c.raw;  // nothing appended
        continue;
      }
      ASSERT_TRUE(st) << c.raw << ": " << st.error().message;
      EXPECT_EQ(out, "prefix:" + want) << c.raw << (html ? " (html)" : "");
    }
  }
}

TEST(JSONReader, SanitizeAndParse) {
  struct Case {
    std::string in;
    std::string want;  // the decoded string
  } cases[] = {
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\ud800")", "\xef\xbf\xbd"},
      {R"("\udc00x")", "\xef\xbf\xbdx"},
      {R"("\ud800\u0041")",
       "\xef\xbf\xbd"
       "A"},
      {R"("\ud800\ud800\udc00")", "\xef\xbf\xbd\xf0\x90\x80\x80"},
      {R"("\\ud800")", "\\ud800"},  // an escaped backslash starts no escape
      {R"("\\ud800\udc00")", "\\ud800\xef\xbf\xbd"},
      {R"("\\\ud83d\ude00")", "\\\xf0\x9f\x98\x80"},
      {"\"a\xff"
       "b\"",
       "a\xef\xbf\xbd"
       "b"},
      {"\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.in);
    ASSERT_TRUE(v.has_value()) << c.in << ": " << v.error().message;
    EXPECT_EQ(v->get<std::string>(), c.want) << c.in;
  }
  EXPECT_EQ(Sanitize("{\"k\": [1, \"\\ud800\"]} \xff"), "{\"k\": [1, \"\\ufffd\"]} \xef\xbf\xbd");
}

TEST(JSONReader, WholeTextOrFirstValue) {
  EXPECT_EQ(Parse(" {\"a\":1}\n")->dump(), R"({"a":1})");
  for (std::string_view bad : {"{\"a\":1} {}", "{\"a\":1} x", "", "  ", "{\"a\":}", "[1,]"}) {
    auto v = Parse(bad);
    ASSERT_FALSE(v.has_value()) << bad;
    EXPECT_TRUE(Is(v.error(), kSyntax));
    EXPECT_EQ(v.error().message.rfind("json: ", 0), 0u) << v.error().message;
  }
  EXPECT_EQ(ParseFirst("{\"a\":1}\n{\"b\":2}\n")->dump(), R"({"a":1})");
  EXPECT_EQ(ParseFirst("[1,2] trailing junk")->dump(), "[1,2]");
  EXPECT_FALSE(ParseFirst("").has_value());
  EXPECT_FALSE(ParseFirst("{\"a\":").has_value());
}

// Text of at least n bytes made of copies of unit.
std::string Repeated(std::string_view unit, size_t n) {
  std::string out;
  out.reserve(n + unit.size());
  while (out.size() < n) out.append(unit);
  return out;
}

// A document of one text of megabytes (a long note, an issue, a request body) is held once while
// it is read, not in the copies the lexer makes as it grows them, and reads as the lexer reads it.
TEST(JSONReader, LongTextsAreHeldOnceAndReadAsTheLexerReads) {
  constexpr size_t kLong = size_t{4} << 20;
  const std::string plain = Repeated("x", kLong);
  const std::string prose =
      Repeated(R"(a line with \"quotes\", a tab\t, caf\u00e9 \ud83d\ude00 \\ \/ and é\n)", kLong);
  const std::string small = Repeated("y", 100);
  struct Case {
    std::string name;
    std::string text;
  } cases[] = {
      {"a member's text", R"({"org_id":"o1","data":{"title":")" + plain + R"("}})"},
      {"escapes and UTF-8", "[\"" + prose + "\"]"},
      {"beside short texts",
       "[\"a\",\"" + small + "\",\"" + prose + "\",{\"c\":\"" + plain + "\"}]"},
      {"a backslash last", "\"" + plain + R"(\\")"},
      {"before other members", "{\"a\":{\"t\":\"" + plain + "\"},\"b\":1,\"c\":2,\"d\":3,\"e\":4}"},
  };
  for (const Case& c : cases) {
    std::optional<Result<Value>> read;
    const size_t peak = testsupport::PeakHeapBytes([&] { read = Parse(c.text); });
    ASSERT_TRUE(read->has_value()) << c.name << ": " << read->error().message;
    EXPECT_TRUE(**read == Value::parse(c.text)) << c.name;
    EXPECT_LT(peak, c.text.size() * 5 / 4) << c.name;
  }
}

// A long name reads as the lexer reads it; a long text that does not read fails as the lexer
// fails on it, at its place in the text as given; a first value is read up to its end.
TEST(JSONReader, LongNamesAndLongTextsThatDoNotReadAreReadAsTheLexerReads) {
  const std::string plain(size_t{1} << 20, 'x');
  struct Case {
    std::string text;
    std::string want;  // the start of the message
  } cases[] = {
      {"[\"" + plain + "\x01\"]",
       "json: parse error at line 1, column 1048579: syntax error while parsing value - invalid "
       "string: control character U+0001 (SOH) must be escaped"},
      {"[\"" + plain + "\\x\"]",
       "json: parse error at line 1, column 1048580: syntax error while parsing value - invalid "
       "string: forbidden character after backslash"},
      {"[\"" + plain + "\" \"" + plain + "\"]",
       "json: parse error at line 1, column 2097158: syntax error while parsing array - unexpected "
       "string literal; expected ']'"},
  };
  for (const Case& c : cases) {
    auto v = Parse(c.text);
    ASSERT_FALSE(v.has_value());
    EXPECT_TRUE(Is(v.error(), kSyntax));
    EXPECT_EQ(v.error().message.substr(0, c.want.size()), c.want);
  }
  const std::string named = "{\"" + plain + "\":1,\"b\":2}";
  auto name = Parse(named);
  ASSERT_TRUE(name.has_value()) << name.error().message;
  EXPECT_TRUE(*name == Value::parse(named));
  const std::string first = "{\"a\":\"" + plain + "\"} {\"b\":\"" + plain + "\"";
  auto v = ParseFirst(first);
  ASSERT_TRUE(v.has_value()) << v.error().message;
  EXPECT_EQ((*v)["a"].get_ref<const std::string&>(), plain);
}

TEST(JSONReader, DuplicateMembersLastWinsInFirstPlace) {
  // A wide object: members past the first few dozen are found through an index, which is
  // rebuilt each time the object grows; names repeated on both sides of those points.
  std::string wide_in = "{", wide_want = "{";
  for (int i = 0; i < 100; ++i) {
    const std::string member = "\"k" + std::to_string(i) + "\":";
    wide_in += member + std::to_string(i) + ",";
    wide_want += member + std::to_string(i % 7 == 0 ? -i : i) + (i < 99 ? "," : "}");
    if (i >= 32 && i % 5 == 0) {
      for (int k = 0; k <= i; k += 7) wide_in += "\"k" + std::to_string(k) + "\":" + "0,";
    }
  }
  for (int k = 0; k < 100; k += 7)
    wide_in += "\"k" + std::to_string(k) + "\":" + std::to_string(-k) + ",";
  wide_in.back() = '}';
  // Names that share one value of the standard library's hash, some of them repeated.
  const std::vector<std::string> colliding = testsupport::NamesOfOneHash(40);
  std::string colliding_in = testsupport::ObjectOf(colliding), colliding_want = "{";
  colliding_in.pop_back();
  for (size_t i = 0; i < colliding.size(); ++i) {
    const bool repeated = i % 9 == 0;
    if (repeated) colliding_in += "," + MustMarshal(Value(colliding[i])) + ":-1";
    colliding_want += (i > 0 ? "," : "") + MustMarshal(Value(colliding[i])) + ":" +
                      (repeated ? "-1" : std::to_string(i));
  }
  colliding_in += "}";
  colliding_want += "}";
  struct {
    std::string in, want;
  } cases[] = {
      {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
      {wide_in, wide_want},
      {colliding_in, colliding_want},
  };
  for (const auto& tc : cases) {
    auto v = Parse(tc.in);
    ASSERT_TRUE(v.has_value()) << v.error().message;
    EXPECT_EQ(MustMarshal(*v), tc.want) << tc.in;
  }
}

// Nesting as deep as the reader takes is read, copied and written back on a worker's stack;
// one level more is refused before anything walks it.
TEST(JSONReader, NestingUpToTheLimitIsWalkedOnAWorkersStack) {
  testsupport::RunWithStack(kWorkerStackBytes, [] {
    const std::string deepest = testsupport::NestedJSON(kMaxJSONDepth);
    auto v = Parse(deepest);
    ASSERT_TRUE(v.has_value()) << v.error().message;
    const Value copy = *v;
    EXPECT_EQ(MustMarshal(copy), deepest);
    auto too_deep = Parse(testsupport::NestedJSON(kMaxJSONDepth + 1));
    ASSERT_FALSE(too_deep.has_value());
    EXPECT_TRUE(Is(too_deep.error(), kSyntax));
    EXPECT_EQ(too_deep.error().message, "json: exceeded max depth");
  });
}

// A text holds at most its limit of values, member names counted: at the limit it reads, with one
// more it is refused as too large, and the limit is kMaxJSONValues unless the caller sets one.
TEST(JSONReader, ValuesPastTheLimitAreRefused) {
  std::string at_limit = "[0";
  for (size_t i = 2; i < kMaxJSONValues; ++i) at_limit += ",0";
  struct Case {
    std::string name;
    std::string text;
    size_t values;
    ReadLimits limits;
  } cases[] = {
      {"empty objects", "[{},{},{}]", 4, {.max_values = 4}},
      {"members and their names", R"({"a":1,"b":[true,null]})", 7, {.max_values = 7}},
      {"one text", R"("x")", 1, {.max_values = 1}},
      {"the default limit", at_limit + "]", kMaxJSONValues, {}},
  };
  for (const Case& c : cases) {
    auto read = Parse(c.text, c.limits);
    EXPECT_TRUE(read.has_value()) << c.name << ": " << read.error().message;
    const std::string one_more =
        c.text.front() == '[' ? "[0," + c.text.substr(1) : "[" + c.text + "]";
    auto refused = Parse(one_more, c.limits);
    ASSERT_FALSE(refused.has_value()) << c.name;
    EXPECT_TRUE(Is(refused.error(), kTooLarge)) << c.name << ": " << refused.error().message;
    EXPECT_EQ(refused.error().message, "json: more than " + std::to_string(c.values) + " values");
    EXPECT_FALSE(ParseFirst(one_more, c.limits).has_value()) << c.name;
  }
}

// A value is freed without allocating, as it must be while an allocation failure unwinds: its
// own destructor would first set its members aside in a list it allocates.
TEST(JSONReader, DiscardFreesAValueWithoutAllocating) {
  std::string text = "[";
  for (int i = 0; i < 10000; ++i) text += R"({"a":[{},[1,"x"]],"b":{"c":{}}},)";
  text += testsupport::NestedJSON(kMaxJSONDepth - 1) + "]";
  auto read = Parse(text);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  Value value = std::move(*read);
  testsupport::RunWithStack(kWorkerStackBytes, [&] {
    EXPECT_EQ(testsupport::PeakHeapBytes([&] { Discard(value); }), 0u);
  });
  EXPECT_TRUE(value.is_null());
}

// A long text that does not read fails where the lexer fails in it, with the lexer's own words and
// place, and costs little to refuse: it is neither read a second time nor quoted whole.
TEST(JSONReader, ALongTextThatDoesNotReadIsRefusedAtLittleCost) {
  const std::string plain(size_t{1} << 20, 'x');
  struct Case {
    std::string name;
    std::string text;
  } cases[] = {
      {"never ended", R"({"op":"ping","x":")" + plain},
      {"ended by a line break", R"({"op":"ping","x":")" + plain + "\n"},
      {"a control character", "[\"" + plain + "\x01\"]"},
      {"a bad escape", "[\"" + plain + "\\q" + plain + "\"]"},
      {"on a later line", "[1,\n2,\"" + plain + "\n"},
  };
  for (const Case& c : cases) {
    std::optional<Result<Value>> read;
    const size_t peak = testsupport::PeakHeapBytes([&] { read = Parse(c.text); });
    ASSERT_FALSE(read->has_value()) << c.name;
    EXPECT_TRUE(Is(read->error(), kSyntax)) << c.name;
    EXPECT_LT(peak, c.text.size() / 16) << c.name;
    // The lexer's message when it reads the text whole, but for the token it quotes.
    std::string lexer;
    try {
      const Value whole = Value::parse(c.text);
      ADD_FAILURE() << c.name << ": the lexer reads it";
    } catch (const Value::parse_error& e) {
      lexer = e.what();
    }
    lexer = "json: " + lexer.substr(lexer.find("] ") + 2);
    lexer = lexer.substr(0, lexer.find("; last read"));
    EXPECT_EQ(read->error().message.substr(0, lexer.size()), lexer) << c.name;
  }
}

// A number longer than kMaxJSONNumberBytes is refused as too large before the lexer copies it as a
// text: refusing it costs a small part of its length. One of that length reads.
TEST(JSONReader, ALongNumberIsRefusedAtLittleCost) {
  const std::string digits(kMaxJSONNumberBytes * 8, '1');
  for (const std::string& text : {"[" + digits + "]", R"({"op":"ping","x":0.)" + digits + "}",
                                  "[1,-" + digits + "x]", "[1e" + digits + "]"}) {
    std::optional<Result<Value>> read;
    const size_t peak = testsupport::PeakHeapBytes([&] { read = Parse(text); });
    ASSERT_FALSE(read->has_value()) << text.substr(0, 20);
    EXPECT_TRUE(Is(read->error(), kTooLarge)) << read->error().message;
    EXPECT_LT(peak, text.size() / 16) << text.substr(0, 20);
  }
  auto longest = Parse("[0." + std::string(kMaxJSONNumberBytes - 2, '5') + "]");
  ASSERT_TRUE(longest.has_value()) << longest.error().message;
  EXPECT_EQ((*longest)[0].get<double>(), 5.0 / 9.0);
}

// A number as a peer wrote it, read as an int64_t: whatever lies outside its range is none, not
// the number a cast would make of it.
TEST(JSONReader, IntegerOfKeepsOnlyWhatAnInt64Holds) {
  struct Case {
    std::string text;
    std::optional<int64_t> want;
  } const cases[] = {
      {"0", 0},
      {"-1", -1},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {"2.9", 2},
      {"-2.9", -2},
      {"1e18", 1000000000000000000},
      {"9.3e18", std::nullopt},
      {"-9.3e18", std::nullopt},
      {"1e300", std::nullopt},
      {"\"3\"", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
  };
  for (const Case& c : cases) {
    auto v = Parse(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(IntegerOf(*v), c.want) << c.text;
  }
}

TEST(JSONReader, LenientMemberLookup) {
  struct Case {
    std::string doc;
    std::string name;
    int want;  // -1: not found
  } cases[] = {
      {R"({"server":1})", "server", 1},
      {R"({"Server":1,"server":2,"SERVER":3})", "server", 2},  // exact wins
      {R"({"SERVER":1,"Server":2})", "server", 2},             // else the last match
      {R"({"server":1,"server":4})", "server", 4},             // last duplicate
      {R"({"\u017fer\u212aey":5})", "serkey", 5},              // simple case folding
      {R"({"serverx":1})", "server", -1},
      {R"({})", "server", -1},
      {R"([{"server":1}])", "server", -1},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.doc);
    ASSERT_TRUE(v.has_value()) << c.doc;
    const Value* m = Member(*v, c.name);
    if (c.want < 0) {
      EXPECT_EQ(m, nullptr) << c.doc;
    } else {
      ASSERT_NE(m, nullptr) << c.doc;
      EXPECT_EQ(m->get<int>(), c.want) << c.doc;
    }
  }
}

}  // namespace
}  // namespace kavro::base::json
