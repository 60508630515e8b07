#include "testsupport/rerun.h"

#include <gtest/gtest.h>

#include "base/path.h"

namespace kavro::testsupport {

base::Result<base::RunResult> RerunCurrentTest(const std::vector<std::string>& extra_env,
                                               std::chrono::seconds timeout) {
  auto self = base::path::EvalSymlinks("/proc/self/exe");
  if (!self) return base::Fail(self.error());
  const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
  if (test == nullptr) return base::Fail("no test is running");
  std::vector<std::string> env = base::CurrentEnvironment();
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  base::Command cmd{
      {*self, "--gtest_filter=" + std::string(test->test_suite_name()) + "." + test->name()},
      env,
      ""};
  base::RunOptions options;
  options.timeout = timeout;
  return base::RunCommand(cmd, options);
}

}  // namespace kavro::testsupport
