// The import bundle ("kavro.memory-import-bundle", schema "0.1-draft"): a complete picture of a
// memory folder with every current and archived note, all their versions, the MEMORY.md index,
// the import report and the suspected secrets. Record types and their JSON form only; the
// importer fills them.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "memfmt/memfmt.h"
#include "memfmt/version.h"
#include "secrets/secrets.h"

namespace kavro::bundle {

inline constexpr std::string_view kFormat = "kavro.memory-import-bundle";
inline constexpr std::string_view kSchemaVersion = "0.1-draft";
inline constexpr std::string_view kDraftNote =
    "temporary CLI schema; to be aligned with contract/ (1a/contract)";

// A link from a note to a slug that has no note.
struct LinkRef {
  std::string from;
  std::string to;
};

// One kind of suspected secret in one note file.
struct SecretHit {
  std::string file;
  std::string kind;
  int line = 0;               // the line of the last finding of this kind
  bool current = false;       // found in the current version of a current note
  std::vector<int> versions;  // seq of every version holding this kind, ascending, each once
};

// Counts and problems of one imported folder.
struct ImportReport {
  std::string space;
  std::string dir;
  int notes = 0;
  std::map<std::string, int> by_type;  // "-" counts notes without a type
  int pinned = 0;
  int links = 0;
  int index_entries = 0;
  int sections = 0;
  int versions = 0;
  int archived = 0;
  std::vector<std::string> archived_notes;
  std::vector<LinkRef> dangling_links;
  std::vector<std::string> index_missing;
  std::vector<std::string> not_indexed;
  std::vector<std::string> no_header;
  std::vector<std::string> no_type;
  std::vector<std::string> multi_fact;
  std::vector<std::string> header_warnings;
  int index_unparsed = 0;
  std::vector<std::string> index_dupes;
  std::vector<std::string> skipped;
  std::vector<SecretHit> secrets;
  bool recreated = false;  // the cache was rebuilt from another schema version
};

// A version of a note with what the secret scanner found in its content.
struct Version {
  memfmt::NoteVersion version;
  std::vector<secrets::Finding> suspected_secrets;
};

struct Note {
  std::string slug;
  std::string file_name;
  std::string status;  // "active" or "archived"
  std::optional<memfmt::Archive> archived;
  std::string name;
  std::string description;
  std::string type;
  bool pinned = false;
  memfmt::Map fields;
  std::vector<std::string> links;
  std::vector<Version> versions;  // oldest first
};

struct IndexEntry {
  std::string slug;
  std::string file;  // the link target as written
  std::string title;
  std::string hook;
  std::string section;
  int position = 0;
  bool has_note = false;  // a current note has exactly this slug
};

struct Index {
  std::vector<std::string> sections;
  std::vector<IndexEntry> entries;
  int unparsed_lines = 0;
};

struct GitSource {
  std::string repo;
  std::string subdir;
  std::string head;
  std::string branch;
};

struct Source {
  std::string kind = "claude-code";
  std::string dir;
  std::optional<GitSource> git;  // present when history was read
};

struct Bundle {
  std::string generated_at;
  std::string generator;
  std::string space;
  std::string trust;
  std::string author_type;
  Source source;
  Index index;
  std::vector<Note> notes;  // current notes in scan order, then archived notes by slug
  ImportReport report;
};

// The JSON forms, members in the documented order, free-form maps in ascending key order.
base::json::Value ToJSON(const ImportReport& report);
base::json::Value ToJSON(const Bundle& bundle);
base::json::Value ToJSON(const GitSource& git);

// FieldsJson writes front-matter fields as a JSON object: texts, arrays and nested objects.
base::json::Value FieldsJson(const memfmt::Map& fields);

}  // namespace kavro::bundle
