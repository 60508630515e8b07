/*
 * Loads one memory folder into a Scan and condenses it into an import report. ScanDir opens the
 * folder once and takes the listing, the file types and the contents through that one descriptor;
 * the Scan then owns it, so ReadAgain can return to the same folder later. Report reads nothing
 * from disk: it works from the parsed notes, the index and the skipped names, and matches slugs to
 * find links and index entries that lead to no note.
 */
#include "importer/scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "base/path.h"
#include "base/strings.h"

namespace kavro::importer {

using base::Fail;

namespace {

// A folder listing, closed on every return path.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// The folder's entries, sorted, listed through a copy of its descriptor that the listing owns.
base::Result<std::vector<std::string>> ListSorted(int folder, const std::string& dir) {
  // closedir also closes the descriptor given to fdopendir. Listing through a duplicate leaves
  // `folder` open for the reads that follow.
  const int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return Fail(base::Errno("open", dir, errno));
  std::unique_ptr<DIR, DirCloser> d(::fdopendir(copy));
  if (!d) {
    // A failed fdopendir does not take over the descriptor, so it is closed here; errno is saved
    // first because close may overwrite it.
    const int err = errno;
    ::close(copy);
    return Fail(base::Errno("open", dir, err));
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error, and only errno tells them apart. It is
  // cleared again after each entry because the work in the loop body may set it.
  errno = 0;
  while (dirent* e = ::readdir(d.get())) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
    errno = 0;
  }
  if (errno != 0) return Fail(base::Errno("readdirent", dir, errno));
  std::sort(names.begin(), names.end());
  return names;
}

bool HasMdExtension(std::string_view name) {
  // Only the part from the last dot counts: "proj.MD" gives ".md" and matches, while "a.md.txt"
  // gives ".txt" and does not.
  size_t dot = name.rfind('.');
  return dot != std::string_view::npos && base::ToLowerASCII(name.substr(dot)) == ".md";
}

// ReadEntry reads the note file `name` of the open folder; `path` names it in errors.
base::Result<std::string> ReadEntry(int folder, const std::string& name, const std::string& path) {
  auto file = base::OpenRegularAt(folder, name, path);
  if (!file) return Fail(file.error());
  return base::ReadAll(file->fd.get(), path);
}

base::SysTime MTime(const struct stat& st) {
  return base::SysTime(std::chrono::seconds(st.st_mtim.tv_sec) +
                       std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

}  // namespace

std::vector<std::string> Scan::Files() const {
  std::vector<std::string> files;
  for (const memfmt::Note& n : notes) files.push_back(n.file_name);
  return files;
}

// An index past the last note throws std::out_of_range from at(). The joined path serves error
// messages only; the file is opened relative to the held descriptor.
base::Result<std::string> Scan::ReadAgain(size_t i) const {
  const std::string& name = notes.at(i).file_name;
  return ReadEntry(folder.get(), name, base::path::Join(dir, name));
}

base::Result<Scan> ScanDir(std::string_view dir, Keep keep, const ScanVisit& visit,
                           const base::FolderCheck& check) {
  Scan scan;
  scan.dir = std::string(dir);
  scan.keep = keep;
  if (check.before_open) check.before_open(scan.dir);
  auto folder = base::OpenFd(scan.dir, O_RDONLY | O_DIRECTORY);
  if (!folder) return Fail(folder.error());
  scan.folder = std::move(*folder);
  // The name may lead somewhere else by now than when the caller checked it: what is judged is
  // the folder that was opened, which every read below goes through.
  if (check.check) {
    auto opened = base::OpenedPath(scan.folder.get());
    if (!opened) return Fail(opened.error());
    if (auto st = check.check(*opened); !st) return Fail(st.error());
  }
  auto names = ListSorted(scan.folder.get(), scan.dir);
  if (!names) return Fail(names.error());
  for (const std::string& name : *names) {
    if (name.starts_with(".")) continue;
    std::string full = base::path::Join(scan.dir, name);
    struct stat st;
    // Without following links, a link to a note is seen as a link, fails the regular-file test
    // below and lands in skipped despite its ".md" name.
    if (::fstatat(scan.folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return Fail(base::Errno("lstat", full, errno));
    }
    if (!S_ISREG(st.st_mode) || !HasMdExtension(name)) {
      scan.skipped.push_back(name);
      continue;
    }
    if (check.before_open) check.before_open(full);
    auto data = ReadEntry(scan.folder.get(), name, full);
    if (!data) return Fail(data.error());
    // Any capitalisation names the index. Leaving the loop body here keeps the index out of notes,
    // raw and mtimes, whose positions must match.
    if (base::ToLowerASCII(name) == "memory.md") {
      scan.index = memfmt::ParseIndex(*data);
      scan.has_index = true;
      continue;
    }
    memfmt::Note& note = scan.notes.emplace_back(memfmt::ParseNote(name, *data));
    // The visitor must run before the bytes are moved into raw, since it gets a view of them. It
    // is not called for the index.
    if (visit) visit(scan.notes.size() - 1, *data);
    // Slug, type, links, warnings and the other derived fields stay in every mode, because Report
    // depends on them.
    if (keep != Keep::kTexts) {
      note.header_raw = std::string();
      note.fields = memfmt::Map();
      note.body = std::string();
    }
    if (keep != Keep::kNothing) scan.raw.push_back(std::move(*data));
    scan.mtimes.push_back(MTime(st));
  }
  std::sort(scan.skipped.begin(), scan.skipped.end());
  return scan;
}

bundle::ImportReport Scan::Report(std::string_view space) const {
  bundle::ImportReport r;
  r.space = std::string(space);
  r.dir = dir;
  // All slugs are gathered before anything is matched, because a link or index entry may point to
  // a note that comes later in file-name order.
  std::set<std::string, std::less<>> slugs;
  for (const memfmt::Note& n : notes) slugs.insert(n.slug);
  std::set<std::string, std::less<>> indexed;
  for (const memfmt::IndexEntry& e : index.entries) {
    indexed.insert(e.slug);
    if (!slugs.contains(e.slug)) r.index_missing.push_back(e.file);
  }
  r.index_entries = static_cast<int>(index.entries.size());
  r.sections = static_cast<int>(index.sections.size());
  r.index_unparsed = index.unparsed;
  r.index_dupes = index.duplicates;
  r.skipped = skipped;

  for (const memfmt::Note& n : notes) {
    ++r.notes;
    if (n.type.empty()) {
      // Notes without a type are counted under "-", so the by_type counts add up to the number of
      // notes.
      ++r.by_type["-"];
      r.no_type.push_back(n.file_name);
    } else {
      ++r.by_type[n.type];
    }
    if (n.pinned) ++r.pinned;
    if (!n.has_header) r.no_header.push_back(n.file_name);
    if (!n.multi_fact_hints.empty()) {
      r.multi_fact.push_back(n.file_name + " (" + base::JoinStrings(n.multi_fact_hints, ", ") +
                             ")");
    }
    for (const std::string& w : n.warnings) r.header_warnings.push_back(n.file_name + ": " + w);
    // Without an index the indexed set is empty and every note would be listed, hence the
    // has_index test.
    if (has_index && !indexed.contains(n.slug)) r.not_indexed.push_back(n.file_name);
    for (const std::string& link : n.links) {
      ++r.links;
      if (!slugs.contains(link)) r.dangling_links.push_back({n.slug, link});
    }
  }
  return r;
}

}  // namespace kavro::importer
