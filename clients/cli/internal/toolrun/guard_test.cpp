/*
 * Checks which paths a tool call's JSON arguments name and when the guard refuses the call over
 * them, without running a tool. The first test passes plain strings to ArgPaths and Folders and
 * needs no files. The others share a fixture that builds folders, symbolic links and a git
 * configuration in a temporary directory, because GuardArgs follows links and reads remotes there.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "toolrun/toolrun.h"
#include "testsupport/tempdir.h"

namespace kavro::toolrun {
namespace {

using testsupport::TempDir;

// The session folder is "/s" throughout: "docs/a.png" becomes "/s/docs/a.png", "app/" becomes
// "/s/app", and the absolute "/abs/../b.txt" is only cleaned. A member of the wrong type counts as
// missing, so the number 7 drops out of the remotes while its neighbours stay, and text that is
// not JSON yields empty paths, not an error.
TEST(ArgPaths, OnlyThePathToolsNamePaths) {
  struct Case {
    std::string_view tool, args;
    std::string_view path, cwd;
    std::vector<std::string> remotes;
  } cases[] = {
      {"attachment_add", R"({"path":"docs/a.png","cwd":"/ignored"})", "/s/docs/a.png", "", {}},
      {"attachment_add", R"({"path":"/abs/../b.txt"})", "/b.txt", "", {}},
      {"project_create",
       R"({"cwd":"app/","git_remotes":["git@x:o/r.git",7,"b"]})",
       "",
       "/s/app",
       {"git@x:o/r.git", "b"}},
      {"memory_context", R"({"git_remotes":["https://x/o/r"]})", "", "", {"https://x/o/r"}},
      {"project_for_folder", R"({"cwd":"."} trailing)", "", "/s", {}},
      {"project_link_folder", R"({"cwd":5,"git_remotes":"x"})", "", "", {}},
      {"project_link_folder", "not json", "", "", {}},
      {"project_link_folder", "", "", "", {}},
      {"memory_write", R"({"cwd":"/p","path":"/p/x","git_remotes":["a"]})", "", "", {}},
  };
  for (const Case& tc : cases) {
    const CallPaths p = ArgPaths(tc.tool, tc.args, "/s");
    EXPECT_EQ(p.path, tc.path) << tc.tool << " " << tc.args;
    EXPECT_EQ(p.cwd, tc.cwd) << tc.tool << " " << tc.args;
    EXPECT_EQ(p.git_remotes, tc.remotes) << tc.tool << " " << tc.args;
  }

  // A file contributes its parent, here "/a/b", after the session folder and cwd; comparing
  // vectors makes that order part of the check.
  const CallPaths both{.path = "/a/b/f.txt", .cwd = "/c"};
  EXPECT_EQ(both.Folders("/s"), (std::vector<std::string>{"/s", "/c", "/a/b"}));
  EXPECT_EQ(both.Folders(""), (std::vector<std::string>{"/c", "/a/b"}));
  EXPECT_EQ(CallPaths{}.Folders(""), std::vector<std::string>{});
}

// Already in normalised form, without scheme, user or ".git"; the remote URLs in the tests differ
// from it in form or letter case.
constexpr std::string_view kSecretRemote = "forge.example/acme/secret";

// A protected folder, a repository whose remote is protected, an open folder with links into
// both, and a set of rules as the home folder's config.toml would give them.
class GuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    t_.Write("prot/sub/f.txt", "x");
    t_.Write("repo/.git/HEAD", "ref: refs/heads/main\n");
    t_.Write("repo/.git/config",
             "[remote \"origin\"]\n\turl = git@forge.example:acme/secret.git\n");
    t_.Write("repo/sub/f.txt", "x");
    t_.Write("open/f.txt", "x");
    // The links lead below the protected roots, so a check has to look upwards from the target to
    // find the rule's folder or the .git folder. A link that cannot be made ends SetUp, and
    // GoogleTest then skips the test body.
    ASSERT_EQ(symlink(t_.Join("prot/sub").c_str(), t_.Join("open/to-prot").c_str()), 0);
    ASSERT_EQ(symlink(t_.Join("repo/sub").c_str(), t_.Join("open/to-repo").c_str()), 0);
    ASSERT_EQ(symlink(t_.Join("repo/sub/f.txt").c_str(), t_.Join("open/file-link").c_str()), 0);
    // No path rule covers repo, so a refusal there can come only from its remote.
    set_.local = {{.path = t_.Join("prot"), .source = "local"},
                  {.remote = std::string(kSecretRemote), .source = "local"}};
  }

  TempDir t_;
  protected_::Set set_;
};

TEST_F(GuardTest, FoldersFilesAndRemotesAreCheckedAsNamedAndWhereLinksLead) {
  const std::string open = t_.Join("open");
  struct Case {
    std::string tool, args;
    std::string refused_path;  // empty: the call passes
    std::string_view reason;   // "path" or "remote"
  } cases[] = {
      {"project_create", R"({"cwd":"../prot/sub"})", t_.Join("prot/sub"), "path"},
      {"project_create", R"({"cwd":"."})", "", ""},
      {"memory_context", R"({"git_remotes":["https://forge.example/Acme/secret"]})",
       "https://forge.example/Acme/secret", "remote"},
      {"memory_context", R"({"git_remotes":["https://forge.example/acme/open"]})", "", ""},
      {"attachment_add", R"({"path":")" + t_.Join("repo/sub/f.txt") + R"("})",
       t_.Join("repo/sub/f.txt"), "remote"},
      {"attachment_add", R"({"path":"f.txt"})", "", ""},
      {"project_link_folder", R"({"cwd":"to-prot"})", t_.Join("open/to-prot"), "path"},
      // Links from an open folder into the protected repository: the folder as named has no
      // repository around it; where the link leads has.
      {"project_for_folder", R"({"cwd":"to-repo"})", t_.Join("repo/sub"), "remote"},
      {"attachment_add", R"({"path":"to-repo/f.txt"})", t_.Join("repo/sub/f.txt"), "remote"},
      {"attachment_add", R"({"path":"file-link"})", t_.Join("repo/sub/f.txt"), "remote"},
      // What follows the first value cannot hide a path that the tool would read.
      {"project_create", R"({"cwd":"../prot"} {"cwd":"."})", t_.Join("prot"), "path"},
      {"memory_write", R"({"cwd":"../prot"})", "", ""},
  };
  for (const Case& tc : cases) {
    std::optional<Problem> p = GuardArgs(nullptr, "", tc.tool, tc.args, open, set_);
    if (tc.refused_path.empty()) {
      EXPECT_EQ(p, std::nullopt) << tc.tool << " " << tc.args;
      continue;
    }
    // Fatal because *p is read below; a failure also ends the loop, leaving later cases unchecked.
    ASSERT_TRUE(p.has_value()) << tc.tool << " " << tc.args;
    // The hint names the rule that matched, "path" the place refused: for "../prot/sub" these are
    // prot and prot/sub.
    const std::string rule = tc.reason == "path" ? t_.Join("prot") : std::string(kSecretRemote);
    // Comparing whole encoded documents also catches a missing or additional member; Marshal sorts
    // the names, so their order here does not matter.
    EXPECT_EQ(*Marshal(*p),
              *Marshal({{"type", "about:blank"},
                        {"title", "Protected folder"},
                        {"status", 403},
                        {"code", "folder_protected"},
                        {"hint", "This folder is protected in Kavro (" + rule +
                                     ", config.toml): memory is neither read nor written here."},
                        {"path", tc.refused_path}}))
        << tc.tool << " " << tc.args;
  }
}

TEST_F(GuardTest, KnownFactsStandInForTheNamedFolderOnly) {
  const std::string open = t_.Join("open");
  gitinfo::Info secret;
  secret.remotes = {{"origin", "git@forge.example:acme/secret.git", std::string(kSecretRemote)}};
  gitinfo::Info none;
  // The caller read the open folder as the protected repository: refused on its word.
  auto known = gitinfo::WithKnown(nullptr, {{open, secret}});
  // The fixture puts no repository around the open folder, so only the supplied facts can cause
  // this refusal.
  EXPECT_TRUE(GuardArgs(known, "", "project_create", R"({"cwd":"."})", open, set_).has_value());
  // Facts of a link's own path saying "no repository" do not cover where the link leads.
  known = gitinfo::WithKnown(nullptr, {{t_.Join("open/to-repo"), none}});
  EXPECT_TRUE(
      GuardArgs(known, "", "project_create", R"({"cwd":"to-repo"})", open, set_).has_value());
}

TEST_F(GuardTest, UnreadableRulesRefuseEveryPathToolButNoOtherTool) {
  // The rules from SetUp stay in the set, but none matches the open folder, so the refusal below
  // stems from the error alone.
  set_.local_err = base::Error("config.toml: bad");
  std::optional<Problem> p =
      GuardArgs(nullptr, "", "project_create", R"({"cwd":"."})", t_.Join("open"), set_);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ((*p)["hint"],
            "Kavro's config.toml cannot be read, so every folder counts as protected; fix the "
            "file (kavro doctor).");
  EXPECT_FALSE(p->contains("path"));
  // GuardArgs finds no paths for this tool and returns before it consults the set, so the error is
  // not reached.
  EXPECT_EQ(GuardArgs(nullptr, "", "memory_search", R"({"cwd":"."})", t_.Join("open"), set_),
            std::nullopt);
  // A path tool that names nothing has nothing to check.
  EXPECT_EQ(GuardArgs(nullptr, "", "project_create", "{}", "", set_), std::nullopt);
}

}  // namespace
}  // namespace kavro::toolrun
