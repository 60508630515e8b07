/*
 * Keeps a per-user daemon registered with launchd or systemd by comparing a rendered definition
 * with the file on disk and running launchctl or systemctl through the injected runner. Install
 * does its path checks first, then asks the system for its state, and only then writes, so a
 * refusal leaves nothing behind. StatusLaunchd and StatusSystemd turn command output into Status
 * fields, and the install and unload steps base their decisions on those fields. On launchd,
 * AppRegistration decides whether the desktop app owns the label before Install or Uninstall
 * changes what is loaded.
 */
#include "service/manager.h"

#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/format.h"
#include "base/jsonread.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "fsutil/fsutil.h"
#include "home/home.h"
#include "logfile/logfile.h"
#include "version/version.h"

namespace kavro::service {
namespace {

using std::chrono::milliseconds;

// The wait falls between attempts, not after the last, so six attempts sleep at most 5 x 300 ms =
// 1.5 s.
constexpr int kBootstrapAttempts = 6;
constexpr milliseconds kBootstrapRetry{300};
// Each poll that still finds the label is followed by a wait: 20 x 150 ms gives launchd 3 s to let
// go.
constexpr int kBootoutPolls = 20;
constexpr milliseconds kBootoutPoll{150};

// StatusSystemd can see only what is asked for here. A property dropped from the list reads as an
// empty string, which counts as not enabled, not active or unknown.
const char* const kShowProperties =
    "--property=LoadState,ActiveState,SubState,MainPID,ExecMainStatus,UnitFileState";

// The message is for people; the payload lets a caller recognise this case with base::As instead
// of comparing text.
base::Error Unsupported(const std::string& os) {
  return base::WithPayload(base::Sprintf("background service is not supported on %s yet", os),
                           UnsupportedError{os});
}

// BootoutNothingToDo: launchd's answers for a label that is already gone.
bool BootoutNothingToDo(int code) { return code == 3 || code == 36 || code == 113; }

// Takes a string only when all of it is one decimal integer: "-9" gives -9, while "", "x", "12 "
// and a value beyond int64_t give nullopt. Callers can thus tell an unknown number from 0.
std::optional<int64_t> ParseInt(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // from_chars reports success for "12ab" after reading 12, so the end pointer must be checked as
  // well.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// FileExists tests the path itself, without following a symbolic link.
base::Result<bool> FileExists(const std::string& path) {
  struct stat st;
  // lstat makes a dangling link count as present, so Uninstall removes it; stat would answer
  // ENOENT for it. Errors other than ENOENT are passed on rather than read as absence.
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return base::Fail(base::Errno("lstat", path, errno));
}

// RemoveFile removes a file; one that is already gone is no error.
base::Status RemoveFile(const std::string& path) {
  // Accepting ENOENT covers a file that vanishes between the caller's FileExists and this call.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return base::Fail(base::Errno("remove", path, errno));
}

// Unlinks just the paths logfile::Files returns, so a foreign file stays and makes the rmdir fail.
// Failures are ignored and do not change Uninstall's result.
void RemoveLogs(const std::string& log_dir) {
  for (const std::string& file : logfile::Files(log_dir)) ::unlink(file.c_str());
  ::rmdir(log_dir.c_str());  // only an empty folder goes
}

base::json::Value LoginItemErrorToJSON(const LoginItemError& e) {
  base::json::Value obj = base::json::Value::object();
  obj["domain"] = e.domain;
  obj["code"] = e.code;
  obj["message"] = e.message;
  return obj;
}

// The reads are chained and the reader's status is checked once after them. The nested error
// object needs a reader of its own, and its failures get the prefix "error" to tell them from
// those of the outer object.
base::Result<LoginItem> LoginItemFromJSON(const base::json::Value& root) {
  LoginItem item;
  base::json::ObjectReader r(root);
  r.Text("method", item.method)
      .Text("app", item.app)
      .Text("plist", item.plist)
      .Text("bin", item.bin)
      .Text("status", item.status)
      .Text("checked_at", item.checked_at);
  // Stays null when no error was recorded, and the item is then returned without one.
  base::json::Value error;
  r.Raw("error", error);
  if (!r.status()) return base::Fail(r.status().error());
  if (error.is_null()) return item;
  LoginItemError e;
  base::json::ObjectReader er(error);
  er.Text("domain", e.domain).Int("code", e.code).Text("message", e.message);
  if (!er.status()) return base::Fail(base::Wrap("error", er.status().error()));
  item.error = std::move(e);
  return item;
}

// stat follows links, so a link to a folder counts. A failing stat gives false, whatever its
// cause.
bool IsFolder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// ReadLoginItemQuietly is the login item where its errors count as no item.
std::optional<LoginItem> ReadLoginItemQuietly(const std::string& kavro_home) {
  // A damaged app-service.json must not block status, install or uninstall. AppRegistration then
  // has only the path launchd reports to go by.
  auto item = ReadLoginItem(kavro_home);
  return item ? *item : std::nullopt;
}

}  // namespace

// method, status and checked_at are written even when empty; the other members appear only when
// they hold something.
base::json::Value LoginItem::ToJSON() const {
  base::json::Value obj = base::json::Value::object();
  obj["method"] = method;
  base::json::PutIfNotEmpty(obj, "app", app);
  base::json::PutIfNotEmpty(obj, "plist", plist);
  base::json::PutIfNotEmpty(obj, "bin", bin);
  obj["status"] = status;
  if (error) obj["error"] = LoginItemErrorToJSON(*error);
  obj["checked_at"] = checked_at;
  return obj;
}

base::json::Value Status::ToJSON() const {
  base::json::Value obj = base::json::Value::object();
  obj["platform"] = platform;
  obj["supported"] = supported;
  base::json::PutIfNotEmpty(obj, "name", name);
  base::json::PutIfNotEmpty(obj, "method", method);
  base::json::PutIfNotEmpty(obj, "file", file);
  obj["installed"] = installed;
  if (current) obj["current"] = *current;
  obj["loaded"] = loaded;
  obj["running"] = running;
  if (pid != 0) obj["pid"] = pid;
  // This tests presence, not value: an exit status of 0 is written as "last_exit":0. The same
  // holds for current, where false is an answer and absent means unknown.
  if (last_exit) obj["last_exit"] = *last_exit;
  base::json::PutIfNotEmpty(obj, "bin", bin);
  obj["bin_exists"] = bin_exists;
  base::json::PutIfNotEmpty(obj, "kavro_home", kavro_home);
  base::json::PutIfNotEmpty(obj, "log_dir", log_dir);
  base::json::PutIfNotEmpty(obj, "loaded_from", loaded_from);
  if (login_item) obj["login_item"] = login_item->ToJSON();
  obj["requires_approval"] = requires_approval;
  base::json::PutIfNotEmpty(obj, "legacy_file", legacy_file);
  return obj;
}

Manager New(std::string home, std::string xdg_config, std::string kavro_home,
            std::shared_ptr<Runner> runner) {
  Manager m;
  m.os = version::Get().os;
  m.home = std::move(home);
  m.xdg_config = std::move(xdg_config);
  m.kavro_home = std::move(kavro_home);
  // The user id picks the launchd domain: 501 leads to gui/501.
  m.uid = ::getuid();
  m.runner = std::move(runner);
  m.sleep = [](milliseconds d) { std::this_thread::sleep_for(d); };
  return m;
}

base::Status CheckBin(const std::string& path) {
  // Builds the message and the payload from one reason so that they cannot drift apart: "/x/kavro:
  // missing" carries BinError{"/x/kavro", "missing"}.
  auto bin_error = [&](const char* reason) {
    return base::Fail(base::WithPayload(path + ": " + reason, BinError{path, reason}));
  };
  // Must come before stat, which would resolve a relative path against this process's working
  // folder, and the service need not run there.
  if (!base::path::IsAbs(path)) return bin_error("relative");
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    // Only ENOENT becomes a BinError. A parent folder that may not be searched, for example, gives
    // a plain stat error.
    if (errno == ENOENT) return bin_error("missing");
    return base::Fail(base::Errno("stat", path, errno));
  }
  if (!S_ISREG(st.st_mode)) return bin_error("not-file");
  // One execute bit is enough, whether for owner, group or others: 0744 passes, while 0644 & 0111
  // is 0 and is refused.
  if ((st.st_mode & 0111) == 0) return bin_error("not-executable");
  return {};
}

base::Result<std::optional<LoginItem>> ReadLoginItem(const std::string& kavro_home) {
  if (kavro_home.empty()) return std::nullopt;
  std::string path = base::path::Join(kavro_home, "app-service.json");
  // The result has two layers: the outer one fails on a read error, the inner one is empty when
  // the file does not exist.
  auto data = fsutil::ReadIfExists(path);
  if (!data) return base::Fail(data.error());
  if (!*data) return std::nullopt;
  auto root = base::json::Parse(**data);
  if (!root) return base::Fail(base::Wrap("read " + path, root.error()));
  auto item = LoginItemFromJSON(*root);
  if (!item) return base::Fail(base::Wrap("read " + path, item.error()));
  return std::optional<LoginItem>(std::move(*item));
}

std::string BundleKavro(std::string_view bundle) {
  return base::path::Join(bundle, "Contents", "MacOS", "kavro");
}

// The returned names are what the other methods compare against, so a new system needs a name here
// and a branch in each of them.
base::Result<std::string> Manager::Platform() const {
  if (os == "darwin") return std::string("launchd");
  if (os == "linux") return std::string("systemd");
  return base::Fail(Unsupported(os));
}

std::string Manager::Domain() const { return "gui/" + std::to_string(uid); }

// With uid 501 this is "gui/501/dev.kavro.daemon". print, kickstart and bootout take this target,
// while bootstrap takes Domain() and the file.
std::string Manager::Target() const { return Domain() + "/" + std::string(kLabel); }

void Manager::Sleep(milliseconds d) const {
  // Calling an empty std::function would throw, so an unset sleep is skipped.
  if (sleep) sleep(d);
}

// Every systemctl command of the manager passes through here, which keeps it with the user's
// manager: {"daemon-reload"} runs as "systemctl --user daemon-reload".
CmdResult Manager::Systemctl(std::vector<std::string> args) const {
  args.insert(args.begin(), "--user");
  return runner->Run("systemctl", args);
}

base::Result<std::string> Manager::File() const {
  auto platform = Platform();
  if (!platform) return platform;
  // The check precedes the platform branch, so home is required even where xdg_config alone would
  // give the path.
  if (home.empty()) return base::Fail("home folder is unknown (HOME is empty)");
  if (*platform == "launchd") {
    return base::path::Join(home, "Library", "LaunchAgents", std::string(kLabel) + ".plist");
  }
  std::string config = xdg_config.empty() ? base::path::Join(home, ".config") : xdg_config;
  return base::path::Join(config, "systemd", "user", kUnitName);
}

// Reads the text of launchctl print line by line. A field whose line is not found keeps the value
// st came in with, so callers that decide on the result pass a fresh Status.
base::Status Manager::StatusLaunchd(service::Status& st) const {
  // Only white space may stand before "path", so a line such as "stdout path = /x" does not match.
  // The lazy group drops trailing blanks but keeps spaces inside the path.
  static const RE2 path_line(R"((?m)^\s*path = (.+?)\s*$)");
  static const RE2 state_line(R"((?m)^\s*state = (\S+))");
  static const RE2 pid_line(R"((?m)^\s*pid = (\d+))");
  static const RE2 last_exit_line(R"((?m)^\s*last exit code = (-?\d+))");

  CmdResult r = runner->Run("launchctl", {"print", Target()});
  // A run_error leaves the state unknown and is returned. A nonzero exit code, by contrast, is
  // taken to mean that the label is not loaded.
  if (r.run_error) return base::Fail(r.Failure("launchctl print"));
  if (r.code != 0) {
    st.loaded = st.running = false;
    st.pid = 0;
    st.loaded_from.clear();
    return {};
  }
  st.loaded = true;
  std::string captured;
  if (RE2::PartialMatch(r.out, path_line, &captured)) st.loaded_from = captured;
  if (RE2::PartialMatch(r.out, state_line, &captured)) st.running = captured == "running";
  if (RE2::PartialMatch(r.out, pid_line, &captured)) {
    st.pid = ParseInt(captured).value_or(0);
    // A positive pid counts as running whatever the state line said.
    if (st.pid > 0) st.running = true;
  }
  // Text other than a number after the equals sign does not match, and last_exit then stays
  // absent.
  if (RE2::PartialMatch(r.out, last_exit_line, &captured)) st.last_exit = ParseInt(captured);
  return {};
}

base::Status Manager::StatusSystemd(service::Status& st) const {
  CmdResult r = Systemctl({"show", std::string(kUnitName), kShowProperties});
  if (r.run_error) return base::Fail(r.Failure("systemctl --user show"));
  // std::less<> lets find take the string_view key without building a string.
  std::map<std::string, std::string, std::less<>> props;
  for (const std::string& raw : base::Split(r.out, "\n")) {
    std::string_view line = base::TrimWhiteSpace(raw);
    // Splitting at the first '=' keeps any later one in the value; lines without one are skipped.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    props[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
  }
  // show answers for any unit name, known or not: only a user manager it cannot reach leaves it
  // failing with no property at all, and then no unit can be loaded, started or asked about.
  if (r.code != 0 && props.empty()) {
    base::Error failure = r.Failure("systemctl --user show");
    // Keeps the usual failure text but attaches a payload callers can test for. The detail is the
    // trimmed stderr, or stdout when stderr is empty.
    return base::Fail(base::WithPayload(
        failure.message,
        NoUserSessionError{std::string(base::TrimWhiteSpace(r.err.empty() ? r.out : r.err))}));
  }
  // A missing property reads as "", which equals none of the values compared below and which
  // ParseInt turns into nullopt.
  auto prop = [&](std::string_view key) {
    auto it = props.find(key);
    return it == props.end() ? std::string() : it->second;
  };
  st.loaded = prop("UnitFileState") == "enabled";
  st.running = prop("ActiveState") == "active";
  st.pid = ParseInt(prop("MainPID")).value_or(0);
  // show can print ExecMainStatus=0 for a unit that does not exist. Without the LoadState check
  // that 0 would look like a finished run.
  if (auto code = ParseInt(prop("ExecMainStatus")); code && prop("LoadState") == "loaded") {
    st.last_exit = code;
  }
  return {};
}

// Returns the app bundle that owns the registration, or "" when the label is the manager's own to
// handle. The path launchd loaded from is asked first because it outranks whatever
// app-service.json says.
std::string Manager::AppRegistration(const service::Status& st,
                                     const std::optional<LoginItem>& item,
                                     const std::string& own_file) const {
  if (std::string bundle = AppBundleOf(st.loaded_from); !bundle.empty()) return bundle;
  if (!item || item->method != "app" || item->app.empty() || !IsFolder(item->app)) return "";
  if (item->status == "enabled") {
    // "enabled" is believed only if launchd has the label loaded from somewhere other than the own
    // file; otherwise the own agent is the one in effect.
    return st.loaded && st.loaded_from != own_file ? item->app : "";
  }
  // A registration awaiting approval counts without any loaded label, and also while the own agent
  // is still loaded.
  return item->status == "requires_approval" ? item->app : "";
}

base::Result<InstallReport> Manager::Install(const UnitDefinition& unit) const {
  auto platform = Platform();
  if (!platform) return base::Fail(platform.error());
  if (auto bin = CheckBin(unit.bin); !bin) return base::Fail(bin.error());
  if (!base::path::IsAbs(unit.kavro_home) || !base::path::IsAbs(unit.log_dir)) {
    return base::Fail("KAVRO_HOME and the log folder must be absolute paths");
  }
  if (auto socket = home::CheckSocketPath(unit.kavro_home); !socket) {
    return base::Fail(socket.error());
  }
  auto file = File();
  if (!file) return base::Fail(file.error());
  const bool launchd = *platform == "launchd";
  service::Status now;
  // Asked before the first write: on Linux this is where a missing user session ends the install,
  // and on macOS it supplies the facts for AppRegistration.
  if (auto read = launchd ? StatusLaunchd(now) : StatusSystemd(now); !read) {
    return base::Fail(read.error());
  }
  if (launchd && !AppRegistration(now, ReadLoginItemQuietly(kavro_home), *file).empty()) {
    StatusReport report = Status(&unit);
    if (report.error) return base::Fail(*report.error);
    return InstallReport{"managed_by_app", std::move(report.status)};
  }

  for (const std::string& dir : {unit.kavro_home, unit.log_dir}) {
    if (auto made = fsutil::MkdirAll(dir, 0700); !made) return base::Fail(made.error());
  }
  std::string text = launchd ? RenderPlist(unit.bin, unit.kavro_home, unit.log_dir, unit.bundle_id)
                             : RenderUnit(unit.bin, unit.kavro_home, unit.log_dir);
  // The former bytes serve twice: they decide whether to write at all, and RestoreUnit puts them
  // back if systemctl fails.
  auto old = fsutil::ReadIfExists(*file);
  if (!old) return base::Fail(old.error());
  const bool existed = old->has_value();
  // existed and same select the reported action: false/false is "installed", true/false "updated",
  // true/true "started" or "unchanged".
  const bool same = existed && **old == text;
  if (!same) {
    if (auto written = fsutil::WriteFileAtomic(*file, text, 0644); !written) {
      return base::Fail(written.error());
    }
    if (::chmod(file->c_str(), 0644) != 0) return base::Fail(base::Errno("chmod", *file, errno));
  }

  auto action = launchd ? InstallLaunchd(*file, existed, same) : InstallSystemd(existed, same);
  if (!action) {
    // Undone only if this call wrote the unit. The launchd file stays, so the next install finds
    // it the same and goes straight on to loading it.
    if (!launchd && !same) RestoreUnit(*file, *old);
    return base::Fail(action.error());
  }
  // Read afresh, since the steps above changed the state. An error here fails the call but undoes
  // nothing.
  StatusReport report = Status(&unit);
  if (report.error) return base::Fail(*report.error);
  return InstallReport{std::move(*action), std::move(report.status)};
}

base::Result<std::string> Manager::InstallLaunchd(const std::string& file, bool existed,
                                                  bool same) const {
  service::Status st;
  if (auto read = StatusLaunchd(st); !read) return base::Fail(read.error());
  if (same && st.loaded) {
    if (st.running) return std::string("unchanged");
    // Without -k, kickstart starts the loaded job and leaves a running instance alone.
    CmdResult r = runner->Run("launchctl", {"kickstart", Target()});
    if (r.run_error || r.code != 0) return base::Fail(r.Failure("launchctl kickstart"));
    return std::string("started");
  }
  // launchd keeps the definition it loaded, so new bytes take effect only after the label has been
  // unloaded and bootstrapped again.
  if (st.loaded) {
    if (auto unloaded = UnloadLaunchd(); !unloaded) return base::Fail(unloaded.error());
  }
  if (auto loaded = Bootstrap(file); !loaded) return base::Fail(loaded.error());
  return std::string(same ? "started" : existed ? "updated" : "installed");
}

base::Result<std::string> Manager::InstallSystemd(bool existed, bool same) const {
  // systemd works from the units it has already read, so a changed file needs a reload before
  // enable and restart.
  if (!same) {
    CmdResult r = Systemctl({"daemon-reload"});
    if (r.run_error || r.code != 0) return base::Fail(r.Failure("systemctl --user daemon-reload"));
  }
  // Run even for an unchanged unit, so one that was disabled by hand is enabled again.
  CmdResult enable = Systemctl({"enable", std::string(kUnitName)});
  if (enable.run_error || enable.code != 0) {
    return base::Fail(enable.Failure("systemctl --user enable"));
  }
  service::Status st;
  if (auto read = StatusSystemd(st); !read) return base::Fail(read.error());
  if (same && st.running) return std::string("unchanged");
  // restart also starts a stopped unit, so one command serves a first install, an update and a
  // stopped daemon.
  CmdResult restart = Systemctl({"restart", std::string(kUnitName)});
  if (restart.run_error || restart.code != 0) {
    return base::Fail(restart.Failure("systemctl --user restart"));
  }
  return std::string(same ? "started" : existed ? "updated" : "installed");
}

// RestoreUnit undoes a failed install's unit: a new one is disabled and removed, an updated one
// gets its former text back. Each step is a best effort: the install's own failure is what the
// caller reports.
void Manager::RestoreUnit(const std::string& file, const std::optional<std::string>& old) const {
  if (old) {
    (void)fsutil::WriteFileAtomic(file, *old, 0644);
  } else {
    // Runs while the unit file still exists, to take back the enabling before the file goes.
    Systemctl({"disable", std::string(kUnitName)});
    (void)RemoveFile(file);
  }
  // Comes last so that systemd drops the failed text and reads what is on disk now.
  Systemctl({"daemon-reload"});
}

base::Status Manager::Bootstrap(const std::string& file) const {
  CmdResult last;
  for (int attempt = 1; attempt <= kBootstrapAttempts; ++attempt) {
    last = runner->Run("launchctl", {"bootstrap", Domain(), file});
    // Retrying helps against a passing refusal by launchd, not when the command could not be run.
    if (last.run_error) break;
    if (last.code == 0) return {};
    // launchd may report a failure for a label it did load.
    service::Status st;
    // A failing status query counts as not loaded here, and the loop simply tries again.
    if (StatusLaunchd(st) && st.loaded) return {};
    if (attempt < kBootstrapAttempts) Sleep(kBootstrapRetry);
  }
  return base::Fail(last.Failure("launchctl bootstrap " + Domain()));
}

// Gives true when a loaded label was removed and false when there was none; Uninstall builds its
// answer on the difference.
base::Result<bool> Manager::UnloadLaunchd() const {
  service::Status st;
  if (auto read = StatusLaunchd(st); !read) return base::Fail(read.error());
  if (!st.loaded) return false;
  CmdResult r = runner->Run("launchctl", {"bootout", Target()});
  if (r.run_error || (r.code != 0 && !BootoutNothingToDo(r.code))) {
    return base::Fail(r.Failure("launchctl bootout"));
  }
  // bootout may return while the label is still there, and a bootstrap right behind it could then
  // fail. Each round looks before it waits, so a label that is gone at once costs no sleep.
  for (int poll = 0; poll < kBootoutPolls; ++poll) {
    service::Status now;
    if (auto read = StatusLaunchd(now); !read) return base::Fail(read.error());
    if (!now.loaded) return true;
    Sleep(kBootoutPoll);
  }
  return base::Fail(base::Sprintf("launchd still has %s after bootout", Target()));
}

base::Result<bool> Manager::UnloadSystemd(bool file_exists) const {
  service::Status st;
  if (auto read = StatusSystemd(st); !read) {
    // Without a user manager nothing is loaded: only the file is left to remove.
    if (base::As<NoUserSessionError>(read.error())) return false;
    return base::Fail(read.error());
  }
  // A leftover file alone is reason enough to run disable, even if the unit is neither enabled nor
  // running.
  if (!st.loaded && !st.running && !file_exists) return false;
  CmdResult r = Systemctl({"disable", "--now", std::string(kUnitName)});
  if (r.run_error) return base::Fail(r.Failure("systemctl --user disable --now"));
  // Reports the state from before the disable. The command's exit code is not judged, so Uninstall
  // goes on to remove the file.
  return st.loaded || st.running;
}

// Asks neither for the file nor for AppRegistration: on macOS the label is the same whoever
// registered it. -k makes launchd kill a running instance first.
base::Status Manager::Restart() const {
  auto platform = Platform();
  if (!platform) return base::Fail(platform.error());
  if (*platform == "launchd") {
    CmdResult r = runner->Run("launchctl", {"kickstart", "-k", Target()});
    if (r.run_error || r.code != 0) return base::Fail(r.Failure("launchctl kickstart -k"));
    return {};
  }
  CmdResult r = Systemctl({"restart", std::string(kUnitName)});
  if (r.run_error || r.code != 0) return base::Fail(r.Failure("systemctl --user restart"));
  return {};
}

base::Result<std::string> Manager::Uninstall(std::string log_dir, bool keep_logs) const {
  auto platform = Platform();
  if (!platform) return base::Fail(platform.error());
  auto file = File();
  if (!file) return base::Fail(file.error());
  if (log_dir.empty()) {
    // Must happen before the file is removed, since the folder is read from its definition. If the
    // status fails, log_dir stays empty and the logs are left alone.
    if (StatusReport report = Status(); !report.error) log_dir = report.status.log_dir;
  }
  auto exists = FileExists(*file);
  if (!exists) return base::Fail(exists.error());

  bool was_loaded = false;
  if (*platform == "launchd") {
    service::Status st;
    if (auto read = StatusLaunchd(st); !read) return base::Fail(read.error());
    // With the app in charge the function returns before any unload or log removal; only the own
    // file goes.
    if (!AppRegistration(st, ReadLoginItemQuietly(kavro_home), *file).empty()) {
      if (*exists) {
        if (auto removed = RemoveFile(*file); !removed) return base::Fail(removed.error());
      }
      return std::string("managed_by_app");
    }
    auto unloaded = UnloadLaunchd();
    if (!unloaded) return base::Fail(unloaded.error());
    was_loaded = *unloaded;
  } else {
    auto unloaded = UnloadSystemd(*exists);
    if (!unloaded) return base::Fail(unloaded.error());
    was_loaded = *unloaded;
  }

  if (*exists) {
    if (auto removed = RemoveFile(*file); !removed) return base::Fail(removed.error());
    if (*platform == "systemd") Systemctl({"daemon-reload"});  // the unit is gone either way
  }
  // Follows the unload, so the logs are not removed under a daemon the service manager still runs.
  if (!keep_logs && !log_dir.empty()) RemoveLogs(log_dir);
  // A label that was loaded without a file still gives "removed"; "not_installed" needs both to be
  // absent.
  return std::string(!*exists && !was_loaded ? "not_installed" : "removed");
}

StatusReport Manager::Status(const UnitDefinition* unit) const {
  StatusReport report;
  service::Status& st = report.status;
  // Hands back what has been gathered so far along with the error. It moves report out, so its
  // result must be returned at once.
  auto fail = [&](base::Error e) {
    report.error = std::move(e);
    return std::move(report);
  };
  auto platform = Platform();
  if (!platform) {
    st.platform = os;
    return fail(platform.error());
  }
  const bool launchd = *platform == "launchd";
  st.platform = *platform;
  st.supported = true;
  st.name = launchd ? std::string(kLabel) : std::string(kUnitName);

  auto file = File();
  if (!file) return fail(file.error());
  st.file = *file;
  auto data = fsutil::ReadIfExists(*file);
  if (!data) return fail(data.error());
  st.installed = data->has_value();
  if (st.installed) {
    Definition def = launchd ? ParsePlist(**data) : ParseUnit(**data);
    if (!def.args.empty()) {
      st.bin = def.args[0];
      st.bin_exists = CheckBin(st.bin).has_value();
    }
    // i + 1 < size() skips a trailing --log-dir without a value and holds for an empty list, where
    // size() - 1 would wrap around. If the flag is repeated, the last value wins.
    for (size_t i = 0; i + 1 < def.args.size(); ++i) {
      if (def.args[i] == "--log-dir") st.log_dir = def.args[i + 1];
    }
    if (auto it = def.env.find("KAVRO_HOME"); it != def.env.end()) st.kavro_home = it->second;
    // current is set only when both a file and a unit to compare it with exist.
    if (unit != nullptr) {
      st.current = **data == (launchd ? RenderPlist(unit->bin, unit->kavro_home, unit->log_dir,
                                                    unit->bundle_id)
                                      : RenderUnit(unit->bin, unit->kavro_home, unit->log_dir));
    }
  }

  if (!launchd) {
    if (auto read = StatusSystemd(st); !read) return fail(read.error());
    return report;
  }
  if (auto read = StatusLaunchd(st); !read) return fail(read.error());
  st.login_item = ReadLoginItemQuietly(kavro_home);
  if (std::string bundle = AppRegistration(st, st.login_item, *file); !bundle.empty()) {
    st.method = "app";
    // Must precede the lines below: here installed and *file still describe the own agent, and
    // both st.file and st.installed are then overwritten for the app.
    if (st.installed) st.legacy_file = *file;
    st.file = base::path::Join(bundle, "Contents", "Library", "LaunchAgents",
                               std::string(kLabel) + ".plist");
    st.installed = true;
    st.bin = BundleKavro(bundle);
    st.bin_exists = CheckBin(st.bin).has_value();
    // The comparison was with the own file and says nothing about the app's property list.
    st.current.reset();
    // The app's property list is not parsed, so both folders are derived from the manager's own
    // kavro_home.
    st.kavro_home = kavro_home;
    st.log_dir = kavro_home.empty() ? "" : base::path::Join(kavro_home, "logs");
  } else if (st.installed || st.loaded) {
    st.method = "legacy";
  }
  // Approval matters only if the pending login item is the method in effect. When the bundle is
  // gone, for example, method is "" or "legacy" and an "app" item no longer counts.
  st.requires_approval = st.login_item && st.login_item->status == "requires_approval" &&
                         !st.method.empty() && st.method == st.login_item->method;
  return report;
}

}  // namespace kavro::service
