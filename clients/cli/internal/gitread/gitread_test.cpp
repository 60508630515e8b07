/*
 * Runs the git reader against real repositories built in temporary folders and, where git has to
 * fail, hang or answer nonsense, against small shell scripts in its place. A test usually sets up
 * a history or configuration, gets a Repo through OpenOrDie or builds one directly to choose the
 * folder and git program itself, then compares the result or the exact error text. Fallible
 * results are asserted before they are dereferenced, since they hold either a value or an error.
 * Two tests change the process environment, HOME in one and GIT_ variables in the other, so tests
 * here must not run side by side in one process.
 */
#include "gitread/gitread.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unordered_set>

#include "base/cancel.h"
#include "base/path.h"
#include "gitread/gitread_testutil.h"
#include "testsupport/tempdir.h"

namespace kavro::gitread {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testutil::TestRepo;

// Gives each call its own Cancel that nobody stops, so a command ends by itself or by the Repo's
// time out.
base::Cancel Ctx() { return base::Cancel(); }

// Does not end the test on failure: ASSERT macros need a void function, so this records the
// failure with EXPECT and hands back a Repo with an empty folder and git program. The caller then
// carries on, and its own assertions are what stop it.
Repo OpenOrDie(const std::string& dir) {
  auto repo = Repo::Open(dir);
  EXPECT_TRUE(repo) << repo.error().message;
  return repo ? *repo : Repo("", "");
}

// A stand-in for git: a shell script that ignores its arguments.
std::string FakeGit(const testsupport::TempDir& tmp, std::string_view script,
                    std::string_view name = "fake-git") {
  // Two scripts in the same folder need different names, or they would share one path. That is why
  // tests with both a failing and a silent git pass a name for the second.
  std::string p = tmp.Write(name, "#!/bin/sh\n" + std::string(script) + "\n");
  ::chmod(p.c_str(), 0755);
  // The script is in tmp's folder, so callers keep tmp in scope for as long as a Repo may run it.
  return p;
}

// The whole message is compared, not just the failure, because starting the nonexistent program
// would fail too. Only the text tells a refusal from a failed start.
TEST(GitReadTest, RefusesEverythingButReadOnlyCommandsWithoutStartingGit) {
  // A git program that does not exist: a refused command must fail before any start.
  Repo repo("/nonexistent", "/nonexistent/git");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The first word decides. `-c x=y log` is refused although log is allowed, because the list does
  // not begin with the command, and config passes only with a reading option after it.
  const Case cases[] = {
      {{}, "gitread: git [] is not a read-only command"},
      {{"push", "origin", "main"}, "gitread: git [push origin main] is not a read-only command"},
      {{"checkout", "main"}, "gitread: git [checkout main] is not a read-only command"},
      {{"gc"}, "gitread: git [gc] is not a read-only command"},
      {{"-c", "x=y", "log"}, "gitread: git [-c x=y log] is not a read-only command"},
      {{"config"}, "gitread: only `git config --get` is allowed"},
      {{"config", "--add", "a.b", "c"}, "gitread: only `git config --get` is allowed"},
      {{"config", "core.hooksPath", "x"}, "gitread: only `git config --get` is allowed"},
      // Options that make a read-only command write a file, also as git's abbreviations.
      {{"log", "--output=/tmp/x"}, R"(gitread: option "--output=/tmp/x" would write a file)"},
      {{"log", "-p", "--output", "/tmp/x"}, R"(gitread: option "--output" would write a file)"},
      {{"log", "--outp=/tmp/x"}, R"(gitread: option "--outp=/tmp/x" would write a file)"},
      {{"status", "--o=/tmp/x"}, R"(gitread: option "--o=/tmp/x" would write a file)"},
      {{"cat-file", "--output=/tmp/x", "--batch"},
       R"(gitread: option "--output=/tmp/x" would write a file)"},
  };
  for (const Case& c : cases) {
    auto out = repo.Output(Ctx(), c.args);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message, c.message);
  }
  // ListFiles places its tree-ish among git's arguments, where a leading dash would turn it into
  // an option. It is refused with a message of its own, not the one for options that write files.
  auto listed = repo.ListFiles(Ctx(), "--output=/tmp/x", "");
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message, "gitread: tree-ish \"--output=/tmp/x\" is not allowed");
}

// The refusal of `--output` in the test above must look only at options. Here the same text is a
// file's name, handed to git as a path, and has to get through and come back unchanged.
TEST(GitReadTest, PathsAfterTheSeparatorAreNotOptions) {
  TestRepo t;
  t.Write("--output=x.md", "a note named like an option\n");
  t.Commit("add");
  Repo repo = OpenOrDie(t.dir());
  auto changes = repo.FollowFile(Ctx(), "--output=x.md");
  ASSERT_TRUE(changes) << changes.error().message;
  ASSERT_EQ(changes->size(), 1u);
  EXPECT_EQ((*changes)[0].path, "--output=x.md");
}

TEST(GitReadTest, ConfigGetRuns) {
  TestRepo t;
  t.Git({"config", "core.hooksPath", ".githooks"});
  Repo repo = OpenOrDie(t.dir());
  // git prints the value with a newline after it; Line gives it back without one.
  auto line = repo.Line(Ctx(), {"config", "--get", "core.hooksPath"});
  ASSERT_TRUE(line) << line.error().message;
  EXPECT_EQ(*line, ".githooks");
  // `--get-all` gets past the check on config as well, so the failure is git's own: it exits with
  // 1 for a key that is not set, and Line reports that as an error, not as an empty line.
  auto missing = repo.Line(Ctx(), {"config", "--get-all", "no.such"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "git config: exit status 1");
}

// A remote is read from every configuration file git reads, its section and key named in any
// letters, comments and lines as git reads them, the first address git fetches from, rewritten
// by the longest insteadOf that begins it; a promisor is a remote git fetches missing objects
// from.
TEST(GitReadTest, RemotesAreReadAsGitReadsThem) {
  testsupport::TempDir tmp;
  const std::string included = tmp.Write("included", "[remote \"origin\"]\n\turl = forge:a/b\n");
  struct Case {
    std::string name;
    std::string config;  // added to the repository's own configuration; {repo} is its folder
    std::vector<std::string> remotes;  // "name url", " promisor" appended for one
  } const cases[] = {
      {"none", "", {}},
      {"in other letters, a comment after it",
       "[Remote \"origin\"]\n\tURL = https://forge/a/b.git ; the notes\n",
       {"origin https://forge/a/b.git"}},
      {"section and key on one line",
       "[remote \"origin\"] url = https://forge/a/b.git\n",
       {"origin https://forge/a/b.git"}},
      {"the first address",
       "[remote \"origin\"]\n\turl = https://forge/a/b\n\turl = https://forge/c/d\n",
       {"origin https://forge/a/b"}},
      {"an include and the longest insteadOf",
       "[include]\n\tpath = " + included +
           "\n[url \"https://forge/\"]\n\tinsteadOf = forge:\n"
           "[url \"https://mirror/\"]\n\tinsteadOf = forge:a/\n",
       {"origin https://mirror/b"}},
      {"a conditional include for this git folder",
       "[includeIf \"gitdir:{repo}/\"]\n\tpath = " + included + "\n",
       {"origin forge:a/b"}},
      {"a conditional include for another",
       "[includeIf \"gitdir:/elsewhere/\"]\n\tpath = " + included + "\n",
       {}},
      {"promisors",
       "[remote \"up\"]\n\turl = /srv/up\n\tpromisor\n[remote \"off\"]\n\turl = /srv/off\n"
       "\tpromisor = false\n[extensions]\n\tpartialClone = /srv/lazy\n",
       {"up /srv/up promisor", "off /srv/off", "/srv/lazy /srv/lazy promisor"}},
  };
  // In the promisor case, a bare `promisor` without a value counts as true, as git reads booleans.
  // `/srv/lazy` has no remote section at all: extensions.partialClone names it, so it is listed
  // with that text as both name and url.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestRepo t;
    std::string config = c.config;
    // The folder is known only once TestRepo exists, so the case carries a placeholder, six
    // characters long. Just the first one is replaced. The slash after it makes the gitdir pattern
    // match everything beneath the folder, its .git included.
    if (size_t at = config.find("{repo}"); at != std::string::npos) config.replace(at, 6, t.dir());
    // Appended, so that what git init wrote stays in force. The temporary stream closes at the end
    // of this statement, which puts the text on disk before Remotes starts git.
    std::ofstream(t.Path(".git/config"), std::ios::app) << config;
    auto remotes = OpenOrDie(t.dir()).Remotes(Ctx());
    ASSERT_TRUE(remotes) << remotes.error().message;
    std::vector<std::string> got;
    for (const Remote& r : *remotes) {
      // Flattened to strings, so that one comparison covers names, addresses, promisor flags and
      // order, and a mismatch prints readably.
      got.push_back(r.name + " " + r.url + (r.promisor ? " promisor" : ""));
    }
    EXPECT_EQ(got, c.remotes);
  }
}

// Where git reads no configuration of the repository, its remotes cannot be told: git refuses a
// repository of another owner, or a bare one the person's settings forbid, and then reads only
// the person's own configuration without a word; a git that fails or answers nothing tells
// nothing either, nor does one that finds no repository at all. A repository whose configuration
// holds none of the keys has no remotes.
TEST(GitReadTest, RemotesFailWhereGitReadsNoConfigurationOfTheRepository) {
  testsupport::TempDir tmp;
  // `explicit` makes git refuse a bare repository it finds by itself. The insteadOf rule gives git
  // something to answer from the person's file alone, so a non-empty answer does not prove that
  // the repository's configuration was read.
  tmp.Write("home/.gitconfig",
            "[safe]\n\tbareRepository = explicit\n[url \"https://forge/\"]\n\tinsteadOf = gh:\n");
  TestRepo owned, bare_source, bare_config;
  std::ofstream(owned.Path(".git/config"), std::ios::app)
      << "[remote \"origin\"]\n\turl = gh:a/b\n";
  // Giving a folder to another user takes root's rights, so the test stops here when run by a
  // plain user.
  ASSERT_EQ(::chown(owned.dir().c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown(owned.Path(".git").c_str(), 65534, 65534), 0);
  const std::string bare = bare_source.root() + "/bare.git";
  bare_source.Git({"init", "-q", "--bare", bare});
  // Only what a repository's configuration must hold: no format version, no remote.
  bare_config.Write("unused", "");
  // Truncating drops what git init wrote. This one folder then serves three cases, in which only
  // the git program differs: one that fails, one that is silent, and the real one, which must give
  // an empty list and no error.
  std::ofstream(bare_config.Path(".git/config"), std::ios::trunc) << "[core]\n\tbare = false\n";
  struct Case {
    std::string name, dir, git, fails_with;  // fails_with empty: no remotes, no error
  } const cases[] = {
      {"another owner's", owned.dir(), GitProgram(), "detected dubious ownership"},
      {"a bare one the person's settings forbid", bare, GitProgram(), "cannot use bare repository"},
      {"a git that fails", bare_config.dir(), FakeGit(tmp, "exit 1"), "exit status 1"},
      {"a git that answers nothing", bare_config.dir(), FakeGit(tmp, "exit 0", "silent-git"),
       "no answer"},
      {"a configuration holding none of the keys", bare_config.dir(), GitProgram(), ""},
      {"no repository at all", tmp.Join("home"), GitProgram(), "not a git repository"},
  };
  // Copied into a string because setenv may invalidate what getenv returned. HOME has to be set
  // when the test starts, as a string cannot be made from a null pointer.
  const std::string home = std::getenv("HOME");
  ::setenv("HOME", tmp.Join("home").c_str(), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built directly, because Open already fails for a folder without a repository, and the error
    // wanted here is the one from Remotes.
    auto remotes = Repo(c.dir, c.git).Remotes(Ctx());
    if (c.fails_with.empty()) {
      ASSERT_TRUE(remotes) << remotes.error().message;
      EXPECT_THAT(*remotes, IsEmpty());
    } else {
      // The streamed text is evaluated only when the assertion fails, which is exactly when
      // remotes holds a list whose size can be read.
      ASSERT_FALSE(remotes) << "read " << remotes->size() << " remotes";
      EXPECT_THAT(remotes.error().message, HasSubstr(c.fails_with));
    }
  }
  ::setenv("HOME", home.c_str(), 1);
}

// A configuration may include a file of any size: past the bounds on git's answer and on the
// settings taken from it, the remotes cannot be told, rather than read at length.
TEST(GitReadTest, RemotesFailPastTheBoundsOfWhatTheyRead) {
  testsupport::TempDir tmp;
  std::string long_answer, many_settings;
  // Each url takes at least 72 bytes, so 20,000 of them come to 1,440,000 or more, past the bound
  // of 1,048,576. They are also more than 10,000 settings, so the expected message shows that the
  // length is what stops the reading first.
  for (int i = 0; i < 20'000; ++i) {
    long_answer += "[remote \"r" + std::to_string(i) + "\"]\n\turl = https://forge.example/team/" +
                   std::string(40, 'x') + std::to_string(i) + ".git\n";
  }
  // One setting past the bound of 10,000. The text comes to only about 290 KB, so the length bound
  // is not reached and the count has to catch it.
  for (int i = 0; i < 10'001; ++i) {
    many_settings += "[url \"a" + std::to_string(i) + "\"]\n\tinsteadOf = b\n";
  }
  const struct {
    std::string name, included, fails_with;
  } cases[] = {
      {"an answer longer than its bound", long_answer,
       "git config: answer longer than 1048576 bytes"},
      {"more settings than their bound", many_settings, "git config: more than 10000 settings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestRepo t;
    // The case's name is also the file's name, so names must differ from each other and hold no
    // slash.
    const std::string included = tmp.Write(c.name, c.included);
    std::ofstream(t.Path(".git/config"), std::ios::app)
        << "[include]\n\tpath = " << included << "\n";
    auto remotes = Repo(t.dir(), GitProgram()).Remotes(Ctx());
    ASSERT_FALSE(remotes) << "read " << remotes->size() << " remotes";
    EXPECT_EQ(remotes.error().message, c.fails_with);
  }
}

// The work tree a git folder's configuration names is the one git sets the repository up with:
// relative to the git folder, from that file alone, not from a file it includes, and from the
// per-work-tree settings as well. A git that fails or answers nothing names none.
TEST(GitReadTest, WorkTreeNamedIsTheOneGitSetsTheRepositoryUpWith) {
  testsupport::TempDir tmp;
  const std::string included = tmp.Write("included", "[core]\n\tworktree = /elsewhere\n");
  struct Case {
    std::string name, config, file;
    // Empty stands for a configuration that names no work tree, which is a successful answer and
    // not an error.
    std::string work_tree;  // from the test repository's temporary folder when relative
    std::string git;        // the git program; empty: the one on PATH
    std::string fails_with;
  } const cases[] = {
      {"none", "", "config", ""},
      {"relative", "[core]\n\tworktree = ../../tree\n", "config", "tree"},
      {"absolute", "[Core] WorkTree = /srv/tree\n", "config", "/srv/tree"},
      {"only in an included file", "[include]\n\tpath = " + included + "\n", "config", ""},
      {"in the per-work-tree settings", "[core]\n\tworktree = /srv/own\n", "config.worktree",
       "/srv/own"},
      {"a git that fails", "", "config", "", FakeGit(tmp, "exit 1"), "exit status 1"},
      {"a git that answers nothing", "", "config", "", FakeGit(tmp, "exit 0", "silent-git"),
       "no answer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestRepo t;
    // Append mode creates the file when it is missing, which lets the same line serve config,
    // already written by git init, and config.worktree.
    std::ofstream(t.Path(".git/" + c.file), std::ios::app) << c.config;
    // The Repo is opened on the git folder itself, not on the work tree, and the file to read is
    // passed by its name within that folder.
    auto named =
        Repo(t.Path(".git"), c.git.empty() ? GitProgram() : c.git).WorkTreeNamed(Ctx(), c.file);
    if (!c.fails_with.empty()) {
      ASSERT_FALSE(named) << *named;
      EXPECT_THAT(named.error().message, HasSubstr(c.fails_with));
      continue;
    }
    ASSERT_TRUE(named) << named.error().message;
    // `../../tree` is counted from the .git folder: one step up is the repository's folder, two is
    // root(), so the expected path is root()/tree. An absolute path must come back as it was
    // written.
    const bool relative = !c.work_tree.empty() && !c.work_tree.starts_with("/");
    EXPECT_EQ(*named, relative ? base::path::Physical(t.root() + "/" + c.work_tree) : c.work_tree);
  }
}

// A partial clone's git fetches what it lacks from its promisor when a command needs it, running
// the upload program the configuration names. No command fetches: Present tells what is there,
// and reading what is not fails without a fetch.
TEST(GitReadTest, NothingIsFetchedThatAPartialCloneLacks) {
  TestRepo t;
  t.Write("a.md", "old\n");
  t.Commit("first");
  const std::string old_blob = t.Git({"rev-parse", "HEAD:a.md"});
  t.Write("a.md", "new\n");
  t.Commit("second");
  const std::string new_blob = t.Git({"rev-parse", "HEAD:a.md"});
  // Without this the serving side does not honour the filter, and the clone would receive old_blob
  // as well, leaving nothing missing to test with.
  t.Git({"config", "uploadpack.allowFilter", "true"});
  const std::string clone = t.root() + "/clone";
  t.Git({"clone", "-q", "--filter=blob:none", "file://" + t.dir(), clone});
  const std::string mark = t.root() + "/fetched";
  const std::string upload = t.root() + "/upload-pack";
  // Leaves a mark and then does the real work, so a fetch would both be seen and succeed. It is
  // configured only after the clone, whose own fetching would otherwise leave the mark already.
  std::ofstream(upload) << "#!/bin/sh\ntouch '" << mark << "'\nexec git upload-pack \"$@\"\n";
  ::chmod(upload.c_str(), 0755);
  t.Git({"-C", clone, "config", "remote.origin.uploadpack", upload});

  Repo repo = OpenOrDie(clone);
  auto present = repo.Present(Ctx(), {old_blob, new_blob});
  ASSERT_TRUE(present) << present.error().message;
  EXPECT_EQ(*present, std::unordered_set<std::string>{new_blob});
  // One missing object fails the whole call here, unlike in an ordinary repository, where Blobs
  // leaves missing ids out of its result.
  auto all = repo.Blobs(Ctx(), {new_blob, old_blob});
  EXPECT_FALSE(all);
  auto there = repo.Blobs(Ctx(), {new_blob});
  ASSERT_TRUE(there) << there.error().message;
  EXPECT_EQ(there->at(new_blob), "new\n");
  EXPECT_FALSE(std::filesystem::exists(mark));
  // Asked again because the mark only shows that the upload program did not run. This shows that
  // the earlier calls did not bring the object in by another way either.
  auto after = repo.Present(Ctx(), {old_blob});
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_TRUE(after->empty()) << "the object was fetched";
}

TEST(GitReadTest, LocalFolderOfARemote) {
  struct Case {
    std::string url, folder;
  } const cases[] = {
      {"/srv/repo", "/srv/repo"},
      {"file:///srv/my%20repo", "/srv/my repo"},
      {"file://localhost/srv/repo", "/srv/repo"},
      {"../repo", "/home/repo"},
      {"./a:b", "/home/work/a:b"},
      {"forge:org/repo", ""},
      {"https://forge/org/repo", ""},
      {"ext::ssh -i key host", ""},
      {"", ""},
  };
  // Relative addresses are resolved against the given folder: `../repo` from /home/work is
  // /home/repo. A slash before the first colon makes `./a:b` a path, while `forge:org/repo` names
  // a host. An empty result means that the address is not a local folder.
  for (const Case& c : cases) {
    EXPECT_EQ(LocalFolder(c.url, "/home/work"), c.folder) << c.url;
  }
}

TEST(GitReadTest, EnvironmentKeepsOnlyAllowedVariablesAndTheOverrides) {
  // The input also sets LANG, GIT_PAGER, GIT_ALLOW_PROTOCOL and GIT_NO_LAZY_FETCH to values that
  // must lose to the overrides, not appear beside them.
  std::vector<std::string> env =
      Environment({"PATH=/bin", "HOME=/h", "GIT_DIR=/evil", "GIT_EXEC_PATH=/evil",
                   "GIT_CONFIG_COUNT=1", "LANG=de_DE.UTF-8", "SECRET_TOKEN=x", "GIT_PAGER=less",
                   "GIT_ALLOW_PROTOCOL=file", "GIT_NO_LAZY_FETCH=0"});
  // ElementsAre checks the full list and its order: allowed variables as they came, then the
  // overrides. The C locale keeps git's messages in English, which tests here match by their text.
  // `(none)` names no protocol, so git's list of allowed ones matches nothing.
  EXPECT_THAT(env,
              ElementsAre("PATH=/bin", "HOME=/h", "GIT_OPTIONAL_LOCKS=0", "GIT_TERMINAL_PROMPT=0",
                          "GIT_PAGER=cat", "LC_ALL=C", "LANG=C", "GIT_NO_REPLACE_OBJECTS=1",
                          "GIT_ALLOW_PROTOCOL=(none)", "GIT_NO_LAZY_FETCH=1"));
}

// Inherited variables that would point git at another repository or helper programs are not
// passed on.
TEST(GitReadTest, InheritedGitVariablesDoNotRedirectGit) {
  TestRepo t;
  t.Write("a.md", "a\n");
  std::string head = t.Commit("first");
  // An empty folder, so a git that followed GIT_DIR would find no repository there. The variables
  // are set only after the commit, which keeps them away from the set-up.
  testsupport::TempDir other;
  ::setenv("GIT_DIR", other.path().c_str(), 1);
  ::setenv("GIT_WORK_TREE", other.path().c_str(), 1);
  ::setenv("GIT_EXEC_PATH", "/nonexistent", 1);
  ::setenv("GIT_CONFIG_COUNT", "1", 1);
  ::setenv("GIT_CONFIG_KEY_0", "core.bare", 1);
  ::setenv("GIT_CONFIG_VALUE_0", "true", 1);
  // Everything is asked while the variables are set, but asserted only after they are removed. A
  // fatal assertion in between would return early and leave them to the tests that follow.
  auto repo = Repo::Open(t.dir());
  std::string got_head = repo ? repo->Head(Ctx()) : "";
  // Falls back to true, the wrong answer, so a failed open cannot pass for a repository that is
  // not bare.
  bool bare = repo ? repo->IsBare(Ctx()) : true;
  for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_EXEC_PATH", "GIT_CONFIG_COUNT",
                           "GIT_CONFIG_KEY_0", "GIT_CONFIG_VALUE_0"}) {
    ::unsetenv(name);
  }
  ASSERT_TRUE(repo) << repo.error().message;
  EXPECT_EQ(got_head, head);
  EXPECT_FALSE(bare);
}

TEST(GitReadTest, CommandsEndAtTheTimeOutAndOnCancel) {
  testsupport::TempDir tmp;
  // The script would run for 30 seconds, the time out is 200 milliseconds, and the limit checked
  // below is 10 seconds: wide enough for a slow machine, yet short enough to notice a call that
  // waits for the script to finish.
  Repo slow(tmp.path(), FakeGit(tmp, "sleep 30"), std::chrono::milliseconds(200));
  auto start = std::chrono::steady_clock::now();
  auto out = slow.Output(Ctx(), {"log"});
  ASSERT_FALSE(out);
  EXPECT_TRUE(base::Is(out.error(), base::kDeadlineExceeded)) << out.error().message;
  EXPECT_EQ(out.error().message, "git log: timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

  // Stopped before the call, so it must fail as canceled, not as timed out; the made-up id never
  // matters.
  base::Cancel stopped;
  stopped.Stop();
  auto blobs = slow.Blobs(stopped, {"0123"});
  ASSERT_FALSE(blobs);
  EXPECT_TRUE(base::Is(blobs.error(), base::kCanceled)) << blobs.error().message;
}

TEST(GitReadTest, OpenChecksTheFolderAndKeepsASubfolder) {
  TestRepo t;
  t.Write("sub/deeper/x.md", "x\n");
  Repo repo = OpenOrDie(t.Path("sub/deeper"));
  // Open keeps the folder it was given and does not move up to the top of the work tree.
  EXPECT_EQ(repo.Dir(), t.Path("sub/deeper"));
  EXPECT_THAT(repo.Git(), HasSubstr("git"));

  // git also searches the folders above, so this holds only while the temporary folder does not
  // itself lie inside a repository.
  testsupport::TempDir plain;
  auto bad = Repo::Open(plain.path());
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message,
              HasSubstr(plain.path() + " is not a git repository: git rev-parse: fatal:"));
}

TEST(GitReadTest, HeadBranchAndToplevel) {
  TestRepo t;
  Repo repo = OpenOrDie(t.dir());
  EXPECT_EQ(repo.Head(Ctx()), "");  // no commit yet
  // HEAD names its branch before the first commit exists, so Branch has an answer while Head is
  // still empty.
  EXPECT_EQ(repo.Branch(Ctx()), "main");
  auto top = repo.Toplevel(Ctx());
  ASSERT_TRUE(top);
  EXPECT_EQ(*top, t.dir());

  t.Write("a.md", "a\n");
  std::string first = t.Commit("first");
  EXPECT_EQ(repo.Head(Ctx()), first);
  // With HEAD detached there is no branch to name, and Branch gives an empty string.
  t.Git({"checkout", "-q", "--detach"});
  EXPECT_EQ(repo.Branch(Ctx()), "");
  EXPECT_EQ(repo.GitPath(Ctx(), "hooks"), t.Path(".git/hooks"));

  TestRepo bare_home;
  bare_home.Git({"init", "-q", "--bare", "b.git"});
  Repo bare = OpenOrDie(bare_home.Path("b.git"));
  EXPECT_TRUE(bare.IsBare(Ctx()));
  // Having no work tree is a successful, empty answer, so a caller can tell it apart from a git
  // that failed.
  auto bare_top = bare.Toplevel(Ctx());
  ASSERT_TRUE(bare_top) << bare_top.error().message;
  EXPECT_EQ(*bare_top, "");
}

// git, not the folder's name, says where a repository is read from: through a linked work tree's
// .git file and commondir, a .git file into another repository's modules, a .git link, from a
// sub-folder, from a link to a sub-folder (git prints its answers from where the link leads) and
// without a work tree.
TEST(GitReadTest, WhereReadIsWhereGitReadsTheRepository) {
  TestRepo t;
  t.Write("sub/deeper/x.md", "x\n");
  t.Commit("first");
  // Applied to both the expected and the returned paths, so a temporary folder reached through a
  // link makes no difference. A path that cannot be resolved is kept as it is, and then shows up
  // in the comparison.
  auto real = [](const std::string& p) { return base::path::EvalSymlinks(p).value_or(p); };
  const std::string git = real(t.Path(".git"));
  // Uses the commit made above. git keeps this work tree's own state in .git/worktrees/wt, but its
  // objects stay in the shared .git.
  t.Git({"worktree", "add", "-q", t.root() + "/wt"});
  TestRepo module_home;  // a folder whose .git file leads into t's .git/modules, as a submodule's
  std::filesystem::create_directories(git + "/modules");
  module_home.Git({"init", "-q", "--separate-git-dir", git + "/modules/m", module_home.Path("m")});
  std::filesystem::create_directories(t.root() + "/linked");
  std::filesystem::create_symlink(t.Path(".git"), t.root() + "/linked/.git");
  std::filesystem::create_symlink(t.Path("sub/deeper"), t.root() + "/deeper");
  t.Git({"init", "-q", "--bare", t.root() + "/bare.git"});
  const std::string bare = real(t.root() + "/bare.git");

  struct Case {
    std::string name, dir;
    // In order: top, git_dir, common_dir and objects. Only the linked work tree has a git_dir that
    // differs from its common_dir.
    Places want;  // compared with git's answers, their links resolved
  } const cases[] = {
      {"the top", t.dir(), {real(t.dir()), git, git, git + "/objects"}},
      {"a sub-folder", t.Path("sub/deeper"), {real(t.dir()), git, git, git + "/objects"}},
      {"a link to a sub-folder", t.root() + "/deeper", {real(t.dir()), git, git, git + "/objects"}},
      {"a linked work tree",
       t.root() + "/wt",
       {real(t.root() + "/wt"), git + "/worktrees/wt", git, git + "/objects"}},
      {"a .git file into another repository's modules",
       module_home.Path("m"),
       {real(module_home.Path("m")), git + "/modules/m", git + "/modules/m",
        git + "/modules/m/objects"}},
      {"a .git link",
       t.root() + "/linked",
       {real(t.root() + "/linked"), git, git, git + "/objects"}},
      {"no work tree", t.root() + "/bare.git", {"", bare, bare, bare + "/objects"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto places = OpenOrDie(c.dir).WhereRead(Ctx());
    ASSERT_TRUE(places) << places.error().message;
    // An empty top means no work tree and is compared as it stands, without being resolved as a
    // path.
    EXPECT_EQ(places->top.empty() ? "" : real(places->top), c.want.top);
    EXPECT_EQ(real(places->git_dir), c.want.git_dir);
    EXPECT_EQ(real(places->common_dir), c.want.common_dir);
    EXPECT_EQ(real(places->objects), c.want.objects);
    for (const std::string* p :
         {&places->top, &places->git_dir, &places->common_dir, &places->objects}) {
      // Checked on the answer itself, before any link is resolved: a relative path would be right
      // only from the folder git ran in.
      EXPECT_TRUE(p->empty() || base::path::IsAbs(*p)) << *p;
    }
  }
}

TEST(GitReadTest, StatusJoinsARenameWithItsOldPathAndListsUntrackedFilesOneByOne) {
  TestRepo t;
  t.Write("old name.md", "content\n");
  t.Write("keep.md", "keep\n");
  t.Commit("first");
  // git mv stages the rename, hence `R` in the first column, while the edit to keep.md stays
  // unstaged and shows `M` in the second. The tab and the space must come through without git's
  // quoting.
  t.Git({"mv", "old name.md", "new\tname.md"});
  t.Write("keep.md", "changed\n");
  t.Write("fresh/inner/n.md", "n\n");
  Repo repo = OpenOrDie(t.dir());
  auto status = repo.Status(Ctx());
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_THAT(*status,
              ElementsAre(" M keep.md", "R  new\tname.md <- old name.md", "?? fresh/inner/n.md"));
}

TEST(GitReadTest, RefsListNameAndObject) {
  TestRepo t;
  t.Write("a.md", "a\n");
  std::string head = t.Commit("first");
  t.Git({"branch", "side"});
  // A lightweight tag points straight at the commit, so its object equals head, as it does for
  // both branches. An annotated tag would have an object of its own.
  t.Git({"tag", "v1"});
  Repo repo = OpenOrDie(t.dir());
  auto refs = repo.Refs(Ctx());
  ASSERT_TRUE(refs) << refs.error().message;
  ASSERT_EQ(refs->size(), 3u);
  EXPECT_EQ((*refs)[0].name, "refs/heads/main");
  EXPECT_EQ((*refs)[1].name, "refs/heads/side");
  EXPECT_EQ((*refs)[2].name, "refs/tags/v1");
  for (const Ref& r : *refs) EXPECT_EQ(r.object, head);
}

TEST(GitReadTest, ListFilesOfAFolder) {
  TestRepo t;
  t.Write("top.md", "t\n");
  t.Write("mem/a.md", "a\n");
  t.Write("mem/sub/b.md", "b\n");
  t.Write("memory/c.md", "c\n");
  t.Commit("first");
  // Opened inside mem on purpose: paths must still be given from the top of the repository, and an
  // empty folder argument must list all of it, not just mem.
  Repo repo = OpenOrDie(t.Path("mem"));
  auto all = repo.ListFiles(Ctx(), "HEAD", "");
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_THAT(*all, ElementsAre("mem/a.md", "mem/sub/b.md", "memory/c.md", "top.md"));
  // The folder is matched as a whole name, so memory/c.md is left out although it begins with the
  // same letters.
  auto mem = repo.ListFiles(Ctx(), "HEAD", "mem");
  ASSERT_TRUE(mem) << mem.error().message;
  EXPECT_THAT(*mem, ElementsAre("mem/a.md", "mem/sub/b.md"));
}

TEST(GitReadTest, BlobsReadsManyObjectsAndSkipsMissingOnes) {
  TestRepo t;
  std::string big(300 * 1024, 'x');  // larger than a pipe's buffer
  t.Write("a.md", "alpha\n");
  t.Write("big.md", big);
  t.Write("empty.md", "");
  t.Commit("first");
  std::string a = t.Git({"rev-parse", "HEAD:a.md"});
  std::string b = t.Git({"rev-parse", "HEAD:big.md"});
  std::string e = t.Git({"rev-parse", "HEAD:empty.md"});
  std::string missing(40, 'f');
  Repo repo = OpenOrDie(t.dir());
  // Five ids give three entries: the repeated one is stored once, and the missing one is left out
  // without an error. An empty file still has an entry, which keeps it distinct from a missing
  // object.
  auto blobs = repo.Blobs(Ctx(), {a, missing, b, e, a});
  ASSERT_TRUE(blobs) << blobs.error().message;
  EXPECT_EQ(blobs->size(), 3u);
  EXPECT_EQ(blobs->at(a), "alpha\n");
  EXPECT_EQ(blobs->at(b), big);
  EXPECT_EQ(blobs->at(e), "");
  EXPECT_FALSE(blobs->contains(missing));

  // No ids: no process is started (this git does not exist).
  auto none = Repo(t.dir(), "/nonexistent/git").Blobs(Ctx(), {});
  ASSERT_TRUE(none);
  EXPECT_THAT(*none, IsEmpty());
}

// git blocked on a full output pipe while it still has requests to read must not keep Blobs
// waiting once the answer turns out unreadable.
TEST(GitReadTest, BlobsEndsGitWhenItStopsReadingEarly) {
  testsupport::TempDir tmp;
  // The script never reads its input and `yes` writes without end, so both pipes fill up. `exec`
  // puts `yes` in the shell's place, so that ending the started process ends the writer too.
  Repo repo(tmp.path(), FakeGit(tmp, "printf 'what is this thing\\n'; exec yes"));
  // 20,000 ids of 40 characters, each with a newline, make 820,000 bytes of requests, so writing
  // them cannot finish while nobody reads.
  std::vector<std::string> ids(20000, std::string(40, 'a'));  // more than a pipe holds
  auto start = std::chrono::steady_clock::now();
  auto blobs = repo.Blobs(Ctx(), ids);
  ASSERT_FALSE(blobs);
  EXPECT_EQ(blobs.error().message, "git cat-file: unexpected header \"what is this thing\\n\"");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(GitReadTest, BlobsReportsAnAnswerThatEndsTooSoon) {
  testsupport::TempDir tmp;
  Repo repo(tmp.path(), FakeGit(tmp, "echo 'broken repository' >&2; exit 128"));
  auto blobs = repo.Blobs(Ctx(), {std::string(40, 'a')});
  ASSERT_FALSE(blobs);
  // What git wrote to its error output is added to the message, without its newline, so that the
  // reader learns why the answer ended.
  EXPECT_EQ(blobs.error().message, "git cat-file: EOF broken repository");
}

TEST(GitReadTest, FollowFileThroughEditsAndRenames) {
  TestRepo t;
  t.Write("notes/a.md", "one\n");
  std::string c1 = t.Commit("add a\n\nwith a body");
  t.Write("notes/a.md", "one\ntwo\n");
  std::string c2 = t.Commit("edit a");
  t.Git({"mv", "notes/a.md", "notes/b.md"});
  std::string c3 = t.Commit("rename to b");
  t.Git({"mv", "notes/b.md", "notes/c.md"});
  std::string c4 = t.Commit("rename to c");
  t.Remove("notes/c.md");
  std::string c5 = t.Commit("delete c");

  Repo repo = OpenOrDie(t.dir());
  t.Write("notes/c.md", "back\n");  // follow the path as it was last committed
  auto changes = repo.FollowFile(Ctx(), "notes/c.md");
  ASSERT_TRUE(changes) << changes.error().message;
  // Changes come oldest first, the reverse of git log's usual order, and the two renames are
  // followed back to the name the file was first added under.
  ASSERT_EQ(changes->size(), 5u);
  const auto& ch = *changes;
  EXPECT_EQ(ch[0].commit, c1);
  EXPECT_EQ(ch[0].status, 'A');
  EXPECT_EQ(ch[0].path, "notes/a.md");
  EXPECT_EQ(ch[0].message, "add a\n\nwith a body");
  EXPECT_EQ(ch[0].author_name, "Ada Author");
  EXPECT_EQ(ch[0].author_email, "ada@example.com");
  EXPECT_EQ(ch[0].author_date, TestRepo::DateOf(1));
  EXPECT_EQ(ch[0].committer_name, "Cy Committer");
  EXPECT_EQ(ch[0].committer_email, "cy@example.com");
  EXPECT_EQ(ch[0].commit_date, TestRepo::DateOf(1));
  EXPECT_EQ(ch[0].blob.size(), 40u);
  EXPECT_EQ(ch[1].commit, c2);
  EXPECT_EQ(ch[1].status, 'M');
  EXPECT_NE(ch[1].blob, ch[0].blob);
  EXPECT_EQ(ch[2].commit, c3);
  EXPECT_EQ(ch[2].status, 'R');
  EXPECT_EQ(ch[2].old_path, "notes/a.md");
  EXPECT_EQ(ch[2].path, "notes/b.md");
  // The file was moved without an edit, so its content, and with it the blob id, stays that of the
  // commit before.
  EXPECT_EQ(ch[2].blob, ch[1].blob);
  EXPECT_EQ(ch[3].commit, c4);
  EXPECT_EQ(ch[3].old_path, "notes/b.md");
  EXPECT_EQ(ch[3].path, "notes/c.md");
  EXPECT_EQ(ch[4].commit, c5);
  EXPECT_EQ(ch[4].status, 'D');
  // A deletion leaves no content, so blob is empty and not the row of zeros git prints in its
  // place.
  EXPECT_EQ(ch[4].blob, "");
}

TEST(GitReadTest, FollowFileDecodesQuotedPaths) {
  TestRepo t;
  // git prints such a name in quotes with escapes: the tab as \t, the quote marks as \" and the
  // byte 0x01 as \001. FollowFile has to turn all of them back into the original bytes.
  const std::string name = "tab\there \"q\" \x01.md";
  t.Write(name, "x\n");
  t.Commit("odd name");
  Repo repo = OpenOrDie(t.dir());
  auto changes = repo.FollowFile(Ctx(), name);
  ASSERT_TRUE(changes) << changes.error().message;
  ASSERT_EQ(changes->size(), 1u);
  EXPECT_EQ((*changes)[0].path, name);
}

TEST(GitReadTest, ParseLogSkipsCommitsWithoutARawLine) {
  // Byte 0x1e starts a commit and 0x1f ends each of its eight fields, the message last; the raw
  // line follows. The literals are split after each control byte because a hex escape takes in
  // every hex digit after it: \x1e directly before c2 would be read as one longer number.
  std::string out =
      "\x1e"
      "c2\x1f"
      "an\x1f"
      "ae\x1f"
      "ad\x1f"
      "cn\x1f"
      "ce\x1f"
      "cd\x1f"
      "  second\n\x1f"
      "\n"
      ":100644 100644 1111 2222 M\tp.md\n"
      "\x1e"
      "c1\x1f"
      "an\x1f"
      "ae\x1f"
      "ad\x1f"
      "cn\x1f"
      "ce\x1f"
      "cd\x1f"
      "merge\x1f"
      "\n"
      "\x1e"
      "short\x1f"
      "only\n";
  std::vector<Change> changes = ParseLog(out);
  // Of three records only the first counts. `c1` has all its fields but no raw line, as a merge
  // does, and `short` ends after two fields; both are passed over without an error.
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].commit, "c2");
  // The message loses the blanks and the newline around it. The blob below is the second id of the
  // raw line, the one after the change.
  EXPECT_EQ(changes[0].message, "second");
  EXPECT_EQ(changes[0].blob, "2222");
  EXPECT_EQ(changes[0].status, 'M');
}

TEST(GitReadTest, DeletedPathsListsEachDeletedFileOnceAndNotMovedOnes) {
  TestRepo t;
  t.Write("mem/twice.md", "t\n");
  t.Write("mem/moved.md", "m\n");
  t.Write("other/gone.md", "g\n");
  t.Commit("add");
  t.Remove("mem/twice.md");
  t.Remove("other/gone.md");
  t.Git({"mv", "mem/moved.md", "mem/renamed.md"});
  t.Commit("delete and move");
  // Brings the file back so that it can be deleted a second time; two deletions of one path must
  // still give a single entry.
  t.Write("mem/twice.md", "again\n");
  t.Commit("re-add");
  t.Remove("mem/twice.md");
  t.Commit("delete again");

  Repo repo = OpenOrDie(t.dir());
  auto all = repo.DeletedPaths(Ctx(), "");
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_THAT(*all, ElementsAre("mem/twice.md", "other/gone.md"));
  // Limited to mem, the deletion in other disappears. The moved file stays out here too, as both
  // its old and its new name are within the folder.
  auto mem = repo.DeletedPaths(Ctx(), "mem");
  ASSERT_TRUE(mem) << mem.error().message;
  EXPECT_THAT(*mem, ElementsAre("mem/twice.md"));
}

}  // namespace
}  // namespace kavro::gitread
