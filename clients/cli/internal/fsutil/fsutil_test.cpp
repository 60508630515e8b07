/*
 * Drives the file helpers against a real file system, each test in a fresh temporary folder that
 * it fills itself. Results are checked by separate means, such as raw stat, opendir and the
 * folder's own reader, so a helper is not judged by its own answer. Failures are provoked for real
 * with a size limit, a folder in the way, link loops and a FIFO, and the tests then look at both
 * the error text and what is left on disk. Two tests change state of the whole process, the
 * working directory and the file-size limit, and put it back before they judge the result.
 */
#include "fsutil/fsutil.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>

#include "base/fd.h"
#include "base/path.h"
#include "testsupport/tempdir.h"

namespace kavro::fsutil {
namespace {

// The mask 07777 keeps the set-id and sticky bits too, so a match with 0600 also proves that none
// of those is set. stat follows links, so for a link this is the mode of its target.
mode_t ModeOf(const std::string& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Hidden names are listed as well, which is what lets a leftover .kavro-tmp- file show up in the
// comparisons. The sort is needed because readdir promises no order; a folder that cannot be
// opened gives an empty list.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(WriteFileAtomic, CreatesMissingFoldersPrivately) {
  testsupport::TempDir tmp;
  std::string target = tmp.Join("a/b/c.json");
  ASSERT_TRUE(WriteFileAtomic(target, "{}\n", 0600));
  EXPECT_EQ(tmp.Read("a/b/c.json"), "{}\n");
  EXPECT_EQ(ModeOf(tmp.Join("a")), 0700u);
  EXPECT_EQ(ModeOf(tmp.Join("a/b")), 0700u);
  EXPECT_EQ(ModeOf(target), 0600u);
  // The exact listing shows that the temporary file, made in this same folder, was moved onto the
  // target and not copied.
  EXPECT_EQ(Names(tmp.Join("a/b")), std::vector<std::string>{"c.json"});
}

TEST(WriteFileAtomic, ExistingFileKeepsItsPermissionBits) {
  testsupport::TempDir tmp;
  std::string target = tmp.Write("f", "old");
  // The mode is set outright, since the one a new file gets depends on the umask. It differs from
  // the 0600 passed below, so the result tells which of the two won.
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  ASSERT_TRUE(WriteFileAtomic(target, "new", 0600));
  EXPECT_EQ(tmp.Read("f"), "new");
  EXPECT_EQ(ModeOf(target), 0644u);

  // 0640 comes out exact because the mode is set with fchmod, which ignores the umask; creation
  // alone opens the temporary file with 0600.
  ASSERT_TRUE(WriteFileAtomic(tmp.Join("g"), "x", 0640));
  EXPECT_EQ(ModeOf(tmp.Join("g")), 0640u);
}

TEST(WriteFileAtomic, ReplacesASymbolicLinkWithAFile) {
  testsupport::TempDir tmp;
  tmp.Write("real", "real");
  ASSERT_EQ(::symlink("real", tmp.Join("link").c_str()), 0);
  ASSERT_TRUE(WriteFileAtomic(tmp.Join("link"), "new", 0600));
  struct stat st;
  // lstat looks at the entry itself. stat would follow a link that was wrongly kept and report a
  // regular file all the same.
  ASSERT_EQ(::lstat(tmp.Join("link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(tmp.Read("real"), "real");
}

TEST(WriteFileAtomic, FailedWriteKeepsOldContentAndLeavesNoTemporaryFile) {
  testsupport::TempDir tmp;
  std::string target = tmp.Write("f", "old content");
  // A file-size limit makes the write fail as a full disk would.
  struct rlimit old_limit;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // Only the soft limit is lowered: a process may raise that again up to its hard limit without
  // privileges, so the old value can be restored.
  struct rlimit small = old_limit;
  small.rlim_cur = 1024;
  // SIGXFSZ would by default kill the process at the limit; once it is ignored, the write fails
  // with EFBIG instead.
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  // 8192 bytes against a limit of 1024 makes the failure come in the middle of the data, after the
  // temporary file exists.
  auto st = WriteFileAtomic(target, std::string(8192, 'x'), 0600);
  // The limit and handler go back before the first assertion, because a failed ASSERT leaves the
  // function at once and later tests would then run under the limit.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().sys_errno, EFBIG);
  // rfind with position 0 is a prefix test; the rest of the name is a random number and cannot be
  // compared.
  EXPECT_EQ(st.error().message.rfind("write " + tmp.path() + "/.kavro-tmp-", 0), 0u)
      << st.error().message;
  EXPECT_EQ(tmp.Read("f"), "old content");
  EXPECT_EQ(Names(tmp.path()), std::vector<std::string>{"f"});
}

TEST(WriteFileAtomic, FailedRenameRemovesTheTemporaryFile) {
  testsupport::TempDir tmp;
  tmp.Write("busy/inside", "x");  // a non-empty folder cannot be replaced by a file
  // Every step before the rename succeeds here, so this covers the clean-up of a complete
  // temporary file that has already been closed.
  auto st = WriteFileAtomic(tmp.Join("busy"), "data", 0600);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message.rfind("rename ", 0), 0u) << st.error().message;
  EXPECT_EQ(Names(tmp.path()), std::vector<std::string>{"busy"});
}

TEST(ResolveTarget, Cases) {
  testsupport::TempDir tmp;
  // The temporary folder may itself lie behind a symbolic link, so resolved results are compared
  // with its resolved path.
  std::string root = *base::path::EvalSymlinks(tmp.path());
  tmp.Write("real/existing", "x");
  ASSERT_EQ(::symlink("real", tmp.Join("linked").c_str()), 0);
  ASSERT_EQ(::symlink("real/existing", tmp.Join("file-link").c_str()), 0);

  EXPECT_EQ(*ResolveTarget(tmp.Join("linked/new-file")), root + "/real/new-file");
  EXPECT_EQ(*ResolveTarget(tmp.Join("file-link")), root + "/real/existing");
  // With no parent to resolve, the absolute path comes back untouched, hence tmp.Join and not root
  // in the expected value.
  EXPECT_EQ(*ResolveTarget(tmp.Join("missing/dir/file")), tmp.Join("missing/dir/file"));

  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // A relative path is taken from the working directory, which belongs to the whole process, so it
  // is restored before the result is checked.
  ASSERT_EQ(chdir(tmp.path().c_str()), 0);
  auto rel = ResolveTarget("linked/./x");
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(*rel, root + "/real/x");
}

// A link whose file a dotfiles layout has not made yet resolves to that file, so writing creates
// it and keeps the link.
TEST(ResolveTarget, ALinkToAFileNotThereYetResolvesToItsTarget) {
  testsupport::TempDir tmp;
  const std::string root = *base::path::EvalSymlinks(tmp.path());
  // This file is only there to make the folder dotfiles exist; dots then gives a second way into
  // it.
  tmp.Write("dotfiles/keep", "");
  ASSERT_EQ(::symlink("dotfiles", tmp.Join("dots").c_str()), 0);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // link, its target as stored
    std::string want;                                        // below root; empty: refused
    std::string error;
  } cases[] = {
      {"absolute target", {{"a", root + "/dotfiles/a.json"}}, "dotfiles/a.json"},
      {"relative target", {{"b", "dotfiles/b.json"}}, "dotfiles/b.json"},
      {"relative target climbing out of a linked folder",
       {{"dots/c", "../dotfiles/sub/../c.json"}},
       "dotfiles/c.json"},
      {"a chain of links", {{"d", "d2"}, {"d2", "dots/d.json"}}, "dotfiles/d.json"},
      {"a target whose folder is missing",
       {{"e", "nowhere/e.json"}},
       "",
       tmp.Join("e") + " is a symbolic link to " + root +
           "/nowhere/e.json, whose folder does not exist; create the folder or change the link"},
      {"a loop", {{"f", "f2"}, {"f2", "f"}}, "", "EvalSymlinks: too many links"},
  };
  // All cases build their links in the same tree, so each uses its own link names. The first link
  // listed is the one resolved.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [link, target] : c.links) {
      ASSERT_EQ(::symlink(target.c_str(), tmp.Join(link).c_str()), 0) << link;
    }
    // For dots/c the link really sits in dotfiles, so ../dotfiles/sub/../c.json is taken from
    // root/dotfiles and comes to root/dotfiles/c.json, although sub does not exist. The chain
    // takes three rounds: d to d2, d2 to dots/d.json, and that to dotfiles/d.json, which is no
    // link and ends the search.
    base::Result<std::string> got = ResolveTarget(tmp.Join(c.links.front().first));
    if (c.want.empty()) {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, root + "/" + c.want);
  }
}

TEST(ReadIfExists, MissingIsNoErrorButAFolderIs) {
  testsupport::TempDir tmp;
  auto missing = ReadIfExists(tmp.Join("nope"));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());

  // The length is given because a string built from the bare literal would stop at the zero byte;
  // the content must come back as three bytes.
  auto present = ReadIfExists(tmp.Write("f", std::string("a\0b", 3)));
  ASSERT_TRUE(present);
  EXPECT_EQ(**present, std::string("a\0b", 3));

  auto empty = ReadIfExists(tmp.Write("e", ""));
  // An empty file must stay distinct from a missing one: the optional holds a value, and that
  // value is empty.
  ASSERT_TRUE(empty && empty->has_value());
  EXPECT_EQ(**empty, "");

  auto dir = ReadIfExists(tmp.path());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message, "read " + tmp.path() + ": is a directory");
}

// A FIFO, a device or a socket where a file is expected is refused at once: reading a FIFO
// would wait for a writer for ever.
TEST(ReadIfExists, OnlyARegularFileIsRead) {
  testsupport::TempDir tmp;
  const std::string fifo = tmp.Join("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string socket = tmp.Join("socket");
  base::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The strict comparison leaves one byte after the path, which the zeroed addr supplies as its
  // terminator.
  ASSERT_LT(socket.size(), sizeof addr.sun_path);
  socket.copy(addr.sun_path, socket.size());
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::symlink("fifo", tmp.Join("link-to-fifo").c_str()), 0);
  // The socket differs in its text because open itself refuses it with ENXIO, while the others are
  // turned away by their kind. The link is reported under the name the caller gave, not its
  // target's.
  struct Case {
    std::string path, error;
  } cases[] = {
      {fifo, fifo + " is not a regular file"},
      {tmp.Join("link-to-fifo"), tmp.Join("link-to-fifo") + " is not a regular file"},
      {"/dev/null", "/dev/null is not a regular file"},
      {socket, "open " + socket + ": no such device or address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The read runs on its own thread so that a blocked one can be noticed by a time limit.
    auto read = std::async(std::launch::async, [&] { return ReadIfExists(c.path); });
    if (read.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      // Let the stuck reader go, so the failure is reported rather than hung.
      base::UniqueFd writer(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
      read.wait();
      FAIL() << "the read blocked";
    }
    auto got = read.get();
    ASSERT_FALSE(got) << "read " << (*got ? (*got)->size() : 0) << " bytes";
    EXPECT_EQ(got.error().message, c.error);
  }
}

TEST(Digests, EmptyInputAndEmptyFile) {
  // The in-memory and the streamed digest must agree even when there is not a single byte to feed
  // them.
  constexpr char kEmpty[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  EXPECT_EQ(SHA256(""), kEmpty);
  testsupport::TempDir tmp;
  auto d = SHA256File(tmp.Write("empty", ""));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->hex, kEmpty);
  EXPECT_EQ(d->size, 0);
  // Here a missing file is an error, unlike with ReadIfExists.
  EXPECT_FALSE(SHA256File(tmp.Join("missing")));
}

TEST(MkdirAll, FileInTheWayFails) {
  testsupport::TempDir tmp;
  tmp.Write("file", "x");
  // The parent is handled first and turns out to be a file, so ENOTDIR comes from that check
  // before any mkdir is tried.
  auto st = MkdirAll(tmp.Join("file/sub"), 0700);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().sys_errno, ENOTDIR);
  EXPECT_TRUE(MkdirAll(tmp.path(), 0700));
}

TEST(ReadDir, ListsEntriesAsTheyAreWithoutFollowingLinks) {
  testsupport::TempDir dir;
  dir.Write("d/file", "x");
  dir.Write("d/sub/inner", "y");
  dir.Write("target/kept", "z");
  // The link leads to a folder, so following it would turn its is_dir to true.
  ASSERT_EQ(::symlink(dir.Join("target").c_str(), dir.Join("d/link").c_str()), 0);
  ASSERT_EQ(::truncate(dir.Join("d/file").c_str(), 0), 0);
  // File times may lag slightly behind the system clock; a minute of slack absorbs that and still
  // catches a time left at zero.
  const auto before = std::chrono::system_clock::now() - std::chrono::minutes(1);

  auto entries = ReadDir(dir.Join("d"));
  ASSERT_TRUE(entries) << entries.error().message;
  // ReadDir promises no order, and the expected entries below are listed by name.
  std::sort(entries->begin(), entries->end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  ASSERT_EQ(entries->size(), 3u);
  struct Want {
    const char* name;
    bool is_dir;
  } want[] = {{"file", false}, {"link", false}, {"sub", true}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*entries)[i].name, want[i].name);
    EXPECT_EQ((*entries)[i].is_dir, want[i].is_dir) << want[i].name;
    EXPECT_GT((*entries)[i].modified, before) << want[i].name;
  }

  auto missing = ReadDir(dir.Join("none"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(base::ErrnoOf(missing.error()), ENOENT);
  EXPECT_EQ(missing.error().message, "open " + dir.Join("none") + ": no such file or directory");
  EXPECT_FALSE(ReadDir(dir.Join("d/file")));  // a file is no folder
}

TEST(RemoveAll, RemovesATreeButNothingALinkPointsAt) {
  testsupport::TempDir dir;
  dir.Write("tree/a/b/c", "x");
  dir.Write("outside/kept", "y");
  // A removal that followed this link would empty the folder outside the tree.
  ASSERT_EQ(::symlink(dir.Join("outside").c_str(), dir.Join("tree/a/link").c_str()), 0);
  ASSERT_TRUE(RemoveAll(dir.Join("tree")));
  EXPECT_NE(::access(dir.Join("tree").c_str(), F_OK), 0);
  EXPECT_EQ(dir.Read("outside/kept"), "y");
  EXPECT_TRUE(RemoveAll(dir.Join("tree")));  // missing: no error
  dir.Write("single", "z");
  EXPECT_TRUE(RemoveAll(dir.Join("single")));
  EXPECT_NE(::access(dir.Join("single").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace kavro::fsutil
