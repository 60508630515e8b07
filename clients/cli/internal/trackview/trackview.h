// The tracker as the agent tools and the desktop app read it: a snapshot per request over the
// store's shared index of tracker rows, with the rules that every tracker answer shares
// (resolving project and issue references, who I am, blocked issues, the latest work state, my
// access to a project, progress), and the flattening, filtering and ordering of issue lists.
//
// A request costs what it reads: the index keeps what lists, filters, orders and searches need of
// every issue, and the whole rows of the issues a request shows are read for it alone. The index
// takes a lock only to copy entries out or to lay in what a sync read; a snapshot starts no
// thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "replica/account.h"
#include "replica/identity.h"
#include "replica/uploads.h"
#include "replica/views.h"
#include "tracker/filter.h"
#include "tracker/match.h"

namespace kavro::replica {
class Store;
}

namespace kavro::trackview {

// ---- Reading row members ----
// Every tracker view reads row members by these rules: a member of another JSON type counts as
// absent.

// Field is the member of an object; nullptr when row is no object or lacks it.
const base::json::Value* Field(const base::json::Value& row, std::string_view name);
// Str is the member's text; "" when it is not a string.
std::string Str(const base::json::Value& row, std::string_view name);
// Num is the member's number; 0 when it is not a number.
double Num(const base::json::Value& row, std::string_view name);
// List is the member when it is an array, else an empty array.
const base::json::Value& List(const base::json::Value& row, std::string_view name);
// Flag is true only when the member is the JSON value true.
bool Flag(const base::json::Value& row, std::string_view name);
// Archived is true when `archived_at` is present and not null.
bool Archived(const base::json::Value& row);
// Stored is the member as stored; null when it is absent.
base::json::Value Stored(const base::json::Value& row, std::string_view name);
// TextOrNull is the text, or null when it is empty.
base::json::Value TextOrNull(const std::string& text);
// Int is the number member truncated toward zero (clamped to 64 bits; NaN gives 0).
int64_t Int(const base::json::Value& row, std::string_view name);
// Truncated is a number as Int reads it.
int64_t Truncated(double number);

// ---- Errors of resolution ----

// No project or issue answers the reference.
inline constexpr base::Kind kNotFound{"not found"};
// Several do; the payload is an Ambiguous with their names in byte order.
inline constexpr base::Kind kAmbiguous{"ambiguous"};
struct Ambiguous {
  std::vector<std::string> candidates;
};
base::Error ErrNotFound();
// "ambiguous: " and the candidates joined with ", ".
base::Error ErrAmbiguous(std::vector<std::string> candidates);

// ---- The snapshot ----

struct Issue;
namespace internal {
class Catalog;
}

struct Project {
  replica::RowView row;
  replica::Org org;  // an organisation missing from the list: its id, slug its first 8 bytes
  std::vector<base::json::Value> states;      // in workflow order
  std::vector<base::json::Value> labels;      // by folded name
  std::vector<base::json::Value> milestones;  // by sort_order, then name
  std::vector<base::json::Value> members;     // project_member rows
  std::vector<replica::RowView> views;        // saved_view rows

  std::string Key() const { return Str(row.row, "key"); }
  std::string Slug() const { return Str(row.row, "slug"); }
  std::string Name() const { return Str(row.row, "name"); }
  // The organisation slug, "/" and the project slug.
  std::string Qualified() const;
  bool IsArchived() const { return Archived(row.row); }
};

// What lists, filters, orders and searches read of an issue row, by the rules above: kept for
// every issue in the tracker's index that requests share, so that none of them reads every issue
// row. The whole row is Snapshot::Row. The views are of texts that many issues share (ids of
// organisations, projects, states, people, labels and other issues), which the index keeps once
// for as long as it lives.
struct IssueFacts {
  int64_t place = 0;  // its place in the replica's order
  std::string id;
  std::string_view org_id, project_id, state_id, parent_id, milestone_id, assignee_id;
  std::string key, title;
  std::string due_date, created_at, updated_at, completed_at;
  double number = 0, sort_order = 0, priority = 0, estimate = 0;
  bool has_estimate = false;  // `estimate` is a number
  bool archived = false;
  std::vector<std::string_view> label_ids;      // each element's text; "" for one that is no text
  std::vector<std::string_view> mentioned;      // the texts of mentioned_issue_ids
  const base::json::Value* assignee = nullptr;  // the member `assignee`; none when absent
  bool assignee_is_object = false;
  std::string_view assignee_account, assignee_login;  // of an assignee object
  bool creator_is_object = false;
  std::string_view creator_account, creator_login;
  std::string folded_text;                    // the fold of title, line feed, description
  size_t folded_title_size = 0;               // the length of the title's fold at its start
  std::string folded_key_title;               // the fold of key, blank, title
  std::vector<std::string_view> title_words;  // TitleWords of the title's fold, in folded_text
};

// What the inbox reads of a notification row, by the rules above, kept in the tracker's index
// with the row's text: an inbox of thousands of notifications reads and writes none of their rows
// again.
struct NotificationFacts {
  std::string org_id, id;
  std::string created_at, snoozed_until, issue_id, project_id;
  bool read = false;      // read_at is present and not null
  bool archived = false;  // archived_at likewise
  std::string text;       // the row as the JSON writer writes it
};

// A notification with its local side as the request read it.
struct Notification {
  std::shared_ptr<const NotificationFacts> facts;
  replica::Local local;
};

// TitleWords are what similar titles are compared by, of a folded title: its runs of letters and
// digits of at least 3 characters, each cut to all but its last two characters (at least 3).
std::vector<std::string_view> TitleWords(std::string_view folded);

struct Issue {
  std::shared_ptr<const IssueFacts> facts;
  const Project* project = nullptr;  // none when project_id names no loaded project
  // Its workflow state, or a placeholder "unstarted" one; never null.
  const base::json::Value* state = nullptr;

  const std::string& ID() const { return facts->id; }
  std::string OrgID() const { return std::string(facts->org_id); }
  const std::string& Key() const { return facts->key; }
  const std::string& Title() const { return facts->title; }
  const base::json::Value& State() const { return *state; }
  std::string Category() const { return Str(*state, "category"); }
  bool IsArchived() const { return facts->archived; }
  // The key; without one, the project's key and "-…", else "…".
  std::string DisplayKey() const;
};

// My access to a project.
struct Access {
  std::string role;
  bool memory = false;

  bool operator==(const Access&) const = default;
};
base::json::Value ToJSON(const Access& a);

// The issue counts of a list: archived issues are left out.
struct Progress {
  int64_t total = 0;
  std::map<std::string, int64_t> by_category;  // at least the five categories
  int64_t percent = 0;                         // completed of those not canceled, truncated
  int64_t completed = 0;
};
Progress ProgressOf(const std::vector<const Issue*>& issues);
// {"by_category", "percent", "total"}.
base::json::Value ToJSON(const Progress& p);

// TrackerStates converts workflow-state rows, in order, for the filter language.
std::vector<tracker::State> TrackerStates(const std::vector<base::json::Value>& rows);

// The rows of the models that hang off an issue, indexed by their issue_id.
inline constexpr std::string_view kPerIssueModels[] = {
    "issue_relation", "issue_link",   "attachment",   "comment", "reaction",
    "issue_activity", "work_session", "subscription", "reminder"};

// ---- Items and the issue view ----
// The desktop app's JSON views: fresh objects with their members in byte order of their names,
// embedding rows as their effective objects; their lists are never null.

// OrgView: {"guest", "id", "kind" (null when empty), "name", "role" (null when empty), "slug"}.
base::json::Value OrgView(const replica::Org& org);
// StateBrief of a workflow-state row: {"category", "color" ("#8a8f98" when empty), "id", "name"}.
base::json::Value StateBrief(const base::json::Value& state);
// IssueBrief: {"assignee" (as stored; null when absent), "id", "key" (null when empty),
// "priority" (an integer), "state" (its state brief), "title"}.
base::json::Value IssueBrief(const Issue& issue);

// One attachment of an issue: its row, or the row made for an upload the server does not know yet.
struct AttachmentRow {
  base::json::Value row;
  replica::Local local;
  std::string file;  // "cached", "remote" or "pending_upload"
  // Why the upload failed for good, as its record keeps it (the server's answer to a refusal, or
  // that the staged file is gone), at most 1,024 characters; empty while it may still go.
  std::string upload_error;
};

// Whether the downloaded file of the attachment (id, file name) is on this machine.
using CachedTest = std::function<bool(std::string_view id, std::string_view name)>;

// MentionedKeys are the issue keys (two to five capital letters, "-", a number without leading
// zero) that the text mentions outside fenced blocks and inline code, in order of first
// appearance, each once.
std::vector<std::string> MentionedKeys(std::string_view text);

// The tracker as one request reads it. The small models (projects, their states, labels,
// milestones, members and saved views) are read whole when it is loaded; issues come from the
// index of tracker rows that the store keeps for every request (brought up to date from the
// replica's log of changes by each Load, so that it never shows less than the replica held at
// that moment), and the whole rows of an issue and of what hangs off it are read from the
// replica when first asked for, through its indexes. What it hands out lives as long as it.
//
// A snapshot is for one thread: its reads on demand fill caches of its own.
class Snapshot {
 public:
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;
  Snapshot(Snapshot&&) noexcept;
  Snapshot& operator=(Snapshot&&) noexcept;
  ~Snapshot();

  replica::Store* store = nullptr;
  replica::Identity me;
  std::map<std::string, replica::Org> orgs;
  std::vector<Project*> projects;  // by lower-cased name, then id

  const Project* ProjectByID(std::string_view id) const;
  const base::json::Value* StateRow(std::string_view id) const;
  const base::json::Value* Label(std::string_view id) const;
  const base::json::Value* Milestone(std::string_view id) const;
  // Every row of a model that is read whole ("project", "project_member", "workflow_state",
  // "label", "milestone", "saved_view", "preferences"), in replica order; none for another model.
  const std::vector<replica::RowView>& Rows(std::string_view model) const;
  // Every notification in replica order, with its local side read now (an entry whose row went
  // since the index was brought up to date shows as synced).
  std::vector<Notification> Notifications() const;
  // The rows of a per-issue model for the issue, in replica order; none for other models.
  std::vector<const base::json::Value*> Of(std::string_view model, std::string_view issue_id) const;
  // The same rows as row views, with their local side.
  const std::vector<const replica::RowView*>& ViewsOf(std::string_view model,
                                                      std::string_view issue_id) const;

  // The issue with the id (archived ones included); none when there is none.
  const Issue* IssueByID(std::string_view id) const;
  // The issues of the project, in replica order.
  std::vector<const Issue*> IssuesOf(const Project& project) const;
  // Hands their entries in the index to visit, in replica order, for a pass over them that hands
  // out few (Wrap, once the pass is over). The index is held meanwhile: visit must not ask the
  // snapshot for issues or their rows.
  void VisitFactsOf(
      const Project& project,
      const std::function<void(const std::shared_ptr<const IssueFacts>&)>& visit) const;
  // The issue's whole row with its local side.
  const replica::RowView& Row(const Issue& issue) const;
  // Its sub-issues, by number, then id.
  std::vector<const Issue*> Children(const Issue& issue) const;
  // Its issue_relation rows, in replica order.
  std::vector<const base::json::Value*> Relations(const Issue& issue) const;

  // A project by id, "org/slug" (exact), else its slug or key: exactly, then ignoring case.
  // kNotFound or kAmbiguous (the qualified names).
  base::Result<const Project*> ResolveProject(std::string_view ref) const;
  // An issue by id, else by key ignoring case, optionally after "org/". kNotFound or kAmbiguous
  // ("org/KEY" texts).
  base::Result<const Issue*> ResolveIssue(std::string_view ref) const;

  // My account id (the agent's account, else the person's id) and login ("me" without one).
  std::string MyID() const;
  std::string MyLogin() const;
  // The filter language's context at `now`, in my time zone when the system knows it.
  tracker::Context Context(base::SysTime now) const;

  // The issue's relations of a type; an issue not loaded gives an invisible relation.
  std::vector<tracker::Rel> Rels(const Issue& issue, std::string_view type) const;
  bool Blocked(const Issue& issue) const;
  bool Blocking(const Issue& issue) const;
  bool Subscribed(const Issue& issue) const;
  // The state of the issue's latest work session; none when there is none or it finished.
  std::optional<std::string> Work(const Issue& issue) const;
  Access AccessOf(const Project& project) const;

  // Attachments of the issue by creation time: its attachment rows ("cached" when the test says
  // so, else "remote") and the given uploads of the issue that have no row yet, those that failed
  // for good with their upload_error.
  std::vector<AttachmentRow> Attachments(const Issue& issue,
                                         const std::vector<replica::Upload>& uploads,
                                         const CachedTest& cached) const;
  // Comments of the issue in threaded order: by creation time, each top-level comment followed
  // by its direct replies; the rest (replies to replies, orphans) at the end.
  std::vector<const replica::RowView*> Comments(const Issue& issue) const;
  // MentionedIn are the issues whose mentioned_issue_ids name this one, by number, then id.
  std::vector<const Issue*> MentionedIn(const Issue& issue) const;
  // Flat is the issue as the filter language reads it; its description is left empty and the
  // fold of its title and description given instead.
  tracker::Issue Flat(const Issue& issue) const;
  // Filter gives the issues of the project (all projects when null) that the tree accepts, by
  // id; with include_archived, archived issues count as live unless the tree names "archived".
  std::vector<const Issue*> Filter(const std::optional<tracker::FilterTree>& tree,
                                   const Project* project, bool include_archived,
                                   base::SysTime now) const;

  // For this package's own files: the index of tracker rows, and the issue of an entry of it.
  const internal::Catalog& Catalog() const { return *catalog_; }
  const Issue& Wrap(const std::shared_ptr<const IssueFacts>& facts) const;
  const base::json::Value& StateOf(const IssueFacts& facts) const;
  const Project* ProjectOf(const IssueFacts& facts) const;

 private:
  friend base::Result<Snapshot> Load(const base::Cancel& c, replica::Store& store);
  Snapshot() = default;

  // What flattening many issues reads once: each project's names and states, each state's brief.
  struct FlatParts;
  // Fills f, reusing what it holds, as the issue of the facts flattens.
  void FillFlat(const IssueFacts& x, FlatParts& parts, tracker::Issue& f) const;
  std::vector<tracker::Rel> RelsOf(const IssueFacts& facts, std::string_view type) const;
  bool SubscribedTo(const std::string& issue_id) const;

  base::Cancel cancel_;  // the reads on demand end with the load's token
  std::shared_ptr<internal::Catalog> catalog_;
  std::map<std::string, Project, std::less<>> project_;
  std::map<std::string, base::json::Value, std::less<>> states_, labels_, miles_;
  std::map<std::string, std::vector<replica::RowView>, std::less<>> rows_;

  // Filled on demand.
  struct Cache;
  std::unique_ptr<Cache> cache_;
};
// ---- Rendering for the desktop app ----

// ProjectItem: {"local", "my_access", "org", "progress", "row"}.
base::json::Value ProjectItem(const Snapshot& s, const Project& project);
// IssueItem: {"blocked", "blocking", "local", "project_key", "row", "state", "sub_issues",
// "work"}; sub_issues counts the live sub-issues and the completed ones among them.
base::json::Value IssueItem(const Snapshot& s, const Issue& issue);
// IssueEdges are the relations among the listed issues whose id is in ids, in list order:
// {"id", "inverse_id", "issue_id", "related_issue_id", "type"} of each relation row whose other
// issue is loaded, in ids and in the same project.
base::json::Value IssueEdges(const Snapshot& s, const std::vector<const Issue*>& issues,
                             const std::set<std::string, std::less<>>& ids);
// IssueView is the issue whole, for the desktop app's issue screen. uploads are this machine's
// upload records (any issue); cached tests the file cache. An attachment entry is {"file",
// "local", "row"}, and "upload_error" when its upload failed for good.
base::json::Value IssueView(const Snapshot& s, const Issue& issue,
                            const std::vector<replica::Upload>& uploads, const CachedTest& cached);

// Load brings the store's index of tracker rows up to date (reading every tracker row the first
// time) and reads the identity, the organisations and the small models. Fails only when the
// organisations, the rows of a model or the log of changes cannot be read.
base::Result<Snapshot> Load(const base::Cancel& c, replica::Store& store);

// SortIssues orders issues stably by one key: "state", "manual", "number", "estimate",
// "priority" (none last), "title", "due_date" (none last in both directions), "created_at", else
// "updated_at"; descending only for exactly "desc"; ties by id ascending.
void SortIssues(std::vector<const Issue*>& issues, std::string_view order,
                std::string_view direction);

// ---- Search ----

// One search hit.
struct Hit {
  std::string type;  // "issue" or "project"
  std::string id;
  std::string org_id;
  std::string key;
  std::string title;  // a project's name
  std::string snippet;
  std::string project;  // qualified name; "" for an issue without a project
  std::string state;    // an issue's state name
  double score = 0;     // 10 key, 4 project, 3 key and title, 2 description, 1 comments
};

// Search finds the live issues and the projects (of the wanted types) that hold every word of
// the query, best first (ties by title, then issues before projects, issues by id), at most limit
// of them when limit is positive; with a project's qualified name, only the hits of that name.
std::vector<Hit> Search(const Snapshot& s, std::string_view query,
                        const std::set<std::string, std::less<>>& types, int limit,
                        std::string_view project = {});
// Snippet is the text on one line around the first place of the word: 60 characters before it
// to 100 after its start; the first 160 characters when the word is not there.
std::string Snippet(std::string_view text, std::string_view word);
// OtherLayout retypes text typed with the other keyboard layout (US QWERTY and Russian): at
// least half ASCII goes to Cyrillic, else back to Latin.
std::string OtherLayout(std::string_view text);

}  // namespace kavro::trackview
