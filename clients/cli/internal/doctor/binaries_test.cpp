/*
 * Runs FindBinaries on search paths built from folders in a temporary directory. The fixture
 * supplies two kinds of copy: a file with any content and mode, and a real copy of the built
 * program, needed because only that carries a build stamp.
 */
#include "doctor/binaries.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "testsupport/tempdir.h"

namespace kavro::doctor {
namespace {

class FindBinariesTest : public ::testing::Test {
 protected:
  // Executable writes an executable file named kavro in the folder rel.
  std::string Executable(std::string_view rel, std::string_view content, mode_t mode = 0755) {
    std::string path = tmp_.Write(std::string(rel) + "/kavro", content);
    ::chmod(path.c_str(), mode);
    return path;
  }

  // BuiltCopy copies the built program (its build stamp included) into the folder rel.
  std::string BuiltCopy(std::string_view rel) {
    // Without the variable the expectation fails, and the copy below then throws on a path that
    // does not exist.
    const char* built = std::getenv("KAVRO_BINARY");
    EXPECT_NE(built, nullptr) << "KAVRO_BINARY names the built program";
    std::string path = tmp_.Join(std::string(rel) + "/kavro");
    std::filesystem::create_directories(tmp_.Join(rel));
    std::filesystem::copy_file(built ? built : "/nonexistent", path);
    return path;
  }

  std::string Dir(std::string_view rel) { return tmp_.Join(rel); }

  testsupport::TempDir tmp_;
};

TEST_F(FindBinariesTest, ListsEachCopyOnceInPathOrder) {
  const std::string script = Executable("scripts", "#!/bin/sh\necho kavro\n");
  const std::string built = BuiltCopy("built");
  std::filesystem::create_directories(Dir("linked"));
  ASSERT_EQ(::symlink(built.c_str(), Dir("linked/kavro").c_str()), 0);
  // A folder normally has execute bits too, so only the check for folders keeps this one out.
  std::filesystem::create_directories(Dir("folder/kavro"));
  Executable("plain", "not executable", 0644);

  // The leading colon and the double one give empty entries. "folder" and "plain" hold nothing
  // executable, "scripts" gives entry 0 and "built" entry 1; "linked" resolves to the built copy,
  // the second "scripts" is a repeat and "missing" does not exist. Two entries remain.
  const std::string path = ":" + Dir("folder") + ":" + Dir("plain") + ":" + Dir("scripts") +
                           "::" + Dir("built") + ":" + Dir("linked") + ":" + Dir("scripts") + ":" +
                           Dir("missing");
  std::vector<Binary> found = FindBinaries(path, Dir("linked/kavro"));
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].path, script);
  EXPECT_FALSE(found[0].ours) << "a shell script named kavro is not this program";
  EXPECT_FALSE(found[0].self);
  EXPECT_EQ(found[0].order, 0);
  EXPECT_EQ(found[1].path, built) << "the copy is listed at its first folder";
  EXPECT_TRUE(found[1].ours);
  EXPECT_TRUE(found[1].self) << "the running executable reached through a link";
  EXPECT_EQ(found[1].order, 1);
}

TEST_F(FindBinariesTest, NothingToFind) {
  EXPECT_TRUE(FindBinaries("", "/usr/bin/kavro").empty());
  // A path of colons alone splits into nothing but empty entries.
  EXPECT_TRUE(FindBinaries("::", "").empty());
  const std::string built = BuiltCopy("built");
  std::vector<Binary> found = FindBinaries(Dir("built"), "");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_TRUE(found[0].ours);
  EXPECT_FALSE(found[0].self) << "an unknown executable path is no copy's";
}

}  // namespace
}  // namespace kavro::doctor
