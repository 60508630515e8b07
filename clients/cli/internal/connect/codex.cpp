// The Codex config.toml: the server table [mcp_servers.kavro] and the `hooks` key of [features],
// edited line by line and checked with a real TOML reader.
#include <sstream>

#include "base/format.h"
#include "connect/edits.h"
#include "connect/edits_internal.h"
#include "tomledit/tomledit.h"

namespace kavro::connect {

namespace {

const tomledit::Path kServerTable = {"mcp_servers", "kavro"};
const tomledit::Path kFeaturesTable = {"features"};
constexpr std::string_view kHooksBefore = "features_hooks_before";
constexpr std::string_view kTableCreated = "features_table_created";

std::string MetaValue(const Meta& meta, std::string_view key) {
  auto it = meta.find(key);
  return it == meta.end() ? std::string() : it->second;
}

const std::string* StringAt(const toml::table& config,
                            std::initializer_list<std::string_view> keys) {
  const toml::node* node = Dig(config, keys);
  const toml::value<std::string>* text = node ? node->as_string() : nullptr;
  return text ? &text->get() : nullptr;
}

// EntryIsRight reports whether mcp_servers.kavro already runs command with the four arguments in
// order; other keys of the table do not matter.
bool EntryIsRight(const toml::table& config, std::string_view command) {
  const std::string* current = StringAt(config, {"mcp_servers", "kavro", "command"});
  if (!current || *current != command) return false;
  const toml::node* args = Dig(config, {"mcp_servers", "kavro", "args"});
  const toml::array* list = args ? args->as_array() : nullptr;
  const std::vector<std::string> want = MCPArgs("codex");
  if (!list || list->size() != want.size()) return false;
  for (size_t i = 0; i < want.size(); ++i) {
    const toml::value<std::string>* item = (*list)[i].as_string();
    if (!item || item->get() != want[i]) return false;
  }
  return true;
}

// Literal is the TOML text of a value, so that writing it back as `hooks = <literal>` restores the
// same value: booleans as true or false, integers in decimal, strings as basic strings, tables
// inline, the rest as the TOML writer forms them.
std::string Literal(const toml::node& value) {
  if (const toml::value<bool>* flag = value.as_boolean()) return flag->get() ? "true" : "false";
  if (const toml::value<int64_t>* number = value.as_integer()) return std::to_string(number->get());
  if (const toml::value<std::string>* text = value.as_string()) return tomledit::Quote(text->get());
  std::ostringstream out;
  if (const toml::table* table = value.as_table()) {
    toml::table inline_table = *table;
    inline_table.is_inline(true);
    out << toml::toml_formatter{inline_table};
  } else {
    out << toml::toml_formatter{value};
  }
  return out.str();
}

// RestoreHooks puts features.hooks back to the state `before` describes: "absent" (or nothing)
// removes the key, dropping [features] when this program created it; any other literal is
// written as the value.
void RestoreHooks(tomledit::Doc& doc, std::string_view before, const Meta& recorded) {
  if (before.empty() || before == "absent") {
    doc.RemoveKey(kFeaturesTable, "hooks", MetaValue(recorded, kTableCreated) == "true");
  } else {
    doc.SetKey(kFeaturesTable, "hooks", before);
  }
}

// ServersKeepTheirCommands fails when edited holds a server of mcp_servers without the command
// it has in old: Codex would find a server it cannot start.
base::Status ServersKeepTheirCommands(const toml::table& old, const toml::table& edited) {
  const toml::table* servers = edited["mcp_servers"].as_table();
  if (!servers) return {};
  for (const auto& [name, entry] : *servers) {
    const toml::table* server = entry.as_table();
    if (!server || server->contains("command")) continue;
    if (!Dig(old, {"mcp_servers", name.str(), "command"})) continue;
    return base::Fail("internal error: the edit would leave the MCP server " +
                      base::Quote(name.str()) +
                      " in config.toml without its command; nothing was written");
  }
  return {};
}

base::Error EditedDoesNotParse(const base::Error& err) {
  return base::WrapAs("internal error: the edited config.toml does not parse: " + err.message, err);
}

}  // namespace

base::Result<toml::table> DecodeTOML(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    const toml::source_position at = e.source().begin;
    return base::Fail("line " + std::to_string(at.line) + ", column " + std::to_string(at.column) +
                      ": " + std::string(e.description()));
  }
}

const toml::node* Dig(const toml::table& config, std::initializer_list<std::string_view> keys) {
  const toml::table* table = &config;
  const toml::node* node = nullptr;
  for (std::string_view key : keys) {
    if (!table) return nullptr;
    node = table->get(key);
    if (!node) return nullptr;
    table = node->as_table();
  }
  return node;
}

void WithoutOurs(toml::table& config) {
  for (auto [table_key, key] :
       {std::pair{"mcp_servers", "kavro"}, std::pair{"features", "hooks"}}) {
    toml::table* table = config[table_key].as_table();
    if (!table) continue;
    table->erase(key);
    if (table->empty()) config.erase(table_key);
  }
}

base::Status SameOtherSettings(std::string_view old, toml::table edited) {
  base::Result<toml::table> before = DecodeTOML(old);
  if (!before) return base::Fail(before.error());
  if (base::Status kept = ServersKeepTheirCommands(*before, edited); !kept) return kept;
  WithoutOurs(*before);
  WithoutOurs(edited);
  if (*before != edited) {
    return base::Fail(
        "internal error: the edit would change other settings of config.toml; nothing was written");
  }
  return {};
}

base::Status VerifyCodex(std::string_view old, std::string_view edited, std::string_view command) {
  base::Result<toml::table> config = DecodeTOML(edited);
  if (!config) return base::Fail(EditedDoesNotParse(config.error()));
  const std::string* written = StringAt(*config, {"mcp_servers", "kavro", "command"});
  if (!written || *written != command) {
    return base::Fail("internal error: mcp_servers.kavro was not written");
  }
  return SameOtherSettings(old, std::move(*config));
}

base::Result<CodexEdit> ConnectCodexConfig(std::string_view old, std::string_view command,
                                           const Meta& recorded) {
  base::Result<toml::table> config = DecodeTOML(old);
  if (!config)
    return base::Fail(ErrInvalidFile("not valid TOML (fix it by hand first)", config.error()));
  CodexEdit result{.meta = {{std::string(kHooksBefore), "absent"}}};
  tomledit::Doc doc = tomledit::Parse(old);

  if (!EntryIsRight(*config, command)) {
    if (Dig(*config, {"mcp_servers", "kavro"})) {
      const std::string* current = StringAt(*config, {"mcp_servers", "kavro", "command"});
      if (!current || !IsKavroBinary(*current)) return base::Fail(ErrForeignMCP());
      if (!doc.Table(kServerTable)) return base::Fail(ErrCodexForm());
    }
    doc.SetTable(kServerTable, {"command = " + tomledit::Quote(command),
                                "args = " + tomledit::Array(MCPArgs("codex"))});
  }

  const toml::node* hooks = Dig(*config, {"features", "hooks"});
  if (hooks) result.meta[std::string(kHooksBefore)] = Literal(*hooks);
  if (!config->contains("features")) result.meta[std::string(kTableCreated)] = "true";
  const toml::value<bool>* flag = hooks ? hooks->as_boolean() : nullptr;
  const std::string before = MetaValue(recorded, kHooksBefore);
  if (flag && flag->get() && !before.empty() && before != "true") {
    if (!doc.Table(kFeaturesTable)) return base::Fail(ErrCodexForm());
    RestoreHooks(doc, before, recorded);
  }

  result.text = doc.String();
  if (result.text == old) return result;
  if (base::Status ok = VerifyCodex(old, result.text, command); !ok) return base::Fail(ok.error());
  return result;
}

base::Result<std::string> DisconnectCodexConfig(std::string_view current, const Meta& recorded) {
  base::Result<toml::table> config = DecodeTOML(current);
  if (!config) return base::Fail(ErrInvalidFile("not valid TOML", config.error()));
  tomledit::Doc doc = tomledit::Parse(current);
  const std::string* command = StringAt(*config, {"mcp_servers", "kavro", "command"});
  const bool ours = command && IsKavroBinary(*command);
  // The entry goes with its sub-tables ([mcp_servers.kavro.env]) and dotted keys, so that no
  // part of it is left naming a server without a command.
  if (ours) doc.RemoveTree(kServerTable);
  const std::string before = MetaValue(recorded, kHooksBefore);
  if (before != "true") RestoreHooks(doc, before, recorded);

  std::string text = doc.String();
  base::Result<toml::table> edited = DecodeTOML(text);
  if (!edited) return base::Fail(EditedDoesNotParse(edited.error()));
  if (ours && Dig(*edited, {"mcp_servers", "kavro"})) return base::Fail(ErrCodexForm());
  if (base::Status same = SameOtherSettings(current, std::move(*edited)); !same) {
    return base::Fail(same.error());
  }
  return text;
}

}  // namespace kavro::connect
