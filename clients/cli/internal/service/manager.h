// The daemon as an operating-system service of the signed-in user: a launchd agent in the user's
// GUI domain on macOS, a systemd user unit on Linux. The manager renders the definition file,
// writes it only when its bytes change, and drives launchctl or systemctl --user through a
// Runner, judging only their exit codes and outputs; it keeps no state between calls.
//
// On macOS the desktop app may register the daemon itself, as a login item whose property list
// lies inside the app; the manager then stands aside, writes and unloads nothing of the app's,
// and reports the app's registration.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "service/definition.h"
#include "service/runner.h"

namespace kavro::service {

// The payload of the error for a system without a supported service manager:
// "background service is not supported on <os> yet".
struct UnsupportedError {
  std::string os;
};

// The payload of the error for a Linux system whose systemd user manager does not answer (no user
// session: a container, a login without one); detail is systemctl's own answer.
struct NoUserSessionError {
  std::string detail;
};

// The payload of CheckBin's error "<path>: <reason>"; the reasons are "relative", "missing",
// "not-file" and "not-executable".
struct BinError {
  std::string path;
  std::string reason;
};

// Why the desktop app's registration failed, as the app recorded it.
struct LoginItemError {
  std::string domain;
  int64_t code = 0;
  std::string message;
};

// app-service.json in the program's home folder, written by the desktop app when it registers the
// daemon as its own login item; this program only reads it.
struct LoginItem {
  std::string method;  // "app": the app registered the daemon itself
  std::string app;     // the app bundle
  std::string plist;   // the property list the app registered
  std::string bin;     // the program that registration runs
  std::string status;  // "enabled" and "requires_approval" are acted on; others mean not registered
  std::optional<LoginItemError> error;
  std::string checked_at;

  base::json::Value ToJSON() const;
};

// The service as the system sees it.
struct Status {
  std::string platform;  // "launchd" or "systemd"; the OS name when unsupported
  bool supported = false;
  std::string name;    // the label, or "kavro.service"
  std::string method;  // launchd only: "app", "legacy" or ""
  std::string file;    // the definition file (the app's property list in the "app" case)
  bool installed = false;
  std::optional<bool>
      current;          // the own file equals the given definition's rendering; absent unknown
  bool loaded = false;  // launchd: the label is loaded; systemd: the unit is enabled
  bool running = false;
  int64_t pid = 0;
  std::optional<int64_t> last_exit;
  std::string bin;
  bool bin_exists = false;
  std::string kavro_home;
  std::string log_dir;
  std::string loaded_from;  // launchd only: the property list launchd loaded the label from
  std::optional<LoginItem> login_item;
  bool requires_approval = false;
  std::string legacy_file;  // "app" case only: the program's own agent file left on disk

  // Members in this order; name, method, file, bin, kavro_home, log_dir, loaded_from and
  // legacy_file are left out when empty, pid when 0, current, last_exit and login_item when
  // absent.
  base::json::Value ToJSON() const;
};

// A status with the error that cut its reading short; what was learned before it is kept.
struct StatusReport {
  service::Status status;
  std::optional<base::Error> error;
};

// What Install did ("installed", "updated", "started", "unchanged", "managed_by_app") and the
// status afterwards.
struct InstallReport {
  std::string action;
  service::Status status;
};

class Manager {
 public:
  std::string os;          // "darwin": launchd; "linux": systemd; anything else is unsupported
  std::string home;        // the user's home folder
  std::string xdg_config;  // XDG_CONFIG_HOME, may be empty
  std::string kavro_home;  // the program's home folder, where app-service.json is read
  int64_t uid = 0;         // the user id of the launchd domain
  std::shared_ptr<Runner> runner;
  // The wait between retries and polls; absent means no wait.
  std::function<void(std::chrono::milliseconds)> sleep;

  // File is the own definition file: ~/Library/LaunchAgents/<label>.plist or
  // $XDG_CONFIG_HOME/systemd/user/kavro.service (~/.config when XDG_CONFIG_HOME is empty).
  base::Result<std::string> File() const;

  // Install brings the service to running with the definition of unit, writing the file only
  // when its bytes change; on launchd it reports "managed_by_app" and touches nothing when the
  // desktop app registered the daemon. Without a systemd user session it fails with
  // NoUserSessionError before writing anything; when systemctl fails after the unit was written,
  // the unit is removed (or its former text put back). On launchd the file stays after a failure.
  base::Result<InstallReport> Install(const UnitDefinition& unit) const;

  // Restart stops and starts the running daemon.
  base::Status Restart() const;

  // Uninstall unloads the service, removes its file and, unless keep_logs, the log files of
  // log_dir (the installed definition's when empty) and the folder once empty. Returns "removed",
  // "not_installed" or "managed_by_app" (only the own leftover file is then removed).
  base::Result<std::string> Uninstall(std::string log_dir, bool keep_logs) const;

  // Status reads the file and asks the system; with a unit it also tells whether the file is
  // current. On an unsupported system the status names it with supported false.
  StatusReport Status(const UnitDefinition* unit = nullptr) const;

 private:
  base::Result<std::string> Platform() const;
  std::string Domain() const;
  std::string Target() const;
  void Sleep(std::chrono::milliseconds d) const;
  CmdResult Systemctl(std::vector<std::string> args) const;
  base::Status StatusLaunchd(service::Status& st) const;
  base::Status StatusSystemd(service::Status& st) const;
  base::Result<std::string> InstallLaunchd(const std::string& file, bool existed, bool same) const;
  base::Result<std::string> InstallSystemd(bool existed, bool same) const;
  void RestoreUnit(const std::string& file, const std::optional<std::string>& old) const;
  base::Status Bootstrap(const std::string& file) const;
  base::Result<bool> UnloadLaunchd() const;
  base::Result<bool> UnloadSystemd(bool file_exists) const;
  std::string AppRegistration(const service::Status& st, const std::optional<LoginItem>& item,
                              const std::string& own_file) const;
};

// New builds the manager for the system the program was built for, the current user and the
// real sleep.
Manager New(std::string home, std::string xdg_config, std::string kavro_home,
            std::shared_ptr<Runner> runner);

// CheckBin fails with a BinError when path is not absolute, missing, not a regular file or not
// executable; other errors of reading its status are returned as they are.
base::Status CheckBin(const std::string& path);

// ReadLoginItem reads app-service.json in kavro_home: absent for an empty kavro_home or a missing
// file; a read or JSON error is returned.
base::Result<std::optional<LoginItem>> ReadLoginItem(const std::string& kavro_home);

// BundleKavro is the program inside an app bundle: <bundle>/Contents/MacOS/kavro.
std::string BundleKavro(std::string_view bundle);

}  // namespace kavro::service
