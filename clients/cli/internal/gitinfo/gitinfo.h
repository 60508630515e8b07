// Git facts of a folder read straight from the files of its .git folder, without starting git:
// the work tree's top folder, the branch or detached commit, the remotes, the common git folder
// and every folder git reads the repository from. Detect reads a few small files after the walk
// (and the alternates files of a repository that has them) and keeps no state, so any thread may
// call it. Also: the normalised form by which remotes are compared everywhere, and
// the issue key of a branch name.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kavro::gitinfo {

struct Remote {
  std::string name;
  std::string url;         // as written in the configuration, without surrounding quotes
  std::string normalized;  // NormalizeRemote(url); empty for a local path

  bool operator==(const Remote&) const = default;
};

struct Info {
  // The folder that holds .git, or the git folder itself where git takes the folder for one (a
  // bare repository); empty outside any repository.
  std::string root;
  std::string branch;           // without "refs/heads/"; empty when HEAD is detached or unreadable
  std::string head;             // the first 7 characters of a detached HEAD's commit id
  std::vector<Remote> remotes;  // "origin" first, then by name
  std::string common_dir;       // the main repository's git folder for a linked work tree
  // Every folder git reads the repository from, as VisitGitFolders shows them; where the facts
  // are judged, also those only git names (gitread::Judged).
  std::vector<std::string> git_folders;
  // Some file of the walk or the repository was unreadable, or git could not tell what the
  // protection of the repository depends on (git_failure says why).
  bool denied = false;
  // Why git could not read the repository where the facts were judged (gitread::Judged): git
  // missing, failing or refusing it; empty when git answered or was not asked, or when the walk
  // had already found a file it could not read.
  std::string git_failure;

  // The non-empty normalized forms of the remotes, in order.
  std::vector<std::string> NormalizedRemotes() const;

  bool operator==(const Info&) const = default;
};

// Detect reads the facts of the repository that contains folder, found as git finds it: in each
// folder upward, a .git entry, else the folder itself when git takes it for a git folder (a bare
// repository, a folder inside .git; its root is then that folder). A folder that a .git file or
// commondir names is taken where git takes it, a link followed before a ".." after it. It never
// fails: unreadable files leave facts empty, and a refused read sets `denied`, as does an
// alternates file that cannot be read, since git may read where it leads.
Info Detect(std::string_view folder);

// Shown one folder git reads from; an error ends the walk.
using FolderVisit = std::function<base::Status(const std::string& folder)>;

// VisitObjectFolders shows `visit` every folder git reads objects from: `objects`, then each
// folder its objects/info/alternates names, and theirs, as deep as git follows them; each once,
// reached as git reaches it (base::path::Physical), and before its own alternates file is read.
// The first error of `visit` ends the walk and is returned; so is a read error of an alternates
// file other than its absence, since git may read where it would have led.
base::Status VisitObjectFolders(std::string_view objects, const FolderVisit& visit);

// VisitGitFolders shows `visit` every folder git reads a repository from, given where git finds
// its git folder, common folder and object folder: the git folder, the common folder when it is
// another, then the object folders of VisitObjectFolders; each reached as git reaches it.
// Errors as VisitObjectFolders.
base::Status VisitGitFolders(std::string_view git_dir, std::string_view common_dir,
                             std::string_view objects, const FolderVisit& visit);

// Facts already known for some folders (keys absolute and lexically clean), handed along with a
// call so that a process need not read folders that the caller already read for it.
using KnownFacts = std::shared_ptr<const std::map<std::string, Info>>;

// WithKnown returns current unchanged when facts is empty, otherwise a new table of facts whose
// keys are the given folders made absolute and cleaned (a folder that cannot be made absolute is
// left out). The new table replaces current; it does not add to it.
KnownFacts WithKnown(KnownFacts current, const std::map<std::string, Info>& facts);

// Known returns the facts of exactly that folder (made absolute and cleaned); a folder below a
// known folder is not found. Nothing is found for an empty folder or without a table.
std::optional<Info> Known(const KnownFacts& known, std::string_view folder);

// DetectCtx returns the known facts of folder, else Detect(folder).
Info DetectCtx(const KnownFacts& known, std::string_view folder);

// ReadRemotes reads the remotes of a git configuration file into remotes, ordered. Fails when
// the file cannot be opened (no remotes) or when a line does not fit into 65536 bytes with its
// line break (the remotes found before it are kept).
base::Status ReadRemotes(std::string_view config_path, std::vector<Remote>& remotes);

// SortRemotes puts remotes in the order Info keeps them: "origin" first, then by name.
void SortRemotes(std::vector<Remote>& remotes);

// NormalizeRemote gives the lower-case host/path form of a remote address (https, ssh or
// user@host:path alike; user, password, port and a final ".git" dropped), or "" for a local path
// or an address of no known form.
std::string NormalizeRemote(std::string_view address);

// TaskKey returns the issue key of a branch name in upper case ("feature/abc-123-x" gives
// "ABC-123"), passing over common branch words such as "release" and "fix"; "" when there is none.
std::string TaskKey(std::string_view branch);

// The JSON form of Info: members root, branch, head, remotes (each with name, url, normalized),
// common_dir, git_folders, denied and git_failure, in that order, each left out when empty or
// false.
base::json::Value ToJSON(const Info& info);
// The JSON form of a remote: name, url, normalized.
base::json::Value ToJSON(const Remote& remote);
// InfoFromJSON reads that form leniently (unknown members ignored, names matched ignoring case);
// a member of the wrong type fails.
base::Result<Info> InfoFromJSON(const base::json::Value& value);

}  // namespace kavro::gitinfo
