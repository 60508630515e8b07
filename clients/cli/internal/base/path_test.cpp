/*
 * Pins down the path rules in two groups. Tables of inputs and wanted results cover the functions
 * that look only at text, with nullptr standing for a wanted failure or an empty result. The other
 * tests build real folders and links in a temporary folder and check where paths lead. Since that
 * folder may itself sit behind a link, several wanted results are built on its resolved path.
 */
#include "base/path.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "testsupport/tempdir.h"

namespace kavro::base::path {
namespace {

namespace fs = std::filesystem;

TEST(Path, CleanTable) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"a//b", "a/b"},
      {"a/./b/.", "a/b"},
      {"a/b/", "a/b"},
      {"/a/b/../c", "/a/c"},
      {"/..", "/"},
      {"/../a", "/a"},
      {"..", ".."},
      {"../..", "../.."},
      {"../a/..", ".."},
      {"a/../..", ".."},
      {"a/../../b", "../b"},
      {"a/..", "."},
      {"./", "."},
      {"..foo/bar", "..foo/bar"},
  };
  // In "a/../../b" the first ".." cancels "a" and the second has nothing left to cancel, so it
  // stays and gives "../b". "..foo" is an ordinary name, as only an element that is exactly ".."
  // climbs.
  for (const Case& c : cases) EXPECT_EQ(Clean(c.in), c.want) << "Clean(" << c.in << ")";
}

TEST(Path, JoinSkipsEmptyPartsAndNeverLetsAnAbsolutePartReplace) {
  EXPECT_EQ(Join("a", "", "b"), "a/b");
  EXPECT_EQ(Join("", ""), "");
  EXPECT_EQ(Join("", "x"), "x");
  EXPECT_EQ(Join("/home/u", "/etc"), "/home/u/etc");
  // The parts are put together as text first, giving "/home/u//../v/", and only then cleaned, so a
  // ".." in one part can cancel an element of the part before it.
  EXPECT_EQ(Join("/home/u/", "../v/"), "/home/v");
  EXPECT_EQ(Join(std::string("/a"), std::string_view("kavrod.sock")), "/a/kavrod.sock");
}

TEST(Path, RelTable) {
  struct Case {
    const char* base;
    const char* target;
    const char* want;  // nullptr: fails
  } cases[] = {
      {"/a/b", "/a/b", "."},     {"/a/b/", "/a/b", "."},    {"/a", "/a/b/c", "b/c"},
      {"/a/b", "/a/c", "../c"},  {"/a/b/c", "/a", "../.."}, {"/", "/x", "x"},
      {"/sb", "/sbx", "../sbx"}, {"a", "a/b", "b"},         {".", "a", "a"},
      {"a", "b", "../b"},        {"/a", "b", nullptr},      {"a", "/b", nullptr},
      {"..", "a", nullptr},
  };
  // The pair ".." and "a" must fail although both are relative: the way back down from ".." would
  // need the name of the working folder.
  for (const Case& c : cases) {
    auto got = Rel(c.base, c.target);
    if (c.want == nullptr) {
      EXPECT_FALSE(got) << c.base << " -> " << c.target;
      continue;
    }
    ASSERT_TRUE(got) << c.base << " -> " << c.target << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.base << " -> " << c.target;
  }
  // The message quotes the paths as the caller gave them, target first.
  EXPECT_EQ(Rel("/a", "b").error().message, "Rel: can't make b relative to /a");
}

TEST(Path, RelInsideIsTheRelativePathOfRootOrBelowIt) {
  struct Case {
    const char* root;
    const char* p;
    const char* want;  // nullptr: not inside
  } cases[] = {
      {"/a", "/a", "."},        {"/a/", "/a/b/c", "b/c"}, {"/a", "/a/../a/b", "b"},
      {"/a", "/a/..b", "..b"},  {"/a/b", "/a", nullptr},  {"/a/b", "/a/c", nullptr},
      {"/sb", "/sbx", nullptr}, {"/", "/x", "x"},         {"a", "a/b", "b"},
      {"/a", "a/b", nullptr},
  };
  // "/a/..b" lies inside "/a" because its relative path "..b" only looks like a climb, while
  // "/sbx" is outside "/sb" although its text begins the same way.
  for (const Case& c : cases) {
    const std::optional<std::string> got = RelInside(c.root, c.p);
    if (c.want == nullptr) {
      EXPECT_FALSE(got) << c.root << " : " << c.p << " gave " << got.value_or("");
    } else {
      EXPECT_EQ(got.value_or("(none)"), c.want) << c.root << " : " << c.p;
    }
  }
}

TEST(Path, BaseAndDirTable) {
  struct Case {
    const char* in;
    const char* base;
    const char* dir;
  } cases[] = {
      {"", ".", "."},         {"/", "/", "/"},   {"a", "a", "."},      {"/a", "a", "/"},
      {"/a/b/", "b", "/a/b"}, {"a/b", "b", "a"}, {"//a//", "a", "/a"},
  };
  // Base ignores trailing slashes and Dir does not: for "/a/b/" the last element is "b", yet Dir
  // cuts after the final slash and keeps "/a/b".
  for (const Case& c : cases) {
    EXPECT_EQ(Base(c.in), c.base) << "Base(" << c.in << ")";
    EXPECT_EQ(Dir(c.in), c.dir) << "Dir(" << c.in << ")";
  }
}

TEST(Path, AbsJoinsTheWorkingFolder) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // The trailing "/" goes away because Abs cleans what it joins.
  EXPECT_EQ(*Abs("rel/dir/"), Join(cwd, "rel/dir"));
  EXPECT_EQ(*Abs("/x/../y/"), "/y");
  EXPECT_TRUE(IsAbs("/x"));
  EXPECT_FALSE(IsAbs("x"));
  EXPECT_FALSE(IsAbs(""));
}

TEST(Path, EvalSymlinksResolvesLinksAndFailsWhenMissing) {
  testsupport::TempDir tmp;
  auto root = EvalSymlinks(tmp.path());  // the temp folder may itself sit behind a link
  ASSERT_TRUE(root) << root.error().message;
  tmp.Write("real/sub/file", "x");
  // The stored target is relative, so it must be read from the folder that holds the link, not
  // from the working folder.
  ASSERT_EQ(symlink("real", tmp.Join("rel-link").c_str()), 0);
  ASSERT_EQ(symlink(tmp.Join("real/sub").c_str(), tmp.Join("abs-link").c_str()), 0);
  // Read from real, where this link sits, the target climbs to the temporary folder and comes down
  // again into real/sub.
  ASSERT_EQ(symlink("../real/sub", tmp.Join("real/up-link").c_str()), 0);

  EXPECT_EQ(*EvalSymlinks(tmp.Join("rel-link/sub/file")), *root + "/real/sub/file");
  EXPECT_EQ(*EvalSymlinks(tmp.Join("abs-link/file")), *root + "/real/sub/file");
  // The ".." applies after the link is followed: up-link leads to real/sub, ".." climbs to real,
  // and sub/file goes down from there.
  EXPECT_EQ(*EvalSymlinks(tmp.Join("real/up-link/../sub/./file")), *root + "/real/sub/file");

  auto missing = EvalSymlinks(tmp.Join("rel-link/nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().sys_errno, ENOENT);
  EXPECT_NE(missing.error().message.find("lstat "), std::string::npos);
  // The element before "deeper" is a plain file, so the walk fails there without looking for
  // "deeper".
  EXPECT_FALSE(EvalSymlinks(tmp.Join("real/sub/file/deeper")));
}

TEST(Path, EvalSymlinksKeepsARelativePathRelative) {
  testsupport::TempDir tmp;
  tmp.Write("real/f", "x");
  ASSERT_EQ(symlink("real", tmp.Join("link").c_str()), 0);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(tmp.path().c_str()), 0);
  auto got = EvalSymlinks("link/f");
  // The working folder belongs to the whole process, so it is put back before the result is
  // checked; a failed check then cannot leave later tests in the temporary folder.
  ASSERT_EQ(chdir(cwd), 0);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, "real/f");
}

TEST(Path, InsideThroughLinksAndFoldersNotYetThere) {
  testsupport::TempDir t;
  fs::create_directories(t.Join("root/sub"));
  fs::create_directories(t.Join("elsewhere"));
  fs::create_directory_symlink(t.Join("root"), t.Join("link"));
  // This link sits below root but leads out of it, so a comparison of the text alone would wrongly
  // count what lies behind it as inside.
  fs::create_directory_symlink(t.Join("elsewhere"), t.Join("root/out"));
  struct Case {
    std::string path, root;
    bool inside;
  };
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
  // For "link/a/b.json" the missing "b.json" and "a" are cut off until "link" resolves to root,
  // then joined again, which puts the path inside. A relative path stays relative and so cannot
  // lie in an absolute root.
  for (const Case& c : cases) EXPECT_EQ(Inside(c.path, c.root), c.inside) << c.path;
}

TEST(Path, ResolveExistingKeepsTheMissingRest) {
  testsupport::TempDir t;
  fs::create_directories(t.Join("real"));
  fs::create_directory_symlink(t.Join("real"), t.Join("link"));
  EXPECT_EQ(ResolveExisting(t.Join("link/new/file")), t.Join("real/new/file"));
  // "x/.." disappears in the first Clean, before links are looked at, so it does not matter that x
  // is missing.
  EXPECT_EQ(ResolveExisting(t.Join("link//new/./x/../file")), t.Join("real/new/file"));
  // No element is expected to exist here, so the path is cut down to ".", which resolves to
  // itself, and the whole rest is joined back.
  EXPECT_EQ(ResolveExisting("no/such/thing/"), "no/such/thing");
}

// A ".." after a link climbs from where the link leads, as the system walks the path; without a
// "..", the path is only cleaned.
TEST(Path, PhysicalClimbsFromWhereALinkLeads) {
  testsupport::TempDir t;
  // Paths with ".." come back fully resolved, so they are compared with the resolved root. The one
  // case without ".." wants the plain t.Join form.
  const std::string root = EvalSymlinks(t.path()).value_or(t.path());
  fs::create_directories(t.Join("vault/objects/info"));
  fs::create_directories(t.Join("clone/objects"));
  fs::create_directory_symlink(t.Join("vault/objects/info"), t.Join("clone/objects/abs"));
  // Read from clone/objects, the target climbs two levels to the temporary folder, so both links
  // lead to the same place.
  fs::create_directory_symlink("../../vault/objects/info", t.Join("clone/objects/rel"));
  struct Case {
    std::string path, want;
  } const cases[] = {
      {t.Join("clone/objects/abs/.."), root + "/vault/objects"},
      {t.Join("clone/objects/rel/../"), root + "/vault/objects"},
      {t.Join("clone/objects/abs/../../objects/./info"), root + "/vault/objects/info"},
      {t.Join("clone/objects/abs/../missing/x"), root + "/vault/objects/missing/x"},
      {t.Join("clone/objects/missing/../abs"), root + "/clone/objects/abs"},
      {t.Join("clone//objects/./abs"), t.Join("clone/objects/abs")},
      {t.Join("clone/objects/../objects"), root + "/clone/objects"},
  };
  // In "clone/objects/missing/../abs" nothing resolves until the head is clone/objects. By then
  // the rest has been joined to "abs", which is added as text, so that link is not followed.
  for (const Case& c : cases) EXPECT_EQ(Physical(c.path), c.want) << c.path;
}

}  // namespace
}  // namespace kavro::base::path
