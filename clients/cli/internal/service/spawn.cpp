// Starting and stopping the daemon of a property list, for the emulated service manager.
#include <signal.h>

#include <chrono>
#include <thread>

#include "base/fd.h"
#include "base/path.h"
#include "base/process.h"
#include "fsutil/fsutil.h"
#include "service/definition.h"
#include "service/runner.h"

namespace kavro::service {
namespace {

// ProgramOf returns the program a property list runs and its arguments (the program first).
base::Result<std::vector<std::string>> ProgramOf(const std::string& plist_path,
                                                 const Definition& def) {
  if (def.args.empty() && def.bundle_program.empty()) {
    return base::Fail("the plist has no ProgramArguments");
  }
  std::vector<std::string> argv = def.args;
  if (def.bundle_program.empty()) return argv;
  // The program must lie inside the bundle: "../" in it would reach any file of the machine.
  std::string bundle = AppBundleOf(plist_path);
  std::string program = base::path::Join(bundle, def.bundle_program);
  if (bundle.empty() || def.bundle_program.starts_with("/") || !program.starts_with(bundle + "/")) {
    return base::Fail("BundleProgram outside an app bundle");
  }
  if (argv.empty()) {
    argv.push_back(program);
  } else {
    argv[0] = program;
  }
  return argv;
}

// OpenLogs opens daemon.stderr.log in the folder after every "--log-dir" for appending.
base::Result<std::vector<base::UniqueFd>> OpenLogs(const std::vector<std::string>& args) {
  std::vector<base::UniqueFd> logs;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] != "--log-dir") continue;
    if (auto made = fsutil::MkdirAll(args[i + 1], 0700); !made) return base::Fail(made.error());
    auto fd = base::OpenFd(base::path::Join(args[i + 1], "daemon.stderr.log"),
                           O_WRONLY | O_APPEND | O_CREAT, 0600);
    if (!fd) return base::Fail(fd.error());
    logs.push_back(std::move(*fd));
  }
  return logs;
}

}  // namespace

base::Result<pid_t> SpawnJob(const std::string& plist_path) {
  auto data = fsutil::ReadIfExists(plist_path);
  if (!data) return base::Fail(data.error());
  if (!*data) return base::Fail(base::Errno("open", plist_path, ENOENT));
  Definition def = ParsePlist(**data);
  auto argv = ProgramOf(plist_path, def);
  if (!argv) return base::Fail(argv.error());
  auto logs = OpenLogs(def.args);
  if (!logs) return base::Fail(logs.error());

  std::vector<std::pair<std::string, std::string>> plist_env(def.env.begin(), def.env.end());
  base::Command cmd{
      *argv, base::BuildEnvironment(base::CurrentEnvironment(), std::nullopt, plist_env), ""};
  base::DetachedOptions opts;
  if (!logs->empty()) opts.stdout_fd = opts.stderr_fd = logs->back().get();
  return base::StartDetached(cmd, opts);
}

bool ProcessAlive(pid_t pid) { return base::IsAlive(pid); }

void StopProcess(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int check = 0; check < 60; ++check) {
    if (!ProcessAlive(pid)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid, SIGKILL);
}

}  // namespace kavro::service
