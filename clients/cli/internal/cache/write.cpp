#include "cache/write.h"

#include <algorithm>
#include <bit>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "base/format.h"
#include "base/heap.h"
#include "base/json.h"

namespace kavro::cache {

using base::Cancel;
using base::Fail;
using base::Status;
using base::sqlite::Args;
using base::sqlite::Querier;

namespace {

constexpr std::string_view kInsertNotes = R"sql(
INSERT INTO notes (space, slug, file_name, name, description, index_text, type, pinned, trust,
  author_type, channel, updated, header_raw, has_header, fields_json, body, content_hash,
  imported_at)
VALUES )sql";

// The notes of rows of NoteArgs, each with its place in the list after it (the statement's rows
// follow kPutNotesHead, then kPutNotesTail): stored notes go in the order of their rows, new ones
// after them in the list's order. Rows bound NULL past the notes are dropped.
constexpr std::string_view kPutNotesHead = R"sql(
INSERT INTO notes (space, slug, file_name, name, description, index_text, type, pinned, trust,
  author_type, channel, updated, header_raw, has_header, fields_json, body, content_hash,
  imported_at)
SELECT n.column1, n.column2, n.column3, n.column4, n.column5, n.column6, n.column7, n.column8,
  n.column9, n.column10, n.column11, n.column12, n.column13, n.column14, n.column15, n.column16,
  n.column17, n.column18
FROM (VALUES )sql";
constexpr std::string_view kPutNotesTail = R"sql() AS n WHERE n.column19 IS NOT NULL
ORDER BY coalesce((SELECT rowid FROM notes WHERE space = n.column1 AND slug = n.column2),
  9223372036854775807), n.column19
ON CONFLICT (space, slug) DO UPDATE SET file_name = excluded.file_name, name = excluded.name,
  description = excluded.description, index_text = excluded.index_text, type = excluded.type,
  pinned = excluded.pinned, trust = excluded.trust, author_type = excluded.author_type,
  channel = excluded.channel, updated = excluded.updated, body = excluded.body,
  content_hash = excluded.content_hash, imported_at = excluded.imported_at)sql";
// What the full-text index gathers in memory before it writes a segment: about the postings of
// kPutNotesPerStatement notes of a kilobyte.
constexpr int64_t kIndexGatherBytes = 4 << 20;
// The page cache of a connection writing many notes, and SQLite's own (negative sizes are KiB).
constexpr uint64_t kBulkCacheBytes = uint64_t{48} << 20;
constexpr std::string_view kUsualCacheSize = "PRAGMA cache_size = -2000";

constexpr std::string_view kDeleteNotes = R"sql(
DELETE FROM notes WHERE rowid IN (
  SELECT notes.rowid FROM json_each(?) AS k
  JOIN notes ON notes.space = k.value ->> 0 AND notes.slug = k.value ->> 1))sql";

constexpr std::string_view kInsertVersions = R"sql(
INSERT INTO note_versions (space, slug, seq, created_at, source, commit_id, author_name,
  author_email, message, path, content_sha256, content)
VALUES )sql";

constexpr std::string_view kInsertArchived = R"sql(
INSERT INTO archived_notes (space, slug, file_name, name, description, type, archived_at,
  commit_id, message)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?))sql";

constexpr std::string_view kPutBinding = R"sql(
INSERT INTO bindings (kind, key, space) VALUES (?, ?, ?)
ON CONFLICT (kind, key) DO UPDATE SET space = excluded.space)sql";

constexpr std::string_view kPutSpaceOrg = R"sql(
INSERT INTO space_orgs (space, org) VALUES (?, ?)
ON CONFLICT (space) DO UPDATE SET org = excluded.org WHERE org IS NOT excluded.org)sql";

// The tables an import fills for a space.
constexpr std::string_view kNoteTables[] = {"notes",    "links",         "index_entries",
                                            "sections", "note_versions", "archived_notes"};
// Every table filed by space key.
constexpr std::string_view kSpaceTables[] = {
    "notes",          "links",    "index_entries", "sections",           "note_versions",
    "archived_notes", "bindings", "space_orgs",    "binding_candidates", "hidden_spaces"};

Status Run(const Cancel& c, Querier& q, std::string_view sql, const Args& args) {
  if (auto r = q.Exec(c, sql, args); !r) return Fail(std::move(r.error()));
  return {};
}

// Notes and versions go into their table many to a statement: every statement that writes more
// than one row opens a savepoint, at which the full-text index writes out what it has gathered,
// so one statement a row costs an import about a third of its time.
constexpr size_t kRowsPerStatement = 64;
// The small rows of the other tables go in one to a statement: a statement of several rows also
// copies aside every page it changes that was there before it, to undo itself, and rows going
// in all over a table's key change most of the pages they touch.
constexpr size_t kOneRowPerStatement = 1;

// The rows of the PutNotes statement that writes `count` notes. A text of a thousand rows takes
// tens of milliseconds to prepare, so larger batches share the few texts of a power of two rows
// (or of the most a statement takes), their last rows bound NULL; small ones are written exactly.
size_t PutNotesRows(size_t count) {
  constexpr size_t kExactRows = 64;
  if (count <= kExactRows) return count;
  return std::min(std::bit_ceil(count), kPutNotesPerStatement);
}

// The marks of `rows` rows of `columns` values: "(?, ?), (?, ?)".
std::string RowMarks(size_t rows, size_t columns) {
  std::string one = "(";
  for (size_t i = 0; i < columns; ++i) one += i == 0 ? "?" : ", ?";
  one += ")";
  std::string out;
  for (size_t i = 0; i < rows; ++i) {
    if (i > 0) out += ", ";
    out += one;
  }
  return out;
}

// InsertRows inserts n rows with `head` ("INSERT INTO t (columns) VALUES "), per_statement to a
// statement, args_of(i, args) appending row i's values. A statement the table refuses is run
// again a row at a time, so that the error is the one of its first refused row, passed through
// named(i, error).
Status InsertRows(const Cancel& c, Querier& q, std::string_view head, size_t columns, size_t n,
                  size_t per_statement, const std::function<void(size_t, Args&)>& args_of,
                  const std::function<base::Error(size_t, base::Error)>& named) {
  if (n == 0) return {};
  // Every statement but the last has per_statement rows: its text is made once.
  const std::string full = std::string(head) + RowMarks(per_statement, columns);
  for (size_t start = 0; start < n; start += per_statement) {
    const size_t count = std::min(per_statement, n - start);
    Args args;
    args.reserve(count * columns);
    for (size_t i = start; i < start + count; ++i) args_of(i, args);
    auto all = count == per_statement
                   ? q.Exec(c, full, args)
                   : q.Exec(c, std::string(head) + RowMarks(count, columns), args);
    if (all) continue;
    if (count == 1) return Fail(named(start, std::move(all.error())));
    // The failed statement changed nothing; the rows go in one by one up to the refused one.
    const std::string one_row = std::string(head) + RowMarks(1, columns);
    for (size_t i = start; i < start + count; ++i) {
      Args one;
      args_of(i, one);
      if (auto r = q.Exec(c, one_row, one); !r) {
        return Fail(named(i, std::move(r.error())));
      }
    }
  }
  return {};
}

Args NoteArgs(const NoteRecord& n) {
  return {n.space,      n.slug,       n.file_name,   n.name,        n.description,  n.index_text,
          n.type,       n.pinned,     n.trust,       n.author_type, n.channel,      n.updated,
          n.header_raw, n.has_header, n.fields_json, n.body,        n.content_hash, n.imported_at};
}

void AppendVersionArgs(Args& args, std::string_view space, std::string_view slug,
                       const memfmt::NoteVersion& v) {
  for (base::sqlite::Value value :
       {base::sqlite::Value(space), base::sqlite::Value(slug), base::sqlite::Value(v.seq),
        base::sqlite::Value(v.created_at), base::sqlite::Value(v.source),
        base::sqlite::Value(v.commit), base::sqlite::Value(v.author_name),
        base::sqlite::Value(v.author_email), base::sqlite::Value(v.message),
        base::sqlite::Value(v.path), base::sqlite::Value(v.content_sha256),
        base::sqlite::Value(v.content)}) {
    args.push_back(std::move(value));
  }
}

Status DeleteFromEach(const Cancel& c, Querier& q, std::span<const std::string_view> tables,
                      std::string_view space) {
  for (std::string_view table : tables) {
    if (auto st = Run(c, q, "DELETE FROM " + std::string(table) + " WHERE space = ?", {space}); !st)
      return st;
  }
  return {};
}

}  // namespace

Status InsertNotes(const Cancel& c, Querier& q, std::span<const NoteRecord> notes) {
  return InsertRows(
      c, q, kInsertNotes, 18, notes.size(), kRowsPerStatement,
      [&](size_t i, Args& args) {
        for (base::sqlite::Value& v : NoteArgs(notes[i])) args.push_back(std::move(v));
      },
      [&](size_t i, base::Error err) { return base::Wrap(notes[i].file_name, std::move(err)); });
}

Status PutNote(const Cancel& c, Querier& q, const NoteRecord& note) {
  return PutNotes(c, q, {&note, 1});
}

Status PutNotes(const Cancel& c, Querier& q, std::span<const NoteRecord> notes) {
  for (size_t start = 0; start < notes.size(); start += kPutNotesPerStatement) {
    const size_t count = std::min(kPutNotesPerStatement, notes.size() - start);
    const size_t rows = PutNotesRows(count);
    Args args;
    args.reserve(rows * kPutNotesColumns);
    for (size_t i = 0; i < count; ++i) {
      const NoteRecord& n = notes[start + i];
      // Bound where they lie: the notes outlive the statement, and their bodies are the bulk.
      for (std::string_view text :
           {std::string_view(n.space), std::string_view(n.slug), std::string_view(n.file_name),
            std::string_view(n.name), std::string_view(n.description),
            std::string_view(n.index_text), std::string_view(n.type)}) {
        args.push_back(base::sqlite::Value::Borrowed(text));
      }
      args.emplace_back(n.pinned);
      for (std::string_view text :
           {std::string_view(n.trust), std::string_view(n.author_type), std::string_view(n.channel),
            std::string_view(n.updated), std::string_view(n.header_raw)}) {
        args.push_back(base::sqlite::Value::Borrowed(text));
      }
      args.emplace_back(n.has_header);
      for (std::string_view text :
           {std::string_view(n.fields_json), std::string_view(n.body),
            std::string_view(n.content_hash), std::string_view(n.imported_at)}) {
        args.push_back(base::sqlite::Value::Borrowed(text));
      }
      args.emplace_back(static_cast<int64_t>(i));
    }
    args.resize(rows * kPutNotesColumns);
    const std::string sql =
        std::string(kPutNotesHead) + RowMarks(rows, kPutNotesColumns) + std::string(kPutNotesTail);
    if (auto st = Run(c, q, sql, args); !st) return st;
  }
  return {};
}

Status DeleteNotes(const Cancel& c, Querier& q, std::span<const NoteKey> keys) {
  if (keys.empty()) return {};
  base::json::Value list = base::json::Value::array();
  for (const NoteKey& k : keys) list.push_back(base::json::Value::array({k.space, k.slug}));
  auto text = base::json::Marshal(list);
  if (!text) return Fail(base::Wrap("delete notes", std::move(text.error())));
  return Run(c, q, kDeleteNotes, {*text});
}

Status DeleteNote(const Cancel& c, Querier& q, std::string_view space, std::string_view slug) {
  return Run(c, q, "DELETE FROM notes WHERE space = ? AND slug = ?", {space, slug});
}

Status InsertLinks(const Cancel& c, Querier& q, std::string_view space, std::string_view from_slug,
                   const std::vector<std::string>& to_slugs) {
  return InsertRows(
      c, q, "INSERT OR IGNORE INTO links (space, from_slug, to_slug) VALUES ", 3, to_slugs.size(),
      kOneRowPerStatement,
      [&](size_t i, Args& args) {
        args.emplace_back(space);
        args.emplace_back(from_slug);
        args.emplace_back(to_slugs[i]);
      },
      [](size_t, base::Error err) { return err; });
}

Status InsertVersion(const Cancel& c, Querier& q, std::string_view space, std::string_view slug,
                     const memfmt::NoteVersion& v) {
  Args args;
  AppendVersionArgs(args, space, slug, v);
  return Run(c, q, std::string(kInsertVersions) + RowMarks(1, 12), args);
}

Status InsertVersions(const Cancel& c, Querier& q, std::string_view space,
                      std::span<const VersionRecord> versions) {
  return InsertRows(
      c, q, kInsertVersions, 12, versions.size(), kRowsPerStatement,
      [&](size_t i, Args& args) {
        AppendVersionArgs(args, space, versions[i].slug, *versions[i].version);
      },
      [&](size_t i, base::Error err) {
        const VersionRecord& v = versions[i];
        return base::WrapAs("version " + std::string(v.slug) + "/" +
                                std::to_string(v.version->seq) + ": " + err.message,
                            err);
      });
}

Status InsertArchived(const Cancel& c, Querier& q, std::string_view space, const ArchivedNote& a) {
  return Run(c, q, kInsertArchived,
             {space, a.slug, a.file_name, a.name, a.description, a.type, a.archived_at, a.commit,
              a.message});
}

Status ClearIndex(const Cancel& c, Querier& q, std::string_view space) {
  static constexpr std::string_view kIndexTables[] = {"index_entries", "sections"};
  return DeleteFromEach(c, q, kIndexTables, space);
}

Status InsertIndexEntry(const Cancel& c, Querier& q, std::string_view space, const IndexEntry& e) {
  return InsertIndexEntries(c, q, space, {&e, 1});
}

Status InsertIndexEntries(const Cancel& c, Querier& q, std::string_view space,
                          std::span<const IndexEntry> entries) {
  return InsertRows(
      c, q, "INSERT INTO index_entries (space, slug, title, hook, section, position) VALUES ", 6,
      entries.size(), kOneRowPerStatement,
      [&](size_t i, Args& args) {
        const IndexEntry& e = entries[i];
        for (base::sqlite::Value v :
             {base::sqlite::Value(space), base::sqlite::Value(e.slug), base::sqlite::Value(e.title),
              base::sqlite::Value(e.hook), base::sqlite::Value(e.section),
              base::sqlite::Value(e.position)}) {
          args.push_back(std::move(v));
        }
      },
      [](size_t, base::Error err) { return err; });
}

Status InsertSection(const Cancel& c, Querier& q, std::string_view space, std::string_view name,
                     int64_t position) {
  return Run(c, q, "INSERT INTO sections (space, name, position) VALUES (?, ?, ?)",
             {space, name, position});
}

namespace {

// A query for at most one row of an index entry: slug, title, hook, section and position.
Result<std::optional<IndexEntry>> OneEntry(const Cancel& c, Querier& q, std::string_view sql,
                                           const Args& args) {
  std::optional<IndexEntry> entry;
  auto found = q.QueryRow(c, sql, args, [&](const base::sqlite::Row& row) {
    entry = IndexEntry{row.Text(0), row.Text(1), row.Text(2), row.Text(3), row.Int(4)};
  });
  if (!found) return Fail(std::move(found.error()));
  return entry;
}

// Every shift's entries are found through index_entries_by_section and moved at once. OR FAIL:
// the statement cannot break a constraint, and a statement that would undo itself on one first
// copies aside every page it changes, thousands here.
constexpr std::string_view kShiftHead = R"sql(
UPDATE OR FAIL index_entries SET position = position + s.column4
FROM (VALUES )sql";
constexpr std::string_view kShiftTail = R"sql() AS s
WHERE index_entries.space = ? AND index_entries.section = s.column1 AND
  index_entries.position BETWEEN s.column2 AND s.column3)sql";

}  // namespace

Result<std::optional<IndexEntry>> IndexEntryOf(const Cancel& c, Querier& q, std::string_view space,
                                               std::string_view slug) {
  return OneEntry(c, q,
                  "SELECT slug, title, hook, section, position FROM index_entries "
                  "WHERE space = ? AND slug = ?",
                  {space, slug});
}

Result<std::optional<IndexEntry>> IndexEntryAt(const Cancel& c, Querier& q, std::string_view space,
                                               std::string_view section, int64_t position) {
  return OneEntry(c, q,
                  "SELECT slug, title, hook, section, position FROM index_entries "
                  "WHERE space = ? AND section = ? AND position = ?",
                  {space, section, position});
}

Result<std::optional<int64_t>> SectionEdge(const Cancel& c, Querier& q, std::string_view space,
                                           std::string_view section, Edge edge) {
  std::optional<int64_t> position;
  auto found =
      q.QueryRow(c,
                 edge == Edge::kFirst ? "SELECT position FROM index_entries WHERE space = ? AND "
                                        "section = ? ORDER BY position LIMIT 1"
                                      : "SELECT position FROM index_entries WHERE space = ? AND "
                                        "section = ? ORDER BY position DESC LIMIT 1",
                 {space, section}, [&](const base::sqlite::Row& row) { position = row.Int(0); });
  if (!found) return Fail(std::move(found.error()));
  return position;
}

Result<std::vector<std::pair<std::string, int64_t>>> ReadSections(const Cancel& c, Querier& q,
                                                                  std::string_view space) {
  std::vector<std::pair<std::string, int64_t>> sections;
  auto st = q.Query(
      c, "SELECT name, position FROM sections WHERE space = ? ORDER BY position", {space},
      [&](const base::sqlite::Row& row) { sections.emplace_back(row.Text(0), row.Int(1)); });
  if (!st) return Fail(std::move(st.error()));
  return sections;
}

Status DeleteIndexEntry(const Cancel& c, Querier& q, std::string_view space,
                        std::string_view slug) {
  return Run(c, q, "DELETE FROM index_entries WHERE space = ? AND slug = ?", {space, slug});
}

Status ShiftIndexEntries(const Cancel& c, Querier& q, std::string_view space,
                         std::span<const IndexShift> shifts) {
  for (size_t start = 0, end = 0; start < shifts.size(); start = end) {
    // A section's shifts go in one statement: an entry that one moved could be in the range of a
    // later one, which a statement of its own would move again.
    end = std::min(shifts.size(), start + kShiftsPerStatement);
    while (end < shifts.size() && end - start > 1 &&
           shifts[end].section == shifts[end - 1].section) {
      --end;
    }
    const auto part = shifts.subspan(start, end - start);
    Args args;
    args.reserve(part.size() * 4 + 1);
    for (const IndexShift& s : part) {
      args.push_back(base::sqlite::Value::Borrowed(s.section));
      args.emplace_back(s.from);
      args.emplace_back(s.to);
      args.emplace_back(s.by);
    }
    args.emplace_back(space);
    const std::string sql =
        std::string(kShiftHead) + RowMarks(part.size(), 4) + std::string(kShiftTail);
    if (auto st = Run(c, q, sql, args); !st) return st;
  }
  return {};
}

Status PutSection(const Cancel& c, Querier& q, std::string_view space, std::string_view name,
                  int64_t position) {
  return Run(c, q,
             "INSERT INTO sections (space, name, position) VALUES (?, ?, ?) "
             "ON CONFLICT (space, name) DO UPDATE SET position = excluded.position",
             {space, name, position});
}

Status DeleteSection(const Cancel& c, Querier& q, std::string_view space, std::string_view name) {
  return Run(c, q, "DELETE FROM sections WHERE space = ? AND name = ?", {space, name});
}

Status PutBinding(const Cancel& c, Querier& q, const Binding& b) {
  if (b.kind != "remote" && b.kind != "folder") {
    return Fail("unknown binding kind " + base::Quote(b.kind));
  }
  if (auto st = Run(c, q, kPutBinding, {b.kind, b.key, b.space}); !st) return st;
  auto st = Run(c, q, "DELETE FROM binding_candidates WHERE kind = ? AND key = ?", {b.kind, b.key});
  if (!st) return st;
  for (const std::string& space : b.candidates) {
    st = Run(c, q,
             "INSERT INTO binding_candidates (kind, key, space) VALUES (?, ?, ?) "
             "ON CONFLICT DO NOTHING",
             {b.kind, b.key, space});
    if (!st) return st;
  }
  return {};
}

Status DeleteBinding(const Cancel& c, Querier& q, std::string_view kind, std::string_view key) {
  auto st = Run(c, q, "DELETE FROM binding_candidates WHERE kind = ? AND key = ?", {kind, key});
  if (!st) return st;
  return Run(c, q, "DELETE FROM bindings WHERE kind = ? AND key = ?", {kind, key});
}

Status PutSpaceOrg(const Cancel& c, Querier& q, std::string_view space, std::string_view org) {
  return Run(c, q, kPutSpaceOrg, {space, org});
}

Status ClearSpaceNotes(const Cancel& c, Querier& q, std::string_view space) {
  return DeleteFromEach(c, q, kNoteTables, space);
}

Status ClearSpace(const Cancel& c, Querier& q, std::string_view space) {
  return DeleteFromEach(c, q, kSpaceTables, space);
}

Status RenameSpace(const Cancel& c, Querier& q, std::string_view from, std::string_view to) {
  for (std::string_view table : kSpaceTables) {
    auto st =
        Run(c, q, "UPDATE " + std::string(table) + " SET space = ? WHERE space = ?", {to, from});
    if (!st) return st;
  }
  return {};
}

Status WipeAll(const Cancel& c, Querier& q) {
  static constexpr std::string_view kWipe[] = {
      "DELETE FROM notes",
      "INSERT INTO notes_fts(notes_fts) VALUES ('delete-all')",
      "DELETE FROM links",
      "DELETE FROM index_entries",
      "DELETE FROM sections",
      "DELETE FROM note_versions",
      "DELETE FROM archived_notes",
      "DELETE FROM bindings",
      "DELETE FROM binding_candidates",
      "DELETE FROM space_orgs",
      "DELETE FROM hidden_spaces",
  };
  for (std::string_view sql : kWipe) {
    if (auto r = q.Exec(c, sql); !r) return Fail(base::Wrap("wipe cache", std::move(r.error())));
  }
  return {};
}

Status HideSpace(const Cancel& c, Querier& q, std::string_view space) {
  return Run(c, q, "INSERT OR IGNORE INTO hidden_spaces (space) VALUES (?)", {space});
}

Status ShowSpace(const Cancel& c, Querier& q, std::string_view space) {
  return Run(c, q, "DELETE FROM hidden_spaces WHERE space = ?", {space});
}

Status SetHiddenIndexed(const Cancel& c, Querier& q, std::string_view space, bool indexed) {
  return Run(c, q, "UPDATE hidden_spaces SET indexed = ? WHERE space = ? AND indexed <> ?",
             {indexed, space, indexed});
}

Result<std::map<std::string, bool, std::less<>>> HiddenSpaces(const Cancel& c, Querier& q) {
  std::map<std::string, bool, std::less<>> hidden;
  Status st = q.Query(c, "SELECT space, indexed FROM hidden_spaces", {},
                      [&](const base::sqlite::Row& r) { hidden[r.Text(0)] = r.Bool(1); });
  if (!st) {
    // A file no writer of this version opened yet has no table, and hides nothing.
    if (base::Is(st.error(), base::sqlite::kNoSuchTable)) return hidden;
    return Fail(std::move(st.error()));
  }
  return hidden;
}

Status OptimizeIndex(const Cancel& c, Querier& q) {
  return Run(c, q, "INSERT INTO notes_fts(notes_fts) VALUES ('optimize')", {});
}

Status BeginBulkWrite(const Cancel& c, Querier& q, uint64_t expected_bytes) {
  if (auto st = Run(c, q, "INSERT INTO notes_fts(notes_fts, rank) VALUES ('hashsize', ?)",
                    {kIndexGatherBytes});
      !st) {
    return st;
  }
  const std::string bulk_cache = base::Sprintf("PRAGMA cache_size = -%d", kBulkCacheBytes >> 10);
  if (auto st = Run(c, q, bulk_cache, {}); !st) return st;
  base::PrefaultHeap(std::min(expected_bytes, kBulkCacheBytes));
  return {};
}

Status EndBulkWrite(const Cancel& c, Querier& q) { return Run(c, q, kUsualCacheSize, {}); }

}  // namespace kavro::cache
