/*
 * Checks the guard from tilde expansion up to the error payload. The lexical cases use folders
 * that do not exist, so symlink resolution adds no second form, while the link cases build a real
 * tree in a temporary folder. Expected matches are compared with the configured text, since that
 * is what Protected returns, not the cleaned or resolved folder.
 */
#include "guard/guard.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "testsupport/tempdir.h"

namespace kavro::guard {
namespace {

namespace fs = std::filesystem;

// The "~bob/x" and "/srv/~/x" rows pin that a tilde counts only when it is first and is followed
// by a separator or nothing. With an empty home even "~" stays as it is.
TEST(Expand, ReplacesOnlyALeadingTilde) {
  struct Case {
    std::string path, home, want;
  } cases[] = {
      {"~", "/home/a", "/home/a"},
      {"~/secret", "/home/a", "/home/a/secret"},
      {"~\\secret", "/home/a", "/home/a/secret"},
      {"~/", "/home/a/", "/home/a"},
      {"~bob/x", "/home/a", "~bob/x"},
      {"/srv/~/x", "/home/a", "/srv/~/x"},
      {"~/secret", "", "~/secret"},
      {"~", "", "~"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " with home " + c.home);
    EXPECT_EQ(Expand(c.path, c.home), c.want);
  }
}

TEST(New, ListsFoldersThatAreNotAbsoluteAsInvalid) {
  // The home is empty, so "~" and "~/ok" are not expanded and fail the leading-slash test. "
  // /srv/data " passes because trimming comes first, yet it is reported with its spaces, as the
  // raw text is what gets stored.
  Guard g = New({"rel/dir", " /srv/data ", "~", "   ", "~/ok", ""}, "");
  EXPECT_EQ(g.Invalid(), (std::vector<std::string>{"rel/dir", "~", "   ", "~/ok", ""}));
  EXPECT_EQ(g.Paths(), (std::vector<std::string>{" /srv/data "}));
  EXPECT_EQ(g.Protected("/srv/data/x"), " /srv/data ");
  EXPECT_EQ(g.Protected("rel/dir/x"), std::nullopt);
}

// These folders do not exist, so only the lexical forms take part.
TEST(Protected, ComparesCleanedPathsIgnoringCase) {
  const std::string home = "/nonexistent-kavro-home/a";
  // The second folder lies inside the third, so the order here matters: a path under data answers
  // with the second, and "/nonexistent-kavro-srv/database", which only shares a prefix with it,
  // falls through to the third.
  Guard g = New({"~/secret", "/nonexistent-kavro-srv/data/", "/nonexistent-kavro-srv"}, home);
  struct Case {
    std::string path;
    std::optional<std::string> want;
  } cases[] = {
      {home + "/secret", "~/secret"},
      {home + "/Secret/x", "~/secret"},
      {home + "/SECRET/", "~/secret"},
      {home + "/secrets", std::nullopt},
      {home, std::nullopt},
      {home + "/other/../secret/file", "~/secret"},
      {home + "/secret/../other", std::nullopt},
      {"/nonexistent-kavro-srv/data/deep/er", "/nonexistent-kavro-srv/data/"},
      // The first configured folder that contains the path wins.
      {"/nonexistent-kavro-srv/data", "/nonexistent-kavro-srv/data/"},
      {"/nonexistent-kavro-srv/database", "/nonexistent-kavro-srv"},
      {"/nonexistent-kavro-srvx", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(g.Protected(c.path), c.want);
  }
}

TEST(Protected, RootCoversEveryPath) {
  Guard g = New({"/"}, "");
  EXPECT_EQ(g.Protected("/anything/at/all"), "/");
  // A relative path is made absolute before the comparison, so the root covers it too.
  EXPECT_EQ(g.Protected("relative/too"), "/");
  EXPECT_EQ(New({}, "").Protected("/x"), std::nullopt);
}

TEST(Protected, RelativePathIsTakenFromTheWorkingFolder) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // The folder is built from the current working folder, because Protected resolves "sub/file"
  // against that same place; the sub folder need not exist.
  Guard g = New({std::string(cwd) + "/sub"}, "");
  EXPECT_TRUE(g.Protected("sub/file").has_value());
  EXPECT_FALSE(g.Protected("other/file").has_value());
}

TEST(Protected, MatchesThroughSymbolicLinks) {
  testsupport::TempDir dir;
  fs::create_directories(dir.Join("real/inner"));
  dir.Write("real/inner/file", "x");
  fs::create_directories(dir.Join("elsewhere"));
  fs::create_directory_symlink(dir.Join("real"), dir.Join("link"));
  // This link sits in elsewhere but leads into real/inner, so one path has a cleaned form in one
  // folder and a resolved form in the other. Both folders must claim it.
  fs::create_directory_symlink(dir.Join("real/inner"), dir.Join("elsewhere/shortcut"));

  struct Case {
    std::string name;
    std::string configured;
    std::string path;
    bool want;
  } cases[] = {
      {"configured link, real path", dir.Join("link"), dir.Join("real/inner/file"), true},
      {"configured real, path through link", dir.Join("real"), dir.Join("link/inner/file"), true},
      {"configured real, missing file through link", dir.Join("real"),
       dir.Join("link/inner/new/deeper.txt"), true},
      {"configured real, link elsewhere into it", dir.Join("real"),
       dir.Join("elsewhere/shortcut/file"), true},
      {"configured missing folder below link", dir.Join("link/later"), dir.Join("real/later/x"),
       true},
      {"link leaves the folder", dir.Join("elsewhere"), dir.Join("elsewhere/shortcut/file"), true},
      {"unrelated folder", dir.Join("real"), dir.Join("elsewhere/file"), false},
      {"case differs through link", dir.Join("REAL"), dir.Join("link/inner"), true},
  };
  // Built only after the links exist, since New resolves the configured folder at once. For
  // "link/later" the missing last name is joined back onto the resolved link, giving real/later,
  // which contains real/later/x.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Guard g = New({c.configured}, "");
    EXPECT_EQ(g.Protected(c.path).has_value(), c.want);
    if (c.want) {
      // Even when only the resolved forms match, the answer is the text as configured.
      EXPECT_EQ(g.Protected(c.path), c.configured);
    }
  }
}

TEST(Error, NamesPathAndFolderAndIsFoundThroughWrapping) {
  base::Error err = MakeError("/w/p/file", "~/p");
  EXPECT_EQ(err.message,
            "/w/p/file is inside the protected folder ~/p (config.toml: protected_paths)");
  // Wrapping adds context to the error, and the payload must still be reachable through it with
  // both fields intact.
  base::Error wrapped = base::Wrap("write note", err);
  ASSERT_TRUE(IsProtected(wrapped));
  EXPECT_EQ(base::As<Error>(wrapped)->path, "/w/p/file");
  EXPECT_EQ(base::As<Error>(wrapped)->root, "~/p");
  EXPECT_FALSE(IsProtected(base::Error("other failure")));
}

}  // namespace
}  // namespace kavro::guard
