/*
 * Escapes and unescapes URL text byte by byte and converts between query strings and a sorted
 * multimap of values. One pair of routines serves queries and path segments, with a mode deciding
 * how blanks, "+" and a few marks are treated. Parsing splits before it unescapes and encoding
 * escapes before it joins, so separators inside names and values survive a round trip.
 */
#include "web/url.h"

#include "base/strings.h"

namespace kavro::web {

namespace {

enum class Mode { kQuery, kPathSegment };

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

bool KeptInPathSegment(unsigned char c) {
  return c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@';
}

std::string Escape(std::string_view s, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The byte must be unsigned: a negative char would make the index c >> 4 negative. 0xC3 gives
  // the digits 12 and 3, written "%C3".
  for (unsigned char c : s) {
    if (Unreserved(c) || (mode == Mode::kPathSegment && KeptInPathSegment(c))) {
      out += static_cast<char>(c);
    } else if (c == ' ' && mode == Mode::kQuery) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

base::Result<std::string> Unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // A digit beyond the end counts as invalid, so "%" and "%4" fail like "%zz" does.
      const int hi = i + 1 < s.size() ? base::HexDigitValue(s[i + 1]) : -1;
      const int lo = i + 2 < s.size() ? base::HexDigitValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        return base::Fail("invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"");
      }
      out += static_cast<char>(hi << 4 | lo);
      // Skips both digits, and the loop step passes the "%". Decoded bytes are not looked at
      // again, so "%2541" becomes "%41" and not "A".
      i += 2;
    } else if (c == '+' && mode == Mode::kQuery) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// All returns a reference, so a missing name needs an empty list that outlives the call.
const std::vector<std::string> kNoValues;

}  // namespace

std::string QueryEscape(std::string_view s) { return Escape(s, Mode::kQuery); }
std::string PathEscape(std::string_view s) { return Escape(s, Mode::kPathSegment); }
base::Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, Mode::kQuery); }
base::Result<std::string> PathUnescape(std::string_view s) {
  return Unescape(s, Mode::kPathSegment);
}

void Values::Add(const std::string& name, std::string value) {
  values_[name].push_back(std::move(value));
}

void Values::Set(const std::string& name, std::string value) { values_[name] = {std::move(value)}; }

std::string Values::Get(const std::string& name) const {
  auto it = values_.find(name);
  return it == values_.end() || it->second.empty() ? "" : it->second.front();
}

const std::vector<std::string>& Values::All(const std::string& name) const {
  auto it = values_.find(name);
  return it == values_.end() ? kNoValues : it->second;
}

std::string Values::Encode() const {
  std::string out;
  for (const auto& [name, values] : values_) {
    for (const std::string& v : values) {
      // Even an empty name with an empty value writes "=", so out is empty only before the first
      // pair.
      if (!out.empty()) out += '&';
      out += QueryEscape(name);
      out += '=';
      out += QueryEscape(v);
    }
  }
  return out;
}

ParsedQuery ParseQuery(std::string_view query) {
  ParsedQuery out;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    // Tested on the raw text, so an escaped "%3B" is accepted. The whole piece up to the next "&"
    // is dropped: "a=1;b=2&c=3" keeps only c.
    if (pair.find(';') != std::string_view::npos) {
      if (out.error.empty()) out.error = "invalid semicolon separator in query";
      continue;
    }
    // Only the first "=" splits, so "a=b=c" has the value "b=c".
    const size_t eq = pair.find('=');
    auto name = QueryUnescape(pair.substr(0, eq));
    auto value = QueryUnescape(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (!name || !value) {
      // When both halves are bad, the name's error is the one kept.
      if (out.error.empty()) out.error = (!name ? name.error() : value.error()).message;
      continue;
    }
    out.values.Add(*name, std::move(*value));
  }
  return out;
}

}  // namespace kavro::web
