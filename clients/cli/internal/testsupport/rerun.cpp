/*
 * Starts the running test again in a child process, as the same user or as nobody, and returns
 * what the child did. The public functions share Rerun, which finds the executable, filters it to
 * the current test and builds the environment. The child enters the same test body, so an
 * environment entry has to tell it which part to play.
 */
#include "testsupport/rerun.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/path.h"
#include "testsupport/otheruser.h"

namespace kavro::testsupport {

namespace {

// Runs the current test again as `as` (none: as this process's user).
base::Result<base::RunResult> Rerun(const OtherUser* as, const std::vector<std::string>& extra_env,
                                    std::chrono::seconds timeout) {
  auto self = base::path::EvalSymlinks("/proc/self/exe");
  if (!self) return base::Fail(self.error());
  const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
  if (test == nullptr) return base::Fail("no test is running");
  // An extra entry replaces the inherited one of its name: getenv finds the first.
  std::vector<std::pair<std::string, std::string>> set;
  for (const std::string& entry : extra_env) {
    // Only the first "=" separates, so A=b=c sets A to b=c.
    const size_t eq = entry.find('=');
    if (eq == std::string::npos) return base::Fail("environment entry " + entry + " has no \"=\"");
    set.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  std::vector<std::string> env =
      base::BuildEnvironment(base::CurrentEnvironment(), std::nullopt, set);
  base::Command cmd{
      {*self, "--gtest_filter=" + std::string(test->test_suite_name()) + "." + test->name()},
      std::move(env),
      ""};
  // Wrapping comes last because it replaces TMPDIR in the finished environment, even one given in
  // extra_env.
  if (as) cmd = as->Wrap(std::move(cmd));
  base::RunOptions options;
  options.timeout = timeout;
  return base::RunCommand(cmd, options);
}

}  // namespace

base::Result<base::RunResult> RerunCurrentTest(const std::vector<std::string>& extra_env,
                                               std::chrono::seconds timeout) {
  return Rerun(nullptr, extra_env, timeout);
}

base::Result<base::RunResult> RerunCurrentTestAsNobody(const std::vector<std::string>& extra_env,
                                                       std::chrono::seconds timeout) {
  // Its folder must exist until the child has ended, so it is held across the whole run.
  const OtherUser nobody;
  return Rerun(&nobody, extra_env, timeout);
}

bool RanAsNobody(const char* child_flag) {
  if (std::getenv(child_flag) != nullptr) return false;
  auto child = RerunCurrentTestAsNobody({std::string(child_flag) + "=1"});
  if (!child) {
    // Still true after a failure, so the caller does not go on as the wrong user.
    ADD_FAILURE() << child.error().message;
    return true;
  }
  EXPECT_EQ(child->exit_code, 0) << child->out << child->err;
  // A filter that matches nothing, or a skipped test, also exits with 0; the count shows that the
  // test really passed.
  EXPECT_NE(child->out.find("[  PASSED  ] 1 test"), std::string::npos) << child->out;
  return true;
}

}  // namespace kavro::testsupport
