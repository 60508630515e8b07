#include <map>
#include <nlohmann/json.hpp>

#include "protected/protected.h"
#include "replica/store.h"
#include "toolrun/handler.h"

namespace kavro::toolrun {
namespace {

constexpr std::string_view kMachineRevoked = "machine_revoked";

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

// The server revoked this machine and its copy of the account is wiped: every tool would answer
// from nothing (a write would find no space to write to), so each says why instead. The sign-in's
// token set, which may live in a keychain that a tool reads, is looked at only after the copy
// recorded a wipe for that reason.
std::optional<Problem> RevokedMachine(const base::Cancel& c, const Env& env) {
  if (env.store == nullptr || env.writer == nullptr) return std::nullopt;
  auto wipe = env.store->LastWipe(c);
  if (!wipe || !*wipe || (*wipe)->reason != kMachineRevoked) return std::nullopt;
  if (env.writer->EndedSignIn() != kMachineRevoked) return std::nullopt;
  return MakeProblem("This machine was revoked", 401, kMachineRevoked,
                     "The server revoked this machine's Kavro sign-in, and its copy of the account "
                     "was wiped. Nothing can be read or written until the user signs in again: "
                     "ask the user to run kavro login.");
}

// The agent signed in anew (to another account, or to the same one again) and the replica still
// holds the copy of the sign-in before: whatever a tool read or wrote now would be that sign-in's,
// a write queued for its account into its spaces. The call waits at most the write wait for the
// sync to take up the new sign-in, else says so. A copy that records no sign-in (made before
// copies did) is taken as it is, as it is when nobody is signed in.
std::optional<Problem> SignInPending(const base::Cancel& c, const Env& env) {
  if (env.store == nullptr || env.writer == nullptr) return std::nullopt;
  Writer& writer = *env.writer;
  if (env.store->AwaitCopyOf(
          c, writer.SignIn(), [&writer] { return writer.FollowSignIn(); }, WriteWait(env))) {
    return std::nullopt;
  }
  return MakeProblem("Sign-in not ready", 503, "sign_in_pending",
                     "Kavro was just signed in, and the copy of that account is not on this "
                     "machine yet, so nothing was read or written. Retry in a few seconds; if this "
                     "lasts, check that the Kavro daemon runs (kavro doctor).");
}

Problem UnknownTool() {
  return MakeProblem("Unknown tool", 400, "validation_failed", "Call tools/list to see the tools.");
}

}  // namespace

ToolResult Call(const base::Cancel& c, const Env& env, std::span<const Toolset* const> toolsets,
                std::string_view tool, std::string_view args) {
  args = CallArgs(args);
  if (std::optional<Problem> refused = GuardCall(env, tool, args)) return ErrorResult(*refused);
  if (std::optional<Problem> revoked = RevokedMachine(c, env)) return ErrorResult(*revoked);
  if (std::optional<Problem> pending = SignInPending(c, env)) return ErrorResult(*pending);
  for (const Toolset* set : toolsets) {
    if (set->before_each) set->before_each(c, env);
  }
  if (Handler handler = HandlerOf(toolsets, tool)) return handler(c, env, args);
  return ErrorResult(UnknownTool());
}

}  // namespace kavro::toolrun
