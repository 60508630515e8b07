// The git facts of a folder as the protected-folder rules judge them: those gitinfo::Detect reads
// from the repository's files by hand, completed with what only git decides.
#pragma once

#include <string_view>

#include "gitinfo/gitinfo.h"

namespace kavro::gitread {

// Judged gives gitinfo::Detect(folder) completed with what git decides, each as git reads it. In
// git_folders: the work tree each repository's own configuration names (that of the git folder, of
// the common folder and of the repository of each object folder, in its config or its
// config.worktree), and the folder of each local remote git would fetch objects the repository
// lacks from (a partial clone's promisor). With `remotes`, the remotes as git reads them
// (Repo::Remotes) beside those read by hand, which still count where git reads another address.
// Git runs only where it may add something: with `remotes`; for a repository whose own
// configuration file mentions a work tree, the file git reads core.worktree from; and for one
// whose file mentions a promisor or a partial clone, as a partial clone's does. Git runs in the
// environment of every git kavro starts (Environment): the person's own and the system's
// configuration count, no variable of this process points it at another repository or
// configuration, and what is judged is what the history import's git then reads. Where git is
// needed and cannot answer (not on PATH, failing, timed out, finding no repository or refusing
// the one it finds), `denied` is set and `git_failure` says why; a folder in no repository needs
// no git.
gitinfo::Info Judged(std::string_view folder, bool remotes);

}  // namespace kavro::gitread
