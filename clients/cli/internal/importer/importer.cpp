/*
 * Combines a folder scan, an optional git history and a search for secrets into a bundle, a cache
 * import or an app package. RunImport keeps the file bytes and builds complete notes, which it
 * loads into a cache if it has one and then moves into the bundle. Load keeps no bytes: it
 * searches each file as it is scanned and builds only the notes that need versions from the
 * history. In both, the notes must outlive the call to ImportScan, whose options point into them.
 * PrepareAppFolder filters a bundle made without cache or history.
 */
#include "importer/importer.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "base/sha256.h"
#include "importer/cache_import.h"
#include "importer/scan.h"
#include "secrets/secrets.h"
#include "version/version.h"

namespace kavro::importer {

using base::Fail;

namespace {

void FillFromParsed(bundle::Note& out, const memfmt::Note& n, memfmt::Map fields) {
  out.slug = n.slug;
  out.file_name = n.file_name;
  out.name = n.name;
  out.description = n.description;
  out.type = n.type;
  out.pinned = n.pinned;
  out.fields = std::move(fields);
  out.links = n.links;
}

// Needs the versions complete with their content, so callers run it after the last version is
// added.
void ScanVersions(bundle::Note& n) {
  for (bundle::Version& v : n.versions) v.suspected_secrets = secrets::Scan(v.version.content);
}

// Appends the notes deleted in the history, with all their versions.
void AddArchivedNotes(const history::FolderHistory& hist, std::vector<bundle::Note>& notes) {
  for (const std::string& slug : hist.archived) {
    auto h = hist.notes.find(slug);
    // A slug without versions has no text to parse, and back() on an empty vector would be
    // undefined.
    if (h == hist.notes.end() || h->second.versions.empty()) continue;
    const history::Note& hn = h->second;
    bundle::Note out;
    memfmt::Note parsed = memfmt::ParseNote(hn.file_name, hn.versions.back().content);
    // The last version before the deletion supplies the name, description, type, fields and links.
    FillFromParsed(out, parsed, std::move(parsed.fields));
    // The history's own slug and file name replace those derived by the parser.
    out.slug = hn.slug;
    out.file_name = hn.file_name;
    out.status = "archived";
    out.archived = hn.archived;
    for (const memfmt::NoteVersion& v : hn.versions) out.versions.push_back({.version = v});
    notes.push_back(std::move(out));
  }
}

// The bundle notes: the scanned notes in scan order, then the archived notes of the history.
// A file's text moves from the scan into the bundle when it is the note's one version.
std::vector<bundle::Note> BuildNotes(Scan& scan, const history::FolderHistory* hist,
                                     base::SysTime now) {
  std::vector<bundle::Note> notes;
  // scan.notes, scan.raw and scan.mtimes are parallel: index i means the same file in all three.
  for (size_t i = 0; i < scan.notes.size(); ++i) {
    const memfmt::Note& n = scan.notes[i];
    bundle::Note out;
    // Unless the scan kept texts, the fields are parsed again from the raw bytes. This has to come
    // before those bytes are moved into the version below.
    FillFromParsed(
        out, n,
        scan.keep == Keep::kTexts ? n.fields : memfmt::ParseNote(n.file_name, scan.raw[i]).fields);
    out.status = "active";
    const history::Note* h = nullptr;
    if (hist) {
      if (auto it = hist->notes.find(n.slug); it != hist->notes.end()) h = &it->second;
    }
    if (h) {
      // Copied, not moved, because RunImport also returns the history itself.
      for (const memfmt::NoteVersion& v : h->versions) out.versions.push_back({.version = v});
    } else {
      // The header's time wins, then the file's, then the import's. A note without a "modified"
      // header in a file dated 2024-01-02 is thus dated 2024-01-02, whatever the day of the
      // import.
      base::SysTime when = !base::IsZero(n.modified)       ? n.modified
                           : !base::IsZero(scan.mtimes[i]) ? scan.mtimes[i]
                                                           : now;
      memfmt::NoteVersion v;
      v.seq = 1;
      v.source = "import";
      v.created_at = base::FormatRFC3339(when);
      v.path = n.file_name;
      // Hashed before the next line moves the bytes away.
      v.content_sha256 = base::Sha256Hex(scan.raw[i]);
      v.content = std::move(scan.raw[i]);
      out.versions.push_back({.version = std::move(v)});
    }
    notes.push_back(std::move(out));
  }
  if (hist) AddArchivedNotes(*hist, notes);
  for (bundle::Note& n : notes) ScanVersions(n);
  return notes;
}

// The hits of the notes' versions, those in current versions first, then by file. The notes'
// order does not matter: file names are unique among them.
std::vector<bundle::SecretHit> SecretHits(const std::vector<bundle::Note>& notes) {
  std::vector<bundle::SecretHit> hits;
  for (const bundle::Note& n : notes) {
    std::vector<bundle::SecretHit> mine;  // in first-seen order of their kinds
    // Maps a kind to its index in `mine`, not to a pointer, because push_back may move the
    // elements.
    std::map<std::string, size_t> by_kind;
    for (size_t i = 0; i < n.versions.size(); ++i) {
      const bundle::Version& v = n.versions[i];
      // Only the last version of an active note is current; an archived note has none.
      const bool current = n.status == "active" && i + 1 == n.versions.size();
      const int seq = v.version.seq;
      for (const secrets::Finding& f : v.suspected_secrets) {
        auto [it, fresh] = by_kind.emplace(f.kind, mine.size());
        if (fresh) mine.push_back({n.file_name, f.kind, 0, false, {}});
        bundle::SecretHit& hit = mine[it->second];
        // Overwritten by each finding, so the hit ends with the line of the last one, in the
        // newest version that contains the kind.
        hit.line = f.line;
        // Versions are visited in turn, so comparing with the last entry is enough to list each
        // once: two findings in version 1 and one in version 3 give {1, 3}.
        if (hit.versions.empty() || hit.versions.back() != seq) hit.versions.push_back(seq);
        if (current) hit.current = true;
      }
    }
    hits.insert(hits.end(), mine.begin(), mine.end());
  }
  // Stability keeps the kinds of one file in the order they were first seen, as the comparison
  // does not look at the kind.
  std::stable_sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) {
    if (a.current != b.current) return a.current;
    return a.file < b.file;
  });
  return hits;
}

// The cache import's options, its versions those of the bundle notes, which outlive it.
ImportOptions CacheOptions(const Options& opts, const std::vector<bundle::Note>& notes) {
  ImportOptions o;
  o.space = opts.space;
  o.trust = opts.trust;
  o.author = opts.author_type;
  o.now = opts.now;
  if (opts.progress) o.written = &opts.progress->written;
  for (const bundle::Note& n : notes) {
    // Stores a view, not a copy: the note's versions must not be changed or freed until ImportScan
    // returns.
    o.versions[n.slug] = n.versions;
    if (n.status == "archived") {
      // An archived note without details is still listed, with empty time, commit and message.
      const memfmt::Archive a = n.archived.value_or(memfmt::Archive{});
      o.archived.push_back(
          {n.slug, n.file_name, n.name, n.description, n.type, a.at, a.commit, a.message});
    }
  }
  return o;
}

// CountFiles is the scan's visit that counts the files read, or none without a progress.
ScanVisit CountFiles(Progress* progress) {
  // The empty visit must be tested before it is called, as Load does.
  if (!progress) return {};
  return [progress](size_t, std::string_view) {
    // Relaxed order suffices because the count publishes no other data to the thread that reads
    // it.
    progress->files.fetch_add(1, std::memory_order_relaxed);
  };
}

// The history reads the current notes through the folder the scan opened and checked.
history::Options HistoryOptions(const Options& opts, const Scan& scan) {
  // The folder is a plain pointer into the scan, which therefore has to outlive history::Collect.
  return {.dir = opts.dir,
          .folder = scan.folder.get(),
          .files = scan.Files(),
          .repo = opts.repo,
          .subdir = opts.subdir,
          .followed = opts.progress ? &opts.progress->followed : nullptr,
          .check = opts.folder_check};
}

// Collects the scanned slugs first, so that each entry can record whether its note exists. An
// entry for a note that is only archived gets false, since the set holds scanned notes alone.
bundle::Index BundleIndex(const Scan& scan) {
  std::set<std::string, std::less<>> slugs;
  for (const memfmt::Note& n : scan.notes) slugs.insert(n.slug);
  bundle::Index index;
  index.sections = scan.index.sections;
  index.unparsed_lines = scan.index.unparsed;
  for (const memfmt::IndexEntry& e : scan.index.entries) {
    index.entries.push_back(
        {e.slug, e.file, e.title, e.hook, e.section, e.position, slugs.contains(e.slug)});
  }
  return index;
}

// A null db means no import: the report then comes from the scan and is completed here.
base::Result<Imported> RunImport(const base::Cancel& c, const cache::DB* db, Options opts) {
  // Fixed once, so that fallback version times, the cache rows and generated_at all use the same
  // instant.
  if (base::IsZero(opts.now)) opts.now = base::Now();
  // The notes' texts are read again from each file's bytes as the notes are written, so that the
  // folder is held once, in the bundle.
  auto scan = ScanDir(opts.dir, Keep::kBytes, CountFiles(opts.progress), opts.folder_check);
  if (!scan) return Fail(scan.error());
  Imported res;
  if (!opts.repo.empty()) {
    auto hist = history::Collect(c, HistoryOptions(opts, *scan));
    if (!hist) return Fail(hist.error());
    res.history = std::move(*hist);
  }
  // Moves the bytes of notes without history out of scan->raw. From here on their text is in
  // `notes`, and ImportScan reaches it through the versions in its options.
  std::vector<bundle::Note> notes =
      BuildNotes(*scan, res.history ? &*res.history : nullptr, opts.now);
  if (db) {
    auto report = ImportScan(c, *db, *scan, CacheOptions(opts, notes));
    if (!report) return Fail(report.error());
    res.report = std::move(*report);
  } else {
    res.report = scan->Report(opts.space);
    // The scan knows nothing of versions or deletions, so they are added here: two active notes
    // with one version each and an archived one with two give 4 versions and 1 archived note.
    for (const bundle::Note& n : notes) {
      res.report.versions += static_cast<int>(n.versions.size());
      if (n.status == "archived") {
        ++res.report.archived;
        res.report.archived_notes.push_back(n.file_name);
      }
    }
  }
  // Has to precede the move of `notes` into the bundle.
  res.report.secrets = SecretHits(notes);

  bundle::Bundle& b = res.bundle;
  b.generated_at = base::FormatRFC3339(opts.now);
  b.generator = "kavro " + version::Get().version;
  b.space = opts.space;
  b.trust = opts.trust;
  b.author_type = opts.author_type;
  b.source.dir = opts.dir;
  if (res.history) {
    b.source.git = bundle::GitSource{res.history->repo, res.history->subdir, res.history->head,
                                     res.history->branch};
  }
  b.index = BundleIndex(*scan);
  b.notes = std::move(notes);
  // Copied last, so that the bundle's report includes the secrets too.
  b.report = res.report;
  return res;
}

// The notes whose versions come from the history (current notes that have one, and the archived
// ones), with those versions and their findings; a current note read in the folder gets its one
// version from the cache import.
std::vector<bundle::Note> NotesWithHistory(const Scan& scan, const history::FolderHistory& hist) {
  std::vector<bundle::Note> notes;
  for (const memfmt::Note& n : scan.notes) {
    auto h = hist.notes.find(n.slug);
    if (h == hist.notes.end()) continue;
    // Fills only what CacheOptions and SecretHits read of an active note; its name, fields and
    // links stay empty.
    bundle::Note& out = notes.emplace_back();
    out.slug = n.slug;
    out.file_name = n.file_name;
    out.status = "active";
    for (const memfmt::NoteVersion& v : h->second.versions) out.versions.push_back({.version = v});
  }
  AddArchivedNotes(hist, notes);
  for (bundle::Note& n : notes) ScanVersions(n);
  return notes;
}

}  // namespace

base::Result<bundle::ImportReport> Load(const base::Cancel& c, const cache::DB& db, Options opts) {
  // ImportScan and the history-free path share this one time instead of each asking the clock.
  if (base::IsZero(opts.now)) opts.now = base::Now();
  // Findings of the files as the scan reads them; they are a current note's one version unless
  // the history gives the note its versions.
  std::map<size_t, std::vector<secrets::Finding>> found;
  const ScanVisit count = CountFiles(opts.progress);
  auto scan = ScanDir(
      opts.dir, Keep::kNothing,
      [&](size_t i, std::string_view bytes) {
        if (count) count(i, bytes);
        // Keeps the findings but not the bytes. The key i is the file's index in scan->notes, used
        // after the import to get its name.
        if (auto f = secrets::Scan(bytes); !f.empty()) found.emplace(i, std::move(f));
      },
      opts.folder_check);
  if (!scan) return Fail(scan.error());
  std::optional<history::FolderHistory> hist;
  if (!opts.repo.empty()) {
    auto collected = history::Collect(c, HistoryOptions(opts, *scan));
    if (!collected) return Fail(collected.error());
    hist = std::move(*collected);
  }
  // Without a history this is empty, and ImportScan makes the one version of every note itself.
  std::vector<bundle::Note> notes =
      hist ? NotesWithHistory(*scan, *hist) : std::vector<bundle::Note>{};
  auto report = ImportScan(c, db, *scan, CacheOptions(opts, notes));
  if (!report) return Fail(report.error());
  // Added only after the import: these entries have no slug and no text, and CacheOptions would
  // otherwise pass them on as versions to store.
  for (auto& [i, findings] : found) {
    const memfmt::Note& n = scan->notes[i];
    // The history's versions of this note were already searched in NotesWithHistory, and they
    // replace the single import version.
    if (hist && hist->notes.contains(n.slug)) continue;
    bundle::Note& out = notes.emplace_back();
    out.file_name = n.file_name;
    out.status = "active";
    // Sequence 1 matches the number of the one version a note without history gets.
    out.versions.push_back({.version = {.seq = 1}, .suspected_secrets = std::move(findings)});
  }
  report->secrets = SecretHits(notes);
  return report;
}

base::Result<Imported> Run(const base::Cancel& c, const cache::DB& db, const Options& opts) {
  return RunImport(c, &db, opts);
}

base::Result<Imported> Prepare(const base::Cancel& c, const Options& opts) {
  return RunImport(c, nullptr, opts);
}

base::Result<AppPackage> PrepareAppFolder(const base::Cancel& c, const std::string& dir,
                                          const base::FolderCheck& check) {
  Options opts;
  opts.dir = dir;
  opts.folder_check = check;
  opts.space = "import";
  opts.trust = "medium";
  opts.author_type = "human";
  auto prepared = Prepare(c, opts);
  // The cause is dropped on purpose of a fixed message, which covers a refused folder as well.
  if (!prepared) return Fail("cannot read the selected memory folder");
  mempkg::Package pkg = mempkg::FromBundle(prepared->bundle, base::Now());

  AppPackage answer;
  answer.skipped = static_cast<int>(prepared->report.skipped.size());
  std::set<std::string, std::less<>> with_secrets;
  // No repository is set, so each note has just its current version and any hit concerns the text
  // that would be packaged.
  for (const bundle::SecretHit& h : prepared->report.secrets) with_secrets.insert(h.file);
  std::vector<mempkg::Note> kept;
  for (mempkg::Note& n : pkg.notes) {
    // Hits are keyed by file name, so a package note without one is looked up as its slug plus
    // ".md".
    std::string file = n.file_name.empty() ? n.slug + ".md" : n.file_name;
    auto encoded = mempkg::Compact(mempkg::ToJSON(n));
    // The note's JSON is searched as well, since it is the form in which the note leaves and may
    // show a match that the file's text did not.
    bool suspect = with_secrets.contains(file) || (encoded && !secrets::Scan(*encoded).empty());
    if (suspect) {
      ++answer.skipped;
    } else {
      kept.push_back(std::move(n));
    }
  }
  pkg.notes = std::move(kept);
  if (pkg.index) {
    auto encoded = mempkg::Compact(mempkg::ToJSON(*pkg.index));
    // The index is dropped whole, and `skipped` does not count it.
    if (encoded && !secrets::Scan(*encoded).empty()) pkg.index.reset();
  }
  // Cleared before measuring, so that the size is that of the package returned.
  pkg.source.path.clear();
  auto whole = mempkg::Compact(mempkg::ToJSON(pkg));
  // Measured after suspect notes are gone, so they do not use up the limit; a package of exactly
  // kMaxBytes passes.
  if (!whole || static_cast<int64_t>(whole->size()) > mempkg::kMaxBytes) {
    return Fail("memory package exceeds 8 MiB");
  }
  answer.package = std::move(pkg);
  return answer;
}

base::json::Value ToJSON(const AppPackage& p) {
  base::json::Value out = base::json::Value::object();
  // The key is present either way, with null standing for no package.
  out["package"] = p.package ? mempkg::ToJSON(*p.package) : base::json::Value(nullptr);
  out["skipped"] = p.skipped;
  return out;
}

}  // namespace kavro::importer
