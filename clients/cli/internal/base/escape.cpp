/*
 * Rewrites text for a terminal or for XML in one pass over its decoded runes. Each loop either
 * appends a replacement or copies the rune's original bytes, then advances by the decoded size, so
 * unchanged text stays byte for byte the same.
 */
#include "base/escape.h"

#include <cstdio>

#include "base/utf8.h"

namespace kavro::base {
namespace {

bool IsTerminalControl(char32_t c) {
  return (c < 0x20 && c != '\t' && c != '\n') || (c >= 0x7F && c <= 0x9F);
}

// The reference that stands for c in each way of escaping; empty where c stays.
struct XmlReference {
  char c;
  // An empty named form means kNamed keeps the character: the lookup then returns empty and
  // EscapeXml copies it.
  std::string_view exact, named;
};
constexpr XmlReference kXmlReferences[] = {
    {'&', "&amp;", "&amp;"}, {'<', "&lt;", "&lt;"}, {'>', "&gt;", "&gt;"}, {'"', "&#34;", "&quot;"},
    {'\'', "&#39;", ""},     {'\t', "&#x9;", ""},   {'\n', "&#xA;", ""},   {'\r', "&#xD;", ""},
};

std::string_view XmlReferenceOf(char32_t c, XmlEscape how) {
  for (const XmlReference& ref : kXmlReferences) {
    if (static_cast<char32_t>(ref.c) == c) return how == XmlEscape::kExact ? ref.exact : ref.named;
  }
  return {};
}

}  // namespace

bool IsXmlChar(char32_t c) {
  // The gaps between the ranges leave out the surrogates, U+FFFE and U+FFFF.
  return c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

std::string EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const Rune r = DecodeRune(text, i);
    char buf[8];
    if (!r.valid) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(text[i]));
      out += buf;
    } else if (IsTerminalControl(r.cp)) {
      std::snprintf(buf, sizeof buf, r.cp < 0x80 ? "\\x%02x" : "\\u%04x",
                    static_cast<unsigned>(r.cp));
      out += buf;
    } else {
      out.append(text, i, r.size);
    }
    i += r.size;
  }
  return out;
}

std::string EscapeXml(std::string_view text, XmlEscape how) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const Rune r = DecodeRune(text, i);
    if (const std::string_view ref = XmlReferenceOf(r.cp, how); !ref.empty()) {
      out += ref;
    } else if (how == XmlEscape::kExact && (!r.valid || !IsXmlChar(r.cp))) {
      AppendRune(out, kReplacementChar);
    } else {
      out.append(text, i, r.size);
    }
    i += r.size;
  }
  return out;
}

}  // namespace kavro::base
