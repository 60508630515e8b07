// Note history from git: for every note file a memory folder has now, and for every note file
// deleted from it, the distinct contents it had (oldest first) with their commits, authors and
// dates, plus a last version for uncommitted changes of a current note. Deleted notes that had
// content are reported as archived. All git access goes through the read-only runner.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/foldercheck.h"
#include "memfmt/version.h"

namespace kavro::history {

// Several folders of HEAD hold a MEMORY.md and no sub-folder was given.
inline constexpr base::Kind kAmbiguousSubdir{"several folders with MEMORY.md in the repository"};

struct Options {
  std::string dir;  // the memory folder's name, in errors
  // The memory folder as the caller opened (and checked) it. Current note files are read through
  // it, never by name, and a link among them is refused; its place decides which sub-folder of
  // the repository it is, when the sub-folder is detected.
  int folder = -1;
  std::vector<std::string> files;  // the folder's note file names, in scan order
  std::string repo;                // the repository's top-level folder
  std::string subdir;              // the memory folder's path in the repository; empty: detect
  // When set, counts the note files whose git log has been read, as they finish.
  std::atomic<int64_t>* followed = nullptr;
  // `check` judges the repository where its folder was opened, then every folder git reads it
  // from (its git folder and common folder as git resolves them, each object folder, alternates
  // included, and the folder of each promisor remote), then the notes folder in it (that place
  // joined with the sub-folder, given or detected), before git reads any note; every git process
  // runs on that place, wherever the repository's name leads later. Then each other folder a note's
  // path lay in, in some commit, is judged, and the versions of a refused one are left out unread.
  // Absent, all is read. `before_open` is shown the repository's name just before it is opened.
  base::FolderCheck check;
};

struct Note {
  std::string slug;
  std::string file_name;
  std::optional<memfmt::Archive> archived;
  // Oldest first, seq from 1; source "git", then one "worktree" version for uncommitted changes.
  std::vector<memfmt::NoteVersion> versions;
};

struct FolderHistory {
  std::string repo;    // the repository folder made absolute
  std::string subdir;  // the memory folder in the repository; empty for the top level
  std::string head;    // empty without commits
  std::string branch;  // empty when detached
  std::map<std::string, Note> notes;  // by slug: every note with at least one version
  std::vector<std::string> archived;  // slugs of the archived notes, in byte order
};

// Collect reads the history of the folder's notes. Fails with the repository's opening error
// (gitread::kNoGit included), the check's refusal, kAmbiguousSubdir, the first git failure, the
// read error of a current note, or the token's error when it ends; never with a partial result.
base::Result<FolderHistory> Collect(const base::Cancel& c, const Options& opts);

// Utc rewrites an RFC 3339 time in UTC with whole seconds; other text stays as it is.
std::string Utc(std::string_view text);

}  // namespace kavro::history
