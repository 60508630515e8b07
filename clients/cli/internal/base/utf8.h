// UTF-8 walking where every byte of an invalid sequence (overlong form, surrogate, value above
// U+10FFFF, truncated sequence) counts as one character, U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kavro::base {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct Rune {
  char32_t cp;   // the code point; kReplacementChar for an invalid byte
  size_t size;   // bytes consumed: 1 to 4
  bool valid;    // false when the byte did not start a valid sequence
};

// DecodeRune reads the character that starts at s[i]; i must be below s.size().
Rune DecodeRune(std::string_view s, size_t i);

// RuneCount is the number of characters of s.
size_t RuneCount(std::string_view s);

// UTF16Length is the number of UTF-16 code units of s (an invalid byte counts one).
size_t UTF16Length(std::string_view s);

bool IsValidUTF8(std::string_view s);

// ToValidUTF8 replaces each byte of an invalid sequence with U+FFFD (EF BF BD).
std::string ToValidUTF8(std::string_view s);

// AppendRune appends the UTF-8 form of cp (U+FFFD for a surrogate or a value above U+10FFFF).
void AppendRune(std::string& out, char32_t cp);

// TruncateRunes returns the first n characters of s (whole sequences, invalid bytes kept as is).
std::string_view TruncateRunes(std::string_view s, size_t n);

}  // namespace kavro::base
