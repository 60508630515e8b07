// The issue write tools: issue_create, issue_update, comment_add and relation_set. Each decodes
// its arguments, checks the scope, finds what it names in a snapshot, writes through the cores
// and answers from a fresh snapshot.
#include <nlohmann/json.hpp>

#include "tracktools/internal/read.h"
#include "tracktools/internal/write_update.h"

namespace kavro::tracktools {
namespace {

using Value = base::json::Value;

// The issue of `id` in the snapshot; `fallback` when it is no longer there.
const trackview::Issue& IssueIn(const trackview::Snapshot& snap, std::string_view id,
                                const trackview::Issue& fallback) {
  // The result refers into `snap` or is `fallback` itself, so both must outlive it; the tools
  // below hold both as locals until they have answered. When the fallback is used, the answer
  // shows the issue as it was before the write.
  const trackview::Issue* found = snap.IssueByID(id);
  return found ? *found : fallback;
}

// The issue whole, as the write answers show it.
Value WholeIssue(const base::Cancel& c, const Env& env, const trackview::Snapshot& snap,
                 const trackview::Issue& issue) {
  return IssueView(c, env, snap, issue, DefaultSections());
}

// Briefs of the project's issues whose titles resemble `title`, skipping the id `leave_out`.
// IssueCreate passes the id of the issue it has just made, because the fresh snapshot already
// holds that issue and it would match its own title. A project missing from the snapshot gives an
// empty array, not an error.
Value SimilarBriefs(const trackview::Snapshot& snap, std::string_view project_id,
                    std::string_view title, std::string_view leave_out) {
  Value briefs = Value::array();
  const trackview::Project* project = snap.ProjectByID(project_id);
  if (!project) return briefs;
  for (const trackview::Issue* issue : SimilarIssues(snap, *project, title, leave_out)) {
    briefs.push_back(BriefOf(*issue));
  }
  return briefs;
}

// The relations of an issue as {type, issue}: the related issue's brief, null when it is not in
// the snapshot.
Value RelationList(const trackview::Snapshot& snap, const trackview::Issue& issue) {
  // Starts as an array so that an issue without relations answers [] and not null.
  Value list = Value::array();
  for (const Value* rel : snap.Relations(issue)) {
    const trackview::Issue* other = snap.IssueByID(trackview::Str(*rel, "related_issue_id"));
    list.push_back({{"type", trackview::Str(*rel, "type")},
                    {"issue", other ? BriefOf(*other) : Value(nullptr)}});
  }
  return list;
}

}  // namespace

// Uses two snapshots: the one from OpenWrite resolves the names and checks the write, the second
// one, loaded after CreateIssue, shows the result. Each failure before CreateIssue returns with
// nothing written.
ToolResult IssueCreate(const base::Cancel& c, const Env& env, std::string_view args) {
  OrProblem<IssueCreateArgs> a = DecodeIssueCreate(args);
  // The `check` lambda reads a->title, which exists only when decoding passed, so `decoded` has to
  // be looked at before `check` is called. `ref` is worked out right here, whatever the decoding
  // gave, hence its own test of `a`.
  OrProblem<OpenedWrite> opened = OpenWrite(c, env,
                                            {.decoded = DecodeProblem(a),
                                             .check = [&] { return TitleProblem(a->title); },
                                             .names = WriteNames::kProject,
                                             .ref = a ? std::string_view(a->project) : ""});
  if (!opened) return ErrorResult(opened.error());
  const trackview::Project* project = opened->project;
  tl::expected<CreatedIssue, ToolResult> created =
      CreateIssue(c, env, Resolver{opened->snap, *project}, *a);
  // CreateIssue already fails with a finished ToolResult, so it is passed on as it is; the Problem
  // errors around it go through ErrorResult first.
  if (!created) return std::move(created.error());

  OrProblem<trackview::Snapshot> now = LoadSnapshot(c, env);
  if (!now) return ErrorResult(now.error());
  const trackview::Issue* found = now->IssueByID(created->id);
  if (found == nullptr) {
    // The create has already succeeded at this point, so the hint points to issue_list and not to
    // another issue_create.
    return ErrorResult(MakeProblem("Local error", 500, "internal_error",
                                   "The issue is not in the replica; retry issue_list."));
  }
  // `project` still points into the first snapshot, which `opened` keeps alive; only its id is
  // used against the new one. The status is "queued" while the write waits in the outbox and
  // "created" otherwise.
  return JSONResult({{"status", created->outcome.queued ? "queued" : "created"},
                     {"issue", WholeIssue(c, env, *now, *found)},
                     {"similar", SimilarBriefs(*now, project->row.id, a->title, created->id)},
                     {"warnings", WarningsOf(created->outcome)}});
}

// Resolves the issue and then the optional target project before UpdateIssue runs, so a wrong name
// in either argument writes nothing.
ToolResult IssueUpdate(const base::Cancel& c, const Env& env, std::string_view args) {
  OrProblem<IssueUpdateArgs> a = DecodeIssueUpdate(args);
  OrProblem<OpenedWrite> opened = OpenWrite(c, env,
                                            {.decoded = DecodeProblem(a),
                                             .check = [&] { return DescriptionConflict(*a); },
                                             .names = WriteNames::kIssue,
                                             .ref = a ? std::string_view(a->issue) : ""});
  if (!opened) return ErrorResult(opened.error());
  const trackview::Snapshot& snap = opened->snap;
  const trackview::Issue& issue = *opened->issue;
  // An issue row may name a project that the snapshot does not hold, and then `project` is null.
  // The Resolver below dereferences it, so this test must come first.
  if (!issue.project) return ErrorResult(ProjectNotFound(""));
  const trackview::Project* move_to = nullptr;
  // Without a `project` argument `move_to` stays null, which means no move. Naming the project the
  // issue is already in is let through here and dropped by UpdateData.
  if (!a->project.empty()) {
    OrProblem<const trackview::Project*> target = ResolveProject(c, env, snap, a->project);
    if (!target) return ErrorResult(target.error());
    move_to = *target;
  }
  tl::expected<UpdatedIssue, ToolResult> updated =
      UpdateIssue(c, env, Resolver{snap, *issue.project}, issue, move_to, *a);
  if (!updated) return std::move(updated.error());

  OrProblem<trackview::Snapshot> now = LoadSnapshot(c, env);
  if (!now) return ErrorResult(now.error());
  const trackview::Issue& after = IssueIn(*now, issue.ID(), issue);
  // The warnings are worked out against the fresh snapshot, so a summary comment that arrived
  // while UpdateIssue waited is taken into account.
  return JSONResult({{"status", UpdateStatus(*updated)},
                     {"issue", WholeIssue(c, env, *now, after)},
                     {"changed_fields", ChangedFields(updated->fields)},
                     {"warnings", UpdateWarnings(c, env, *now, after, *updated, *a)}});
}

ToolResult CommentAdd(const base::Cancel& c, const Env& env, std::string_view args) {
  std::string ref, body, parent_id, key;
  // The initializers run in the order written, so Decode has filled `ref` by the time `.ref` reads
  // it. Turning `read_only_refused` off is what lets a viewer of the project comment.
  OrProblem<OpenedWrite> opened = OpenWrite(c, env,
                                            {.decoded = Decode(args, {{"issue", &ref},
                                                                      {"body", &body},
                                                                      {"parent_id", &parent_id},
                                                                      {"idempotency_key", &key}}),
                                             .check = [&] { return BodyProblem(body); },
                                             .names = WriteNames::kIssue,
                                             .ref = ref,
                                             .read_only_refused = false});
  if (!opened) return ErrorResult(opened.error());
  const trackview::Issue& issue = *opened->issue;
  tl::expected<AddedComment, ToolResult> added = AddComment(c, env, issue, body, parent_id, key);
  if (!added) return std::move(added.error());

  OrProblem<trackview::Snapshot> now = LoadSnapshot(c, env);
  if (!now) return ErrorResult(now.error());
  // The comment comes from AddComment itself, not from the new snapshot; the snapshot only
  // supplies the issue's brief.
  return JSONResult({{"status", CommentStatus(added->outcome)},
                     {"comment", std::move(added->comment)},
                     {"issue", BriefOf(IssueIn(*now, issue.ID(), issue))}});
}

// Gives OpenWrite no `check`: `type` and `op` go to SetRelation as the caller wrote them. A viewer
// is not turned away at the opening, as in CommentAdd.
ToolResult RelationSet(const base::Cancel& c, const Env& env, std::string_view args) {
  std::string ref, type, target_ref, op, key;
  OrProblem<OpenedWrite> opened = OpenWrite(c, env,
                                            {.decoded = Decode(args, {{"issue", &ref},
                                                                      {"type", &type},
                                                                      {"target", &target_ref},
                                                                      {"op", &op},
                                                                      {"idempotency_key", &key}}),
                                             .names = WriteNames::kIssue,
                                             .ref = ref,
                                             .read_only_refused = false});
  if (!opened) return ErrorResult(opened.error());
  // The target is looked up in the same snapshot as the issue, so SetRelation compares two issues
  // of one state. An unknown target ends the call before anything is written.
  OrProblem<const trackview::Issue*> target = ResolveIssue(opened->snap, target_ref);
  if (!target) return ErrorResult(target.error());
  const trackview::Issue& issue = *opened->issue;
  tl::expected<RelationChange, ToolResult> change =
      SetRelation(c, env, opened->snap, issue, **target, type, op, key);
  if (!change) return std::move(change.error());

  OrProblem<trackview::Snapshot> now = LoadSnapshot(c, env);
  if (!now) return ErrorResult(now.error());
  const trackview::Issue& after = IssueIn(*now, issue.ID(), issue);
  // The relations are read after the change, while `changed` and `status` tell what SetRelation
  // did. Adding a relation that is already there answers false and "unchanged" and still lists it.
  return JSONResult({{"issue", BriefOf(after)},
                     {"relations", RelationList(*now, after)},
                     {"changed", change->changed},
                     {"status", RelationStatus(*change)}});
}

}  // namespace kavro::tracktools
