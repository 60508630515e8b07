/*
 * Exercises Check, Normalize and Decode through tables of JSON texts and a few values built in
 * memory. In the table tests of Check, schema and value are parsed, the problems found are written
 * back as JSON, and that text is compared with the expected one after both went through the same
 * writer. Wording, location and order of the problems are therefore fixed together, and a changed
 * message in the validator shows up here. Further tests probe the nesting limits, the stack a deep
 * value needs, values that JSON text cannot carry, and threads sharing a compiled pattern.
 */
#include "jsonschema/jsonschema.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/limits.h"
#include "testsupport/stack.h"

namespace kavro::jsonschema {
namespace {

// A text that does not parse is recorded as a failure and becomes null, so the caller goes on with
// the next case. ASSERT_TRUE cannot be used here, because it returns without a value and this
// function has one to return.
Value ParseJSON(std::string_view text) {
  auto v = base::json::Parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Value();
}

// Puts the whole list into one text, so that a single comparison covers the number of problems,
// their order, location and message. No problems give "[]", which is how the tables write a value
// that fits.
std::string ProblemsText(const std::vector<Problem>& problems) {
  Value list = Value::array();
  for (const Problem& p : problems) list.push_back(p.ToJSON());
  return base::json::Marshal(list).value();
}

// Parses and rewrites an expected text, so that spacing and the way characters are escaped in a
// table cannot cause a mismatch. Both sides of a comparison are then output of Marshal.
std::string Canonical(std::string_view json) {
  return base::json::Marshal(ParseJSON(json)).value();
}

// Schema, value and wanted problems are JSON texts, so a text value needs its own quotes: "x" with
// quotes is a string, while a bare 5 is a number. The name serves only to identify a failing row.
struct Case {
  std::string name;
  std::string schema;
  std::string value;
  std::string want;  // the problems as JSON
};

// The messages are compared letter by letter, including how values are shown: null as <nil>,
// 1000000 as 1e+06, an object as map[...] with its names sorted. Problems inside anyOf and oneOf
// are folded into one message, each with its path before a colon. For oneOf, "; " separates the
// problems of one branch and " | " the branches, so the value 1 against a string branch and a
// minimum 3, maximum 0 branch gives three entries in two groups.
TEST(Check, ReportsEveryViolationWithItsLocationAndMessage) {
  // The two lengths lie on either side of the cut in the pattern message: 80 characters are shown
  // as the first 60 and an ellipsis, while exactly 60 are shown whole and without one.
  const std::string eighty(80, 'x');
  const std::string sixty(60, 'x');
  // The location rows show that a member name can change on its way into loc. Names that read as
  // integers become integers, so "+4" is reported as 4, but twenty nines do not fit an integer and
  // stay text. A slash splits a name, so "a/b" yields two parts. Problems follow the byte order of
  // the names as text, which is why 4 ("+4") comes before -3 and 12.
  const Case cases[] = {
      // Fitting values.
      {"fits", R"({"type":"object","properties":{"a":{"type":"string"}},"required":["a"]})",
       R"({"a":"x","other":1})", "[]"},
      {"integer accepts 3", R"({"type":"integer"})", "3", "[]"},
      {"integer accepts 3.0", R"({"type":"integer"})", "3.0", "[]"},
      {"number accepts 3", R"({"type":"number"})", "3", "[]"},
      {"type list accepts null", R"({"type":["string","null"]})", "null", "[]"},
      {"minLength counts characters, not bytes", R"({"minLength":3,"maxLength":3})", R"("жжж")",
       "[]"},
      {"invalid pattern never fails", R"({"pattern":"(["})", R"("anything")", "[]"},
      {"extra members allowed without additionalProperties", R"({"properties":{}})",
       R"({"extra":1})", "[]"},
      {"unknown keywords have no effect",
       R"({"uniqueItems":true,"format":"email","maxProperties":0,"$schema":"x","description":"d"})",
       R"([1,1])", "[]"},
      {"schema that is neither boolean nor object", R"("string")", "5", "[]"},
      {"schema true", "true", "5", "[]"},
      {"bounds are inclusive", R"({"minimum":1,"maximum":1,"minItems":2,"maxItems":2})", "1", "[]"},
      {"anyOf stops at the first matching branch",
       R"({"anyOf":[{"type":"integer"},{"type":"string"},{"minLength":5}]})", R"("x")", "[]"},
      {"oneOf with exactly one match", R"({"oneOf":[{"type":"integer"},{"type":"string"}]})",
       R"("x")", "[]"},
      {"const equal regardless of member order and 1.0", R"({"const":{"b":1,"a":[true,null]}})",
       R"({"a":[true,null],"b":1.0})", "[]"},
      {"pattern searched anywhere", R"({"pattern":"b+"})", R"("abbc")", "[]"},

      // The message table.
      {"type mismatch at the root", R"({"type":"object"})", R"("text")",
       R"([{"loc":[],"msg":"type string, want object"}])"},
      {"integer refuses 3.5", R"({"type":"integer"})", "3.5",
       R"([{"loc":[],"msg":"type number, want integer"}])"},
      {"type list refuses 5", R"({"type":["string","null"]})", "5",
       R"([{"loc":[],"msg":"type integer, want [string null]"}])"},
      {"type of another kind never fits", R"({"type":5})", "true",
       R"([{"loc":[],"msg":"type boolean, want 5"}])"},
      {"type mismatch ends the schema",
       R"({"type":"object","required":["a"],"minProperties":2,"enum":[1],"not":{}})", "[]",
       R"([{"loc":[],"msg":"type array, want object"}])"},
      {"schema false", R"({"properties":{"a":false}})", R"({"a":1})",
       R"([{"loc":["a"],"msg":"not allowed"}])"},
      {"enum", R"({"enum":["open","done",1,null]})", R"("x")",
       R"([{"loc":[],"msg":"x not in enum [open done 1 <nil>]"}])"},
      {"const", R"({"const":{"b":1,"a":[true,null]}})", R"({"a":1e6})",
       R"([{"loc":[],"msg":"map[a:1e+06] != const map[a:[true <nil>] b:1]"}])"},
      {"const null", R"({"const":null})", "false", R"([{"loc":[],"msg":"false != const <nil>"}])"},
      {"minimum", R"({"minimum":1})", "0.5",
       R"([{"loc":[],"msg":"0.5 is less than the minimum 1"}])"},
      {"maximum", R"({"maximum":1000000})", "2000000",
       R"([{"loc":[],"msg":"2e+06 is more than the maximum 1e+06"}])"},
      {"required at the root", R"({"type":"object","required":["title"]})", "{}",
       R"([{"loc":[],"msg":"missing \"title\""}])"},
      {"required name quoted with escapes", R"({"required":["a\"b\n"]})", "{}",
       R"([{"loc":[],"msg":"missing \"a\\\"b\\n\""}])"},
      {"minProperties", R"({"minProperties":2})", R"({"a":1})",
       R"([{"loc":[],"msg":"fewer than 2 properties"}])"},
      {"minItems", R"({"minItems":1})", "[]", R"([{"loc":[],"msg":"fewer than 1 items"}])"},
      {"maxItems", R"({"maxItems":1})", "[1,2]", R"([{"loc":[],"msg":"more than 1 items"}])"},
      {"minLength", R"({"minLength":4})", R"("жжж")",
       R"([{"loc":[],"msg":"at least 4 characters"}])"},
      {"maxLength", R"({"maxLength":2})", R"("жжж")",
       R"([{"loc":[],"msg":"at most 2 characters"}])"},
      {"pattern with a quoted value", R"({"pattern":"^[a-z]+$"})", R"("a\"b\n")",
       R"([{"loc":[],"msg":"\"a\\\"b\\n\" does not match ^[a-z]+$"}])"},
      {"pattern shows 60 characters of a longer text", R"({"pattern":"^[0-9]+$"})",
       "\"" + eighty + "\"",
       R"([{"loc":[],"msg":"\")" + sixty + R"(…\" does not match ^[0-9]+$"}])"},
      {"pattern shows a text of 60 characters whole", R"({"pattern":"^[0-9]+$"})",
       "\"" + sixty + "\"", R"([{"loc":[],"msg":"\")" + sixty + R"(\" does not match ^[0-9]+$"}])"},
      {"anyOf reports the first failing branch",
       R"({"properties":{"a":{"anyOf":[{"type":"string","minLength":2},{"type":"integer"}]}}})",
       R"({"a":"x"})",
       R"j([{"loc":["a"],"msg":"no anyOf branch matches (/a: at least 2 characters)"}])j"},
      {"anyOf with no branches", R"({"anyOf":[]})", "1",
       R"j([{"loc":[],"msg":"no anyOf branch matches ()"}])j"},
      {"oneOf with two matching branches", R"({"oneOf":[{"type":"string"},{"minLength":1}]})",
       R"("x")", R"j([{"loc":[],"msg":"2 oneOf branches match, want 1 ()"}])j"},
      {"oneOf with no matching branch",
       R"({"oneOf":[{"type":"string"},{"minimum":3,"maximum":0}]})", "1",
       R"j([{"loc":[],"msg":"0 oneOf branches match, want 1 (: type integer, want string | : 1 is less than the minimum 3; : 1 is more than the maximum 0)"}])j"},
      {"oneOf with no branches", R"({"oneOf":[]})", "1",
       R"j([{"loc":[],"msg":"0 oneOf branches match, want 1 ()"}])j"},
      {"not", R"({"not":{"type":"string"}})", R"("x")", R"([{"loc":[],"msg":"matches `not`"}])"},
      {"allOf adds every branch", R"({"allOf":[{"required":["a"]},{"required":["b"]}]})", "{}",
       R"([{"loc":[],"msg":"missing \"a\""},{"loc":[],"msg":"missing \"b\""}])"},
      {"if then",
       R"({"if":{"properties":{"op":{"const":"replace"}},"required":["op"]},"then":{"required":["text"]},"else":{"required":["heading"]}})",
       R"({"op":"replace"})", R"([{"loc":[],"msg":"missing \"text\""}])"},
      {"if else",
       R"({"if":{"properties":{"op":{"const":"replace"}},"required":["op"]},"then":{"required":["text"]},"else":{"required":["heading"]}})",
       R"({"op":"append"})", R"([{"loc":[],"msg":"missing \"heading\""}])"},
      {"ref reported and its siblings checked",
       R"({"$id":"https://example.test/s","$ref":"#/$defs/x","type":"object","required":["a"]})",
       "{}", R"([{"loc":[],"msg":"unknown $ref #/$defs/x"},{"loc":[],"msg":"missing \"a\""}])"},

      // Locations.
      {"additionalProperties false, members in byte order",
       R"({"properties":{"a":{}},"additionalProperties":false})", R"({"b":1,"a":1,"B":1})",
       R"([{"loc":["B"],"msg":"not allowed"},{"loc":["b"],"msg":"not allowed"}])"},
      {"additionalProperties as a schema", R"({"additionalProperties":{"type":"string"}})",
       R"({"x":1})", R"([{"loc":["x"],"msg":"type integer, want string"}])"},
      {"integer member names become integers",
       R"({"properties":{"12":{"type":"string"},"-3":{"type":"string"},"+4":{"type":"string"},"99999999999999999999":{"type":"string"}}})",
       R"({"12":1,"-3":1,"+4":1,"99999999999999999999":1})",
       R"([{"loc":[4],"msg":"type integer, want string"},{"loc":[-3],"msg":"type integer, want string"},{"loc":[12],"msg":"type integer, want string"},{"loc":["99999999999999999999"],"msg":"type integer, want string"}])"},
      {"a name holding a slash gives two parts", R"({"properties":{"a/b":{"type":"string"}}})",
       R"({"a/b":1})", R"([{"loc":["a","b"],"msg":"type integer, want string"}])"},
      {"list positions", R"({"properties":{"l":{"items":{"type":"string"}}}})", R"({"l":["a",2]})",
       R"([{"loc":["l",1],"msg":"type integer, want string"}])"},
      {"propertyNames", R"({"propertyNames":{"pattern":"^[a-z]+$"}})", R"({"ab":1,"A1":2,"12":3})",
       R"j([{"loc":["12(name)"],"msg":"\"12\" does not match ^[a-z]+$"},{"loc":["A1(name)"],"msg":"\"A1\" does not match ^[a-z]+$"}])j"},
      {"eleven violations give ten problems",
       R"({"required":["a","b","c","d","e","f","g","h","i","j","k"]})", "{}",
       R"([{"loc":[],"msg":"missing \"a\""},{"loc":[],"msg":"missing \"b\""},{"loc":[],"msg":"missing \"c\""},{"loc":[],"msg":"missing \"d\""},{"loc":[],"msg":"missing \"e\""},{"loc":[],"msg":"missing \"f\""},{"loc":[],"msg":"missing \"g\""},{"loc":[],"msg":"missing \"h\""},{"loc":[],"msg":"missing \"i\""},{"loc":[],"msg":"missing \"j\""}])"},
  };
  for (const Case& c : cases) {
    // EXPECT_EQ lets the remaining rows run after a mismatch, and the row's name tells which one
    // failed.
    const auto got = Check(ParseJSON(c.schema), ParseJSON(c.value));
    EXPECT_EQ(ProblemsText(got), Canonical(c.want)) << c.name;
  }
}

// Schemas and values nested n levels: {"properties":{"a":...}} over {"a":...}, with a text
// where an integer is wanted at the bottom.
std::pair<Value, Value> Nested(int levels) {
  // The innermost schema counts as the first level, so the loop adds levels - 1 wrappers.
  // Nested(3) wraps twice and puts the text at ["a","a"].
  Value schema = ParseJSON(R"({"type":"integer"})");
  Value value = "text";
  for (int i = 1; i < levels; ++i) {
    Value s = Value::object();
    // Indexing a missing member creates it, so this builds both the "properties" object and its
    // "a". Moving the inner tree avoids copying all of it at each level; the moved-from variable
    // is assigned again right after.
    s["properties"]["a"] = std::move(schema);
    schema = std::move(s);
    Value v = Value::object();
    v["a"] = std::move(value);
    value = std::move(v);
  }
  return {schema, value};
}

// Both sides of the limit are tested. With 200 levels the integer schema is the 200th and is still
// evaluated, so the type mismatch is reported 199 names down. With 201 levels the innermost schema
// is one too many, and the depth message takes the place of the type mismatch, 200 names down.
TEST(Check, StopsDescendingBelowTwoHundredSchemas) {
  const auto [ok_schema, ok_value] = Nested(200);
  const auto at_limit = Check(ok_schema, ok_value);
  // Stops the test here if the list is empty, since the next lines index its first element.
  ASSERT_EQ(at_limit.size(), 1u);
  EXPECT_EQ(at_limit[0].msg, "type string, want integer");
  EXPECT_EQ(at_limit[0].loc.size(), 199u);

  const auto [deep_schema, deep_value] = Nested(201);
  const auto beyond = Check(deep_schema, deep_value);
  ASSERT_EQ(beyond.size(), 1u);
  EXPECT_EQ(beyond[0].msg, "schema too deep");
  EXPECT_EQ(beyond[0].loc.size(), 200u);
}

// Values as deep as the reader takes are normalised, compared and validated on a worker's stack;
// one level more never reaches them.
TEST(Check, ValuesAsDeepAsTheReaderTakesFitAWorkersStack) {
  const std::string deepest = testsupport::NestedJSON(base::kMaxJSONDepth);
  // Values levels less deep, to be the deepest once a schema holds them.
  auto below = [](size_t levels) { return testsupport::NestedJSON(base::kMaxJSONDepth - levels); };
  // Parsing, checking and destroying the deep trees all happen inside this lambda, because they
  // are its local variables. The ASSERT macros in it return from the lambda only, not from the
  // test function.
  testsupport::RunWithStack(base::kWorkerStackBytes, [&] {
    // The embedded value must leave room for what surrounds it, as Decode applies the depth limit
    // to the schema as a whole. "const" adds one level, the object, hence below(1); "enum" adds an
    // object and a list, hence below(2). In the enum row the checked value is one level deeper
    // than the listed one, so the two differ only far down.
    const struct {
      std::string name, schema, value;
      std::string problem;  // a part of the one problem's message; empty: the value fits
    } cases[] = {
        {"the same deep value", R"({"const":)" + below(1) + "}", below(1), ""},
        {"another deep value", R"({"enum":[)" + below(2) + "]}", below(1), "not in enum"},
        {"a type", R"({"type":"string"})", deepest, "type object, want string"},
    };
    for (const auto& c : cases) {
      auto schema = Decode(c.schema);
      ASSERT_TRUE(schema.has_value()) << c.name;
      auto v = Decode(c.value);
      ASSERT_TRUE(v.has_value()) << c.name;
      const std::vector<Problem> problems = Check(*schema, *v);
      if (c.problem.empty()) {
        EXPECT_TRUE(problems.empty()) << c.name;
        continue;
      }
      ASSERT_EQ(problems.size(), 1u) << c.name;
      // Only a part of the message is looked for, because the enum message also contains the
      // deeply nested values.
      EXPECT_NE(problems[0].msg.find(c.problem), std::string::npos) << c.name;
    }
    // One level above the limit is refused while reading, so Check never sees such a value.
    auto too_deep = Decode(testsupport::NestedJSON(base::kMaxJSONDepth + 1));
    ASSERT_FALSE(too_deep.has_value());
    EXPECT_EQ(too_deep.error().message, "json: exceeded max depth");
  });
}

// NaN, infinity and invalid UTF-8 are put into the values directly, since a JSON text cannot hold
// these numbers. The rows show that an unusable value is checked as null while an unusable schema
// imposes nothing.
TEST(Check, ValuesOutsideJSON) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::string invalid = "a\xff\xfe";  // three characters, the last two invalid bytes
  struct {
    std::string name;
    Value schema;
    Value value;
    std::string want;
  } cases[] = {
      {"a value that cannot be normalised is null", ParseJSON(R"({"type":"object"})"), Value(nan),
       R"([{"loc":[],"msg":"type null, want object"}])"},
      {"a schema that cannot be normalised lets everything fit",
       ParseJSON(R"({"type":"object","maximum":1})"), Value(nan), "[]"},
      {"invalid bytes count one character each", ParseJSON(R"({"maxLength":2})"), Value(invalid),
       R"([{"loc":[],"msg":"at most 2 characters"}])"},
      {"invalid bytes match as characters", ParseJSON(R"({"pattern":"^a[^b].$"})"), Value(invalid),
       "[]"},
      {"names with invalid bytes meet as generic names", Value::object(), Value::object(),
       R"([{"loc":["a��"],"msg":"type integer, want string"}])"},
  };
  // Replaces the placeholder 1 from the table. The row would fail on "type" if the schema still
  // counted, because NaN is checked as null and null is not an object. The rows are addressed by
  // position here and below, so inserting one before them means adjusting the indexes.
  cases[1].schema["maximum"] = std::numeric_limits<double>::infinity();
  // Schema and value use the same raw name. Each of its two invalid bytes becomes U+FFFD on both
  // sides, so the names still match, and the location shows the replaced form.
  cases[4].schema["properties"][invalid]["type"] = "string";
  cases[4].value[invalid] = 1;
  for (const auto& c : cases) {
    EXPECT_EQ(ProblemsText(Check(c.schema, c.value)), Canonical(c.want)) << c.name;
  }
}

// Eight threads check the same schema and value at once, with a pattern that no other test here
// uses, so they may meet while it is first compiled. Only "kav-12" at position 1 breaks the
// pattern, and each thread must report exactly that.
TEST(Check, CompiledPatternsServeConcurrentChecks) {
  const Value schema = ParseJSON(R"({"items":{"pattern":"^[A-Z][A-Z0-9]*-[0-9]+$"}})");
  const Value value = ParseJSON(R"(["KAV-12","kav-12","X1-7"])");
  std::vector<std::thread> threads;
  // Sized before the first thread starts, so each thread writes its own element without a lock and
  // the vector never reallocates under them.
  std::vector<std::string> got(8);
  for (size_t t = 0; t < got.size(); ++t) {
    // The index is captured by value because the loop changes it while threads run; everything
    // else is shared by reference and outlives them until the join.
    threads.emplace_back([&, t] { got[t] = ProblemsText(Check(schema, value)); });
  }
  // The results may be read only after the join, and destroying a thread that is still joinable
  // would end the process.
  for (auto& th : threads) th.join();
  for (const std::string& g : got) {
    EXPECT_EQ(
        g, Canonical(R"([{"loc":[1],"msg":"\"kav-12\" does not match ^[A-Z][A-Z0-9]*-[0-9]+$"}])"));
  }
}

TEST(Normalize, GivesTheGenericForm) {
  Value v = ParseJSON(R"({"b":[1,{"z":2,"y":null}],"a":"t","A":true})");
  // The replacement character is written as the bytes EF BF BD, which sort after the ASCII
  // letters, so this member comes last in the expected text.
  v["\xff"] = 1;
  auto got = Normalize(v);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(base::json::Marshal(*got).value(),
            "{\"A\":true,\"a\":\"t\",\"b\":[1,{\"y\":null,\"z\":2}],\"\xef\xbf\xbd\":1}");
  // The written text shows 1 and 2 for integers and doubles alike, so the number type has to be
  // checked on the value itself.
  EXPECT_TRUE((*got)["b"][0].is_number_float());
  EXPECT_TRUE((*got)["b"][1]["z"].is_number_float());

  // An infinity inside a list is enough to refuse the whole value; the valid 1 beside it is not
  // returned.
  Value bad = Value::array({1, std::numeric_limits<double>::infinity()});
  auto refused = Normalize(bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::Is(refused.error(), base::json::kUnsupportedValue));
}

// Text after the first complete value is ignored, but an unfinished list, empty input and a bare
// word are errors. 9007199254740993 is 2^53 + 1, which a double cannot hold; it lies halfway
// between two doubles and rounds to the even one, 9007199254740992.
TEST(Decode, ReadsTheFirstValue) {
  struct {
    std::string bytes;
    std::string want;  // empty: an error
  } cases[] = {
      {R"({"b":1,"a":[2.5]} and more)", R"({"a":[2.5],"b":1})"},
      {"  [1] [2]", "[1]"},
      {"9007199254740993", "9007199254740992"},  // a double, as every generic number
      {"[1", ""},
      {"", ""},
      {"nope", ""},
  };
  for (const auto& c : cases) {
    auto got = Decode(c.bytes);
    if (c.want.empty()) {
      EXPECT_FALSE(got.has_value()) << c.bytes;
      continue;
    }
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // result that holds a value.
    ASSERT_TRUE(got.has_value()) << c.bytes << ": " << got.error().message;
    // Compared without Canonical, so the expected text must already have its members in byte order
    // and its numbers in the form Marshal writes.
    EXPECT_EQ(base::json::Marshal(*got).value(), c.want) << c.bytes;
  }
}

}  // namespace
}  // namespace kavro::jsonschema
