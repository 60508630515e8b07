// One tool call after its name was accepted: the session's protected-folder check, the argument
// check, the manual, the session-side preparation, then the daemon, or the replica file itself
// when no daemon takes the call.
#include <nlohmann/json.hpp>

#include "agenttools/agenttools.h"
#include "base/path.h"
#include "base/strings.h"
#include "daemonclient/daemonclient.h"
#include "gitinfo/gitinfo.h"
#include "home/home.h"
#include "i18n/i18n.h"
#include "jsonschema/jsonschema.h"
#include "mcpserve/internal.h"
#include "mcpserve/server.h"
#include "tracktools/tracktools.h"

namespace kavro::mcpserve {
namespace {

using Value = base::json::Value;
using toolrun::MakeProblem;
using toolrun::Problem;

// The last tool of the set with that name, or null.
const Value* ToolOf(const Set& set, std::string_view name) {
  const Value* found = nullptr;
  for (const Value* tool : set.tools) {
    auto n = tool->find("name");
    if (n != tool->end() && n->is_string() && n->get_ref<const std::string&>() == name) {
      found = tool;
    }
  }
  return found;
}

// A tool the contract marks as only reading.
bool ReadsOnly(const Set& set, std::string_view name) {
  const Value* tool = ToolOf(set, name);
  if (tool == nullptr) return false;
  auto annotations = tool->find("annotations");
  if (annotations == tool->end() || !annotations->is_object()) return false;
  auto hint = annotations->find("readOnlyHint");
  return hint != annotations->end() && hint->is_boolean() && hint->get<bool>();
}

// Whether the tool's input schema has an idempotency key.
bool TakesKey(const Set& set, std::string_view name) {
  static const Value::json_pointer kKey("/inputSchema/properties/idempotency_key");
  const Value* tool = ToolOf(set, name);
  return tool != nullptr && tool->contains(kKey);
}

// A write call's arguments with its idempotency key: the agent's, or one made here when it gave
// none, so that a repeat of the call can name the write should the answer be lost.
struct Keyed {
  std::string arguments;
  std::string key;     // empty: a read, or a tool that takes no key
  bool given = false;  // the agent gave it
};

Keyed WithKey(const Set& set, std::string_view name, const std::string& arguments,
              const std::map<std::string, std::string>& files, base::SysTime now) {
  if (ReadsOnly(set, name) || !TakesKey(set, name)) return {arguments};
  auto parsed = base::json::Parse(arguments);
  if (!parsed || !parsed->is_object()) return {arguments};
  if (auto given = parsed->find("idempotency_key"); given != parsed->end()) {
    return {arguments, given->is_string() ? given->get<std::string>() : "", true};
  }
  std::string key = tracktools::CallKey(name, *parsed, files, now);
  (*parsed)["idempotency_key"] = key;
  auto text = base::json::Marshal(*parsed);
  if (!text) return {arguments};
  return {std::move(*text), std::move(key)};
}

// CheckArgs validates the arguments against the tool's input schema: empty arguments and null
// are an empty object, text that is not JSON is checked as the JSON string it is.
std::optional<toolrun::ToolResult> CheckArgs(const Set& set, std::string_view name,
                                             std::string_view arguments) {
  const Value* tool = ToolOf(set, name);
  if (tool == nullptr) return std::nullopt;
  auto schema = tool->find("inputSchema");
  if (schema == tool->end()) return std::nullopt;
  const std::string_view trimmed = base::TrimSpace(arguments);
  Value value = Value::object();
  if (!trimmed.empty() && trimmed != "null") {
    auto parsed = base::json::Parse(trimmed);
    value = parsed ? std::move(*parsed) : Value(std::string(trimmed));
  }
  const std::vector<jsonschema::Problem> problems = jsonschema::Check(*schema, value);
  if (problems.empty()) return std::nullopt;
  Value errors = Value::array();
  for (const jsonschema::Problem& p : problems) errors.push_back(p.ToJSON());
  return toolrun::ErrorResult(
      MakeProblem("Arguments do not match the input schema", 422, "validation_failed",
                  "Fix the fields listed in `errors` and retry.", {{"errors", std::move(errors)}}));
}

// A text member of the arguments; empty when it does not read.
std::string ArgText(std::string_view arguments, const char* name) {
  auto v = base::json::ParseFirst(arguments);
  if (!v || !v->is_object()) return "";
  auto it = v->find(name);
  return it != v->end() && it->is_string() ? it->get<std::string>() : "";
}

// The session-side facts of a call: git facts by folder and the bytes of the file to attach.
struct Prepared {
  std::map<std::string, gitinfo::Info> git;
  std::map<std::string, std::string> files;
};

// Prepare reads what the call needs from the session's side of the machine: the git facts of
// the folders it touches, then, after the guard of its own paths, the file it attaches, judged
// by the same rules again where it was opened.
toolrun::OrProblem<Prepared> Prepare(const Options& o, const std::string& home,
                                     const std::string& cwd, std::string_view name,
                                     std::string_view arguments) {
  const toolrun::CallPaths paths = toolrun::ArgPaths(name, arguments, cwd);
  const protected_::Set rules = protected_::LoadSet(o.getenv);
  const std::string user_home = protected_::UserHome(o.getenv);
  // The facts are read as the rules judge them, here and in the daemon they are sent to.
  const protected_::Matcher matcher = rules.MakeMatcher(user_home);
  Prepared p;
  for (const std::string& folder : paths.Folders(cwd)) {
    if (p.git.contains(folder)) continue;
    p.git[folder] = matcher.Facts(folder);
    // A folder reached through links is read where they lead as well: the repository around
    // the resolved folder need not be the one around the named path.
    auto resolved = base::path::EvalSymlinks(folder);
    if (resolved && *resolved != folder && !p.git.contains(*resolved)) {
      p.git[*resolved] = matcher.Facts(*resolved);
    }
  }
  const gitinfo::KnownFacts known = gitinfo::WithKnown(nullptr, p.git);
  if (auto refused = toolrun::GuardArgs(known, user_home, name, arguments, cwd, rules)) {
    return tl::unexpected(std::move(*refused));
  }
  if (!paths.path.empty()) {
    auto bytes = tracktools::ReadAttachment(
        paths.path, ArgText(arguments, "path"), home,
        {.rules = &rules, .user_home = user_home, .before_open = o.before_attachment_open});
    if (!bytes) return tl::unexpected(std::move(bytes.error()));
    p.files[paths.path] = std::move(*bytes);
  }
  return p;
}

// A failure on this machine. One that names the idempotency key of a write that may already be
// queued says to repeat the call with that key, which answers the write's state: a retry without
// it would make a second write.
toolrun::ToolResult LocalError(std::string detail, const std::string& key = "") {
  Value extras = {{"detail", std::move(detail)}};
  std::string hint = "Retry; if it repeats, run kavro doctor.";
  if (!key.empty()) {
    extras["idempotency_key"] = key;
    hint = "Repeat the call with the idempotency_key \"" + key +
           "\" to learn the write's state; a call without it makes a second write.";
  }
  return toolrun::ErrorResult(
      MakeProblem("Local error", 500, "internal_error", std::move(hint), extras));
}

}  // namespace

base::Result<replica::MutationState> DirectWriter::Enqueue(const base::Cancel& c,
                                                           replica::NewMutation m) {
  return store_->outbox().Enqueue(c, std::move(m));
}

Value ToolResultJSON(const toolrun::ToolResult& r) {
  Value result = {{"content", Value::array({{{"type", "text"}, {"text", r.text}}})},
                  {"isError", r.is_error}};
  if (!r.is_error && r.structured) result["structuredContent"] = *r.structured;
  return result;
}

Value Server::CallTool(const base::Cancel& cancel, const Set& set, const std::string& name,
                       const std::string& arguments) {
  return ToolResultJSON(RunTool(cancel, set, name, arguments));
}

toolrun::ToolResult Server::RunTool(const base::Cancel& cancel, const Set& set,
                                    const std::string& name, const std::string& arguments) {
  // Every tool stays silent in a protected session, the manual included.
  const protected_::Verdict session =
      protected_::CheckEnv(o_.getenv, protected_::SessionPaths(o_.getenv, o_.getwd, {}));
  if (session.is_protected) {
    return toolrun::ErrorResult(
        MakeProblem("Protected folder", 403, "folder_protected", protected_::Hint(session)));
  }
  if (auto refused = CheckArgs(set, name, arguments)) return *refused;
  if (name == "kavro_manual") return Manual(tools_.Manual(), ArgText(arguments, "topic"));

  auto prepared = Prepare(o_, home_, cwd_, name, arguments);
  if (!prepared) return toolrun::ErrorResult(prepared.error());
  const Keyed keyed =
      WithKey(set, name, arguments, prepared->files, o_.clock ? o_.clock() : base::Now());
  const std::string space_override = o_.getenv("KAVRO_SPACE");
  const std::string label = ClientLabel();

  if (!o_.no_daemon && internal::DaemonSocketExists(home_)) {
    daemonclient::MCPCall call{.tool = name,
                               .client = o_.client,
                               .client_info = label,
                               .cwd = cwd_,
                               .space_override = space_override,
                               .lang = o_.lang,
                               .session = session_,
                               .git = prepared->git,
                               .files = prepared->files};
    if (!base::TrimSpace(keyed.arguments).empty()) {
      // The arguments passed their schema, so they are JSON.
      auto parsed = base::json::Parse(keyed.arguments);
      if (parsed) call.arguments = std::move(*parsed);
    }
    if (auto answer = ByDaemon(set, name, std::move(call), keyed.key, keyed.given)) return *answer;
  }

  auto store = DirectStore();
  if (!store) {
    return toolrun::ErrorResult(MakeProblem("No memory on this machine", 503, "offline",
                                            i18n::T(o_.lang, "ctx.hint.nocache"),
                                            {{"detail", store.error().message}}));
  }
  DirectWriter writer(*store, home_);
  toolrun::Env env{
      .store = *store,
      .writer = &writer,
      .client = o_.client,
      .client_info = label,
      .cwd = cwd_,
      .space_override = space_override,
      .lang = o_.lang,
      .home = home_,
      .session = session_,
      .user_home = protected_::UserHome(o_.getenv),
      .files = std::move(prepared->files),
      .git = gitinfo::WithKnown(nullptr, prepared->git),
  };
  // The call has as long here as an answer of the daemon would have had: a write that finds the
  // file locked by another process's transaction waits that long for it.
  return toolrun::Call(cancel.WithTimeout(o_.daemon_timeout), env, agenttools::Toolsets(), name,
                       keyed.arguments);
}

std::optional<toolrun::ToolResult> Server::ByDaemon(const Set& set, const std::string& name,
                                                    daemonclient::MCPCall call,
                                                    const std::string& key, bool given) {
  auto answer = daemonclient::Call(home::SocketPath(home_),
                                   daemonclient::Request{.op = "mcp_call", .mcp = std::move(call)},
                                   o_.daemon_timeout);
  base::Error failure;
  if (answer) {
    if (answer->mcp_result && !answer->mcp_result->is_null()) {
      auto r = toolrun::ToolResultFromJSON(*answer->mcp_result);
      if (r) return *r;
      failure = r.error();
    } else {
      failure = base::Error("the answer holds no tool result");
    }
  } else {
    // Refused, or never sent: the daemon ran nothing, so the call runs here.
    if (base::Is(answer.error(), daemonclient::kNotSent) ||
        base::Is(answer.error(), daemonclient::kRefusedOp)) {
      return std::nullopt;
    }
    failure = answer.error();
  }
  // The daemon has the call and may have run it. Reading twice is harmless; a write run again
  // here could be queued twice.
  if (ReadsOnly(set, name)) return std::nullopt;
  const std::string repeat = key.empty() || given
                                 ? "repeat it with the same idempotency_key"
                                 : "repeat it with the idempotency_key \"" + key + "\"";
  return LocalError("the daemon took the call but gave no answer (" + failure.message +
                        "); the write may already be queued: " + repeat +
                        " to learn its state, or check before writing again",
                    key);
}

namespace internal {

base::Result<std::vector<std::string>> DaemonFeatures(const std::string& socket_path,
                                                      std::chrono::milliseconds timeout) {
  auto answer = daemonclient::Call(socket_path, daemonclient::Request{.op = "features"}, timeout);
  if (!answer) return base::Fail(answer.error());
  return answer->features;
}

}  // namespace internal

base::Result<replica::Store*> Server::DirectStore() {
  std::lock_guard lock(mu_);
  if (store_) return store_.get();
  if (auto made = home::Ensure(home_); !made) return base::Fail(made.error());
  // The session's searches read the same full-text index again and again.
  auto opened = replica::Open(home::CachePath(home_), {.map_reads = true});
  if (!opened) return base::Fail(opened.error());
  store_ = std::move(*opened);
  return store_.get();
}

Set Server::CurrentSet() {
  const FeatureSources sources{
      .home = home_,
      .no_daemon = o_.no_daemon,
      .daemon_features = internal::DaemonFeatures,
      .direct_store = [this] { return DirectStore(); },
  };
  return tools_.Current(HasTracker(sources));
}

}  // namespace kavro::mcpserve
