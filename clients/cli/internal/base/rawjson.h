// Where a JSON value ends in raw text, found without parsing it: for text a parser has read
// already, whose bytes are wanted as they came, and for text that is still arriving.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace kavro::base::json {

// RawValueEnd is the index just after the JSON value that starts at text[i]. Strings are followed
// through their backslash escapes, objects and arrays by a depth count (never by recursion, so no
// nesting can exhaust the stack). Any other value ends at the first white space, comma, colon,
// bracket or quote after it; a comma, colon or closing bracket where a value should start is
// returned alone, for the parser to refuse. Empty when the text ends first: inside a string,
// object or array, or in a value that more bytes could continue.
std::optional<size_t> RawValueEnd(std::string_view text, size_t i);

}  // namespace kavro::base::json
