#include "importer/cache_import.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/sha256.h"
#include "base/sqlite.h"
#include "base/strings.h"

namespace kavro::importer {

using base::Fail;
using base::Status;
using base::sqlite::Querier;

namespace {

constexpr std::string_view kTables[] = {"notes",    "links",         "index_entries",
                                        "sections", "note_versions", "archived_notes"};

constexpr std::string_view kInsertNote =
    "INSERT INTO notes\n"
    "(space, slug, file_name, name, description, index_text, type, pinned, trust, author_type, "
    "channel,\n"
    "updated, header_raw, has_header, fields_json, body, content_hash, imported_at)\n"
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'import', ?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kInsertLink =
    "INSERT OR IGNORE INTO links (space, from_slug, to_slug) VALUES (?, ?, ?)";
constexpr std::string_view kInsertVersion =
    "INSERT INTO note_versions\n"
    "(space, slug, seq, created_at, source, commit_id, author_name, author_email, message, path, "
    "content_sha256, content)\n"
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kInsertArchived =
    "INSERT INTO archived_notes\n"
    "(space, slug, file_name, name, description, type, archived_at, commit_id, message)\n"
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kInsertEntry =
    "INSERT INTO index_entries (space, slug, title, hook, section, position)\n"
    "VALUES (?, ?, ?, ?, ?, ?)";
constexpr std::string_view kInsertSection =
    "INSERT INTO sections (space, name, position) VALUES (?, ?, ?)";

Status OneOf(std::string_view what, const std::string& value,
             const std::vector<std::string>& allowed) {
  if (std::find(allowed.begin(), allowed.end(), value) != allowed.end()) return {};
  return Fail(std::string(what) + " must be one of " + base::JoinStrings(allowed, ", "));
}

Status CheckOptions(ImportOptions& opts) {
  if (base::TrimSpace(opts.space).empty()) return Fail("space is empty");
  if (auto st = OneOf("trust", opts.trust, {"high", "medium", "low"}); !st) return st;
  if (auto st = OneOf("author", opts.author, {"human", "agent", "system", "integration"}); !st) {
    return st;
  }
  if (base::IsZero(opts.now)) opts.now = base::Now();
  return {};
}

Status InsertVersion(const base::Cancel& c, Querier& q, const std::string& space,
                     const std::string& slug, const cache::NoteVersion& v) {
  auto res = q.Exec(c, kInsertVersion,
                    {space, slug, v.seq, v.created_at, v.source, v.commit, v.author_name,
                     v.author_email, v.message, v.path, v.sha256, v.content});
  if (!res) {
    return Fail(base::WrapAs(
        "version " + slug + "/" + std::to_string(v.seq) + ": " + res.error().message, res.error()));
  }
  return {};
}

// Fills the space inside the open transaction, counting into the report.
Status Fill(const base::Cancel& c, Querier& q, const Scan& scan, const ImportOptions& opts,
            bundle::ImportReport& report) {
  const std::string& space = opts.space;
  std::map<std::string, std::string> index_text;
  for (const memfmt::IndexEntry& e : scan.index.entries) {
    index_text[e.slug] = std::string(base::TrimSpace(e.title + " " + e.hook));
  }
  for (std::string_view table : kTables) {
    auto res = q.Exec(c, "DELETE FROM " + std::string(table) + " WHERE space = ?", {space});
    if (!res) return Fail(res.error());
  }
  const std::string imported_at = base::FormatRFC3339(opts.now);

  for (size_t i = 0; i < scan.notes.size(); ++i) {
    const memfmt::Note& n = scan.notes[i];
    const std::string updated =
        base::FormatRFC3339(base::IsZero(n.modified) ? scan.mtimes[i] : n.modified);
    auto fields =
        base::json::Marshal(bundle::FieldsJson(n.fields), {.escape_html = true, .sort_keys = true});
    if (!fields) return Fail(base::Wrap(n.file_name, fields.error()));
    std::string hashed = n.header_raw;
    hashed.push_back('\0');
    hashed += n.body;
    auto it = index_text.find(n.slug);
    auto res =
        q.Exec(c, kInsertNote,
               {space, n.slug, n.file_name, n.name, n.description,
                it == index_text.end() ? std::string() : it->second, n.type, n.pinned ? 1 : 0,
                opts.trust, opts.author, updated, n.header_raw, n.has_header ? 1 : 0, *fields,
                n.body, base::Sha256Hex(hashed), imported_at});
    if (!res) return Fail(base::Wrap(n.file_name, res.error()));
    for (const std::string& link : n.links) {
      if (auto r = q.Exec(c, kInsertLink, {space, n.slug, link}); !r) return Fail(r.error());
    }
    std::vector<cache::NoteVersion> versions;
    if (auto v = opts.versions.find(n.slug); v != opts.versions.end()) {
      versions = v->second;
    } else {
      cache::NoteVersion one;
      one.seq = 1;
      one.created_at = updated;
      one.source = "import";
      one.path = n.file_name;
      one.content = scan.raw[i];
      one.sha256 = base::Sha256Hex(scan.raw[i]);
      versions.push_back(std::move(one));
    }
    for (const cache::NoteVersion& v : versions) {
      if (auto st = InsertVersion(c, q, space, n.slug, v); !st) return st;
      ++report.versions;
    }
  }

  for (const cache::ArchivedNote& a : opts.archived) {
    auto res = q.Exec(c, kInsertArchived,
                      {space, a.slug, a.file_name, a.name, a.description, a.type, a.archived_at,
                       a.commit, a.message});
    if (!res) return Fail(base::Wrap("archived " + a.slug, res.error()));
    if (auto v = opts.versions.find(a.slug); v != opts.versions.end()) {
      for (const cache::NoteVersion& version : v->second) {
        if (auto st = InsertVersion(c, q, space, a.slug, version); !st) return st;
        ++report.versions;
      }
    }
    ++report.archived;
    report.archived_notes.push_back(a.file_name);
  }

  for (const memfmt::IndexEntry& e : scan.index.entries) {
    auto res = q.Exec(c, kInsertEntry, {space, e.slug, e.title, e.hook, e.section, e.position});
    if (!res) return Fail(res.error());
  }
  for (size_t i = 0; i < scan.index.sections.size(); ++i) {
    auto res = q.Exec(c, kInsertSection, {space, scan.index.sections[i], static_cast<int64_t>(i)});
    if (!res) return Fail(res.error());
  }
  return {};
}

}  // namespace

base::Result<bundle::ImportReport> ImportScan(const base::Cancel& c, const cache::DB& db,
                                              const Scan& scan, ImportOptions opts) {
  if (auto st = CheckOptions(opts); !st) return Fail(st.error());
  bundle::ImportReport report = scan.Report(opts.space);
  auto pool = db.SQL();
  // Always the pool's own transaction, never a snapshot view's.
  auto tx = pool->Begin(c);
  if (!tx) return Fail(tx.error());
  if (auto st = Fill(c, *tx, scan, opts, report); !st) return Fail(st.error());
  if (auto st = tx->Commit(); !st) return Fail(st.error());
  // Leave the imported state in the database file alone, not in the write-ahead log.
  (void)pool->Exec(c, "PRAGMA wal_checkpoint(TRUNCATE)");
  return report;
}

}  // namespace kavro::importer
