#include "testsupport/rerun.h"

#include <gtest/gtest.h>

#include "base/path.h"

namespace kavro::testsupport {

namespace {

// Runs the current test again behind the words of `wrapper` (none: directly).
base::Result<base::RunResult> Rerun(std::vector<std::string> wrapper,
                                    const std::vector<std::string>& extra_env,
                                    std::chrono::seconds timeout) {
  auto self = base::path::EvalSymlinks("/proc/self/exe");
  if (!self) return base::Fail(self.error());
  const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
  if (test == nullptr) return base::Fail("no test is running");
  // An extra entry replaces the inherited one of its name: getenv finds the first.
  std::vector<std::pair<std::string, std::string>> set;
  for (const std::string& entry : extra_env) {
    const size_t eq = entry.find('=');
    if (eq == std::string::npos) return base::Fail("environment entry " + entry + " has no \"=\"");
    set.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  std::vector<std::string> env =
      base::BuildEnvironment(base::CurrentEnvironment(), std::nullopt, set);
  std::vector<std::string> argv = std::move(wrapper);
  argv.push_back(*self);
  argv.push_back("--gtest_filter=" + std::string(test->test_suite_name()) + "." + test->name());
  base::Command cmd{std::move(argv), env, ""};
  base::RunOptions options;
  options.timeout = timeout;
  return base::RunCommand(cmd, options);
}

}  // namespace

base::Result<base::RunResult> RerunCurrentTest(const std::vector<std::string>& extra_env,
                                               std::chrono::seconds timeout) {
  return Rerun({}, extra_env, timeout);
}

base::Result<base::RunResult> RerunCurrentTestAsNobody(const std::vector<std::string>& extra_env,
                                                       std::chrono::seconds timeout) {
  return Rerun({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}, extra_env, timeout);
}

}  // namespace kavro::testsupport
