/*
 * Checks the JSON editor through its own calls: a text is parsed into ordered objects and lists,
 * changed in place, and written back with the indent found in the source text. The central promise
 * is that a text already in canonical layout survives the round trip byte for byte, number
 * spelling and key order included, so an edit touches nothing but the edited entry. Expected
 * outputs are spelled out as whole texts, and several are also read by nlohmann::json, so that a
 * mistake shared by the editor's reader and writer still shows. Tables of cases name the failing
 * row through SCOPED_TRACE.
 */
#include "jsonedit/jsonedit.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "base/limits.h"

namespace kavro::jsonedit {
namespace {

// Rewrite parses a file and writes it back in its own indentation, as an edit does.
std::string Rewrite(const std::string& text) {
  base::Result<ObjectPtr> root = ParseObject(text);
  // EXPECT_TRUE records the failure but lets the run go on, so the next line must return before
  // the result is dereferenced. The empty text then fails the caller's comparison too, since no
  // expected output is empty.
  EXPECT_TRUE(root) << root.error().message;
  if (!root) return "";
  return Marshal(*root, DetectIndent(text));
}

// Every text the editor writes must read back with an independent parser.
void ExpectValidJson(const std::string& text) { EXPECT_TRUE(nlohmann::json::accept(text)) << text; }

Value Parsed(const std::string& text) {
  base::Result<Value> v = Parse(text);
  EXPECT_TRUE(v) << text << ": " << v.error().message;
  // After a parse failure the caller gets a null Value, so a table built from such values is still
  // completed and the recorded failure shows the text.
  return v ? *v : Value();
}

TEST(Rewrite, CanonicalFilesComeBackByteForByte) {
  // Each text is a fixed point of Rewrite: one item per line, one space after a colon, empty
  // containers closed at once, one newline at the end. The bare {} has no indented line and falls
  // back on the default unit; the others bring their own, two spaces, four spaces or a tab.
  const std::string files[] = {
      "{}\n",
      "{\n  \"a\": 1\n}\n",
      // Four spaces, nesting, empty containers, every scalar kind.
      "{\n    \"permissions\": {\n        \"allow\": [\n            \"Bash(ls)\",\n            "
      "\"Read\"\n        ],\n        \"deny\": []\n    },\n    \"env\": {},\n    \"on\": true,\n "
      "   \"off\": false,\n    \"none\": null\n}\n",
      // Tabs.
      "{\n\t\"hooks\": {\n\t\t\"Stop\": [\n\t\t\t{\n\t\t\t\t\"command\": "
      "\"x\"\n\t\t\t}\n\t\t]\n\t}\n}\n",
      // Numbers keep their literal text.
      "{\n  \"a\": 1.0,\n  \"b\": 1e+3,\n  \"c\": -0,\n  \"d\": 12345678901234567890,\n  \"e\": "
      "1.50,\n  \"f\": 1E3,\n  \"g\": -1.5e-7,\n  \"h\": [\n    0,\n    0.000\n  ]\n}\n",
      // Strings in their canonical escaping.
      "{\n  \"s\": \"<a href=\\\"x\\\">&amp;</a>\",\n  \"t\": \"tab\\there\\nnew \\\\ "
      "\\u0001\\u001f\",\n  \"u\": \"Привет ✓ \\u2028\\u2029 😀\",\n  \"\": \"empty key\"\n}\n",
      // Key order is the file's, not sorted.
      "{\n  \"z\": 1,\n  \"a\": 2,\n  \"m\": 3\n}\n",
  };
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    EXPECT_EQ(Rewrite(file), file);
    ExpectValidJson(file);
  }
}

TEST(Rewrite, OtherLayoutsBecomeCanonical) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // Each row pairs an accepted text with the canonical form it turns into. Input without an
  // indented line gets two spaces, and input that is empty or only white space counts as an empty
  // object. Of a repeated key the first position and the last value stay: a:1, b:2, a:3 becomes
  // a:3, b:2.
  const Case cases[] = {
      {"empty file", "", "{}\n"},
      {"white space only", " \n\t\r\n", "{}\n"},
      {"Unicode white space only", "\xC2\xA0\xE3\x80\x80\n", "{}\n"},
      {"blank lines after the object", "{}\n\n\n", "{}\n"},
      {"one line gets two spaces", R"({"a":{"b":[1,2]},"c":"d"})",
       "{\n  \"a\": {\n    \"b\": [\n      1,\n      2\n    ]\n  },\n  \"c\": \"d\"\n}\n"},
      {"no final newline", "{\n    \"a\": 1\n}", "{\n    \"a\": 1\n}\n"},
      {"CRLF becomes LF", "{\r\n  \"a\": [\r\n    1\r\n  ]\r\n}\r\n",
       "{\n  \"a\": [\n    1\n  ]\n}\n"},
      {"empty containers close at once", "{ \"o\" : { } , \"l\" : [ ] }",
       "{\n  \"o\": {},\n  \"l\": []\n}\n"},
      {"escapes resolved and written canonically",
       R"({"a":"\u003c\/\u0026\u003e","b":"\r","c":"\u00e9\ud83d\ude00"})",
       "{\n  \"a\": \"</&>\",\n  \"b\": \"\\r\",\n  \"c\": \"é😀\"\n}\n"},
      {"lone surrogates read as U+FFFD", R"({"a":"\ud800x","b":"\udc00","c":"\ud800\u0041"})",
       "{\n  \"a\": \"\xEF\xBF\xBDx\",\n  \"b\": \"\xEF\xBF\xBD\",\n  \"c\": \"\xEF\xBF\xBD"
       "A\"\n}\n"},
      {"invalid UTF-8 reads as U+FFFD", "{\"a\":\"x\xff\xfey\"}",
       "{\n  \"a\": \"x\xEF\xBF\xBD\xEF\xBF\xBDy\"\n}\n"},
      {"duplicate key: first place, last value", R"({"a":1,"b":2,"a":3})",
       "{\n  \"a\": 3,\n  \"b\": 2\n}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = Rewrite(c.in);
    EXPECT_EQ(out, c.out);
    ExpectValidJson(out);
  }
}

TEST(Parse, RefusesWhatIsNotOneJsonObject) {
  struct Case {
    std::string in;
    std::string error;
  };
  // Messages are compared whole, so their wording and the character they quote are part of the
  // contract. Some faults surface a step later than one might expect: in {"a":01} the number ends
  // after the 0, and the 1 is refused where a comma or brace must stand. A closing bracket after a
  // comma passes the tokenizer and is refused by the parser, which is why {"a":1,} complains of a
  // key that is not a string.
  const Case cases[] = {
      {"[]", "the top level is not a JSON object"},
      {"\"text\"", "the top level is not a JSON object"},
      {"{}{}", "extra data after the JSON value"},
      {"{} x", "extra data after the JSON value"},
      {"{}]", "extra data after the JSON value"},
      {"{\"a\":1}\n{\"b\":2}\n", "extra data after the JSON value"},
      {"{1:2}", "object key is not a string"},
      {"{\"a\":1,}", "object key is not a string"},
      {"{\"a\":[1,]}", "unexpected ]"},
      {"{\"a\":}", "unexpected }"},
      {"]", "invalid character ']' looking for beginning of value"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"{\"a\":[1 2]}", "invalid character '2' after array element"},
      {"{\"a\":01}", "invalid character '1' after object key:value pair"},
      {"{\"a\":[1}", "invalid character '}' after array element"},
      {"{\"a\":{]}", "invalid character ']' looking for beginning of value"},
      {"{\"a\":\"x\ny\"}", "invalid character '\\x0a' in string literal"},
      {"{\"a\":\"\\x\"}", "invalid character 'x' in string escape code"},
      {"{\"a\":\"\\u12g4\"}", "invalid character 'g' in \\u hexadecimal character escape"},
      {"{\"a\":tru}", "invalid character '}' in literal true (expecting 'e')"},
      {"{\"a\":nul1}", "invalid character '1' in literal null (expecting 'l')"},
      {"{\"a\":-x}", "invalid character 'x' in numeric literal"},
      {"{\"a\":1.}", "invalid character '}' after decimal point in numeric literal"},
      {"{\"a\":1e+}", "invalid character '}' in exponent of numeric literal"},
      {"{\"a\":+1}", "invalid character '+' looking for beginning of value"},
      {"{'a':1}", "invalid character '\\'' looking for beginning of value"},
      {"{\"a\":1", "unexpected end of JSON input"},
      {"{\"a\":\"x", "unexpected end of JSON input"},
      {"{\"a\":[", "unexpected end of JSON input"},
      {"{\"a\"", "unexpected end of JSON input"},
      {"{\"a\":1,", "unexpected end of JSON input"},
      {"{\"a\":tr", "unexpected end of JSON input"},
      {"{\"a\":-", "unexpected end of JSON input"},
      {"{\"a\":\"\\u12", "unexpected end of JSON input"},
      {"{\"a\":1}\x01", "extra data after the JSON value"},
      {"{\"a\":\xC3\xA9}", "invalid character 'é' looking for beginning of value"},
      {std::string(100000, '[') + std::string(100000, ']'), "exceeded max depth"},
  };
  for (const Case& c : cases) {
    // The trace is cut to 40 bytes because the nesting case is 200000 bytes long.
    SCOPED_TRACE(c.in.substr(0, 40));
    base::Result<ObjectPtr> root = ParseObject(c.in);
    // A text that parses by mistake ends the test here, before an error that does not exist is
    // read.
    ASSERT_FALSE(root);
    EXPECT_EQ(root.error().message, c.error);
    // An independent parser refuses them too (or, for the first two, finds no object).
    EXPECT_FALSE(nlohmann::json::accept(c.in) && nlohmann::json::parse(c.in).is_object());
  }
}

TEST(Parse, NestingIsLimitedToTheReadersDepth) {
  // The surrounding object takes a level itself, so nested(n) is n + 1 levels deep: nested(2) is
  // {"a":[[]]}, three levels.
  auto nested = [](size_t lists) {
    return "{\"a\":" + std::string(lists, '[') + std::string(lists, ']') + "}";
  };
  // With the object counted, this reaches the limit exactly; one more list must fail, as the last
  // check of the test shows.
  base::Result<ObjectPtr> deepest = ParseObject(nested(base::kMaxJSONDepth - 1));
  ASSERT_TRUE(deepest) << deepest.error().message;
  // Writing and comparing such a value works too.
  base::Result<ObjectPtr> again = ParseObject(Marshal(*deepest, ""));
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_TRUE(Equal(*deepest, *again));
  EXPECT_EQ(ParseObject(nested(base::kMaxJSONDepth)).error().message, "exceeded max depth");
}

TEST(Parse, ReadsAnyValue) {
  // Parse takes any single value, with white space around it, where ParseObject insists on an
  // object.
  EXPECT_EQ(*Parsed(" \"x\" ").AsString(), "x");
  // A number is held as its literal, so the exponent form comes back as written.
  EXPECT_EQ(Parsed("-0.5e7").AsNumber()->text, "-0.5e7");
  EXPECT_TRUE(Parsed("null").IsNull());
  EXPECT_EQ(*Parsed("false").AsBool(), false);
  EXPECT_EQ(Parsed("[1,[2]]").AsList()->size(), 2u);
  // Empty input is an error for Parse, whereas ParseObject turns it into an empty object.
  EXPECT_EQ(Parse("").error().message, "unexpected end of JSON input");
  EXPECT_EQ(Parse(" ").error().message, "unexpected end of JSON input");
}

TEST(DetectIndent, TakesTheRunOfTheFirstIndentedLine) {
  struct Case {
    std::string text;
    std::string unit;
  };
  // Lines of white space alone do not count. In the sixth text the lines of three spaces and of
  // one tab are skipped, the line with the key has no indent, and the six spaces before the 1
  // become the unit. A mixed run such as space, tab, space is taken whole, and a text without any
  // indented line gives two spaces.
  const Case cases[] = {
      {"{\n\t\"a\": {\n\t\t\"b\": 1\n\t}\n}\n", "\t"},
      {"{\n    \"a\": 1\n}\n", "    "},
      {"{\n \"a\": 1\n}\n", " "},
      {"{\"a\": 1}", "  "},
      {"", "  "},
      {"{\n   \n\t\n\"a\":\n      1}", "      "},
      {"{\r\n  \"a\": 1\r\n}\r\n", "  "},
      {"{\n \t \"a\": 1\n}", " \t "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DetectIndent(c.text), c.unit);
  }
}

TEST(Marshal, WritesValuesBuiltForWriting) {
  // Values need not come from the parser: integers, string lists, null and other objects are set
  // directly and must be written in the same layout as parsed ones.
  ObjectPtr root = NewObject();
  root->Set("count", 42);
  // This lies outside the 32-bit range, so narrowing to a 32-bit integer anywhere on the way would
  // change the output.
  root->Set("negative", int64_t{-9000000000});
  root->Set("args", StringList{"mcp", "serve"});
  // An empty string list must be written as [], not as null.
  root->Set("none", StringList{});
  root->Set("null", nullptr);
  root->Set("empty", NewObject());
  // A Number carries its own text, so 2.50 keeps its trailing zero.
  List mixed{Value("a"), Value(Number{"2.50"}), Value(true), Value(List{})};
  root->Set("mixed", mixed);
  EXPECT_EQ(Marshal(root, "  "),
            "{\n  \"count\": 42,\n  \"negative\": -9000000000,\n  \"args\": [\n    \"mcp\",\n    "
            "\"serve\"\n  ],\n  \"none\": [],\n  \"null\": null,\n  \"empty\": {},\n  \"mixed\": "
            "[\n    \"a\",\n    2.50,\n    true,\n    []\n  ]\n}\n");
  // A bare value gets the final newline as well, though there is nothing to indent.
  EXPECT_EQ(Marshal(Value("x"), "  "), "\"x\"\n");
  EXPECT_EQ(Marshal(Value(), "  "), "null\n");
}

TEST(Marshal, EscapesStringsWithoutHtmlEscaping) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"<b> & </b>", "\"<b> & </b>\""},
      {"a\rb", R"("a\rb")"},
      {"\b\f\n\t\"\\", R"("\b\f\n\t\"\\")"},
      {std::string("\x00\x1f\x7f", 3), "\"\\u0000\\u001f\x7f\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"x\xffy", R"("x\ufffdy")"},
      {"é😀", "\"é😀\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    ObjectPtr object = NewObject();
    // The same text serves as key and value, so both places must escape alike.
    object->Set(c.in, c.in);
    EXPECT_EQ(Marshal(object, "  "), "{\n  " + c.out + ": " + c.out + "\n}\n");
  }
}

TEST(Object, SetKeepsPlaceAndDeleteThenSetMovesToTheEnd) {
  ObjectPtr o = *ParseObject(R"({"a":1,"b":2,"c":3})");
  // Replacing a value, even with one of another type, leaves the key in its place.
  o->Set("a", "one");
  EXPECT_EQ(o->Keys(), (std::vector<std::string>{"a", "b", "c"}));
  o->Delete("a");
  o->Delete("missing");
  EXPECT_EQ(o->Keys(), (std::vector<std::string>{"b", "c"}));
  // A deleted key's place is forgotten, so a comes back behind b and c.
  o->Set("a", 1);
  EXPECT_EQ(o->Keys(), (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_EQ(o->Len(), 3u);
  EXPECT_EQ(o->Get("missing"), nullptr);
  // The key list is a copy: deleting while walking it is safe.
  for (const std::string& key : o->Keys()) o->Delete(key);
  EXPECT_EQ(o->Len(), 0u);
  EXPECT_EQ(Marshal(o, "  "), "{}\n");
}

TEST(Object, ChildIsTheSameInstance) {
  ObjectPtr root =
      *ParseObject("{\n  \"mcpServers\": {\n    \"other\": {}\n  },\n  \"hooks\": []\n}\n");

  // Without the create flag an absent key is a success that holds a null pointer, not an error, so
  // callers have to check both the result and the pointer. Looking it up adds no member, as the
  // unchanged length shows.
  base::Result<ObjectPtr> absent = root->Child("missing", false);
  ASSERT_TRUE(absent);
  EXPECT_EQ(*absent, nullptr);
  EXPECT_EQ(root->Len(), 2u);

  base::Result<ObjectPtr> hooks = root->Child("hooks", false);
  ASSERT_FALSE(hooks);
  EXPECT_EQ(hooks.error().message, "\"hooks\" is not a JSON object");
  // The create flag only fills in a missing member; the list stored here is not replaced by an
  // object.
  EXPECT_EQ(root->Child("hooks", true).error().message, "\"hooks\" is not a JSON object");

  base::Result<ObjectPtr> servers = root->Child("mcpServers", false);
  ASSERT_TRUE(servers && *servers);
  (*servers)->Set("kavro", NewObject());
  // With the flag set, the missing member is created as an empty object and placed behind the
  // existing keys.
  base::Result<ObjectPtr> created = root->Child("extra", true);
  ASSERT_TRUE(created && *created);
  (*created)->Set("x", 1);
  EXPECT_EQ(root->Keys().back(), "extra");
  // Both changes were made through the child pointers alone. They show in the output because root
  // holds those same objects, not copies.
  EXPECT_EQ(Marshal(root, "  "),
            "{\n  \"mcpServers\": {\n    \"other\": {},\n    \"kavro\": {}\n  },\n  \"hooks\": "
            "[],\n  \"extra\": {\n    \"x\": 1\n  }\n}\n");
}

TEST(Object, EditKeepsEverythingElseOfTheFile) {
  // 30.0, the number of 30 digits and 1e-9 would be at risk if numbers went through a double or an
  // integer, so they prove that the literal text is kept.
  const std::string before =
      "{\n    \"model\": \"opus\",\n    \"cleanupPeriodDays\": 30.0,\n    \"big\": "
      "123456789012345678901234567890,\n    \"mcpServers\": {\n        \"other\": {\n            "
      "\"command\": \"node\",\n            \"args\": [\n                \"server.js\"\n            "
      "]\n        }\n    },\n    \"tail\": 1e-9\n}\n";
  ObjectPtr root = *ParseObject(before);
  // The member exists already, so the create flag has no effect and the new entry joins the one
  // called other.
  ObjectPtr servers = *root->Child("mcpServers", true);
  ObjectPtr kavro = NewObject();
  kavro->Set("type", "stdio");
  kavro->Set("command", "/usr/local/bin/kavro");
  kavro->Set("args", StringList{"mcp", "serve", "--client", "claude-code"});
  servers->Set("kavro", kavro);
  const std::string after = Marshal(root, DetectIndent(before));
  EXPECT_EQ(
      after,
      "{\n    \"model\": \"opus\",\n    \"cleanupPeriodDays\": 30.0,\n    \"big\": "
      "123456789012345678901234567890,\n    \"mcpServers\": {\n        \"other\": {\n      "
      "      \"command\": \"node\",\n            \"args\": [\n                \"server.js\"\n "
      "           ]\n        },\n        \"kavro\": {\n            \"type\": \"stdio\",\n     "
      "       \"command\": \"/usr/local/bin/kavro\",\n            \"args\": [\n              "
      "  \"mcp\",\n                \"serve\",\n                \"--client\",\n               "
      " \"claude-code\"\n            ]\n        }\n    },\n    \"tail\": 1e-9\n}\n");
  ExpectValidJson(after);
  nlohmann::json read = nlohmann::json::parse(after);
  EXPECT_EQ(read["mcpServers"]["kavro"]["args"][3], "claude-code");

  // Removing the entry again gives back the original bytes.
  servers->Delete("kavro");
  // The edited text still has four spaces on its first indented line, so the same unit is
  // detected. The entry had been appended last, and its removal leaves neither a comma nor a
  // changed order behind.
  EXPECT_EQ(Marshal(root, DetectIndent(after)), before);
}

TEST(Equal, ComparesDeeply) {
  struct Case {
    const char* name;
    Value a;
    Value b;
    bool equal;
  };
  // Numbers compare by literal text: 1 and 1.0 differ, and a built integer counts as its decimal
  // digits, so Value(5) equals a parsed 5 but not 5.0. A StringList and a parsed list differ even
  // with the same items, so code that compares a built value with a parsed one sees a difference
  // there.
  const Case cases[] = {
      {"key order ignored", Parsed(R"({"a":1,"b":[true,null]})"),
       Parsed(R"({"b":[true,null],"a":1})"), true},
      {"1 and 1.0 differ", Parsed("1"), Parsed("1.0"), false},
      {"integer equals its decimal number", Value(5), Parsed("5"), true},
      {"number equals the integer", Parsed("5"), Value(5), true},
      {"integer and other number text", Value(5), Parsed("5.0"), false},
      {"two integers", Value(-3), Value(int64_t{-3}), true},
      {"integer inside objects", Parsed(R"({"n":7})"),
       [] {
         // Built by hand so that the 7 is an integer, while the parsed side holds a number as
         // text; the two must match inside members too.
         ObjectPtr o = NewObject();
         o->Set("n", 7);
         return Value(o);
       }(),
       true},
      {"string list never equals a parsed list", Value(StringList{"a"}), Parsed(R"(["a"])"), false},
      {"parsed list never equals a string list", Parsed(R"(["a"])"), Value(StringList{"a"}), false},
      {"string lists", Value(StringList{"a", "b"}), Value(StringList{"a", "b"}), true},
      {"list order matters", Parsed("[1,2]"), Parsed("[2,1]"), false},
      {"list length matters", Parsed("[1]"), Parsed("[1,1]"), false},
      {"extra key", Parsed(R"({"a":1})"), Parsed(R"({"a":1,"b":1})"), false},
      {"same count, other key", Parsed(R"({"a":1})"), Parsed(R"({"b":1})"), false},
      {"string and number", Parsed(R"("1")"), Parsed("1"), false},
      {"null and null", Value(), Parsed("null"), true},
      {"null and false", Value(), Value(false), false},
      {"booleans", Value(true), Parsed("true"), true},
      {"object and list", Parsed("{}"), Parsed("[]"), false},
      {"strings by content", Parsed(R"("\u0041")"), Value("A"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Equal is called in this order only, which is why some mixed pairs stand in the table twice
    // with their sides swapped.
    EXPECT_EQ(Equal(c.a, c.b), c.equal);
  }
}

}  // namespace
}  // namespace kavro::jsonedit
