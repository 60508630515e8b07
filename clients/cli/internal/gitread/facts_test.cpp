#include "gitread/facts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/path.h"
#include "gitread/gitread_testutil.h"
#include "testsupport/tempdir.h"

namespace kavro::gitread {
namespace {

using testutil::TestRepo;

bool Lists(const gitinfo::Info& info, const std::string& folder) {
  return std::find(info.git_folders.begin(), info.git_folders.end(), folder) !=
         info.git_folders.end();
}

// What only git decides is in the facts judged: the work tree a submodule's repository names,
// reached through a linked work tree of it and through a clone sharing its objects; a partial
// clone's promisor; and, asked for, the remotes as git reads them beside those read by hand.
TEST(GitFacts, JudgedAddsWhatOnlyGitDecides) {
  TestRepo source;
  source.Write("a.md", "a\n");
  source.Commit("first");
  source.Git({"config", "uploadpack.allowFilter", "true"});
  TestRepo sup;
  sup.Write("README.md", "the superproject\n");
  sup.Commit("first");
  sup.Git({"-c", "protocol.file.allow=always", "submodule", "add", "-q", source.dir(), "sub"});
  sup.Commit("add the submodule");
  sup.Git({"-C", sup.Path("sub"), "worktree", "add", "-q", "../wt-sub"});
  sup.Git({"clone", "-q", "--shared", sup.Path("sub"), sup.root() + "/clone-sub"});
  sup.Git({"clone", "-q", "--filter=blob:none", "file://" + source.dir(), sup.root() + "/partial"});
  // A repository whose per-work-tree settings name its work tree.
  TestRepo own;
  own.Git({"config", "extensions.worktreeConfig", "true"});
  own.Git({"config", "--worktree", "core.worktree", sup.root() + "/elsewhere"});
  std::ofstream(sup.Path(".git/config"), std::ios::app)
      << "[url \"https://forge/\"]\n\tinsteadOf = gh:\n[remote \"origin\"]\n\turl = gh:a/b\n";
  const auto real = [](const std::string& p) { return base::path::Physical(p); };

  struct Case {
    std::string name, folder;
    bool remotes;
    std::string listed;  // a folder git_folders lists; empty: none asked for
    std::vector<std::string> normalized;
  } const cases[] = {
      {"a linked work tree of a submodule", sup.Path("wt-sub"), false, real(sup.Path("sub")), {}},
      {"a clone sharing a submodule's objects",
       sup.root() + "/clone-sub",
       false,
       real(sup.Path("sub")),
       {}},
      {"a partial clone", sup.root() + "/partial", false, real(source.dir()), {}},
      {"a work tree named in the per-work-tree settings",
       own.Path(".git"),
       false,
       real(sup.root()) + "/elsewhere",
       {}},
      {"remotes read by hand", sup.dir(), false, "", {"gh/a/b"}},
      {"remotes as git reads them too", sup.dir(), true, "", {"gh/a/b", "forge/a/b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const gitinfo::Info info = Judged(c.folder, c.remotes);
    EXPECT_FALSE(info.denied) << info.git_failure;
    if (c.listed.empty()) {
      EXPECT_EQ(info.NormalizedRemotes(), c.normalized);
    } else {
      EXPECT_TRUE(Lists(info, c.listed)) << c.listed;
    }
  }
}

// Git starts only where it may tell what the files do not: asked for the remotes, or for a
// repository whose own configuration names a work tree. A git that fails leaves the facts denied.
TEST(GitFacts, GitRunsOnlyWhereItMayAddSomething) {
  testsupport::TempDir tmp;
  tmp.Write("plain/.git/HEAD", "ref: refs/heads/main\n");
  tmp.Write("plain/.git/config", "[remote \"origin\"]\n\turl = https://forge/a/b\n");
  tmp.Write("named/.git/HEAD", "ref: refs/heads/main\n");
  tmp.Write("named/.git/config", "[core]\n\tworktree = /srv/tree\n");
  const std::string ran = tmp.Join("ran");
  const std::string git = tmp.Write("bin/git", "#!/bin/sh\n: > '" + ran + "'\nexit 2\n");
  ::chmod(git.c_str(), 0755);
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", tmp.Join("bin").c_str(), 1);
  struct Case {
    std::string folder;
    bool remotes, runs;
  } const cases[] = {
      {"plain", false, false},
      {"plain", true, true},
      {"named", false, true},
  };
  std::vector<std::pair<bool, gitinfo::Info>> got;  // git ran, the facts
  for (const Case& c : cases) {
    std::filesystem::remove(ran);
    const gitinfo::Info info = Judged(tmp.Join(c.folder), c.remotes);
    got.emplace_back(std::filesystem::exists(ran), info);
  }
  ::setenv("PATH", path.c_str(), 1);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].folder + (cases[i].remotes ? ", remotes" : ""));
    EXPECT_EQ(got[i].first, cases[i].runs);
    EXPECT_EQ(got[i].second.denied, cases[i].runs);
    EXPECT_EQ(got[i].second.git_failure, cases[i].runs ? "git config: exit status 2" : "");
  }
}

// Where the facts need git and git cannot answer, they say the repository cannot be read and
// why: git missing from PATH, refusing a repository of another owner, or finding none where the
// walk found one. Where they need no git
// (no repository around the folder, or nothing only git decides), nothing changes.
TEST(GitFacts, WhereGitCannotAnswerTheRepositoryIsUnread) {
  testsupport::TempDir tmp;
  tmp.Write("outside/x", "");
  TestRepo plain, named, owned;
  plain.Git({"config", "remote.origin.url", "https://forge/a/b"});
  named.Git({"config", "extensions.worktreeConfig", "true"});
  named.Git({"config", "--worktree", "core.worktree", "/srv/tree"});
  owned.Git({"config", "remote.origin.url", "https://forge/a/b"});
  ASSERT_EQ(::chown(owned.dir().c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown(owned.Path(".git").c_str(), 65534, 65534), 0);
  // A git that finds no repository anywhere, as git does outside one: none of the keys is set.
  const std::string blind = tmp.Write(
      "blind/git",
      "#!/bin/sh\ncase \"$*\" in *rev-parse*)\n"
      "  echo 'fatal: not a git repository (or any of the parent directories): .git' >&2\n"
      "  exit 128;;\nesac\nexit 1\n");
  ::chmod(blind.c_str(), 0755);
  const std::string path = std::getenv("PATH");
  const std::string no_git = tmp.Join("empty");
  std::filesystem::create_directories(no_git);
  struct Case {
    std::string name, folder;
    bool remotes;
    std::string search_path;  // the PATH git is looked up on
    std::string failure;      // what git_failure holds; empty: not denied
  } const cases[] = {
      {"git missing, the remotes asked", plain.dir(), true, no_git, "git: no such program on PATH"},
      {"git missing, a work tree named", named.Path(".git"), false, no_git,
       "git: no such program on PATH"},
      {"git missing, nothing only git decides", plain.dir(), false, no_git, ""},
      {"git missing, no repository", tmp.Join("outside"), true, no_git, ""},
      {"another owner's, the remotes asked", owned.dir(), true, path,
       "git rev-parse: fatal: detected dubious ownership in repository at "},
      {"another owner's, nothing only git decides", owned.dir(), false, path, ""},
      {"git finds no repository where the walk found one", plain.dir(), true, tmp.Join("blind"),
       "git rev-parse: fatal: not a git repository"},
  };
  std::vector<gitinfo::Info> got;
  for (const Case& c : cases) {
    ::setenv("PATH", c.search_path.c_str(), 1);
    got.push_back(Judged(c.folder, c.remotes));
  }
  ::setenv("PATH", path.c_str(), 1);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(got[i].denied, !cases[i].failure.empty());
    if (cases[i].failure.empty()) {
      EXPECT_EQ(got[i].git_failure, "");
    }
    EXPECT_THAT(got[i].git_failure, ::testing::StartsWith(cases[i].failure));
  }
}

}  // namespace
}  // namespace kavro::gitread
