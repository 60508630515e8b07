// Line-based edits of a TOML text: table headers and the key lines inside a table are found by
// their text, and every line the edit does not touch (comments, blank lines, spacing, other
// tables, carriage returns) stays byte for byte. Values are never interpreted; callers check an
// edited text with a real TOML reader.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::tomledit {

// A table path: the key components of a header, {"mcp_servers", "kavro"} for
// [mcp_servers.kavro].
using Path = std::vector<std::string>;

// Where a table stands: the index of its header line and the end (exclusive) of its body, which
// runs up to the next header without the blank lines that precede it.
struct TableSpan {
  size_t header;
  size_t end;
};

class Doc {
 public:
  // The text again; a text made of a single newline comes back empty.
  std::string String() const;

  // The first table (not array of tables) whose header path equals path, if any.
  std::optional<TableSpan> Table(const Path& path) const;

  // Replaces the body of the table with body, keeping its header line and the blank lines after
  // it; a missing table is appended at the end after one empty line.
  void SetTable(const Path& path, const std::vector<std::string>& body);

  // Removes the table's header and body and the blank lines after them, then the blank lines at
  // the end of the text. Returns false, changing nothing, when the table is not there.
  bool RemoveTable(const Path& path);

  // RemoveTree removes the table at path with everything that defines keys below it: the tables
  // and arrays of tables under it ([a.b.c] for a.b), each with its header, body and the blank
  // lines after it, and the key lines by which an enclosing table reaches into it (b.c = 1 or
  // b = { ... } in [a]; a.b.c = 1 before the first header); then the blank lines at the end of the
  // text. A value running over several lines, or a key of path held in a value of an enclosing
  // key (a = { b = ... }), is beyond the line editor: what is left shows in the caller's check.
  // Returns false, changing nothing, when nothing below path was found.
  bool RemoveTree(const Path& path);

  // Sets the line `key = value` (key and value are raw TOML text) in the table: an existing key
  // line is replaced whole, a missing one is inserted right after the header, a missing table is
  // appended with it. Returns false only when the key line already reads exactly so.
  bool SetKey(const Path& path, std::string_view key, std::string_view value);

  // Removes the key line from the table; when drop_empty_table is set and the table is left with
  // only blank and comment lines, the whole table goes too. Returns false when there was no such
  // key line.
  bool RemoveKey(const Path& path, std::string_view key, bool drop_empty_table);

 private:
  friend Doc Parse(std::string_view text);

  struct Header {
    size_t line;
    Path name;
    bool array;
  };

  // The headers, and for each line whether it lies inside a multi-line string.
  struct Layout {
    std::vector<Header> headers;
    std::vector<bool> in_string;
  };

  Layout Scan() const;
  std::optional<size_t> KeyLine(const Path& path, std::string_view key) const;
  void AppendBlock(const std::vector<std::string>& block);

  // The text split at "\n"; a carriage return before it stays part of its line.
  std::vector<std::string> lines_;
  // Whether the text ends with a newline.
  bool final_ = true;
};

// Parse splits a text into lines. It never fails: a text that is not TOML is edited by the same
// line rules.
Doc Parse(std::string_view text);

// FormatKey writes a path as a dotted key, quoting (Quote) each component that is not bare.
std::string FormatKey(const Path& path);

// Quote writes s as a TOML basic string; each byte of invalid UTF-8 becomes U+FFFD.
std::string Quote(std::string_view s);

// Array writes the strings as a one-line TOML array of basic strings: ["a", "b"].
std::string Array(const std::vector<std::string>& items);

}  // namespace kavro::tomledit
