// The socket operations that need the sync service: "reload", "enqueue", "features", "mcp_call"
// and "sync_status".
#include <algorithm>

#include "agenttools/agenttools.h"
#include "base/json.h"
#include "daemon/daemon.h"
#include "daemon/internal/sync.h"
#include "gitinfo/gitinfo.h"
#include "protected/protected.h"
#include "replica/outbox.h"
#include "replica/uploads.h"
#include "serverapi/client.h"
#include "toolrun/handler.h"

namespace kavro::daemon::internal {
namespace {

using daemonclient::BadRequest;
using daemonclient::EnqueueRequest;
using daemonclient::Request;
using daemonclient::Response;

using base::json::Value;

// The server requests of the tools, sent with the agent's API client. A transport failure has
// status 0.
toolrun::ServerFailure FailureOf(const base::Error& err) {
  return {.status = serverapi::StatusOf(err),
          .message = err.message,
          .code = serverapi::CodeOf(err),
          .offline = serverapi::IsOffline(err)};
}

// Adapts the agent's API client to the interface the tools call. It owns its client by value, so
// an instance handed to a tool does not depend on the engine keeping that client.
class AgentServer : public toolrun::ServerAPI {
 public:
  explicit AgentServer(serverapi::Client client) : client_(std::move(client)) {}

  // The null pointer stands for the request body, which a GET does not have. The answer is filled
  // through the out pointer and returned only when the request succeeded; otherwise the error is
  // mapped by FailureOf.
  tl::expected<Value, toolrun::ServerFailure> GetJSON(const base::Cancel& c, std::string_view path,
                                                      const web::Values& query,
                                                      std::string_view org) const override {
    Value answer;
    auto sent = client_.JSON(c, "GET", path, query, org, nullptr, &answer);
    if (!sent) return tl::unexpected(FailureOf(sent.error()));
    return answer;
  }

  tl::expected<Value, toolrun::ServerFailure> PostJSON(const base::Cancel& c, std::string_view path,
                                                       const Value& body,
                                                       std::string_view org) const override {
    Value answer;
    auto sent = client_.JSON(c, "POST", path, {}, org, &body, &answer);
    if (!sent) return tl::unexpected(FailureOf(sent.error()));
    return answer;
  }

  // The pointer leads into this object, so it must not be kept longer than the AgentServer itself.
  const serverapi::Client* Client() const override { return &client_; }

 private:
  serverapi::Client client_;
};

Response Ok() {
  Response r;
  r.ok = true;
  return r;
}

// The state as the wire carries it; the fourteen members in their order.
base::Result<Value> StateJSON(const replica::MutationState& state) {
  // Goes through text and back, so the wire form has one source, AppendMutationStateJSON. An error
  // in either step is returned to the caller.
  std::string text;
  if (auto st = replica::AppendMutationStateJSON(text, state, false); !st) {
    return base::Fail(st.error());
  }
  return base::json::Parse(text);
}

}  // namespace

Response SyncService::Dispatch(const Request& request) {
  // A fresh root: a stopping daemon lets a running operation finish.
  const base::Cancel root;
  // Nothing stops the root, so this timeout is the bound on the operations that are handed work.
  const base::Cancel work = root.WithTimeout(kWorkTimeout);
  if (request.op == "reload") {
    // The answer carries nothing of what the reload came to; a caller that needs the effect has to
    // watch for it, for example through "sync_status".
    engine_->Reload();
    return Ok();
  }
  if (request.op == "enqueue") return Enqueue(work, request);
  if (request.op == "features") return Features(work);
  if (request.op == "mcp_call") return MCPCall(work, request);
  if (request.op == "sync_status") return SyncStatus(work);
  return BadRequest("unknown op");
}

// Works in a fixed order: wait for the right account's copy, queue the write, wake the send loop,
// then wait for the outcome if the caller asked for that.
Response SyncService::Enqueue(const base::Cancel& work, const Request& request) {
  if (!request.enqueue) return BadRequest("enqueue is required");
  const EnqueueRequest& e = *request.enqueue;
  DaemonWriter writer(*store_, *engine_, *agent_);
  // Queued now, a write would be the account's whose copy the replica holds: until the copy of a
  // new sign-in is in, it waits for it as long as an agent's tool does, then is refused.
  const auto sign_in_wait = toolrun::WriteWait({.write_wait = config_.options.write_wait});
  if (!store_->AwaitCopyOf(
          work, writer.SignIn(), [&writer] { return writer.FollowSignIn(); }, sign_in_wait)) {
    // Returned before the outbox is touched: a refused request leaves nothing queued, and the
    // client can send it again.
    return daemonclient::SignInPending();
  }
  // The principal is set here and not taken from the request, so whatever comes in by this
  // operation is queued as the agent's.
  replica::NewMutation m{.principal = std::string(replica::kAgent),
                         .org_id = e.org_id,
                         .model = e.model,
                         .op = e.op,
                         .id = e.id,
                         .base_version = e.base_version,
                         .data = e.data,
                         .via = e.via};
  auto queued = store_->outbox().Enqueue(work, std::move(m));
  if (!queued) return BadRequest(queued.error().message);
  // Comes after the write is in the outbox, so the woken loop has something to find, and before
  // the move below, which empties the result that org_id is read from.
  engine_->Kick(replica::kAgent, queued->org_id);
  replica::MutationState state = std::move(*queued);
  // With a wait_ms of zero or less the caller gets the state as it was at queueing.
  if (e.wait_ms > 0) {
    // A configured maximum counts only when it is above zero; otherwise kMaxEnqueueWait applies.
    // With a maximum of 2000 ms, a wait_ms of 5000 is cut to 2000 and one of 300 stays 300.
    const std::chrono::milliseconds cap =
        config_.options.max_enqueue_wait > std::chrono::milliseconds::zero()
            ? config_.options.max_enqueue_wait
            : kMaxEnqueueWait;
    const auto limit = std::min(std::chrono::milliseconds(e.wait_ms), cap);
    toolrun::Writer::Outcome waited =
        writer.Wait(work.WithTimeout(limit), state.client_mutation_id);
    // Running out of time is no error: the state from queueing is then the answer, and the write
    // stays in the outbox.
    if (waited.settled) state = std::move(waited.state);
  }
  auto json = StateJSON(state);
  if (!json) return BadRequest(json.error().message);
  Response r = Ok();
  r.mutation = std::move(*json);
  return r;
}

Response SyncService::Features(const base::Cancel& work) {
  Response r = Ok();
  // Taken from the identity in the replica store, with no request to the server made here. An
  // empty list is passed on as it is.
  r.features = store_->Identity(work).features;
  return r;
}

Response SyncService::MCPCall(const base::Cancel& work, const Request& request) {
  if (!request.mcp) return BadRequest("mcp is required");
  const daemonclient::MCPCall& call = *request.mcp;
  // The git facts the caller sent along serve twice: for the folder check below and for the tool
  // itself through env.
  const gitinfo::KnownFacts known = gitinfo::WithKnown(nullptr, call.git);
  const std::string user_home = UserHome();
  Response r = Ok();
  // A call without a working folder skips this check, as there is no folder to hold against the
  // rules.
  if (!call.cwd.empty()) {
    const protected_::Verdict verdict =
        protected_::LoadDir(config_.home)
            .CheckTargets(user_home, {{call.cwd, gitinfo::Known(known, call.cwd)}}, {});
    if (verdict.is_protected) {
      // The refusal is a tool result, not a socket error: ok stays true and the agent reads the
      // problem, with its hint, as the tool's answer.
      r.mcp_result = toolrun::ToJSON(toolrun::ErrorResult(toolrun::MakeProblem(
          "Protected folder", 403, "folder_protected", protected_::Hint(verdict))));
      return r;
    }
  }
  // Lives on this stack frame and env keeps only its address, so it has to be declared before env
  // and outlast toolrun::Call.
  DaemonWriter writer(*store_, *engine_, *agent_);
  syncer::Engine* engine = engine_.get();
  const toolrun::Env env{
      .store = store_.get(),
      .writer = &writer,
      .api_client = [engine]() -> std::shared_ptr<const toolrun::ServerAPI> {
        // The client is asked for when the tool needs it, not when the call starts. If the engine
        // has none for the agent, the tool gets a null pointer.
        auto client = engine->APIClient(replica::kAgent);
        if (!client) return nullptr;
        return std::make_shared<AgentServer>(std::move(*client));
      },
      .client = call.client,
      .client_info = call.client_info,
      .cwd = call.cwd,
      .space_override = call.space_override,
      .lang = call.lang,
      .write_wait = config_.options.write_wait,
      .home = config_.home,
      .session = call.session,
      .kick_uploads = [this] { uploader_->Kick(); },
      .user_home = user_home,
      .files = call.files,
      .log = [this](const std::string& line) { Log(line); },
      .git = known,
  };
  std::string arguments;
  // Absent arguments and arguments that cannot be marshalled both reach the tool as an empty
  // string.
  if (call.arguments) arguments = base::json::Marshal(*call.arguments).value_or("");
  r.mcp_result =
      toolrun::ToJSON(toolrun::Call(work, env, agenttools::Toolsets(), call.tool, arguments));
  return r;
}

// Builds each part on its own, so a part that cannot be read shows as null or is left out while
// the rest is still reported.
Response SyncService::SyncStatus(const base::Cancel& work) {
  Value sync = Value::object();
  sync["online"] = engine_->Online();
  // Only while the app API cannot start: why the app cannot connect.
  if (const std::optional<std::string> app = AppProblem()) {
    // The problem arrives as JSON text. If it does not parse, the member is still there with null,
    // so its presence alone tells that there is a problem.
    sync["app_error"] = base::json::Parse(*app).value_or(Value(nullptr));
  }
  // A thread of the service that cannot be made stops what it runs: shown as a stream in error
  // that belongs to nobody.
  std::vector<syncer::StreamStatus> streams;
  for (std::string& problem : ThreadProblems()) {
    // The principal and org_id are left empty, which is what marks the entry as nobody's. These
    // entries come ahead of the engine's streams.
    streams.push_back({.state = "error", .last_error = std::move(problem)});
  }
  for (syncer::StreamStatus& stream : engine_->Streams()) streams.push_back(std::move(stream));
  sync["streams"] = Value::array();
  for (const syncer::StreamStatus& stream : streams) {
    // The stream keeps its last error as JSON text; text that does not parse is shown as null.
    auto last_error = base::json::Parse(stream.last_error);
    sync["streams"].push_back({{"principal", stream.principal},
                               {"org_id", stream.org_id},
                               {"state", stream.state},
                               {"transport", stream.transport},
                               {"last_error", last_error ? *last_error : Value(nullptr)},
                               {"last_sync_at", stream.last_sync_at}});
  }
  // Null means the counts could not be read; an empty object means they were read and no principal
  // had an entry.
  sync["queue"] = nullptr;
  if (auto counts = store_->outbox().CountsByPrincipal(work)) {
    Value queue = Value::object();
    for (const auto& [principal, n] : *counts) {
      queue[principal] = {{"unsent", n.unsent}, {"stuck", n.stuck}, {"rejected", n.rejected}};
    }
    // Failed uploads are added to the same object before it is moved into the answer. If they
    // cannot be read, the write counts are still reported without them.
    if (auto failed = store_->uploads().FailedByPrincipal(work)) {
      replica::PutFailedUploads(queue, *failed);
    }
    sync["queue"] = std::move(queue);
  }
  Response r = Ok();
  r.sync = std::move(sync);
  return r;
}

}  // namespace kavro::daemon::internal
