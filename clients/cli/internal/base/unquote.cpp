/*
 * Turns a double-quoted literal into the bytes it stands for. Unquote strips the outer quotes and
 * walks the inside once, handing each backslash to ReadEscape, which appends the value and returns
 * the position to continue from. Other characters go through DecodeRune, so malformed input bytes
 * are replaced while well-formed sequences are copied. The first error ends the walk and the
 * partial output is dropped.
 */
#include "base/unquote.h"

#include "base/strings.h"
#include "base/utf8.h"

namespace kavro::base {

namespace {

// ReadHex reads exactly n hexadecimal digits of s starting at i.
bool ReadHex(std::string_view s, size_t i, size_t n, uint32_t& out) {
  // The length is checked before any digit is read, and out is written only after all n digits
  // have passed, so a failure leaves it untouched.
  if (i + n > s.size()) return false;
  uint32_t v = 0;
  for (size_t k = i; k < i + n; ++k) {
    const int d = HexDigitValue(s[k]);
    if (d < 0) return false;
    // Callers ask for at most 8 digits, which fill 32 bits exactly, so v cannot overflow. For "e9"
    // it goes 14, then 14 * 16 + 9 = 233.
    v = v * 16 + static_cast<uint32_t>(d);
  }
  out = v;
  return true;
}

char SimpleEscape(char c) {
  switch (c) {
    case 'a':
      return '\a';
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    case 'v':
      return '\v';
    case '\\':
      return '\\';
    case '"':
      return '"';
    default:
      return 0;
  }
}

// ReadEscape resolves the escape whose backslash is at s[i], appends its value to out and returns
// the position after it.
Result<size_t> ReadEscape(std::string_view s, size_t i, std::string& out) {
  if (i + 1 >= s.size()) return Fail("unquote: escape at the end of the text");
  const char c = s[i + 1];
  if (const char simple = SimpleEscape(c)) {
    out.push_back(simple);
    return i + 2;
  }
  uint32_t v = 0;
  switch (c) {
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7': {
      // The escape takes four bytes, the backslash and exactly three digits, so \12 at the end of
      // the text fails here.
      if (i + 4 > s.size()) return Fail("unquote: short octal escape");
      for (size_t k = i + 1; k < i + 4; ++k) {
        if (s[k] < '0' || s[k] > '7') return Fail("unquote: invalid octal escape");
        v = v * 8 + static_cast<uint32_t>(s[k] - '0');
      }
      // Three octal digits reach 511, but the result must fit one byte: \377 is 3 * 64 + 7 * 8 + 7
      // = 255 and passes, \400 is 256 and fails.
      if (v > 0xFF) return Fail("unquote: octal escape above \\377");
      out.push_back(static_cast<char>(v));
      return i + 4;
    }
    case 'x':
      if (!ReadHex(s, i + 2, 2, v)) return Fail("unquote: invalid \\x escape");
      // The byte is appended raw, not encoded as a code point, so \xff gives the single byte 0xFF
      // and the result need not be valid UTF-8.
      out.push_back(static_cast<char>(v));
      return i + 4;
    case 'u':
    case 'U': {
      const size_t n = c == 'u' ? 4 : 8;
      if (!ReadHex(s, i + 2, n, v)) return Fail(std::string("unquote: invalid \\") + c + " escape");
      // AppendRune would silently turn such a value into U+FFFD, so it has to be refused before
      // the call.
      if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
        return Fail(std::string("unquote: \\") + c + " escape is not a valid code point");
      }
      AppendRune(out, v);
      return i + 2 + n;
    }
    default:
      return Fail(std::string("unquote: unknown escape \\") + c);
  }
}

}  // namespace

Result<std::string> Unquote(std::string_view quoted) {
  // The size test comes first: front and back need a non-empty view, and a lone quote would
  // otherwise count as both the opening and the closing one.
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') {
    return Fail("unquote: text is not enclosed in double quotes");
  }
  const std::string_view s = quoted.substr(1, quoted.size() - 2);
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    // Testing single bytes is enough here, because a quote, line feed or backslash never occurs
    // inside a multi-byte UTF-8 sequence.
    if (c == '"') return Fail("unquote: unescaped double quote inside the text");
    if (c == '\n') return Fail("unquote: line feed inside the text");
    if (c == '\\') {
      auto next = ReadEscape(s, i, out);
      if (!next) return tl::unexpected(next.error());
      i = *next;
      continue;
    }
    const Rune r = DecodeRune(s, i);
    if (r.valid) {
      out.append(s.substr(i, r.size));
    } else {
      AppendRune(out, kReplacementChar);
    }
    i += r.size;
  }
  return out;
}

}  // namespace kavro::base
