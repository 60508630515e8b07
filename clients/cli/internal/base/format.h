// printf-style formatting over a small set of argument types, for catalog texts and messages.
//
// Verbs: %s (text), %d (integer), %v (the default form of any argument), %q (a quoted text, see
// Quote), %f (a number, usually as %.1f) and %% (a percent sign). Flags "-" (pad on the right),
// "0" (pad integers and numbers with zeros), "+" and " " (sign of numbers); a width pads by code
// points; a precision limits %s and %q to that many characters and sets the digits of %f.
// %v writes an Error as its message, a list as [a b], null as <nil> and a double in its shortest
// form (with an exponent of two digits or more below 1e-4 or from 1e6: 1e+06, 2.5e-05). A JSON
// value prints as the matching plain argument would, its arrays as [a b] and its objects as
// map[k:v ...] sorted by name.
// Mismatches are written into the text, never thrown: %!d(string=x), %!s(MISSING),
// %!(EXTRA int=1), %!(NOVERB).
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kavro::base {

// A JSON value to format; it is referred to, not copied, so it must outlive the formatting call.
struct JsonArg {
  const json::Value* value;
};

class FormatArg {
 public:
  using Value = std::variant<std::monostate, std::string, int64_t, double, bool, Error,
                             std::vector<std::string>, JsonArg>;

  FormatArg(std::nullptr_t) {}
  FormatArg(const char* s) : value_(std::string(s)) {}
  FormatArg(std::string_view s) : value_(std::string(s)) {}
  FormatArg(const std::string& s) : value_(s) {}
  FormatArg(std::string&& s) : value_(std::move(s)) {}
  template <std::integral T>
  requires(!std::same_as<T, bool>) FormatArg(T v) : value_(static_cast<int64_t>(v)) {}
  FormatArg(bool b) : value_(b) {}
  FormatArg(double d) : value_(d) {}
  FormatArg(const Error& e) : value_(e) {}
  FormatArg(std::vector<std::string> list) : value_(std::move(list)) {}
  FormatArg(const json::Value& v) : value_(JsonArg{&v}) {}

  const Value& value() const { return value_; }

 private:
  Value value_;
};

// Format fills format with args. With no arguments the format comes back unchanged, so a "%" in a
// text without arguments stays as it is.
std::string Format(std::string_view format, std::initializer_list<FormatArg> args);
std::string FormatList(std::string_view format, const std::vector<FormatArg>& args);

// Sprintf is Format with the arguments given one by one.
template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  return Format(format, {FormatArg(args)...});
}

// Quote returns s in double quotes: \" and \\ escaped; \a \b \f \n \r \t \v; other control
// characters, DEL and each byte of invalid UTF-8 as \xhh; other characters that are not printable
// (printable: letters, marks, numbers, punctuation, symbols and U+0020) as \uhhhh or \Uhhhhhhhh.
// Hex digits are lower case.
std::string Quote(std::string_view s);

}  // namespace kavro::base
