/*
 * Turns paths into slugs and raw bytes into LF-only lines, and supplies the regex options; no
 * state is kept between calls.
 */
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

}  // namespace internal

std::string SlugFromFile(std::string_view name) {
  std::string base = base::path::Base(name);
  const size_t dot = base.rfind('.');
  // The extension is exactly three bytes, so "x.mdx" stays whole, while ".md" alone leaves an
  // empty slug.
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
    // One pass, not repeated: "c\r\r\n" becomes "c\r\n", which still holds a CR LF.
    if (data[i] == '\r' && i + 1 < data.size() && data[i + 1] == '\n') continue;
    out.push_back(data[i]);
  }
  return out;
}

}  // namespace kavro::memfmt
