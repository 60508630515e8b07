// The project's build script as a new user meets it: on a terminal it shows how far a build is,
// elsewhere it is quiet, and a failed build shows its output either way. The build tool is a
// stand-in that prints what the real one prints.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "base/process.h"
#include "testsupport/tempdir.h"

namespace kavro::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

void WriteProgram(const testsupport::TempDir& tmp, const std::string& rel,
                  const std::string& text) {
  fs::create_directories(fs::path(tmp.Join(rel)).parent_path());
  ::chmod(tmp.Write(rel, text).c_str(), 0755);
}

// A checkout with the real build script, its package installer made a no-op and its build
// folder configured, and a `cmake` on PATH that prints the given output and exits with the code.
class BuildScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_.Join("checkout/scripts"));
    fs::copy_file(std::string(KAVRO_SOURCE_DIR) + "/scripts/build-release",
                  tmp_.Join("checkout/scripts/build-release"));
    WriteProgram(tmp_, "checkout/scripts/install-deps", "#!/bin/sh\nexit 0\n");
    tmp_.Write("checkout/build/release/build.ninja", "");
  }

  void BuildTool(const std::string& output, int code) {
    tmp_.Write("tool-output", output);
    WriteProgram(
        tmp_, "bin/cmake",
        "#!/bin/sh\ncat '" + tmp_.Join("tool-output") + "'\nexit " + std::to_string(code) + "\n");
  }

  // Runs the script with standard error (and output) on a terminal, or on pipes; both streams.
  std::string Build(bool terminal) {
    const std::string script = tmp_.Join("checkout/scripts/build-release") + " kavro";
    base::Command cmd{.env = {"PATH=" + tmp_.Join("bin") + ":/usr/bin:/bin", "TERM=xterm"}};
    cmd.argv = terminal ? std::vector<std::string>{"script", "-qec", script, "/dev/null"}
                        : std::vector<std::string>{"/bin/sh", "-c", script};
    auto ran = base::RunCommand(cmd, {.timeout = std::chrono::minutes(1)});
    EXPECT_TRUE(ran) << ran.error().message;
    return ran ? ran->out + ran->err : "";
  }

  testsupport::TempDir tmp_;
};

constexpr char kBuilt[] =
    "[0/2] Re-checking globbed directories...\n"
    "[1/2] Building CXX object clients/cli/cmd/kavro/main.cpp.o\n"
    "[2/2] Linking CXX executable kavro\n";
constexpr char kUpToDate[] = "[0/1] Re-checking globbed directories...\nninja: no work to do.\n";
constexpr char kFailed[] = "[1/2] Building CXX object a.o\nFAILED: a.o\na.cpp:1:1: error: nope\n";

// A terminal sees the step counter on one line and nothing else of a build; elsewhere, and when
// nothing is built, the script is quiet; a failed build shows its output either way.
TEST_F(BuildScriptTest, ATerminalSeesHowFarTheBuildIs) {
  const std::string failed = "a.cpp:1:1: error: nope";
  const std::string said = "kavro: the build failed (its output is above)";
  struct Case {
    const char* name;
    const char* tool_output;
    int tool_code;
    bool terminal;
    std::vector<std::string> shown;  // none: the script prints nothing at all
    std::vector<std::string> hidden;
  } cases[] = {
      {"a build on a terminal",
       kBuilt,
       0,
       true,
       {"[1/2]", "kavro: building [2/2]"},
       {"Linking", "globbed"}},
      {"a build elsewhere", kBuilt, 0, false, {}, {}},
      {"nothing to build on a terminal", kUpToDate, 0, true, {}, {}},
      {"a failed build on a terminal", kFailed, 1, true, {failed, said}, {}},
      {"a failed build elsewhere", kFailed, 1, false, {failed, said}, {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    BuildTool(tc.tool_output, tc.tool_code);
    const std::string out = Build(tc.terminal);
    if (tc.shown.empty()) {
      EXPECT_EQ(out, "");
    }
    for (const std::string& text : tc.shown) EXPECT_THAT(out, HasSubstr(text));
    for (const std::string& text : tc.hidden) EXPECT_THAT(out, Not(HasSubstr(text)));
  }
}

}  // namespace
}  // namespace kavro::cli
