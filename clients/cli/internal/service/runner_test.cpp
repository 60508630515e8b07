/*
 * Checks how command outcomes become results and errors, and which runner the environment selects.
 * The tests that really start a process use only sh, sleep and a missing program, behind
 * allow_in_test_build; the others rely on this binary being a test build, where service manager
 * commands are refused. Environments are passed in as functions, so the choice of runner doesn't
 * depend on the variables of the machine.
 */
#include "service/runner.h"

#include <gtest/gtest.h>

#include <chrono>

#include "testsupport/tempdir.h"

namespace kavro::service {
namespace {

using std::chrono::milliseconds;

// The rows follow the order of preference: standard error wins over standard output, a blank one
// gives way, and with both empty the text still ends in "exit 2: ". In the last row the run error
// hides the code and both outputs.
TEST(CmdResult, FailureNamesTheCommandAndTheBestDetail) {
  struct Case {
    CmdResult result;
    const char* want;
  };
  const Case cases[] = {
      {{" out \n", "\t err \n", 1, std::nullopt}, "launchctl print: exit 1: err"},
      {{"  out\n", " \n", 3, std::nullopt}, "launchctl print: exit 3: out"},
      {{"", "", 2, std::nullopt}, "launchctl print: exit 2: "},
      {{"x", "y", -1, base::Error("start /x: no such file or directory")},
       "launchctl print: start /x: no such file or directory"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.result.Failure("launchctl print").message, c.want);

  // The kind must survive the wrapping, since callers recognise a refusal by kind and not by text.
  base::Error refused = RefusingRunner().Run("launchctl", {"print"}).Failure("launchctl print");
  EXPECT_TRUE(base::Is(refused, kRefused)) << refused.message;
  EXPECT_EQ(refused.message,
            "launchctl print: launchctl and systemctl are never run from a test binary (use "
            "service.Fake)");
}

TEST(ExecRunner, RunsHarmlessProgramsWhenAllowedInATestBuild) {
  ExecRunner runner;
  runner.allow_in_test_build = true;
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    CmdResult want;
    // Whether a run error is expected; its text is not compared, so want leaves its own unset.
    bool run_error;
    // Short only where the time-out is the point: a loaded machine may take longer than that
    // to start a shell.
    milliseconds timeout = std::chrono::seconds(30);
  };
  const Case cases[] = {
      {"exit 3 with both outputs",
       "sh",
       {"-c", "echo out; echo err >&2; exit 3"},
       {"out\n", "err\n", 3, std::nullopt},
       false},
      {"a sleep cut by the time-out",
       "sleep",
       {"30"},
       {"", "", -1, std::nullopt},
       false,
       milliseconds(300)},
      {"a missing program", "kavro-no-such-program", {}, {"", "", -1, std::nullopt}, true},
  };
  for (const Case& c : cases) {
    // One runner serves all rows, so the time-out is set anew for each.
    runner.timeout = c.timeout;
    auto start = std::chrono::steady_clock::now();
    CmdResult got = runner.Run(c.program, c.args);
    EXPECT_EQ(got.out, c.want.out) << c.name;
    EXPECT_EQ(got.err, c.want.err) << c.name;
    EXPECT_EQ(got.code, c.want.code) << c.name;
    EXPECT_EQ(got.run_error.has_value(), c.run_error) << c.name;
    // The bound lies below the 30 s sleep, so that row passes only if the 300 ms time-out really
    // ended the command.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << c.name;
  }
}

// With the default flag the refusal comes before anything is started, so systemctl need not exist
// here.
TEST(ExecRunner, RefusesInATestBuild) {
  CmdResult got = ExecRunner().Run("systemctl", {"--user", "show"});
  ASSERT_TRUE(got.run_error);
  EXPECT_TRUE(base::Is(*got.run_error, kRefused));
  EXPECT_EQ(got.code, -1);
}

TEST(DefaultRunner, ChoosesTheSandboxFakeThenTheTestFakeThenRefuses) {
  testsupport::TempDir tmp;
  auto env = [](std::map<std::string, std::string> vars) {
    // The map is captured by value because the function outlives the call that made it.
    return [vars](const std::string& name) {
      auto it = vars.find(name);
      return it == vars.end() ? std::string() : it->second;
    };
  };
  // Both variables are set, so this also proves that the sandbox takes precedence.
  auto sandbox = DefaultRunner(
      env({{"KAVRO_SANDBOX", tmp.path()}, {"KAVRO_TEST_SERVICE_FAKE", tmp.Join("test.json")}}));
  auto* fake = dynamic_cast<Fake*>(sandbox.get());
  ASSERT_NE(fake, nullptr);
  EXPECT_EQ(fake->state_path(), tmp.Join("service-fake.json"));
  EXPECT_TRUE(fake->spawn());

  auto test_fake = DefaultRunner(env({{"KAVRO_TEST_SERVICE_FAKE", tmp.Join("test.json")}}));
  fake = dynamic_cast<Fake*>(test_fake.get());
  ASSERT_NE(fake, nullptr);
  EXPECT_EQ(fake->state_path(), tmp.Join("test.json"));
  EXPECT_FALSE(fake->spawn());

  // With neither variable set the test build must fall back to refusing, not to the executing
  // runner.
  CmdResult refused = DefaultRunner(env({}))->Run("systemctl", {"--user", "show"});
  ASSERT_TRUE(refused.run_error);
  EXPECT_TRUE(base::Is(*refused.run_error, kRefused));
}

}  // namespace
}  // namespace kavro::service
