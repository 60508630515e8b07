/*
 * Checks how a session's write and read spaces are chosen, and the reading of the config file that
 * feeds the choice. Config text goes through a real file in a temporary folder, while bindings are
 * handed to Resolve as plain vectors. The table rows compare whole structs, so they also pin the
 * reason, the detail and the order of candidates. The later tests cover the fallback to the
 * working folder, the untouched input and the JSON text.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cache/cache.h"
#include "startctx/startctx.h"
#include "testsupport/tempdir.h"

namespace kavro::startctx {
namespace {

using Strings = std::vector<std::string>;

// A value counts only when it is complete on its line, so the array spread over three lines leaves
// found false. A list is split at commas before its quotes are looked at: the quoted a,b gives two
// elements, each keeping the one quote it has.
TEST(ReadRepoConfig, TopLevelKeys) {
  struct Case {
    const char* name;
    std::string file;
    RepoConfig want;
  };
  // 70003 bytes with the line feed. Though it is a comment, reading stops at it: the space set
  // before it stays and the read list after it is not seen.
  const std::string long_line = "# " + std::string(70000, 'x') + "\n";
  const Case cases[] = {
      {"quoted with comment", "space = \"team\" # where notes go\n", {"team", {}, true}},
      {"bare word with comment", "space = team # where notes go\n", {"team", {}, true}},
      {"single quotes take no escapes", "space = 'a\\tb'\n", {"a\\tb", {}, true}},
      {"unknown escape keeps the quotes", "space = \"a\\qb\"\n", {"\"a\\qb\"", {}, true}},
      {"escapes resolved", "space = \"caf\\u00e9\\x21\"\n", {"café!", {}, true}},
      {"text after the closing quote dropped", "space = \"x\" trailing\n", {"x", {}, true}},
      {"read list", "read = [\"a\", 'b', c, \"\" ] # two\n", {"", {"a", "b", "c"}, true}},
      {"comma splits a quoted element", "read = [\"a,b\"]\n", {"", {"\"a", "b\""}, true}},
      {"array over several lines gives nothing", "read = [\n  \"a\",\n]\n", {"", {}, false}},
      {"table ends the keys", "read = [\"r\"]\n[other]\nspace = \"x\"\n", {"", {"r"}, true}},
      {"later assignment wins", "space = \"a\"\nspace = \"b\"\n", {"b", {}, true}},
      {"crlf and comments", "# space = \"no\"\r\n\r\n  space = \"yes\"  \r\n", {"yes", {}, true}},
      {"key is lower case exactly", "Space = \"x\"\nspaces = \"y\"\n", {"", {}, false}},
      {"no line break at the end", "space = \"last\"", {"last", {}, true}},
      {"long line ends the reading",
       "space = \"a\"\n" + long_line + "read = [\"b\"]\n",
       {"a", {}, true}},
      {"empty file", "", {"", {}, false}},
  };
  for (const Case& tc : cases) {
    testsupport::TempDir dir;
    dir.Write(".kavro/config.toml", tc.file);
    EXPECT_EQ(ReadRepoConfig(dir.path()), tc.want) << tc.name;
  }
}

// All three cases equal a default RepoConfig, found false included, so a caller cannot tell them
// apart from the result.
TEST(ReadRepoConfig, MissingRootOrFileGivesNothing) {
  testsupport::TempDir dir;
  EXPECT_EQ(ReadRepoConfig(""), RepoConfig{});
  EXPECT_EQ(ReadRepoConfig(dir.path()), RepoConfig{});
  // A folder in place of the file cannot be read.
  dir.Write(".kavro/config.toml/x", "space = \"x\"\n");
  EXPECT_EQ(ReadRepoConfig(dir.path()), RepoConfig{});
}

// Leaving out the candidates makes an undisputed binding. With them, the space given here is not
// chosen, even when it stands first among them.
cache::Binding Remote(std::string key, std::string space, Strings candidates = {}) {
  return {"remote", std::move(key), std::move(space), std::move(candidates)};
}
cache::Binding Folder(std::string key, std::string space, Strings candidates = {}) {
  return {"folder", std::move(key), std::move(space), std::move(candidates)};
}

// The rows follow the order of precedence: override, config space, first remote, remaining
// remotes, folder, then personal. A dispute makes personal the write space, but the disputed
// spaces are still read: with r1 unbound, r2 bound to alpha and r3 to zeta, the read list is
// alpha, zeta, personal.
TEST(Resolve, Table) {
  struct Case {
    const char* name;
    std::string dir;
    Strings remotes;
    std::string space;
    // Unset leaves the request's root empty, and Resolve then looks under dir, so such a row
    // counts on there being no config file at that path on the machine.
    std::optional<std::string> config;
    // For remotes the request's order decides, not this one: r3 listed before r2 with the same
    // space still gives r2 as the detail. Of two bindings with one remote key the last wins; of
    // folder keys of equal length, the first.
    std::vector<cache::Binding> bindings;
    // The detail stays empty when a dispute spans several remotes, and holds the key when a single
    // binding is disputed.
    Resolution want;
  };
  // Folder keys are matched against this path. /home/u/src/ap is a prefix but stops inside a name,
  // so it does not match; /home/U/Src with 11 characters beats /HOME/u with 7, and the detail
  // keeps the key's own spelling.
  const std::string app = "/home/u/src/app";
  const std::string r1 = "github.com/acme/app";
  const std::string r2 = "gitlab.com/acme/app";
  const std::string r3 = "git.acme.dev/app";
  // Outside a dispute the read list is the write space, the config's list, then personal, without
  // blanks or repeats: over with docs, over and an empty entry gives over, docs, personal.
  const Case cases[] = {
      {"nothing decides",
       app,
       {},
       "",
       std::nullopt,
       {},
       {"personal", {"personal"}, "default", "", {}}},
      {"override beats the configuration, whose read list still counts",
       app,
       {r1},
       "over",
       "space = \"cfg\"\nread = [\"docs\", \"over\", \"\"]\n",
       {Remote(r1, "acme/app")},
       {"over", {"over", "docs", "personal"}, "env", "KAVRO_SPACE", {}}},
      {"configuration space",
       app,
       {r1},
       "",
       "space = \"cfg\"\n",
       {Remote(r1, "acme/app")},
       {"cfg", {"cfg", "personal"}, "config", ".kavro/config.toml", {}}},
      {"configuration with only read",
       app,
       {r1},
       "",
       "read = [\"docs\", \"personal\"]\n",
       {Remote(r1, "acme/app")},
       {"acme/app", {"acme/app", "docs", "personal"}, "remote", r1, {}}},
      {"first remote decides",
       app,
       {r1, r2},
       "",
       std::nullopt,
       {Remote(r1, "one"), Remote(r2, "two")},
       {"one", {"one", "personal"}, "remote", r1, {}}},
      {"only the second remote bound",
       app,
       {r1, r2},
       "",
       std::nullopt,
       {Remote(r2, "two")},
       {"two", {"two", "personal"}, "remote", r2, {}}},
      {"second and third bound to different spaces",
       app,
       {r1, r2, r3},
       "",
       std::nullopt,
       {Remote(r3, "zeta"), Remote(r2, "alpha")},
       {"personal", {"alpha", "zeta", "personal"}, "ambiguous", "", {"alpha", "zeta"}}},
      {"second and third bound to one space",
       app,
       {r1, r2, r3},
       "",
       std::nullopt,
       {Remote(r3, "same"), Remote(r2, "same")},
       {"same", {"same", "personal"}, "remote", r2, {}}},
      {"first remote with candidates",
       app,
       {r1, r2},
       "",
       std::nullopt,
       {Remote(r1, "b", {"b", "a"}), Remote(r2, "two")},
       {"personal", {"a", "b", "personal"}, "ambiguous", r1, {"a", "b"}}},
      {"later remote with candidates joins the others",
       app,
       {r1, r2, r3},
       "",
       std::nullopt,
       {Remote(r2, "x", {"x", "personal"}), Remote(r3, "y")},
       {"personal", {"personal", "x", "y"}, "ambiguous", "", {"personal", "x", "y"}}},
      {"later binding of one key replaces the earlier",
       app,
       {r1},
       "",
       std::nullopt,
       {Remote(r1, "old"), Remote(r1, "new")},
       {"new", {"new", "personal"}, "remote", r1, {}}},
      {"remote beats folder",
       app,
       {r1},
       "",
       std::nullopt,
       {Folder(app, "f"), Remote(r1, "r")},
       {"r", {"r", "personal"}, "remote", r1, {}}},
      {"unbound remote falls to the folder",
       app,
       {r1},
       "",
       std::nullopt,
       {Folder("/home/u", "f"), Remote(r2, "r"), {"repo", r1, "bad", {}}},
       {"f", {"f", "personal"}, "folder", "/home/u", {}}},
      {"longer folder key wins whatever the case",
       app,
       {},
       "",
       std::nullopt,
       {Folder("/HOME/u", "short"), Folder("/home/U/Src", "long")},
       {"long", {"long", "personal"}, "folder", "/home/U/Src", {}}},
      {"equally long keys: the first wins",
       app,
       {},
       "",
       std::nullopt,
       {Folder("/home/u/src", "a"), Folder("/HOME/U/SRC", "b")},
       {"a", {"a", "personal"}, "folder", "/home/u/src", {}}},
      {"key with trailing slash misses the folder itself",
       app,
       {},
       "",
       std::nullopt,
       {Folder(app + "/", "x")},
       {"personal", {"personal"}, "default", "", {}}},
      {"key with trailing slash matches a subfolder",
       app + "/sub",
       {},
       "",
       std::nullopt,
       {Folder(app + "//", "x")},
       {"x", {"x", "personal"}, "folder", app + "//", {}}},
      {"sibling folder with the same beginning",
       app,
       {},
       "",
       std::nullopt,
       {Folder("/home/u/src/ap", "x")},
       {"personal", {"personal"}, "default", "", {}}},
      {"root key matches every folder",
       app,
       {},
       "",
       std::nullopt,
       {Folder("/", "all")},
       {"all", {"all", "personal"}, "folder", "/", {}}},
      {"folder with candidates",
       app,
       {},
       "",
       std::nullopt,
       {Folder("/home/u", "q", {"q", "p"})},
       {"personal", {"p", "q", "personal"}, "ambiguous", "/home/u", {"p", "q"}}},
  };
  for (const Case& tc : cases) {
    testsupport::TempDir root;
    Request req;
    req.dir = tc.dir;
    req.remotes = tc.remotes;
    req.space = tc.space;
    if (tc.config) {
      root.Write(".kavro/config.toml", *tc.config);
      req.root = root.path();
    }
    EXPECT_EQ(Resolve(req, tc.bindings), tc.want) << tc.name;
  }
}

TEST(Resolve, ConfigurationAtTheFolderOutsideARepository) {
  testsupport::TempDir dir;
  dir.Write(".kavro/config.toml", "space = \"here\"\n");
  Request req;
  req.dir = dir.path();
  EXPECT_EQ(Resolve(req, {}).write, "here");
  // Nothing is written at this path. A root that is set replaces dir as the place to look, even
  // when it holds no config.
  req.root = dir.Join("elsewhere");
  EXPECT_EQ(Resolve(req, {}).write, "personal");
}

// The result is sorted but the caller's bindings must keep their order, so the sorting has to be
// done on a copy.
TEST(Resolve, CandidatesOfTheBindingAreNotReordered) {
  const std::vector<cache::Binding> bindings{Remote("r", "b", {"b", "a"})};
  Request req;
  req.remotes = {"r"};
  // The parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(Resolve(req, bindings).candidates, (Strings{"a", "b"}));
  EXPECT_EQ(bindings[0].candidates, (Strings{"b", "a"}));
}

TEST(Resolve, JSONForm) {
  auto full = base::json::Marshal(
      ToJSON(Resolution{"personal", {"a", "b", "personal"}, "ambiguous", "k", {"a", "b"}}));
  ASSERT_TRUE(full);
  // The exact text is compared, so the order of the keys counts too.
  EXPECT_EQ(*full, R"({"write":"personal","read":["a","b","personal"],"reason":"ambiguous",)"
                   R"("detail":"k","candidates":["a","b"]})");
  // An empty detail and an empty candidates list take their keys out of the object altogether.
  auto bare = base::json::Marshal(ToJSON(Resolution{"personal", {"personal"}, "default", "", {}}));
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, R"({"write":"personal","read":["personal"],"reason":"default"})");
}

}  // namespace
}  // namespace kavro::startctx
