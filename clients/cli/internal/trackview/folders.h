// Which project a working folder belongs to: through git remotes, folder bindings of memory
// spaces on this machine, and folders remembered in the replica.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/json.h"
#include "gitinfo/gitinfo.h"
#include "trackview/trackview.h"

namespace kavro::trackview {

// The project a folder belongs to, how it was found ("git_remote", "folder" or "") and, when
// several answer, their qualified names instead of a project.
struct FolderMatch {
  const Project* project = nullptr;
  std::string how;
  std::vector<std::string> candidates;
};

// BySpace is the project whose memory space this is (the last in snapshot order); none for "".
const Project* BySpace(const Snapshot& s, std::string_view space_id);
// ForFolder: the live projects that list one of the remotes (given, else those of the folder's
// repository) or bind it to their memory space, members' organisations before guest ones;
// else those bound to the folder or remembered for it, the deepest folder winning.
FolderMatch ForFolder(const Snapshot& s, const base::Cancel& c, const gitinfo::KnownFacts& known,
                      std::string_view dir, const std::vector<std::string>& remotes);
// BoundHere: the one live project bound or remembered for exactly this folder; else none.
const Project* BoundHere(const Snapshot& s, const base::Cancel& c, std::string_view dir);
// Remotes: the project's normalised remotes and those bound to its memory space, once each.
base::json::Value Remotes(const Snapshot& s, const base::Cancel& c, const Project& project);

// Remembered folders.

// LocalFolders are the folders remembered on this machine, cleaned path to project id; none
// when the stored value is missing or unreadable.
std::map<std::string, std::string> LocalFolders(const base::Cancel& c, replica::Store& store);
// RememberFolder enters (or replaces) the cleaned folder's project and stores the whole map.
base::Status RememberFolder(const base::Cancel& c, replica::Store& store, std::string_view folder,
                            std::string_view project_id);

}  // namespace kavro::trackview
