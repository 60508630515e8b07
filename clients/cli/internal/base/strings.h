// Small text helpers that no package owns.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kavro::base {

// TrimSpace drops leading and trailing ASCII white space (" \t\n\v\f\r").
std::string_view TrimSpace(std::string_view s);

// ToLowerASCII lower-cases A-Z only.
std::string ToLowerASCII(std::string_view s);

// Split cuts s at every occurrence of sep; an empty s gives one empty string.
std::vector<std::string> Split(std::string_view s, std::string_view sep);

std::string JoinStrings(const std::vector<std::string>& parts, std::string_view sep);

// HexDigitValue is the value of a hexadecimal digit in either letter case, or -1.
int HexDigitValue(char c);

// HasPrefixFold reports whether s begins with prefix, ignoring ASCII letter case.
bool HasPrefixFold(std::string_view s, std::string_view prefix);

}  // namespace kavro::base
