// Read-only access to a git repository through the git program.
//
// Every command passes one gate: a fixed allow-list of read-only sub-commands, a fixed prefix of
// options that switches off optional locks, pagers, colours, file-system monitors and background
// maintenance, an environment built from an allow-list (no inherited GIT_* variable can point git
// at another repository, index, configuration or helper program; no transport is allowed, so git
// never fetches, not even an object a partial clone lacks) and a time-out. A Repo holds no state
// beyond its folder and the git program's path, so it may be used from many threads at once; each
// operation starts its own git process.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/process.h"

namespace kavro::gitread {

// The git program is not on the search path ("git is not installed").
inline constexpr base::Kind kNoGit{"git is not installed"};

// How long one git command may run before it is killed, whatever the caller's token says.
inline constexpr std::chrono::minutes kCommandTimeout{5};

struct Ref {
  std::string name;    // the full ref name, "refs/heads/main"
  std::string object;  // the object id it points to
};

// One commit touching one file.
struct Change {
  std::string commit;
  std::string author_name;
  std::string author_email;
  std::string author_date;  // strict ISO 8601 as git prints it
  std::string committer_name;
  std::string committer_email;
  std::string commit_date;
  std::string message;   // the full message, surrounding white space trimmed
  char status = 0;       // first letter of git's raw status: A, M, D, R, C, T ...
  std::string path;      // the path after the commit, from the repository root
  std::string old_path;  // the path before a rename or copy, else empty
  std::string blob;      // the file's object id after the commit; empty when deleted
};

// Where git reads a repository, as git itself resolves it from the repository's folder: through
// a .git file or link, a linked work tree's commondir, and so on.
struct Places {
  std::string top;         // the work tree's top folder; empty when there is no work tree
  std::string git_dir;     // the git folder
  std::string common_dir;  // the common folder: a linked work tree's main git folder
  std::string objects;     // the object folder
};

// A remote as git reads it.
struct Remote {
  std::string name;
  std::string url;        // the first address, url.<base>.insteadOf applied as git applies it
  bool promisor = false;  // git would fetch objects the repository lacks from it
};

class Repo {
 public:
  // Open finds git on the search path (kNoGit when missing), makes dir absolute and checks that
  // it lies in a repository ("<dir> is not a git repository: <cause>").
  static base::Result<Repo> Open(std::string_view dir);

  // A handle on an already checked folder with a given git program, for callers that found git
  // themselves.
  Repo(std::string dir, std::string git,
       std::chrono::steady_clock::duration timeout = kCommandTimeout)
      : dir_(std::move(dir)), git_(std::move(git)), timeout_(timeout) {}

  const std::string& Dir() const { return dir_; }
  const std::string& Git() const { return git_; }

  // Output runs an allow-listed command and returns its standard output. A refused command
  // starts nothing; a failing one gives "git <sub-command>: <standard error or exit status>",
  // whose cause keeps the token's kind when the token or the time-out ended it.
  base::Result<std::string> Output(const base::Cancel& c,
                                   const std::vector<std::string>& args) const;
  // Line is Output with surrounding white space trimmed.
  base::Result<std::string> Line(const base::Cancel& c, const std::vector<std::string>& args) const;

  // IsBare: true when git answers exactly "true"; a failure counts as not bare.
  bool IsBare(const base::Cancel& c) const;
  // Toplevel: the work tree's top folder; empty with no error for a bare repository.
  base::Result<std::string> Toplevel(const base::Cancel& c) const;
  // Head: the full commit id of HEAD; empty when there is no commit or on any failure.
  std::string Head(const base::Cancel& c) const;
  // Branch: the short name of the current branch; empty when detached or on any failure.
  std::string Branch(const base::Cancel& c) const;
  // Status: porcelain v1 entries ("XY path"); a staged rename or copy reads
  // "XY new <- old".
  base::Result<std::vector<std::string>> Status(const base::Cancel& c) const;
  base::Result<std::vector<Ref>> Refs(const base::Cancel& c) const;
  // WhereRead asks git, in one process, where it reads this repository; every path absolute and
  // walked as git walks it. The object folders that objects/info/alternates adds are
  // gitinfo::VisitObjectFolders'.
  base::Result<Places> WhereRead(const base::Cancel& c) const;
  // GitPath: the absolute path of a file in the git folder, walked as git walks it; empty on any
  // failure.
  std::string GitPath(const base::Cancel& c, std::string_view name) const;
  // Remotes reads, in one git process, the remotes as git reads them: from every configuration
  // file git reads (system, the user's, the repository's, includes and conditional includes),
  // names compared as git compares them, insteadOf applied; in the order git read them. Where git
  // read no configuration of the repository, Found decides (a second process): git may have
  // found none, or refused it, and either way the remotes cannot be told.
  base::Result<std::vector<Remote>> Remotes(const base::Cancel& c) const;
  // WorkTreeNamed: the work tree a configuration file of this git folder ("config", or
  // "config.worktree" of a repository with per-work-tree settings) names (core.worktree, read as
  // git reads it when it sets a repository up: from that file alone), absolute and walked as git
  // walks it; empty when it names none. A git that answers nothing fails.
  base::Result<std::string> WorkTreeNamed(const base::Cancel& c, std::string_view file) const;
  // Present: those of ids whose objects the repository holds, found without fetching any.
  base::Result<std::unordered_set<std::string>> Present(const base::Cancel& c,
                                                        const std::vector<std::string>& ids) const;
  // ListFiles: the files of a tree-ish from the repository root, limited to folder when it is not
  // empty. A tree-ish beginning with "-" is refused (git would read it as an option).
  base::Result<std::vector<std::string>> ListFiles(const base::Cancel& c, std::string_view treeish,
                                                   std::string_view folder) const;
  // Blobs reads many objects through one git process; a missing object has no entry. Keys are
  // the full object ids as git prints them. An object a partial clone lacks fails the reading:
  // git is not let fetch it (Present tells which to ask for).
  base::Result<std::unordered_map<std::string, std::string>> Blobs(
      const base::Cancel& c, const std::vector<std::string>& ids) const;
  // FollowFile: the commits that touched path, followed through renames, oldest first.
  base::Result<std::vector<Change>> FollowFile(const base::Cancel& c, std::string_view path) const;
  // DeletedPaths: files deleted below folder (all when empty), newest deletion first, each once.
  // A file that moved elsewhere does not count as deleted.
  base::Result<std::vector<std::string>> DeletedPaths(const base::Cancel& c,
                                                      std::string_view folder) const;

 private:
  // Found: git finds a repository here and sets it up; fails where it finds none, refuses the
  // one it finds (another owner's, a bare one the person's settings forbid), fails or answers
  // nothing.
  base::Status Found(const base::Cancel& c) const;
  std::string FromDir(std::string_view printed) const;
  // Run runs an allow-listed command and gives its result whatever its exit status.
  base::Result<base::RunResult> Run(const base::Cancel& c, const std::vector<std::string>& args,
                                    base::RunOptions opts = {}) const;

  std::string dir_;
  std::string git_;
  std::chrono::steady_clock::duration timeout_;
};

// GitProgram: the git program on this process's search path; empty when there is none.
std::string GitProgram();

// LocalFolder is the folder a remote's address names when it is a local path (a path, or a
// file:// address), taken from `from` when relative and walked as the system walks it; empty for
// any other address.
std::string LocalFolder(std::string_view url, std::string_view from);

// ParseLog reads the output of FollowFile's log command; oldest commit first.
std::vector<Change> ParseLog(std::string_view out);

// Environment returns the environment of every git process built from `inherited`: only the
// allow-listed variables, never a GIT_* one, then the fixed overrides.
std::vector<std::string> Environment(const std::vector<std::string>& inherited);

}  // namespace kavro::gitread
