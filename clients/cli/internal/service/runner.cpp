/*
 * Turns the outcome of a service manager command into a CmdResult or an error, and decides which
 * Runner gives that outcome. DefaultRunner makes the choice once, from the environment and the
 * build kind; callers then use only Run. What prevented a run travels in run_error, while a
 * command that did start reports through its code and output, and Failure folds both into one
 * error.
 */
#include "service/runner.h"

#include "base/format.h"
#include "base/path.h"
#include "base/process.h"
#include "base/testbuild.h"
#include "base/unicode.h"
#include "home/home.h"

namespace kavro::service {

base::Error CmdResult::Failure(std::string_view prefix) const {
  // Wrapping keeps the error's kind, so base::Is still finds kRefused behind the prefix.
  if (run_error) return base::Wrap(prefix, *run_error);
  std::string_view detail = base::TrimWhiteSpace(err);
  if (detail.empty()) detail = base::TrimWhiteSpace(out);
  return base::Error(base::Sprintf("%s: exit %d: %s", prefix, code, detail));
}

base::Error ErrRefused() { return base::Error(kRefused, std::string(kRefused.name())); }

CmdResult RefusingRunner::Run(const std::string&, const std::vector<std::string>&) {
  return CmdResult{.run_error = ErrRefused()};
}

CmdResult ExecRunner::Run(const std::string& program, const std::vector<std::string>& args) {
  // Tested on each Run, so an ExecRunner built without DefaultRunner refuses too.
  if (base::IsTestBuild() && !allow_in_test_build) return RefusingRunner().Run(program, args);
  base::Command cmd{{program}, base::CurrentEnvironment(), ""};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  auto run = base::RunCommand(cmd, base::RunOptions{.timeout = timeout});
  if (!run) return CmdResult{.run_error = run.error()};
  // A command ended by a signal, the time-out's kill included, has code -1 and no run error.
  return CmdResult{std::move(run->out), std::move(run->err), run->exit_code, std::nullopt};
}

std::shared_ptr<Runner> DefaultRunner(const base::Getenv& getenv) {
  base::Getenv env = getenv ? getenv : base::ProcessGetenv;
  // The sandbox comes before the test-build check and so wins when both apply.
  if (std::string sandbox = home::Sandbox(env); !sandbox.empty()) {
    return std::make_shared<Fake>(base::path::Join(sandbox, "service-fake.json"), true);
  }
  if (base::IsTestBuild()) {
    std::string state = env("KAVRO_TEST_SERVICE_FAKE");
    if (state.empty()) return std::make_shared<RefusingRunner>();
    return std::make_shared<Fake>(state, false);
  }
  return std::make_shared<ExecRunner>();
}

}  // namespace kavro::service
