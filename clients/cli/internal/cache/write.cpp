#include "cache/write.h"

#include "base/format.h"

namespace kavro::cache {

using base::Cancel;
using base::Fail;
using base::Status;
using base::sqlite::Args;
using base::sqlite::Querier;

namespace {

constexpr std::string_view kInsertNote = R"sql(
INSERT INTO notes (space, slug, file_name, name, description, index_text, type, pinned, trust,
  author_type, channel, updated, header_raw, has_header, fields_json, body, content_hash,
  imported_at)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?))sql";

constexpr std::string_view kPutNote = R"sql(
INSERT INTO notes (space, slug, file_name, name, description, index_text, type, pinned, trust,
  author_type, channel, updated, header_raw, has_header, fields_json, body, content_hash,
  imported_at)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)
ON CONFLICT (space, slug) DO UPDATE SET file_name = excluded.file_name, name = excluded.name,
  description = excluded.description, index_text = excluded.index_text, type = excluded.type,
  pinned = excluded.pinned, trust = excluded.trust, author_type = excluded.author_type,
  channel = excluded.channel, updated = excluded.updated, body = excluded.body,
  content_hash = excluded.content_hash, imported_at = excluded.imported_at)sql";

constexpr std::string_view kInsertVersion = R"sql(
INSERT INTO note_versions (space, slug, seq, created_at, source, commit_id, author_name,
  author_email, message, path, content_sha256, content)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?))sql";

constexpr std::string_view kInsertArchived = R"sql(
INSERT INTO archived_notes (space, slug, file_name, name, description, type, archived_at,
  commit_id, message)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?))sql";

constexpr std::string_view kPutBinding = R"sql(
INSERT INTO bindings (kind, key, space) VALUES (?, ?, ?)
ON CONFLICT (kind, key) DO UPDATE SET space = excluded.space)sql";

constexpr std::string_view kPutSpaceOrg = R"sql(
INSERT INTO space_orgs (space, org) VALUES (?, ?)
ON CONFLICT (space) DO UPDATE SET org = excluded.org)sql";

// The tables an import fills for a space.
constexpr std::string_view kNoteTables[] = {"notes",    "links",         "index_entries",
                                            "sections", "note_versions", "archived_notes"};
// Every table filed by space key.
constexpr std::string_view kSpaceTables[] = {"notes",    "links",         "index_entries",
                                             "sections", "note_versions", "archived_notes",
                                             "bindings", "space_orgs",    "binding_candidates"};

Status Run(const Cancel& c, Querier& q, std::string_view sql, const Args& args) {
  if (auto r = q.Exec(c, sql, args); !r) return Fail(std::move(r.error()));
  return {};
}

Args NoteArgs(const NoteRecord& n) {
  return {n.space,      n.slug,       n.file_name,   n.name,        n.description,  n.index_text,
          n.type,       n.pinned,     n.trust,       n.author_type, n.channel,      n.updated,
          n.header_raw, n.has_header, n.fields_json, n.body,        n.content_hash, n.imported_at};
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
  for (const NoteRecord& n : notes) {
    if (auto r = q.Exec(c, kInsertNote, NoteArgs(n)); !r) {
      return Fail(base::Wrap(n.file_name, std::move(r.error())));
    }
  }
  return {};
}

Status PutNote(const Cancel& c, Querier& q, const NoteRecord& note) {
  return Run(c, q, kPutNote, NoteArgs(note));
}

Status DeleteNote(const Cancel& c, Querier& q, std::string_view space, std::string_view slug) {
  return Run(c, q, "DELETE FROM notes WHERE space = ? AND slug = ?", {space, slug});
}

Status InsertLinks(const Cancel& c, Querier& q, std::string_view space, std::string_view from_slug,
                   const std::vector<std::string>& to_slugs) {
  for (const std::string& to : to_slugs) {
    auto st = Run(c, q, "INSERT OR IGNORE INTO links (space, from_slug, to_slug) VALUES (?, ?, ?)",
                  {space, from_slug, to});
    if (!st) return st;
  }
  return {};
}

Status InsertVersion(const Cancel& c, Querier& q, std::string_view space, std::string_view slug,
                     const NoteVersion& v) {
  return Run(c, q, kInsertVersion,
             {space, slug, v.seq, v.created_at, v.source, v.commit, v.author_name, v.author_email,
              v.message, v.path, v.sha256, v.content});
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
  return Run(c, q,
             "INSERT INTO index_entries (space, slug, title, hook, section, position) "
             "VALUES (?, ?, ?, ?, ?, ?)",
             {space, e.slug, e.title, e.hook, e.section, e.position});
}

Status InsertSection(const Cancel& c, Querier& q, std::string_view space, std::string_view name,
                     int64_t position) {
  return Run(c, q, "INSERT INTO sections (space, name, position) VALUES (?, ?, ?)",
             {space, name, position});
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
  };
  for (std::string_view sql : kWipe) {
    if (auto r = q.Exec(c, sql); !r) return Fail(base::Wrap("wipe cache", std::move(r.error())));
  }
  return {};
}

Status OptimizeIndex(const Cancel& c, Querier& q) {
  return Run(c, q, "INSERT INTO notes_fts(notes_fts) VALUES ('optimize')", {});
}

}  // namespace kavro::cache
