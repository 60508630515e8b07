// project_main_session_claim: this session becomes the project's main session, directly on the
// server while online, else through a queued "main" work session.
#include <nlohmann/json.hpp>

#include "replica/store.h"
#include "replica/worklinks.h"
#include "tracktools/internal/read.h"
#include "tracktools/internal/write.h"
#include "web/url.h"

namespace kavro::tracktools {
namespace {

using Value = base::json::Value;
using trackview::Str;

// The main session the replica knows for the project: {person, claimed_at, last_seen_at}, or
// null.
Value PreviousMain(const trackview::Project& project) {
  const Value* main = trackview::Field(project.row.row, "main_session");
  if (!main || !main->is_object()) return nullptr;
  return {{"person", PersonOf(*main, "person")},
          {"claimed_at", Str(*main, "claimed_at")},
          {"last_seen_at", Str(*main, "last_seen_at")}};
}

// The server's claim. Its work session id ("" when it named none, or the server could not be
// reached), or the failed answer.
tl::expected<std::string, ToolResult> ClaimOnServer(const base::Cancel& c, const Env& env,
                                                    const ServerAPI& api,
                                                    const trackview::Project& project,
                                                    std::string_view ref, std::string_view client) {
  const std::string path = "/v1/projects/" + web::PathEscape(project.row.id) + "/main-session";
  tl::expected<Value, ServerFailure> answer =
      api.PostJSON(c, path, Value{{"client", client}}, project.row.org_id);
  if (!answer) {
    const ServerFailure& failed = answer.error();
    if (failed.offline) return "";
    if (failed.code == "project_not_found") {
      return tl::unexpected(ErrorResult(ProjectNotFound(ref)));
    }
    return tl::unexpected(
        ErrorResult(MakeProblem("Server error", 502, "internal_error", "Retry in a moment.",
                                {{"detail", failed.message}})));
  }
  const Value* main = trackview::Field(*answer, "main_session");
  std::string ws = main ? Str(*main, "work_session_id") : "";
  if (!ws.empty()) {
    if (auto* sync = dynamic_cast<SyncRequester*>(env.writer)) sync->SyncNow();
  }
  return ws;
}

// The agent's client for the claim: only with a writer that is online.
std::shared_ptr<const ServerAPI> OnlineAPI(const Env& env) {
  if (!env.api_client || !env.writer || !env.writer->Online()) return nullptr;
  return env.api_client();
}

}  // namespace

ToolResult MainSessionClaim(const base::Cancel& c, const Env& env, std::string_view args) {
  std::string ref, key;
  OrProblem<OpenedWrite> opened =
      OpenWrite(c, env,
                {.decoded = Decode(args, {{"project", &ref}, {"idempotency_key", &key}}),
                 .names = WriteNames::kProject,
                 .ref = ref});
  if (!opened) return ErrorResult(opened.error());
  const trackview::Snapshot& snap = opened->snap;
  const trackview::Project& project = *opened->project;
  Value previous = PreviousMain(project);
  const std::string client = env.client.empty() ? "other" : env.client;

  std::string ws;
  if (std::shared_ptr<const ServerAPI> api = OnlineAPI(env)) {
    tl::expected<std::string, ToolResult> claimed =
        ClaimOnServer(c, env, *api, project, ref, client);
    if (!claimed) return std::move(claimed.error());
    ws = std::move(*claimed);
  }
  if (ws.empty()) {
    Value data = {{"project_id", project.row.id}, {"role", "main"}, {"client", client}};
    if (!snap.me.machine_id.empty()) data["machine_id"] = snap.me.machine_id;
    OrProblem<WriteOutcome> queued = TrackerWrite(
        c, env,
        {.org_id = project.row.org_id, .model = "work_session", .op = "insert", .data = data});
    if (!queued) return ErrorResult(queued.error());
    ws = queued->state.id;
  }
  if (!env.session.empty()) {
    replica::WorkLinks& links = env.store->work_links();
    // A failure here costs only the reports of later calls; the claim itself stands.
    (void)links.Add(c, {.ws_id = ws,
                        .org_id = project.row.org_id,
                        .project_id = project.row.id,
                        .role = "main",
                        .session = env.session,
                        .state = "working"});
    (void)links.Mark(c, ws, "working", true);
  }
  return JSONResult({{"project", ProjectSummary(snap, project)},
                     {"previous", std::move(previous)},
                     {"state_note", "project-state"}});
}

}  // namespace kavro::tracktools
