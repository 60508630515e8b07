// Escapes shared by several writers: the short backslash escapes of JSON strings and quoted
// text, terminal-safe text, and XML.
#pragma once

#include <string>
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

// EscapeControls makes text safe to print on a terminal: every control character but tab and
// line feed (C0, DEL, and C1 as U+0080-U+009F) and every byte of an invalid UTF-8 sequence is
// written as a visible escape: "\x1b" for a byte, "\u009b" for a C1 character. Other text,
// backslashes included, is kept as it is.
std::string EscapeControls(std::string_view text);

// IsXmlChar reports whether an XML 1.0 document may hold c.
bool IsXmlChar(char32_t c);

// The two ways EscapeXml writes text; both are safe in element text and in a double-quoted
// attribute.
enum class XmlEscape {
  // Every character that XML or its white-space normalisation could alter becomes a numeric
  // reference (`"` as &#34;, `'` as &#39;, tab, line feed and carriage return as &#x9;, &#xA;,
  // &#xD;; `&`, `<`, `>` as &amp;, &lt;, &gt;), and every invalid byte or character XML cannot
  // carry becomes U+FFFD: a value that must read back as it was written, such as a path.
  kExact,
  // Only `&`, `"`, `<` and `>` change, into &amp;, &quot;, &lt; and &gt;; every other byte is kept:
  // one line of text, already cleaned, for a reader of the text rather than a parser.
  kNamed,
};

// EscapeXml writes text as XML character data in the given way.
std::string EscapeXml(std::string_view text, XmlEscape how);

}  // namespace kavro::base
