// The project's README as a new user follows it: every fenced sh block runs, in order, in one
// shell on a fresh home folder, with the built program installed by the README's own install step
// and the fake server started by its try-it step; every command it names in the text exists.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>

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
  EXPECT_THAT(ran->out, HasSubstr("Imported notes: 5 into space personal"));
  EXPECT_THAT(ran->out, HasSubstr("Sent to the server: import "));
  // The installed program is what the project's MCP entry starts, never a build folder's path.
  EXPECT_THAT(ran->out, HasSubstr("+      \"command\": \"kavro\",\n"));
  // The trial leaves nothing behind.
  EXPECT_TRUE(fs::is_empty(tmp_.Join("tmp")));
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
