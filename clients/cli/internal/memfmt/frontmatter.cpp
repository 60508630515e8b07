// The header reader: a small subset of YAML's block syntax in which every scalar stays text.
#include <optional>
#include <utility>

#include "base/unicode.h"
#include "base/unquote.h"
#include "memfmt/internal.h"

namespace kavro::memfmt::internal {

namespace {

constexpr std::string_view kUnexpectedIndent = "unexpected indentation";
constexpr std::string_view kNotKeyValue = "not a \"key: value\" line";

// Nested lists and maps deeper than this stay unread: the reader recurses once per level, and a
// crafted header must not exhaust the stack. Real headers nest a handful of levels.
constexpr int kMaxDepth = 100;

bool IsBlankOrTab(char c) { return c == ' ' || c == '\t'; }

// With carriage_returns false a trailing CR stops the trimming, so SplitFrontMatter does not take
// "---\r" for a marker line.
std::string_view TrimRightBlanks(std::string_view s, bool carriage_returns) {
  while (!s.empty() && (IsBlankOrTab(s.back()) || (carriage_returns && s.back() == '\r'))) {
    s.remove_suffix(1);
  }
  return s;
}

std::string_view TrimLeftBlanks(std::string_view s) {
  while (!s.empty() && IsBlankOrTab(s.front())) s.remove_prefix(1);
  return s;
}

// The text views point into the header given to Parser, so that header must stay alive until Run
// has copied what it needs.
struct FmLine {
  int indent;             // leading blanks and tabs, a tab counting one
  std::string_view text;  // without indentation and trailing blanks, tabs and CRs
  int num;                // 1-based, the line after the opening marker being 1
};

bool IsSkippable(const FmLine& line) { return line.text.empty() || line.text.front() == '#'; }

// The dash must stand alone or be followed by a space: "-x" and "---" are not items.
bool IsListItem(std::string_view text) { return text == "-" || text.starts_with("- "); }

struct KeyValue {
  std::string_view key;
  std::string_view value;
};

// Cuts a line at its key's colon and yields nothing for an empty line, a list item, an unclosed
// quoted key or an empty key.
std::optional<KeyValue> SplitKey(std::string_view text) {
  if (text.empty() || IsListItem(text)) return std::nullopt;
  KeyValue kv;
  if (text.front() == '"' || text.front() == '\'') {
    // The next quote of the same kind closes the key, with no escapes, so `"a: b": c` has the key
    // `a: b`.
    const size_t close = text.find(text.front(), 1);
    if (close == std::string_view::npos) return std::nullopt;
    kv.key = text.substr(1, close - 1);
    const std::string_view rest = TrimLeftBlanks(text.substr(close + 1));
    if (rest.empty() || rest.front() != ':') return std::nullopt;
    kv.value = base::TrimWhiteSpace(rest.substr(1));
  } else {
    size_t colon = 0;
    while (true) {
      colon = text.find(':', colon);
      if (colon == std::string_view::npos) return std::nullopt;
      // An unquoted key ends at the first colon followed by a blank or the end of the line. In
      // "a:b: c" the colon at 1 is passed over and the one at 3 taken, giving "a:b" and "c". The
      // size test comes first because it guards the read of the next character.
      if (colon + 1 == text.size() || IsBlankOrTab(text[colon + 1])) break;
      ++colon;
    }
    kv.key = base::TrimWhiteSpace(text.substr(0, colon));
    kv.value = base::TrimWhiteSpace(text.substr(colon + 1));
  }
  if (kv.key.empty()) return std::nullopt;
  return kv;
}

// SplitFlow cuts the inside of a flow list at the commas outside quotes; brackets do not nest.
std::vector<std::string_view> SplitFlow(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  char quote = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == ',') {
      parts.push_back(base::TrimWhiteSpace(s.substr(start, i - start)));
      start = i + 1;
    }
  }
  // The rest is pushed even when empty, so "a," gives two parts, "a" and "". An unclosed quote
  // runs to the end and keeps later commas inside its part.
  parts.push_back(base::TrimWhiteSpace(s.substr(start)));
  return parts;
}

std::string UnquoteSingle(std::string_view inner) {
  std::string out;
  out.reserve(inner.size());
  for (size_t i = 0; i < inner.size(); ++i) {
    out.push_back(inner[i]);
    // A doubled quote stands for one: the first is copied and the second skipped, so "it''s"
    // becomes "it's".
    if (inner[i] == '\'' && i + 1 < inner.size() && inner[i + 1] == '\'') ++i;
  }
  return out;
}

// ParseScalar reads one trimmed value text.
Value ParseScalar(std::string_view text, int depth) {
  // The size test keeps a lone quote character from serving as both its opening and its closing
  // mark.
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    if (auto unquoted = base::Unquote(text)) return Value(std::move(*unquoted));
    // When the escapes cannot be read, the characters between the quotes are kept as they stand.
    return Value(std::string(text.substr(1, text.size() - 2)));
  }
  if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') {
    return Value(UnquoteSingle(text.substr(1, text.size() - 2)));
  }
  // Each bracket level recurses once, as in "[[a]]", so depth is checked here too; at the limit
  // the bracketed text is kept as a plain string.
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']' && depth < kMaxDepth) {
    const std::string_view inner = base::TrimWhiteSpace(text.substr(1, text.size() - 2));
    List items;
    if (!inner.empty()) {
      for (std::string_view part : SplitFlow(inner)) items.push_back(ParseScalar(part, depth + 1));
    }
    return Value(std::move(items));
  }
  return Value(std::string(text));
}

class Parser {
 public:
  explicit Parser(std::string_view header) {
    int num = 0;
    size_t start = 0;
    while (true) {
      const size_t lf = header.find('\n', start);
      std::string_view raw = header.substr(start, lf == std::string_view::npos ? lf : lf - start);
      // Trimming the right side first makes a line of blanks empty with indent 0, which is why
      // ParseBlockScalar tests for empty text separately from indentation.
      raw = TrimRightBlanks(raw, true);
      const std::string_view text = TrimLeftBlanks(raw);
      lines_.push_back(FmLine{static_cast<int>(raw.size() - text.size()), text, ++num});
      if (lf == std::string_view::npos) break;
      start = lf + 1;
    }
  }

  Header Run() && {
    Header out;
    out.fields = ParseMap(0, 0);
    // ParseMap stops at a line left of its first key, and nothing above it can take that line.
    // With "  a: 1" followed by "b: 2", the key column is 2, so "b: 2" ends up here with a
    // warning.
    for (; pos_ < lines_.size(); ++pos_) {
      if (!IsSkippable(lines_[pos_])) Warn(lines_[pos_], kUnexpectedIndent);
    }
    out.warnings = std::move(warnings_);
    return out;
  }

 private:
  void Warn(const FmLine& line, std::string_view what) {
    warnings_.push_back("header line " + std::to_string(line.num) + ": " + std::string(what));
  }

  void SkipBlankAndComments() {
    while (pos_ < lines_.size() && IsSkippable(lines_[pos_])) ++pos_;
  }

  // NextContent is the next line that is neither blank nor a comment, without consuming it.
  const FmLine* NextContent() const {
    for (size_t i = pos_; i < lines_.size(); ++i) {
      if (!IsSkippable(lines_[i])) return &lines_[i];
    }
    return nullptr;
  }

  // Reads keys that share one column, set by the first content line. A shallower line ends the map
  // and is left for the caller; a deeper one that no value has consumed is warned about and
  // skipped.
  Map ParseMap(int min_indent, int depth) {
    Map map;
    std::optional<int> key_column;
    while (true) {
      SkipBlankAndComments();
      if (pos_ >= lines_.size()) break;
      const FmLine& line = lines_[pos_];
      if (!key_column) key_column = line.indent;
      if (line.indent < min_indent || line.indent < *key_column) break;
      // The line is consumed before it is checked, so both continue paths below still move forward
      // and the loop ends.
      ++pos_;
      if (line.indent > *key_column) {
        Warn(line, kUnexpectedIndent);
        continue;
      }
      const auto kv = SplitKey(line.text);
      if (!kv) {
        Warn(line, kNotKeyValue);
        continue;
      }
      // ParseValue may consume further lines and move pos_ past them. A repeated key keeps its
      // last value.
      map.insert_or_assign(std::string(kv->key), ParseValue(kv->value, line.indent, depth + 1));
    }
    return map;
  }

  // Chooses the reader by the value's first character or, when the value is empty, by the
  // indentation of the next content line.
  Value ParseValue(std::string_view value, int key_indent, int depth) {
    if (!value.empty() && (value.front() == '|' || value.front() == '>')) {
      return ParseBlockScalar(value, key_indent);
    }
    if (!value.empty()) return ParseScalar(value, depth);
    const FmLine* next = NextContent();
    // At the depth limit the nested lines stay unconsumed, so the calling ParseMap meets them and
    // warns.
    if (next == nullptr || depth >= kMaxDepth) return Value(std::string());
    if (next->indent > key_indent) {
      if (IsListItem(next->text)) return Value(ParseList(next->indent, depth));
      return Value(ParseMap(next->indent, depth));
    }
    // A list may start in the same column as its key, as in "tags:" followed by an unindented "-
    // a". Any other line in that column belongs to the next key, which leaves this value empty.
    if (next->indent == key_indent && IsListItem(next->text)) {
      return Value(ParseList(key_indent, depth));
    }
    return Value(std::string());
  }

  List ParseList(int indent, int depth) {
    List items;
    while (true) {
      SkipBlankAndComments();
      if (pos_ >= lines_.size()) break;
      const FmLine& line = lines_[pos_];
      if (line.indent != indent || !IsListItem(line.text)) break;
      ++pos_;
      // Items go through ParseScalar only, so "- a: 1" yields the text "a: 1", and a bare "-"
      // yields an empty string.
      items.push_back(ParseScalar(base::TrimWhiteSpace(line.text.substr(1)), depth + 1));
      // Items have no nested structure: whatever hangs below one is dropped.
      while (pos_ < lines_.size() && (IsSkippable(lines_[pos_]) || lines_[pos_].indent > indent)) {
        ++pos_;
      }
    }
    return items;
  }

  // Takes every following line that is empty or deeper than the key. IsSkippable is not used here,
  // so an indented line starting with "#" is content.
  Value ParseBlockScalar(std::string_view indicator, int key_indent) {
    const bool keep = indicator.find('+') != std::string_view::npos;
    const size_t first = pos_;
    while (pos_ < lines_.size() &&
           (lines_[pos_].text.empty() || lines_[pos_].indent > key_indent)) {
      ++pos_;
    }
    std::vector<const FmLine*> block;
    // The smallest indent among non-empty lines becomes the left margin. With indents 4 and 2 the
    // margin is 2, and the first line keeps two spaces.
    int block_indent = -1;
    for (size_t i = first; i < pos_; ++i) {
      block.push_back(&lines_[i]);
      if (!lines_[i].text.empty() && (block_indent < 0 || lines_[i].indent < block_indent)) {
        block_indent = lines_[i].indent;
      }
    }
    if (!keep) {
      while (!block.empty() && block.back()->text.empty()) block.pop_back();
    }
    // Call this for non-empty lines only: an empty one has indent 0, and the negative difference
    // would wrap to a huge size_t.
    const auto content = [&](const FmLine* line) {
      return std::string(static_cast<size_t>(line->indent - block_indent), ' ') +
             std::string(line->text);
    };
    std::string out;
    if (indicator.front() == '|') {
      // Line feeds go between lines only, so the value has no final one unless "+" kept trailing
      // empty lines.
      for (size_t i = 0; i < block.size(); ++i) {
        if (i > 0) out.push_back('\n');
        if (!block[i]->text.empty()) out += content(block[i]);
      }
      return Value(std::move(out));
    }
    // Folding joins neighbouring text lines with a space and turns each empty line into a line
    // feed: "a", "b", "", "c" becomes "a b\nc".
    bool after_text = false;
    for (const FmLine* line : block) {
      if (line->text.empty()) {
        out.push_back('\n');
        after_text = false;
        continue;
      }
      if (after_text) out.push_back(' ');
      out += content(line);
      after_text = true;
    }
    return Value(std::move(out));
  }

  // Not changed after construction, which keeps the FmLine pointers and references held by the
  // parsing methods valid.
  std::vector<FmLine> lines_;
  // The first unread line, shared by all parsing methods; it only moves forward.
  size_t pos_ = 0;
  std::vector<std::string> warnings_;
};

}  // namespace

// Returns views into text, so the caller must keep it alive. Without an opening marker on the
// first line, or without a closing one, there is no front matter.
std::optional<FrontMatter> SplitFrontMatter(std::string_view text) {
  const size_t first_lf = text.find('\n');
  if (first_lf == std::string_view::npos) return std::nullopt;
  if (TrimRightBlanks(text.substr(0, first_lf), false) != "---") return std::nullopt;
  const size_t header_start = first_lf + 1;
  size_t pos = header_start;
  while (true) {
    const size_t lf = text.find('\n', pos);
    const std::string_view line =
        TrimRightBlanks(text.substr(pos, lf == std::string_view::npos ? lf : lf - pos), false);
    // Only the right side was trimmed, so an indented "---" inside a block scalar does not close
    // the header.
    if (line == "---" || line == "...") {
      std::string_view header = text.substr(header_start, pos - header_start);
      // Drops the line feed before the closing marker, so "---\na: 1\n---\nx" gives the header "a:
      // 1" and the body "x". With adjacent markers the header is already empty.
      if (header.ends_with('\n')) header.remove_suffix(1);
      const std::string_view body =
          lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
      return FrontMatter{header, body};
    }
    if (lf == std::string_view::npos) return std::nullopt;
    pos = lf + 1;
  }
}

Header ParseHeader(std::string_view header) { return Parser(header).Run(); }

}  // namespace kavro::memfmt::internal
