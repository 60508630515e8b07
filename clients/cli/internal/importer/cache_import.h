// Loading a scanned memory folder into the notes cache as one space.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "bundle/bundle.h"
#include "cache/cache.h"
#include "importer/scan.h"

namespace kavro::importer {

struct ImportOptions {
  std::string space;
  std::string trust;                     // "high", "medium" or "low"
  std::string author;                    // "human", "agent", "system" or "integration"
  base::SysTime now = base::ZeroTime();  // the current time when zero
  // The notes' versions by slug (from history, or the bundle's); the caller keeps them alive.
  std::map<std::string, std::span<const bundle::Version>, std::less<>> versions;
  std::vector<cache::ArchivedNote> archived;  // notes deleted in history
  // When set, counts the notes as they are written.
  std::atomic<int64_t>* written = nullptr;
};

// The payload of ImportScan's refusal to empty a space: a folder without a single note, while the
// space holds `kept` notes (a mistyped path is far likelier than a wish to empty the space).
struct NoNotesError {
  std::string dir;
  std::string space;
  int64_t kept = 0;
};

// The payload of ImportScan's refusal of a space key under which the replica keeps one of the
// account's synced spaces: the import would replace, and so hide, every synced note there.
struct ProjectedSpaceError {
  std::string space;
};

// ImportScan replaces everything the cache holds for the space (notes, links, index entries,
// sections, versions, archived notes) with the scan in one transaction, and returns the completed
// report. Invalid options ("space is empty", "trust must be one of …", "author must be one of …"),
// a scan without notes for a space that holds notes (NoNotesError) and a space the replica keeps
// its synced notes under (ProjectedSpaceError) fail before anything is written; any later failure
// leaves the space as it was.
base::Result<bundle::ImportReport> ImportScan(const base::Cancel& c, const cache::DB& db,
                                              const Scan& scan, ImportOptions opts);

}  // namespace kavro::importer
