// The project, milestone and label tools, and the reading of a roadmap position.
#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "replica/outbox.h"
#include "tracker/text.h"
#include "tracktools/internal/read.h"

namespace kavro::tracktools {
namespace {

// Whether every word of the folded query is in the project's folded key, name and slug.
bool Matches(const trackview::Project& p, const std::vector<std::string_view>& words) {
  // The words arrive folded from ProjectList, so the project's fields are folded too before
  // comparing. The spaces between key, name and slug keep a word from matching across the border
  // of two fields.
  const std::string hay = tracker::Fold(p.Key() + " " + p.Name() + " " + p.Slug());
  for (std::string_view w : words) {
    // Words match as substrings and may be found in different fields: "api core" fits a project
    // with key "api" and name "core services". With no words the loop does not run and the project
    // matches, so an empty query lists them all.
    if (hay.find(w) == std::string::npos) return false;
  }
  return true;
}

// Shared by ProjectGet and LabelList, so both tools show the same labels. Groups are left out
// along with archived labels.
base::json::Value LiveLabels(const trackview::Snapshot& snap, const trackview::Project& p) {
  base::json::Value out = base::json::Value::array();
  for (const base::json::Value& l : p.labels) {
    if (!trackview::Archived(l) && !trackview::Flag(l, "is_group"))
      out.push_back(LabelRef(snap, l));
  }
  return out;
}

// ProjectGet passes false for include_archived, while MilestoneList passes on what its caller
// asked for.
base::json::Value Milestones(const trackview::Snapshot& snap, const trackview::Project& p,
                             bool include_archived) {
  base::json::Value out = base::json::Value::array();
  for (const base::json::Value& m : p.milestones) {
    if (include_archived || !trackview::Archived(m)) out.push_back(MilestoneView(snap, p, m));
  }
  return out;
}

// The opening of the tools that name one project: arguments decoded, scope, snapshot, project.
struct Opened {
  // Travels together with project, which was resolved against this snapshot; keep the Opened value
  // for as long as the pointer is in use.
  trackview::Snapshot snap;
  // Null only while OpenProject is still working. It returns a value only after setting this, and
  // ProjectGet dereferences it without a test on that ground.
  const trackview::Project* project = nullptr;
};
// Callers decode their own arguments and pass in only the project reference. The first step that
// fails ends the opening, and its problem goes back for the caller to hand to ErrorResult.
OrProblem<Opened> OpenProject(const base::Cancel& c, const Env& env, std::string_view ref) {
  if (auto missing = NeedScope(c, env, {"issues:read"})) return tl::unexpected(*missing);
  OrProblem<trackview::Snapshot> snap = LoadSnapshot(c, env);
  if (!snap) return tl::unexpected(snap.error());
  // The snapshot is moved into the result before the project is resolved, so that the pointer is
  // looked up in the snapshot that is returned and not in the emptied local.
  Opened opened{std::move(*snap)};
  OrProblem<const trackview::Project*> p = ResolveProject(c, env, opened.snap, ref);
  if (!p) return tl::unexpected(p.error());
  opened.project = *p;
  return opened;
}

}  // namespace

// Finds the project that belongs to a folder, from a path, git remotes or both. Finding none is a
// normal answer with a null project, not an error.
ToolResult ProjectForFolder(const base::Cancel& c, const Env& env, std::string_view args) {
  std::string cwd;
  std::vector<std::string> remotes;
  if (auto bad = Decode(args, {{"cwd", &cwd}, {"git_remotes", &remotes}})) return ErrorResult(*bad);
  if (auto missing = NeedScope(c, env, {"issues:read"})) return ErrorResult(*missing);
  OrProblem<trackview::Snapshot> snap = LoadSnapshot(c, env);
  if (!snap) return ErrorResult(snap.error());
  // The fallback applies only when the caller named neither a folder nor remotes. With a cwd but
  // no remotes the list stays empty, since CwdRemotes takes only env and knows nothing of the
  // folder passed in.
  if (cwd.empty() && remotes.empty()) remotes = CwdRemotes(env);
  const trackview::FolderMatch match =
      trackview::ForFolder(*snap, c, env.git, cwd.empty() ? env.cwd : cwd, remotes);
  // All three keys are present in each answer; without a match, matched_by and project are null.
  return JSONResult({{"candidates", match.candidates},
                     {"matched_by", match.how.empty() ? base::json::Value(nullptr)
                                                      : base::json::Value(match.how)},
                     {"project", match.project ? ProjectSummary(*snap, *match.project)
                                               : base::json::Value(nullptr)}});
}

// Lists projects in the snapshot's order, narrowed by an optional query; archived ones appear only
// on request.
ToolResult ProjectList(const base::Cancel& c, const Env& env, std::string_view args) {
  bool include_archived = false;
  std::string query;
  if (auto bad = Decode(args, {{"include_archived", &include_archived}, {"query", &query}})) {
    return ErrorResult(*bad);
  }
  if (auto missing = NeedScope(c, env, {"issues:read"})) return ErrorResult(*missing);
  OrProblem<trackview::Snapshot> snap = LoadSnapshot(c, env);
  if (!snap) return ErrorResult(snap.error());
  // The folded text needs its own variable because words holds views into it, and they are read
  // until the loop ends.
  const std::string folded = tracker::Fold(base::TrimWhiteSpace(query));
  const std::vector<std::string_view> words = base::FieldsFunc(folded, base::IsWhiteSpace);
  base::json::Value projects = base::json::Value::array();
  for (const trackview::Project* p : snap->projects) {
    if (p->IsArchived() && !include_archived) continue;
    if (!Matches(*p, words)) continue;
    projects.push_back(ProjectSummary(*snap, *p));
  }
  return JSONResult({{"projects", std::move(projects)}});
}

// Gives one project with what is needed to work in it: its summary with description and target
// date, live labels, unarchived milestones and states, and its members.
ToolResult ProjectGet(const base::Cancel& c, const Env& env, std::string_view args) {
  std::string ref;
  if (auto bad = Decode(args, {{"project", &ref}})) return ErrorResult(*bad);
  OrProblem<Opened> o = OpenProject(c, env, ref);
  if (!o) return ErrorResult(o.error());
  const trackview::Project& p = *o->project;
  base::json::Value summary = ProjectSummary(o->snap, p);
  summary["description"] = trackview::Str(p.row.row, "description");
  const base::json::Value* target = trackview::Field(p.row.row, "target_date");
  // The stored value is copied as it is; a missing field becomes an explicit null, so the key is
  // there either way.
  summary["target_date"] = target ? *target : base::json::Value(nullptr);
  base::json::Value states = base::json::Value::array();
  for (const base::json::Value& s : p.states) {
    // Archived states are not listed, yet StateRef still receives the full list of states,
    // archived ones included.
    if (!trackview::Archived(s)) states.push_back(StateRef(s, p.states));
  }
  base::json::Value people = base::json::Value::array();
  for (const base::json::Value& m : p.members) {
    const base::json::Value* person = trackview::Field(m, "person");
    const base::json::Value none = base::json::Value::object();
    // A member whose person is missing or not an object is read through the empty object instead,
    // so the entry still appears with its guest flag and role. The empty object is a named local
    // because who is a reference to it.
    const base::json::Value& who = person && person->is_object() ? *person : none;
    people.push_back({{"guest", trackview::Flag(m, "guest")},
                      {"login", trackview::Str(who, "login")},
                      {"name", trackview::Str(who, "name")},
                      {"role", trackview::Str(m, "role")}});
  }
  return JSONResult({{"labels", LiveLabels(o->snap, p)},
                     {"milestones", Milestones(o->snap, p, false)},
                     {"notice", kDataNotice},
                     {"people", std::move(people)},
                     {"project", std::move(summary)},
                     {"states", std::move(states)}});
}

// Differs from the milestones of ProjectGet in that the caller may ask for archived ones too; the
// project reference is returned beside them.
ToolResult MilestoneList(const base::Cancel& c, const Env& env, std::string_view args) {
  std::string ref;
  bool include_archived = false;
  if (auto bad = Decode(args, {{"project", &ref}, {"include_archived", &include_archived}})) {
    return ErrorResult(*bad);
  }
  OrProblem<Opened> o = OpenProject(c, env, ref);
  if (!o) return ErrorResult(o.error());
  return JSONResult({{"milestones", Milestones(o->snap, *o->project, include_archived)},
                     {"project", ProjectRef(o->project)}});
}

// The same label list as in ProjectGet, without the rest of the project.
ToolResult LabelList(const base::Cancel& c, const Env& env, std::string_view args) {
  std::string ref;
  if (auto bad = Decode(args, {{"project", &ref}})) return ErrorResult(*bad);
  OrProblem<Opened> o = OpenProject(c, env, ref);
  if (!o) return ErrorResult(o.error());
  return JSONResult(
      {{"labels", LiveLabels(o->snap, *o->project)}, {"project", ProjectRef(o->project)}});
}

// Checks in two steps: text that is not JSON gets a fixed hint, and JSON that parses but is
// refused as a position gets the validator's own message. On success the parsed value is returned,
// so callers need not parse again.
OrProblem<base::json::Value> RoadmapArg(std::string_view raw) {
  const auto invalid = [](std::string hint) {
    // Both failures share title, status and code; only the hint tells them apart.
    return tl::unexpected(MakeProblem("Invalid roadmap position", 422, "validation_failed", hint));
  };
  base::Result<base::json::Value> v = base::json::Parse(raw);
  if (!v) return invalid("Send null or numeric x and y.");
  if (base::Status ok = replica::ValidateRoadmapPosition(*v); !ok)
    return invalid(ok.error().message);
  return std::move(*v);
}

}  // namespace kavro::tracktools
