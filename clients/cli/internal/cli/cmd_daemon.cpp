// `daemon run`: the daemon process of the home folder, until SIGINT or SIGTERM; `daemon status`:
// whether a daemon answers on the home folder's socket.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "cli/commands.h"
#include "cli/internal.h"
#include "daemon/daemon.h"
#include "daemonclient/daemonclient.h"
#include "fsutil/fsutil.h"
#include "home/home.h"
#include "i18n/i18n.h"
#include "logfile/logfile.h"

namespace kavro::cli {
namespace {

using std::chrono::milliseconds;

constexpr int64_t kLogMax = 5 * 1024 * 1024;
constexpr int kLogKeep = 3;
constexpr std::string_view kStderrLog = "daemon.stderr.log";

// OpenDaemonLog empties daemon.stderr.log of dir when it is over 5 MiB and opens daemon.log there,
// rotated at 5 MiB with 3 old files.
base::Result<std::unique_ptr<logfile::Writer>> OpenDaemonLog(std::string_view dir) {
  (void)logfile::Trim(base::path::Join(dir, kStderrLog), kLogMax);
  return logfile::Writer::Open(base::path::Join(dir, "daemon.log"), kLogMax, kLogKeep);
}

// RedirectStderr makes descriptor 2 append to path (created with mode 0600): everything the
// process writes to standard error from then on, crash output included, lands there.
base::Status RedirectStderr(const std::string& path) {
  base::UniqueFd f(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!f) return base::Fail(base::Errno("open", path, errno));
  if (::dup2(f.get(), STDERR_FILENO) < 0) return base::Fail(base::Errno("dup2", path, errno));
  return {};
}

base::Status RunDaemon(const IO& io, std::string_view lang, const Call& call) {
  std::string log_dir = call.String("log-dir");
  if (call.Bool("service") && log_dir.empty()) {
    auto dir = home::Dir(io.getenv);
    if (!dir) return base::Fail(dir.error());
    log_dir = base::path::Join(dir->dir, "logs");
    if (auto st = fsutil::MkdirAll(log_dir, 0700); !st) return st;
    const std::string stderr_log = base::path::Join(log_dir, kStderrLog);
    (void)logfile::Trim(stderr_log, kLogMax);
    if (auto st = RedirectStderr(stderr_log); !st) return st;
  }
  std::unique_ptr<logfile::Writer> log;
  if (!log_dir.empty()) {
    auto opened = OpenDaemonLog(log_dir);
    if (!opened) return base::Fail(opened.error());
    log = std::move(*opened);
  }
  daemon::Logger::Sink sink = [&io](std::string_view text) { *io.err << text << std::flush; };
  if (log) sink = [&log](std::string_view text) { (void)log->Write(text); };
  // The daemon writes its log and its start-up failures itself; the exit code carries the rest.
  const int code = daemon::Run(io.getenv, sink, lang);
  if (log) (void)log->Close();
  if (code != 0) return base::Fail(ExitCode(code));
  return {};
}

// Running: the daemon answered its ping, or it runs but does not take the ping now (it serves too
// many connections, or the ping that reached it got no answer in time).
bool Running(const daemonclient::StatusAnswer& answer) {
  return answer.response || daemonclient::IsBusy(answer.response.error());
}

base::json::Value StatusJSON(const daemonclient::StatusAnswer& answer) {
  base::json::Value doc = base::json::Value::object();
  const auto& r = answer.response;
  if (r) doc["mem"] = r->mem ? r->mem->ToJSON() : base::json::Value(nullptr);
  if (r) doc["pid"] = r->pid;
  doc["running"] = Running(answer);
  doc["socket"] = answer.socket_path;
  if (r) doc["uptime"] = r->uptime;
  if (r) doc["version"] = r->version;
  return doc;
}

std::string StatusLine(std::string_view lang, const daemonclient::StatusAnswer& answer) {
  if (const auto& r = answer.response) {
    const double heap_mib = r->mem ? static_cast<double>(r->mem->heap_alloc_bytes) / 1048576.0 : 0;
    return i18n::T(lang, "cli.daemon.status.ok", r->version, r->pid, r->uptime, heap_mib,
                   answer.socket_path);
  }
  if (const auto* long_path = base::As<home::SocketPathError>(answer.response.error())) {
    return i18n::T(lang, "daemon.socket.long", long_path->path, long_path->len,
                   home::kMaxSocketPath);
  }
  if (daemonclient::IsBusy(answer.response.error())) {
    return i18n::T(lang, "cli.daemon.status.busy", answer.socket_path);
  }
  return i18n::T(lang, "cli.daemon.status.down", answer.socket_path);
}

// The answering daemon's sync status; none when it does not say.
std::optional<base::json::Value> SyncStatus(const daemonclient::StatusAnswer& answer) {
  auto status = daemonclient::Call(answer.socket_path, daemonclient::Request{.op = "sync_status"},
                                   milliseconds(200));
  if (!status || !status->sync) return std::nullopt;
  return std::move(*status->sync);
}

// The organisations whose first sync the daemon is still receiving.
std::vector<std::string> Bootstrapping(const base::json::Value& sync) {
  std::vector<std::string> orgs;
  const base::json::Value* streams = base::json::Member(sync, "streams");
  if (streams == nullptr || !streams->is_array()) return orgs;
  for (const base::json::Value& stream : *streams) {
    const base::json::Value* state = base::json::Member(stream, "state");
    const base::json::Value* org = base::json::Member(stream, "org_id");
    if (state && *state == "bootstrapping" && org && org->is_string()) {
      orgs.push_back(org->get<std::string>());
    }
  }
  return orgs;
}

base::Status RunDaemonStatus(const IO& io, std::string_view lang, const Call& call) {
  const daemonclient::StatusAnswer answer = daemonclient::Status(io.getenv, milliseconds(200));
  if (call.Bool("json")) {
    if (auto st = WriteJSON(*io.out, StatusJSON(answer)); !st) return st;
  } else {
    *io.out << StatusLine(lang, answer) << "\n";
    if (auto sync = answer.response ? SyncStatus(answer) : std::nullopt) {
      if (auto orgs = Bootstrapping(*sync); !orgs.empty()) {
        *io.out << i18n::T(lang, "cli.daemon.status.syncing", base::JoinStrings(orgs, ", "))
                << "\n";
      }
      if (const std::string why = daemonclient::AppError(*sync); !why.empty()) {
        *io.out << i18n::T(lang, "cli.daemon.status.app", why) << "\n";
      }
    }
  }
  if (!Running(answer)) return base::Fail(ExitCode(1));
  return {};
}

}  // namespace

bool ReloadDaemon(std::string_view home) {
  if (!home::CheckSocketPath(home)) return false;
  return daemonclient::Call(home::SocketPath(home), daemonclient::Request{.op = "reload"},
                            std::chrono::milliseconds(300))
      .has_value();
}

Command NewDaemonCommand(const IO& io, std::string_view lang) {
  const std::string l(lang);
  Command group("daemon", i18n::T(lang, "cli.daemon.short"));
  Command run("run", i18n::T(lang, "cli.daemon.run.short"));
  run.AddFlag(Flag::String("log-dir", i18n::T(lang, "cli.daemon.flag.logdir")))
      .AddFlag(Flag::Bool("service", i18n::T(lang, "cli.daemon.flag.service")))
      .Run([io, l](const Call& call) { return RunDaemon(io, l, call); });
  Command status("status", i18n::T(lang, "cli.daemon.status.short"));
  status.AddFlag(Flag::Bool("json", i18n::T(lang, "cli.flag.json"))).Run([io, l](const Call& call) {
    return RunDaemonStatus(io, l, call);
  });
  group.Add(std::move(run)).Add(std::move(status));
  return group;
}

}  // namespace kavro::cli
