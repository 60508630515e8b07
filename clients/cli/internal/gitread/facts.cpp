#include "gitread/facts.h"

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "base/fd.h"
#include "base/path.h"
#include "base/strings.h"
#include "gitread/gitread.h"

namespace kavro::gitread {
namespace {

namespace path = base::path;

// A configuration file larger than this is not searched: git is asked.
constexpr size_t kMaxConfig = 1 << 20;
// How long git may take to tell a fact; a configuration may include a file that never ends.
constexpr std::chrono::seconds kFactTimeout{10};

// What a repository's own configuration file may have git decide.
struct Hints {
  bool work_tree = false;
  bool promisor = false;
};

// HintsOf searches the configuration file of a repository folder for the words of the keys that
// name a work tree, a promisor or a partial clone, in any letter case. A file that is there but
// cannot be searched hints at everything.
Hints HintsOf(const std::string& repository) {
  auto opened = base::OpenRegular(path::Join(repository, "config"));
  if (!opened) return base::ErrnoOf(opened.error()) == ENOENT ? Hints{} : Hints{true, true};
  auto text = base::ReadAtMost(opened->fd.get(), kMaxConfig + 1);
  if (!text || text->size() > kMaxConfig) return Hints{true, true};
  const std::string lower = base::ToLowerASCII(*text);
  const auto has = [&lower](std::string_view word) {
    return lower.find(word) != std::string::npos;
  };
  return Hints{has("worktree"), has("promisor") || has("partialclone")};
}

// The repositories of the folders git reads: the git folder, the common folder and the folder
// that holds each object folder; each once.
std::vector<std::string> RepositoryFolders(const gitinfo::Info& info) {
  std::vector<std::string> repositories;
  for (const std::string& folder : info.git_folders) {
    std::string repository = path::Base(folder) == "objects" ? path::Dir(folder) : folder;
    if (std::find(repositories.begin(), repositories.end(), repository) == repositories.end()) {
      repositories.push_back(std::move(repository));
    }
  }
  return repositories;
}

void AddFolder(gitinfo::Info& info, std::string folder) {
  if (std::find(info.git_folders.begin(), info.git_folders.end(), folder) ==
      info.git_folders.end()) {
    info.git_folders.push_back(std::move(folder));
  }
}

}  // namespace

gitinfo::Info Judged(std::string_view folder, bool remotes) {
  gitinfo::Info info = gitinfo::Detect(folder);
  const std::string git = GitProgram();
  if (info.root.empty() || git.empty()) return info;
  const base::Cancel c;
  bool ask_remotes = remotes;
  const std::string common = path::Physical(info.common_dir);
  for (const std::string& repository : RepositoryFolders(info)) {
    const Hints hints = HintsOf(repository);
    if (repository == common) ask_remotes = ask_remotes || hints.promisor;
    if (!hints.work_tree) continue;
    auto named = Repo(repository, git, kFactTimeout).WorkTreeNamed(c);
    if (!named) {
      info.denied = true;
    } else if (!named->empty()) {
      AddFolder(info, std::move(*named));
    }
  }
  if (!ask_remotes) return info;
  auto read = Repo(info.root, git, kFactTimeout).Remotes(c);
  if (!read) {
    info.denied = true;
    return info;
  }
  for (const Remote& r : *read) {
    gitinfo::Remote as_read{r.name, r.url, gitinfo::NormalizeRemote(r.url)};
    if (remotes &&
        std::find(info.remotes.begin(), info.remotes.end(), as_read) == info.remotes.end()) {
      info.remotes.push_back(std::move(as_read));
    }
    if (!r.promisor) continue;
    if (std::string local = LocalFolder(r.url, info.root); !local.empty()) {
      AddFolder(info, std::move(local));
    }
  }
  gitinfo::SortRemotes(info.remotes);
  return info;
}

}  // namespace kavro::gitread
