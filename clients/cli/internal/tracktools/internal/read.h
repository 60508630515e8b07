// What the tracker tools share: the snapshot and the project and issue lookups with their
// problems, the answers built from a snapshot (project summaries, references, issue briefs,
// attachment entries, the issue view and readable changes), the issue text and the budget of an
// issue answer. Not for other packages.
//
// The builders only read the snapshot, the replica's upload records and the file cache; they
// never write and never fail.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "startctx/startctx.h"
#include "toolrun/handler.h"
#include "tracktools/tracktools.h"
#include "trackview/folders.h"
#include "trackview/trackview.h"

namespace kavro::tracktools {

// The tracker tools are written in the runtime's terms.
using toolrun::AddSecretFindings;
using toolrun::Arg;
using toolrun::ArgPaths;
using toolrun::CallArgs;
using toolrun::CwdRemotes;
using toolrun::Decode;
using toolrun::Env;
using toolrun::ErrorResult;
using toolrun::Internal;
using toolrun::InternalProblem;
using toolrun::IntOf;
using toolrun::JoinFields;
using toolrun::JSONResult;
using toolrun::Key;
using toolrun::MakeProblem;
using toolrun::Marshal;
using toolrun::NeedScope;
using toolrun::OfflineWarning;
using toolrun::OrProblem;
using toolrun::Problem;
using toolrun::ServerAPI;
using toolrun::ServerFailure;
using toolrun::SpaceIndexOf;
using toolrun::Str;
using toolrun::Submit;
using toolrun::SyncRequester;
using toolrun::ToolResult;
using toolrun::WriteOutcome;
using toolrun::Writer;
using toolrun::WriteWait;

// ---- Lookups ----

// LoadSnapshot reads the tracker of the environment's store: "Local error" when it cannot.
OrProblem<trackview::Snapshot> LoadSnapshot(const base::Cancel& c, const Env& env);

// ResolveProject finds the project a reference names (id, org/slug, slug or key): "Ambiguous
// project" (422) with the candidates, or "Project not found" (404) with the reference. An empty
// reference means the project of the session folder, found by its folder and remotes; a folder
// without one is "Project not found" with `project` "" and a hint not to create one unasked.
OrProblem<const trackview::Project*> ResolveProject(const base::Cancel& c, const Env& env,
                                                    const trackview::Snapshot& snap,
                                                    std::string_view ref);

// ProjectNotFound is "Project not found" (404) with the reference; an empty one means the session
// folder is in no project, with a hint not to create one unasked.
Problem ProjectNotFound(std::string_view ref);

// ScopeProject is the project a non-empty reference names, as ResolveProject finds it; none for
// an empty one (the session folder is not consulted).
OrProblem<const trackview::Project*> ScopeProject(const base::Cancel& c, const Env& env,
                                                  const trackview::Snapshot& snap,
                                                  std::string_view ref);

// ResolveIssue finds the issue an id or key (optionally "org/KEY-12") names: "Ambiguous issue"
// (422) with the candidates, or "Issue not found" (404) with the reference.
OrProblem<const trackview::Issue*> ResolveIssue(const trackview::Snapshot& snap,
                                                std::string_view ref);

// ---- Answers ----

// The notice of every tracker answer that carries texts written by people.
extern const std::string_view kDataNotice;

// The optional sections of an issue view, in the order they are built and rendered.
inline constexpr std::string_view kIssueSections[] = {
    "children", "relations", "links", "attachments", "comments", "mentioned_in", "activity"};
// Every section but "activity".
std::set<std::string, std::less<>> DefaultSections();

// PersonOf is {"login", "name"} of the row's object member; null when it is no object.
base::json::Value PersonOf(const base::json::Value& row, std::string_view member);

// ProjectSummary: {"archived", "git_remotes", "id", "key", "lead", "memory", "name", "org",
// "owner", "progress", "role", "slug", "state"}.
base::json::Value ProjectSummary(const trackview::Snapshot& snap, const trackview::Project& p);
// ProjectRef: {"id", "key", "name", "org", "slug"}; all "" but the id for an issue whose
// project is not loaded (project null, id given).
base::json::Value ProjectRef(const trackview::Project* p, std::string_view id = "");
// StateRef: {"alias", "category", "id", "name"}; alias among the project's states, or null.
base::json::Value StateRef(const base::json::Value& state,
                           const std::vector<base::json::Value>& project_states);
// LabelRef: {"color", "group" (its parent label's name, or null), "id", "name"}.
base::json::Value LabelRef(const trackview::Snapshot& snap, const base::json::Value& label);
// MilestoneView: {"archived", "completed", "description", "id", "name", "percent",
// "target_date", "total"}, counting the project's issues of the milestone.
base::json::Value MilestoneView(const trackview::Snapshot& snap, const trackview::Project& p,
                                const base::json::Value& milestone);
// BriefOf is the issue brief of tracker answers: {"assignee" (login or null), "category", "id",
// "key" (null when empty), "priority", "state", "title"}.
base::json::Value BriefOf(const trackview::Issue& issue);
// AttachmentView: {"content_type", "height", "id", "local_path", "markdown", "name", "size",
// "view_url", "width"}; local_path is the staged file of a pending upload, else the downloaded
// copy when there is one, else null. An upload that failed for good adds "upload_error", the
// server's reason.
base::json::Value AttachmentView(const Env& env, const trackview::AttachmentRow& a);
// Attachments are the views (AttachmentView) of the issue's attachments: its rows and this
// machine's pending uploads of it.
base::json::Value Attachments(const base::Cancel& c, const Env& env,
                              const trackview::Snapshot& snap, const trackview::Issue& issue);
// IssueView is the issue whole, with the optional sections named in `sections`.
base::json::Value IssueView(const base::Cancel& c, const Env& env, const trackview::Snapshot& snap,
                            const trackview::Issue& issue,
                            const std::set<std::string, std::less<>>& sections);
// ReadableChange is a recorded change with its field's shown name and, for a reference field,
// the names of the ids in `from` and `to` and the ids in `from_id` and `to_id`.
base::json::Value ReadableChange(const trackview::Snapshot& snap, const base::json::Value& change);
// LoginOf is the login of an account id: null for "", mine for my id, else the first project
// member's with that id, else the id itself.
base::json::Value LoginOf(const trackview::Snapshot& snap, std::string_view account_id);

// ---- Issue text ----

// IssueText renders an issue view as a kavro-issue element in Markdown: headings and relation
// words in English for exactly "en", else in Russian. Every text from the view passes through
// the memory tags' safe-text functions.
std::string IssueText(const base::json::Value& view, std::string_view lang);
// BriefLine is another issue inside an issue text: key (or "…"), title and state.
std::string BriefLine(const base::json::Value& brief);
// IssueLine is the detail line of an issue list: key · state · priority · assignee · title.
std::string IssueLine(const base::json::Value& brief);

// ---- Tools ----

ToolResult ProjectForFolder(const base::Cancel& c, const Env& env, std::string_view args);
ToolResult ProjectList(const base::Cancel& c, const Env& env, std::string_view args);
ToolResult ProjectGet(const base::Cancel& c, const Env& env, std::string_view args);
ToolResult MilestoneList(const base::Cancel& c, const Env& env, std::string_view args);
ToolResult LabelList(const base::Cancel& c, const Env& env, std::string_view args);
ToolResult IssueGet(const base::Cancel& c, const Env& env, std::string_view args);
ToolResult IssueList(const base::Cancel& c, const Env& env, std::string_view args);
ToolResult TrackerSearch(const base::Cancel& c, const Env& env, std::string_view args);

// RoadmapArg reads a `roadmap_position` argument (raw JSON): null or {"x", "y"} as given, else
// "Invalid roadmap position" (422) with the validation's message as hint.
OrProblem<base::json::Value> RoadmapArg(std::string_view raw);

// ---- Answers that are too large ----

// AttachmentTooLarge is "Too large" (413, "attachment_too_large") for a file over 25 MiB.
Problem AttachmentTooLarge();

// ---- Answer budgets ----

// AnswerSize is the larger of the sizes of the text and of the structured answer written as JSON
// with < > & escaped, both measured in the budget's unit.
int64_t AnswerSize(const startctx::Budget& budget, std::string_view text,
                   const base::json::Value& structured);

// FitIssue shortens an issue answer that exceeds the budget: the oldest comments first, then the
// end of the description, and records what it left out in the member "truncated". render gives
// the answer's text for the answer's current state.
void FitIssue(const startctx::Budget& budget, base::json::Value& answer,
              const std::function<std::string(const base::json::Value&)>& render);

}  // namespace kavro::tracktools
