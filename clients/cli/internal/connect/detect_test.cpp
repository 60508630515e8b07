/*
 * Checks which AI clients are reported as installed, on what evidence, and which kavro commands a
 * configuration file is found to call. The fixture lays out folders and small files in a temporary
 * directory, and its tests hand those paths to Detect through DetectOptions, then compare the
 * evidence lists element by element, so order counts. The path helpers and KavroCommands are pure
 * table tests over literal arguments and need no files.
 */
#include "connect/detect.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "testsupport/tempdir.h"

namespace kavro::connect {
namespace {

// Vectors compare element by element, so a reordered search list fails here even when it holds the
// same folders.
TEST(DetectDirs, SystemFoldersInTheirOrder) {
  EXPECT_EQ(SystemAppDirs(""), std::vector<std::string>{"/Applications"});
  EXPECT_EQ(SystemAppDirs("/home/u"),
            (std::vector<std::string>{"/Applications", "/home/u/Applications"}));
  EXPECT_EQ(SystemBinDirs("", ""),
            (std::vector<std::string>{"/opt/homebrew/bin", "/usr/local/bin"}));
  // "/a::/b" splits at the colons into "/a", "" and "/b", and the empty element stays in the list.
  // Skipping it is left to Detect, which FindsEachClientByItsEvidenceInOrder checks. The listed
  // folders come first, those under the home next, the fixed ones last.
  EXPECT_EQ(
      SystemBinDirs("/home/u", "/a::/b"),
      (std::vector<std::string>{"/a", "", "/b", "/home/u/.local/bin", "/home/u/.claude/local",
                                "/home/u/.npm-global/bin", "/home/u/.bun/bin", "/home/u/.volta/bin",
                                "/opt/homebrew/bin", "/usr/local/bin"}));
}

// darwin builds on home, windows on app_data alone, and the other two systems on home/.config.
// Without its base the result is empty, not a path starting at the root: windows with home
// "/home/u" and no app_data gives "".
TEST(DesktopConfigPath, DependsOnTheSystem) {
  struct Case {
    std::string goos, home, app_data, want;
  } cases[] = {
      {"darwin", "/Users/u", "",
       "/Users/u/Library/Application Support/Claude/claude_desktop_config.json"},
      {"darwin", "", "", ""},
      {"windows", "/home/u", "C:/Users/u/AppData/Roaming",
       "C:/Users/u/AppData/Roaming/Claude/claude_desktop_config.json"},
      {"windows", "/home/u", "", ""},
      {"linux", "/home/u", "x", "/home/u/.config/Claude/claude_desktop_config.json"},
      {"freebsd", "/home/u", "", "/home/u/.config/Claude/claude_desktop_config.json"},
      {"linux", "", "x", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DesktopConfigPath({.goos = c.goos, .home = c.home, .app_data = c.app_data}), c.want)
        << c.goos << " " << c.home;
  }
}

// Each test runs on its own fixture object and so on its own tmp_, which keeps one test's files
// out of another's evidence.
class DetectTest : public ::testing::Test {
 protected:
  // The same script text goes into every file, .claude.json included, so these tests also show
  // that presence alone makes a file evidence.
  std::string Touch(std::string_view rel) { return tmp_.Write(rel, "#!/bin/sh\n"); }
  // Missing parents are created too, so "home/.config/Claude" needs no earlier call for
  // "home/.config".
  std::string Dir(std::string_view rel) {
    std::string path = tmp_.Join(rel);
    std::filesystem::create_directories(path);
    return path;
  }
  // Returns a copy, since the list from Detect ends with the loop. A client without a report marks
  // the test failed and yields an empty Found, so the caller's own checks still run.
  Found For(const DetectOptions& o, std::string_view client) {
    for (Found& f : Detect(o)) {
      if (f.client == client) return f;
    }
    ADD_FAILURE() << "no report for " << client;
    return {};
  }

  testsupport::TempDir tmp_;
};

// Listing each folder twice with an empty name between shows three rules: an empty folder adds
// nothing, a bundle is reported once per listing, and an executable once however often its folder
// is listed.
TEST_F(DetectTest, FindsEachClientByItsEvidenceInOrder) {
  const std::string home = Dir("home");
  Touch("home/.claude.json");
  Dir("home/.claude");
  const std::string bin = Dir("bin");
  Touch("bin/claude");
  Touch("bin/codex");
  const std::string apps = Dir("apps");
  Dir("apps/Claude.app");
  Dir("apps/Codex.app");
  Dir("home/.config/Claude");
  Dir("home/.codex");
  const DetectOptions o{.goos = "linux",
                        .home = home,
                        .codex_home = home + "/.codex",
                        .app_dirs = {apps, "", apps},
                        .bin_dirs = {bin, "", bin}};
  std::vector<Found> all = Detect(o);
  // Must be an ASSERT, because the indexing below would read past the end of a shorter list.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].client, "claude-code");
  EXPECT_EQ(all[0].name, "Claude Code");
  EXPECT_EQ(all[0].evidence,
            (std::vector<std::string>{home + "/.claude.json", home + "/.claude", bin + "/claude"}));
  EXPECT_EQ(all[1].client, "claude-desktop");
  EXPECT_EQ(all[1].evidence, (std::vector<std::string>{apps + "/Claude.app", apps + "/Claude.app",
                                                       home + "/.config/Claude"}));
  EXPECT_EQ(all[2].client, "codex");
  EXPECT_EQ(all[2].evidence, (std::vector<std::string>{home + "/.codex", bin + "/codex",
                                                       apps + "/Codex.app", apps + "/Codex.app"}));
  for (const Found& f : all) EXPECT_TRUE(f.found);
}

// Both "codex" and "codex.cmd" exist, and only the second may count: a bare name is no evidence
// when goos is "windows".
TEST_F(DetectTest, WindowsLooksForExeAndCmdOnly) {
  const std::string bin = Dir("bin");
  Touch("bin/codex");
  Touch("bin/codex.cmd");
  Found codex = For({.goos = "windows", .bin_dirs = {bin}}, "codex");
  EXPECT_EQ(codex.evidence, std::vector<std::string>{bin + "/codex.cmd"});
}

// With no home the desktop path is empty, and it must not turn into evidence for all[1], the
// desktop client.
TEST_F(DetectTest, WithoutAHomeOnlyExecutablesAndBundlesCount) {
  const std::string bin = Dir("bin");
  Touch("bin/claude");
  for (const char* goos : {"darwin", "linux"}) {
    const DetectOptions o{.goos = goos, .bin_dirs = {bin}};
    EXPECT_EQ(DesktopConfigPath(o), "");
    std::vector<Found> all = Detect(o);
    EXPECT_EQ(all[0].evidence, std::vector<std::string>{bin + "/claude"});
    EXPECT_FALSE(all[1].found);
    EXPECT_TRUE(all[1].evidence.empty());
    EXPECT_FALSE(all[2].found);
  }
}

// The evidence names the link in bin, not the file it leads to. The codex link points at
// "nowhere", which is never created, so detection has to follow links to reject it.
TEST_F(DetectTest, ALinkedExecutableCountsAndAMissingTargetDoesNot) {
  const std::string bin = Dir("bin");
  const std::string real = Touch("opt/claude-1.0/claude");
  ASSERT_EQ(::symlink(real.c_str(), (bin + "/claude").c_str()), 0);
  ASSERT_EQ(::symlink((bin + "/nowhere").c_str(), (bin + "/codex").c_str()), 0);
  const DetectOptions o{.goos = "linux", .bin_dirs = {bin}};
  EXPECT_EQ(For(o, "claude-code").evidence, std::vector<std::string>{bin + "/claude"});
  EXPECT_FALSE(For(o, "codex").found);
}

// Comparing the dumped text fixes the member order as well as the absence of "evidence" when the
// list is empty.
TEST(FoundJSON, LeavesOutEmptyEvidence) {
  Found none{.client = "codex", .name = "Codex"};
  EXPECT_EQ(none.ToJSON().dump(), R"({"client":"codex","name":"Codex","found":false})");
  Found some{.client = "codex", .name = "Codex", .found = true, .evidence = {"/x"}};
  EXPECT_EQ(some.ToJSON().dump(),
            R"({"client":"codex","name":"Codex","found":true,"evidence":["/x"]})");
}

// Input that does not parse, or a kind without commands such as agents-md, gives an empty list and
// no error.
TEST(KavroCommands, ListsTheProgramsCommandsAFileCalls) {
  struct Case {
    const char* name;
    std::string kind, bytes;
    std::vector<std::string> want;
  } cases[] = {
      {"own MCP entry",
       "claude-mcp",
       R"({"mcpServers": {"kavro": {"command": "/opt/kavro", "args": ["mcp", "serve"]}}})",
       {"/opt/kavro"}},
      {"desktop entry",
       "desktop-mcp",
       R"({"mcpServers": {"kavro": {"command": "kavro", "args": ["mcp", "serve", "--client", "claude-desktop"]}}})",
       {"kavro"}},
      {"another program under the name",
       "claude-mcp",
       R"({"mcpServers": {"kavro": {"command": "node", "args": ["mcp", "serve"]}}})",
       {}},
      {"other arguments",
       "claude-mcp",
       R"({"mcpServers": {"kavro": {"command": "kavro", "args": ["serve"]}}})",
       {}},
      {"blank file", "claude-mcp", "  ", {}},
      {"not JSON", "claude-mcp", "{", {}},
      {"codex table",
       "codex-config",
       "[mcp_servers.kavro]\ncommand = \"/usr/bin/kavro\"\n",
       {"/usr/bin/kavro"}},
      {"codex foreign", "codex-config", "[mcp_servers.kavro]\ncommand = \"node\"\n", {}},
      {"codex not TOML", "codex-config", "[x", {}},
      {"same hook under two events",
       "claude-settings",
       R"({"hooks": {"A": [{"hooks": [{"command": "\"/my dir/kavro\" hook a b"}]}],
                     "B": [{"hooks": [{"command": "'/my dir/kavro' hook c d"},
                                      {"command": "/bin/kavro hook e f"}]}]}})",
       {"/my dir/kavro", "/bin/kavro"}},
      {"hooks of other tools",
       "codex-hooks",
       R"({"hooks": {"A": [{"hooks": [{"command": "kavro hook a"}, {"command": 1}, "x"]}], "B": 2}})",
       {}},
      {"agents-md", "agents-md", "<!-- kavro:memory:start -->", {}},
  };
  // In the two-event case the double-quoted and the single-quoted command both unquote to /my
  // dir/kavro, which is listed once, ahead of /bin/kavro. "kavro hook a" has three words and is
  // not counted.
  for (const Case& c : cases) {
    EXPECT_EQ(KavroCommands(c.kind, c.bytes), c.want) << c.name;
  }
}

}  // namespace
}  // namespace kavro::connect
