// Reading a memory folder from disk and judging it.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "bundle/bundle.h"
#include "memfmt/memfmt.h"

namespace kavro::importer {

// One scanned folder. notes, raw and mtimes are parallel, in file-name order.
struct Scan {
  std::string dir;
  // Without texts, every note's header_raw, fields and body are left empty: they are parsed again
  // from the file's bytes where they are needed, so that a large folder is not held twice.
  bool texts = true;
  std::vector<memfmt::Note> notes;
  std::vector<std::string> raw;       // each note file's bytes
  std::vector<base::SysTime> mtimes;  // each note file's modification time
  memfmt::Index index;
  bool has_index = false;
  std::vector<std::string> skipped;  // entries that are not notes, sorted

  // The file name of every note, in order.
  std::vector<std::string> Files() const;
  // A new report with the counts and problems of the scan for the given space.
  bundle::ImportReport Report(std::string_view space) const;
};

// ScanDir reads the folder's notes and its MEMORY.md (sub-folders are not descended into; names
// beginning with "." are ignored), the notes' texts only when `texts` is true. Returns the first
// listing, read or stat error.
base::Result<Scan> ScanDir(std::string_view dir, bool texts = true);

}  // namespace kavro::importer
