/*
 * Runs the snapshot code against real temporary folders and git repositories, from taking a
 * snapshot through writing it as JSON to loading it back. The creation tests lay out files on
 * disk, pass them through Opts and MustCreate, and check the result by path with Find or as a
 * whole ordered list with Paths. The write test formats records built by hand with Entry and
 * Sample instead, so its expected text depends on neither clock nor file system. The test of
 * unreadable entries starts itself again as another user, and an environment variable tells the
 * two halves apart.
 */
#include "snapshot/snapshot.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "gitread/gitread_testutil.h"
#include "testsupport/rerun.h"
#include "testsupport/tempdir.h"

namespace kavro::snapshot {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testsupport::TempDir;
namespace fs = std::filesystem;

// The digest expected for the six bytes written to hello.txt, the final newline included.
constexpr char kHelloSha[] = "5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03";
// The digest expected for zero bytes: an empty file still gets a hash, so an empty sha256 field
// marks an entry that was not hashed.
constexpr char kEmptySha[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Keeps the order of the list, so an ElementsAre on the result checks the sorting as well as the
// presence of entries.
std::vector<std::string> Paths(const std::vector<File>& files) {
  std::vector<std::string> out;
  for (const File& f : files) out.push_back(f.path);
  return out;
}

// Returns null when no entry has the path, which tests use to assert absence. The pointer leads
// into the given vector and is valid only while that vector lives unchanged.
const File* Find(const std::vector<File>& files, std::string_view path) {
  for (const File& f : files) {
    if (f.path == path) return &f;
  }
  return nullptr;
}

// Opts names the folder and, optionally, the repository and the settings folders.
CreateOptions Opts(std::string dir, std::string repo = "", std::vector<std::string> claude = {},
                   bool with_git_dir = false) {
  // The time stays unset here, so Create uses the current one unless a test fills in the field
  // afterwards.
  CreateOptions o;
  o.dir = std::move(dir);
  o.repo = std::move(repo);
  o.claude = std::move(claude);
  o.with_git_dir = with_git_dir;
  return o;
}

// EXPECT records a failure without ending the test, so an empty Snapshot, with dir and git absent,
// stands in for the missing result. The streamed error is evaluated only when the check fails,
// which is when there is an error to read.
Snapshot MustCreate(const CreateOptions& opts) {
  auto s = Create(base::Cancel(), opts);
  EXPECT_TRUE(s.has_value()) << s.error().message;
  return s ? *s : Snapshot{};
}

TEST(SnapshotModeText, LettersInFixedOrderThenPermissions) {
  struct Case {
    unsigned mode;
    const char* want;
  };
  // A character device gives two letters, "Dc", a block device just "D". Setuid and setgid come
  // out as "ug" ahead of the permissions and leave the x characters alone, unlike the listing of
  // ls. A regular file without permission bits gives ten dashes: one for the absent letters and
  // nine for the permissions.
  const Case cases[] = {
      {S_IFREG | 0644, "-rw-r--r--"},
      {S_IFDIR | 0755, "drwxr-xr-x"},
      {S_IFLNK | 0755, "Lrwxr-xr-x"},
      {S_IFIFO | 0600, "prw-------"},
      {S_IFSOCK | 0777, "Srwxrwxrwx"},
      {S_IFBLK | 0660, "Drw-rw----"},
      {S_IFCHR | 0666, "Dcrw-rw-rw-"},
      {S_IFREG | S_ISUID | S_ISGID | 0755, "ugrwxr-xr-x"},
      {S_IFDIR | S_ISVTX | 0777, "dtrwxrwxrwx"},
      {S_IFREG, "----------"},
  };
  for (const Case& c : cases) EXPECT_EQ(ModeText(c.mode), c.want) << std::oct << c.mode;
}

TEST(SnapshotCreate, RecordsEveryEntryWithoutFollowingLinksOrEnteringGitFolders) {
  TempDir t;
  // The tree holds .git as a folder at two depths and, in wt, as a plain file, because both forms
  // must be skipped. The folder target lies beside d, so following linkdir would show up as an
  // extra entry below it.
  t.Write("d/hello.txt", "hello\n");
  t.Write("d/empty", "");
  t.Write("d/sub/deep/x.c", "int x;\n");
  t.Write("d/.git/HEAD", "ref: refs/heads/main\n");
  t.Write("d/nested/.git/config", "");
  t.Write("d/nested/kept", "k");
  t.Write("d/wt/.git", "gitdir: /elsewhere\n");
  t.Write("target/inside", "not visited");
  // An explicit chmod makes the expected mode independent of the umask the test runs under.
  ASSERT_EQ(::chmod(t.Join("d/hello.txt").c_str(), 0640), 0);
  fs::create_symlink(t.Join("target"), t.Join("d/linkdir"));
  // A link to nothing must be recorded like any other link; an attempt to stat its target would
  // fail.
  fs::create_symlink("missing/file", t.Join("d/dangling"));
  // Opening a FIFO for reading waits for a writer, and there is none here, so code that tried to
  // hash it with a plain open would hang.
  ASSERT_EQ(::mkfifo(t.Join("d/pipe").c_str(), 0600), 0);

  Snapshot s = MustCreate(Opts(t.Join("d")));
  ASSERT_TRUE(s.dir.has_value());
  EXPECT_EQ(s.dir->root, t.Join("d"));
  EXPECT_FALSE(s.dir->with_git_dir);
  // The folders nested and wt are listed although their .git entries are left out; wt therefore
  // looks empty. The order is that of the whole relative path, which puts a folder directly before
  // its contents here.
  EXPECT_THAT(Paths(s.dir->files),
              ElementsAre("dangling", "empty", "hello.txt", "linkdir", "nested", "nested/kept",
                          "pipe", "sub", "sub/deep", "sub/deep/x.c", "wt"));

  const File* hello = Find(s.dir->files, "hello.txt");
  EXPECT_EQ(hello->type, "file");
  EXPECT_EQ(hello->size, 6);
  EXPECT_EQ(hello->sha256, kHelloSha);
  EXPECT_EQ(hello->mode, "-rw-r-----");
  const File* empty = Find(s.dir->files, "empty");
  EXPECT_EQ(empty->size, 0);
  EXPECT_EQ(empty->sha256, kEmptySha);
  const File* link = Find(s.dir->files, "linkdir");
  EXPECT_EQ(link->type, "symlink");
  EXPECT_EQ(link->target, t.Join("target"));
  // Only the type letter is checked, since the permission bits of a symbolic link differ between
  // platforms.
  EXPECT_EQ(link->mode.substr(0, 1), "L");
  EXPECT_TRUE(link->sha256.empty());
  EXPECT_EQ(Find(s.dir->files, "dangling")->target, "missing/file");
  const File* pipe = Find(s.dir->files, "pipe");
  EXPECT_EQ(pipe->type, "other");
  EXPECT_EQ(pipe->mode, "prw-------");
  EXPECT_TRUE(pipe->sha256.empty());
  EXPECT_EQ(Find(s.dir->files, "sub")->type, "dir");
  EXPECT_EQ(Find(s.dir->files, "sub")->mode.substr(0, 1), "d");

  // With the switch on, the same tree also yields the .git folders, what is in them, and the plain
  // .git file of wt.
  Snapshot all = MustCreate(Opts(t.Join("d"), "", {}, true));
  EXPECT_TRUE(all.dir->with_git_dir);
  for (const char* p : {".git", ".git/HEAD", "nested/.git", "nested/.git/config", "wt/.git"}) {
    EXPECT_NE(Find(all.dir->files, p), nullptr) << p;
  }
}

TEST(SnapshotCreate, ModificationTimeKeepsNanosecondsInUtc) {
  TempDir t;
  t.Write("d/f", "x");
  // UTIME_OMIT leaves the access time alone. The modification time is 1700000000 seconds plus
  // 120000000 nanoseconds, expected below as ".12" because trailing zeros of the fraction are
  // dropped.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 120000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, t.Join("d/f").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  CreateOptions at = Opts(t.Join("d"));
  // A fixed time makes created_at predictable: five seconds after the epoch, printed without a
  // fraction because there is none.
  at.at = base::SysTime{std::chrono::seconds(5)};
  Snapshot s = MustCreate(at);
  EXPECT_EQ(s.dir->files.at(0).mtime, "2023-11-14T22:13:20.12Z");
  EXPECT_EQ(s.created_at, "1970-01-01T00:00:05Z");
}

TEST(SnapshotCreate, EmptyFolderAndFolderGivenThroughALink) {
  TempDir t;
  fs::create_directories(t.Join("empty"));
  // The switch is recorded as it was asked for, even when the folder has no .git to show.
  Snapshot s = MustCreate(Opts(t.Join("empty"), "", {}, true));
  EXPECT_THAT(s.dir->files, IsEmpty());
  EXPECT_TRUE(s.dir->with_git_dir);

  t.Write("real/a", "a");
  fs::create_symlink(t.Join("real"), t.Join("via"));
  Snapshot linked = MustCreate(Opts(t.Join("via")));
  // The folder to record may itself be a link: its contents are listed, unlike those of links
  // found below it, while root keeps the name the caller gave.
  EXPECT_EQ(linked.dir->root, t.Join("via"));
  EXPECT_THAT(Paths(linked.dir->files), ElementsAre("a"));
}

TEST(SnapshotCreate, FailsOnAFileAMissingFolderOrABadRepository) {
  TempDir t;
  t.Write("file", "x");
  // The path exists, so this failure is about the kind of the entry and not about finding it.
  auto file = Create(base::Cancel(), Opts(t.Join("file")));
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message, t.Join("file") + " is not a folder");

  auto missing = Create(base::Cancel(), Opts(t.Join("nope")));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "stat " + t.Join("nope") + ": no such file or directory");

  fs::create_directories(t.Join("plain"));
  // The folder part is valid here, so the error comes from the repository part. The text after the
  // colon is left open.
  auto norepo = Create(base::Cancel(), Opts(t.Join("plain"), t.Join("plain")));
  ASSERT_FALSE(norepo);
  EXPECT_THAT(norepo.error().message, HasSubstr(" is not a git repository: "));
}

// The child half of UnreadableEntriesFailTheSnapshot: runs as uid 65534 and prints the outcome.
constexpr char kChildDir[] = "KAVRO_SNAPSHOT_TEST_UNREADABLE";

// The parent half creates entries closed to other users and runs this same test again for each
// case, with kChildDir naming the folder. The second run needs another uid because the owner may
// read entries of mode 0700 and 0600, and root passes any mode.
TEST(SnapshotCreate, UnreadableEntriesFailTheSnapshot) {
  if (const char* dir = std::getenv(kChildDir)) {
    auto s = Create(base::Cancel(), Opts(dir));
    // The child asserts nothing: it prints one line and leaves the judgement to the parent, which
    // searches the captured output for it.
    std::printf("%s\n", s ? "OK" : ("ERR " + s.error().message).c_str());
    return;
  }
  TempDir t;
  t.Write("a/closed/x", "x");
  t.Write("b/secret", "x");
  // The folders leading to the closed entries must be open to other users, or the child would fail
  // earlier and name a different path.
  for (const char* p : {"", "a", "b"}) ASSERT_EQ(::chmod(t.Join(p).c_str(), 0755), 0);
  ASSERT_EQ(::chmod(t.Join("a/closed").c_str(), 0700), 0);
  ASSERT_EQ(::chmod(t.Join("b/secret").c_str(), 0600), 0);

  struct Case {
    const char* dir;
    std::string want;
  };
  // A closed folder fails when it is listed and a closed file when it is hashed; both errors name
  // the entry itself and not the folder being recorded.
  const Case cases[] = {
      {"a", "ERR open " + t.Join("a/closed") + ": permission denied\n"},
      {"b", "ERR open " + t.Join("b/secret") + ": permission denied\n"},
  };
  for (const Case& c : cases) {
    auto ran =
        testsupport::RerunCurrentTestAsNobody({std::string(kChildDir) + "=" + t.Join(c.dir)});
    ASSERT_TRUE(ran) << ran.error().message;
    // The test framework prints its own lines around the child's, so the expected line is searched
    // for and not compared with the whole output.
    EXPECT_THAT(ran->out, HasSubstr(c.want)) << ran->err;
  }
}

TEST(SnapshotGitState, RecordsHeadBranchStatusRefsAndHooks) {
  gitread::testutil::TestRepo repo;
  repo.Write("a.txt", "a\n");
  repo.Write("old.txt", "o\n");
  std::string head = repo.Commit("first");
  // git mv stages the rename, which gives "R" in the first status column; the edit of a.txt stays
  // unstaged and gives "M" in the second.
  repo.Git({"mv", "old.txt", "new.txt"});
  repo.Write("a.txt", "changed\n");
  repo.Write("untracked/u.txt", "u\n");
  repo.Git({"tag", "v1"});
  std::string hooks = repo.Path(".git/hooks");
  fs::create_directories(hooks + "/sub");
  { std::ofstream(hooks + "/pre-commit") << "#!/bin/sh\n"; }

  // The repository is also the recorded folder, which lets the last check show that reading its
  // git state does not bring .git into the folder's list.
  Snapshot s = MustCreate(Opts(repo.dir(), repo.dir()));
  ASSERT_TRUE(s.git.has_value());
  const GitState& g = *s.git;
  EXPECT_EQ(g.repo, repo.dir());
  EXPECT_EQ(g.head, head);
  EXPECT_EQ(g.branch, "main");
  // A rename names the new path first and points back to the old one. The untracked file is listed
  // itself, where git by default would show just its folder.
  EXPECT_THAT(g.status, ElementsAre(" M a.txt", "R  new.txt <- old.txt", "?? untracked/u.txt"));
  ASSERT_EQ(g.refs.size(), 2u);
  EXPECT_EQ(g.refs[0].name, "refs/heads/main");
  EXPECT_EQ(g.refs[0].object, head);
  EXPECT_EQ(g.refs[1].name, "refs/tags/v1");
  EXPECT_EQ(g.hooks_path, "");
  EXPECT_THAT(Paths(g.hooks), ElementsAre("pre-commit"));  // no *.sample, no subfolder
  EXPECT_EQ(Find(s.dir->files, ".git"), nullptr);
}

TEST(SnapshotGitState, RelativeHooksPathUnbornBranchAndBareRepository) {
  gitread::testutil::TestRepo repo;
  repo.Git({"config", "core.hooksPath", ".githooks"});
  repo.Write(".githooks/post-checkout", "#!/bin/sh\n");
  repo.Write(".githooks/skip.sample", "");
  fs::create_directories(repo.Path("sub"));
  // A subfolder is given as the repository: repo keeps that name, yet the relative hooks path is
  // resolved from the top of the work tree, where .githooks lies.
  Snapshot s = MustCreate(Opts(repo.Path("sub"), repo.Path("sub")));
  EXPECT_EQ(s.git->repo, repo.Path("sub"));
  // Nothing has been committed, so there is no commit id, but the branch that HEAD names is still
  // known.
  EXPECT_EQ(s.git->head, "");
  EXPECT_EQ(s.git->branch, "main");
  EXPECT_THAT(s.git->refs, IsEmpty());
  EXPECT_EQ(s.git->hooks_path, ".githooks");
  EXPECT_THAT(Paths(s.git->hooks), ElementsAre("post-checkout"));

  std::string bare = repo.root() + "/bare.git";
  repo.Git({"init", "-q", "--bare", bare});
  { std::ofstream(bare + "/hooks/update") << "#!/bin/sh\n"; }
  // A bare repository has no work tree: its status is an empty list and not an error, and its
  // hooks lie directly under the repository folder.
  Snapshot b = MustCreate(Opts(bare, bare));
  EXPECT_THAT(b.git->status, IsEmpty());
  EXPECT_THAT(Paths(b.git->hooks), ElementsAre("update"));
}

TEST(SnapshotClaudeSettings, FindsSettingsHookFilesAndMcpFileInByteOrder) {
  TempDir t;
  // Stop is written before PreToolUse so that sorting by event is visible in the result. The http
  // handler has no command, so its url takes that place.
  const char* kSettings = R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"s"}]}],
    "PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"a"},
                                            {"type":"http","url":"https://h.example/x"}]}]}})";
  t.Write("p/settings.json", kSettings);
  t.Write("p/settings.local.json", "{}");
  // Valid JSON of the wrong shape: a list where an object of events is expected gives the
  // invalid-json hook below.
  t.Write("p/.claude/settings.json", R"({"hooks":[]})");
  t.Write("p/.claude/hooks/b.json", "{}");
  t.Write("p/hooks/a.json", "{}");
  t.Write("p/hooks/readme.md", "");
  t.Write("p/other.json", "{}");
  // The file declares a hook on purpose: .mcp.json is listed among the files, but no hook is taken
  // from it.
  t.Write("p/.mcp.json", R"({"hooks":{"Stop":[{"hooks":[{"type":"command"}]}]}})");
  // A folder whose name looks like a settings file is listed with type "dir" and adds no hook, not
  // even an invalid-json one.
  fs::create_directories(t.Join("p/settings.d.json"));

  Snapshot s = MustCreate(Opts(t.Join("p"), "", {t.Join("p"), t.Join("gone")}));
  ASSERT_EQ(s.claude_settings.size(), 2u);
  const ClaudeSettings& cs = s.claude_settings[0];
  EXPECT_EQ(cs.dir, t.Join("p"));
  // In byte order "." comes before the letters, so the dot entries lead, and "settings.d.json"
  // precedes "settings.json" because "d" is less than "j".
  EXPECT_THAT(Paths(cs.files), ElementsAre(".claude/hooks/b.json", ".claude/settings.json",
                                           ".mcp.json", "hooks/a.json", "settings.d.json",
                                           "settings.json", "settings.local.json"));
  EXPECT_EQ(Find(cs.files, "settings.d.json")->type, "dir");
  std::vector<std::string> hooks;
  for (const Hook& h : cs.hooks) {
    hooks.push_back(h.file + "|" + h.event + "|" + h.matcher + "|" + h.type + "|" + h.command);
  }
  EXPECT_THAT(hooks, ElementsAre(".claude/settings.json|||invalid-json|",
                                 "settings.json|PreToolUse|Bash|command|a",
                                 "settings.json|PreToolUse|Bash|http|https://h.example/x",
                                 "settings.json|Stop||command|s"));

  // A settings folder that does not exist keeps its place in the list with no files and no hooks,
  // and does not fail the snapshot.
  EXPECT_EQ(s.claude_settings[1].dir, t.Join("gone"));
  EXPECT_THAT(s.claude_settings[1].files, IsEmpty());
  EXPECT_THAT(s.claude_settings[1].hooks, IsEmpty());
}

TEST(SnapshotParseHooks, ReadsLenientlyAndMarksWhatIsNotSettings) {
  struct Case {
    const char* name;
    const char* data;
    std::vector<std::string> want;  // event|matcher|type|command
  };
  // A wrong type in a member that is read turns the whole file into one invalid-json hook, while
  // unknown members may hold anything. The document null counts as settings without hooks, but a
  // list does not.
  const Case cases[] = {
      {"no hooks member", R"({"model":"x"})", {}},
      {"null document", "null", {}},
      {"letter case of members ignored",
       R"({"HOOKS":{"Stop":[{"Matcher":"m","Hooks":[{"TYPE":"command","Command":"c"}]}]}})",
       {"Stop|m|command|c"}},
      {"command wins over url",
       R"({"hooks":{"E":[{"hooks":[{"command":"c","url":"u"}]}]}})",
       {"E|||c"}},
      {"unknown members ignored",
       R"({"x":[1],"hooks":{"E":[{"y":2,"hooks":[{"type":"t"}]}]}})",
       {"E||t|"}},
      {"hooks as a list", R"({"hooks":[]})", {"||invalid-json|"}},
      {"matcher of another type",
       R"({"hooks":{"E":[{"matcher":1,"hooks":[]}]}})",
       {"||invalid-json|"}},
      {"event not a list", R"({"hooks":{"E":{}}})", {"||invalid-json|"}},
      {"not JSON", "{", {"||invalid-json|"}},
      {"trailing data", "{} {}", {"||invalid-json|"}},
      {"a list document", "[]", {"||invalid-json|"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const Hook& h : ParseHooks("f.json", c.data)) {
      EXPECT_EQ(h.file, "f.json");
      got.push_back(h.event + "|" + h.matcher + "|" + h.type + "|" + h.command);
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(SnapshotHookKey, JoinsTheFiveFieldsWithNul) {
  Hook h;
  h.file = "f";
  h.event = "e";
  h.type = "t";
  h.command = "c";
  // The matcher is empty, so two NULs meet between "e" and "t": four letters and four NULs make 8
  // bytes. The length is passed because a string built from the bare literal would end at the
  // first NUL.
  EXPECT_EQ(h.Key(), std::string("f\0e\0\0t\0c", 8));
}

File Entry(std::string path, std::string type, std::string mode, int64_t size = 0,
           std::string sha = "", std::string target = "") {
  File f;
  f.path = std::move(path);
  f.type = std::move(type);
  f.size = size;
  f.mode = std::move(mode);
  // A fixed time keeps the JSON expected by the write test constant.
  f.mtime = "2026-01-01T00:00:00Z";
  f.sha256 = std::move(sha);
  f.target = std::move(target);
  return f;
}

Snapshot Sample() {
  Snapshot s;
  s.created_at = "2026-01-02T03:04:05.5Z";
  s.dir.emplace();
  s.dir->root = "/w/<a&b>";
  // The entries are deliberately out of byte order, since Write must keep the order it is given.
  // They also cover a size of 0, a missing hash and a link target. The first path holds U+2028,
  // and the root above has the HTML characters that need escaping.
  s.dir->files = {Entry("x\u2028", "file", "-rw-r--r--", 3, "ab"),
                  Entry("e", "file", "-rw-------", 0, "cd"),
                  Entry("l", "symlink", "Lrwxrwxrwx", 0, "", "t")};
  return s;
}

TEST(SnapshotWrite, IndentedHtmlSafeJsonWithEmptyListsAndOptionalMembersLeftOut) {
  TempDir t;
  Snapshot s = Sample();
  // The git part has just its repo set, which shows that head, status and refs are written even
  // when empty, while branch, hooks_path and hooks are left out.
  s.git.emplace();
  s.git->repo = "/w";
  s.claude_settings.emplace_back();
  s.claude_settings[0].dir = "/c";
  ASSERT_TRUE(s.Write(t.Join("out/s.json")));
  const std::string want = R"({
  "format": "kavro.snapshot",
  "version": 1,
  "created_at": "2026-01-02T03:04:05.5Z",
  "dir": {
    "root": "/w/\u003ca\u0026b\u003e",
    "with_git_dir": false,
    "files": [
      {
        "path": "x\u2028",
        "type": "file",
        "size": 3,
        "mode": "-rw-r--r--",
        "mtime": "2026-01-01T00:00:00Z",
        "sha256": "ab"
      },
      {
        "path": "e",
        "type": "file",
        "mode": "-rw-------",
        "mtime": "2026-01-01T00:00:00Z",
        "sha256": "cd"
      },
      {
        "path": "l",
        "type": "symlink",
        "mode": "Lrwxrwxrwx",
        "mtime": "2026-01-01T00:00:00Z",
        "target": "t"
      }
    ]
  },
  "git": {
    "repo": "/w",
    "head": "",
    "status": [],
    "refs": []
  },
  "claude_settings": [
    {
      "dir": "/c",
      "files": [],
      "hooks": []
    }
  ]
}
)";
  EXPECT_EQ(t.Read("out/s.json"), want);
  struct stat st;
  ASSERT_EQ(::stat(t.Join("out/s.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(t.Join("out").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The second write goes over an existing file whose mode was changed to 0640. That mode must
  // survive, although an atomic replacement puts a new file in place of the old one.
  Snapshot bare = Sample();
  bare.dir->files.clear();
  ASSERT_EQ(::chmod(t.Join("out/s.json").c_str(), 0640), 0);
  ASSERT_TRUE(bare.Write(t.Join("out/s.json")));
  EXPECT_THAT(t.Read("out/s.json"), HasSubstr("\"files\": []"));
  EXPECT_THAT(t.Read("out/s.json"), ::testing::Not(HasSubstr("\"git\"")));
  // An absent git part and an empty list of settings folders leave no member behind, unlike the
  // empty files list, which is written as [].
  EXPECT_THAT(t.Read("out/s.json"), ::testing::Not(HasSubstr("claude_settings")));
  ASSERT_EQ(::stat(t.Join("out/s.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(SnapshotLoad, ReadsBackWhatWriteWrote) {
  TempDir t;
  gitread::testutil::TestRepo repo;
  repo.Write("a.txt", "a\n");
  repo.Commit("first");
  repo.Write("s/settings.json",
             R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"x"}]}]}})");
  Snapshot s = MustCreate(Opts(repo.dir(), repo.dir(), {repo.Path("s")}));
  ASSERT_TRUE(s.Write(t.Join("s.json")));
  auto back = Load(t.Join("s.json"));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_THAT(Diff(s, *back), IsEmpty());
  // The time is compared separately because Diff does not report it.
  EXPECT_EQ(back->created_at, s.created_at);
  ASSERT_TRUE(back->git && back->dir);
  EXPECT_EQ(back->git->head, s.git->head);
  EXPECT_EQ(back->dir->files, s.dir->files);
  // Key joins all five fields, so equal keys mean that the whole hook survived the round trip.
  EXPECT_EQ(back->claude_settings.at(0).hooks.at(0).Key(), s.claude_settings[0].hooks[0].Key());
}

TEST(SnapshotLoad, MemberNamesIgnoreLetterCaseAndUnknownMembers) {
  TempDir t;
  // The entry has no mode or mtime, which Load accepts; the members it does have are found
  // whatever their letter case.
  t.Write("s.json", R"({"FORMAT":"kavro.snapshot","Version":1,"extra":{"a":[1]},
    "Dir":{"ROOT":"/x","files":[{"Path":"a","type":"file","SIZE":2,"sha256":"ff"}]}})");
  auto s = Load(t.Join("s.json"));
  ASSERT_TRUE(s) << s.error().message;
  ASSERT_TRUE(s->dir);
  EXPECT_EQ(s->dir->root, "/x");
  EXPECT_EQ(s->dir->files.at(0).size, 2);
  EXPECT_FALSE(s->git.has_value());
}

TEST(SnapshotLoad, Failures) {
  TempDir t;
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    std::string want;
  };
  const std::string p = t.Join("s.json");
  // The format is checked first, so a foreign file of version 2 is reported as no snapshot and not
  // as an unsupported version. Version 1.5 is a decoding error, not a version that is merely
  // unsupported.
  const Case cases[] = {
      {"missing", nullptr, "open " + p + ": no such file or directory"},
      {"other format checked before the version", R"({"format":"x","version":2})",
       p + " is not a kavro snapshot"},
      {"no format", R"({"version":1})", p + " is not a kavro snapshot"},
      {"future version", R"({"format":"kavro.snapshot","version":2})",
       p + ": snapshot version 2 is not supported"},
      {"not JSON", "{", p + ": "},
      {"member of another type", R"({"format":"kavro.snapshot","version":1,"dir":{"files":{}}})",
       p + ": "},
      {"fractional version", R"({"format":"kavro.snapshot","version":1.5})", p + ": "},
  };
  for (const Case& c : cases) {
    // Each case starts without the file, so the one with null content finds nothing to open.
    // Removing a path that is not there is no error.
    fs::remove(p);
    if (c.content) t.Write("s.json", c.content);
    auto s = Load(p);
    ASSERT_FALSE(s) << c.name;
    // Comparing just the beginning leaves the decoder's own wording after "<path>: " open.
    EXPECT_EQ(s.error().message.substr(0, c.want.size()), c.want) << c.name;
  }
}

}  // namespace
}  // namespace kavro::snapshot
