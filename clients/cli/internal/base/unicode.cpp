/*
 * Answers questions about single code points and applies them to UTF-8 text, with utf8proc
 * supplying categories, case mappings and composition. The predicates on letters, digits and
 * printing all rest on Category, while white space and Cyrillic use ranges written out here. The
 * text functions walk a string with DecodeRune and advance by the size it reports. FieldsFunc and
 * TrimRunes return views into their argument, which must outlive them.
 */
#include "base/unicode.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "base/utf8.h"

namespace kavro::base {
namespace {

// Values past the last code point count as unassigned, so every predicate built on this answers
// false for them.
utf8proc_category_t Category(char32_t c) {
  if (c > 0x10FFFF) return UTF8PROC_CATEGORY_CN;
  return utf8proc_category(static_cast<utf8proc_int32_t>(c));
}

// Maps one code point to one, yet the byte length may change: U+023A takes two bytes and its lower
// case U+2C65 three. The reserve is therefore only a first guess.
template <class Map>
std::string MapText(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    AppendRune(out, map(r.cp));
    i += r.size;
  }
  return out;
}

}  // namespace

// Composes what can be composed: "e" followed by U+0301 becomes the single U+00E9.
std::string NFC(std::string_view s) {
  // ASCII text is in every normal form already.
  if (std::all_of(s.begin(), s.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return std::string(s);
  }
  // utf8proc refuses invalid UTF-8 as a whole, so the bad bytes go first.
  std::string valid = ToValidUTF8(s);
  utf8proc_uint8_t* mapped = nullptr;
  // The length is passed explicitly, so a NUL inside the text does not end it.
  utf8proc_ssize_t n =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(valid.data()),
                   static_cast<utf8proc_ssize_t>(valid.size()), &mapped,
                   static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  // utf8proc allocates the result with malloc, hence free. Taking ownership before n is checked
  // covers both returns.
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owner(mapped, &std::free);
  if (n < 0) return valid;  // only an allocation failure is left; keep the text as it is
  return std::string(reinterpret_cast<const char*>(mapped), static_cast<size_t>(n));
}

char32_t ToLower(char32_t c) {
  if (c > 0x10FFFF) return c;
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
}

char32_t ToUpper(char32_t c) {
  // The character data has no simple upper-case form for ß; utf8proc adds U+1E9E on its own.
  if (c > 0x10FFFF || c == 0xDF) return c;
  return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(c)));
}

std::string ToLowerText(std::string_view s) {
  return MapText(s, [](char32_t c) { return ToLower(c); });
}

// One code point never becomes two, so "straße" gives "STRAßE".
std::string ToUpperText(std::string_view s) {
  return MapText(s, [](char32_t c) { return ToUpper(c); });
}

bool IsLetter(char32_t c) {
  switch (Category(c)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
      return true;
    default:
      return false;
  }
}

// Title-case letters such as U+01C5 are letters but neither upper nor lower case.
bool IsUpper(char32_t c) { return Category(c) == UTF8PROC_CATEGORY_LU; }

bool IsLower(char32_t c) { return Category(c) == UTF8PROC_CATEGORY_LL; }

// Decimal digits of any script count, so a true answer does not mean '0' to '9'.
bool IsDigit(char32_t c) { return Category(c) == UTF8PROC_CATEGORY_ND; }

// The plain space is the only space accepted; controls, format characters, private use and
// unassigned code points fall to the default.
bool IsPrint(char32_t c) {
  if (c == 0x20) return true;
  switch (Category(c)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

// Empty text passes. A sequence that does not decode fails on r.valid, whatever r.cp holds.
bool IsPrintText(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const Rune r = DecodeRune(s, i);
    if (!r.valid || !IsPrint(r.cp)) return false;
    i += r.size;
  }
  return true;
}

bool IsWhiteSpace(char32_t c) {
  // utf8proc carries no White_Space property; the list is short and stable.
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // U+200B, the zero-width space, lies just past this range and is not white space.
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Adds the four separator controls U+001C to U+001F, which lack the White_Space property.
bool IsSpace(char32_t c) { return IsWhiteSpace(c) || (c >= 0x1C && c <= 0x1F); }

// A run of separators yields no empty fields: with a comma as separator, ",a,,b" gives "a" and
// "b". While start is npos no field is open.
std::vector<std::string_view> FieldsFunc(std::string_view s, bool (*sep)(char32_t)) {
  std::vector<std::string_view> out;
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    // Invalid bytes never separate; they stay part of a field.
    const bool separates = r.valid && sep(r.cp);
    if (separates && start != std::string_view::npos) {
      out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!separates && start == std::string_view::npos) {
      start = i;
    }
    i += r.size;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::string_view TrimRunes(std::string_view s, bool (*drop)(char32_t)) {
  // begin at s.size() means nothing kept so far. For " ab " with spaces dropped, begin becomes 1
  // and end finishes at 3; dropped runes between kept ones remain.
  size_t begin = s.size();
  size_t end = 0;
  for (size_t i = 0; i < s.size();) {
    const Rune r = DecodeRune(s, i);
    if (!drop(r.cp)) {
      if (begin == s.size()) begin = i;
      end = i + r.size;
    }
    i += r.size;
  }
  if (begin == s.size()) return s.substr(0, 0);
  return s.substr(begin, end - begin);
}

bool IsCyrillic(char32_t c) {
  // The Cyrillic ranges of the Unicode script data (utf8proc has none); U+0485 and U+0486 are
  // Inherited.
  static constexpr struct {
    char32_t lo, hi;
  } kRanges[] = {
      {0x0400, 0x0484}, {0x0487, 0x052F}, {0x1C80, 0x1C88}, {0x1D2B, 0x1D2B},   {0x1D78, 0x1D78},
      {0x2DE0, 0x2DFF}, {0xA640, 0xA69F}, {0xFE2E, 0xFE2F}, {0x1E030, 0x1E06D}, {0x1E08F, 0x1E08F},
  };
  for (const auto& r : kRanges) {
    if (c >= r.lo && c <= r.hi) return true;
  }
  return false;
}

// Both directions are needed: final and ordinary sigma share only their upper case, the Kelvin
// sign and "k" only their lower case.
bool EqualFoldRune(char32_t a, char32_t b) {
  return a == b || ToLower(a) == ToLower(b) || ToUpper(a) == ToUpper(b);
}

// Each text has its own index because equal runes may differ in length: the Kelvin sign takes
// three bytes, "k" one.
bool EqualFoldText(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const Rune ra = DecodeRune(a, i), rb = DecodeRune(b, j);
    if (!EqualFoldRune(ra.cp, rb.cp)) return false;
    i += ra.size;
    j += rb.size;
  }
  // Both must be used up, so a mere prefix is not equal.
  return i == a.size() && j == b.size();
}

}  // namespace kavro::base
