/*
 * Checks how the home folder is chosen, the sandbox rules, the socket-path limit and the folder's
 * mode. Env and NoUserHome replace the process environment and the password database, so results
 * do not depend on who runs the tests. Only the test of Ensure creates folders; the others work on
 * path text.
 */
#include "home/home.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "base/path.h"
#include "testsupport/tempdir.h"

namespace kavro::home {
namespace {

// The returned function owns the map, so it can outlive the call; a name that is not in it reads
// as empty, the same as unset.
base::Getenv Env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

// Succeeds with an empty path, which stands for a user without a known home, not for a failed
// lookup.
UserHomeFn NoUserHome() {
  return [] { return base::Result<std::string>(std::string()); };
}

std::string Cwd() {
  char buf[4096];
  return getcwd(buf, sizeof buf) ? buf : "";
}

TEST(Home, DirFromKavroHomeIsAbsoluteAndClean) {
  // HOME is set too, to show that KAVRO_HOME wins over it.
  auto d = Dir(Env({{"KAVRO_HOME", "rel/dir/"}, {"HOME", "/Users/a"}}));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->dir, Cwd() + "/rel/dir");
  EXPECT_TRUE(d->from_env);

  // Cleaned as text: "/x/.." falls away and the double and last slashes go, though none of these
  // folders has to exist.
  auto abs = Dir(Env({{"KAVRO_HOME", "/x/../y//z/"}}));
  ASSERT_TRUE(abs);
  EXPECT_EQ(abs->dir, "/y/z");
}

TEST(Home, DirDefaultsToDotKavroInTheUserHome) {
  auto d = Dir(Env({{"HOME", "/Users/a"}}), NoUserHome());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->dir, "/Users/a/.kavro");
  EXPECT_FALSE(d->from_env);

  // With HOME unset the function is asked, and ".kavro" is added to its answer as it is to HOME.
  auto system = Dir(Env({}), [] { return base::Result<std::string>("/home/sys"); });
  ASSERT_TRUE(system);
  EXPECT_EQ(system->dir, "/home/sys/.kavro");

  auto unknown = Dir(Env({}), NoUserHome());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "home directory is unknown");

  // A failed lookup keeps its own message and does not become "home directory is unknown".
  auto failing = Dir(Env({}), [] { return base::Result<std::string>(base::Fail("no passwd")); });
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().message, "no passwd");
}

TEST(Home, CheckSandboxTable) {
  // The root itself counts as inside, and ".." is worked out before comparing, so /sb/h/../k
  // passes and /sb/../etc does not. /sbx shares letters with /sb but is a different folder, and
  // the root "/" holds any absolute path.
  struct Case {
    std::map<std::string, std::string> env;
    const char* want;  // "" for success
  } cases[] = {
      {{}, ""},
      {{{"KAVRO_SANDBOX", "/sb"}, {"HOME", "/sb/home"}, {"KAVRO_HOME", "/sb/home/.kavro"}}, ""},
      {{{"KAVRO_SANDBOX", "/sb"}, {"HOME", "/sb"}, {"KAVRO_HOME", "/sb/k"}}, ""},
      {{{"KAVRO_SANDBOX", "/sb/"}, {"HOME", "/sb/./h"}, {"KAVRO_HOME", "/sb/h/../k"}}, ""},
      {{{"KAVRO_SANDBOX", "/sb"}, {"HOME", "/sb/home"}},
       "KAVRO_SANDBOX is set, but KAVRO_HOME is empty: a sandbox run needs its own KAVRO_HOME "
       "inside /sb"},
      {{{"KAVRO_SANDBOX", "/sb"}, {"KAVRO_HOME", "/sb/k"}},
       "KAVRO_SANDBOX is set, but HOME is empty: a sandbox run needs its own HOME inside /sb"},
      {{{"KAVRO_SANDBOX", "/sb"}, {"HOME", "/sb/../etc"}, {"KAVRO_HOME", "/sb/k"}},
       "HOME=/sb/../etc is outside the sandbox /sb (KAVRO_SANDBOX)"},
      {{{"KAVRO_SANDBOX", "/sb"}, {"HOME", "/sbx"}, {"KAVRO_HOME", "/sb/k"}},
       "HOME=/sbx is outside the sandbox /sb (KAVRO_SANDBOX)"},
      {{{"KAVRO_SANDBOX", "/sb"}, {"HOME", "/sb/h"}, {"KAVRO_HOME", "sb/k"}},
       "KAVRO_HOME=sb/k is outside the sandbox /sb (KAVRO_SANDBOX)"},
      {{{"KAVRO_SANDBOX", "/"}, {"HOME", "/anything"}, {"KAVRO_HOME", "/x"}}, ""},
  };
  for (const Case& c : cases) {
    auto st = CheckSandbox(Env(c.env));
    if (*c.want == '\0') {
      EXPECT_TRUE(st) << st.error().message;
    } else {
      ASSERT_FALSE(st) << c.want;
      EXPECT_EQ(st.error().message, c.want);
    }
  }
}

TEST(Home, RelativeSandboxIsMadeAbsoluteFirst) {
  std::string cwd = Cwd();
  EXPECT_EQ(Sandbox(Env({{"KAVRO_SANDBOX", "box"}})), cwd + "/box");
  EXPECT_EQ(Sandbox(Env({})), "");
  // HOME and KAVRO_HOME are given in full because the root alone is resolved against the working
  // folder.
  EXPECT_TRUE(CheckSandbox(
      Env({{"KAVRO_SANDBOX", "box"}, {"HOME", cwd + "/box/h"}, {"KAVRO_HOME", cwd + "/box/k"}})));
}

TEST(Home, FileNames) {
  EXPECT_EQ(SocketPath("/h/.kavro"), "/h/.kavro/kavrod.sock");
  EXPECT_EQ(CachePath("/h/.kavro/"), "/h/.kavro/cache.db");
}

TEST(Home, SocketPathLimitIs103Bytes) {
  // "/" + name + "/kavrod.sock": 12 bytes beside the folder name.
  std::string fits = "/" + std::string(103 - 13, 'a');
  // The slash and 90 letters make 91 bytes, and "/kavrod.sock" adds 12: 103, the longest path that
  // passes.
  ASSERT_EQ(SocketPath(fits).size(), 103u);
  EXPECT_TRUE(CheckSocketPath(fits));

  std::string over = fits + "b";
  auto st = CheckSocketPath(over);
  ASSERT_FALSE(st);
  // Points into the error held by st, so st must stay alive while e is read.
  const SocketPathError* e = base::As<SocketPathError>(st.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->len, 104);
  EXPECT_EQ(e->path, SocketPath(over));
  EXPECT_EQ(st.error().message,
            "the daemon socket path is 104 bytes, over the 103-byte limit of "
            "unix sockets: " +
                SocketPath(over) + " (move KAVRO_HOME to a shorter folder)");
}

TEST(Home, EnsureCreatesAPrivateFolderChain) {
  testsupport::TempDir tmp;
  std::string dir = tmp.Join("a/b/.kavro");
  ASSERT_TRUE(Ensure(dir));
  // The second call finds the folder in place and must succeed too.
  ASSERT_TRUE(Ensure(dir));
  struct stat st;
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  // The mask drops the file-type bits, leaving the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace kavro::home
