// The small JSON items of the desktop app: organisations, states, issue briefs, project and issue
// items and the relation edges of an issue list.
#include <nlohmann/json.hpp>

#include "trackview/trackview.h"

namespace kavro::trackview {
namespace {

// StateBrief falls back to this when a state has no colour text, so the "color" of a brief is
// never empty.
constexpr std::string_view kNoColor = "#8a8f98";

}  // namespace

// An empty kind or role becomes null, while an empty id, name or slug would stay an empty string.
base::json::Value OrgView(const replica::Org& org) {
  return {{"guest", org.guest},           {"id", org.id},
          {"kind", TextOrNull(org.kind)}, {"name", org.name},
          {"role", TextOrNull(org.role)}, {"slug", org.slug}};
}

// The briefs are written member by member: a brace list builds each member as an array first,
// which for the thousands of briefs of an inbox costs more than writing them.
base::json::Value StateBrief(const base::json::Value& state) {
  // Read before the brief is built because the choice below depends on whether it is empty. A
  // missing colour and a stored "" both end up as kNoColor.
  std::string color = Str(state, "color");
  base::json::Value brief = base::json::Value::object();
  brief["category"] = Str(state, "category");
  brief["color"] = color.empty() ? std::string(kNoColor) : std::move(color);
  brief["id"] = Str(state, "id");
  brief["name"] = Str(state, "name");
  return brief;
}

base::json::Value IssueBrief(const Issue& issue) {
  // A null pointer means nobody is assigned and gives a JSON null. Otherwise the whole assignee
  // value is copied into the brief, so the brief does not depend on the issue's lifetime for it.
  const base::json::Value* assignee = issue.facts->assignee;
  base::json::Value brief = base::json::Value::object();
  brief["assignee"] = assignee ? *assignee : base::json::Value(nullptr);
  brief["id"] = issue.ID();
  brief["key"] = TextOrNull(issue.Key());
  brief["priority"] = Truncated(issue.facts->priority);
  brief["state"] = StateBrief(issue.State());
  brief["title"] = issue.Title();
  return brief;
}

base::json::Value ToJSON(const Progress& p) {
  // Starting from an explicit object keeps the result {} rather than null if there are no
  // categories.
  base::json::Value by_category = base::json::Value::object();
  for (const auto& [category, count] : p.by_category) by_category[category] = count;
  return {{"by_category", std::move(by_category)}, {"percent", p.percent}, {"total", p.total}};
}

base::json::Value ProjectItem(const Snapshot& s, const Project& project) {
  const Progress progress = ProgressOf(s.IssuesOf(project));
  return {{"local", replica::ToJSON(project.row.local)},
          {"my_access", ToJSON(s.AccessOf(project))},
          {"org", OrgView(project.org)},
          {"progress", ToJSON(progress)},
          {"row", project.row.row}};
}

// Combines the issue's stored row with facts derived from the rest of the snapshot: its blockers,
// its children and its work state. With three children, one completed, one started and one
// completed but archived, "sub_issues" is completed 1, total 2.
base::json::Value IssueItem(const Snapshot& s, const Issue& issue) {
  int64_t live = 0, completed = 0;
  for (const Issue* child : s.Children(issue)) {
    // Skipped before either counter moves, so an archived child counts in neither and completed
    // cannot exceed total.
    if (child->IsArchived()) continue;
    ++live;
    if (child->Category() == "completed") ++completed;
  }
  const std::optional<std::string> work = s.Work(issue);
  const replica::RowView& row = s.Row(issue);
  return {{"blocked", s.Blocked(issue)},
          {"blocking", s.Blocking(issue)},
          {"local", replica::ToJSON(row.local)},
          {"project_key", issue.project ? issue.project->Key() : std::string()},
          {"row", row.row},
          {"state", StateBrief(issue.State())},
          {"sub_issues", {{"completed", completed}, {"total", live}}},
          {"work", work ? base::json::Value(*work) : base::json::Value(nullptr)}};
}

// Walks the issues in the order given and writes an edge only when both ends are in ids and share
// a project id. A relation stored on both of its issues gives two edges, one from each side.
base::json::Value IssueEdges(const Snapshot& s, const std::vector<const Issue*>& issues,
                             const std::set<std::string, std::less<>>& ids) {
  base::json::Value edges = base::json::Value::array();
  for (const Issue* issue : issues) {
    if (!ids.contains(issue->ID())) continue;
    const std::string_view project_id = issue->facts->project_id;
    for (const base::json::Value* rel : s.Relations(*issue)) {
      const std::string related = Str(*rel, "related_issue_id");
      if (!ids.contains(related)) continue;
      const Issue* other = s.IssueByID(related);
      // An id in ids need not exist in the snapshot, so the lookup can give null and must be
      // tested before its project is compared.
      if (other == nullptr || other->facts->project_id != project_id) continue;
      edges.push_back({{"id", Str(*rel, "id")},
                       {"inverse_id", Stored(*rel, "inverse_id")},
                       {"issue_id", issue->ID()},
                       {"related_issue_id", related},
                       {"type", Stored(*rel, "type")}});
    }
  }
  return edges;
}

}  // namespace kavro::trackview
