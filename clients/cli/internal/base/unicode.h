// Unicode character classes, simple case mapping and NFC normalisation over utf8proc.
//
// A character is a code point; every byte of an invalid UTF-8 sequence reads as U+FFFD
// (base/utf8.h), and texts rebuilt here carry U+FFFD in its place.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kavro::base {

// NFC returns s in Unicode normal form C; invalid bytes are first replaced by U+FFFD, so it
// never fails.
std::string NFC(std::string_view s);

// ToLower and ToUpper map one code point by the simple (one-to-one) case mapping; characters
// without a mapping come back unchanged.
char32_t ToLower(char32_t c);
char32_t ToUpper(char32_t c);

// ToLowerText and ToUpperText map every character of s with ToLower/ToUpper; invalid bytes
// become U+FFFD.
std::string ToLowerText(std::string_view s);
std::string ToUpperText(std::string_view s);

// IsLetter: general category L (Lu, Ll, Lt, Lm, Lo).
bool IsLetter(char32_t c);
// IsUpper: category Lu. IsLower: category Ll.
bool IsUpper(char32_t c);
bool IsLower(char32_t c);
// IsDigit: category Nd (decimal digits of every script).
bool IsDigit(char32_t c);
// IsPrint: categories L, M, N, P and S, and U+0020 (so U+00A0 and U+200B are not printable).
bool IsPrint(char32_t c);
// IsPrintText reports whether s is valid UTF-8 made only of IsPrint characters: text that a
// terminal shows as it is, with no line break, control or direction override in it.
bool IsPrintText(std::string_view s);

// IsWhiteSpace: the White_Space property (tab to carriage return, space, U+0085, U+00A0, U+1680,
// U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool IsWhiteSpace(char32_t c);
// IsSpace: IsWhiteSpace plus the separators U+001C to U+001F.
bool IsSpace(char32_t c);

// TrimRunes drops the leading and trailing characters of s for which drop(c) holds; an invalid
// byte is tested as U+FFFD.
std::string_view TrimRunes(std::string_view s, bool (*drop)(char32_t));
// TrimWhiteSpace trims White_Space characters; TrimSpaceRunes also the separators U+001C to
// U+001F.
inline std::string_view TrimWhiteSpace(std::string_view s) { return TrimRunes(s, IsWhiteSpace); }
inline std::string_view TrimSpaceRunes(std::string_view s) { return TrimRunes(s, IsSpace); }

// FieldsFunc returns the maximal runs of characters of s for which sep is false, in order, as
// views into s; an invalid byte is never a separator.
std::vector<std::string_view> FieldsFunc(std::string_view s, bool (*sep)(char32_t));

// IsCyrillic: the character belongs to the Cyrillic script (not the Inherited combining marks
// that Cyrillic text may carry).
bool IsCyrillic(char32_t c);

// EqualFoldRune reports whether a and b are equal under simple case folding: equal, or equal
// lower forms, or equal upper forms.
bool EqualFoldRune(char32_t a, char32_t b);
// EqualFoldText compares two texts character by character with EqualFoldRune; an invalid byte
// reads as U+FFFD.
bool EqualFoldText(std::string_view a, std::string_view b);

}  // namespace kavro::base
