/*
 * Writes a scanned directory of notes into one space of the cache within a single transaction.
 * ImportScan checks the options and slugs, refuses an empty scan over a filled space and a space
 * the replica projects, then hands the transaction to Fill. Fill takes the notes, the archived
 * notes and the index in that order; notes and versions wait in a Batch, while links and archived
 * notes are inserted at once. The report starts from the scan, gains counts along the way and is
 * returned only after the commit.
 */
#include "importer/cache_import.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/format.h"
#include "base/json.h"
#include "base/sha256.h"
#include "base/sqlite.h"
#include "base/strings.h"
#include "cache/write.h"
#include "replica/store.h"

namespace kavro::importer {

using base::Fail;
using base::Status;
using base::sqlite::Querier;

namespace {

// The match is exact: a trust of "High" fails with "trust must be one of high, medium, low".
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
  // opts is taken by reference for this default; Fill then stamps all notes of the import with the
  // same time.
  if (base::IsZero(opts.now)) opts.now = base::Now();
  return {};
}

// Two note files whose names differ only in the letter case of ".md" share a slug; the second
// one is refused by name before anything is written.
Status CheckSlugs(const Scan& scan) {
  std::map<std::string_view, const std::string*> first;
  for (const memfmt::Note& n : scan.notes) {
    // emplace leaves the first holder of a slug in place, so the error can name both files.
    auto [it, fresh] = first.emplace(n.slug, &n.file_name);
    if (!fresh) {
      return Fail(n.file_name + ": slug " + base::Quote(n.slug) + " is already taken by " +
                  *it->second);
    }
  }
  return {};
}

// Rows wait here and go into the cache many at a time; each waiting row holds a copy of its note's
// text, so a batch is small.
class Batch {
 public:
  static constexpr size_t kNotes = 64;

  // The cancel token, the querier and the text behind space are borrowed and must outlive the
  // batch.
  Batch(const base::Cancel& c, Querier& q, std::string_view space) : c_(c), q_(q), space_(space) {}

  void AddNote(cache::NoteRecord note) { notes_.push_back(std::move(note)); }
  void AddVersion(std::string slug, memfmt::NoteVersion version) {
    versions_.emplace_back(std::move(slug), std::move(version));
  }
  // Either list can fill the batch, since one note may bring many versions. Callers ask after a
  // whole note, so 64 is a threshold and not a cap: a note with 70 versions puts all 70 into one
  // flush.
  bool Full() const { return notes_.size() >= kNotes || versions_.size() >= kNotes; }

  // The lists are cleared only after both inserts succeed. Destruction writes nothing, so a last
  // Flush is needed once the loops end.
  Status Flush() {
    if (auto st = cache::InsertNotes(c_, q_, notes_); !st) return st;
    std::vector<cache::VersionRecord> refs;
    refs.reserve(versions_.size());
    // Each ref points into versions_, which must stay unchanged until InsertVersions returns.
    for (const auto& [slug, version] : versions_) refs.push_back({slug, &version});
    if (auto st = cache::InsertVersions(c_, q_, space_, refs); !st) return st;
    notes_.clear();
    versions_.clear();
    return {};
  }

 private:
  const base::Cancel& c_;
  Querier& q_;
  std::string_view space_;
  std::vector<cache::NoteRecord> notes_;
  std::vector<std::pair<std::string, memfmt::NoteVersion>> versions_;
};

// Fills the space inside the open transaction, counting into the report.
Status Fill(const base::Cancel& c, Querier& q, const Scan& scan, const ImportOptions& opts,
            bundle::ImportReport& report) {
  const std::string& space = opts.space;
  std::map<std::string, std::string> index_text;
  for (const memfmt::IndexEntry& e : scan.index.entries) {
    // A slug listed twice keeps its last title and hook here. Trimming removes the joining space
    // when one part is empty, so "Plan" without a hook gives "Plan".
    index_text[e.slug] = std::string(base::TrimSpace(e.title + " " + e.hook));
  }
  if (auto st = cache::ClearSpaceNotes(c, q, space); !st) return st;
  const std::string imported_at = base::FormatRFC3339(opts.now);

  Batch batch(c, q, space);
  for (size_t i = 0; i < scan.notes.size(); ++i) {
    const auto versions = opts.versions.find(scan.notes[i].slug);
    // A scan that kept no bytes has them read again, one file at a time.
    std::optional<std::string> reread;
    if (scan.keep == Keep::kNothing) {
      auto bytes = scan.ReadAgain(i);
      if (!bytes) return Fail(bytes.error());
      reread = std::move(*bytes);
    }
    // raw may refer to reread, so it must not be used once reread has been moved into the version
    // below.
    const std::string& raw = reread ? *reread : scan.raw[i];
    // A scan without texts has left them in the file's bytes: read again, in the scan, or in the
    // note's one version made of them, where they have moved.
    std::optional<memfmt::Note> parsed;
    if (scan.keep != Keep::kTexts) {
      // The bytes count as moved only when nothing was read again and the note has exactly one
      // version, with source "import"; otherwise raw is parsed.
      const bool moved = !reread && versions != opts.versions.end() &&
                         versions->second.size() == 1 &&
                         versions->second.front().version.source == "import";
      parsed = memfmt::ParseNote(scan.notes[i].file_name,
                                 moved ? versions->second.front().version.content : raw);
    }
    const memfmt::Note& n = parsed ? *parsed : scan.notes[i];
    // The note's own modified time wins and the file's time stands in when it is zero. The result
    // also dates the version made below.
    const std::string updated =
        base::FormatRFC3339(base::IsZero(n.modified) ? scan.mtimes[i] : n.modified);
    auto fields =
        base::json::Marshal(bundle::FieldsJson(n.fields), {.escape_html = true, .sort_keys = true});
    if (!fields) return Fail(base::Wrap(n.file_name, fields.error()));
    base::Sha256Hasher hashed;
    hashed.Update(n.header_raw);
    // The zero byte marks where the header ends: without it, header "ab" with body "c" would hash
    // the same as header "a" with body "bc".
    hashed.Update(std::string_view("\0", 1));
    hashed.Update(n.body);
    auto it = index_text.find(n.slug);
    batch.AddNote({.space = space,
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
                   .content_hash = base::HexLower(hashed.Final()),
                   .imported_at = imported_at});
    // Links go in at once while their note may still wait in the batch, so their rows can reach
    // the database first.
    if (!n.links.empty()) {
      if (auto st = cache::InsertLinks(c, q, space, n.slug, n.links); !st) return st;
    }
    // Versions supplied for the slug are copied as they stand. Without them the file becomes
    // version 1, holding its raw text, header included.
    if (versions != opts.versions.end()) {
      for (const bundle::Version& scanned : versions->second) {
        batch.AddVersion(n.slug, scanned.version);
        ++report.versions;
      }
    } else {
      memfmt::NoteVersion one;
      one.seq = 1;
      one.created_at = updated;
      one.source = "import";
      one.path = n.file_name;
      // The hash is taken before the next line, which may move away the string raw refers to.
      one.content_sha256 = base::Sha256Hex(raw);
      one.content = reread ? std::move(*reread) : raw;
      batch.AddVersion(n.slug, std::move(one));
      ++report.versions;
    }
    if (batch.Full()) {
      if (auto st = batch.Flush(); !st) return st;
    }
    // Counts notes handled, including those still waiting in the batch or not yet committed, so it
    // shows progress and not stored rows. Relaxed order is enough for a bare counter; it gives a
    // reader no guarantee about other data.
    if (opts.written) opts.written->fetch_add(1, std::memory_order_relaxed);
  }

  for (const cache::ArchivedNote& a : opts.archived) {
    if (auto st = cache::InsertArchived(c, q, space, a); !st) {
      return Fail(base::Wrap("archived " + a.slug, std::move(st.error())));
    }
    // An archived note without supplied versions gets none, unlike a live note, for which one is
    // made.
    if (auto v = opts.versions.find(a.slug); v != opts.versions.end()) {
      for (const bundle::Version& scanned : v->second) {
        batch.AddVersion(a.slug, scanned.version);
        ++report.versions;
      }
    }
    if (batch.Full()) {
      if (auto st = batch.Flush(); !st) return st;
    }
    ++report.archived;
    report.archived_notes.push_back(a.file_name);
  }
  // Writes the remainder: with 130 notes of one version each, the loop flushes at 64 and 128 and
  // leaves two for this call.
  if (auto st = batch.Flush(); !st) return st;

  std::vector<cache::IndexEntry> entries;
  entries.reserve(scan.index.entries.size());
  for (const memfmt::IndexEntry& e : scan.index.entries) {
    entries.push_back({e.slug, e.title, e.hook, e.section, e.position});
  }
  if (auto st = cache::InsertIndexEntries(c, q, space, entries); !st) return st;
  for (size_t i = 0; i < scan.index.sections.size(); ++i) {
    // A section's position is its place in the scan, counted from zero.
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
  if (scan.notes.empty()) {
    // An empty scan is refused only when the space already has notes, since going on would clear
    // them; into an empty space it proceeds normally.
    auto kept = db.CountNotes(c, opts.space, {});
    if (!kept) return Fail(kept.error());
    if (*kept > 0) {
      return Fail(base::WithPayload(base::Sprintf("no notes in %s; the space %s keeps its %d notes",
                                                  scan.dir, opts.space, *kept),
                                    NoNotesError{scan.dir, opts.space, *kept}));
    }
  }
  bundle::ImportReport report = scan.Report(opts.space);
  auto pool = db.SQL();
  // Always the pool's own transaction, never a snapshot view's.
  auto tx = pool->Begin(c);
  if (!tx) return Fail(tx.error());
  // Asked inside the transaction, so that the replica cannot start keeping the key before the
  // import has filled it.
  auto projected = replica::ProjectsSpaceKey(c, *tx, opts.space);
  if (!projected) return Fail(projected.error());
  if (*projected) {
    return Fail(base::WithPayload(
        base::Sprintf("the space %s holds the account's synced notes; import into another space",
                      opts.space),
        ProjectedSpaceError{opts.space}));
  }
  // An error from Fill returns before Commit, so a partly filled space is never committed.
  if (auto st = Fill(c, *tx, scan, opts, report); !st) return Fail(st.error());
  // From here on the import stands, so the checkpoint's result is ignored and its failure does not
  // fail the import.
  if (auto st = tx->Commit(); !st) return Fail(st.error());
  // Leave the imported state in the database file alone, not in the write-ahead log.
  (void)pool->Exec(c, "PRAGMA wal_checkpoint(TRUNCATE)");
  return report;
}

}  // namespace kavro::importer
