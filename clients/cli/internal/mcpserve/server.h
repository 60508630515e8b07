// The MCP server that an AI client starts as `kavro mcp serve`: JSON-RPC 2.0 on standard input
// and output, one message per line.
//
// The reading thread answers every message itself except "tools/call", which runs on a thread of
// its own: the session folders are checked against the protected-folder rules, the arguments
// against the tool's input schema, the folders' git facts and an attachment are read here, and
// the call goes to the daemon as one "mcp_call" request on kavrod.sock. When no daemon takes it,
// the tool runs in this process on the replica file, where writes are only queued.
//
// The server keeps no protocol state: the tool set (the set of 11, or the tracker set of 28) is
// chosen anew for each message that needs it. Answers are written whole, one per line, under
// one lock; answers of tool calls leave in the order the calls finish.
//
// Locks: `mu_` guards the client label and the directly opened replica; `out_mu_` guards the
// output. Neither is held while the other is taken.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "auth/manager.h"
#include "base/cancel.h"
#include "base/env.h"
#include "base/error.h"
#include "base/json.h"
#include "base/limits.h"
#include "base/timefmt.h"
#include "base/workers.h"
#include "daemonclient/protocol.h"
#include "mcpserve/toolset.h"
#include "protected/protected.h"
#include "replica/store.h"
#include "toolrun/toolrun.h"

namespace kavro::mcpserve {

// How long a tool call waits for the daemon when Options leave it zero.
inline constexpr std::chrono::seconds kDefaultDaemonTimeout{20};
// Tool-call threads kept waiting for the next call.
inline constexpr size_t kIdleCallThreads = 2;

struct Options {
  // The client's name as the command got it ("claude-code", "codex", "claude-desktop"); the
  // tools choose answer budgets and the provenance of writes by it.
  std::string client;
  // Environment and working-folder lookups; absent means the process's own.
  base::Getenv getenv;
  protected_::Getwd getwd;
  // Message language, "en" or "ru".
  std::string lang;
  // How long an "mcp_call" waits for the daemon; zero or less means 20 s.
  std::chrono::milliseconds daemon_timeout{0};
  // Never contact the daemon: the tool set comes from the replica and every call runs here.
  bool no_daemon = false;
  // Called with the file a call attaches after its place was checked by name and before it is
  // opened; tests put a link in its place there. Absent: nothing happens between.
  std::function<void(std::string_view path)> before_attachment_open;
  // The time by which the idempotency key of a write that brings none is made
  // (tracktools::CallKey); absent: the system clock.
  std::function<base::SysTime()> clock;
};

// The writer of calls that run in this process: it only queues. No sync runs here, so nothing
// is woken; the daemon sends the entry later, once the agent of the home folder is signed in.
class DirectWriter : public toolrun::Writer {
 public:
  // Only the agent's stored session is read: no request is ever made here.
  DirectWriter(replica::Store* store, std::string home) : store_(store) {
    agent_.home = std::move(home);
  }
  base::Result<replica::MutationState> Enqueue(const base::Cancel& c,
                                               replica::NewMutation m) override;
  bool Online() override { return false; }
  Outcome Wait(const base::Cancel&, std::string_view) override { return {}; }
  std::string EndedSignIn() override { return agent_.Ended(); }
  std::string SignIn() override { return agent_.SignInMark(); }

 private:
  replica::Store* store_;
  auth::Manager agent_;
};

class Server {
 public:
  // New loads the embedded tool contract and resolves the home folder (an error of either is
  // returned); the session folder is CLAUDE_PROJECT_DIR when set, else the working folder.
  // Nothing is contacted.
  static base::Result<std::unique_ptr<Server>> New(Options options);

  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serve answers the messages of `in` on `out` until the end of the input, then waits for the
  // running tool calls and returns. `cancel` is the parent of every tool call: ending it ends
  // their waits, not the reading. A read failure other than the end of input is returned at once.
  base::Status Serve(const base::Cancel& cancel, std::istream& in, std::ostream& out);

  // Close waits for running tool calls, then closes the replica this process opened, if any,
  // and returns that close's error.
  base::Status Close();

  const std::string& session() const { return session_; }

  // The pieces of a message's handling, public for the package's tests.
  struct Message;
  // HandleLine handles one input line: one message, or a batch of them.
  void HandleLine(const base::Cancel& cancel, std::string_view line);
  // CallTool runs one known tool call and returns its MCP tool result; it never fails (a failure
  // is a result with "isError" true).
  base::json::Value CallTool(const base::Cancel& cancel, const Set& set, const std::string& name,
                             const std::string& arguments);

 private:
  explicit Server(Options options, Toolset tools, std::string home, std::string cwd);

  void Handle(const base::Cancel& cancel, const Message& m);
  void HandleToolCall(const base::Cancel& cancel, const Message& m);
  void Reply(const Message& m, base::json::Value result);
  void Fail(const Message& m, int code, std::string_view message);
  void Send(std::string line);

  Set CurrentSet();
  base::json::Value ServerInfo() const;
  base::Result<replica::Store*> DirectStore();
  void SetClientInfo(std::string_view name, std::string_view version);
  std::string ClientLabel();

  toolrun::ToolResult RunTool(const base::Cancel& cancel, const Set& set, const std::string& name,
                              const std::string& arguments);
  // The daemon's answer to the call, or none when the call is to run here. `key` is the call's
  // idempotency key (empty when the tool takes none), `given` whether the agent gave it.
  std::optional<toolrun::ToolResult> ByDaemon(const Set& set, const std::string& name,
                                              daemonclient::MCPCall call, const std::string& key,
                                              bool given);

  const Options o_;
  const Toolset tools_;
  const std::string home_;
  const std::string cwd_;
  const std::string session_;

  std::mutex mu_;  // guards client_ and store_
  std::string client_;
  std::unique_ptr<replica::Store> store_;

  std::mutex out_mu_;  // guards out_
  std::ostream* out_ = nullptr;

  // Each tool call runs on a thread of its own; declared last, so the calls end before anything
  // they use goes.
  base::Workers calls_{kIdleCallThreads,
                       {.name = "mcp-call", .stack_bytes = base::kWorkerStackBytes}};
};

// ToolResultJSON is the MCP tool result of a tool's answer: {"content": [{"type": "text",
// "text": ...}], "isError": ..., "structuredContent": ...}, the last only on success with a
// structured value.
base::json::Value ToolResultJSON(const toolrun::ToolResult& r);

// The manual's six topics, in the order of its numbered parts.
inline constexpr std::string_view kManualTopics[] = {"rules",  "projects", "issues",
                                                     "memory", "people",   "errors"};

// Manual answers kavro_manual: the whole manual, or the numbered part of a topic (trimmed, any
// letter case), with the version of the whole text (12 hex digits of its SHA-256). A topic
// outside the list is the failure "Unknown topic" (422, "validation_failed").
toolrun::ToolResult Manual(std::string_view text, std::string_view topic);

// ManualMethod answers "resources/list", "resources/read", "prompts/list" and "prompts/get"
// from the contract; an unknown resource or prompt is an error, which is sent as -32602.
base::Result<base::json::Value> ManualMethod(const Toolset& tools, std::string_view method,
                                             std::string_view params);

}  // namespace kavro::mcpserve
