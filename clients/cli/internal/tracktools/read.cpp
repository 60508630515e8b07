// The tracker tools by name, the snapshot they answer from and the lookups of the project or
// issue they name.
#include "tracktools/internal/read.h"

#include <map>
#include <nlohmann/json.hpp>

#include "tracktools/internal/write.h"

namespace kavro::tracktools {
namespace {

// Every call of a session keeps its work sessions alive, whatever the tool.
void KeepWorkAlive(const base::Cancel& c, const Env& env) {
  // Without a writer the touch is skipped, so the tools that only read still run in such an
  // environment.
  if (env.writer) TouchWork(c, env, "");
}

// Reads the names out of an Ambiguous error. An error of another kind gives an empty array rather
// than null, so `candidates` in an answer is a list either way.
base::json::Value Candidates(const base::Error& err) {
  base::json::Value list = base::json::Value::array();
  if (const trackview::Ambiguous* amb = base::As<trackview::Ambiguous>(err)) {
    for (const std::string& name : amb->candidates) list.push_back(name);
  }
  return list;
}

// Takes the list as JSON because ResolveProject has two sources for it: the error of a named
// lookup and the candidates of a folder match. Both end in the same 422.
Problem AmbiguousProject(base::json::Value candidates) {
  return MakeProblem("Ambiguous project", 422, "project_ambiguous",
                     "Pass the project as `org/slug` or by its key.",
                     {{"candidates", std::move(candidates)}});
}

}  // namespace

// The set is a function-local static: built on the first call, then shared by reference for the
// life of the process. A tool missing from this table cannot be found in it by name.
const toolrun::Toolset& Tools() {
  static const toolrun::Toolset kTools = {
      .tools =
          {
              {"search", TrackerSearch},
              {"project_for_folder", ProjectForFolder},
              {"project_list", ProjectList},
              {"project_get", ProjectGet},
              {"milestone_list", MilestoneList},
              {"label_list", LabelList},
              {"issue_get", IssueGet},
              {"issue_list", IssueList},
              // The write tools.
              {"issue_create", IssueCreate},
              {"issue_update", IssueUpdate},
              {"comment_add", CommentAdd},
              {"relation_set", RelationSet},
              {"milestone_create", MilestoneCreate},
              {"project_main_session_claim", MainSessionClaim},
              {"attachment_add", AttachmentAdd},
              {"project_create", ProjectCreate},
              {"project_link_folder", ProjectLinkFolder},
          },
      .before_each = KeepWorkAlive,
  };
  return kTools;
}

OrProblem<trackview::Snapshot> LoadSnapshot(const base::Cancel& c, const Env& env) {
  base::Result<trackview::Snapshot> snap = trackview::Load(c, *env.store);
  if (!snap) return tl::unexpected(InternalProblem(snap.error()));
  // Moves the snapshot out of the local result; `*snap` is an lvalue, so returning it plainly
  // would ask for a copy.
  return std::move(*snap);
}

// A `ref` that is given decides alone: when it fails, the folder is not tried, so a mistyped key
// cannot silently select the project of the current folder. Only an empty `ref` goes on to the
// folder match. The pointer is borrowed; keep `snap` alive while using it.
OrProblem<const trackview::Project*> ResolveProject(const base::Cancel& c, const Env& env,
                                                    const trackview::Snapshot& snap,
                                                    std::string_view ref) {
  if (!ref.empty()) {
    base::Result<const trackview::Project*> found = snap.ResolveProject(ref);
    if (found) return *found;
    // Ambiguity is the one failure told apart, because the caller can pick from the candidates;
    // whatever else went wrong is reported as not found.
    if (base::Is(found.error(), trackview::kAmbiguous)) {
      return tl::unexpected(AmbiguousProject(Candidates(found.error())));
    }
    return tl::unexpected(ProjectNotFound(ref));
  }
  const trackview::FolderMatch match =
      trackview::ForFolder(snap, c, env.git, env.cwd, CwdRemotes(env));
  // A match wins over candidates; with neither, the empty ref selects the hint for an unknown
  // folder.
  if (match.project) return match.project;
  if (!match.candidates.empty()) return tl::unexpected(AmbiguousProject(match.candidates));
  return tl::unexpected(ProjectNotFound(""));
}

Problem ProjectNotFound(std::string_view ref) {
  if (!ref.empty()) {
    return MakeProblem("Project not found", 404, "project_not_found",
                       "Check the key with project_list and pass it as `project`.",
                       {{"project", ref}});
  }
  return MakeProblem(
      "Project not found", 404, "project_not_found",
      "This folder is not in Kavro: create nothing unless the person asked; ask them which "
      "project to use, then pass it as `project`.",
      {{"project", ""}});
}

// An empty `ref` succeeds with nullptr, meaning no project was named; unlike ResolveProject it
// does not look at the folder. Callers must test the pointer before using it.
OrProblem<const trackview::Project*> ScopeProject(const base::Cancel& c, const Env& env,
                                                  const trackview::Snapshot& snap,
                                                  std::string_view ref) {
  if (ref.empty()) return nullptr;
  return ResolveProject(c, env, snap, ref);
}

// Works from the snapshot alone, with no fallback to the folder. An ambiguous key answers 422 with
// candidates, other failures 404.
OrProblem<const trackview::Issue*> ResolveIssue(const trackview::Snapshot& snap,
                                                std::string_view ref) {
  base::Result<const trackview::Issue*> found = snap.ResolveIssue(ref);
  if (found) return *found;
  if (base::Is(found.error(), trackview::kAmbiguous)) {
    return tl::unexpected(MakeProblem("Ambiguous issue", 422, "issue_ambiguous",
                                      "Pass the issue as `org/KEY-12`.",
                                      {{"candidates", Candidates(found.error())}}));
  }
  return tl::unexpected(MakeProblem(
      "Issue not found", 404, "issue_not_found",
      "Check the key; the issue may be in a project you cannot see. Use issue_list or search.",
      {{"issue", ref}}));
}

}  // namespace kavro::tracktools
