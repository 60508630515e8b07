// The runtime of the agent tools that AI sessions call through the MCP server, run by the daemon
// (or by the MCP server itself when no daemon answers) on the replica: the environment of a call,
// the answers, and the call of a tool by name among the toolsets the tool packages offer.
//
// Call is the single entry point. It normalises the arguments, refuses calls that name a
// protected folder, file or repository, every call on a machine the server revoked, and every
// call while the replica still holds the copy of the agent's sign-in before the current one (after
// waiting a little for the new one's), and hands the call to the tool's handler. Every answer, a
// failure included, is a ToolResult; a failure carries its problem document as the JSON text
// {"error": problem} and no structured value.
//
// A call runs on its caller's thread, keeps no state between calls and takes no lock of its own;
// several calls may run at once on one store.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "gitinfo/gitinfo.h"
#include "protected/protected.h"
#include "replica/mutation_state.h"
#include "replica/outbox.h"
#include "web/url.h"

namespace kavro::replica {
class Store;
}
namespace kavro::serverapi {
class Client;
}

namespace kavro::toolrun {

// A problem document: {"type": "about:blank", "title", "status", "code", "hint", extras...}.
using Problem = base::json::Value;

// A value, or the problem that the tool answers instead.
template <class T>
using OrProblem = tl::expected<T, Problem>;

// MakeProblem builds a problem document; the extras' members follow the five fixed ones.
Problem MakeProblem(std::string_view title, int status, std::string_view code,
                    std::string_view hint, const base::json::Value& extras = nullptr);

// The answer of one tool, carried unchanged from the daemon to the MCP server.
struct ToolResult {
  std::optional<base::json::Value> structured;  // absent for a failure and for plain answers
  std::string text;
  bool is_error = false;

  bool operator==(const ToolResult&) const = default;
};

// The wire form {"structured", "text", "is_error"}: structured left out when absent, is_error
// when false.
base::json::Value ToJSON(const ToolResult& r);
// ToolResultFromJSON reads the wire form; text is required, the other two are optional.
base::Result<ToolResult> ToolResultFromJSON(const base::json::Value& v);

// Marshal is the encoding of every answer text: no escaping of < > &, members of every object in
// ascending byte order of their names, no final line break.
base::Result<std::string> Marshal(const base::json::Value& value);

// ErrorResult is the failed answer of a problem: text = the JSON of {"error": problem}.
ToolResult ErrorResult(const Problem& problem);

// JSONResult is the successful answer whose text is the JSON of its structured value. A value
// that cannot be encoded leaves the text empty.
ToolResult JSONResult(base::json::Value value);

// How tools write. The daemon's writer stores the mutation and wakes the agent's send loop; the
// MCP server's own writer only stores it.
class Writer {
 public:
  virtual ~Writer() = default;
  // Stores one mutation in the replica's queue.
  virtual base::Result<replica::MutationState> Enqueue(const base::Cancel& c,
                                                       replica::NewMutation m) = 0;
  // Whether the sync engine is online.
  virtual bool Online() = 0;
  // Waits until the mutation is settled or c ends; `settled` false when it was not.
  struct Outcome {
    replica::MutationState state;
    bool settled = false;
  };
  virtual Outcome Wait(const base::Cancel& c, std::string_view cmid) = 0;
  // Why the server ended the agent's sign-in that sends what is queued ("session_ended",
  // "machine_revoked"); "" while it holds, and for a writer that cannot tell.
  virtual std::string EndedSignIn() { return ""; }
  // The agent's sign-in now (auth::SignInMark): the replica's copy must be of it
  // (replica::Identity::agent_signin) before a tool reads or writes. "" when nobody is signed in,
  // and for a writer that cannot tell.
  virtual std::string SignIn() { return ""; }
  // Has the sync take up the agent's sign-in now, without waiting; false when no sync runs behind
  // the writer, so that no copy of a new sign-in comes while a call waits.
  virtual bool FollowSignIn() { return false; }
};

// What a writer may offer beyond Writer: a tool that wants every stream and send loop woken looks
// for it on its writer (dynamic_cast) and does without when the writer lacks it. The daemon's
// writer offers it; the MCP server's own writer, with no sync behind it, does not.
class SyncRequester {
 public:
  virtual ~SyncRequester() = default;
  // Wakes every stream and send loop; never blocks.
  virtual void SyncNow() = 0;
};

// A direct server request that failed: the HTTP status of the server's answer (0 when none came)
// and why.
struct ServerFailure {
  int status = 0;
  std::string message;
  std::string code;      // the code of the server's problem; "" without one
  bool offline = false;  // the server could not be reached
};

// The server requests that a few tools make themselves (older note versions), sent with the
// agent participant's credentials by the sync engine's API client.
class ServerAPI {
 public:
  virtual ~ServerAPI() = default;
  // GetJSON sends GET path (segments escaped by the caller) with the query for the organisation
  // and returns the decoded JSON answer of a 2xx status.
  virtual tl::expected<base::json::Value, ServerFailure> GetJSON(const base::Cancel& c,
                                                                 std::string_view path,
                                                                 const web::Values& query,
                                                                 std::string_view org) const = 0;
  // PostJSON sends POST path with the JSON body for the organisation and returns the decoded JSON
  // answer of a 2xx status.
  virtual tl::expected<base::json::Value, ServerFailure> PostJSON(const base::Cancel& c,
                                                                  std::string_view path,
                                                                  const base::json::Value& body,
                                                                  std::string_view org) const = 0;
  // The API client behind the requests, for the files a tool fetches itself (images of an
  // issue); none when the requests do not go through one.
  virtual const serverapi::Client* Client() const { return nullptr; }
};

// The environment of one call, built by the caller; the tools only read it.
struct Env {
  replica::Store* store = nullptr;
  Writer* writer = nullptr;  // absent: nothing can be written
  // The agent participant's server client; absent, or giving none, where no server can be asked.
  std::function<std::shared_ptr<const ServerAPI>()> api_client;
  std::string client;                      // "claude-code", "codex", "claude-desktop", ...
  std::string client_info;                 // name and version as the client reported them
  std::string cwd;                         // the session folder, absolute
  std::string space_override;              // the session's KAVRO_SPACE
  std::string lang;                        // message language of the session
  std::chrono::nanoseconds write_wait{0};  // how long writes wait for the outcome; 0: 4 s
  // How long a version conflict waits for the server's row to reach the replica; 0: 1.5 s.
  std::chrono::nanoseconds conflict_wait{0};
  std::function<base::SysTime()> clock;  // absent: the system clock
  std::string home;     // the program's home folder; empty: no protected-folder guard
  std::string session;  // the MCP session id
  std::function<void()> kick_uploads;  // wakes the attachment uploader; may be absent
  std::string user_home;               // the user's home folder, for the protected-folder rules
  std::map<std::string, std::string> files;     // absolute path -> bytes read on the session side
  std::function<void(const std::string&)> log;  // diagnostics; may be absent
  gitinfo::KnownFacts git;  // git facts the caller already read for folders of the call

  // The call's time: clock when set, else the system clock.
  base::SysTime Now() const;
};

// A tool's handler: decodes its arguments, checks its scope and answers.
using Handler = ToolResult (*)(const base::Cancel& c, const Env& env, std::string_view args);

// The tools one package offers, by their exact names, and what it does before every call.
struct Toolset {
  std::map<std::string_view, Handler> tools;
  // Runs before every call the guard lets through, whatever the tool; may be null.
  void (*before_each)(const base::Cancel& c, const Env& env) = nullptr;
};

// Call runs the tool of that exact name among the toolsets and answers; it never fails on its
// own (a failure is an answer with is_error). Empty arguments, white space and null count as
// "{}". Before the tool runs, the protected-folder guard, the refusal of every tool once the
// server revoked this machine and its copy was wiped ("machine_revoked", until a new sign-in),
// the wait of at most the write wait for the copy of a new sign-in of the agent (else
// "sign_in_pending": nothing is read or written in another sign-in's copy), and then every
// toolset's before_each.
ToolResult Call(const base::Cancel& c, const Env& env, std::span<const Toolset* const> toolsets,
                std::string_view tool, std::string_view args);

// ---- Paths named by calls ----

// The paths of one call, with the argument names they come from.
struct CallPaths {
  std::string path;                      // "path" of attachment_add, absolute
  std::string cwd;                       // "cwd" of the other path tools, absolute
  std::vector<std::string> git_remotes;  // "git_remotes", as given

  // The folders a call touches, in this order: the session folder, cwd and the folder of path;
  // empty ones left out, repeats kept.
  std::vector<std::string> Folders(std::string_view session_folder) const;
};

// IsPathTool is true for the five tools whose arguments name folders or files: attachment_add,
// project_create, project_link_folder, project_for_folder and memory_context.
bool IsPathTool(std::string_view tool);

// ArgPaths extracts the paths of a path tool's arguments, relative ones made absolute against the
// session folder; other tools, and members that do not decode, give nothing.
CallPaths ArgPaths(std::string_view tool, std::string_view args, std::string_view session_folder);

// GuardArgs refuses a call whose paths, folders or git remotes are protected: the "Protected
// folder" problem (403, "folder_protected") with the set's hint and the matched path. Folders
// and files are checked as named and, when symbolic links lead elsewhere, where they lead. The
// known facts stand in for detection of the folders they name.
std::optional<Problem> GuardArgs(const gitinfo::KnownFacts& known, std::string_view user_home,
                                 std::string_view tool, std::string_view args,
                                 std::string_view session_folder, const protected_::Set& set);

// GuardFile refuses a file by the place where it was opened (base::OpenedPath: an absolute path
// with every link resolved) as GuardArgs refuses a named one: the same problem, with that place
// as `path`. The git facts of its folder are read afresh, since facts known for a named folder
// need not describe the one the file was found in.
std::optional<Problem> GuardFile(std::string_view user_home, std::string_view path,
                                 const protected_::Set& set);

}  // namespace kavro::toolrun
