// The prompts with which the desktop app starts an AI coding session: on an issue (in mode
// "open" the issue moves to a started state and a work session is opened as the person) and as a
// project's main session.
#include "base/env.h"
#include "localapi/internal/api.h"
#include "localapi/internal/tracker.h"
#include "replica/id.h"
#include "replica/outbox.h"
#include "replica/worklinks.h"
#include "tracker/text.h"

namespace kavro::localapi {

namespace {

// The body of both session routes.
const std::vector<Field>& SessionFields() {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid.
  static const std::vector<Field> fields = {{"client", Field::Type::kString},
                                            {"mode", Field::Type::kString},
                                            {"language", Field::Type::kString}};
  return fields;
}

// SessionRequest is the decoded body with its client checked; none after answering 422.
std::optional<base::json::Value> SessionRequest(httpserver::Request& r,
                                                httpserver::ResponseWriter& w) {
  base::Result<std::optional<base::json::Value>> body = DecodeBody(r, SessionFields());
  if (!body) {
    BadRequest(w, body.error());
    return std::nullopt;
  }
  // A request without a body is treated as an empty object. It then fails the client check below,
  // since client is required, and gets the same 422 as an unknown client.
  const base::json::Value decoded = body->value_or(base::json::Value::object());
  const std::string client = TextOf(decoded, "client");
  // The comparison is exact, so "Codex" is refused.
  if (client != "claude-code" && client != "codex") {
    BadRequest(w, base::Error("client must be claude-code or codex"));
    return std::nullopt;
  }
  return decoded;
}

// An absent language reads as empty and leaves the choice to KAVRO_LANG, which is read again at
// each call.
std::string PromptLang(const base::json::Value& body) {
  return Lang(TextOf(body, "language"), base::ProcessGetenv("KAVRO_LANG"));
}

// FirstStarted is the first live "started" state of the project, in workflow order.
const base::json::Value* FirstStarted(const trackview::Project& project) {
  // Relies on the states being stored in workflow order. The returned pointer refers to the
  // project's own data, so it must not outlive the snapshot; null means that no state fits.
  for (const base::json::Value& state : project.states) {
    if (trackview::Str(state, "category") == "started" && !trackview::Archived(state)) {
      return &state;
    }
  }
  return nullptr;
}

// A mutation of the person from the app for the issue's organisation.
replica::NewMutation PersonsChange(const trackview::Issue& issue, std::string model, std::string op,
                                   std::string id, base::json::Value data) {
  // The principal and via are set here so that the move and the work session cannot differ in who
  // made them. The organisation is the issue's, since one person may have issues in several.
  replica::NewMutation m;
  m.principal = "human";
  m.org_id = issue.OrgID();
  m.model = std::move(model);
  m.op = std::move(op);
  m.id = std::move(id);
  m.data = std::move(data);
  m.via = "web";
  return m;
}

// The helper can only append JSON as text, so the text is parsed back to nest the mutation in the
// answer as an object and not as a string.
base::Result<base::json::Value> StateJSON(const replica::MutationState& state) {
  std::string text;
  if (auto st = replica::AppendMutationStateJSON(text, state, false); !st) {
    return base::Fail(st.error());
  }
  return base::json::Parse(text);
}

}  // namespace

// All checks run before the first write: body, mode, snapshot, issue, sign-in. In open mode it
// then queues the move if one is due, queues the work session, records the work link and kicks the
// engine.
void TrackerRoutes::HandleOpenInSession(httpserver::Request& r, httpserver::ResponseWriter& w) {
  const std::optional<base::json::Value> body = SessionRequest(r, w);
  if (!body) return;
  const std::string client = TextOf(*body, "client");
  std::string mode = TextOf(*body, "mode");
  if (mode.empty()) mode = "open";
  if (mode != "open" && mode != "copy") {
    return BadRequest(w, base::Error("mode must be open or copy"));
  }
  const std::optional<trackview::Snapshot> s = TrackerSnapshot(ctx_, r, w);
  if (!s) return;
  const trackview::Issue* issue = IssueOr(w, *s, r.PathValue("id"));
  if (issue == nullptr) return;
  // Asked for in open mode only, as copy just builds text. It comes after the issue lookup, so an
  // unknown issue is reported as such even to someone signed out.
  if (mode == "open" && !ctx_.HumanSignedIn()) return SessionRequired(w);

  const base::json::Value& row = s->Row(*issue).row;
  // May be null, which is why the project's key and its prompt template fall back to empty text
  // and no move is tried below.
  const trackview::Project* project = issue->project;
  const std::string branch = tracker::BranchName(s->MyLogin(), issue->Key(), issue->Title());
  const std::string project_key = project ? project->Key() : "";
  const std::string tmpl =
      project ? trackview::Str(project->row.row, "session_prompt_template") : "";
  const std::string description = trackview::Str(row, "description");
  const std::string lang = PromptLang(*body);
  // Starts out as the full answer for copy mode; open mode later fills in the last three fields.
  // An issue without a key gets a null issue_key.
  base::json::Value answer = {{"issue_key", Optional(issue->Key())},
                              {"prompt", tracker::SessionPrompt({.key = issue->Key(),
                                                                 .project_key = project_key,
                                                                 .title = issue->Title(),
                                                                 .description = description,
                                                                 .branch = branch,
                                                                 .lang = lang,
                                                                 .tmpl = tmpl})},
                              {"branch_name", branch},
                              {"state_changed", false},
                              {"mutation", nullptr},
                              {"work_session_id", nullptr}};
  if (mode == "copy") return WriteJSON(w, 200, answer);

  const base::Cancel& c = r.cancel();
  const std::string category = issue->Category();
  // Only an issue from the backlog or an unstarted state is moved. One that is already started or
  // completed keeps its state, and so does one whose project has no live started state; a work
  // session is opened in each case.
  const base::json::Value* started = project && (category == "backlog" || category == "unstarted")
                                         ? FirstStarted(*project)
                                         : nullptr;
  if (started != nullptr) {
    auto moved = ctx_.options.store->outbox().Enqueue(
        c, PersonsChange(*issue, "issue", "update", issue->ID(),
                         {{"state_id", trackview::Str(*started, "id")}}));
    if (!moved) return InternalError(w, moved.error());
    base::Result<base::json::Value> state = StateJSON(*moved);
    if (!state) return InternalError(w, state.error());
    answer["state_changed"] = true;
    answer["mutation"] = std::move(*state);
  }

  // The id is made here, ahead of the writes, because the mutation, the work link and the answer
  // must all carry the same one.
  const std::string ws_id = replica::NewID();
  const std::string project_id = trackview::Str(row, "project_id");
  base::json::Value data = {
      {"project_id", project_id}, {"issue_id", issue->ID()}, {"role", "issue"}, {"client", client}};
  // Left out when unknown, so that no empty machine id is queued.
  if (!s->me.machine_id.empty()) data["machine_id"] = s->me.machine_id;
  auto opened = ctx_.options.store->outbox().Enqueue(
      c, PersonsChange(*issue, "work_session", "insert", ws_id, std::move(data)));
  if (!opened) return InternalError(w, opened.error());
  // The link ties the work session to its issue in the local store, where BindSession can later
  // find it by the issue's id and attach a real session.
  if (auto st = ctx_.options.store->work_links().Add(c, {.ws_id = ws_id,
                                                         .org_id = issue->OrgID(),
                                                         .project_id = project_id,
                                                         .issue_id = issue->ID(),
                                                         .role = "issue",
                                                         .state = "starting"});
      !st) {
    return InternalError(w, st.error());
  }
  answer["work_session_id"] = ws_id;
  // Comes last, once both mutations and the link are stored, so a single kick covers them all.
  ctx_.KickHuman();
  WriteJSON(w, 200, answer);
}

// Only reads, so it needs no sign-in and never kicks the engine. The snapshot is loaded to turn
// the reference in the path, an id or a form like acme/app, into the project whose key the prompt
// names. A mode in the body is decoded but has no effect.
void TrackerRoutes::HandleMainSessionPrompt(httpserver::Request& r, httpserver::ResponseWriter& w) {
  const std::optional<base::json::Value> body = SessionRequest(r, w);
  if (!body) return;
  const std::optional<trackview::Snapshot> s = TrackerSnapshot(ctx_, r, w);
  if (!s) return;
  const trackview::Project* project = ProjectOr(w, *s, r.PathValue("id"));
  if (project == nullptr) return;
  const std::string key = project->Key();
  WriteJSON(w, 200,
            {{"project_key", key}, {"prompt", tracker::MainSessionPrompt(key, PromptLang(*body))}});
}

}  // namespace kavro::localapi
