// What the tracker write tools share: one write with one problem for every kind of failure, the
// bounded waits for the server's copy of a row, the server's warnings, the read-only check, the
// upkeep of the session's work sessions, and the resolution of the names agents give tracker
// fields. Not for other packages.
//
// Everything runs on the thread of the tool call and keeps no state between calls.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tracktools/internal/read.h"
#include "trackview/trackview.h"

namespace kavro::tracktools {

// ---- Writes and waits ----

// TrackerWrite submits one mutation (Submit) and answers the server's refusal of a write it
// will not retry as the problem, so that a tool sees one problem for every failure. An outcome
// without a problem is final on the server, or queued.
OrProblem<WriteOutcome> TrackerWrite(const base::Cancel& c, const Env& env, replica::NewMutation m);

// WrittenID is the id of the row a write ended in: the row the server resolved the target to
// (an insert the server took for an existing row), else the queue entry's own.
std::string WrittenID(const WriteOutcome& out);

// How often WaitUntil tests its condition when nothing wakes it sooner.
inline constexpr std::chrono::milliseconds kWaitStep{30};

// WaitUntil tests cond at once, then after each commit this process makes to the replica (a sync
// page bringing back what the tool wrote) and at least every step (another process's writes),
// until it holds (true) or the write wait (WriteWait) has passed or c ends (false). cond is
// tested at least once, even when the wait is already over.
bool WaitUntil(const base::Cancel& c, const Env& env, const std::function<bool()>& cond,
               std::chrono::milliseconds step = kWaitStep);

// WaitRow is WaitUntil for the row of model and id: it holds once the row can be read, carries no
// local change (state "synced") and, when pred is given, pred accepts its object.
bool WaitRow(const base::Cancel& c, const Env& env, std::string_view model, std::string_view id,
             const std::function<bool(const base::json::Value&)>& pred = nullptr);

// WarningsOf is the server's warning list of a write as an array of its elements in the server's
// order; [] when there is no result or its warnings are absent or not an array.
base::json::Value WarningsOf(const WriteOutcome& out);

// Summaries counts the issue's comments whose `kind` is the text "summary".
int64_t Summaries(const trackview::Snapshot& snap, const trackview::Issue& issue);

// AccessDenied refuses writes into a project where the person's role is exactly "viewer": "Read
// only" (403, "project_access_denied"). Every other role passes; the server has the last word.
std::optional<Problem> AccessDenied(const trackview::Snapshot& snap,
                                    const trackview::Project& project);

// ---- Opening a write ----

// What a tracker write names: nothing but the snapshot, a project (a reference as ResolveProject
// reads it) or an issue (a reference as ResolveIssue reads it).
enum class WriteNames { kNothing, kProject, kIssue };

// How a tracker write opens.
struct WriteOpening {
  std::optional<Problem> decoded;  // the problem of decoding the arguments; none when they decoded
  // The tool's own check of its arguments, after the scope and before the snapshot; may be absent.
  std::function<std::optional<Problem>()> check;
  WriteNames names = WriteNames::kNothing;
  std::string_view ref;
  // Whether a viewer of the named project (an issue's, when it has one) is refused (AccessDenied).
  bool read_only_refused = true;
};

// What a write opened: the snapshot and what the write names in it.
struct OpenedWrite {
  trackview::Snapshot snap;
  const trackview::Project* project = nullptr;  // the named project, or the named issue's
  const trackview::Issue* issue = nullptr;      // the named issue
};

// DecodeProblem is the problem of arguments a tool's own decoder read; none when they decoded.
template <class Args>
std::optional<Problem> DecodeProblem(const OrProblem<Args>& decoded) {
  if (decoded) return std::nullopt;
  return decoded.error();
}

// OpenWrite is the opening every tracker write shares, the first problem ending it: the decoded
// arguments, the scope "issues:write", the tool's check, the snapshot, what the write names and
// the read-only refusal.
OrProblem<OpenedWrite> OpenWrite(const base::Cancel& c, const Env& env, WriteOpening opening);

// ---- Work sessions ----

// How often an unchanged work session is reported as still seen.
inline constexpr std::chrono::minutes kWorkReportEvery{5};

// TouchWork reports the session's open work sessions to the server through the writer: a link
// that is new, starting or stale becomes "working" (or `given` when that is "working" or
// "waiting"), and an unchanged one is reported again once its last report is kWorkReportEvery
// old by the replica's clock. A work session whose row says "finished" is marked so locally and
// never reported; one the server does not know yet is passed over. Nothing happens without a
// session id or a writer, and no failure reaches the caller.
void TouchWork(const base::Cancel& c, const Env& env, std::string_view given);

// BindWork binds the session to a waiting work link of the issue (one the app opened within the
// last 15 minutes) and reports it at once (TouchWork). Nothing happens without a session id.
void BindWork(const base::Cancel& c, const Env& env, std::string_view issue_id);

// ---- Field names ----

// Resolves the names agents give tracker fields within one project of a snapshot. Each answer is
// the row's id, or a problem (422) whose `known` lists the names that would have been accepted.
struct Resolver {
  const trackview::Snapshot& snap;
  const trackview::Project& project;

  // A workflow state by an alias ("in_progress", any letter case, blanks trimmed) that denotes a
  // state of the project, else by its name ignoring case, or by its exact id.
  OrProblem<std::string> State(std::string_view name) const;
  // The labels of the names in order: by name ignoring case or exact id, label groups never, the
  // last match winning. The first name without a label ends the resolution.
  OrProblem<std::vector<std::string>> Labels(const std::vector<std::string>& names) const;
  // The first milestone with the name (ignoring case) or the exact id.
  OrProblem<std::string> Milestone(std::string_view name) const;
  // The account id of "me", of a member's login (ignoring case) or account id, or of the
  // person's own login even without a member row.
  OrProblem<std::string> Person(std::string_view login) const;
  // An issue of any project by id, key or "org/KEY": "Issue not found" (404) or "Ambiguous
  // issue" (422) with the candidates.
  OrProblem<std::string> Issue(std::string_view ref) const;
};

// SimilarIssues are up to three open issues of the project (not archived, not completed or
// canceled, not `leave_out`) whose titles share at least 60 % of their words with `title`, either
// way round, best first and in project order among equals. Words are the runs of letters and
// digits of the folded text, of at least 3 characters; a word occurs in a text when its first
// max(length - 2, 3) characters do.
std::vector<const trackview::Issue*> SimilarIssues(const trackview::Snapshot& snap,
                                                   const trackview::Project& project,
                                                   std::string_view title,
                                                   std::string_view leave_out);

// One link of the issue tools' `links` argument.
struct LinkArg {
  std::string url;
  std::string title;
  std::string kind;  // "pr", "doc" or "url"; empty: derived by LinkKind
};

// LinkKind is the given kind; without one "pr" for an address of a pull or merge request, else
// "url".
std::string LinkKind(const LinkArg& link);

// ---- Issue arguments ----

// InvalidField is the failed answer "Invalid arguments" (422, "validation_failed") whose `errors`
// name the one field and why.
ToolResult InvalidField(std::string_view field, std::string_view message);

// BadDate is InvalidField for a value that is not a calendar date YYYY-MM-DD ("2025-02-30" is
// not); none for a date.
std::optional<ToolResult> BadDate(std::string_view field, std::string_view value);

// A member that may be absent, null or a value.
struct OptText {
  std::string text;    // the value as text; "" when absent, null or not text
  bool given = false;  // present, null included
  bool null = false;
};
OptText OptString(const std::optional<base::json::Value>& raw);

// HasKey holds for an issue row the server has numbered: its "key" is a non-empty text.
bool HasKey(const base::json::Value& issue);

// DecodeLinks reads a `links` argument strictly: each item {url, title, kind}; none for an
// absent or null list.
OrProblem<std::vector<LinkArg>> DecodeLinks(std::string_view field,
                                            const std::optional<base::json::Value>& list);

// ---- issue_create ----

// One relation of the `relations` argument, seen from the new issue.
struct RelationArg {
  std::string type;    // "blocks", "blocked_by", "relates", "duplicates" or "duplicated_by"
  std::string target;  // an issue key, org/KEY or id
};

// The arguments of issue_create: absent, null and a value stay apart where they differ.
struct IssueCreateArgs {
  std::string project, title, state, idempotency_key;
  std::optional<std::string> description;
  std::optional<int64_t> priority;
  std::optional<base::json::Value> assignee, milestone, parent, due_date, estimate,
      roadmap_position;
  std::vector<std::string> labels;
  std::vector<RelationArg> relations;
  std::vector<LinkArg> links;
};

// DecodeIssueCreate reads the arguments strictly, the items of `relations` and `links` too.
OrProblem<IssueCreateArgs> DecodeIssueCreate(std::string_view args);

// TitleProblem refuses a title that is blank or holds a line break anywhere, its ends included.
std::optional<Problem> TitleProblem(std::string_view title);

// What CreateIssue wrote: the new issue's id and the outcome of its insert.
struct CreatedIssue {
  std::string id;
  WriteOutcome outcome;
};

// CreateIssue builds the new issue's data with the fields resolved in the resolver's project
// (the first bad field decides the failed answer), resolves every relation target before
// anything is queued, queues the issue, then its relations and links (a failure there leaves
// what was queued before), and unless the issue stayed queued waits for its numbered row.
tl::expected<CreatedIssue, ToolResult> CreateIssue(const base::Cancel& c, const Env& env,
                                                   const Resolver& in, const IssueCreateArgs& args);

// ---- Projects and folders ----

// KeyFrom is the issue key a project name gives (the initials of its slug's words, else its
// letters; 2 to 5 capitals), or the first of its 26 variants (its first four letters and A to Z)
// that is not taken; none when all are.
std::optional<std::string> KeyFrom(std::string_view name,
                                   const std::set<std::string, std::less<>>& taken);

// SlugFor is the slug of a new project: the name's slug (the key in lower case when that is
// shorter than 2, "personal-project" for "personal"), numbered -2, -3 ... while taken.
std::string SlugFor(std::string_view name, std::string_view key,
                    const std::set<std::string, std::less<>>& taken);

// RemotesOf are the normalised remotes to bind: the given ones (local paths dropped), else those
// of the folder's repository.
std::vector<std::string> RemotesOf(const Env& env, std::string_view folder,
                                   const std::vector<std::string>& given);

// What BindFolder bound: the remotes, else the folder; and whether a binding is still queued.
struct Bound {
  base::json::Value bound;
  bool queued = false;
};

// BindFolder remembers the folder for the project on this machine and queues the memory bindings
// of the remotes (each once per call; none the project lists already) or, without remotes, of
// the folder on this machine. Nothing is queued while the project has no memory space. A remote
// that another project lists ends the binding: "Bound to another project" (409); what was queued
// before stays.
OrProblem<Bound> BindFolder(const base::Cancel& c, const Env& env, const trackview::Snapshot& snap,
                            const trackview::Project& p, std::string_view folder,
                            const std::vector<std::string>& remotes);

// ---- Tools ----

ToolResult IssueCreate(const base::Cancel& c, const Env& env, std::string_view args);
ToolResult IssueUpdate(const base::Cancel& c, const Env& env, std::string_view args);
ToolResult CommentAdd(const base::Cancel& c, const Env& env, std::string_view args);
ToolResult RelationSet(const base::Cancel& c, const Env& env, std::string_view args);
ToolResult MilestoneCreate(const base::Cancel& c, const Env& env, std::string_view args);
ToolResult MainSessionClaim(const base::Cancel& c, const Env& env, std::string_view args);
ToolResult AttachmentAdd(const base::Cancel& c, const Env& env, std::string_view args);
ToolResult ProjectCreate(const base::Cancel& c, const Env& env, std::string_view args);
ToolResult ProjectLinkFolder(const base::Cancel& c, const Env& env, std::string_view args);

}  // namespace kavro::tracktools
