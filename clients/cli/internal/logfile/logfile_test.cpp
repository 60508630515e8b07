/*
 * Runs the log writer and its two helpers against real files in a temporary folder and checks what
 * ends up on disk. Limits are mostly tiny, often 4 or 10 bytes, so that a few short writes force
 * rotations whose outcome can be worked out by hand. The rotation failure is provoked with a real
 * obstacle in the file system, not a stub. Each test makes its own folder, so none depends on
 * another.
 */
#include "logfile/logfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <thread>

#include "testsupport/tempdir.h"

namespace kavro::logfile {
namespace {

// Uses EXPECT because ASSERT needs a function returning void; a failed open is reported and yields
// null.
std::unique_ptr<Writer> MustOpen(const std::string& path, int64_t max, int keep) {
  auto w = Writer::Open(path, max, keep);
  EXPECT_TRUE(w) << w.error().message;
  return w ? std::move(*w) : nullptr;
}

bool Exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// Each chunk is 9 bytes, so every write after the first sees 9 + 9 = 18 > 10 and rotates. Four
// rotations with three kept files push the "a" chunk out.
TEST(LogFile, RotatesIntoNumberedFilesKeepingTheNewestOldOnes) {
  testsupport::TempDir tmp;
  auto w = MustOpen(tmp.Join("logs/daemon.log"), 10, 3);
  for (const char* chunk : {"aaaaaaaa\n", "bbbbbbbb\n", "cccccccc\n", "dddddddd\n", "eeeeeeee\n"}) {
    ASSERT_TRUE(w->Write(chunk));
  }
  EXPECT_EQ(tmp.Read("logs/daemon.log"), "eeeeeeee\n");
  EXPECT_EQ(tmp.Read("logs/daemon.log.1"), "dddddddd\n");
  EXPECT_EQ(tmp.Read("logs/daemon.log.2"), "cccccccc\n");
  EXPECT_EQ(tmp.Read("logs/daemon.log.3"), "bbbbbbbb\n");
  EXPECT_FALSE(Exists(tmp.Join("logs/daemon.log.4")));
  EXPECT_TRUE(w->Close());
}

TEST(LogFile, OversizedWriteGoesWholeIntoAnEmptyLogAndTheNextWriteRotates) {
  testsupport::TempDir tmp;
  auto w = MustOpen(tmp.Join("daemon.log"), 10, 1);
  size_t written = 0;
  ASSERT_TRUE(w->Write(std::string(25, 'x'), &written));
  EXPECT_EQ(written, 25u);
  EXPECT_FALSE(Exists(tmp.Join("daemon.log.1")));
  ASSERT_TRUE(w->Write("y"));
  EXPECT_EQ(tmp.Read("daemon.log.1"), std::string(25, 'x'));
  EXPECT_EQ(tmp.Read("daemon.log"), "y");
}

TEST(LogFile, KeepOneDropsThePreviousOldFile) {
  testsupport::TempDir tmp;
  auto w = MustOpen(tmp.Join("daemon.log"), 4, 0);  // keep 0 means 1
  for (const char* chunk : {"111\n", "222\n", "333\n"}) ASSERT_TRUE(w->Write(chunk));
  EXPECT_EQ(tmp.Read("daemon.log"), "333\n");
  EXPECT_EQ(tmp.Read("daemon.log.1"), "222\n");
  EXPECT_FALSE(Exists(tmp.Join("daemon.log.2")));
}

// The file starts at 5242879 bytes: "a" brings it to 5242880, which is not over the limit, and "b"
// would make 5242881.
TEST(LogFile, DefaultLimitIsFiveMebibytesAndExistingContentCounts) {
  testsupport::TempDir tmp;
  tmp.Write("daemon.log", std::string(5242880 - 1, 'o'));
  auto w = MustOpen(tmp.Join("daemon.log"), 0, 3);
  ASSERT_TRUE(w->Write("a"));  // exactly at the limit: no rotation
  EXPECT_FALSE(Exists(tmp.Join("daemon.log.1")));
  ASSERT_TRUE(w->Write("b"));
  EXPECT_TRUE(Exists(tmp.Join("daemon.log.1")));
  EXPECT_EQ(tmp.Read("daemon.log"), "b");
}

TEST(LogFile, OpenCreatesPrivateFolderAndFile) {
  testsupport::TempDir tmp;
  auto w = MustOpen(tmp.Join("logs/daemon.log"), 0, 0);
  struct stat st;
  ASSERT_EQ(::stat(tmp.Join("logs").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(tmp.Join("logs/daemon.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(LogFile, WritesAfterCloseFail) {
  testsupport::TempDir tmp;
  auto w = MustOpen(tmp.Join("daemon.log"), 0, 0);
  ASSERT_TRUE(w->Close());
  auto st = w->Write("x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "log file is closed");
  EXPECT_TRUE(w->Close());
}

TEST(LogFile, FailedRotationDoesNotSilenceTheLog) {
  testsupport::TempDir tmp;
  std::string path = tmp.Join("daemon.log");
  auto w = MustOpen(path, 10, 1);
  ASSERT_TRUE(w->Write("0123456789"));
  // A non-empty folder where the first old file belongs: neither removed nor replaced.
  tmp.Write("daemon.log.1/blocker", "x");
  // Removing the folder fails silently, then renaming a file over it fails, so Write returns
  // before appending and these bytes are never stored.
  auto failed = w->Write("lost\n");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message.rfind("rename " + path + " " + path + ".1: ", 0), 0u)
      << failed.error().message;

  // The reopened file holds 10 bytes, so the limit becomes 10 + 10 = 20; these two writes bring it
  // to 16 and 19 without a new attempt.
  ASSERT_TRUE(w->Write("after\n"));
  ASSERT_TRUE(w->Write("mo\n"));
  EXPECT_EQ(tmp.Read("daemon.log"), "0123456789after\nmo\n");

  // Once the obstacle is gone, rotation resumes after another max bytes.
  ASSERT_EQ(::unlink(tmp.Join("daemon.log.1/blocker").c_str()), 0);
  ASSERT_EQ(::rmdir(tmp.Join("daemon.log.1").c_str()), 0);
  // 19 + 10 = 29 passes the raised limit of 20, so this write rotates.
  ASSERT_TRUE(w->Write("0123456789"));
  EXPECT_EQ(tmp.Read("daemon.log"), "0123456789");
  EXPECT_EQ(tmp.Read("daemon.log.1"), "0123456789after\nmo\n");
}

TEST(LogFile, ConcurrentWritesNeverInterleave) {
  testsupport::TempDir tmp;
  std::string path = tmp.Join("daemon.log");
  // The 600 lines are 16 or 17 bytes long, 10140 in all, and a file is rotated only at 484 bytes
  // or more. That makes at most 21 files, so keeping 100 drops nothing.
  auto w = MustOpen(path, 500, 100);
  constexpr int kThreads = 6, kLines = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        EXPECT_TRUE(w->Write("thread " + std::to_string(t) + " line " + std::to_string(i) + "\n"));
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(w->Close());

  std::set<std::string> lines;
  std::string all = tmp.Read("daemon.log");
  for (int i = 1; i <= 100; ++i) {
    std::string old = tmp.Read("daemon.log." + std::to_string(i));
    EXPECT_LE(old.size(), 500u);
    all += old;
  }
  std::istringstream in(all);
  // The prefix check catches torn lines, the set catches duplicates, and the final count of 600
  // catches lost ones.
  for (std::string line; std::getline(in, line);) {
    EXPECT_EQ(line.rfind("thread ", 0), 0u) << line;
    EXPECT_TRUE(lines.insert(line).second) << "duplicate " << line;
  }
  EXPECT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
}

TEST(LogFile, TrimEmptiesOnlyFilesOverTheLimit) {
  testsupport::TempDir tmp;
  std::string at = tmp.Write("at", "12345");
  std::string over = tmp.Write("over", "123456");
  ASSERT_TRUE(Trim(at, 5));
  ASSERT_TRUE(Trim(over, 5));
  EXPECT_EQ(tmp.Read("at"), "12345");
  EXPECT_EQ(tmp.Read("over"), "");
  EXPECT_TRUE(Exists(over));
  EXPECT_TRUE(Trim(tmp.Join("missing"), 5));
}

TEST(LogFile, FilesListsKnownNamesInOrder) {
  testsupport::TempDir tmp;
  tmp.Write("daemon.log.3", "");
  // Above 20, the highest number Files looks for, so it must not be listed.
  tmp.Write("daemon.log.25", "");
  tmp.Write("daemon.log", "");
  tmp.Write("other.log", "");
  ASSERT_EQ(::symlink("nowhere", tmp.Join("daemon.stderr.log").c_str()), 0);
  EXPECT_EQ(Files(tmp.path()),
            (std::vector<std::string>{tmp.Join("daemon.log"), tmp.Join("daemon.stderr.log"),
                                      tmp.Join("daemon.log.3")}));
  EXPECT_TRUE(Files(tmp.Join("missing")).empty());
}

}  // namespace
}  // namespace kavro::logfile
