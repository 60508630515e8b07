/*
 * Decodes and encodes UTF-8 one character at a time. DecodeRune is the one place that judges
 * validity; counting, validation, repair and truncation all step through the text by the size it
 * returns. That size is at least 1 even for a bad byte, so these loops always end. AppendRune is
 * the opposite direction.
 */
#include "base/utf8.h"

namespace kavro::base {

Rune DecodeRune(std::string_view s, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  // An invalid result consumes one byte, so decoding resumes at the very next byte and a valid
  // character after a broken lead byte is not swallowed.
  const Rune invalid{kReplacementChar, 1, false};
  if (b0 < 0x80) return {b0, 1, true};
  size_t need;
  char32_t cp;
  char32_t min;
  // 0xC0 and 0xC1 are left out because they could only encode values below 0x80, which belong in
  // one byte. Lead bytes above 0xF4 would exceed U+10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    return invalid;
  }
  // i + need is the index of the last byte of the sequence, so it must stay below the size.
  if (i + need >= s.size()) return invalid;  // truncated sequence
  for (size_t k = 1; k <= need; ++k) {
    const unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return invalid;
    // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  // min rejects overlong forms that the lead byte lets through: E0 80 AF decodes to 0x2F, below
  // 0x800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return invalid;
  return {cp, need + 1, true};
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += DecodeRune(s, i).size) ++n;
  return n;
}

size_t UTF16Length(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    // Code points from U+10000 need a surrogate pair in UTF-16.
    n += r.cp >= 0x10000 ? 2 : 1;
    i += r.size;
  }
  return n;
}

bool IsValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    Rune r = DecodeRune(s, i);
    if (!r.valid) return false;
    i += r.size;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    if (r.valid) {
      out.append(s.substr(i, r.size));
    } else {
      // One bad byte becomes three, so the result can outgrow the reserved size.
      AppendRune(out, kReplacementChar);
    }
    i += r.size;
  }
  return out;
}

void AppendRune(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacementChar;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string_view TruncateRunes(std::string_view s, size_t n) {
  size_t i = 0;
  // Stops at the end of s when n is larger than its character count; the result is a view into s.
  for (size_t count = 0; i < s.size() && count < n; ++count) i += DecodeRune(s, i).size;
  return s.substr(0, i);
}

}  // namespace kavro::base
