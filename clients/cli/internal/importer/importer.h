// Turning a Claude Code memory folder into an import bundle, with every current note and every
// note deleted in git, all their versions, the MEMORY.md index, the import report and the
// suspected secrets; optionally loading it into the notes cache at once. Also the memory package
// the desktop app imports.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "base/cancel.h"
#include "base/error.h"
#include "base/foldercheck.h"
#include "base/timefmt.h"
#include "bundle/bundle.h"
#include "cache/cache.h"
#include "history/history.h"
#include "importer/scan.h"
#include "mempkg/mempkg.h"

namespace kavro::importer {

// The counts of a running import, for a caller that shows its progress from another thread.
struct Progress {
  std::atomic<int64_t> files{0};     // note files read from the folder
  std::atomic<int64_t> followed{0};  // note files whose git history was read
  std::atomic<int64_t> written{0};   // notes written into the cache
};

struct Options {
  std::string dir;                       // the memory folder
  std::string space;                     // the space key the folder is imported as
  std::string trust;                     // "high", "medium" or "low"
  std::string author_type;               // "human", "agent", "system" or "integration"
  std::string repo;                      // the git repository whose history is read; empty for none
  std::string subdir;                    // the folder's path in that repository; empty to detect it
  base::SysTime now = base::ZeroTime();  // the current time when zero
  Progress* progress = nullptr;          // counts the work as it goes, when set
  // Asked of every folder the import reads, where it was opened: the memory folder (ScanDir),
  // then the repository and the notes folder in it (history::Collect).
  base::FolderCheck folder_check;
};

struct Imported {
  bundle::ImportReport report;
  bundle::Bundle bundle;
  std::optional<history::FolderHistory> history;  // present when a repository was named
};

// Run imports the folder and replaces the space's content in the cache in one transaction.
// Returns the first error of the folder scan, the history (gitread::kNoGit,
// history::kAmbiguousSubdir …) or the cache import, and no partial result.
base::Result<Imported> Run(const base::Cancel& c, const cache::DB& db, const Options& opts);

// Load does what Run does and returns its report, holding one note file's bytes at a time: it
// builds no bundle, and a note's text is read again from its file as the note is written.
base::Result<bundle::ImportReport> Load(const base::Cancel& c, const cache::DB& db, Options opts);

// Prepare does the same without touching any cache; the report still counts every version and
// archived note.
base::Result<Imported> Prepare(const base::Cancel& c, const Options& opts);

// The desktop app's package of a folder.
struct AppPackage {
  std::optional<mempkg::Package> package;
  int skipped = 0;  // folder entries and notes left out
};

// PrepareAppFolder reads a folder without git history into a memory package, leaving out every
// note (and the index) in which a secret is suspected; `check` is asked of the folder where it
// is opened. Fails with "cannot read the selected memory folder" (a refusal of the check too)
// or "memory package exceeds 8 MiB".
base::Result<AppPackage> PrepareAppFolder(const base::Cancel& c, const std::string& dir,
                                          const base::FolderCheck& check = {});

// The JSON form {"package": …, "skipped": n}.
base::json::Value ToJSON(const AppPackage& p);

}  // namespace kavro::importer
