// Files as every part of the program writes and reads them: atomic replacement, symbolic-link
// resolution of a target, reads of files that may be missing, SHA-256 digests, folder listings and
// the removal of a tree.
//
// Errors of the operating system come back with the operation and path in their text
// ("open /x: permission denied") and their errno kept.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sha256.h"
#include "base/timefmt.h"

namespace kavro::fsutil {

// WriteFileAtomic replaces or creates the file at path with data, so that a reader sees the old
// or the new content and never a mixture. Missing folders are created with mode 0700. An existing
// file keeps its permission bits; a new one gets perm. A symbolic link at path is replaced by a
// regular file (resolve it first with ResolveTarget to write through it). After a reported
// failure no temporary file is left; after a successful rename no failure is reported.
base::Status WriteFileAtomic(std::string_view path, std::string_view data, mode_t perm);

// ResolveTarget returns the absolute path with symbolic links resolved: the file that writing
// through path changes. For a file that does not exist yet, the resolved parent joined with the
// base name, or the absolute path unchanged when the parent does not exist either. A link whose
// target does not exist yet (also through a chain of links, relative ones resolved from their
// link's folder) resolves to that target, so that writing creates the target and keeps the link;
// when the target's folder does not exist, it fails with ENOENT ("<path> is a symbolic link to
// <target>, whose folder does not exist; ..."). Other resolution errors are returned.
base::Result<std::string> ResolveTarget(std::string_view path);

// ReadIfExists returns the file's whole content, or nullopt (and no error) when it is missing. It
// reads only a regular file (or a link to one), opened so that nothing blocks: a FIFO, a device
// or a socket at path fails with "<path> is not a regular file", a folder with "read <path>: is a
// directory", also when one is swapped in after the caller looked.
base::Result<std::optional<std::string>> ReadIfExists(std::string_view path);

// SHA256 is the digest of data as 64 lower-case hexadecimal characters.
std::string SHA256(std::string_view data);

// SHA256File digests a file's content read as a stream, and counts its bytes.
base::Result<base::FileDigest> SHA256File(std::string_view path);

// MkdirAll creates path and its missing parents with mode (less the umask); an existing folder
// is no error, an existing file in the way is ("mkdir <path>: not a directory").
base::Status MkdirAll(std::string_view path, mode_t mode);

// One entry of a folder, as it is itself: a symbolic link is neither a folder nor followed.
struct DirEntry {
  std::string name;
  bool is_dir = false;
  base::SysTime modified;
};

// ReadDir lists a folder's entries ("." and ".." left out) in no particular order. A missing
// folder fails with errno ENOENT.
base::Result<std::vector<DirEntry>> ReadDir(std::string_view dir);

// RemoveAll removes path and, for a folder, everything in it, without following symbolic links;
// a missing path is no error.
base::Status RemoveAll(std::string_view path);

}  // namespace kavro::fsutil
