#include <map>
#include <nlohmann/json.hpp>

#include "memtools/internal.h"
#include "memtools/write.h"
#include "protected/protected.h"

namespace kavro::memtools {
namespace {

// The protected-folder guard as the call runs it: with the rules of the environment's home
// folder; without a home folder nothing is checked.
std::optional<Problem> GuardCall(const Env& env, std::string_view tool, std::string_view args) {
  if (env.home.empty() || !IsPathTool(tool)) return std::nullopt;
  const protected_::Set set = protected_::LoadDir(env.home);
  return GuardArgs(env.git, env.user_home, tool, args, env.cwd, set);
}

using Handler = ToolResult (*)(const base::Cancel&, const Env&, std::string_view);

// The handler of a memory tool; null for any other name (letter case counts).
Handler MemoryHandler(std::string_view tool) {
  static const std::map<std::string_view, Handler> kHandlers = {
      {"memory_context", MemoryContext}, {"memory_spaces", MemorySpaces},
      {"memory_search", MemorySearch},   {"memory_index", MemoryIndex},
      {"memory_get", MemoryGet},         {"memory_history", MemoryHistory},
      {"memory_write", MemoryWrite},     {"memory_propose", MemoryPropose},
      {"memory_link", MemoryLink},       {"memory_archive", MemoryArchive},
  };
  auto it = kHandlers.find(tool);
  return it == kHandlers.end() ? nullptr : it->second;
}

Problem UnknownTool() {
  return MakeProblem("Unknown tool", 400, "validation_failed", "Call tools/list to see the tools.");
}

}  // namespace

ToolResult Call(const base::Cancel& c, const Env& env, std::string_view tool,
                std::string_view args) {
  args = CallArgs(args);
  if (std::optional<Problem> refused = GuardCall(env, tool, args)) return ErrorResult(*refused);
  if (tool == "kavro_whoami") return Whoami(c, env);
  if (Handler handler = MemoryHandler(tool)) return handler(c, env, args);
  if (std::optional<ToolResult> answer = CallTracker(c, env, tool, args)) return std::move(*answer);
  return ErrorResult(UnknownTool());
}

}  // namespace kavro::memtools
