// The writes of the notes cache's tables. Each runs its statements on the caller's querier,
// normally an open write transaction (the importer's, or the replica's while it projects its
// rows), so that a caller's writes commit or roll back together. No other package writes these
// tables.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/sqlite.h"
#include "cache/cache.h"

namespace kavro::cache {

// One row of `notes`, column by column. The full-text index follows the table through its
// triggers.
struct NoteRecord {
  std::string space, slug, file_name, name, description;
  std::string index_text;  // title and hook of the note's MEMORY.md line
  std::string type;
  bool pinned = false;
  std::string trust;        // "high", "medium" or "low"
  std::string author_type;  // "human", "agent", "system" or "integration"
  std::string channel;
  std::string updated;
  std::string header_raw;
  bool has_header = false;
  std::string fields_json = "{}";
  std::string body;
  std::string content_hash;
  std::string imported_at;
};

// One line of a space's MEMORY.md index.
struct IndexEntry {
  std::string slug, title, hook, section;
  int64_t position = 0;
};

// The Insert operations below that take many rows write them many to a statement; that is what
// keeps a large import from flushing the full-text index once per row.

// Inserts new notes in order; fails at the first note the table refuses (its space and slug
// taken, a value its checks refuse) with the note's file name and ": " before the cause.
base::Status InsertNotes(const base::Cancel& c, base::sqlite::Querier& q,
                         std::span<const NoteRecord> notes);
// Inserts a note, or replaces a stored note of the same space and slug; a replaced note keeps
// its header (header_raw, has_header, fields_json).
base::Status PutNote(const base::Cancel& c, base::sqlite::Querier& q, const NoteRecord& note);
// Deletes a note; a missing note is no error.
base::Status DeleteNote(const base::Cancel& c, base::sqlite::Querier& q, std::string_view space,
                        std::string_view slug);
// The values PutNotes binds for each note: its 18 columns and its place in the list.
inline constexpr size_t kPutNotesColumns = 19;
// The most notes PutNotes writes in one statement: each takes kPutNotesColumns of the engine's
// 32766 places for bound values.
inline constexpr size_t kPutNotesPerStatement = 32766 / kPutNotesColumns;

// PutNote for many notes in one statement, so that the full-text index takes them as one batch
// (it writes a segment of its own for every statement in a transaction, and one more whenever
// its row ids do not ascend): stored notes go in the order of their rows, new ones after them.
// Of two records for one space and slug the later is kept.
base::Status PutNotes(const base::Cancel& c, base::sqlite::Querier& q,
                      std::span<const NoteRecord> notes);
// A note's space and slug.
struct NoteKey {
  std::string space, slug;
  auto operator<=>(const NoteKey&) const = default;
};
// DeleteNote for many notes in one statement; missing notes are no error.
base::Status DeleteNotes(const base::Cancel& c, base::sqlite::Querier& q,
                         std::span<const NoteKey> keys);

// Records links from a note to other slugs; a link already recorded is kept once.
base::Status InsertLinks(const base::Cancel& c, base::sqlite::Querier& q, std::string_view space,
                         std::string_view from_slug, const std::vector<std::string>& to_slugs);
// Stores one version of a note.
base::Status InsertVersion(const base::Cancel& c, base::sqlite::Querier& q, std::string_view space,
                           std::string_view slug, const memfmt::NoteVersion& v);
// One version of the note with the slug, for InsertVersions.
struct VersionRecord {
  std::string_view slug;
  const memfmt::NoteVersion* version;
};
// Stores versions of the space's notes in order; fails at the first version the table refuses
// with "version <slug>/<seq>: " before the cause.
base::Status InsertVersions(const base::Cancel& c, base::sqlite::Querier& q, std::string_view space,
                            std::span<const VersionRecord> versions);
// Records a note that was archived (deleted in the folder's history).
base::Status InsertArchived(const base::Cancel& c, base::sqlite::Querier& q, std::string_view space,
                            const ArchivedNote& a);

// Deletes a space's memory index: its entries and sections.
base::Status ClearIndex(const base::Cancel& c, base::sqlite::Querier& q, std::string_view space);
base::Status InsertIndexEntry(const base::Cancel& c, base::sqlite::Querier& q,
                              std::string_view space, const IndexEntry& e);
base::Status InsertIndexEntries(const base::Cancel& c, base::sqlite::Querier& q,
                                std::string_view space, std::span<const IndexEntry> entries);
base::Status InsertSection(const base::Cancel& c, base::sqlite::Querier& q, std::string_view space,
                           std::string_view name, int64_t position);

// The stored memory index of a space, read and changed a few rows at a time by a writer that
// places changed lines among the stored ones (positions stay dense: every change of a place moves
// the entries after it).

// The entry of a slug; none when the index has none.
base::Result<std::optional<IndexEntry>> IndexEntryOf(const base::Cancel& c,
                                                     base::sqlite::Querier& q,
                                                     std::string_view space, std::string_view slug);
// The entry of a section at a position; none when the section has none there.
base::Result<std::optional<IndexEntry>> IndexEntryAt(const base::Cancel& c,
                                                     base::sqlite::Querier& q,
                                                     std::string_view space,
                                                     std::string_view section, int64_t position);
// The position of a section's first or last entry; none when the section has no entry.
enum class Edge { kFirst, kLast };
base::Result<std::optional<int64_t>> SectionEdge(const base::Cancel& c, base::sqlite::Querier& q,
                                                 std::string_view space, std::string_view section,
                                                 Edge edge);
// The names of a space's sections in the order of their positions, each with its position.
base::Result<std::vector<std::pair<std::string, int64_t>>> ReadSections(const base::Cancel& c,
                                                                        base::sqlite::Querier& q,
                                                                        std::string_view space);
base::Status DeleteIndexEntry(const base::Cancel& c, base::sqlite::Querier& q,
                              std::string_view space, std::string_view slug);
// The entries of a section whose positions lie in [from, to], moved by `by`.
struct IndexShift {
  std::string_view section;
  int64_t from = 0, to = 0;
  int64_t by = 0;
};
// The most shifts ShiftIndexEntries puts in one statement: each binds four of the engine's 32766
// places for values.
inline constexpr size_t kShiftsPerStatement = 32766 / 4 - 1;
// Moves the entries of every shift at once (positions need not be unique meanwhile; the shifts
// must not overlap): one statement for up to kShiftsPerStatement shifts, a section's shifts always
// in the same one.
base::Status ShiftIndexEntries(const base::Cancel& c, base::sqlite::Querier& q,
                               std::string_view space, std::span<const IndexShift> shifts);
// Stores a section at a position, or moves a stored one there.
base::Status PutSection(const base::Cancel& c, base::sqlite::Querier& q, std::string_view space,
                        std::string_view name, int64_t position);
base::Status DeleteSection(const base::Cancel& c, base::sqlite::Querier& q, std::string_view space,
                           std::string_view name);

// Stores a binding of kind "remote" or "folder" (else "unknown binding kind %q") and replaces
// the key's candidates with b.candidates.
base::Status PutBinding(const base::Cancel& c, base::sqlite::Querier& q, const Binding& b);
// Deletes a binding and its candidates.
base::Status DeleteBinding(const base::Cancel& c, base::sqlite::Querier& q, std::string_view kind,
                           std::string_view key);
// Records the slug of a space's organisation, replacing a recorded one.
base::Status PutSpaceOrg(const base::Cancel& c, base::sqlite::Querier& q, std::string_view space,
                         std::string_view org);

// Deletes what an import replaces of a space: notes, links, index entries, sections, versions
// and archived notes.
base::Status ClearSpaceNotes(const base::Cancel& c, base::sqlite::Querier& q,
                             std::string_view space);
// Deletes everything filed under a space key, bindings and the space's organisation included.
base::Status ClearSpace(const base::Cancel& c, base::sqlite::Querier& q, std::string_view space);
// Files everything of space key `from` under `to` (which must hold nothing).
base::Status RenameSpace(const base::Cancel& c, base::sqlite::Querier& q, std::string_view from,
                         std::string_view to);

// Hides a space key from every read of the notes cache, or shows it again: a first sync moves a
// space's notes in a part at a time, each in a transaction of its own, and no reader sees them
// until the last is in. A key keeps being hidden when it is renamed, and is shown once it is
// cleared.
base::Status HideSpace(const base::Cancel& c, base::sqlite::Querier& q, std::string_view space);
base::Status ShowSpace(const base::Cancel& c, base::sqlite::Querier& q, std::string_view space);
// Records whether the memory index of a hidden key was built since its notes last changed: one
// built while it was hidden need not be built again as it shows.
base::Status SetHiddenIndexed(const base::Cancel& c, base::sqlite::Querier& q,
                              std::string_view space, bool indexed);
// The space keys hidden, each with whether its memory index is built.
base::Result<std::map<std::string, bool, std::less<>>> HiddenSpaces(const base::Cancel& c,
                                                                    base::sqlite::Querier& q);

// Empties every notes-cache table (the replica passes its open transaction); fails with
// "wipe cache: …" at the first failing statement.
base::Status WipeAll(const base::Cancel& c, base::sqlite::Querier& q);
// Merges the full-text index's segments, after many deletions.
base::Status OptimizeIndex(const base::Cancel& c, base::sqlite::Querier& q);
// Readies a connection for a transaction that writes many notes: the full-text index gathers the
// postings of one PutNotes statement of full notes before it writes them out (its own default,
// 1 MiB, makes it write and merge several segments a statement; the setting is kept in the file,
// for every writer after), and the connection's page cache holds 48 MiB instead of SQLite's
// 2 MiB, so that the pages of the indexes growing all over are not written out and read back
// again and again before the commit (the pages of ten thousand notes stay in it until then).
// The cache's memory, as far as the transaction is expected to write (expected_bytes), is faulted
// in at once, on the calling thread, instead of a page at a time as the cache grows.
// EndBulkWrite gives the cache its usual size back.
base::Status BeginBulkWrite(const base::Cancel& c, base::sqlite::Querier& q,
                            uint64_t expected_bytes);
base::Status EndBulkWrite(const base::Cancel& c, base::sqlite::Querier& q);

}  // namespace kavro::cache
