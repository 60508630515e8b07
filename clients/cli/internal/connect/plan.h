// Connection plans: for one AI client, scope and project, the edit of every file that connecting
// makes, computed from the files' current bytes without writing anything.
//
// File kinds, each with its edit when connecting and its undo:
//   "claude-settings"  .claude/settings.json   old hooks removed          hooks removed
//   "claude-mcp"       .claude.json, .mcp.json mcpServers.kavro ensured   the entry removed
//   "desktop-mcp"      claude_desktop_config   mcpServers.kavro ensured   the entry removed
//   "codex-config"     config.toml of Codex    [mcp_servers.kavro]        the table removed
//   "codex-hooks"      hooks.json of Codex     old hooks removed          hooks removed
//   "agents-md"        AGENTS.md               (never planned)            the marked block removed
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "connect/edits.h"

namespace kavro::connect {

struct FileState;

// What the connection state records per file, by resolved path.
using FileStates = std::map<std::string, FileState, std::less<>>;

// The input of every planner.
struct Options {
  std::string home;                   // the user's home folder: user-scope files and display paths
  std::string codex_home;             // Codex's folder
  std::string desktop_config;         // Claude Desktop's configuration file
  std::string project;                // the project folder of the "project" scope
  std::string scope;                  // "user" or "project"; only Claude Code has a project scope
  std::string bin;                    // the command the client is to start
  const FileStates* known = nullptr;  // the state's recorded files; may be null

  // Known is the recorded state of a resolved path, or null.
  const FileState* Known(std::string_view path) const;
};

// The result of an edit: the new bytes and the facts to record for a later undo.
struct Edited {
  std::string bytes;
  Meta meta;
};

// An edit of a file's bytes, kept so that it can run again on newer bytes.
using Redo = std::function<base::Result<Edited>(std::string_view before)>;

// One planned file edit.
struct Change {
  std::string path;     // the edited file: made absolute with its links resolved
  std::string display;  // the path the planner was given, as people see it
  std::string kind;
  bool existed = false;      // the file existed when read
  bool delete_file = false;  // applying removes the file
  std::string before;        // the content when read; empty for a missing file
  std::string after;         // the content to write; empty for a deletion
  mode_t perm = 0600;        // the mode of a file that has to be created
  Meta meta;
  bool drop = false;  // a clean-up: once applied, the file leaves its connection's list
  // The program created the file, so a clean-up that leaves an empty JSON object deletes it.
  bool delete_if_empty = false;
  Redo redo;

  // Changed reports whether applying writes anything: a deletion, or new bytes.
  bool Changed() const { return delete_file || after != before; }

  // Edit runs edit on before and keeps it as redo; the error carries the display path.
  [[nodiscard]] base::Status Edit(Redo edit);

  // Settle decides anew whether the change is a deletion; it runs after every edit.
  void Settle();
};

struct Plan {
  std::string id;
  std::string client;
  std::string scope;
  std::string project;
  std::vector<Change> files;  // in the order of the planner

  // Changes are the files that applying would write or delete, in order.
  std::vector<const Change*> Changes() const;
};

// ConnectionID is "client|scope|project": claude-code|user| for the user scope.
std::string ConnectionID(std::string_view client, std::string_view scope, std::string_view project);

// PlanClaude plans Claude Code in the options' scope: the old hooks out of .claude/settings.json
// (in the plan only when they change or the file is recorded) and the MCP entry into
// ~/.claude.json (scope "user") or .mcp.json of the project (scope "project"). Fails before any
// read with "no kavro command for MCP", "home folder is unknown", "project folder is unknown" or
// "unknown scope \"x\" (project or user)"; an edit's error carries the file's display path.
[[nodiscard]] base::Result<Plan> PlanClaude(const Options& o);

// PlanDesktop plans the MCP entry of Claude Desktop. Fails first with "no kavro command for MCP",
// then "the Claude Desktop config file is unknown".
[[nodiscard]] base::Result<Plan> PlanDesktop(const Options& o);

// PlanCodex plans [mcp_servers.kavro] in Codex's config.toml, given the meta recorded for it, and
// the old hooks out of hooks.json. Fails first with "no kavro command for MCP", then "Codex
// folder is unknown".
[[nodiscard]] base::Result<Plan> PlanCodex(const Options& o);

// Undo returns bytes of a file of the kind without this program's parts, given the meta
// recorded for it. Fails with the edit's error, or "unknown file kind \"x\"".
[[nodiscard]] base::Result<std::string> Undo(std::string_view kind, std::string_view bytes,
                                             const Meta& meta);

// IsEmptyJSON reports whether text is blank or a JSON object without members.
bool IsEmptyJSON(std::string_view text);

}  // namespace kavro::connect
