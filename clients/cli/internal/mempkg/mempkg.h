// The memory package ("kavro.memory.package", format version 1): what is sent to the server, or
// handed to the desktop app, about an imported memory folder. Per note its versions with
// normalised, clipped content, the index lines, and where the folder came from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "bundle/bundle.h"
#include "memfmt/memfmt.h"

namespace kavro::mempkg {

inline constexpr std::string_view kFormat = "kavro.memory.package";
inline constexpr int kFormatVersion = 1;
// The default and the desktop app's limit of one package's compact JSON.
inline constexpr int64_t kMaxBytes = 8388608;

struct IndexLine {
  std::string slug;
  std::string title;
  std::optional<std::string> hook;     // null when empty
  std::optional<std::string> section;  // as written; null when empty
  std::string file_name;               // left out when it is the slug followed by ".md"
};

struct Index {
  std::vector<std::string> sections;
  std::vector<IndexLine> lines;
};

// The MEMORY.md entry of a note, carried by its last version.
struct ContentIndex {
  std::string title;
  std::optional<std::string> hook;
  std::optional<std::string> section;
};

struct Content {
  std::string name;
  std::string description;
  std::string type;
  std::string body;
  bool pinned = false;
  std::optional<ContentIndex> index;
  std::string header_style;  // "none", "metadata" or "root"
  memfmt::Map extra_header;
};

struct Author {
  std::string name;
  std::string email;
};

struct Commit {
  std::string sha;
  std::string message;  // the first line of the commit message
};

struct Version {
  Content content;
  std::string authored_at;
  std::optional<Author> author;
  std::optional<Commit> commit;
};

struct Note {
  std::string slug;
  std::string file_name;  // empty when it is the slug followed by ".md"
  std::string status;     // "active" or "archived"
  std::vector<Version> versions;
};

struct Source {
  std::string kind = "claude-code-folder";
  std::string path;
  std::string history;  // "git" or "none"
};

struct Package {
  std::string format = std::string(kFormat);
  int format_version = kFormatVersion;
  std::string created_at;
  std::string generator;
  Source source;
  std::optional<Index> index;
  std::vector<Note> notes;

  // The package as JSON with two-space indentation and a final line break, "<", ">" and "&"
  // left as they are.
  base::Result<std::string> Marshal() const;
  // Writes Marshal's bytes atomically with mode 0600; an encoding error writes nothing.
  base::Status Write(std::string_view path) const;
  // Split cuts the package into parts whose notes fit max bytes of compact JSON (0 or less:
  // kMaxBytes), estimating 4096 bytes per part for the envelope; only the first part keeps the
  // index. A note is never cut: a larger one gets a part of its own.
  std::vector<Package> Split(int64_t max) const;
};

// FromBundle converts an import bundle; `now` is the package's time and the stand-in for
// version times that do not parse. Never fails.
Package FromBundle(const bundle::Bundle& b, base::SysTime now);

base::json::Value ToJSON(const Package& p);
base::json::Value ToJSON(const Note& n);
base::json::Value ToJSON(const Index& i);

// Compact encodes a value as the standard compact JSON with "<", ">" and "&" escaped, as size
// checks and secret scans see it.
base::Result<std::string> Compact(const base::json::Value& v);

// OneLine joins the runs of text between white space and control characters with single blanks
// and keeps at most limit code points.
std::string OneLine(std::string_view text, size_t limit);

}  // namespace kavro::mempkg
