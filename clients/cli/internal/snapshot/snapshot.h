// Before/after records of a folder, its git repository and the Claude Code settings, and their
// comparison.
//
// A snapshot holds no file content: each entry is described by its type, size, mode text,
// modification time and SHA-256. Taking one only reads: files are opened for reading, symbolic
// links are read but never followed below the folder, and git runs through the read-only runner
// of package gitread. Errors are fixed English texts or those of the file system and git.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace kavro::snapshot {

inline constexpr std::string_view kFormat = "kavro.snapshot";
inline constexpr int64_t kVersion = 1;

// One entry of a folder, of the git hooks or of the settings files.
struct File {
  std::string path;    // relative to the folder the entry belongs to
  std::string type;    // "file", "dir", "symlink" or "other"
  int64_t size = 0;    // bytes hashed; only for "file"
  std::string mode;    // "-rw-r--r--", "drwxr-xr-x", "Lrwxrwxrwx" ...
  std::string mtime;   // RFC 3339 in UTC with up to nine fraction digits
  std::string sha256;  // only for "file"
  std::string target;  // only for "symlink": the link text as stored

  bool operator==(const File&) const = default;
};

struct Tree {
  std::string root;  // absolute, as named by the caller (a link is not resolved)
  bool with_git_dir = false;
  std::vector<File> files;  // sorted by path in byte order
};

struct Ref {
  std::string name;
  std::string object;
};

struct GitState {
  std::string repo;                 // absolute
  std::string head;                 // full commit id; empty without commits
  std::string branch;               // empty when HEAD is detached
  std::vector<std::string> status;  // porcelain v1 lines in git's order
  std::vector<Ref> refs;            // in git's order
  std::string hooks_path;           // core.hooksPath as configured; empty when unset
  std::vector<File> hooks;          // hook files by name, without *.sample and subfolders
};

// One hook handler declared in a settings file.
struct Hook {
  std::string file;  // the name handed to ParseHooks
  std::string event;
  std::string matcher;
  std::string type;     // the handler's type, or "invalid-json"
  std::string command;  // the handler's command, else its url

  // Key identifies the hook: the five fields joined with NUL characters.
  std::string Key() const;
};

struct ClaudeSettings {
  std::string dir;  // absolute
  std::vector<File> files;
  std::vector<Hook> hooks;
};

struct Snapshot {
  std::string format{kFormat};
  int64_t version = kVersion;
  std::string created_at;
  std::optional<Tree> dir;  // absent only in files written by hand
  std::optional<GitState> git;
  std::vector<ClaudeSettings> claude_settings;

  // Write replaces the file at path atomically with the snapshot as indented JSON (HTML
  // characters and U+2028/U+2029 escaped) and a final newline; a new file gets mode 0600, missing
  // folders 0700. Returns the encoding or writing error.
  [[nodiscard]] base::Status Write(std::string_view path) const;
};

struct CreateOptions {
  std::string dir;                  // the folder to record
  std::string repo;                 // a repository folder; empty: no git part
  std::vector<std::string> claude;  // settings folders, in the order given
  bool with_git_dir = false;        // also record .git folders and files
  std::optional<base::SysTime> at;  // the snapshot's time; absent: now
};

// Create records the folder, and the repository and settings folders when given. The token bounds
// the git commands. Returns the first error ("<dir> is not a folder", a file-system error, an
// error of gitread) and no partial snapshot.
[[nodiscard]] base::Result<Snapshot> Create(const base::Cancel& cancel, const CreateOptions& opts);

// The largest snapshot file Load reads.
inline constexpr int64_t kMaxFileBytes = int64_t{256} << 20;

// Load reads a snapshot file. Fails with the read error unchanged, "<path> is not a regular file"
// (a FIFO or device is never waited on), "<path> is larger than 256 MiB", "<path>: <decoding
// error>", "<path> is not a kavro snapshot" or "<path>: snapshot version <n> is not supported".
[[nodiscard]] base::Result<Snapshot> Load(std::string_view path);

// ParseHooks lists the hooks declared under "hooks" of a settings file, events in byte order and
// groups and handlers in file order. Bytes that do not read as settings give one hook of type
// "invalid-json" naming only the file. Never fails.
std::vector<Hook> ParseHooks(std::string_view file, std::string_view data);

// ModeText renders a stat mode as one letter for each special bit ("dalTLDpSugct?" order, "-"
// when none) followed by the nine permission characters.
std::string ModeText(unsigned mode);

// One difference between a snapshot taken before and one taken after.
struct Difference {
  std::string area;    // "dir", "git" or "claude"
  std::string kind;    // "added", "removed" or "changed"
  std::string what;    // what differs
  std::string detail;  // how it differs; may be empty

  bool operator==(const Difference&) const = default;
  // String is "[area] kind: what", then " (detail)" when there is a detail.
  std::string String() const;
};

// Diff lists every difference from before to after, in a fixed order: the folder, the repository,
// then the settings folders by path. Times of taking, versions and the with-git-dir switch never
// differ. Empty when the recorded state is the same.
std::vector<Difference> Diff(const Snapshot& before, const Snapshot& after);

// DifferencesJSON is the list as a JSON array of objects with "area", "kind", "what" and, when
// not empty, "detail".
base::json::Value DifferencesJSON(const std::vector<Difference>& diffs);

}  // namespace kavro::snapshot
