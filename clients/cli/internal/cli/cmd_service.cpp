// `service install`, `uninstall`, `status` and the hidden `emulate`: the daemon as a service of
// the signed-in user, above the service manager; what a failure means for people and for the
// desktop app's --json reader.
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <ostream>
#include <thread>

#include "base/path.h"
#include "cli/commands.h"
#include "cli/env.h"
#include "cli/selfbin.h"
#include "cli/service_cmds.h"
#include "connect/connect.h"
#include "daemonclient/daemonclient.h"
#include "home/home.h"
#include "i18n/i18n.h"
#include "service/definition.h"
#include "service/runner.h"
#include "version/version.h"

namespace kavro::cli {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Turns a path under the user's home into its short form for people, such as
// ~/.config/systemd/user/kavro.service; JSON reports do not go through it.
std::string Display(const Env& env, std::string_view path) {
  return connect::Display(path, env.user_home);
}

// ServiceFail turns a failure into the printed message, or with --json into a report holding a
// zero status and the error; either way the command ends with exit code 1.
base::Status ServiceFail(const Env& env, const IO& io, bool as_json, const base::Error& err) {
  // Holds for an error that matches no branch below: code "error" with the error's own text. The
  // kRefused branch replaces just the code, so its message stays too.
  ErrorInfo info{"error", err.message};
  if (const auto* unsupported = base::As<service::UnsupportedError>(err)) {
    info = {"unsupported", env.T("cli.service.unsupported", unsupported->os)};
  } else if (const auto* bad = base::As<service::BinError>(err)) {
    info = {"bad_bin", env.T("cli.service.badbin." + bad->reason, bad->path)};
  } else if (const auto* session = base::As<service::NoUserSessionError>(err)) {
    info = {"no_user_session", env.T("cli.service.nosession", session->detail)};
  } else if (const auto* long_path = base::As<home::SocketPathError>(err)) {
    info = {"socket_path",
            env.T("daemon.socket.long", long_path->path, long_path->len, home::kMaxSocketPath)};
  } else if (base::Is(err, service::kRefused)) {
    info.code = "test_binary";
  }
  // Text mode writes nothing to io.out; the message travels in the returned error.
  if (!as_json) return base::Fail(info.message);
  // The report has to be written before the exit code is returned, because ExitCode(1) brings no
  // text of its own. A failed write takes its place as the result.
  if (auto st = WriteJSON(*io.out, ServiceReport{.error = info}.ToJSON()); !st) return st;
  return base::Fail(ExitCode(1));
}

void PrintServiceStatus(std::ostream& out, const Env& env, const service::Status& st) {
  auto line = [&out](const std::string& text) { out << text << "\n"; };
  if (st.method == "app") line(env.T("cli.service.status.app", Display(env, st.file)));
  if (st.requires_approval) line(env.T("cli.service.status.approval"));
  if (!st.legacy_file.empty()) {
    line(env.T("cli.service.status.legacyleft", Display(env, st.legacy_file)));
  }
  // With neither a definition nor a loaded service there is no program or log folder worth naming,
  // so the output ends here. A service that is loaded without being installed goes on to the lines
  // below.
  if (!st.installed && !st.loaded) {
    line(env.T("cli.service.status.none", Display(env, st.file)));
    return;
  }
  if (st.running) {
    line(env.T("cli.service.status.running", st.platform, st.name, st.pid));
  } else if (st.loaded) {
    // Loaded but without a process; the last branch is the opposite gap, a definition on disk that
    // the service manager has not loaded.
    line(env.T("cli.service.status.stopped", st.platform, st.name));
  } else {
    line(env.T("cli.service.status.notloaded", Display(env, st.file)));
  }
  if (!st.bin.empty()) {
    line(st.bin_exists ? env.T("cli.service.bin", st.bin)
                       : env.T("cli.service.bin.missing", st.bin));
  }
  if (!st.log_dir.empty()) line(env.T("cli.service.logs", Display(env, st.log_dir)));
}

// StaleDaemon tells whether the service's own process answers with another version than this
// program's, after an install that changed nothing.
bool StaleDaemon(const service::InstallReport& r, const DaemonSnapshot& d) {
  // The version must be non-empty because a busy daemon's snapshot has none and proves nothing
  // about its age. The pids must match: with the service at 4343 and an answer from 99, the daemon
  // belongs to someone else and stays untouched. When the manager gives no pid (0), the version
  // alone decides.
  return r.action == "unchanged" && r.status.running && d.answers && !d.version.empty() &&
         d.version != version::Get().version && (r.status.pid == 0 || r.status.pid == d.pid);
}

base::Status RunInstall(const IO& io, std::string_view lang, const Call& call) {
  auto env = LoadEnv(io, lang);
  if (!env) return base::Fail(env.error());
  const bool as_json = call.Bool("json");
  std::string bin = call.String("bin");
  // Without --bin the service is defined to run the program that is executing now.
  if (bin.empty()) bin = SelfBin();
  service::UnitDefinition unit = service::DefaultUnitDefinition(bin, env->home);
  unit.bundle_id = call.String("bundle-id");
  const service::Manager m = ServiceManager(io, env->home);
  auto installed = m.Install(unit);
  if (!installed) return ServiceFail(*env, io, as_json, installed.error());
  ServiceReport report{.action = installed->action, .service = installed->status};
  // Taken after Install, so it shows what answers once the definition is in place.
  DaemonSnapshot daemon = TakeDaemonSnapshot(io.getenv);
  if (StaleDaemon(*installed, daemon)) {
    if (auto st = m.Restart(); !st) return ServiceFail(*env, io, as_json, st.error());
    // The old snapshot goes in as the one to get away from. If nothing fresh answers within 5 s,
    // the last snapshot is reported and the command still succeeds with the action "restarted".
    daemon = WaitFreshDaemon(io.getenv, daemon, version::Get().version, seconds(5));
    // The restart may have given the service a new pid, so its status is read again; if that
    // fails, the status from Install stays in the report.
    if (auto now = m.Status(&unit); !now.error) report.service = now.status;
    report.action = "restarted";
  }
  // Reaches the reader through --json alone: the text output below describes the service and
  // leaves the daemon out.
  report.daemon = daemon;
  if (as_json) return WriteJSON(*io.out, report.ToJSON());
  *io.out << env->T("cli.service.action." + report.action, Display(*env, report.service.file))
          << "\n";
  PrintServiceStatus(*io.out, *env, report.service);
  return {};
}

base::Status RunUninstall(const IO& io, std::string_view lang, const Call& call) {
  auto env = LoadEnv(io, lang);
  if (!env) return base::Fail(env.error());
  const bool as_json = call.Bool("json");
  const service::Manager m = ServiceManager(io, env->home);
  // Read before the removal, while the definition can still tell its file and log folder; both are
  // needed further down.
  const service::Status before = m.Status().status;
  std::string log_dir = before.log_dir;
  // A service that reports no log folder gets the logs folder under the kavro home, so Uninstall
  // has a path to work with in either case.
  if (log_dir.empty()) log_dir = base::path::Join(env->home, "logs");
  auto action = m.Uninstall(log_dir, call.Bool("keep-logs"));
  if (!action) return ServiceFail(*env, io, as_json, action.error());
  if (as_json) {
    return WriteJSON(*io.out,
                     ServiceReport{.action = *action, .service = m.Status().status}.ToJSON());
  }
  // Names the file from before the removal, except for "managed_by_app", where the current status
  // supplies the path.
  const std::string file = *action == "managed_by_app" ? m.Status().status.file : before.file;
  *io.out << env->T("cli.service.action." + *action, Display(*env, file)) << "\n";
  return {};
}

std::string DaemonLine(const Env& env, const DaemonSnapshot& d) {
  // Busy has to be tested first: a busy snapshot also has answers set, and the next line would
  // print it with an empty version and pid 0.
  if (d.busy) return env.T("cli.daemon.status.busy", d.socket);
  if (d.answers) return env.T("cli.service.daemon.ok", d.version, d.pid);
  return env.T("cli.service.daemon.down", d.socket);
}

base::Status RunServiceStatus(const IO& io, std::string_view lang, const Call& call) {
  auto env = LoadEnv(io, lang);
  if (!env) return base::Fail(env.error());
  const bool as_json = call.Bool("json");
  const service::StatusReport st = ServiceManager(io, env->home).Status();
  if (st.error) return ServiceFail(*env, io, as_json, *st.error);
  const DaemonSnapshot daemon = TakeDaemonSnapshot(io.getenv);
  // Both forms of output come before the exit code is decided, so a --json reader gets a full
  // document even when the command ends with 1.
  if (as_json) {
    if (auto w = WriteJSON(*io.out, ServiceReport{.service = st.status, .daemon = daemon}.ToJSON());
        !w) {
      return w;
    }
  } else {
    PrintServiceStatus(*io.out, *env, st.status);
    *io.out << DaemonLine(*env, daemon) << "\n";
  }
  // Exit code 0 needs a service that is installed and running. The daemon's answer does not count:
  // a daemon started by hand beside a stopped service still gives 1, and a silent daemon under a
  // running service gives 0.
  if (!(st.status.installed && st.status.running)) return base::Fail(ExitCode(1));
  return {};
}

// EmulateArgs is the launchctl command line of an emulate request, or none for a request of
// another form.
std::optional<std::vector<std::string>> EmulateArgs(const std::vector<std::string>& args) {
  // For user id 501 the domain is gui/501 and the target is gui/501/ followed by the service
  // label.
  const std::string domain = "gui/" + std::to_string(::getuid());
  const std::string target = domain + "/" + std::string(service::kLabel);
  // Reading args[0] unchecked relies on EmulateCommand, which admits one or two arguments. A
  // relative path fails here and ends as none, as does bootstrap without a path.
  if (args[0] == "bootstrap" && args.size() == 2 && base::path::IsAbs(args[1])) {
    return std::vector<std::string>{"bootstrap", domain, args[1]};
  }
  if (args.size() != 1) return std::nullopt;
  if (args[0] == "bootout") return std::vector<std::string>{"bootout", target};
  if (args[0] == "print") return std::vector<std::string>{"print", target};
  return std::nullopt;
}

// Declared ahead because the two need each other: RunEmulate prints this command's help, and the
// command runs RunEmulate.
Command EmulateCommand(const IO& io, std::string_view lang);

base::Status RunEmulate(const IO& io, std::string_view lang, const Call& call) {
  auto env = LoadEnv(io, lang);
  if (!env) return base::Fail(env.error());
  // Checked before a runner is created, so no launchctl request is made outside the sandbox.
  if (home::Sandbox(io.getenv).empty()) return base::Fail(env->T("cli.service.emulate.sandbox"));
  const auto args = EmulateArgs(call.Args());
  if (!args) {
    // A malformed request shows the help and ends with exit code 0, without running anything.
    EmulateCommand(io, lang).WriteHelp(*io.out, call.Path());
    return {};
  }
  const service::CmdResult r = service::DefaultRunner(io.getenv)->Run("launchctl", *args);
  *io.out << r.out << std::flush;
  *io.err << r.err << std::flush;
  // Two kinds of failure: run_error means the command could not be carried out, while a non-zero
  // code is launchctl's own answer and becomes this program's exit code, for example 113.
  if (r.run_error) return base::Fail(*r.run_error);
  if (r.code != 0) return base::Fail(ExitCode(r.code));
  return {};
}

Command EmulateCommand(const IO& io, std::string_view lang) {
  const std::string l(lang);
  Command cmd("emulate <bootstrap <plist>|bootout|print>",
              i18n::T(lang, "cli.service.emulate.short"));
  // The closure keeps its own string because lang is a view whose text may be gone by the time the
  // command runs.
  cmd.Args(ArgCount::Between(1, 2)).Hide().Run([io, l](const Call& call) {
    return RunEmulate(io, l, call);
  });
  return cmd;
}

}  // namespace

// Leaves out an empty version and a zero pid. Busy has no field of its own; it shows as answers
// being true with both of those absent.
base::json::Value DaemonSnapshot::ToJSON() const {
  base::json::Value v = base::json::Value::object();
  v["answers"] = answers;
  v["socket"] = socket;
  base::json::PutIfNotEmpty(v, "version", version);
  if (pid != 0) v["pid"] = pid;
  return v;
}

DaemonSnapshot TakeDaemonSnapshot(const base::Getenv& getenv) {
  const daemonclient::StatusAnswer answer = daemonclient::Status(getenv, milliseconds(200));
  // A daemon that is too busy to reply within 200 ms still exists, so it counts as answering. The
  // error may be read only when there is no response, which the first half of the condition
  // ensures.
  const bool busy = !answer.response && daemonclient::IsBusy(answer.response.error());
  DaemonSnapshot snap{
      .answers = answer.response || busy, .busy = busy, .socket = answer.socket_path};
  if (answer.response) {
    snap.version = answer.response->version;
    snap.pid = answer.response->pid;
  }
  return snap;
}

// Polls until a daemon other than the old one replies, or the timeout passes; the caller gets the
// last snapshot either way and must look at it to tell which happened.
DaemonSnapshot WaitFreshDaemon(const base::Getenv& getenv, const DaemonSnapshot& before,
                               std::string_view want, milliseconds timeout,
                               const WaitClock& clock) {
  auto now = [&clock] { return clock.now ? clock.now() : std::chrono::steady_clock::now(); };
  const auto deadline = now() + timeout;
  for (;;) {
    DaemonSnapshot snap = TakeDaemonSnapshot(getenv);
    // A new pid is enough even when the version is not the wanted one, since --bin may install a
    // program of another version than this one.
    if (snap.answers && !snap.busy && (snap.version == want || snap.pid != before.pid)) {
      return snap;
    }
    // Tested after the probe, so a zero timeout still probes once.
    if (now() >= deadline) return snap;
    if (clock.sleep) {
      clock.sleep(milliseconds(100));
    } else {
      std::this_thread::sleep_for(milliseconds(100));
    }
  }
}

service::Manager ServiceManager(const IO& io, std::string kavro_home) {
  return service::New(base::Env(io.getenv, "HOME"), base::Env(io.getenv, "XDG_CONFIG_HOME"),
                      std::move(kavro_home), service::DefaultRunner(io.getenv));
}

// The service part is present in every report, as a zero status after a failure; action, daemon
// and error appear when they are set.
base::json::Value ServiceReport::ToJSON() const {
  base::json::Value v = base::json::Value::object();
  base::json::PutIfNotEmpty(v, "action", action);
  v["service"] = service.ToJSON();
  if (daemon) v["daemon"] = daemon->ToJSON();
  if (error) v["error"] = error->ToJSON();
  return v;
}

Command NewServiceCommand(const IO& io, std::string_view lang) {
  // An owned copy for the closures below, which run after this function has returned and its view
  // may have expired.
  const std::string l(lang);
  Command group("service", i18n::T(lang, "cli.service.short"));
  group.Long(i18n::T(lang, "cli.service.long", service::kLabel));
  Command install("install", i18n::T(lang, "cli.service.install.short"));
  install.AddFlag(Flag::String("bin", i18n::T(lang, "cli.service.flag.bin")))
      .AddFlag(Flag::String("bundle-id", i18n::T(lang, "cli.service.flag.bundleid")))
      .AddFlag(Flag::Bool("json", i18n::T(lang, "cli.flag.json")))
      .Run([io, l](const Call& call) { return RunInstall(io, l, call); });
  Command uninstall("uninstall", i18n::T(lang, "cli.service.uninstall.short"));
  uninstall.AddFlag(Flag::Bool("keep-logs", i18n::T(lang, "cli.service.flag.keeplogs")))
      .AddFlag(Flag::Bool("json", i18n::T(lang, "cli.flag.json")))
      .Run([io, l](const Call& call) { return RunUninstall(io, l, call); });
  Command status("status", i18n::T(lang, "cli.service.status.short"));
  status.AddFlag(Flag::Bool("json", i18n::T(lang, "cli.flag.json"))).Run([io, l](const Call& call) {
    return RunServiceStatus(io, l, call);
  });
  group.Add(std::move(install))
      .Add(std::move(uninstall))
      .Add(std::move(status))
      .Add(EmulateCommand(io, lang));
  return group;
}

}  // namespace kavro::cli
