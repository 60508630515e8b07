// What the service commands share with the diagnostics: the service manager as the commands build
// it, and what the daemon answering on the home folder's socket says of itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/env.h"
#include "base/json.h"
#include "cli/env.h"
#include "cli/errorinfo.h"
#include "service/manager.h"

namespace kavro::cli {

// The daemon of the home folder as one ping saw it.
struct DaemonSnapshot {
  bool answers = false;  // it answered the ping, or it is busy
  // It runs but does not take the ping now (it serves too many connections, or the ping that
  // reached it got no answer in time): no version or pid.
  bool busy = false;
  std::string socket;   // "" when the home folder is unknown
  std::string version;  // only when it answered the ping
  int64_t pid = 0;      // only when it answered the ping

  // Members answers, socket, version (left out when empty), pid (left out when 0).
  base::json::Value ToJSON() const;
};

// TakeDaemonSnapshot pings the daemon with a 200 ms time-out.
DaemonSnapshot TakeDaemonSnapshot(const base::Getenv& getenv);

// The clock and the wait of WaitFreshDaemon; empty members are the real ones.
struct WaitClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
};

// WaitFreshDaemon polls every 100 ms, the first time at once, until the daemon answers the ping
// with the wanted version or from another process than `before`'s, or the time-out has passed;
// returns the last snapshot taken.
DaemonSnapshot WaitFreshDaemon(const base::Getenv& getenv, const DaemonSnapshot& before,
                               std::string_view want, std::chrono::milliseconds timeout,
                               const WaitClock& clock = {});

// ServiceManager is the manager for the run's user: HOME and XDG_CONFIG_HOME of the run, the
// program's home folder (may be empty) and the runner the environment chooses.
service::Manager ServiceManager(const IO& io, std::string kavro_home);

// The --json document of the service commands. After a failure the status is all zero.
struct ServiceReport {
  std::string action;  // left out when empty
  service::Status service;
  std::optional<DaemonSnapshot> daemon;  // left out when absent
  std::optional<ErrorInfo> error;        // left out when absent

  base::json::Value ToJSON() const;
};

}  // namespace kavro::cli
