// Which AI clients are installed, found from files, folders, executables and application bundles
// without reading or changing anything inside them; and which of this program's commands a
// client's configuration file already calls.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace kavro::connect {

struct DetectOptions {
  // "darwin", "windows" or anything else (the Linux way); empty: the system built for.
  std::string goos;
  std::string home;                   // the user's home folder; may be empty
  std::string codex_home;             // CODEX_HOME, else .codex in the home folder
  std::string app_data;               // APPDATA; used on Windows only
  std::vector<std::string> app_dirs;  // where application bundles are looked for, in order
  std::vector<std::string> bin_dirs;  // where executables are looked for, in order
};

// What detection found for one client.
struct Found {
  std::string client;
  std::string name;
  bool found = false;
  std::vector<std::string> evidence;  // existing paths, in the order they were looked for

  // client, name, found, and evidence when there is any.
  base::json::Value ToJSON() const;
};

// SystemAppDirs is "/Applications", then Applications in home when home is known.
std::vector<std::string> SystemAppDirs(std::string_view home);

// SystemBinDirs is the entries of path (split at ":", empty entries kept), then .local/bin,
// .claude/local, .npm-global/bin, .bun/bin and .volta/bin in home when home is known, then
// /opt/homebrew/bin and /usr/local/bin.
std::vector<std::string> SystemBinDirs(std::string_view home, std::string_view path);

// DesktopConfigPath is where Claude Desktop keeps claude_desktop_config.json on the system;
// empty when the folder it needs (home, or APPDATA on Windows) is unknown.
std::string DesktopConfigPath(const DetectOptions& o);

// Detect returns one Found per client, in the order of Clients. It never fails: what cannot be
// examined is not evidence.
std::vector<Found> Detect(const DetectOptions& o);

// KavroCommands lists the commands of this program that a client file of the kind calls (its MCP
// entry's command, or the executable of its old hook commands), in order of first appearance and
// without repeats. A file that does not parse, or a kind without commands, lists none.
std::vector<std::string> KavroCommands(std::string_view kind, std::string_view bytes);

}  // namespace kavro::connect
