/*
 * Reads a Markdown list of links into an Index in one pass over the normalized text. Headings set
 * the section for the entries after them, and each link target is reduced to a slug that
 * identifies its entry. The first entry with a slug is kept and later ones are only reported as
 * duplicates; other non-blank lines are counted as unparsed. The matched pieces point into the
 * local text, so entries store their own strings.
 */
#include <charconv>
#include <optional>
#include <set>

#include "base/path.h"
#include "base/unicode.h"
#include "memfmt/internal.h"
#include "memfmt/memfmt.h"

namespace kavro::memfmt {

namespace {

// Needs whitespace after the hashes, so "#tag" is no heading; closing hashes are left out, so "##
// Work ##" gives "Work".
const RE2& HeadingPattern() {
  static const RE2 re(R"(^\s{0,3}(#{1,6})\s+(.*?)\s*#*\s*$)", internal::BytePatternOptions());
  return re;
}

// The separator before the hook is optional: "- [Tabs](tabs.md): use spaces" gives "Tabs",
// "tabs.md" and "use spaces".
const RE2& EntryPattern() {
  static const RE2 re(
      R"(^\s*[-*+]\s+\[(.+?)\]\(\s*<?([^)\s>]+)>?\s*\)\s*(?:(?:—|–|-{1,2}|:)\s*)?(.*)$)",
      internal::BytePatternOptions());
  return re;
}

// PercentDecode decodes every %hh of a path segment ("+" stays); nothing when a "%" is not
// followed by two hexadecimal digits.
std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    unsigned byte = 0;
    const char* end = s.data() + i + 3;
    const auto [stop, err] = std::from_chars(s.data() + i + 1, end, byte, 16);
    // from_chars stops at the first non-hexadecimal character, so "%2g" parses one digit and is
    // caught only by comparing stop with end.
    if (err != std::errc() || stop != end) return std::nullopt;
    out.push_back(static_cast<char>(byte));
    i += 2;
  }
  return out;
}

// SlugOfTarget is the slug a link target points to; nothing when it names no note.
std::optional<std::string> SlugOfTarget(std::string_view target) {
  // The fragment is cut before decoding, so an encoded "%23" remains part of the file name.
  target = target.substr(0, target.find('#'));
  std::string decoded = PercentDecode(target).value_or(std::string(target));
  if (decoded.find("://") != std::string::npos) return std::nullopt;
  for (char& c : decoded) {
    if (c == '\\') c = '/';
  }
  std::string slug = SlugFromFile(base::path::Base(decoded));
  if (slug.empty()) return std::nullopt;
  return slug;
}

}  // namespace

Index ParseIndex(std::string_view data) {
  const std::string text = Normalize(data);
  Index index;
  std::set<std::string, std::less<>> slugs;
  std::set<std::string, std::less<>> sections;
  std::string section;
  int num = 0;
  size_t start = 0;
  while (start <= text.size()) {
    size_t lf = text.find('\n', start);
    if (lf == std::string::npos) lf = text.size();
    const std::string_view line = std::string_view(text).substr(start, lf - start);
    start = lf + 1;
    ++num;
    if (base::TrimWhiteSpace(line).empty()) continue;
    re2::StringPiece line_piece(line.data(), line.size());
    re2::StringPiece hashes, heading;
    if (RE2::PartialMatch(line_piece, HeadingPattern(), &hashes, &heading)) {
      // A level-one heading clears the section instead of naming one.
      section = hashes.size() == 1
                    ? std::string()
                    : std::string(base::TrimWhiteSpace({heading.data(), heading.size()}));
      continue;
    }
    re2::StringPiece title, target, hook;
    if (!RE2::PartialMatch(line_piece, EntryPattern(), &title, &target, &hook)) {
      ++index.unparsed;
      continue;
    }
    const std::string_view target_text(target.data(), target.size());
    std::optional<std::string> slug = SlugOfTarget(target_text);
    if (!slug) {
      ++index.unparsed;
      continue;
    }
    if (slugs.contains(*slug)) {
      index.duplicates.push_back(std::move(*slug));
      continue;
    }
    slugs.insert(*slug);
    // Sections are recorded at their first kept entry, so a heading with none is not listed.
    if (!section.empty() && sections.insert(section).second) index.sections.push_back(section);
    IndexEntry entry;
    entry.slug = std::move(*slug);
    // Kept as written in the link, with any fragment and percent escapes.
    entry.file = std::string(target_text);
    entry.title = std::string(base::TrimWhiteSpace({title.data(), title.size()}));
    entry.hook = std::string(base::TrimWhiteSpace({hook.data(), hook.size()}));
    entry.section = section;
    // Zero-based among kept entries, whereas line is one-based and counts every line.
    entry.position = static_cast<int>(index.entries.size());
    entry.line = num;
    index.entries.push_back(std::move(entry));
  }
  return index;
}

}  // namespace kavro::memfmt
