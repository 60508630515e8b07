#include <array>
#include <nlohmann/json.hpp>

#include "base/path.h"
#include "guard/guard.h"
#include "toolrun/handler.h"

namespace kavro::toolrun {
namespace {

constexpr std::array<std::string_view, 5> kPathTools = {"attachment_add", "project_create",
                                                        "project_link_folder", "project_for_folder",
                                                        "memory_context"};

// AbsFrom makes path absolute against base and cleans it; an empty path stays empty.
std::string AbsFrom(std::string_view base, std::string_view path) {
  if (path.empty()) return "";
  std::string p(path);
  if (!p.starts_with('/') && !base.empty()) p = base::path::Join(base, p);
  base::Result<std::string> abs = base::path::Abs(p);
  return abs ? *abs : base::path::Clean(p);
}

std::string TextMember(const base::json::Value& args, std::string_view name) {
  const base::json::Value* v = base::json::Member(args, name);
  return v ? Str(*v) : std::string();
}

// A target as named and, when links lead elsewhere, where they lead. The resolved form carries no
// known facts: facts read for the named folder describe the repository around the link, not
// the one the link leads into, so the resolved folder's repository is read afresh.
void AddTargets(std::vector<protected_::Target>& targets, const std::string& path,
                std::optional<gitinfo::Info> known) {
  if (path.empty()) return;
  targets.push_back({path, std::move(known)});
  std::string resolved = guard::Resolve(path);
  if (resolved != path) targets.push_back({std::move(resolved), std::nullopt});
}

// The "Protected folder" problem of a decision that refuses; none when it does not.
std::optional<Problem> Refusal(const protected_::Verdict& decision) {
  if (!decision.is_protected) return std::nullopt;
  base::json::Value extras = base::json::Value::object();
  if (!decision.path.empty()) extras["path"] = decision.path;
  return MakeProblem("Protected folder", 403, "folder_protected", protected_::Hint(decision),
                     extras);
}

}  // namespace

bool IsPathTool(std::string_view tool) {
  for (std::string_view t : kPathTools) {
    if (t == tool) return true;
  }
  return false;
}

CallPaths ArgPaths(std::string_view tool, std::string_view args, std::string_view session_folder) {
  CallPaths paths;
  if (!IsPathTool(tool)) return paths;
  // The first value, as the tool's own decoding reads it: trailing text must not hide a path from
  // the guard that the tool would then use.
  base::Result<base::json::Value> parsed = base::json::ParseFirst(CallArgs(args));
  if (!parsed || !parsed->is_object()) return paths;
  if (const base::json::Value* remotes = base::json::Member(*parsed, "git_remotes");
      remotes && remotes->is_array()) {
    for (const base::json::Value& r : *remotes) {
      if (r.is_string()) paths.git_remotes.push_back(r.get<std::string>());
    }
  }
  if (tool == "attachment_add") {
    paths.path = AbsFrom(session_folder, TextMember(*parsed, "path"));
  } else {
    paths.cwd = AbsFrom(session_folder, TextMember(*parsed, "cwd"));
  }
  return paths;
}

std::vector<std::string> CallPaths::Folders(std::string_view session_folder) const {
  std::vector<std::string> folders;
  if (!session_folder.empty()) folders.emplace_back(session_folder);
  if (!cwd.empty()) folders.push_back(cwd);
  if (!path.empty()) folders.push_back(base::path::Dir(path));
  return folders;
}

std::optional<Problem> GuardArgs(const gitinfo::KnownFacts& known, std::string_view user_home,
                                 std::string_view tool, std::string_view args,
                                 std::string_view session_folder, const protected_::Set& set) {
  const CallPaths paths = ArgPaths(tool, args, session_folder);
  if (paths.path.empty() && paths.cwd.empty() && paths.git_remotes.empty()) return std::nullopt;
  std::vector<protected_::Target> targets;
  AddTargets(targets, paths.cwd, gitinfo::Known(known, paths.cwd));
  if (!paths.path.empty()) {
    AddTargets(targets, paths.path, gitinfo::Known(known, base::path::Dir(paths.path)));
  }
  return Refusal(set.CheckTargets(user_home, targets, paths.git_remotes));
}

std::optional<Problem> GuardFile(std::string_view user_home, std::string_view path,
                                 const protected_::Set& set) {
  return Refusal(set.CheckTargets(user_home, {{std::string(path), std::nullopt}}, {}));
}

}  // namespace kavro::toolrun
