// The short backslash escapes shared by JSON strings and quoted text.
#pragma once

#include <string_view>

namespace kavro::base {

// ShortEscape is the two-character escape of c ("\\n" for a line feed, "\\\"" for a double
// quote), or empty when c has none. The bell and vertical tab escapes exist only in quoted text,
// so they are given when with_bell_vtab is true.
constexpr std::string_view ShortEscape(char32_t c, bool with_bell_vtab) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\a':
      return with_bell_vtab ? "\\a" : "";
    case '\v':
      return with_bell_vtab ? "\\v" : "";
    default:
      return "";
  }
}

}  // namespace kavro::base
