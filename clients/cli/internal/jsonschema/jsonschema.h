// A small JSON Schema validator for the arguments of tool calls.
//
// It knows the keywords the tool contract's schemas use and evaluates them in a fixed order:
// the depth limit (200 schemas deep), boolean schemas, "$ref" (nothing registers a document, so
// every reference is unknown; the other keywords are still evaluated), "type" (a mismatch ends
// the evaluation of that schema), "enum", "const", "minimum" and "maximum", "required",
// "minProperties", "properties" and "additionalProperties", "propertyNames", "minItems",
// "maxItems", "items", "minLength", "maxLength", "pattern", "allOf", "anyOf", "oneOf", "not" and
// "if"/"then"/"else". Every other member of a schema ("$schema", "description", "default",
// "examples", "uniqueItems" ...) has no effect.
//
// Values are generic JSON (see Normalize): every number is a double, and "integer" means a
// number without a fractional part. A text's length counts code points, each byte that is not
// valid UTF-8 as one. Patterns are RE2, searched anywhere in the text; a pattern that does not
// compile matches every text. Compiled patterns are kept for the life of the process and shared
// by all threads.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kavro::jsonschema {

using base::Result;
using Value = base::json::Value;

// Check reports at most this many problems.
inline constexpr size_t kMaxProblems = 10;

// One violation.
struct Problem {
  // Where the violation is: the member names (texts) and list positions (integers) from the
  // checked value's root down to the failing place; an empty array for the root.
  Value loc = Value::array();
  // What is wrong, without the location ("missing \"title\"", "type string, want object").
  std::string msg;

  // {"loc": [...], "msg": "..."}.
  Value ToJSON() const;
};

// Check evaluates value against schema and returns the first kMaxProblems violations in
// evaluation order; an empty list when the value fits. A value that cannot be normalised is
// checked as null; a schema that cannot be normalised lets everything fit.
std::vector<Problem> Check(const Value& schema, const Value& value);

// Normalize returns the generic form of value, as writing it as JSON and reading it back gives:
// every number a double, object members in ascending byte order of their names, each byte of
// invalid UTF-8 in a text or a name replaced by U+FFFD. A value that cannot be written as JSON
// (NaN, an infinity, binary data) is an error.
[[nodiscard]] Result<Value> Normalize(const Value& value);

// Decode reads the first JSON value of bytes, ignoring what follows it, in its generic form.
[[nodiscard]] Result<Value> Decode(std::string_view bytes);

}  // namespace kavro::jsonschema
