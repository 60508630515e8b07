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
#include "connect/detect.h"
#include "daemonclient/protocol.h"
#include "protected/protected.h"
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
  std::string version;                             // left out when empty
  int64_t pid = 0;                                 // left out when 0
  std::vector<daemonclient::FolderAccess> access;  // left out when empty

  base::json::Value ToJSON() const;
};

// The state of the account's protected-folder rules.
struct ProtectedAccount {
  std::string state;      // "known", "pending", "none" or "error"
  int64_t version = 0;    // the account file's settings_version; left out when 0
  std::string synced_at;  // left out when empty
  std::string error;      // why the account file could not be read; left out when empty

  base::json::Value ToJSON() const;
};

// The protected-folder section.
struct ProtectedInfo {
  std::vector<std::string> paths;       // the matcher's folders, then each remote once
  std::vector<protected_::Rule> rules;  // local rules, then the account's
  ProtectedAccount account;
  std::vector<std::string>
      invalid;      // configured folders that are not absolute; left out when empty
  std::string cwd;  // the project folder; left out when empty
  bool cwd_protected = false;
  std::optional<protected_::Rule> cwd_rule;  // left out when none
  std::string config_error;                  // left out when empty
  // Why the MCP server stays silent everywhere: "account_error", "account_pending" or
  // "config_error"; left out when empty.
  std::string silent;

  base::json::Value ToJSON() const;
};

// A hook of another memory system in a client's settings file.
struct Conflict {
  std::string kind;     // "memory-sync"
  std::string file;     // the settings file
  std::string event;    // left out when empty
  std::string command;  // left out when empty

  base::json::Value ToJSON() const;
};

// One recorded file of a connection.
struct ConnFile {
  std::string path;
  std::string kind;      // from the connect state's record; empty when there is none
  bool present = false;  // readable and still holding this program's parts
  std::vector<std::string> commands;
  std::vector<std::string> missing;  // absolute commands whose file is gone; left out when empty

  base::json::Value ToJSON() const;
};

// One recorded connection as found on disk.
struct ConnectionInfo {
  std::string client;
  std::string scope;
  std::string project;  // left out when empty
  std::string connected_at;
  bool ok = false;  // no file lacks this program's parts and no command is missing
  std::vector<ConnFile> files;

  base::json::Value ToJSON() const;
};

// One AI client of this machine.
struct ClientInfo {
  std::string client;
  std::string name;
  bool found = false;
  std::vector<std::string> evidence;
  bool connected = false;  // an intact connection in the "user" scope
  bool declined = false;   // turned off for automatic connect

  base::json::Value ToJSON() const;
};

struct Report {
  int version = 1;
  std::string status = std::string(kOK);
  std::vector<Check> checks;
  std::optional<ServiceInfo> service;  // left out when absent
  DaemonInfo daemon;
  ProtectedInfo protected_folders;
  std::vector<ConnectionInfo> connections;  // null when empty
  std::vector<Conflict> conflicts;          // null when empty
  std::vector<ClientInfo> clients;          // left out when empty

  base::json::Value ToJSON() const;
};

struct Options {
  base::Getenv getenv;     // empty: the process environment
  std::string dir;         // the project folder; empty for none
  std::string executable;  // the running executable's absolute path
  std::string lang;
  std::chrono::milliseconds timeout{0};            // each daemon request; 0 is 200 ms
  const service::Manager* manager = nullptr;       // none: no service checks
  const connect::DetectOptions* detect = nullptr;  // none: no clients section
};

// Collect runs every check in order and returns the report.
Report Collect(const Options& opts);

// HookFiles lists the settings files whose hooks are inspected: the Claude Code settings of the
// user's home folder and of the project folder, then Codex's hooks.json; each once, empty
// folders skipped.
std::vector<std::string> HookFiles(std::string_view user_home, std::string_view codex_home,
                                   std::string_view project);

// MemorySyncHook tells whether a hook command looks like another memory system's sync: a memory
// word and a sync word, letter case ignored.
bool MemorySyncHook(std::string_view command);

// Worst is the status of highest rank (ok and info 0, warn 1, fail 2, anything else 0); the
// first of equal ranks stays, so info never is the worst.
std::string Worst(const std::vector<Check>& checks);

}  // namespace kavro::doctor
