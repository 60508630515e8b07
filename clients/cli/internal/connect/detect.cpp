/*
 * Answers two separate questions about the AI clients. Detect walks Clients in order and lets
 * Evidence collect existing paths from the folders given in DetectOptions; a client counts as
 * found when that list is not empty. KavroCommands looks at the bytes of one configuration file
 * instead and picks a parser by the file's kind. Both treat what they cannot read as absent, so
 * neither reports an error.
 */
#include "connect/detect.h"

#include <sys/stat.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/path.h"
#include "base/strings.h"
#include "connect/connect.h"
#include "connect/edits_internal.h"

namespace kavro::connect {

namespace {

// A given goos wins over the system built for, so the paths of another system can be worked out on
// this one.
std::string Goos(const DetectOptions& o) {
  if (!o.goos.empty()) return o.goos;
#if defined(__APPLE__)
  return "darwin";
#elif defined(_WIN32)
  return "windows";
#else
  return "linux";
#endif
}

// Exists follows links: a file, a folder or a link to either counts.
bool Exists(const std::string& path) {
  // stat also fails for a link whose target is gone and for a path below a folder that may not be
  // searched, so both count as absent.
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

void AddOnce(std::vector<std::string>& list, std::string item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(std::move(item));
}

// Executables of a name in the executable folders; on Windows name.exe and name.cmd instead.
std::vector<std::string> Executables(const DetectOptions& o, std::string_view name) {
  std::vector<std::string> names = {std::string(name)};
  if (Goos(o) == "windows") names = {std::string(name) + ".exe", std::string(name) + ".cmd"};
  std::vector<std::string> found;
  for (const std::string& dir : o.bin_dirs) {
    // SystemBinDirs passes empty PATH entries on; they name no folder and are dropped here before
    // a name is joined to them.
    if (dir.empty()) continue;
    for (const std::string& file : names) {
      std::string path = base::path::Join(dir, file);
      // PATH often repeats a folder, and the fixed folders may be in it too, so equal paths are
      // reported once. The comparison is by text: two links to one program stay two entries.
      if (Exists(path)) AddOnce(found, std::move(path));
    }
  }
  return found;
}

// Bundles of a name in the application folders; a folder listed twice reports twice.
std::vector<std::string> Bundles(const DetectOptions& o, std::string_view name) {
  std::vector<std::string> found;
  for (const std::string& dir : o.app_dirs) {
    if (dir.empty()) continue;
    std::string path = base::path::Join(dir, name);
    if (Exists(path)) found.push_back(std::move(path));
  }
  return found;
}

void Append(std::vector<std::string>& to, const std::vector<std::string>& more) {
  to.insert(to.end(), more.begin(), more.end());
}

// The order of the checks is the order of the evidence. A client id without a branch here yields
// nothing and would be reported as not found.
std::vector<std::string> Evidence(const DetectOptions& o, std::string_view client) {
  std::vector<std::string> evidence;
  if (client == "claude-code") {
    if (!o.home.empty()) {
      for (const char* name : {".claude.json", ".claude"}) {
        std::string path = base::path::Join(o.home, name);
        if (Exists(path)) evidence.push_back(std::move(path));
      }
    }
    Append(evidence, Executables(o, "claude"));
  } else if (client == "claude-desktop") {
    Append(evidence, Bundles(o, "Claude.app"));
    const std::string config = DesktopConfigPath(o);
    // The folder is the evidence, not the file, so Claude Desktop is found even before it has a
    // configuration file.
    if (!config.empty() && Exists(base::path::Dir(config))) {
      evidence.push_back(base::path::Dir(config));
    }
  } else if (client == "codex") {
    if (Exists(o.codex_home)) evidence.push_back(o.codex_home);
    Append(evidence, Executables(o, "codex"));
    Append(evidence, Bundles(o, "Codex.app"));
  }
  return evidence;
}

// Accepts a null object, so lookups can be chained and one check at the end covers a missing step.
// The two helpers below also give null for a value of the wrong type.
const jsonedit::Value* Member(const jsonedit::ObjectPtr& object, std::string_view key) {
  return object ? object->Get(key) : nullptr;
}

jsonedit::ObjectPtr ObjectMember(const jsonedit::ObjectPtr& object, std::string_view key) {
  const jsonedit::Value* v = Member(object, key);
  return v ? v->AsObject() : nullptr;
}

const jsonedit::List* ListMember(const jsonedit::ObjectPtr& object, std::string_view key) {
  const jsonedit::Value* v = Member(object, key);
  return v ? v->AsList() : nullptr;
}

std::vector<std::string> MCPCommand(std::string_view bytes) {
  base::Result<jsonedit::ObjectPtr> root = jsonedit::ParseObject(bytes);
  if (!root) return {};
  const jsonedit::Value* entry = Member(ObjectMember(*root, "mcpServers"), "kavro");
  if (!entry || !OurMCP(*entry)) return {};
  // The dereferences here have no null checks of their own. They rely on OurMCP having accepted
  // the entry, so that test must stay first and must keep refusing entries without a string
  // command.
  const std::string* command = entry->AsObject()->Get("command")->AsString();
  if (command->empty()) return {};
  return {*command};
}

std::vector<std::string> CodexCommand(std::string_view bytes) {
  base::Result<toml::table> config = DecodeTOML(bytes);
  if (!config) return {};
  const toml::node* command = Dig(*config, {"mcp_servers", "kavro", "command"});
  const toml::value<std::string>* text = command ? command->as_string() : nullptr;
  // The null test has to come first, as a missing command or one that is not a string leaves no
  // text to look at. A kavro entry that runs another program lists nothing.
  if (!text || text->get().empty() || !IsKavroBinary(text->get())) return {};
  return {text->get()};
}

// Walks hooks, then each event's list of groups, then each group's own hooks list. A part of the
// wrong shape is skipped by itself, so one odd group does not hide commands in the others.
std::vector<std::string> HookCommands(std::string_view bytes) {
  base::Result<jsonedit::ObjectPtr> root = jsonedit::ParseObject(bytes);
  if (!root) return {};
  jsonedit::ObjectPtr hooks = ObjectMember(*root, "hooks");
  if (!hooks) return {};
  std::vector<std::string> found;
  for (const std::string& event : hooks->Keys()) {
    // The key comes from Keys() of the same object, so the lookup needs no null check.
    const jsonedit::List* groups = hooks->Get(event)->AsList();
    if (!groups) continue;
    for (const jsonedit::Value& group : *groups) {
      const jsonedit::List* list = ListMember(group.AsObject(), "hooks");
      if (!list) continue;
      for (const jsonedit::Value& hook : *list) {
        jsonedit::ObjectPtr object = hook.AsObject();
        if (!object) continue;
        const jsonedit::Value* command = object->Get("command");
        const std::string* text = command ? command->AsString() : nullptr;
        const std::string line = text ? *text : "";
        // Keeps the first field of the line, the executable, and drops its arguments. Index 0
        // needs at least one field, so OurHook must refuse the empty line that stands for a
        // missing command.
        if (OurHook(line)) AddOnce(found, Fields(line)[0]);
      }
    }
  }
  return found;
}

}  // namespace

base::json::Value Found::ToJSON() const {
  base::json::Value v = base::json::Value::object();
  v["client"] = client;
  v["name"] = name;
  v["found"] = found;
  if (!evidence.empty()) v["evidence"] = evidence;
  return v;
}

std::vector<std::string> SystemAppDirs(std::string_view home) {
  std::vector<std::string> dirs = {"/Applications"};
  if (!home.empty()) dirs.push_back(base::path::Join(home, "Applications"));
  return dirs;
}

std::vector<std::string> SystemBinDirs(std::string_view home, std::string_view path) {
  std::vector<std::string> dirs;
  // An empty path adds nothing, but empty parts inside one are kept: "/a::/b" gives "/a", "" and
  // "/b". With a home the list then has 3 + 5 + 2 = 10 entries.
  if (!path.empty()) dirs = base::Split(path, ":");
  if (!home.empty()) {
    for (const char* rel :
         {".local/bin", ".claude/local", ".npm-global/bin", ".bun/bin", ".volta/bin"}) {
      dirs.push_back(base::path::Join(home, rel));
    }
  }
  dirs.push_back("/opt/homebrew/bin");
  dirs.push_back("/usr/local/bin");
  return dirs;
}

std::string DesktopConfigPath(const DetectOptions& o) {
  const std::string goos = Goos(o);
  // Windows is handled before the home check because it depends on app_data alone; an unknown home
  // does not matter there.
  if (goos == "windows") {
    if (o.app_data.empty()) return "";
    return base::path::Join(o.app_data, "Claude", "claude_desktop_config.json");
  }
  if (o.home.empty()) return "";
  if (goos == "darwin") {
    return base::path::Join(o.home, "Library", "Application Support", "Claude",
                            "claude_desktop_config.json");
  }
  return base::path::Join(o.home, ".config", "Claude", "claude_desktop_config.json");
}

std::vector<Found> Detect(const DetectOptions& o) {
  std::vector<Found> all;
  for (std::string_view client : Clients) {
    // at() throws for an id without a name, so a client added to Clients needs an entry in
    // ClientNames as well, and a branch in Evidence to be found at all.
    Found f{.client = std::string(client), .name = ClientNames().at(std::string(client))};
    f.evidence = Evidence(o, client);
    f.found = !f.evidence.empty();
    all.push_back(std::move(f));
  }
  return all;
}

// The MCP and Codex kinds give at most one command, since each looks at the single kavro entry;
// the hook kinds can give several.
std::vector<std::string> KavroCommands(std::string_view kind, std::string_view bytes) {
  if (kind == "claude-mcp" || kind == "desktop-mcp") return MCPCommand(bytes);
  if (kind == "codex-config") return CodexCommand(bytes);
  if (kind == "claude-settings" || kind == "codex-hooks") return HookCommands(bytes);
  return {};
}

}  // namespace kavro::connect
