// Surgical edits of the AI clients' configuration files, and the rules by which this program
// recognises its own entries there.
//
// Every edit takes a file's bytes and returns new bytes or an error, never partly edited text. A
// JSON edit is refused when the result would differ from the old file anywhere but in this
// program's entries (the MCP server "kavro" in mcpServers and the hook commands `kavro hook ...`).
// An edit that changes nothing returns the old bytes, so an untouched file is never reformatted.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "jsonedit/jsonedit.h"

namespace kavro::connect {

// Facts an edit records about a file for its later undo (only the Codex configuration has any).
using Meta = std::map<std::string, std::string, std::less<>>;

// Another program's MCP server is registered under the name "kavro".
inline constexpr base::Kind kForeignMCP{"foreign MCP entry"};
// An instructions file whose kavro:memory markers cannot be trusted.
inline constexpr base::Kind kBrokenMarkers{"broken memory markers"};
// The Codex configuration holds this program's parts in a form the line editor does not reach.
inline constexpr base::Kind kCodexForm{"codex form"};
// A configuration file that does not parse as JSON or TOML.
inline constexpr base::Kind kInvalidFile{"invalid configuration file"};

// The error of kind kForeignMCP: "an MCP server named "kavro" is already configured and it is not
// the local `kavro mcp serve`; rename or remove it first".
base::Error ErrForeignMCP();
// The error of kind kBrokenMarkers: "AGENTS.md has broken kavro:memory markers (fix them by
// hand)".
base::Error ErrBrokenMarkers();
// The error of kind kCodexForm: "config.toml defines mcp_servers.kavro or features in a form kavro
// does not edit".
base::Error ErrCodexForm();
// The error of kind kInvalidFile: "<context>: <cause>", the cause being the parser's error.
base::Error ErrInvalidFile(std::string_view context, base::Error cause);

// Fields splits a command line into words as a shell would, without expansions: blanks and tabs
// separate; single quotes are literal; inside double quotes a backslash escapes the next
// character; quotes join into the word around them (a"b c"d is one word) and an empty pair is an
// empty word; an unclosed quote runs to the end.
std::vector<std::string> Fields(std::string_view command);

// IsKavroBinary reports whether path names this program's executable: its last element (after
// turning backslashes into slashes), lower-cased, is "kavro" or "kavro.exe".
bool IsKavroBinary(std::string_view path);

// The third and fourth words of this program's hook command.
struct HookArgs {
  std::string first;
  std::string second;
};

// OurHook recognises `<kavro> hook <a> <b> ...` (at least four words, the first naming this
// program, the second exactly "hook") and returns a and b.
std::optional<HookArgs> OurHook(std::string_view command);

// MCPArgs is the argument list of this program's MCP entry: "mcp", "serve", "--client", client.
std::vector<std::string> MCPArgs(std::string_view client);

// EnsureMCP makes mcpServers.kavro of a Claude Code file the entry {type "stdio", command, args
// MCPArgs(client)}: an equal entry (members in any order) is left alone, an older entry of this
// program is replaced where it stands, a missing one is appended. Returns whether the object
// changed; fails with ErrForeignMCP when another program holds the name, or with
// "\"mcpServers\" is not a JSON object".
[[nodiscard]] base::Result<bool> EnsureMCP(jsonedit::Object& root, std::string_view command,
                                           std::string_view client);

// EnsureDesktopMCP is EnsureMCP for Claude Desktop: the entry {command, args} for the client
// "claude-desktop".
[[nodiscard]] base::Result<bool> EnsureDesktopMCP(jsonedit::Object& root, std::string_view command);

// RemoveMCP deletes this program's mcpServers.kavro, and mcpServers when that leaves it empty.
// Anything it does not recognise stays. Returns whether the object changed.
bool RemoveMCP(jsonedit::Object& root);

// RemoveHooks deletes every hook whose command is this program's hook command, then the groups,
// events and the hooks member that this leaves empty. Groups and events that were already empty
// go too, without counting as a change. Returns whether a hook was removed.
bool RemoveHooks(jsonedit::Object& root);

// An edit of a parsed JSON object: whether it changed the object, or an error.
using ObjectEdit = std::function<base::Result<bool>(jsonedit::Object& root)>;

// EditJSON runs edit on the object parsed from old. No change gives old itself; otherwise the
// object is written in old's indentation unit, with "\r\n" line ends when every line end of old
// is one. Fails with "not valid JSON (fix it by hand first): ..." when old does not parse, with
// the edit's own error, or with an "internal error: ..." when the result would differ from old
// outside this program's entries.
[[nodiscard]] base::Result<std::string> EditJSON(std::string_view old, const ObjectEdit& edit);

// RemoveBlock removes the block from "<!-- kavro:memory:start -->" to
// "<!-- kavro:memory:end -->" with the line breaks around it, keeping one empty line between the
// text before and after it. Returns nullopt when the text has no block, ErrBrokenMarkers when a
// marker is alone, repeated, or the end comes first.
[[nodiscard]] base::Result<std::optional<std::string>> RemoveBlock(std::string_view text);

}  // namespace kavro::connect
