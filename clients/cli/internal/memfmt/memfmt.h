// The two kinds of file of a memory folder: memory notes (Markdown, each with an optional
// front-matter header of "key: value" lines between two "---" marker lines) and the folder's
// index MEMORY.md (headings and link list items, one item per note).
//
// Nothing here fails: what cannot be read becomes a warning, a count or an empty field. Callers
// hand in the bytes; nothing here reads or writes files. Every function is pure.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/timefmt.h"

namespace kavro::memfmt {

// A header value: a text, a list of values or a map from text to value. Scalars are never turned
// into numbers, booleans or dates.
struct Value;
using List = std::vector<Value>;
using Map = std::map<std::string, Value, std::less<>>;

struct Value {
  std::variant<std::string, List, Map> data;

  Value() = default;
  Value(std::string text) : data(std::move(text)) {}
  Value(const char* text) : data(std::string(text)) {}
  Value(List list) : data(std::move(list)) {}
  Value(Map map) : data(std::move(map)) {}

  // Each returns nullptr when the value has another form.
  const std::string* text() const { return std::get_if<std::string>(&data); }
  const List* list() const { return std::get_if<List>(&data); }
  const Map* map() const { return std::get_if<Map>(&data); }

  bool operator==(const Value& other) const { return data == other.data; }
};

// Multi-fact hints: the body holds at least two "## " headings, at least two "**Why:**" markers,
// or more than 4000 characters.
inline constexpr std::string_view kHintH2 = "h2";
inline constexpr std::string_view kHintWhy = "why";
inline constexpr std::string_view kHintLong = "long";

// One parsed note file.
struct Note {
  std::string slug;         // SlugFromFile of the path
  std::string file_name;    // the path's text after its last "/"
  std::string name;         // header "name", trimmed; empty unless a text
  std::string description;  // header "description", trimmed; empty unless a text
  std::string type;         // "type", else metadata's "type"; trimmed, lower case
  bool pinned = false;      // "pinned", else metadata's "pinned": 1, on, yes or true
  // "modified", else metadata's "modified", in UTC; base::ZeroTime() when absent or unreadable.
  base::SysTime modified = base::ZeroTime();
  bool has_header = false;                    // the file begins with a complete header
  std::string header_raw;                     // the text between the marker lines
  Map fields;                                 // every top-level header key; empty without a header
  std::string body;                           // after the closing marker; all text without a header
  std::vector<std::string> links;             // distinct [[link]] slugs of the body, in order
  std::vector<std::string> warnings;          // "header line %d: %s"
  std::vector<std::string> multi_fact_hints;  // of kHintH2, kHintWhy, kHintLong, in that order
};

// One usable list item of MEMORY.md.
struct IndexEntry {
  std::string slug;     // the slug the link points to
  std::string file;     // the link target as written, without enclosing angle brackets
  std::string title;    // the link text, trimmed
  std::string hook;     // the rest of the line after the link and a separator, trimmed
  std::string section;  // the current section; empty before the first section heading
  int position = 0;     // 0-based place among the kept entries
  int line = 0;         // 1-based line number in the file
};

// One parsed MEMORY.md.
struct Index {
  std::vector<IndexEntry> entries;      // in file order
  std::vector<std::string> sections;    // sections holding at least one entry, in first-entry order
  int unparsed = 0;                     // non-blank lines that are neither heading nor entry
  std::vector<std::string> duplicates;  // the slug of every entry dropped as a repeat
};

// ParseNote parses a note file's bytes; `path` serves only for slug and file_name.
Note ParseNote(std::string_view path, std::string_view data);

// ParseIndex parses the bytes of one MEMORY.md.
Index ParseIndex(std::string_view data);

// SlugFromFile returns the base name of a file name or path ("" gives ".", "/" gives "/")
// without a final ".md" extension in any letter case; nothing else changes ("a.b.md" gives
// "a.b", "notes.txt" stays).
std::string SlugFromFile(std::string_view name);

// Normalize drops a leading UTF-8 byte-order mark and replaces every CR LF by LF; a lone CR stays.
std::string Normalize(std::string_view data);

// ExtractLinks returns the distinct non-empty slugs of the [[name]], [[name|alias]] and
// [[name#anchor]] links of a text, in order of first appearance.
std::vector<std::string> ExtractLinks(std::string_view text);

}  // namespace kavro::memfmt
