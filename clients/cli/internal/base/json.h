// JSON: nlohmann::ordered_json as the value type, and the project's own writer, which fixes the
// bytes of every document the system writes (nlohmann's dump differs in number forms, in U+2028
// and U+2029 and in invalid UTF-8).
//
// Writing rules: object members in the value's order (or sorted by bytes, per call); strings with
// \" \\ \b \f \n \r \t, other control characters as \u00xx in lower-case hex, U+2028 and U+2029
// always as \u2028 and \u2029, each byte of invalid UTF-8 as \ufffd, and, with HTML escaping on,
// < > & as \u003c \u003e \u0026; integers as integers; doubles in the shortest text that reads
// back the same, plain for 1e-6 <= |x| < 1e21 and as 1e-7 or 1e+21 outside; NaN and infinities
// refused.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/limits.h"

namespace kavro::base::json {

using Value = nlohmann::ordered_json;

// A value the writer cannot express: NaN, an infinity, binary data or a discarded value.
inline constexpr Kind kUnsupportedValue{"json: unsupported value"};
// A text that is not JSON.
inline constexpr Kind kSyntax{"json: syntax error"};
// A text whose value would take more than a reader may hold: more than its limit of values, or
// more memory than there was.
inline constexpr Kind kTooLarge{"json: text too large"};

struct WriteOptions {
  bool escape_html = false;
  // Two spaces per level and "key": value; empty objects and arrays stay {} and [].
  bool indent = false;
  // Members of every object sorted by the bytes of their names instead of the value's order.
  bool sort_keys = false;
};

// PutIfNotEmpty sets obj[key] to text, leaving the member out when text is empty.
void PutIfNotEmpty(Value& obj, const char* key, const std::string& text);

// Marshal writes the value without a final line break.
[[nodiscard]] Result<std::string> Marshal(const Value& value, WriteOptions options = {});

// MarshaledLength is the length of Marshal's text, counted without writing it: for texts of
// megabytes that are measured but not kept.
[[nodiscard]] Result<size_t> MarshaledLength(const Value& value, WriteOptions options = {});

// Encode writes the value as a stream encoder does: Marshal's text followed by "\n".
[[nodiscard]] Result<std::string> Encode(const Value& value, WriteOptions options = {});

// AppendString appends s as a JSON string literal, quotes included.
void AppendString(std::string& out, std::string_view s, bool escape_html);

// AppendCompacted appends raw JSON text compacted: white space outside strings dropped, numbers
// and literals kept as written, U+2028 and U+2029 in strings escaped and, with escape_html, < > &
// as well. Fails when raw is not one JSON value.
[[nodiscard]] Status AppendCompacted(std::string& out, std::string_view raw, bool escape_html);

// Sanitize makes text acceptable to the parser without changing what a tolerant reader would
// decode: each byte of invalid UTF-8 becomes U+FFFD, and inside string literals every \u escape
// of a surrogate that is not part of a high-low pair becomes \ufffd.
std::string Sanitize(std::string_view text);

// What a reader of one text may build.
struct ReadLimits {
  // Values of every kind, member names included; one more is a kTooLarge error.
  size_t max_values = kMaxJSONValues;
};

// Parse reads text (sanitised first) as exactly one JSON value; anything but white space after
// it is a kSyntax error, as is nesting deeper than kMaxJSONDepth (base/limits.h). A value past
// the limits, or one that the memory left cannot hold, is a kTooLarge error.
[[nodiscard]] Result<Value> Parse(std::string_view text, ReadLimits limits = {});

// ParseFirst reads the first JSON value of text (sanitised first) and ignores what follows it.
[[nodiscard]] Result<Value> ParseFirst(std::string_view text, ReadLimits limits = {});

// Discard empties value, leaving null, without allocating. A value's own destructor first moves
// the members of each container to a list of its own, an allocation that can fail when memory
// has run out, and a destructor that throws ends the process: a value of outside input that an
// allocation failure may unwind past is discarded first. Recurses as deep as the value nests.
void Discard(Value& value) noexcept;

// Member looks a member of an object up as a lenient reader does: a member whose name equals
// name exactly wins; otherwise the last member whose name equals it ignoring letter case.
// Returns nullptr when value is not an object or has no such member.
const Value* Member(const Value& object, std::string_view name);

// IntegerOf reads a number as an int64_t: an integer as it is, a fraction cut toward zero. None
// for any other value, and for a number outside the range of int64_t, which a cast would turn
// into another number.
std::optional<int64_t> IntegerOf(const Value& value);

}  // namespace kavro::base::json
