#include "filelock/filelock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "testsupport/tempdir.h"

namespace kavro::filelock {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// A process that holds the lock on a file until told to let go.
class Holder {
 public:
  explicit Holder(const std::string& path) {
    int ready[2], release[2];
    EXPECT_EQ(pipe2(ready, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(release, O_CLOEXEC), 0);
    pid_ = fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and _exit.
      close(release[1]);
      close(ready[0]);
      int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(1);
      char c = 'x';
      if (write(ready[1], &c, 1) != 1) _exit(1);
      while (read(release[0], &c, 1) < 0 && errno == EINTR) {
      }
      _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    release_ = release[1];
    char c;
    EXPECT_EQ(read(ready[0], &c, 1), 1) << "holder did not take the lock";
    close(ready[0]);
  }
  void Let() {
    if (release_ < 0) return;
    close(release_);
    release_ = -1;
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  ~Holder() { Let(); }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
};

TEST(FileLock, ZeroTimeoutMakesOneAttemptAgainstAnotherProcess) {
  testsupport::TempDir tmp;
  std::string path = tmp.Join("auth.lock");
  Holder holder(path);
  // A lock that waited even once would sleep its 25 ms period on every call, so many calls
  // together would take at least that many periods; single attempts take a small fraction of it,
  // with room for a machine so loaded that each waits long for its turn to run.
  constexpr int kCalls = 100;
  const auto start = Clock::now();
  for (int i = 0; i < kCalls; ++i) {
    auto lock = Lock(path, milliseconds(0));
    ASSERT_FALSE(lock);
    EXPECT_TRUE(base::Is(lock.error(), kBusy));
    EXPECT_EQ(lock.error().message, "lock is held by another kavro process");
  }
  const auto took = Clock::now() - start;
  EXPECT_LT(took, kCalls * milliseconds(25)) << "the calls waited for the lock";
}

TEST(FileLock, GivesUpAfterTheTimeout) {
  testsupport::TempDir tmp;
  std::string path = tmp.Join("auth.lock");
  Holder holder(path);
  auto start = Clock::now();
  auto lock = Lock(path, milliseconds(100));
  auto took = Clock::now() - start;
  ASSERT_FALSE(lock);
  EXPECT_TRUE(base::Is(lock.error(), kBusy));
  EXPECT_GE(took, milliseconds(100));
  // A lock that ignored its time-out would wait for as long as the holder lives; the bound leaves
  // room for a loaded machine that runs the polling thread late.
  EXPECT_LT(took, milliseconds(2000));
}

TEST(FileLock, TakesTheLockOnceTheHolderLetsGo) {
  testsupport::TempDir tmp;
  std::string path = tmp.Join("auth.lock");
  Holder holder(path);
  std::atomic<bool> letting_go{false};
  std::thread release([&] {
    // The lock is most likely waiting by then; one that begins later still must not win first.
    std::this_thread::sleep_for(milliseconds(100));
    letting_go = true;
    holder.Let();
  });
  auto lock = Lock(path, milliseconds(30000));
  const bool taken_after_release = letting_go.load();
  release.join();
  ASSERT_TRUE(lock) << lock.error().message;
  EXPECT_TRUE(lock->held());
  EXPECT_TRUE(taken_after_release) << "taken while the holder held it";
}

TEST(FileLock, ExcludesWithinOneProcessAndReleases) {
  testsupport::TempDir tmp;
  std::string path = tmp.Join("connect/state.lock");
  auto first = Lock(path, milliseconds(0));
  ASSERT_TRUE(first) << first.error().message;
  std::thread other([&] { EXPECT_FALSE(Lock(path, milliseconds(0))); });
  other.join();
  EXPECT_FALSE(Lock(path, milliseconds(30)));
  first->Release();
  EXPECT_FALSE(first->held());
  auto second = Lock(path, milliseconds(0));
  EXPECT_TRUE(second);
}

TEST(FileLock, CreatesPrivateFolderAndFileAndNeverTruncates) {
  testsupport::TempDir tmp;
  std::string path = tmp.Join("home/auth.lock");
  {
    auto lock = Lock(path, milliseconds(0));
    ASSERT_TRUE(lock);
  }
  struct stat st;
  ASSERT_EQ(stat(tmp.Join("home").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  tmp.Write("home/auth.lock", "keep");
  ASSERT_TRUE(Lock(path, milliseconds(0)));
  EXPECT_EQ(tmp.Read("home/auth.lock"), "keep");
}

TEST(FileLock, OtherErrorsAreNotBusy) {
  testsupport::TempDir tmp;
  tmp.Write("file", "x");
  auto lock = Lock(tmp.Join("file/x.lock"), milliseconds(100));
  ASSERT_FALSE(lock);
  EXPECT_FALSE(base::Is(lock.error(), kBusy));
  EXPECT_EQ(lock.error().sys_errno, ENOTDIR);
}

}  // namespace
}  // namespace kavro::filelock
