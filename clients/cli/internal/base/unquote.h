// Reading double-quoted text with C-style backslash escapes, as note headers and repository
// settings write it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kavro::base {

// Unquote reads `quoted`, which must begin and end with a double quote, and resolves the escapes
// \a \b \f \n \r \t \v \\ \" , \ooo (three octal digits, at most \377), \xhh, \uhhhh and
// \Uhhhhhhhh. \ooo and \xhh give one raw byte; \u and \U give the UTF-8 form of a code point,
// which must not be a surrogate or above U+10FFFF. A byte of invalid UTF-8 written directly in
// the text becomes U+FFFD. Fails on any other escape (\' included), an unescaped double quote or
// line feed inside, or missing quotes.
Result<std::string> Unquote(std::string_view quoted);

}  // namespace kavro::base
