/*
 * Holds a TOML text as a vector of lines: Parse splits it, the edits erase, insert or replace
 * whole lines, and String joins them again. Table and RemoveTree learn the structure from Scan,
 * and the other edits reach it through Table. Scan runs afresh at each lookup, because an edit
 * shifts the line indexes: a TableSpan or KeyLine result holds only until lines_ changes. The key
 * readers share a cursor that each moves past what it consumed, and they return components without
 * their quotes, so different spellings of one header compare equal.
 */
#include "tomledit/tomledit.h"

#include <algorithm>

#include "base/strings.h"
#include "base/utf8.h"

namespace kavro::tomledit {

namespace {

bool IsBlank(std::string_view line) { return base::TrimSpace(line).empty(); }

bool IsBareKeyChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

bool IsBareKey(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), IsBareKeyChar);
}

// Count is the number of non-overlapping occurrences of pattern in s.
size_t Count(std::string_view s, std::string_view pattern) {
  // The search resumes after each match, so six quotes in a row count as two `"""`, not four.
  size_t n = 0;
  for (size_t at = s.find(pattern); at != std::string_view::npos;
       at = s.find(pattern, at + pattern.size())) {
    ++n;
  }
  return n;
}

void SkipBlanks(std::string_view s, size_t& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
}

// ReadComponent reads one key component starting at s[i] and leaves i after it.
std::optional<std::string> ReadComponent(std::string_view s, size_t& i) {
  // The caller must ensure i < s.size(), as ReadPath does. On nullopt i may already have moved, so
  // the position is of use only after a success.
  std::string out;
  if (s[i] == '"') {
    for (++i; i < s.size(); ++i) {
      if (s[i] == '"') {
        ++i;
        return out;
      }
      // The character after a backslash is taken as it is, so an escaped quote does not close the
      // component: `"b\"c"` gives b"c.
      if (s[i] == '\\' && i + 1 < s.size()) ++i;
      out += s[i];
    }
    return std::nullopt;
  }
  if (s[i] == '\'') {
    // A single-quoted key has no escapes in TOML, so the next quote ends it.
    size_t close = s.find('\'', i + 1);
    if (close == std::string_view::npos) return std::nullopt;
    out = s.substr(i + 1, close - i - 1);
    i = close + 1;
    return out;
  }
  while (i < s.size() && IsBareKeyChar(s[i])) out += s[i++];
  // An empty bare component is refused, which rejects `a.]`; a quoted empty one is a valid key and
  // has returned above.
  if (out.empty()) return std::nullopt;
  return out;
}

// ReadPath reads a dotted key starting at s[i] (blanks around the dots allowed) and leaves i
// after its last component.
std::optional<Path> ReadPath(std::string_view s, size_t& i) {
  Path path;
  while (true) {
    SkipBlanks(s, i);
    // Guards the s[i] in ReadComponent, and makes a text that ends after a dot fail.
    if (i == s.size()) return std::nullopt;
    std::optional<std::string> component = ReadComponent(s, i);
    if (!component) return std::nullopt;
    path.push_back(std::move(*component));
    SkipBlanks(s, i);
    if (i < s.size() && s[i] == '.') {
      ++i;
      continue;
    }
    return path;
  }
}

// ParseKey reads the key path of a header from the text after its opening bracket(s); closing is
// "]" or "]]". After the closing brackets only a comment may follow.
std::optional<Path> ParseKey(std::string_view s, std::string_view closing) {
  size_t i = 0;
  std::optional<Path> path = ReadPath(s, i);
  // ReadPath has skipped the blanks after the key, so the bracket must stand exactly at i. For
  // `[a]]` the first bracket matches "]", the second is left in rest and the header is refused.
  if (!path || s.substr(i, closing.size()) != closing) return std::nullopt;
  std::string_view rest = base::TrimSpace(s.substr(i + closing.size()));
  if (!rest.empty() && rest.front() != '#') return std::nullopt;
  return path;
}

// KeyOfLine is the dotted key of a key line ("a.b = 1" gives a, b), or nullopt for any other
// line.
std::optional<Path> KeyOfLine(std::string_view line) {
  size_t i = 0;
  std::optional<Path> key = ReadPath(line, i);
  // A comment line fails in ReadPath, as '#' starts no component; a line without '=' after the key
  // fails here.
  if (!key || i == line.size() || line[i] != '=') return std::nullopt;
  return key;
}

// StartsWith reports whether path begins with the components of prefix.
bool StartsWith(const Path& path, const Path& prefix) {
  // Equal paths count as a match, and an empty prefix matches any path. The size test comes first
  // so that std::equal does not read beyond path.
  return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

}  // namespace

Doc Parse(std::string_view text) {
  Doc doc;
  // The final newline is cut off before the split so that it does not yield an extra empty line;
  // final_ remembers it for String. "a\n\n" becomes the lines "a" and "".
  doc.final_ = text.empty() || text.back() == '\n';
  if (doc.final_ && !text.empty()) text.remove_suffix(1);
  if (!text.empty()) doc.lines_ = base::Split(text, "\n");
  return doc;
}

std::string Doc::String() const {
  if (lines_.empty()) return "";
  std::string out = base::JoinStrings(lines_, "\n");
  if (final_) out += '\n';
  return out;
}

Doc::Layout Doc::Scan() const {
  Layout layout{.in_string = std::vector<bool>(lines_.size(), false)};
  // The delimiter of the multi-line string the current line lies in; empty outside one.
  std::string_view in_string;
  for (size_t i = 0; i < lines_.size(); ++i) {
    std::string_view line = base::TrimSpace(lines_[i]);
    if (!in_string.empty()) {
      layout.in_string[i] = true;
      // An odd number of delimiters ends the string, while an even number closes and reopens it,
      // or is none. The closing line still counts as inside; the opening line does not, so its key
      // can be found.
      if (Count(line, in_string) % 2 == 1) in_string = {};
      continue;
    }
    if (line.starts_with("[")) {
      const bool array = line.starts_with("[[");
      // A bracket line that ParseKey refuses, such as `["a"],` in an array over several lines,
      // adds no header and so ends no table.
      std::optional<Path> name =
          array ? ParseKey(line.substr(2), "]]") : ParseKey(line.substr(1), "]");
      if (name) layout.headers.push_back({i, std::move(*name), array});
      continue;
    }
    // An opening and a closing delimiter on one line make two, an even count, so the next line is
    // outside again.
    if (Count(line, R"(""")") % 2 == 1) {
      in_string = R"(""")";
    } else if (Count(line, "'''") % 2 == 1) {
      in_string = "'''";
    }
  }
  return layout;
}

std::optional<TableSpan> Doc::Table(const Path& path) const {
  const std::vector<Header> headers = Scan().headers;
  for (size_t h = 0; h < headers.size(); ++h) {
    // An array of tables is no match here, but its header still ends the table before it, since
    // the end is taken from the next header of either kind.
    if (headers[h].array || headers[h].name != path) continue;
    const size_t header = headers[h].line;
    size_t end = h + 1 < headers.size() ? headers[h + 1].line : lines_.size();
    while (end > header + 1 && IsBlank(lines_[end - 1])) --end;
    return TableSpan{header, end};
  }
  return std::nullopt;
}

void Doc::AppendBlock(const std::vector<std::string>& block) {
  while (!lines_.empty() && IsBlank(lines_.back())) lines_.pop_back();
  // The separating line is added only when text is left above, so a block in an empty document
  // starts on its first line.
  if (!lines_.empty()) lines_.emplace_back();
  lines_.insert(lines_.end(), block.begin(), block.end());
  final_ = true;
}

void Doc::SetTable(const Path& path, const std::vector<std::string>& body) {
  if (std::optional<TableSpan> span = Table(path)) {
    // Erasing moves the lines after the body up to header + 1, so the new body goes in at the same
    // index, ahead of the kept blank lines.
    lines_.erase(lines_.begin() + span->header + 1, lines_.begin() + span->end);
    lines_.insert(lines_.begin() + span->header + 1, body.begin(), body.end());
    return;
  }
  std::vector<std::string> block{"[" + FormatKey(path) + "]"};
  block.insert(block.end(), body.begin(), body.end());
  AppendBlock(block);
}

bool Doc::RemoveTable(const Path& path) {
  std::optional<TableSpan> span = Table(path);
  if (!span) return false;
  // The span leaves out the blank lines after the body; taking them too keeps them from adding to
  // those above the header. final_ is untouched, so a missing final newline stays missing.
  size_t end = span->end;
  while (end < lines_.size() && IsBlank(lines_[end])) ++end;
  lines_.erase(lines_.begin() + span->header, lines_.begin() + end);
  while (!lines_.empty() && IsBlank(lines_.back())) lines_.pop_back();
  return true;
}

bool Doc::RemoveTree(const Path& path) {
  const Layout layout = Scan();
  // Lines are only marked at first and dropped at the end, so the indexes in layout stay right
  // during the walk.
  std::vector<bool> drop(lines_.size(), false);
  // The lines before the first header belong to the root table, whose path is empty.
  Header section{0, {}, false};
  // Each round handles the section before header h, and the extra last round the one that runs to
  // the end of the text: two headers make three sections.
  for (size_t h = 0; h <= layout.headers.size(); ++h) {
    const size_t end = h < layout.headers.size() ? layout.headers[h].line : lines_.size();
    if (StartsWith(section.name, path)) {
      std::fill(drop.begin() + section.line, drop.begin() + end, true);
    } else if (!section.array && StartsWith(path, section.name)) {
      for (size_t i = section.line; i < end; ++i) {
        if (layout.in_string[i]) continue;
        std::optional<Path> key = KeyOfLine(base::TrimSpace(lines_[i]));
        if (!key) continue;
        Path full = section.name;
        full.insert(full.end(), key->begin(), key->end());
        // For path a.b.c, the line `c.d = 1` in [a.b] gives a.b.c.d and goes; `b = 1` in [a] gives
        // a.b, which is shorter than path, and stays.
        if (StartsWith(full, path)) drop[i] = true;
      }
    }
    if (h < layout.headers.size()) section = layout.headers[h];
  }
  // Returning before the trim below keeps the blank lines at the end when nothing matched.
  if (std::find(drop.begin(), drop.end(), true) == drop.end()) return false;
  std::vector<std::string> kept;
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (!drop[i]) kept.push_back(std::move(lines_[i]));
  }
  lines_ = std::move(kept);
  while (!lines_.empty() && IsBlank(lines_.back())) lines_.pop_back();
  return true;
}

std::optional<size_t> Doc::KeyLine(const Path& path, std::string_view key) const {
  std::optional<TableSpan> span = Table(path);
  if (!span) return std::nullopt;
  // The name is compared as text up to the first '=', in its bare and two quoted forms. So
  // `hooks.x = 1` is not the key hooks, and neither is `# hooks = 1`.
  const std::string double_quoted = "\"" + std::string(key) + "\"";
  const std::string single_quoted = "'" + std::string(key) + "'";
  for (size_t i = span->header + 1; i < span->end; ++i) {
    std::string_view line = base::TrimSpace(lines_[i]);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = base::TrimSpace(line.substr(0, eq));
    if (name == key || name == double_quoted || name == single_quoted) return i;
  }
  return std::nullopt;
}

bool Doc::SetKey(const Path& path, std::string_view key, std::string_view value) {
  std::string line = std::string(key) + " = " + std::string(value);
  if (std::optional<size_t> at = KeyLine(path, key)) {
    // Indentation and a carriage return do not count as a difference, so such a line is kept as it
    // is.
    if (base::TrimSpace(lines_[*at]) == line) return false;
    lines_[*at] = std::move(line);
    return true;
  }
  if (std::optional<TableSpan> span = Table(path)) {
    lines_.insert(lines_.begin() + span->header + 1, std::move(line));
    return true;
  }
  AppendBlock({"[" + FormatKey(path) + "]", std::move(line)});
  return true;
}

bool Doc::RemoveKey(const Path& path, std::string_view key, bool drop_empty_table) {
  std::optional<size_t> at = KeyLine(path, key);
  if (!at) return false;
  lines_.erase(lines_.begin() + *at);
  if (!drop_empty_table) return true;
  // The erase made the old span stale. The table is still found, because its header stands above
  // the erased line. An empty body also passes the test below.
  std::optional<TableSpan> span = Table(path);
  const bool only_comments = std::all_of(lines_.begin() + span->header + 1,
                                         lines_.begin() + span->end, [](const std::string& l) {
                                           std::string_view t = base::TrimSpace(l);
                                           return t.empty() || t.front() == '#';
                                         });
  if (only_comments) RemoveTable(path);
  return true;
}

std::string FormatKey(const Path& path) {
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    if (i > 0) out += '.';
    // An empty component is not bare, so it is written as "".
    out += IsBareKey(path[i]) ? path[i] : Quote(path[i]);
  }
  return out;
}

std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const base::Rune r = base::DecodeRune(s, i);
    i += r.size;
    if (!r.valid) {
      base::AppendRune(out, base::kReplacementChar);
    } else if (r.cp == '"') {
      out += "\\\"";
    } else if (r.cp == '\\') {
      out += "\\\\";
    } else if (r.cp == '\n') {
      out += "\\n";
    } else if (r.cp == '\t') {
      out += "\\t";
    } else if (r.cp < 0x20 || r.cp == 0x7f) {
      out += "\\u00";
      out += kHex[r.cp >> 4];
      out += kHex[r.cp & 0xf];
    } else {
      base::AppendRune(out, r.cp);
    }
  }
  out += '"';
  return out;
}

std::string Array(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += Quote(items[i]);
  }
  out += ']';
  return out;
}

}  // namespace kavro::tomledit
