// The diagnostics of the machine's setup: one run of every check in a fixed order, each a line
// with an id, a status and a text in the user's language, and the sections the desktop app reads.
// A run changes nothing and never fails: every problem becomes a check.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/json.h"
#include "daemon/protocol.h"
#include "service/manager.h"

namespace kavro::doctor {

inline constexpr std::string_view kOK = "ok";
inline constexpr std::string_view kInfo = "info";
inline constexpr std::string_view kWarn = "warn";
inline constexpr std::string_view kFail = "fail";

// One line of the report.
struct Check {
  std::string id;
  std::string status;  // kOK, kInfo, kWarn or kFail
  std::string text;

  base::json::Value ToJSON() const;
};

// The service section: the service manager's status and the error of reading it.
struct ServiceInfo {
  service::Status status;
  std::string error;  // left out when empty

  base::json::Value ToJSON() const;
};

// The daemon section.
struct DaemonInfo {
  bool answers = false;
  std::string socket;
  std::string version;                       // left out when empty
  int64_t pid = 0;                           // left out when 0
  std::vector<daemon::FolderAccess> access;  // left out when empty

  base::json::Value ToJSON() const;
};

struct Report {
  int version = 1;
  std::string status = std::string(kOK);
  std::vector<Check> checks;
  std::optional<ServiceInfo> service;  // left out when absent
  DaemonInfo daemon;

  base::json::Value ToJSON() const;
};

struct Options {
  base::Getenv getenv;     // empty: the process environment
  std::string dir;         // the project folder; empty for none
  std::string executable;  // the running executable's absolute path
  std::string lang;
  std::chrono::milliseconds timeout{0};       // each daemon request; 0 is 200 ms
  const service::Manager* manager = nullptr;  // none: no service checks
};

// Collect runs every check in order and returns the report.
Report Collect(const Options& opts);

// Worst is the status of highest rank (ok and info 0, warn 1, fail 2, anything else 0); the
// first of equal ranks stays, so info never is the worst.
std::string Worst(const std::vector<Check>& checks);

}  // namespace kavro::doctor
