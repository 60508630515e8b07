/*
 * Exercises descriptor ownership, the opening calls and the read and write loops against real
 * kernel objects: pipes, a FIFO, /dev/zero and files in a temporary folder. Ownership is checked
 * from outside the owner, by asking the kernel whether a saved descriptor number is still open.
 * Failures are compared by message, and in the opening tests by errno too, since both are part of
 * what callers get.
 */
#include "base/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "base/path.h"
#include "testsupport/signals.h"
#include "testsupport/tempdir.h"

namespace kavro::base {
namespace {

// F_GETFD changes nothing and fails on a number that is not open. The answer is about the number,
// not the file, so a test must ask before anything else is opened that could reuse it.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }

TEST(UniqueFd, ClosesOnDestructionAndMovesOwnership) {
  auto pipe = Pipe();
  ASSERT_TRUE(pipe) << pipe.error().message;
  // The number is saved because get() gives -1 once ownership has moved on.
  int r = pipe->first.get();
  {
    // The inner scope makes the destructors run before the check that follows it. By then `moved`
    // holds -1, so `assigned` alone closes r.
    UniqueFd moved = std::move(pipe->first);
    EXPECT_FALSE(pipe->first.valid());
    EXPECT_TRUE(IsOpen(r));
    UniqueFd assigned;
    assigned = std::move(moved);
    EXPECT_EQ(assigned.get(), r);
  }
  EXPECT_FALSE(IsOpen(r));
  int w = pipe->second.get();
  EXPECT_TRUE(pipe->second.Close("pipe"));
  EXPECT_FALSE(IsOpen(w));
  EXPECT_TRUE(pipe->second.Close());  // closing an empty owner is no error
}

TEST(UniqueFd, EveryOpenedDescriptorIsCloseOnExec) {
  testsupport::TempDir tmp;
  auto fd = OpenFd(tmp.Write("f", "x"), O_RDONLY);
  ASSERT_TRUE(fd);
  // The test passes O_RDONLY alone, so the flag seen here was added by OpenFd.
  EXPECT_TRUE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC);
  auto pipe = Pipe();
  ASSERT_TRUE(pipe);
  EXPECT_TRUE(::fcntl(pipe->first.get(), F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(::fcntl(pipe->second.get(), F_GETFD) & FD_CLOEXEC);
}

TEST(UniqueFd, OpenFailureNamesThePath) {
  auto fd = OpenFd("/nonexistent/kavro-x", O_RDONLY);
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error().message, "open /nonexistent/kavro-x: no such file or directory");
  EXPECT_EQ(fd.error().sys_errno, ENOENT);
}

// A FIFO without a writer or an endless device would hold a blocking open or read for ever.
TEST(OpenRegular, RefusesWhatIsNotARegularFileWithoutWaiting) {
  testsupport::TempDir tmp;
  const std::string fifo = tmp.Join("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The errno is 0 where the type check refuses a file that opened without error: no system call
  // failed. A folder is refused with EISDIR.
  struct Case {
    std::string path, error;
    int sys_errno;
  } cases[] = {
      {fifo, fifo + " is not a regular file", 0},
      {"/dev/zero", "/dev/zero is not a regular file", 0},
      {tmp.path(), "read " + tmp.path() + ": is a directory", EISDIR},
      {tmp.Join("missing"), "open " + tmp.Join("missing") + ": no such file or directory", ENOENT},
  };
  for (const Case& c : cases) {
    auto file = OpenRegular(c.path);
    ASSERT_FALSE(file) << c.path;
    EXPECT_EQ(file.error().message, c.error);
    EXPECT_EQ(file.error().sys_errno, c.sys_errno) << c.path;
  }
  auto file = OpenRegular(tmp.Write("f", "12345"));
  ASSERT_TRUE(file) << file.error().message;
  EXPECT_EQ(file->size, 5);
  EXPECT_EQ(ReadAll(file->fd.get()).value_or(""), "12345");
}

// Where a descriptor is comes from what was opened, not from the name: a link swapped after the
// opening changes nothing.
TEST(OpenedPath, IsWhereTheOpenedFileIsWhateverNameOpenedIt) {
  testsupport::TempDir tmp;
  // The temporary folder may itself lie behind a link. OpenedPath resolves every link, so the
  // expected paths must start from the resolved folder.
  const std::string real = path::EvalSymlinks(tmp.path()).value_or(tmp.path());
  tmp.Write("a/note.md", "a");
  tmp.Write("b/note.md", "b");
  ASSERT_EQ(::symlink((real + "/a").c_str(), tmp.Join("link").c_str()), 0);

  auto file = OpenRegular(tmp.Join("link/note.md"));
  ASSERT_TRUE(file) << file.error().message;
  auto folder = OpenFd(tmp.Join("link"), O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(folder) << folder.error().message;
  // The link must be removed first, as symlink fails on a name that exists. Afterwards the same
  // name leads to b, while both descriptors still belong to a.
  ASSERT_EQ(::unlink(tmp.Join("link").c_str()), 0);
  ASSERT_EQ(::symlink((real + "/b").c_str(), tmp.Join("link").c_str()), 0);
  EXPECT_EQ(OpenedPath(file->fd.get()).value_or("?"), real + "/a/note.md");
  EXPECT_EQ(OpenedPath(folder->get()).value_or("?"), real + "/a");

  auto pipe = Pipe();
  ASSERT_TRUE(pipe) << pipe.error().message;
  auto nowhere = OpenedPath(pipe->first.get());
  ASSERT_FALSE(nowhere);
  EXPECT_TRUE(nowhere.error().message.starts_with("locate fd ")) << nowhere.error().message;
}

TEST(UniqueFd, WriteAllAndReadAllMoveEveryByte) {
  auto pipe = Pipe();
  ASSERT_TRUE(pipe);
  std::string data(200 * 1024, 'z');  // more than a pipe holds: the reader must run meanwhile
  // A zero byte near the start shows that lengths are used and not C string ends.
  data[5] = '\0';
  std::string got;
  std::thread reader([&] { got = ReadAll(pipe->first.get()).value_or("failed"); });
  size_t written = 0;
  EXPECT_TRUE(WriteAll(pipe->second.get(), data, "pipe", &written));
  EXPECT_EQ(written, data.size());
  // ReadAll returns only at end of file, which a pipe gives once its write end is closed. Without
  // this the join would wait for ever. `got` may be read only after the join.
  pipe->second.reset();
  reader.join();
  EXPECT_EQ(got, data);
}

TEST(UniqueFd, ReadAtMostStopsAtItsLimitOnAnEndlessSource) {
  auto zero = OpenFd("/dev/zero", O_RDONLY);
  ASSERT_TRUE(zero);
  // 64 KiB + 3 is 65539 bytes, just over one read buffer, so the result needs more than one read
  // and a cut inside the last one.
  for (size_t limit : {size_t{0}, size_t{1}, size_t{64 * 1024 + 3}}) {
    auto got = ReadAtMost(zero->get(), limit, "/dev/zero");
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->size(), limit);
  }
  testsupport::TempDir tmp;
  auto file = OpenFd(tmp.Write("f", "short"), O_RDONLY);
  ASSERT_TRUE(file);
  EXPECT_EQ(ReadAtMost(file->get(), 100, "f").value_or("failed"), "short");
}

TEST(UniqueFd, WriteAllReportsTheFailure) {
  auto pipe = Pipe();
  ASSERT_TRUE(pipe);
  pipe->first.reset();
  // Writing to a pipe without a reader raises SIGPIPE, which by default ends the process. With it
  // ignored, write fails with EPIPE and the error can be checked.
  testsupport::ScopedSignal ignore_sigpipe(SIGPIPE, SIG_IGN);
  auto st = WriteAll(pipe->second.get(), "x", "pipe");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "write pipe: broken pipe");
}

}  // namespace
}  // namespace kavro::base
