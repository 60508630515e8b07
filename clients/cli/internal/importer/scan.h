// Reading a memory folder from disk and judging it.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/foldercheck.h"
#include "base/timefmt.h"
#include "bundle/bundle.h"
#include "memfmt/memfmt.h"

namespace kavro::importer {

// What a scan keeps of each note file. Without texts, every note's header_raw, fields and body are
// left empty: they are parsed again from the file's bytes where they are needed, so that a large
// folder is not held twice. Without bytes, raw stays empty and a file is read again when its bytes
// are needed (Scan::Bytes), so that one file is held at a time.
enum class Keep { kTexts, kBytes, kNothing };

// One scanned folder. notes, raw and mtimes are parallel, in file-name order.
struct Scan {
  std::string dir;
  // The folder as it was opened and checked; its files are read through it, never by name
  // again, and a link among them is not followed.
  base::UniqueFd folder;
  Keep keep = Keep::kTexts;
  std::vector<memfmt::Note> notes;
  std::vector<std::string> raw;       // each note file's bytes; empty when kept is kNothing
  std::vector<base::SysTime> mtimes;  // each note file's modification time
  memfmt::Index index;
  bool has_index = false;
  std::vector<std::string> skipped;  // entries that are not notes, sorted

  // The file name of every note, in order.
  std::vector<std::string> Files() const;
  // A new report with the counts and problems of the scan for the given space.
  bundle::ImportReport Report(std::string_view space) const;
  // The bytes of note i, read again from the folder (as the scan read them, unless the file has
  // changed since).
  base::Result<std::string> ReadAgain(size_t i) const;
};

// Shown the place and bytes of each note file as the scan reads it.
using ScanVisit = std::function<void(size_t i, std::string_view bytes)>;

// ScanDir opens the folder once, has it checked, and reads its notes and its MEMORY.md through
// that opening (sub-folders and links are not followed; names beginning with "." are ignored),
// keeping what `keep` says. `check.before_open` is shown the folder, then each file it reads.
// Returns the check's error, or the first listing, read or stat error; an entry that turned into a
// link or anything else than a regular file after it was listed is an error too.
base::Result<Scan> ScanDir(std::string_view dir, Keep keep = Keep::kTexts,
                           const ScanVisit& visit = {}, const base::FolderCheck& check = {});

}  // namespace kavro::importer
