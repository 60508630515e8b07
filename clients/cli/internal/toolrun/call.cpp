#include <map>
#include <nlohmann/json.hpp>

#include "protected/protected.h"
#include "toolrun/handler.h"

namespace kavro::toolrun {
namespace {

// The protected-folder guard as the call runs it: with the rules of the environment's home
// folder; without a home folder nothing is checked.
std::optional<Problem> GuardCall(const Env& env, std::string_view tool, std::string_view args) {
  if (env.home.empty() || !IsPathTool(tool)) return std::nullopt;
  const protected_::Set set = protected_::LoadDir(env.home);
  return GuardArgs(env.git, env.user_home, tool, args, env.cwd, set);
}

// The handler of the tool among the toolsets; null for any other name (letter case counts).
Handler HandlerOf(std::span<const Toolset* const> toolsets, std::string_view tool) {
  for (const Toolset* set : toolsets) {
    auto it = set->tools.find(tool);
    if (it != set->tools.end()) return it->second;
  }
  return nullptr;
}

Problem UnknownTool() {
  return MakeProblem("Unknown tool", 400, "validation_failed", "Call tools/list to see the tools.");
}

}  // namespace

ToolResult Call(const base::Cancel& c, const Env& env, std::span<const Toolset* const> toolsets,
                std::string_view tool, std::string_view args) {
  args = CallArgs(args);
  if (std::optional<Problem> refused = GuardCall(env, tool, args)) return ErrorResult(*refused);
  for (const Toolset* set : toolsets) {
    if (set->before_each) set->before_each(c, env);
  }
  if (Handler handler = HandlerOf(toolsets, tool)) return handler(c, env, args);
  return ErrorResult(UnknownTool());
}

}  // namespace kavro::toolrun
