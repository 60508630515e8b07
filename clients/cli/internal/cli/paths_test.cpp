/*
 * Checks link resolution and containment on real folders and links, made anew in a temporary
 * folder for each test.
 */
#include "cli/paths.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testsupport/tempdir.h"

namespace kavro::cli {
namespace {

namespace fs = std::filesystem;

TEST(CliPaths, InsideThroughLinksAndFoldersNotYetThere) {
  testsupport::TempDir t;
  fs::create_directories(t.Join("root/sub"));
  fs::create_directories(t.Join("elsewhere"));
  // link is a second name for root, while root/out lies in root by name but leads to elsewhere.
  fs::create_directory_symlink(t.Join("root"), t.Join("link"));
  fs::create_directory_symlink(t.Join("elsewhere"), t.Join("root/out"));
  struct Case {
    std::string path, root;
    bool inside;
  };
  // rootless shares its first letters with root, and ..root begins with two dots yet is a plain
  // name, so comparing characters alone would misjudge both.
  const Case cases[] = {
      {t.Join("root"), t.Join("root"), true},
      {t.Join("root/sub/f.json"), t.Join("root"), true},
      {t.Join("root/a/b/c.json"), t.Join("root"), true},
      {t.Join("link/a/b.json"), t.Join("root"), true},
      {t.Join("root/x.json"), t.Join("link"), true},
      {t.Join("root/../root/x"), t.Join("root"), true},
      {t.Join("root/out/x.json"), t.Join("root"), false},  // the link leads out
      {t.Join("rootless/x.json"), t.Join("root"), false},
      {t.Join("..root"), t.Join(""), true},
      {t.Join("x"), t.Join("root"), false},
      {"relative/x", t.Join("root"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(Inside(c.path, c.root), c.inside) << c.path;
}

TEST(CliPaths, ResolveExistingKeepsTheMissingRest) {
  testsupport::TempDir t;
  fs::create_directories(t.Join("real"));
  fs::create_directory_symlink(t.Join("real"), t.Join("link"));
  // Only link exists here; new/file is joined unchanged to the folder it leads to.
  EXPECT_EQ(ResolveExisting(t.Join("link/new/file")), t.Join("real/new/file"));
  // Cleaning comes first and reduces new/./x/../file to new/file.
  EXPECT_EQ(ResolveExisting(t.Join("link//new/./x/../file")), t.Join("real/new/file"));
  EXPECT_EQ(ResolveExisting("no/such/thing/"), "no/such/thing");
}

}  // namespace
}  // namespace kavro::cli
