/*
 * Parses one note: ParseNote normalises the bytes, splits off the header if there is one, then
 * derives the known fields from the header map and the links and hints from the body. The order
 * matters, since fields and body must be settled before anything is read from them. Unusable
 * values turn into empty or zero fields instead of errors.
 */
#include <set>

#include "base/strings.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "memfmt/internal.h"
#include "memfmt/memfmt.h"

namespace kavro::memfmt {

namespace {

// The captured name ends at the first "|" or "#", so "[[a#b|c]]" gives "a". Excluding brackets and
// LF keeps a match within one line and one link. The pattern is compiled once, on first use.
const RE2& LinkPattern() {
  static const RE2 re(R"(\[\[([^\[\]\n|#]+)(?:[|#][^\[\]\n]*)?\]\])",
                      internal::BytePatternOptions());
  return re;
}

constexpr size_t kLongBody = 4000;

// The value of `key` in `map` when it is a text; lists and maps count as empty.
std::string_view TextOf(const Map* map, std::string_view key) {
  if (map == nullptr) return {};
  const auto it = map->find(key);
  if (it == map->end()) return {};
  const std::string* text = it->second.text();
  return text == nullptr ? std::string_view() : std::string_view(*text);
}

// Blank text counts as empty, but the chosen text is returned untrimmed; callers trim it
// themselves.
std::string_view FirstNonEmpty(std::string_view a, std::string_view b) {
  if (!base::TrimWhiteSpace(a).empty()) return a;
  if (!base::TrimWhiteSpace(b).empty()) return b;
  return {};
}

bool Truthy(std::string_view text) {
  const std::string v = base::ToLowerText(base::TrimWhiteSpace(text));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

// ParseTime reads an RFC 3339 time, a UTC date and time with "T" or a blank between them, or a
// date alone at midnight UTC; the zero time when none reads the whole text.
base::SysTime ParseTime(std::string_view raw) {
  const std::string_view text = base::TrimWhiteSpace(raw);
  if (text.empty()) return base::ZeroTime();
  // The first candidate that parses wins. "2024-03-05 10:20:30" fails as it stands and with "Z"
  // added, then succeeds as "2024-03-05T10:20:30Z". Forms that don't fit the text's length stay
  // empty and are skipped.
  std::string candidates[] = {
      std::string(text),
      std::string(text) + "Z",
      text.size() > 10 && text[10] == ' '
          ? std::string(text.substr(0, 10)) + "T" + std::string(text.substr(11)) + "Z"
          : std::string(),
      text.size() == 10 ? std::string(text) + "T00:00:00Z" : std::string(),
  };
  for (const std::string& candidate : candidates) {
    if (candidate.empty()) continue;
    if (auto t = base::ParseRFC3339(candidate)) return t->instant;
  }
  return base::ZeroTime();
}

std::vector<std::string> MultiFactHints(std::string_view body) {
  int headings = 0;
  int whys = 0;
  size_t start = 0;
  // "<=" lets the text after the last LF, even an empty one, be handled as a line; `start` then
  // becomes size + 1 and ends the loop.
  while (start <= body.size()) {
    size_t lf = body.find('\n', start);
    if (lf == std::string_view::npos) lf = body.size();
    const std::string_view line = base::TrimWhiteSpace(body.substr(start, lf - start));
    if (line.starts_with("## ")) ++headings;
    if (line.starts_with("**Why:**") || line.starts_with("**Почему:**")) ++whys;
    start = lf + 1;
  }
  std::vector<std::string> hints;
  if (headings >= 2) hints.emplace_back(kHintH2);
  if (whys >= 2) hints.emplace_back(kHintWhy);
  if (base::RuneCount(body) > kLongBody) hints.emplace_back(kHintLong);
  return hints;
}

}  // namespace

std::vector<std::string> ExtractLinks(std::string_view text) {
  std::vector<std::string> slugs;
  std::set<std::string, std::less<>> seen;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece name;
  // Each match moves `input` past itself, which is what ends the loop. `name` points into `text`
  // and is copied by way of the slug.
  while (RE2::FindAndConsume(&input, LinkPattern(), &name)) {
    std::string slug =
        SlugFromFile(base::TrimWhiteSpace(std::string_view(name.data(), name.size())));
    // "[[.md]]" has an empty slug and is skipped; insert reports false for a slug already seen.
    if (slug.empty() || !seen.insert(slug).second) continue;
    slugs.push_back(std::move(slug));
  }
  return slugs;
}

Note ParseNote(std::string_view path, std::string_view data) {
  const std::string text = Normalize(data);
  Note note;
  note.slug = SlugFromFile(path);
  const size_t slash = path.rfind('/');
  note.file_name = std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
  note.body = text;
  // The two views point into `text`, so it has to live until header and body are copied into the
  // note.
  if (const auto front = internal::SplitFrontMatter(text)) {
    note.has_header = true;
    note.header_raw = std::string(front->header);
    note.body = std::string(front->body);
    internal::Header header = internal::ParseHeader(front->header);
    note.fields = std::move(header.fields);
    note.warnings = std::move(header.warnings);
  }
  const Map* top = &note.fields;
  const auto meta_it = top->find("metadata");
  // A "metadata" that is a text or a list gives nullptr here, which TextOf treats as having no
  // keys.
  const Map* meta = meta_it == top->end() ? nullptr : meta_it->second.map();
  const auto pick = [&](std::string_view key) {
    return FirstNonEmpty(TextOf(top, key), TextOf(meta, key));
  };
  note.name = std::string(base::TrimWhiteSpace(TextOf(top, "name")));
  note.description = std::string(base::TrimWhiteSpace(TextOf(top, "description")));
  note.type = base::ToLowerText(base::TrimWhiteSpace(pick("type")));
  note.pinned = Truthy(pick("pinned"));
  note.modified = ParseTime(pick("modified"));
  note.links = ExtractLinks(note.body);
  note.multi_fact_hints = MultiFactHints(note.body);
  return note;
}

}  // namespace kavro::memfmt
