// The tracker screens of the desktop app: the route table of every tracker route, and what they
// share (the per-request snapshot, project and issue references, repository facts sent by the
// app), with the project list, the project screen, the folder-to-project answer and the linking
// of a folder to a project.
//
// Each request loads its own snapshot, which brings the store's index of tracker rows up to date
// first, so every answer shows the replica as it is, pending local changes laid over the server
// rows. The
// actions write only into the replica, as the person ("human") on the web channel.
#include "localapi/internal/tracker.h"

#include <nlohmann/json.hpp>

#include "attach/attach.h"
#include "base/format.h"
#include "base/jsonread.h"
#include "base/path.h"
#include "localapi/internal/api.h"
#include "localapi/internal/protected.h"
#include "replica/outbox.h"
#include "trackview/folders.h"

namespace kavro::localapi {

namespace {

// Counts the entries of the array as sent, null ones included: 32 pass, 33 are refused.
constexpr size_t kMaxGitRemotes = 32;
// HandleLinkFolder treats a project whose memory_space_id is this value like one without a memory
// space and queues no binding for it.
constexpr std::string_view kZeroSpace = "00000000-0000-0000-0000-000000000000";
constexpr std::string_view kBadGit = "git.root must be an absolute path, at most 32 remotes";

// Tests the first character only, so an empty string fails and "/a/../b" passes; the code that
// stores or looks up such a path cleans it separately.
bool AbsoluteFolder(std::string_view folder) { return folder.starts_with('/'); }

// TextMember reads an optional text member of the facts; null counts as absent.
base::Status TextMember(const base::json::Value& object, std::string_view name,
                        std::string_view where, std::string& out) {
  // An absent or null member leaves out untouched, so the caller's default stands. The where text
  // is the dotted name shown in the error, such as "remotes.url".
  const base::json::Value* v = base::json::Member(object, name);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) {
    return base::Fail("json: cannot unmarshal " + std::string(base::json::KindName(*v)) +
                      " into field " + std::string(where) + " of type string");
  }
  out = v->get<std::string>();
  return {};
}

// Fills info step by step, so after a failure it may hold part of the input and must be dropped,
// as ParseFolderGit does. The remotes count stays as the caller set it when the list is absent or
// null.
base::Status ReadFacts(const base::json::Value& v, gitinfo::Info& info, size_t& remotes) {
  if (!v.is_object()) {
    return base::Fail("json: cannot unmarshal " + std::string(base::json::KindName(v)) +
                      " into an object");
  }
  if (auto st = TextMember(v, "root", "root", info.root); !st) return st;
  const base::json::Value* list = base::json::Member(v, "remotes");
  if (list == nullptr || list->is_null()) return {};
  if (!list->is_array()) {
    return base::Fail("json: cannot unmarshal " + std::string(base::json::KindName(*list)) +
                      " into field remotes of type array");
  }
  remotes = list->size();
  for (const base::json::Value& item : *list) {
    gitinfo::Remote remote;
    // A null entry is accepted and becomes a remote with empty name and URL, so the resulting list
    // is as long as the array that was sent.
    if (!item.is_null()) {
      if (!item.is_object()) {
        return base::Fail("json: cannot unmarshal " + std::string(base::json::KindName(item)) +
                          " into field remotes of type object");
      }
      if (auto st = TextMember(item, "name", "remotes.name", remote.name); !st) return st;
      if (auto st = TextMember(item, "url", "remotes.url", remote.url); !st) return st;
    }
    // Computed here from the URL; a "normalized" member in the input is never read, so the app
    // cannot supply its own form.
    remote.normalized = gitinfo::NormalizeRemote(remote.url);
    info.remotes.push_back(std::move(remote));
  }
  return {};
}

}  // namespace

// ---- The route table ----

void TrackerRoutes::Register(httpserver::Router& router) {
  // The handlers read the placeholder with PathValue("id"), so renaming {id} in a pattern needs
  // the same change in its handler.
  Route(router, "GET /v1/projects", this, &TrackerRoutes::HandleProjects);
  Route(router, "GET /v1/projects/{id}", this, &TrackerRoutes::HandleProject);
  Route(router, "POST /v1/projects/{id}/main-session-prompt", this,
        &TrackerRoutes::HandleMainSessionPrompt);
  Route(router, "POST /v1/projects/{id}/link-folder", this, &TrackerRoutes::HandleLinkFolder);
  Route(router, "GET /v1/project-for-folder", this, &TrackerRoutes::HandleProjectForFolder);
  Route(router, "GET /v1/issues", this, &TrackerRoutes::HandleIssues);
  Route(router, "GET /v1/issues/{id}", this, &TrackerRoutes::HandleIssue);
  Route(router, "POST /v1/issues/{id}/open-in-session", this, &TrackerRoutes::HandleOpenInSession);
  Route(router, "GET /v1/views", this, &TrackerRoutes::HandleViews);
  Route(router, "GET /v1/inbox", this, &TrackerRoutes::HandleInbox);
  Route(router, "GET /v1/people", this, &TrackerRoutes::HandlePeople);
  Route(router, "GET /v1/preferences", this, &TrackerRoutes::HandlePreferences);
  Route(router, "GET /v1/search", this, &TrackerRoutes::HandleSearch);
}

// ---- Shared by the tracker routes ----

std::optional<trackview::Snapshot> TrackerSnapshot(const Context& ctx, httpserver::Request& r,
                                                   httpserver::ResponseWriter& w) {
  // An empty result means the error response has already been written; the caller has to return
  // without writing anything more. ProjectOr and IssueOr below follow the same rule with a null
  // pointer.
  if (ctx.options.store == nullptr) {
    InternalError(w, base::Error("no replica"));
    return std::nullopt;
  }
  base::Result<trackview::Snapshot> loaded = trackview::Load(r.cancel(), *ctx.options.store);
  if (!loaded) {
    InternalError(w, loaded.error());
    return std::nullopt;
  }
  return std::move(*loaded);
}

namespace {

// Gives an empty array when the error carries no Ambiguous value, so the "candidates" member of a
// 422 answer is an array in either case.
base::json::Value CandidatesOf(const base::Error& err) {
  base::json::Value list = base::json::Value::array();
  if (const auto* ambiguous = base::As<trackview::Ambiguous>(err)) {
    for (const std::string& name : ambiguous->candidates) list.push_back(name);
  }
  return list;
}

}  // namespace

// The returned pointer refers to data of the snapshot, so the snapshot has to outlive its use.
const trackview::Project* ProjectOr(httpserver::ResponseWriter& w, const trackview::Snapshot& s,
                                    std::string_view ref) {
  base::Result<const trackview::Project*> found = s.ResolveProject(ref);
  if (found) return *found;
  // Only ambiguity gets a 422 with the candidates to choose from; any other resolution error is
  // answered as 404.
  if (base::Is(found.error(), trackview::kAmbiguous)) {
    Problem(w, 422, "project_ambiguous", "Ambiguous project",
            "Pass the project as org/slug or by id.",
            {{"candidates", CandidatesOf(found.error())}});
  } else {
    Problem(w, 404, "project_not_found", "Not found",
            "The project is not in the replica of this machine.");
  }
  return nullptr;
}

const trackview::Issue* IssueOr(httpserver::ResponseWriter& w, const trackview::Snapshot& s,
                                std::string_view ref) {
  base::Result<const trackview::Issue*> found = s.ResolveIssue(ref);
  if (found) return *found;
  // Same split as in ProjectOr: 422 with candidates when several issues fit, 404 for every other
  // error.
  if (base::Is(found.error(), trackview::kAmbiguous)) {
    Problem(w, 422, "issue_ambiguous", "Ambiguous issue", "Pass the issue as org/KEY-12 or by id.",
            {{"candidates", CandidatesOf(found.error())}});
  } else {
    Problem(w, 404, "issue_not_found", "Not found",
            "The issue is not in the replica of this machine.");
  }
  return nullptr;
}

base::json::Value TrackerRoutes::ProjectScreen(const trackview::Snapshot& s,
                                               const trackview::Project& project) const {
  // Starting from an explicit array makes an empty vector come out as [] and not as null.
  const auto list = [](const std::vector<base::json::Value>& rows) {
    base::json::Value out = base::json::Value::array();
    for (const base::json::Value& row : rows) out.push_back(row);
    return out;
  };
  base::json::Value milestones = base::json::Value::array();
  for (const base::json::Value& milestone : project.milestones) {
    const base::json::Value id = trackview::Stored(milestone, "id");
    std::vector<const trackview::Issue*> issues;
    // Walks all issues of the project once per milestone, so 5 milestones and 200 issues cost 1000
    // comparisons for one screen.
    for (const trackview::Issue* issue : s.IssuesOf(project)) {
      // The type test must come first, since get<std::string>() throws on a value that is not a
      // string. A milestone without a text id is still listed, with the progress of an empty issue
      // list.
      if (id.is_string() && issue->facts->milestone_id == id.get<std::string>()) {
        issues.push_back(issue);
      }
    }
    milestones.push_back(
        {{"row", milestone}, {"progress", trackview::ToJSON(trackview::ProgressOf(issues))}});
  }
  return {{"project", trackview::ProjectItem(s, project)},
          {"states", list(project.states)},
          {"labels", list(project.labels)},
          {"milestones", std::move(milestones)},
          {"members", list(project.members)}};
}

base::json::Value TrackerRoutes::FolderAnswer(const base::Cancel& c,
                                              const gitinfo::KnownFacts& known,
                                              const trackview::Snapshot& s,
                                              std::string_view folder) const {
  const trackview::FolderMatch match = trackview::ForFolder(s, c, known, folder, {});
  // Without a match both members are present as null, so the app reads the same shape whether or
  // not a project was found.
  if (match.project == nullptr) return {{"project", nullptr}, {"matched_by", nullptr}};
  return {{"project", trackview::ProjectItem(s, *match.project)}, {"matched_by", match.how}};
}

bool Cached(const Context& ctx, std::string_view id, std::string_view name) {
  return attach::Cached(ctx.options.home, id, name);
}

// Has three successful outcomes: empty text gives given = false, the text "null" gives given =
// true with empty facts, and an object gives checked facts with a cleaned root. Both the query
// parameter and the request body go through here, so they share the same limits and messages.
base::Result<FolderGit> ParseFolderGit(std::string_view raw) {
  FolderGit git;
  if (raw.empty()) return git;
  base::Result<base::json::Value> value = base::json::Parse(raw);
  if (!value) return base::Fail("git: " + value.error().message);
  // Set before the null test, because an explicit null is a statement about the folder while empty
  // text is none; KnownFor turns the first into empty facts and the second into no facts at all.
  git.given = true;
  if (value->is_null()) return git;
  size_t remotes = 0;
  if (auto st = ReadFacts(*value, git.info, remotes); !st) {
    return base::Fail("git: " + st.error().message);
  }
  // A missing or null root is still empty at this point and fails here, so every object has to
  // name one. The count is checked after the whole list was read, so a wrongly typed entry is
  // reported ahead of too many remotes.
  if (!AbsoluteFolder(git.info.root) || remotes > kMaxGitRemotes)
    return base::Fail(std::string(kBadGit));
  git.info.root = base::path::Clean(git.info.root);
  return git;
}

gitinfo::KnownFacts KnownFor(std::string_view folder, const FolderGit& git) {
  // A null result tells the lookups that nothing was supplied. Otherwise the facts are keyed by
  // the cleaned folder, for that one folder only.
  if (!git.given) return nullptr;
  return gitinfo::WithKnown(nullptr, {{base::path::Clean(folder), git.info}});
}

// An exact "en" or "ru" wins; anything else falls back to the second argument, and to Russian when
// that does not start with "en". So ("de", "en_US") gives "en", and two empty strings give "ru".
std::string Lang(std::string_view requested, std::string_view kavro_lang) {
  if (requested == "en" || requested == "ru") return std::string(requested);
  return kavro_lang.starts_with("en") ? "en" : "ru";
}

// ---- Projects and folders ----

void TrackerRoutes::HandleProjects(httpserver::Request& r, httpserver::ResponseWriter& w) {
  const std::optional<trackview::Snapshot> s = TrackerSnapshot(ctx_, r, w);
  if (!s) return;
  const web::Values query = r.Query();
  const std::string org = query.Get("org_id");
  // Only the exact text "true" includes archived projects; "1" or an empty value leaves them out.
  const bool archived = query.Get("include_archived") == "true";
  base::json::Value items = base::json::Value::array();
  for (const trackview::Project* project : s->projects) {
    // An empty org_id means no filter, the same as leaving the parameter out.
    if (!org.empty() && project->org.id != org) continue;
    if (project->IsArchived() && !archived) continue;
    items.push_back(trackview::ProjectItem(*s, *project));
  }
  WriteJSON(w, 200, {{"items", std::move(items)}});
}

void TrackerRoutes::HandleProject(httpserver::Request& r, httpserver::ResponseWriter& w) {
  const std::optional<trackview::Snapshot> s = TrackerSnapshot(ctx_, r, w);
  if (!s) return;
  const trackview::Project* project = ProjectOr(w, *s, r.PathValue("id"));
  if (project == nullptr) return;
  WriteJSON(w, 200, ProjectScreen(*s, *project));
}

void TrackerRoutes::HandleProjectForFolder(httpserver::Request& r, httpserver::ResponseWriter& w) {
  const web::Values query = r.Query();
  const std::string folder = query.Get("folder");
  // The parameters are checked before the snapshot is loaded, so a malformed request never touches
  // the replica.
  if (!AbsoluteFolder(folder)) {
    return BadRequest(w, base::Error("folder must be an absolute path"));
  }
  FolderGit git;
  // A parameter that is present but empty ends up the same as an absent one, because
  // ParseFolderGit returns early on empty text.
  if (query.Has("git")) {
    base::Result<FolderGit> parsed = ParseFolderGit(query.Get("git"));
    if (!parsed) return BadRequest(w, parsed.error());
    git = std::move(*parsed);
  }
  const gitinfo::KnownFacts known = KnownFor(folder, git);
  const std::optional<trackview::Snapshot> s = TrackerSnapshot(ctx_, r, w);
  if (!s) return;
  WriteJSON(w, 200, FolderAnswer(r.cancel(), known, *s, folder));
}

namespace {

// The body of link-folder; "git" is any JSON value, read by ParseFolderGit.
const std::vector<Field>& LinkFolderFields() {
  static const std::vector<Field> fields = {{"folder", Field::Type::kString},
                                            {"git", Field::Type::kAny}};
  return fields;
}

// The "git" member as JSON text: empty when absent, "null" when null.
std::string GitText(const std::optional<base::json::Value>& body) {
  if (!body) return "";
  const base::json::Value* git = base::json::Member(*body, "git");
  // Serialised again so that ParseFolderGit can take it like the query text. A JSON string ""
  // becomes two quote characters, which is not empty text, and is refused as a non-object.
  return git == nullptr ? "" : git->dump();
}

}  // namespace

// Works in a fixed order: check the input, refuse protected folders, resolve the project, remember
// the folder, queue a memory binding if one is needed, then answer from a fresh snapshot. Nothing
// is written until the first three steps have passed.
void TrackerRoutes::HandleLinkFolder(httpserver::Request& r, httpserver::ResponseWriter& w) {
  base::Result<std::optional<base::json::Value>> body = DecodeBody(r, LinkFolderFields());
  if (!body) return BadRequest(w, body.error());
  const std::string folder = TextOf(*body, "folder");
  if (!AbsoluteFolder(folder)) {
    return BadRequest(w, base::Error("folder must be an absolute path"));
  }
  base::Result<FolderGit> git = ParseFolderGit(GitText(*body));
  if (!git) return BadRequest(w, git.error());
  const gitinfo::KnownFacts known = KnownFor(folder, *git);
  const std::optional<gitinfo::Info> facts =
      git->given ? std::optional<gitinfo::Info>(git->info) : std::nullopt;
  // Has to stay ahead of RememberFolder, so that a refused folder leaves no link behind. On
  // refusal the response is already written.
  if (RefuseProtectedGit(ctx_, w, folder, facts)) return;

  const std::optional<trackview::Snapshot> s = TrackerSnapshot(ctx_, r, w);
  if (!s) return;
  const trackview::Project* project = ProjectOr(w, *s, r.PathValue("id"));
  if (project == nullptr) return;
  const base::Cancel& c = r.cancel();
  if (auto st = trackview::RememberFolder(c, *ctx_.options.store, folder, project->row.id); !st) {
    return InternalError(w, st.error());
  }

  const std::vector<std::string> remotes = gitinfo::DetectCtx(known, folder).NormalizedRemotes();
  const trackview::FolderMatch led = trackview::ForFolder(*s, c, known, folder, remotes);
  // True only when the folder's git remote already leads to this very project. If the remote leads
  // to another project, or the match came about some other way, this is false and a folder binding
  // is considered.
  const bool led_by_remote =
      led.project != nullptr && led.project->row.id == project->row.id && led.how == "git_remote";
  const std::string space = trackview::Str(project->row.row, "memory_space_id");
  // The binding is written as the person and names a space and a machine, so it needs a signed-in
  // person, a real memory space and a known machine id. If one is missing, the folder is still
  // linked and the request still succeeds.
  if (!led_by_remote && ctx_.HumanSignedIn() && !space.empty() && space != kZeroSpace &&
      !s->me.machine_id.empty()) {
    replica::NewMutation binding;
    binding.principal = "human";
    binding.org_id = project->org.id;
    binding.model = "memory_binding";
    binding.op = "insert";
    binding.via = "web";
    // The pattern is a path on this machine, which is why the machine id goes with it.
    binding.data = base::json::Value{{"space_id", space},
                                     {"kind", "folder"},
                                     {"pattern", base::path::Clean(folder)},
                                     {"machine_id", s->me.machine_id}};
    // The folder stays remembered whatever becomes of the binding; a failure is only logged.
    if (auto queued = ctx_.options.store->outbox().Enqueue(c, std::move(binding)); !queued) {
      ctx_.Log(base::Sprintf("app: link folder %s: queue the folder binding: %v", folder,
                             queued.error()));
    }
    ctx_.KickHuman();
  }

  // The first snapshot was loaded before the folder was remembered, so answering from it could
  // show the old match. If this reload fails, the app gets an error although the link is already
  // stored.
  const std::optional<trackview::Snapshot> after = TrackerSnapshot(ctx_, r, w);
  if (!after) return;
  WriteJSON(w, 200, FolderAnswer(c, known, *after, folder));
}

}  // namespace kavro::localapi
