/*
 * Holds the steps that note writes share, before and after the mutation is submitted. Before it, a
 * call's scopes are checked, the space index is read, and a target space or an existing note is
 * found in it; rights, secrets and provenance have checks of their own. After it, the mutation's
 * outcome becomes the status an agent reads, or a version conflict gets the current note attached.
 * Failures travel as problems in the return value, and the first one ends the chain.
 */
#include "memtools/internal/write.h"

#include <nlohmann/json.hpp>

#include "base/jsonread.h"
#include "replica/store.h"
#include "startctx/startctx.h"

namespace kavro::memtools {
namespace {

using Value = base::json::Value;

constexpr std::chrono::milliseconds kConflictPollStep{100};
// Used when the environment sets no wait of its own; at 100 ms a step it allows about 15 waits.
constexpr std::chrono::milliseconds kConflictPollLimit{1500};

// The status and reason of a note write's outcome; the reason stays as it is when empty.
struct OutcomeStatus {
  std::string status;
  // A view, so it may only point at text that outlives this struct; `StatusOf` gives it string
  // literals.
  std::string_view reason;
};

// `updated` matters only when the note itself was written: "merged" gives "updated" for an edit
// and "created" otherwise. Both kinds of proposal share one status and differ in the reason.
OutcomeStatus StatusOf(std::string_view outcome, bool updated) {
  if (outcome == "version_created" || outcome == "merged") {
    return {updated ? "updated" : "created", ""};
  }
  if (outcome == "proposal_created" || outcome == "proposal_updated") {
    return {"accepted_as_proposal", "the space policy sends this write to review"};
  }
  if (outcome == "conflict_proposal") {
    return {"accepted_as_proposal",
            "the note changed meanwhile; the edit waits for a person as a conflict proposal"};
  }
  // An outcome not named above, such as "unchanged", passes through as its own status.
  return {std::string(outcome), ""};
}

}  // namespace

// Picks the space in a fixed order: the one the call names, then the session's write space, then
// the personal space. A named space that does not resolve is an error and never falls through to
// the next choice, so a misspelt name cannot send a note elsewhere.
OrProblem<WriteTarget> FindWriteTarget(const base::Cancel& c, const Env& env,
                                       const replica::SpaceIndex& index, std::string_view space,
                                       std::string_view context_id) {
  if (!space.empty()) {
    OrProblem<replica::Space> named = ResolveSelector(index, space);
    if (!named) return tl::unexpected(named.error());
    return WriteTarget{.space = std::move(*named)};
  }
  ResolvedSession resolved = ResolveSession(c, env, index, context_id);
  Session& session = resolved.session;
  if (session.write) return WriteTarget{.space = std::move(*session.write)};
  const replica::Space* personal = index.ByKey("personal");
  if (!personal) {
    return tl::unexpected(MakeProblem("Space not found", 404, "space_not_found",
                                      "The replica has no spaces yet: sign in (kavro login) and "
                                      "wait for the first sync, or pass `space`."));
  }
  WriteTarget target{.space = *personal};
  // Filled only when the personal space stands in for an ambiguous choice, so the caller can tell
  // that from a plain default and show what it could have been.
  if (session.reason == startctx::kReasonAmbiguous) target.candidates = session.candidates;
  return target;
}

OrProblem<WriteTarget> WriteTargetOfCall(const base::Cancel& c, const Env& env,
                                         std::initializer_list<std::string_view> scopes,
                                         std::string_view space, std::string_view context_id) {
  // Checked before the store is read, so a call without the scope gets no answer about spaces.
  if (std::optional<Problem> missing = NeedScope(c, env, scopes)) {
    return tl::unexpected(std::move(*missing));
  }
  base::Result<replica::SpaceIndex> index = SpaceIndexOf(c, env);
  if (!index) return tl::unexpected(InternalProblem(index.error()));
  return FindWriteTarget(c, env, *index, space, context_id);
}

// Finds an existing note and refuses it when its space takes no writes. The right is checked last
// because the space is known only once the note is found. `WriteTargetOfCall` makes no such check,
// so its callers need `CheckWritable` themselves.
OrProblem<FoundNote> WritableNote(const base::Cancel& c, const Env& env, std::string_view space,
                                  std::string_view context_id, std::string_view slug) {
  if (std::optional<Problem> missing = NeedScope(c, env, {"memory:write", "memory:propose"})) {
    return tl::unexpected(std::move(*missing));
  }
  base::Result<replica::SpaceIndex> index = SpaceIndexOf(c, env);
  if (!index) return tl::unexpected(InternalProblem(index.error()));
  OrProblem<FoundNote> found = FindNote(c, env, *index, space, context_id, slug);
  if (!found) return found;
  if (std::optional<Problem> refused = CheckWritable(found->space)) {
    return tl::unexpected(std::move(*refused));
  }
  return found;
}

std::optional<Problem> ReadOnlyForAgents(const replica::Space& space) {
  const Value* read_only = Get(space.row.row, "agents_read_only");
  // A switch that is missing or not a boolean counts as off.
  if (!read_only || !read_only->is_boolean() || !read_only->get<bool>()) return std::nullopt;
  return MakeProblem("Space is read-only for agents", 403, "space_read_only",
                     "Tell the user; a space admin can lift the switch.");
}

std::optional<Problem> CheckWritable(const replica::Space& space) {
  // The switch goes first: a space that is read-only for agents and also has "read" access answers
  // space_read_only, whose advice differs.
  if (std::optional<Problem> read_only = ReadOnlyForAgents(space)) return read_only;
  if (space.access != "read") return std::nullopt;
  return MakeProblem("No write access", 403, "space_access_denied",
                     "Ask the space owner for access or write to your personal space.");
}

// Looks at these three fields only and gathers the findings of all of them into one problem, so
// the agent can mend everything in one go. A field missing from the map is skipped.
std::optional<Problem> SecretCheck(const std::map<std::string, std::string>& fields) {
  Value findings = Value::array();
  for (const std::string_view field : {"name", "description", "body"}) {
    auto text = fields.find(std::string(field));
    if (text != fields.end()) AddSecretFindings(field, text->second, findings);
  }
  if (findings.empty()) return std::nullopt;
  return MakeProblem("Secret detected", 422, "secret_detected",
                     "Remove the secret (keep it in a password manager) and write again.",
                     {{"findings", std::move(findings)}});
}

// Adds the current note to a version conflict, so the agent can redo its edit without another
// read; other problems come back unchanged. The local row may lag behind the server: with
// `current_version` 7 and a local version of 5, it reads the row every 100 ms until it shows 7 or
// the wait ends.
Problem ConflictProblem(const base::Cancel& c, const Env& env, Problem problem,
                        std::string_view note_id, const replica::Space& space) {
  if (GetText(problem, "code") != "version_conflict") return problem;
  const Value* current_version = Get(problem, "current_version");
  // Zero means the problem names no version to wait for, and the first row read is taken at once.
  const int64_t want = current_version ? IntOf(*current_version) : 0;
  // The deadline runs on the steady clock: the call's clock may be a fixed one.
  const auto deadline = std::chrono::steady_clock::now() +
                        (env.conflict_wait > std::chrono::nanoseconds::zero() ? env.conflict_wait
                                                                              : kConflictPollLimit);
  for (;;) {
    base::Result<replica::RowView> row = env.store->Row(c, "memory_note", note_id);
    // Without a row there is nothing to attach, and the conflict goes back as it came.
    if (!row) return problem;
    const Value* version = Get(row->row, "version");
    const bool caught_up = want == 0 || (version && IntOf(*version) >= want);
    // The order matters: a row that has caught up returns without a sleep, and no new sleep starts
    // after the deadline. A sleep that returns false ends the wait too.
    if (caught_up || std::chrono::steady_clock::now() >= deadline ||
        !c.SleepFor(kConflictPollStep)) {
      // When the wait was cut short, this note can be older than `current_version` says.
      problem["current"] = {{"notice", kMemoryNotice},
                            {"note", NoteView(c, env, &space, false, *row)}};
      return problem;
    }
  }
}

void CopyFindings(const replica::MutationResult& result, Value& answer) {
  if (!result.findings) return;
  // The findings arrive as JSON text; text that does not parse is left out and the rest of the
  // answer stands.
  if (base::Result<Value> findings = base::json::Parse(*result.findings)) {
    answer["findings"] = std::move(*findings);
  }
}

// Turns a mutation's result into members of `answer`, which may already hold a `note_id` from the
// caller.
void FillOutcome(const base::Cancel& c, const Env& env, Value& answer,
                 const replica::MutationResult& result, bool updated) {
  CopyFindings(result, answer);
  const OutcomeStatus status = StatusOf(result.outcome, updated);
  const bool proposal = status.status == "accepted_as_proposal";
  answer["status"] = status.status;
  if (!status.reason.empty()) answer["reason"] = status.reason;
  // A proposal has not changed the note, so a version in the result is not shown as the note's.
  if (result.version && !proposal) answer["version"] = *result.version;
  if (!result.proposal_id.empty()) answer["proposal_id"] = result.proposal_id;
  // Runs after the plain `proposal_id` above, so the id of a resolved proposal row replaces it.
  if (result.resolved) {
    if (result.resolved->model == "memory_note") answer["note_id"] = result.resolved->id;
    if (result.resolved->model == "memory_proposal") answer["proposal_id"] = result.resolved->id;
  }
  const Value* note_id = Get(answer, "note_id");
  // Trust is read from the stored row and belongs to a note that was written; a proposal, or an
  // answer without a note id, has none to show.
  if (proposal || !note_id || !note_id->is_string()) return;
  if (base::Result<replica::RowView> row =
          env.store->Row(c, "memory_note", note_id->get<std::string>())) {
    answer["trust"] = TrustOf(row->row);
  }
}

OrProblem<ProvenanceInput> DecodeProvenance(const std::optional<Value>& raw) {
  ProvenanceInput in;
  if (!raw || raw->is_null()) return in;
  // Checked apart from the members, so that the message can name `provenance` itself; absent and
  // null both count as nothing given.
  if (!raw->is_object()) {
    return tl::unexpected(MakeProblem("Invalid arguments", 422, "validation_failed",
                                      "Fix the arguments: json: cannot unmarshal " +
                                          std::string(base::json::KindName(*raw)) +
                                          " into field \"provenance\" of type object"));
  }
  std::optional<Problem> fault = Decode(raw->dump(), {{"client", &in.client},
                                                      {"model", &in.model},
                                                      {"session_id", &in.session_id},
                                                      {"issue", &in.issue},
                                                      {"source", &in.source},
                                                      {"external_content", &in.external_content}});
  if (fault) return tl::unexpected(std::move(*fault));
  return in;
}

// An empty text counts as not given and leaves its member out.
Value GivenProvenance(const ProvenanceInput& given) {
  Value p = Value::object();
  const std::pair<std::string_view, const std::string*> members[] = {
      {"client", &given.client},
      {"model", &given.model},
      {"session_id", &given.session_id},
      {"issue", &given.issue},
      {"source", &given.source}};
  for (const auto& [name, text] : members) {
    if (!text->empty()) p[std::string(name)] = *text;
  }
  // Tested for presence and not for truth, so a given false is kept.
  if (given.external_content) p["external_content"] = *given.external_content;
  return p;
}

Value ProvenanceOf(const Env& env, std::string_view tool, const ProvenanceInput& given) {
  Value p = {{"source", tool}};
  if (!env.client_info.empty()) p["client"] = env.client_info;
  Value agent = GivenProvenance(given);
  // The agent's members go on top of the defaults: if it gives a `source`, that replaces the tool
  // name set above, and an empty one leaves the tool name in place.
  for (auto& [name, value] : agent.items()) p[name] = std::move(value);
  return p;
}

// Tells the agent whether waiting is enough or the user must sign in again. A revoked machine has
// its own code, any other ended sign-in gives session_ended, and no writer or no ended sign-in
// counts as being offline.
Value QueuedWarning(const Env& env) {
  const std::string ended = env.writer ? env.writer->EndedSignIn() : "";
  if (ended == "machine_revoked") {
    return Value::array(
        {{{"code", "machine_revoked"},
          {"message",
           "The server revoked this machine's Kavro sign-in; the note is saved on this machine "
           "and is sent after the next sign-in. Ask the user to run kavro login."}}});
  }
  if (!ended.empty()) {
    return Value::array(
        {{{"code", "session_ended"},
          {"message",
           "The server ended this machine's Kavro sign-in; the note is saved on this machine and "
           "is sent after the next sign-in. Ask the user to run kavro login."}}});
  }
  return Value::array({{{"code", "offline_cache"},
                        {"message",
                         "Kavro is offline; the note is saved on this machine and will be sent "
                         "when the network is back."}}});
}

}  // namespace kavro::memtools
