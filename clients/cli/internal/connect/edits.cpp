/*
 * Turns the bytes of a client's file into new bytes in which only this program's entries differ.
 * EditJSON parses the text, lets an edit change the object, writes it in the old layout, and then
 * has SameOtherJSON parse both texts again and compare what remains without this program's
 * entries. The edits and that comparison share the same recognisers, built on Fields and
 * IsKavroBinary, so an entry they do not recognise counts as someone else's setting. RemoveBlock
 * stands apart and works on plain text.
 */
#include "connect/edits.h"

#include <algorithm>

#include "base/strings.h"
#include "connect/edits_internal.h"

namespace kavro::connect {

namespace {

// RemoveBlock searches for these texts byte for byte, so changing either one makes it miss blocks
// already present in users' files.
constexpr std::string_view kBlockStart = "<!-- kavro:memory:start -->";
constexpr std::string_view kBlockEnd = "<!-- kavro:memory:end -->";

// Null stands for a missing key as well as for a value that is not a string. The string belongs to
// the object, so use it before changing that member.
const std::string* StringMember(const jsonedit::Object& object, std::string_view key) {
  const jsonedit::Value* value = object.Get(key);
  return value ? value->AsString() : nullptr;
}

jsonedit::List StringValues(const std::vector<std::string>& items) {
  jsonedit::List list;
  for (const std::string& item : items) list.emplace_back(item);
  return list;
}

// An entry built for comparison with a parsed one, so its args are a parsed-style list.
jsonedit::ObjectPtr MCPEntry(std::string_view type, std::string_view command,
                             std::string_view client) {
  jsonedit::ObjectPtr entry = jsonedit::NewObject();
  // The order of the Set calls is the order in which a new entry's members are written. An empty
  // type leaves the member out, as Claude Desktop's entry requires.
  if (!type.empty()) entry->Set("type", type);
  entry->Set("command", command);
  entry->Set("args", StringValues(MCPArgs(client)));
  return entry;
}

base::Result<bool> EnsureMCPEntry(jsonedit::Object& root, jsonedit::ObjectPtr entry) {
  base::Result<jsonedit::ObjectPtr> servers = root.Child("mcpServers", /*create=*/true);
  if (!servers) return base::Fail(servers.error());
  if (const jsonedit::Value* current = (*servers)->Get("kavro")) {
    // Equality is asked before ownership: an entry already right returns false, and EditJSON then
    // hands back the old bytes without reformatting them.
    if (jsonedit::Equal(*current, entry)) return false;
    if (!OurMCP(*current)) return base::Fail(ErrForeignMCP());
  }
  (*servers)->Set("kavro", std::move(entry));
  return true;
}

// A hook without a string command is treated as "", which has no words and so is never ours. A
// bare string "kavro hook a b" in the list is not an object and stays.
bool IsOurHookObject(const jsonedit::Value& hook) {
  jsonedit::ObjectPtr object = hook.AsObject();
  if (!object) return false;
  const std::string* command = StringMember(*object, "command");
  return OurHook(command ? *command : "").has_value();
}

// FilterGroups drops this program's hooks from an event's groups and the groups left without
// hooks; a group that is not an object or has no hook list stays as it is.
jsonedit::List FilterGroups(const jsonedit::List& groups, bool& removed) {
  // `removed` is set to true and never reset, so RemoveHooks can pass one flag through all events.
  jsonedit::List kept;
  for (const jsonedit::Value& group : groups) {
    jsonedit::ObjectPtr object = group.AsObject();
    const jsonedit::List* hooks = nullptr;
    if (object) {
      if (const jsonedit::Value* member = object->Get("hooks")) hooks = member->AsList();
    }
    if (!hooks) {
      kept.push_back(group);
      continue;
    }
    jsonedit::List remaining;
    for (const jsonedit::Value& hook : *hooks) {
      if (IsOurHookObject(hook)) {
        removed = true;
      } else {
        remaining.push_back(hook);
      }
    }
    // Drops a group just emptied and also one whose list was empty before; only the first kind has
    // set `removed`.
    if (remaining.empty()) continue;
    // The object is shared with `group`, so this changes the group in place and the element pushed
    // below shows it. `hooks` points into the member replaced here and must not be read
    // afterwards.
    if (remaining.size() < hooks->size()) object->Set("hooks", std::move(remaining));
    kept.push_back(group);
  }
  return kept;
}

// Reduce parses a file and takes this program's entries out of it, with the hooks and mcpServers
// objects this leaves (or found) empty.
base::Result<jsonedit::ObjectPtr> Reduce(std::string_view text) {
  base::Result<jsonedit::ObjectPtr> root = jsonedit::ParseObject(text);
  if (!root) return root;
  RemoveHooks(**root);
  RemoveMCP(**root);
  // Needed because connecting can fill an object that was empty. For {"mcpServers": {}}, the
  // edited file loses kavro and then mcpServers, while the old one has nothing for RemoveMCP to
  // take; without this loop {} would be compared with {"mcpServers": {}} and a correct edit
  // refused.
  for (std::string_view key : {"hooks", "mcpServers"}) {
    const jsonedit::Value* value = (*root)->Get(key);
    jsonedit::ObjectPtr object = value ? value->AsObject() : nullptr;
    if (object && object->Len() == 0) (*root)->Delete(key);
  }
  return root;
}

// OnlyCRLF reports whether text has line breaks and every one of them is "\r\n".
bool OnlyCRLF(std::string_view text) {
  size_t breaks = 0;
  for (size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', at + 1)) {
    // The test for 0 keeps the look-back inside the text. One bare "\n" decides for the whole
    // file: "a\r\nb\n" is not CRLF.
    if (at == 0 || text[at - 1] != '\r') return false;
    ++breaks;
  }
  return breaks > 0;
}

// Expects bare "\n" breaks; a "\r\n" passed in would become "\r\r\n".
std::string WithCRLF(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

}  // namespace

std::string MarshalLike(const jsonedit::Value& value, std::string_view old) {
  std::string text = jsonedit::Marshal(value, jsonedit::DetectIndent(old));
  return OnlyCRLF(old) ? WithCRLF(text) : text;
}

base::Error ErrInvalidFile(std::string_view context, base::Error cause) {
  base::Error e = base::Wrap(context, std::move(cause));
  // Set after wrapping, so it replaces any kind the parser's error brought along.
  e.kind = &kInvalidFile;
  return e;
}

base::Error ErrForeignMCP() {
  return base::Error(kForeignMCP,
                     "an MCP server named \"kavro\" is already configured and it is not the local "
                     "`kavro mcp serve`; rename or remove it first");
}

base::Error ErrBrokenMarkers() {
  return base::Error(kBrokenMarkers,
                     "AGENTS.md has broken kavro:memory markers (fix them by hand)");
}

base::Error ErrCodexForm() {
  return base::Error(kCodexForm,
                     "config.toml defines mcp_servers.kavro or features in a form kavro does not "
                     "edit");
}

std::vector<std::string> Fields(std::string_view command) {
  std::vector<std::string> words;
  std::string word;
  // Kept apart from `word` being non-empty, so that a pair of quotes with nothing inside still
  // yields a word: `"" x` gives "" and "x".
  bool in_word = false;
  char quote = 0;
  for (size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    if (quote == '\'') {
      if (c == '\'') {
        quote = 0;
      } else {
        word += c;
      }
    } else if (quote == '"') {
      if (c == '"') {
        // A backslash that ends the command has nothing to escape and is kept: `"x\` gives `x\`.
        quote = 0;
      } else if (c == '\\' && i + 1 < command.size()) {
        word += command[++i];
      } else {
        word += c;
      }
    } else if (c == ' ' || c == '\t') {
      if (in_word) words.push_back(std::move(word));
      // A moved-from string has unspecified content, so it is cleared before the next word
      // collects in it.
      word.clear();
      in_word = false;
    } else {
      // Opening a quote does not start a new word, so a"b c"d collects to "ab cd". Outside quotes
      // a backslash is an ordinary character, which keeps unquoted Windows paths whole, and a line
      // break does not separate.
      in_word = true;
      if (c == '\'' || c == '"') {
        quote = c;
      } else {
        word += c;
      }
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

bool IsKavroBinary(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  // "/opt/kavro/" has lost its last slash by now and gives "kavro". A lone "/" is kept by the size
  // test above and gives an empty name, which does not match.
  const size_t slash = p.rfind('/');
  const std::string name = base::ToLowerASCII(slash == std::string::npos ? p : p.substr(slash + 1));
  return name == "kavro" || name == "kavro.exe";
}

std::optional<HookArgs> OurHook(std::string_view command) {
  std::vector<std::string> words = Fields(command);
  // The count comes first because it guards the indexing. Words after the fourth are ignored.
  if (words.size() < 4 || !IsKavroBinary(words[0]) || words[1] != "hook") return std::nullopt;
  return HookArgs{std::move(words[2]), std::move(words[3])};
}

std::vector<std::string> MCPArgs(std::string_view client) {
  return {"mcp", "serve", "--client", std::string(client)};
}

bool OurMCP(const jsonedit::Value& entry) {
  jsonedit::ObjectPtr object = entry.AsObject();
  if (!object) return false;
  const std::string* command = StringMember(*object, "command");
  if (!command || !IsKavroBinary(*command)) return false;
  const jsonedit::Value* args = object->Get("args");
  const jsonedit::List* list = args ? args->AsList() : nullptr;
  // Guards the two index reads below; a list with only "mcp" is not ours.
  if (!list || list->size() < 2) return false;
  const std::string* first = (*list)[0].AsString();
  const std::string* second = (*list)[1].AsString();
  return first && *first == "mcp" && second && *second == "serve";
}

base::Result<bool> EnsureMCP(jsonedit::Object& root, std::string_view command,
                             std::string_view client) {
  return EnsureMCPEntry(root, MCPEntry("stdio", command, client));
}

base::Result<bool> EnsureDesktopMCP(jsonedit::Object& root, std::string_view command) {
  return EnsureMCPEntry(root, MCPEntry("", command, "claude-desktop"));
}

bool RemoveMCP(jsonedit::Object& root) {
  const jsonedit::Value* member = root.Get("mcpServers");
  jsonedit::ObjectPtr servers = member ? member->AsObject() : nullptr;
  if (!servers) return false;
  const jsonedit::Value* entry = servers->Get("kavro");
  // A foreign server under the name "kavro" is left in place and reported as no change, where
  // EnsureMCP fails on it.
  if (!entry || !OurMCP(*entry)) return false;
  servers->Delete("kavro");
  if (servers->Len() == 0) root.Delete("mcpServers");
  return true;
}

bool RemoveHooks(jsonedit::Object& root) {
  const jsonedit::Value* member = root.Get("hooks");
  jsonedit::ObjectPtr hooks = member ? member->AsObject() : nullptr;
  if (!hooks) return false;
  bool removed = false;
  for (const std::string& event : hooks->Keys()) {
    const jsonedit::List* groups = hooks->Get(event)->AsList();
    // An event whose value is not a list is unknown to this program and stays.
    if (!groups) continue;
    jsonedit::List kept = FilterGroups(*groups, removed);
    if (kept.empty()) {
      hooks->Delete(event);
    } else if (kept.size() < groups->size()) {
      // A list of unchanged length needs no Set, since FilterGroups has already edited its groups
      // in place.
      hooks->Set(event, std::move(kept));
    }
  }
  // With {"Stop": [{"hooks": []}]} the event is deleted but `removed` stays false, so hooks
  // remains as an empty object and the caller is told nothing changed. EditJSON then discards the
  // object and returns the old bytes.
  if (hooks->Len() == 0 && removed) root.Delete("hooks");
  return removed;
}

base::Status SameOtherJSON(std::string_view old, std::string_view edited) {
  base::Result<jsonedit::ObjectPtr> before = Reduce(old);
  if (!before) return base::Fail(before.error());
  base::Result<jsonedit::ObjectPtr> after = Reduce(edited);
  if (!after) {
    return base::Fail(base::WrapAs(
        "internal error: the edited file does not parse: " + after.error().message, after.error()));
  }
  // Member order does not count in this comparison, so it catches changed, lost or added settings
  // but not reordered ones.
  if (!jsonedit::Equal(*before, *after)) {
    return base::Fail(
        "internal error: the edit would change other settings of the file; nothing was written");
  }
  return {};
}

base::Result<std::string> EditJSON(std::string_view old, const ObjectEdit& edit) {
  base::Result<jsonedit::ObjectPtr> root = jsonedit::ParseObject(old);
  if (!root)
    return base::Fail(ErrInvalidFile("not valid JSON (fix it by hand first)", root.error()));
  base::Result<bool> changed = edit(**root);
  if (!changed) return base::Fail(changed.error());
  // Returning here, before anything is written, is what spares an unchanged file from being
  // reformatted.
  if (!*changed) return std::string(old);
  std::string edited = MarshalLike(*root, old);
  if (base::Status same = SameOtherJSON(old, edited); !same) return base::Fail(same.error());
  return edited;
}

base::Result<std::optional<std::string>> RemoveBlock(std::string_view text) {
  const size_t start = text.find(kBlockStart);
  const size_t end = text.find(kBlockEnd);
  if (start == std::string_view::npos && end == std::string_view::npos) return std::nullopt;
  // The first occurrence of each marker is at hand, so searching one byte further finds a repeat.
  // Cutting at an unclear pair could take the user's own text.
  if (start == std::string_view::npos || end == std::string_view::npos || end < start ||
      text.find(kBlockStart, start + 1) != std::string_view::npos ||
      text.find(kBlockEnd, end + 1) != std::string_view::npos) {
    return base::Fail(ErrBrokenMarkers());
  }
  // Only "\n" is trimmed from both sides. "a\n\n" and "\n\nb\n" become "a" and "b\n" and join to
  // "a\n\nb\n"; a "\r" stops the trimming and stays.
  std::string_view before = text.substr(0, start);
  std::string_view after = text.substr(end + kBlockEnd.size());
  while (!before.empty() && before.back() == '\n') before.remove_suffix(1);
  while (!after.empty() && after.front() == '\n') after.remove_prefix(1);
  // Also covers a text that was nothing but the block, which becomes empty.
  if (before.empty()) return std::string(after);
  if (after.empty()) return std::string(before) + "\n";
  return std::string(before) + "\n\n" + std::string(after);
}

}  // namespace kavro::connect
