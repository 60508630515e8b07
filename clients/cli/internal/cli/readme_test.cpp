// The project's README as a new user follows it: every fenced sh block runs, in order, in one
// shell on a fresh home folder, with the built program installed by the README's own install step
// and the fake server started by its try-it step; every command it names in the text exists.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/strings.h"
#include "testsupport/program.h"
#include "testsupport/tempdir.h"

namespace kavro::cli {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

std::string ReadReadme() {
  std::ifstream in(std::string(KAVRO_SOURCE_DIR) + "/README.md");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The bodies of the fenced sh blocks, in order.
std::vector<std::string> ShellBlocks(const std::string& readme) {
  std::vector<std::string> blocks;
  std::string* open = nullptr;
  for (const std::string& line : base::Split(readme, "\n")) {
    if (open == nullptr && line == "```sh") {
      open = &blocks.emplace_back();
    } else if (open != nullptr && line == "```") {
      open = nullptr;
    } else if (open != nullptr) {
      *open += line + "\n";
    }
  }
  return blocks;
}

// The commands the text names in code spans ("kavro service install", "kavro login --server
// URL"), as their words.
std::vector<std::vector<std::string>> NamedCommands(const std::string& readme) {
  static const RE2 span("`(kavro [a-z][^`\\n]*)`");
  std::vector<std::vector<std::string>> commands;
  re2::StringPiece rest(readme);
  std::string found;
  while (RE2::FindAndConsume(&rest, span, &found)) commands.push_back(base::Split(found, " "));
  return commands;
}

void WriteProgram(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
  ::chmod(path.c_str(), 0755);
}

// A checkout holding what the README's blocks use: the example memory folder, and the scripts
// that would build the release programs, standing for them with the programs this build made.
class ReadmeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kavro_ = testsupport::KavroProgram();
    ASSERT_NE(kavro_, "");
    fs::create_directories(tmp_.Join("checkout"));
    fs::create_directories(tmp_.Join("home"));
    fs::create_directories(tmp_.Join("tmp"));
    fs::create_directory_symlink(std::string(KAVRO_SOURCE_DIR) + "/examples",
                                 tmp_.Join("checkout/examples"));
    WriteProgram(tmp_.Join("checkout/scripts/install"),
                 "#!/bin/sh\nset -e\nbin=${1:-$HOME/.local}/bin\nmkdir -p \"$bin\"\ncp '" + kavro_ +
                     "' \"$bin/kavro\"\n");
    WriteProgram(
        tmp_.Join("checkout/scripts/fakeserver"),
        "#!/bin/sh\nexec '" + std::string(KAVRO_TEST_BINARY_DIR) + "/kavro-fakeserver' \"$@\"\n");
  }

  std::string kavro_;
  testsupport::TempDir tmp_;
};

TEST_F(ReadmeTest, EveryShellBlockRunsInOrderOnAFreshHome) {
  const std::vector<std::string> blocks = ShellBlocks(ReadReadme());
  ASSERT_GE(blocks.size(), 5u);
  // What the blocks leave running in the background ends with the shell, also after a failure.
  std::string script = "set -euo pipefail\ntrap 'kill $(jobs -p) 2>/dev/null || true' EXIT\n";
  for (const std::string& block : blocks) script += block;

  const std::string home = tmp_.Join("home");
  base::Command cmd{.argv = {"/bin/bash", "-c", script},
                    .env = {"HOME=" + home, "PATH=" + home + "/.local/bin:/usr/bin:/bin",
                            "LANG=en_US.UTF-8", "TMPDIR=" + tmp_.Join("tmp")},
                    .dir = tmp_.Join("checkout")};
  auto ran = base::RunCommand(cmd, {.timeout = std::chrono::minutes(5)});
  ASSERT_TRUE(ran) << ran.error().message;
  ASSERT_EQ(ran->exit_code, 0) << ran->out << ran->err;

  EXPECT_THAT(ran->out, HasSubstr("Done: signed in as Demo <demo@example.com>."));
  EXPECT_THAT(ran->out, HasSubstr("Done: claude-code is connected."));
  EXPECT_THAT(ran->out, HasSubstr("\"name\":\"memory_search\"\n"));
  EXPECT_THAT(ran->out, HasSubstr("\"name\":\"issue_create\"\n"));
  // An agent's note is written to the account's personal space and found there.
  EXPECT_THAT(ran->out, HasSubstr("\"status\":\"created\",\"space\":\"demo/personal\","
                                  "\"slug\":\"deploys\"\n"));
  EXPECT_THAT(ran->out,
              HasSubstr("\"space\":\"demo/personal\",\"space_id\":\"space-demo-personal\","
                        "\"slug\":\"deploys\"\n"));
  // The private import has a space of its own; the demo account applies the synced import at
  // once, and a search finds both side by side.
  EXPECT_THAT(ran->out, HasSubstr("Imported notes: 5 into space trial"));
  EXPECT_THAT(ran->out, HasSubstr("Imported notes: 5 into space personal"));
  const size_t imported = ran->out.find("Sent to the server: import import-1, status applied");
  ASSERT_NE(imported, std::string::npos);
  EXPECT_THAT(ran->out.substr(imported),
              AllOf(HasSubstr("\ntrial/build  [project, trust=medium]"),
                    HasSubstr("\npersonal/build  [project, trust=medium]")));
  // The installed program is what the project's MCP entry starts, never a build folder's path.
  EXPECT_THAT(ran->out, HasSubstr("+      \"command\": \"kavro\",\n"));
  // Connecting Claude Code for all projects too is only shown, never written.
  EXPECT_THAT(ran->out, HasSubstr("--dry-run: nothing was written."));
  // Uninstalled: signed out, and the program is gone.
  EXPECT_THAT(ran->out, HasSubstr("Signed out: tokens revoked on "));
  EXPECT_FALSE(fs::exists(home + "/.local/bin/kavro"));
  // The trial leaves nothing behind.
  EXPECT_TRUE(fs::is_empty(tmp_.Join("tmp")));
}

// The try-it block's wait for the fake server's URL ends when the server cannot start, its error
// shown, and names no server.
TEST_F(ReadmeTest, TheTrialStopsWaitingForAServerThatEnded) {
  const std::vector<std::string> blocks = ShellBlocks(ReadReadme());
  auto trial = std::find_if(blocks.begin(), blocks.end(), [](const std::string& block) {
    return block.find("scripts/fakeserver --demo") != std::string::npos;
  });
  ASSERT_NE(trial, blocks.end());
  WriteProgram(tmp_.Join("checkout/scripts/fakeserver"),
               "#!/bin/sh\necho 'kavro-fakeserver: listen: address already in use' >&2\nexit 1\n");
  const std::string home = tmp_.Join("home");
  base::Command cmd{.argv = {"/bin/bash", "-c",
                             "set -euo pipefail\n" + *trial + "echo \"url=[$KAVRO_API_URL]\"\n"},
                    .env = {"HOME=" + home, "PATH=/usr/bin:/bin", "TMPDIR=" + tmp_.Join("tmp")},
                    .dir = tmp_.Join("checkout")};
  auto ran = base::RunCommand(cmd, {.timeout = std::chrono::minutes(1)});
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_FALSE(ran->timed_out) << "the wait goes on after the server ended";
  EXPECT_THAT(ran->err, HasSubstr("kavro-fakeserver: listen: address already in use"));
  EXPECT_THAT(ran->out, HasSubstr("url=[]"));
}

// A command named in the text exists: each word that the command above it lists among its
// subcommands is one, and the whole command answers --help.
TEST_F(ReadmeTest, EveryNamedCommandExists) {
  const auto commands = NamedCommands(ReadReadme());
  ASSERT_GE(commands.size(), 10u);
  auto help = [&](const std::vector<std::string>& words) {
    base::Command cmd{.argv = {kavro_}, .env = {"HOME=" + tmp_.Join("home"), "KAVRO_LANG=en"}};
    cmd.argv.insert(cmd.argv.end(), words.begin(), words.end());
    cmd.argv.push_back("--help");
    auto ran = base::RunCommand(cmd);
    EXPECT_TRUE(ran && ran->exit_code == 0) << base::JoinStrings(words, " ");
    return ran ? ran->out : std::string();
  };
  for (const std::vector<std::string>& words : commands) {
    SCOPED_TRACE(base::JoinStrings(words, " "));
    std::vector<std::string> path;
    std::string listing = help(path);
    for (size_t i = 1; i < words.size(); ++i) {
      const bool listed = RE2::PartialMatch(listing, "\\n  " + RE2::QuoteMeta(words[i]) + " +[^ ]");
      if (i == 1) {
        EXPECT_TRUE(listed) << "not a command of kavro: " << words[i];
      }
      if (!listed) break;
      path.push_back(words[i]);
      listing = help(path);
    }
  }
}

// The map of packages names every package folder of today's tree.
TEST(Readme, PackageMapNamesEveryPackage) {
  const std::string readme = ReadReadme();
  const size_t from = readme.find("The packages by subsystem:");
  ASSERT_NE(from, std::string::npos);
  const std::string map = readme.substr(from, readme.find("\n## ", from) - from);
  int packages = 0;
  for (const auto& entry :
       fs::directory_iterator(std::string(KAVRO_SOURCE_DIR) + "/clients/cli/internal")) {
    if (!fs::exists(entry.path() / "CMakeLists.txt")) continue;
    ++packages;
    const std::string name = entry.path().filename().string();
    EXPECT_THAT(map, HasSubstr("`" + name + "`")) << "the package map lacks " << name;
  }
  EXPECT_GE(packages, 49);
}

}  // namespace
}  // namespace kavro::cli
