#include "base/escape.h"

#include <cstdio>

#include "base/utf8.h"

namespace kavro::base {
namespace {

bool IsTerminalControl(char32_t c) {
  return (c < 0x20 && c != '\t' && c != '\n') || (c >= 0x7F && c <= 0x9F);
}

}  // namespace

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

}  // namespace kavro::base
