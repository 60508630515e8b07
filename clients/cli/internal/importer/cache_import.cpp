#include "importer/cache_import.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/json.h"
#include "base/sha256.h"
#include "base/sqlite.h"
#include "base/strings.h"
#include "cache/write.h"

namespace kavro::importer {

using base::Fail;
using base::Status;
using base::sqlite::Querier;

namespace {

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

// Two note files whose names differ only in the letter case of ".md" share a slug; the second
// one is refused by name before anything is written.
Status CheckSlugs(const Scan& scan) {
  std::map<std::string_view, const std::string*> first;
  for (const memfmt::Note& n : scan.notes) {
    auto [it, fresh] = first.emplace(n.slug, &n.file_name);
    if (!fresh) {
      return Fail(n.file_name + ": slug " + base::Quote(n.slug) + " is already taken by " +
                  *it->second);
    }
  }
  return {};
}

Status InsertVersion(const base::Cancel& c, Querier& q, const std::string& space,
                     const std::string& slug, const cache::NoteVersion& v) {
  if (auto st = cache::InsertVersion(c, q, space, slug, v); !st) {
    return Fail(base::WrapAs(
        "version " + slug + "/" + std::to_string(v.seq) + ": " + st.error().message, st.error()));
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
  if (auto st = cache::ClearSpaceNotes(c, q, space); !st) return st;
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
    const cache::NoteRecord record{.space = space,
                                   .slug = n.slug,
                                   .file_name = n.file_name,
                                   .name = n.name,
                                   .description = n.description,
                                   .index_text = it == index_text.end() ? "" : it->second,
                                   .type = n.type,
                                   .pinned = n.pinned,
                                   .trust = opts.trust,
                                   .author_type = opts.author,
                                   .channel = "import",
                                   .updated = updated,
                                   .header_raw = n.header_raw,
                                   .has_header = n.has_header,
                                   .fields_json = std::move(*fields),
                                   .body = n.body,
                                   .content_hash = base::Sha256Hex(hashed),
                                   .imported_at = imported_at};
    if (auto st = cache::InsertNotes(c, q, {&record, 1}); !st) return st;
    if (auto st = cache::InsertLinks(c, q, space, n.slug, n.links); !st) return st;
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
    if (auto st = cache::InsertArchived(c, q, space, a); !st) {
      return Fail(base::Wrap("archived " + a.slug, std::move(st.error())));
    }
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
    auto st =
        cache::InsertIndexEntry(c, q, space, {e.slug, e.title, e.hook, e.section, e.position});
    if (!st) return st;
  }
  for (size_t i = 0; i < scan.index.sections.size(); ++i) {
    auto st = cache::InsertSection(c, q, space, scan.index.sections[i], static_cast<int64_t>(i));
    if (!st) return st;
  }
  return {};
}

}  // namespace

base::Result<bundle::ImportReport> ImportScan(const base::Cancel& c, const cache::DB& db,
                                              const Scan& scan, ImportOptions opts) {
  if (auto st = CheckOptions(opts); !st) return Fail(st.error());
  if (auto st = CheckSlugs(scan); !st) return Fail(st.error());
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
