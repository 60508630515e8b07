/*
 * Finds the end of a JSON value by scanning bytes, without building anything. The first byte picks
 * the scan in RawValueEnd: a string, a nested value, or a search for the next delimiter. The
 * nested scan hands inner strings to StringEnd, so brackets inside them never change the depth.
 */
#include "base/rawjson.h"

namespace kavro::base::json {
namespace {

constexpr std::string_view kScalarEnds = " \t\n\r,:[]{}\"";

// text[i] is the opening quote.
std::optional<size_t> StringEnd(std::string_view text, size_t i) {
  for (++i; i < text.size(); ++i) {
    if (text[i] == '\\') {
      // Steps over the escaped character too, so an escaped quote does not close the string.
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return std::nullopt;
}

// text[i] opens an object or an array.
std::optional<size_t> NestedEnd(std::string_view text, size_t i) {
  size_t depth = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      const std::optional<size_t> end = StringEnd(text, i);
      if (!end) return std::nullopt;
      i = *end;
      continue;
    }
    ++i;
    if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return i;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<size_t> RawValueEnd(std::string_view text, size_t i) {
  if (i >= text.size()) return std::nullopt;
  if (text[i] == '"') return StringEnd(text, i);
  if (text[i] == '{' || text[i] == '[') return NestedEnd(text, i);
  const size_t end = text.find_first_of(kScalarEnds, i);
  if (end == std::string_view::npos) return std::nullopt;
  // For "}" the search stops at i itself, so 1 is added; "true}" stops at 4.
  return end == i ? i + 1 : end;
}

}  // namespace kavro::base::json
