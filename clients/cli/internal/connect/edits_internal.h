// What the package's files share about the client files but nothing outside the package uses.
#pragma once

#include <toml++/toml.h>

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"
#include "connect/edits.h"
#include "jsonedit/jsonedit.h"

namespace kavro::connect {

// OurMCP reports whether an MCP entry is this program's: an object whose command names this
// program (IsKavroBinary) and whose args begin with "mcp", "serve". Other members and further
// arguments do not matter.
bool OurMCP(const jsonedit::Value& entry);

// MarshalLike writes value in the layout of the file old: its indentation unit, and "\r\n" line
// ends when every line end of old is one.
std::string MarshalLike(const jsonedit::Value& value, std::string_view old);

// SameOtherJSON fails unless old and edited are equal once this program's hooks and MCP entry
// (and the hooks and mcpServers objects left empty) are taken out of both. A failure to parse
// old is returned as it is.
[[nodiscard]] base::Status SameOtherJSON(std::string_view old, std::string_view edited);

// The result of connecting a Codex configuration: its text and the meta to record for it.
struct CodexEdit {
  std::string text;
  Meta meta;
};

// ConnectCodexConfig writes [mcp_servers.kavro] (command, then MCPArgs("codex")) into a Codex
// config.toml and puts `hooks` of [features] back to its state recorded before an earlier
// connection. The meta records what this connection found: features_hooks_before ("absent" or the
// value's TOML literal) and features_table_created ("true" when there was no features key).
// `recorded` is the meta stored for the file, empty when none. A file already right comes back as
// it was.
[[nodiscard]] base::Result<CodexEdit> ConnectCodexConfig(std::string_view old,
                                                         std::string_view command,
                                                         const Meta& recorded);

// DisconnectCodexConfig removes this program's [mcp_servers.kavro] with its sub-tables and
// dotted keys (a foreign one stays) and puts `hooks` of [features] back as `recorded` describes.
// An entry of this program in a form the line editor cannot take out fails with ErrCodexForm. The
// text comes back whether or not it changed.
[[nodiscard]] base::Result<std::string> DisconnectCodexConfig(std::string_view current,
                                                              const Meta& recorded);

// VerifyCodex fails unless edited parses, holds command as mcp_servers.kavro.command and differs
// from old only in this program's parts.
[[nodiscard]] base::Status VerifyCodex(std::string_view old, std::string_view edited,
                                       std::string_view command);

// SameOtherSettings fails unless old, decoded, equals edited once WithoutOurs has taken this
// program's parts out of both, and unless every server of mcp_servers that has a command in old
// still has one in edited. Values compare with their types (1 is not 1.0).
[[nodiscard]] base::Status SameOtherSettings(std::string_view old, toml::table edited);

// DecodeTOML reads a TOML document; the error names the line and column of the fault.
[[nodiscard]] base::Result<toml::table> DecodeTOML(std::string_view text);

// Dig follows keys through nested tables; nullptr when a key is missing or a value on the way is
// not a table.
const toml::node* Dig(const toml::table& config, std::initializer_list<std::string_view> keys);

// WithoutOurs deletes mcp_servers.kavro and features.hooks, whatever they hold, and the
// mcp_servers and features tables this leaves empty.
void WithoutOurs(toml::table& config);

}  // namespace kavro::connect
