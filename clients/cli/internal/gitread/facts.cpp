#include "gitread/facts.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <set>
#include <utility>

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

// The configuration files of a git folder in which git may find its work tree: its own, and the
// per-work-tree settings of a repository that has them, which git reads after it.
constexpr std::string_view kWorkTreeFiles[] = {"config", "config.worktree"};
// Why nothing is judged where git is needed and not there.
constexpr std::string_view kGitMissing = "git: no such program on PATH";

// What a repository's own configuration files may have git decide.
struct Hints {
  std::vector<std::string_view> work_tree;  // the files that may name a work tree
  bool promisor = false;
};

// ConfigText reads a configuration file to be searched: none when it is not there; a file that
// cannot be read whole fails.
base::Result<std::optional<std::string>> ConfigText(const std::string& file) {
  auto opened = base::OpenRegular(file);
  if (!opened && base::ErrnoOf(opened.error()) == ENOENT) return std::nullopt;
  if (!opened) return base::Fail(opened.error());
  auto text = base::ReadAtMost(opened->fd.get(), kMaxConfig + 1);
  if (!text) return base::Fail(text.error());
  if (text->size() > kMaxConfig) return base::Fail(file + ": too large to search");
  return std::move(*text);
}

// HintsOf searches the configuration files of a repository folder for the words of the keys that
// name a work tree, a promisor or a partial clone, in any letter case. A file that is there but
// cannot be searched hints at everything.
Hints HintsOf(const std::string& repository) {
  Hints hints;
  for (std::string_view file : kWorkTreeFiles) {
    auto text = ConfigText(path::Join(repository, file));
    if (text && !*text) continue;
    if (!text) {
      hints.work_tree.push_back(file);
      hints.promisor = true;
      continue;
    }
    const std::string lower = base::ToLowerASCII(**text);
    const auto has = [&lower](std::string_view word) {
      return lower.find(word) != std::string::npos;
    };
    if (has("worktree")) hints.work_tree.push_back(file);
    hints.promisor = hints.promisor || has("promisor") || has("partialclone");
  }
  return hints;
}

// FirstLine is the first line of an error's text: git's own words, without the advice after them.
std::string FirstLine(const base::Error& err) {
  std::string_view text = err.message;
  return std::string(base::TrimSpace(text.substr(0, text.find('\n'))));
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
  // Outside any repository git has nothing to tell.
  if (info.root.empty()) return info;
  const std::string git = GitProgram();
  // Where git is needed and cannot answer, the repository might be a protected one. The first
  // cause stands: where the walk could not read a file, git's failure to read it says no more.
  const auto unread = [&info](std::string cause) {
    if (!info.denied) info.git_failure = std::move(cause);
    info.denied = true;
  };
  const base::Cancel c;
  bool ask_remotes = remotes;
  const std::string common = path::Physical(info.common_dir);
  for (const std::string& repository : RepositoryFolders(info)) {
    const Hints hints = HintsOf(repository);
    if (repository == common) ask_remotes = ask_remotes || hints.promisor;
    for (std::string_view file : hints.work_tree) {
      if (git.empty()) {
        unread(std::string(kGitMissing));
        continue;
      }
      auto named = Repo(repository, git, kFactTimeout).WorkTreeNamed(c, file);
      if (!named) {
        unread(FirstLine(named.error()));
      } else if (!named->empty()) {
        AddFolder(info, std::move(*named));
      }
    }
  }
  if (!ask_remotes) return info;
  if (git.empty()) {
    unread(std::string(kGitMissing));
    return info;
  }
  auto read = Repo(info.root, git, kFactTimeout).Remotes(c);
  if (!read) {
    unread(FirstLine(read.error()));
    return info;
  }
  std::set<std::pair<std::string, std::string>> known;  // name and address of each remote
  for (const gitinfo::Remote& r : info.remotes) known.emplace(r.name, r.url);
  for (const Remote& r : *read) {
    if (remotes && known.emplace(r.name, r.url).second) {
      info.remotes.push_back({r.name, r.url, gitinfo::NormalizeRemote(r.url)});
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
