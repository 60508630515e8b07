#include "gitinfo/gitinfo.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/path.h"
#include "testsupport/rerun.h"
#include "testsupport/tempdir.h"

extern char** environ;

namespace kavro::gitinfo {
namespace {

using testsupport::TempDir;

// When started as the unprivileged child of the permission test, print the facts of the folder
// named by the variable and end before any test runs.
[[maybe_unused]] const bool kChildMode = [] {
  const char* folder = std::getenv("KAVRO_GITINFO_TEST_DETECT");
  if (!folder) return false;
  auto text = base::json::Marshal(ToJSON(Detect(folder)));
  std::fputs(text ? text->c_str() : "marshal failed", stdout);
  std::fflush(stdout);
  std::_Exit(0);
}();

struct Ran {
  int code = -1;
  std::string out;
};

// Runs argv (no shell) with extra environment entries and collects its standard output.
Ran RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {},
               const std::string& dir = "") {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  pid_t pid;
  const int rc = posix_spawnp(&pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  Ran ran;
  if (rc != 0) {
    close(fds[0]);
    return ran;
  }
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) ran.out.append(buf, n);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ran.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ran;
}

constexpr char kConfig[] =
    "[core]\n"
    "\tbare = false\n"
    "[remote \"upstream\"]\n"
    "\turl = https://forge/Up/Repo.git\n"
    "\tfetch = +refs/heads/*:refs/remotes/upstream/*\n"
    "[remote \"origin\"]\n"
    "\turl = git@forge:org/repo.git\n";

// A repository at `root` with a .git folder.
void MakeRepo(const TempDir& t, const std::string& root, const std::string& head,
              const std::string& config) {
  t.Write(root + "/.git/HEAD", head);
  t.Write(root + "/.git/config", config);
}

TEST(GitDetect, WalksUpToTheRepositoryTop) {
  TempDir t;
  MakeRepo(t, "repo", "ref: refs/heads/main\n", kConfig);
  t.Write("repo/a/b/c/file.txt", "x");
  const Info info = Detect(t.Join("repo/a/b/c"));
  EXPECT_EQ(info.root, t.Join("repo"));
  EXPECT_EQ(info.branch, "main");
  EXPECT_EQ(info.head, "");
  EXPECT_EQ(info.common_dir, t.Join("repo/.git"));
  EXPECT_FALSE(info.denied);
  const std::vector<Remote> want = {{"origin", "git@forge:org/repo.git", "forge/org/repo"},
                                    {"upstream", "https://forge/Up/Repo.git", "forge/up/repo"}};
  EXPECT_EQ(info.remotes, want);
  EXPECT_EQ(info.NormalizedRemotes(),
            (std::vector<std::string>{"forge/org/repo", "forge/up/repo"}));

  t.Write("outside/x.txt", "x");
  EXPECT_EQ(Detect(t.Join("outside")), Info{});
}

// A folder git takes for a git folder itself is a repository, as a bare clone is; git's marks
// are a HEAD naming a ref or a commit, and the folders objects and refs.
TEST(GitDetect, AFolderGitTakesForAGitFolderIsARepository) {
  TempDir t;
  const auto bare = [&t](const std::string& at, const std::string& head) {
    t.Write(at + "/HEAD", head);
    t.Write(at + "/config", kConfig);
    std::filesystem::create_directories(t.Join(at + "/objects/info"));
    std::filesystem::create_directories(t.Join(at + "/refs/heads"));
  };
  bare("bare.git", "ref: refs/heads/main\n");
  bare("detached.git", std::string(40, 'a') + "\n");
  bare("junk-head", "main\n");
  bare("short-id", "abc\n");
  t.Write("no-refs/HEAD", "ref: refs/heads/main\n");
  std::filesystem::create_directories(t.Join("no-refs/objects"));
  struct Case {
    std::string folder;
    std::string root;  // empty: no repository
  } const cases[] = {
      {"bare.git", "bare.git"},
      {"bare.git/refs/heads", "bare.git"},
      {"detached.git", "detached.git"},
      {"junk-head", ""},
      {"short-id", ""},
      {"no-refs", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    const Info info = Detect(t.Join(c.folder));
    if (c.root.empty()) {
      EXPECT_EQ(info, Info{});
      continue;
    }
    EXPECT_EQ(info.root, t.Join(c.root));
    EXPECT_EQ(info.common_dir, t.Join(c.root));
    EXPECT_EQ(info.NormalizedRemotes(),
              (std::vector<std::string>{"forge/org/repo", "forge/up/repo"}));
  }
}

TEST(GitDetect, RelativeFolderIsTakenFromTheWorkingFolder) {
  TempDir t;
  MakeRepo(t, "repo", "ref: refs/heads/main\n", "");
  t.Write("repo/sub/x", "");
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(t.Join("repo").c_str()), 0);
  const Info info = Detect("sub/../sub");
  ASSERT_EQ(chdir(old), 0);
  EXPECT_EQ(info.root, t.Join("repo"));
}

TEST(GitDetect, GitFileLayouts) {
  TempDir t;
  // A linked work tree: its own HEAD, the main repository's common folder and remotes.
  MakeRepo(t, "main", "ref: refs/heads/main\n", kConfig);
  t.Write("main/.git/worktrees/wt/HEAD", "ref: refs/heads/topic\n");
  t.Write("main/.git/worktrees/wt/commondir", "../..\n");
  t.Write("wt/.git", "gitdir: ../main/.git/worktrees/wt\n");
  // A submodule: its git folder lies in the parent's, without commondir.
  MakeRepo(t, "super", "ref: refs/heads/main\n", kConfig);
  t.Write("super/.git/modules/sub/HEAD", "0123456789abcdef0123456789abcdef01234567\n");
  t.Write("super/.git/modules/sub/config",
          "[remote \"origin\"]\n\turl = https://forge/org/sub.git\n");
  t.Write("super/sub/.git", "gitdir: ../.git/modules/sub\n");
  // An absolute gitdir with blanks around it.
  t.Write("abs/.git", "  gitdir:   " + t.Join("main/.git/worktrees/wt") + "  \nsecond line\n");
  // A .git file without a gitdir line is passed over.
  t.Write("super/odd/.git", "not a pointer\n");
  t.Write("super/empty/.git", "gitdir:   \n");

  const Info wt = Detect(t.Join("wt"));
  EXPECT_EQ(wt.root, t.Join("wt"));
  EXPECT_EQ(wt.branch, "topic");
  EXPECT_EQ(wt.common_dir, t.Join("main/.git"));
  ASSERT_EQ(wt.remotes.size(), 2u);
  EXPECT_EQ(wt.remotes[0].name, "origin");

  const Info sub = Detect(t.Join("super/sub"));
  EXPECT_EQ(sub.root, t.Join("super/sub"));
  EXPECT_EQ(sub.branch, "");
  EXPECT_EQ(sub.head, "0123456");
  EXPECT_EQ(sub.common_dir, t.Join("super/.git/modules/sub"));
  EXPECT_EQ(sub.NormalizedRemotes(), std::vector<std::string>{"forge/org/sub"});

  const Info abs = Detect(t.Join("abs"));
  EXPECT_EQ(abs.root, t.Join("abs"));
  EXPECT_EQ(abs.common_dir, t.Join("main/.git"));

  EXPECT_EQ(Detect(t.Join("super/odd")).root, t.Join("super"));
  EXPECT_EQ(Detect(t.Join("super/empty")).root, t.Join("super"));
}

TEST(GitDetect, GitFilesOfRealGit) {
  TempDir t;
  const std::vector<std::string> env = {
      "HOME=" + t.path(),     "GIT_CONFIG_NOSYSTEM=1",   "GIT_CONFIG_GLOBAL=/dev/null",
      "GIT_AUTHOR_NAME=a",    "GIT_AUTHOR_EMAIL=a@x",    "GIT_AUTHOR_DATE=2024-01-01T00:00:00Z",
      "GIT_COMMITTER_NAME=a", "GIT_COMMITTER_EMAIL=a@x", "GIT_COMMITTER_DATE=2024-01-01T00:00:00Z"};
  const std::string main = t.Join("main");
  auto git = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"git", "-C", main});
    return RunProgram(args, env).code;
  };
  ASSERT_EQ(RunProgram({"git", "init", "-q", "-b", "main", main}, env).code, 0);
  t.Write("main/f.txt", "x");
  ASSERT_EQ(git({"add", "f.txt"}), 0);
  ASSERT_EQ(git({"commit", "-q", "-m", "first"}), 0);
  ASSERT_EQ(git({"remote", "add", "origin", "ssh://git@Forge:2222/Org/Main.git"}), 0);
  ASSERT_EQ(git({"worktree", "add", "-q", "-b", "feature/abc-12-x", t.Join("linked")}), 0);

  const Info linked = Detect(t.Join("linked"));
  EXPECT_EQ(linked.root, t.Join("linked"));
  EXPECT_EQ(linked.branch, "feature/abc-12-x");
  EXPECT_EQ(TaskKey(linked.branch), "ABC-12");
  EXPECT_EQ(linked.common_dir, t.Join("main/.git"));
  EXPECT_EQ(linked.NormalizedRemotes(), std::vector<std::string>{"forge/org/main"});

  ASSERT_EQ(git({"checkout", "-q", "--detach"}), 0);
  const Ran rev = RunProgram({"git", "-C", main, "rev-parse", "HEAD"}, env);
  const Info detached = Detect(main);
  EXPECT_EQ(detached.branch, "");
  EXPECT_EQ(detached.head, rev.out.substr(0, 7));
}

// Every object folder git reads is visited once, before its own alternates are read: entries
// absolute, relative (from where the folder really is) or quoted; through a link and back up
// with ".." (from where the link leads); comment lines and blank lines skipped; a cycle visited
// once; nothing deeper than git goes; a refusal ends the walk.
TEST(GitFolders, ObjectFoldersFollowAlternatesAsGitDoes) {
  testsupport::TempDir t;
  auto real = [](const std::string& p) { return base::path::EvalSymlinks(p).value_or(p); };
  const std::string root = real(t.path());
  t.Write("a/info/alternates", "# a comment\n\n../b\n\"" + root + "/q\\\"d\"\n" + root + "/c\n");
  t.Write("b/info/alternates", root + "/a\n");  // back to the start
  std::filesystem::create_directories(t.Join("c"));
  std::filesystem::create_directories(t.Join("q\"d"));
  // Through a link to r, r's relative entries are taken from r, where git takes them from.
  t.Write("r/info/alternates", "../c\n");
  std::filesystem::create_directories(t.Join("links"));
  std::filesystem::create_symlink(t.Join("r"), t.Join("links/r"));
  t.Write("l/info/alternates", t.Join("links/r") + "\n");
  // lnk/.. is where the link leads, climbed once: v, not k.
  std::filesystem::create_directories(t.Join("v/info"));
  t.Write("k/info/alternates", "lnk/..\n");
  std::filesystem::create_symlink(t.Join("v/info"), t.Join("k/lnk"));
  t.Write("m/info/alternates", t.Join("k/lnk") + "/..\n");
  for (int i = 0; i < 8; ++i) {  // a chain deeper than git follows
    t.Write("d" + std::to_string(i) + "/info/alternates", "../d" + std::to_string(i + 1) + "\n");
  }
  struct Case {
    std::string start, refuse;
    std::vector<std::string> visited;
  } const cases[] = {
      {"a", "", {"a", "b", "q\"d", "c"}},
      {"l", "", {"l", "links/r", "c"}},
      {"k", "", {"k", "v"}},
      {"m", "", {"m", "v"}},
      {"d0", "", {"d0", "d1", "d2", "d3", "d4", "d5", "d6"}},
      {"a", "b", {"a", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start + ", refusing " + c.refuse);
    std::vector<std::string> visited;
    base::Status st = VisitObjectFolders(root + "/" + c.start, [&](const std::string& folder) {
      visited.push_back(folder.substr(root.size() + 1));
      if (folder == root + "/" + c.refuse) return base::Status(base::Fail("refused"));
      return base::Status();
    });
    EXPECT_EQ(st.has_value(), c.refuse.empty());
    EXPECT_EQ(visited, c.visited);
  }

  // An alternates file that cannot be read might lead anywhere.
  std::filesystem::create_directories(t.Join("e/info/alternates"));
  base::Status unreadable =
      VisitObjectFolders(t.Join("e"), [](const std::string&) { return base::Status(); });
  ASSERT_FALSE(unreadable);
  EXPECT_THAT(unreadable.error().message, ::testing::HasSubstr(t.Join("e/info/alternates")));
}

// Detect lists every folder git reads the repository from, each where git finds it: a commondir
// or a .git file through a link climbs from where the link leads, and the object folders
// alternates add are followed, relative, chained or through a link.
TEST(GitFolders, DetectListsEveryFolderGitReadsFrom) {
  TempDir t;
  const std::string root = base::path::EvalSymlinks(t.path()).value_or(t.path());
  MakeRepo(t, "main", "ref: refs/heads/main\n", kConfig);
  std::filesystem::create_directories(t.Join("main/.git/objects/info"));
  std::filesystem::create_directories(t.Join("main/.git/refs"));
  // A work tree whose git folder lies elsewhere, its commondir through a link into main's.
  t.Write("admin/HEAD", "ref: refs/heads/topic\n");
  t.Write("admin/commondir", "lnk/..\n");
  std::filesystem::create_symlink(t.Join("main/.git/refs"), t.Join("admin/lnk"));
  t.Write("wt/.git", "gitdir: " + t.Join("admin") + "\n");
  // A .git file that names main's git folder through a link.
  t.Write("gf/.git", "gitdir: lnk/..\n");
  std::filesystem::create_symlink(t.Join("main/.git/refs"), t.Join("gf/lnk"));
  // Clones that borrow main's objects: relatively, through another clone, through a link.
  MakeRepo(t, "rel", "ref: refs/heads/main\n", "");
  t.Write("rel/.git/objects/info/alternates", "../../../main/.git/objects\n");
  MakeRepo(t, "chain", "ref: refs/heads/main\n", "");
  t.Write("chain/.git/objects/info/alternates", t.Join("rel/.git/objects") + "\n");
  MakeRepo(t, "viaLink", "ref: refs/heads/main\n", "");
  t.Write("viaLink/.git/objects/info/alternates", "lnk/..\n");
  std::filesystem::create_symlink(t.Join("main/.git/objects/info"),
                                  t.Join("viaLink/.git/objects/lnk"));
  const std::string main_git = root + "/main/.git";
  struct Case {
    std::string folder;
    std::string common_dir;
    std::vector<std::string> git_folders;
  } const cases[] = {
      {"main", t.Join("main/.git"), {t.Join("main/.git"), t.Join("main/.git/objects")}},
      {"wt", main_git, {t.Join("admin"), main_git, main_git + "/objects"}},
      {"gf", main_git, {main_git, main_git + "/objects"}},
      {"rel",
       t.Join("rel/.git"),
       {t.Join("rel/.git"), t.Join("rel/.git/objects"), main_git + "/objects"}},
      {"chain",
       t.Join("chain/.git"),
       {t.Join("chain/.git"), t.Join("chain/.git/objects"), t.Join("rel/.git/objects"),
        main_git + "/objects"}},
      {"viaLink",
       t.Join("viaLink/.git"),
       {t.Join("viaLink/.git"), t.Join("viaLink/.git/objects"), main_git + "/objects"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    const Info info = Detect(t.Join(c.folder));
    EXPECT_EQ(info.common_dir, c.common_dir);
    EXPECT_EQ(info.git_folders, c.git_folders);
    EXPECT_FALSE(info.denied);
  }
  EXPECT_EQ(Detect(t.Join("wt")).branch, "topic");
  EXPECT_EQ(Detect(t.Join("gf")).NormalizedRemotes(),
            (std::vector<std::string>{"forge/org/repo", "forge/up/repo"}));

  // Where an alternates file cannot be read, git may read anything: the facts say so.
  std::filesystem::create_directories(t.Join("main/.git/objects/info/alternates"));
  EXPECT_TRUE(Detect(t.Join("main")).denied);
}

TEST(GitDetect, HeadForms) {
  struct Case {
    std::string head;  // nullopt-like: "<none>" leaves HEAD out
    std::string branch;
    std::string commit;
  } cases[] = {
      {"ref: refs/heads/feature/x\n", "feature/x", ""},
      {"ref:refs/heads/main", "main", ""},
      {"ref: refs/remotes/origin/x\n", "refs/remotes/origin/x", ""},
      {"  89abcdef0123456789abcdef0123456789abcdef \n", "", "89abcde"},
      {"abcdefg", "", "abcdefg"},
      {"abcde\n", "", ""},
      {"<none>", "", ""},
  };
  for (const auto& c : cases) {
    TempDir t;
    if (c.head == "<none>") {
      t.Write("r/.git/config", "");
    } else {
      MakeRepo(t, "r", c.head, "");
    }
    const Info info = Detect(t.Join("r"));
    EXPECT_EQ(info.root, t.Join("r")) << c.head;
    EXPECT_EQ(info.branch, c.branch) << c.head;
    EXPECT_EQ(info.head, c.commit) << c.head;
    EXPECT_FALSE(info.denied) << c.head;
  }
}

TEST(GitConfigRemotes, ConfigForms) {
  struct Case {
    std::string config;
    std::vector<std::pair<std::string, std::string>> want;  // name, url
  } cases[] = {
      {kConfig, {{"origin", "git@forge:org/repo.git"}, {"upstream", "https://forge/Up/Repo.git"}}},
      // Two url lines: the first counts; so does the first of two sections of one name.
      {"[remote \"a\"]\nurl = one\nurl = two\n[remote \"a\"]\nurl = three\n", {{"a", "one"}}},
      // The dotted section form, quotes and blanks, key case, "=" inside the value.
      {"[remote.backup]\n  URL=\"https://forge/b?x=1\"  \n", {{"backup", "https://forge/b?x=1"}}},
      {"[ remote   \"spaced\" ]\nurl = s\n", {{"spaced", "s"}}},
      // Comments, lines without "=", sections that are no remotes, a section without "]".
      {"# c\n; c\n[remote \"x\"]\n# url = no\nnoequals\n[core]\nurl = core\n", {}},
      {"[remote \"x\"\nurl = broken\n[remote \"y\"]\nurl = fine", {{"y", "fine"}}},
      {"[remotex]\nurl = no\n[remote \"z\"]\npushurl = no\nurls = no\n", {}},
      // Sorted: origin first, then by bytes.
      {"[remote \"b\"]\nurl=2\n[remote \"B\"]\nurl=1\n[remote \"origin\"]\nurl=0\n",
       {{"origin", "0"}, {"B", "1"}, {"b", "2"}}},
  };
  for (const auto& c : cases) {
    TempDir t;
    const std::string file = t.Write("config", c.config);
    std::vector<Remote> remotes;
    ASSERT_TRUE(ReadRemotes(file, remotes).has_value()) << c.config;
    std::vector<std::pair<std::string, std::string>> got;
    for (const Remote& r : remotes) got.emplace_back(r.name, r.url);
    EXPECT_EQ(got, c.want) << c.config;
  }
}

TEST(GitConfigRemotes, LongLineEndsTheReadingKeepingEarlierRemotes) {
  TempDir t;
  const std::string head = "[remote \"origin\"]\nurl = https://forge/o\n";
  const std::string tail = "\n[remote \"late\"]\nurl = https://forge/late\n";
  std::vector<Remote> remotes;
  const std::string fits = t.Write("fits", head + "# " + std::string(65533, 'x') + tail);
  EXPECT_TRUE(ReadRemotes(fits, remotes).has_value());
  EXPECT_EQ(remotes.size(), 2u);

  remotes.clear();
  const std::string too_long = t.Write("long", head + "# " + std::string(65534, 'x') + tail);
  EXPECT_FALSE(ReadRemotes(too_long, remotes).has_value());
  ASSERT_EQ(remotes.size(), 1u);
  EXPECT_EQ(remotes[0].name, "origin");

  remotes.clear();
  const std::string last = t.Write("last", head + "#" + std::string(65535, 'x'));
  EXPECT_FALSE(ReadRemotes(last, remotes).has_value());
  EXPECT_EQ(remotes.size(), 1u);

  remotes.clear();
  EXPECT_FALSE(ReadRemotes(t.Join("missing"), remotes).has_value());
  EXPECT_TRUE(remotes.empty());

  // Detect ignores the error and keeps what was read.
  MakeRepo(t, "r", "ref: refs/heads/main\n", head + std::string(70000, 'x') + tail);
  EXPECT_EQ(Detect(t.Join("r")).NormalizedRemotes(), std::vector<std::string>{"forge/o"});
}

TEST(GitDetect, FifoInARepositoryDoesNotBlock) {
  TempDir t;
  t.Write("r/.git/config", kConfig);
  ASSERT_EQ(mkfifo(t.Join("r/.git/HEAD").c_str(), 0644), 0);
  ASSERT_EQ(mkfifo(t.Join("r/.git/commondir").c_str(), 0644), 0);
  const Info info = Detect(t.Join("r"));
  EXPECT_EQ(info.root, t.Join("r"));
  EXPECT_EQ(info.branch, "");
  EXPECT_EQ(info.common_dir, t.Join("r/.git"));
  EXPECT_EQ(info.remotes.size(), 2u);
}

TEST(GitNormalizeRemote, Forms) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"https://User@Forge:443/Org/Repo.git/", "forge/org/repo"},
      {"git@forge:org/repo.git", "forge/org/repo"},
      {"ssh://git@forge/org/repo", "forge/org/repo"},
      {"https://user:secret@forge/org/repo", "forge/org/repo"},
      {"https://forge", "forge"},
      {"  https://forge/org/repo.git  ", "forge/org/repo"},
      {"git@host:2222/org/repo", "host/2222/org/repo"},
      {"ssh://git@host:2222/org/repo", "host/org/repo"},
      {"git@forge:/org/repo.git", "forge/org/repo"},
      {"https://[::1]:8080/org/repo", "[::1]:8080/org/repo"},
      {"https://forge/org/repo.git.git", "forge/org/repo.git"},
      {"https://forge/org/repo.GIT", "forge/org/repo.git"},
      {"https://forge/org/repo/.git/", "forge/org/repo"},
      {"../repo", ""},
      {"~/repo", ""},
      {"/srv/repo", ""},
      {"file:///srv/repo", ""},
      {"C:\\repo", ""},
      {"c:/repo", ""},
      {"", ""},
      {"   ", ""},
      {"plainword", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeRemote(c.in), c.want) << c.in;
}

TEST(GitTaskKey, Branches) {
  struct Case {
    std::string branch;
    std::string want;
  } cases[] = {
      {"feature/abc-123-login", "ABC-123"},
      {"release-2024", ""},
      {"fix-12", ""},
      {"ops-7", "OPS-7"},
      {"abc-1234567", ""},
      {"acme-241-fix", "ACME-241"},
      {"Feature/ABC-9", "ABC-9"},
      {"feat/x-1", ""},                // a one-letter prefix is too short
      {"feature-abc-123", "ABC-123"},  // "feature" takes no digits, then abc-123 follows "-"
      {"user/fix-12/abc-3", ""},       // the delimiter after 12 belongs to the first match
      {"user/fix-12//abc-3", "ABC-3"},
      {"x_ab12-9_y", "AB12-9"},
      {"abcdefghijk-1", ""},  // prefix of 11 characters
      {"2ab-1", ""},          // a prefix begins with a letter
      {"main", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TaskKey(c.branch), c.want) << c.branch;
}

TEST(GitKnownFacts, ExactCleanedFolders) {
  Info facts;
  facts.root = "/srv/repo";
  facts.branch = "main";
  const KnownFacts none;
  EXPECT_FALSE(Known(none, "/srv/repo").has_value());
  EXPECT_EQ(WithKnown(none, {}), none);

  const KnownFacts known = WithKnown(none, {{"/srv//repo/./", facts}});
  ASSERT_TRUE(Known(known, "/srv/repo").has_value());
  EXPECT_EQ(*Known(known, "/srv/x/../repo"), facts);
  EXPECT_FALSE(Known(known, "/srv/repo/sub").has_value());
  EXPECT_FALSE(Known(known, "").has_value());
  EXPECT_EQ(WithKnown(known, {}), known);

  // A newer table replaces the one before it.
  const KnownFacts other = WithKnown(known, {{"/elsewhere", Info{}}});
  EXPECT_FALSE(Known(other, "/srv/repo").has_value());

  // DetectCtx prefers the known facts over the folder's files.
  TempDir t;
  MakeRepo(t, "r", "ref: refs/heads/disk\n", "");
  const KnownFacts told = WithKnown(none, {{t.Join("r"), facts}});
  EXPECT_EQ(DetectCtx(told, t.Join("r")).branch, "main");
  EXPECT_EQ(DetectCtx(told, t.Join("r/.git")).root, t.Join("r"));
  EXPECT_EQ(DetectCtx(none, t.Join("r")).branch, "disk");
}

TEST(GitInfoJSON, MembersInOrderAndEmptyOnesLeftOut) {
  Info info;
  info.root = "/r";
  info.branch = "main";
  info.remotes = {{"origin", "/srv/x", ""}};
  info.common_dir = "/r/.git";
  info.git_folders = {"/r/.git", "/r/.git/objects", "/v/.git/objects"};
  info.denied = true;
  info.git_failure = "git rev-parse: exit status 1";
  const std::string want =
      R"({"root":"/r","branch":"main","remotes":[{"name":"origin","url":"/srv/x","normalized":""}],)"
      R"("common_dir":"/r/.git","git_folders":["/r/.git","/r/.git/objects","/v/.git/objects"],)"
      R"("denied":true,"git_failure":"git rev-parse: exit status 1"})";
  EXPECT_EQ(*base::json::Marshal(ToJSON(info)), want);
  EXPECT_EQ(*base::json::Marshal(ToJSON(Info{})), "{}");

  auto back = InfoFromJSON(*base::json::Parse(want));
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, info);
  auto lenient = InfoFromJSON(*base::json::Parse(R"({"Root":"/x","extra":1,"head":null})"));
  ASSERT_TRUE(lenient.has_value());
  EXPECT_EQ(lenient->root, "/x");
  for (const char* bad : {R"({"root":1})", R"({"denied":"yes"})", R"({"remotes":{}})",
                          R"({"remotes":[{"url":false}]})", R"({"git_folders":"/r"})",
                          R"({"git_folders":[1]})", R"({"git_failure":true})", "[]"}) {
    EXPECT_FALSE(InfoFromJSON(*base::json::Parse(bad)).has_value()) << bad;
  }
}

// Runs Detect on folder in a child under uid 65534 and returns the facts it printed.
Info DetectAsNobody(const std::string& folder) {
  auto ran = testsupport::RerunCurrentTestAsNobody({"KAVRO_GITINFO_TEST_DETECT=" + folder});
  EXPECT_TRUE(ran) << ran.error().message;
  if (!ran) return {};
  EXPECT_EQ(ran->exit_code, 0) << ran->err;
  auto parsed = base::json::Parse(ran->out);
  EXPECT_TRUE(parsed.has_value()) << ran->out;
  if (!parsed) return {};
  auto info = InfoFromJSON(*parsed);
  EXPECT_TRUE(info.has_value()) << ran->out;
  return info ? *info : Info{};
}

TEST(GitDetect, RefusedReadsSetDenied) {
  TempDir t;
  ASSERT_EQ(chmod(t.path().c_str(), 0755), 0);
  MakeRepo(t, "r", "ref: refs/heads/main\n", kConfig);
  t.Write("r/sub/x", "");
  t.Write("closed/inner/x", "");
  for (const char* dir : {"r", "r/.git", "r/sub", "closed", "closed/inner"}) {
    ASSERT_EQ(chmod(t.Join(dir).c_str(), 0755), 0);
  }
  ASSERT_EQ(chmod(t.Join("r/.git/HEAD").c_str(), 0644), 0);

  // Readable: the same facts as root sees.
  Info open = DetectAsNobody(t.Join("r/sub"));
  EXPECT_EQ(open, Detect(t.Join("r/sub")));
  EXPECT_FALSE(open.denied);

  // An unreadable config: denied, no remotes, the rest still read.
  ASSERT_EQ(chmod(t.Join("r/.git/config").c_str(), 0), 0);
  const Info refused = DetectAsNobody(t.Join("r/sub"));
  EXPECT_TRUE(refused.denied);
  EXPECT_TRUE(refused.remotes.empty());
  EXPECT_EQ(refused.root, t.Join("r"));
  EXPECT_EQ(refused.branch, "main");

  // A folder of the walk that cannot be searched: denied, and no repository found.
  ASSERT_EQ(chmod(t.Join("closed").c_str(), 0700), 0);
  const Info walk = DetectAsNobody(t.Join("closed/inner"));
  EXPECT_TRUE(walk.denied);
  EXPECT_EQ(walk.root, "");
}

}  // namespace
}  // namespace kavro::gitinfo
