// What issue_update, comment_add and relation_set share beyond the tracker write core: the keys
// derived from a call's arguments, the summary rules, the names of changed fields, the comment
// view and the existing relation. Not for other packages.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tracktools/internal/write.h"

namespace kavro::tracktools {

// ArgKey is the idempotency key of a call without one: the tool, NUL, the SHA-256 (hexadecimal)
// of the parts each followed by NUL, NUL, and the Unix minute of `at`. The same parts within one
// minute of the clock give the same key.
std::string ArgKey(std::string_view tool, base::SysTime at, const std::vector<std::string>& parts);

// TimeBefore holds when both texts are RFC 3339 times and a is before b.
bool TimeBefore(std::string_view a, std::string_view b);

// SummarySince holds when the issue has a summary comment made since it was started (any, when it
// never was); a time that does not read counts as since.
bool SummarySince(const trackview::Snapshot& snap, const trackview::Issue& issue);

// ChangedFields are the names an answer lists for the written fields, in order, each once:
// "state_id" is "state", the label lists are "labels", "description_ops" is "description" ...
std::vector<std::string> ChangedFields(const std::vector<std::string>& fields);

// CommentView is the answer's view of a comment row: id, parent_id, kind, author, body,
// created_at, edited_at and resolved.
base::json::Value CommentView(const base::json::Value& row);

// ExistingRelation is the last relation row of the issue to `related_id` of exactly that type;
// nullptr when there is none.
const base::json::Value* ExistingRelation(const trackview::Snapshot& snap,
                                          const trackview::Issue& issue,
                                          std::string_view related_id, std::string_view type);

// ---- issue_update ----

// The arguments of issue_update: absent, null and a value stay apart where they differ.
struct IssueUpdateArgs {
  std::string issue, state, project, session_state, idempotency_key;
  std::optional<std::string> title, description;
  std::optional<int64_t> priority, base_version;
  std::optional<bool> archived;
  std::optional<base::json::Value> summary, assignee, milestone, parent, due_date, estimate,
      roadmap_position, description_ops;
  std::vector<std::string> add_labels, remove_labels, add_children, remove_children, remove_links;
  std::vector<LinkArg> add_links;
};

// DecodeIssueUpdate reads the arguments strictly, the items of `add_links` too.
OrProblem<IssueUpdateArgs> DecodeIssueUpdate(std::string_view args);

// DescriptionConflict refuses a whole description together with section operations.
std::optional<Problem> DescriptionConflict(const IssueUpdateArgs& args);

// What UpdateIssue wrote.
struct UpdatedIssue {
  std::vector<std::string> fields;   // the names of what changed, in order, repeats kept
  std::string state_id;              // the state the update sets; "" none
  bool queued = false;               // some write of the call is still queued
  std::optional<WriteOutcome> main;  // the update's outcome, else the archive's
  bool no_work_session = false;      // a session_state for an issue this session has no work on
};

// UpdateIssue builds the update of `issue` with every field resolved in its current project
// (`in`), moving it to `move_to` when that is another project of its organisation; reports the
// session's work (with session_state) before writing; then queues the update, the archive, the
// children and the links in that order and waits for the update's arrival. Only an issue whose
// parent is this one is detached by `remove_children`. Failures as failed answers.
tl::expected<UpdatedIssue, ToolResult> UpdateIssue(const base::Cancel& c, const Env& env,
                                                   const Resolver& in,
                                                   const trackview::Issue& issue,
                                                   const trackview::Project* move_to,
                                                   const IssueUpdateArgs& args);

// UpdateStatus is "queued", "unchanged" (nothing changed, or the server said so) or "updated".
std::string UpdateStatus(const UpdatedIssue& updated);

// UpdateWarnings are the server's warnings of the main write, then "summary_missing" and
// "no_work_session" where they apply; `snap` is read after the writes.
base::json::Value UpdateWarnings(const base::Cancel& c, const Env& env,
                                 const trackview::Snapshot& snap, const trackview::Issue& issue,
                                 const UpdatedIssue& updated, const IssueUpdateArgs& args);

// ---- comment_add ----

// BodyProblem refuses a comment body that is blank.
std::optional<Problem> BodyProblem(std::string_view body);

// What AddComment wrote: the outcome of the insert and the comment's view read back from the
// replica.
struct AddedComment {
  WriteOutcome outcome;
  base::json::Value comment;
};

// AddComment reports the session's work, then queues the comment of the issue (a reply when
// parent_id is set) under the agent's key or, without one, a key of the issue, body, parent and
// the call's clock minute, and reads it back.
tl::expected<AddedComment, ToolResult> AddComment(const base::Cancel& c, const Env& env,
                                                  const trackview::Issue& issue,
                                                  std::string_view body, std::string_view parent_id,
                                                  std::string_view idempotency_key);

// CommentStatus is "queued", "unchanged" when the server had it already, else "created".
std::string CommentStatus(const WriteOutcome& out);

// ---- relation_set ----

// What SetRelation did: whether it changed anything, and its write's outcome when it wrote.
struct RelationChange {
  bool changed = false;
  std::optional<WriteOutcome> outcome;
};

// SetRelation adds or removes the relation of `type` from a to b (two issues of one
// organisation) after reporting the session's work. Adding one that exists and removing one that
// does not write nothing.
tl::expected<RelationChange, ToolResult> SetRelation(const base::Cancel& c, const Env& env,
                                                     const trackview::Snapshot& snap,
                                                     const trackview::Issue& a,
                                                     const trackview::Issue& b,
                                                     std::string_view type, std::string_view op,
                                                     std::string_view idempotency_key);

// RelationStatus is "unchanged", "queued" or "applied".
std::string RelationStatus(const RelationChange& change);

}  // namespace kavro::tracktools
