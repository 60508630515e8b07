#include "memfmt/memfmt.h"

#include "base/path.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "memfmt/internal.h"

namespace kavro::memfmt {

namespace internal {

RE2::Options BytePatternOptions() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  return options;
}

std::string_view Trim(std::string_view s) {
  size_t start = s.size();
  size_t end = 0;
  for (size_t i = 0; i < s.size();) {
    const base::Rune r = base::DecodeRune(s, i);
    if (!base::IsWhiteSpace(r.cp)) {
      if (start == s.size()) start = i;
      end = i + r.size;
    }
    i += r.size;
  }
  if (start == s.size()) return s.substr(0, 0);
  return s.substr(start, end - start);
}

}  // namespace internal

std::string SlugFromFile(std::string_view name) {
  std::string base = base::path::Base(name);
  const size_t dot = base.rfind('.');
  if (dot != std::string::npos && base.size() - dot == 3 &&
      base::HasPrefixFold(std::string_view(base).substr(dot), ".md")) {
    base.resize(dot);
  }
  return base;
}

std::string Normalize(std::string_view data) {
  if (data.starts_with("\xEF\xBB\xBF")) data.remove_prefix(3);
  std::string out;
  out.reserve(data.size());
  for (size_t i = 0; i < data.size(); ++i) {
    if (data[i] == '\r' && i + 1 < data.size() && data[i + 1] == '\n') continue;
    out.push_back(data[i]);
  }
  return out;
}

}  // namespace kavro::memfmt
