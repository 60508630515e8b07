// The small JSON items of the desktop app: organisations, states, issue briefs, project and issue
// items and the relation edges of an issue list.
#include <nlohmann/json.hpp>

#include "trackview/trackview.h"

namespace kavro::trackview {
namespace {

constexpr std::string_view kNoColor = "#8a8f98";

}  // namespace

base::json::Value OrgView(const replica::Org& org) {
  return {{"guest", org.guest},           {"id", org.id},
          {"kind", TextOrNull(org.kind)}, {"name", org.name},
          {"role", TextOrNull(org.role)}, {"slug", org.slug}};
}

base::json::Value StateBrief(const base::json::Value& state) {
  const std::string color = Str(state, "color");
  return {{"category", Str(state, "category")},
          {"color", color.empty() ? std::string(kNoColor) : color},
          {"id", Str(state, "id")},
          {"name", Str(state, "name")}};
}

base::json::Value IssueBrief(const Issue& issue) {
  return {{"assignee", Stored(issue.row.row, "assignee")},
          {"id", issue.row.id},
          {"key", TextOrNull(issue.Key())},
          {"priority", Int(issue.row.row, "priority")},
          {"state", StateBrief(issue.state)},
          {"title", issue.Title()}};
}

base::json::Value ToJSON(const Progress& p) {
  base::json::Value by_category = base::json::Value::object();
  for (const auto& [category, count] : p.by_category) by_category[category] = count;
  return {{"by_category", std::move(by_category)}, {"percent", p.percent}, {"total", p.total}};
}

base::json::Value ProjectItem(const Snapshot& s, const Project& project) {
  const Progress progress =
      ProgressOf(std::vector<const Issue*>(project.issues.begin(), project.issues.end()));
  return {{"local", replica::ToJSON(project.row.local)},
          {"my_access", ToJSON(s.AccessOf(project))},
          {"org", OrgView(project.org)},
          {"progress", ToJSON(progress)},
          {"row", project.row.row}};
}

base::json::Value IssueItem(const Snapshot& s, const Issue& issue) {
  int64_t live = 0, completed = 0;
  for (const Issue* child : issue.children) {
    if (child->IsArchived()) continue;
    ++live;
    if (child->Category() == "completed") ++completed;
  }
  const std::optional<std::string> work = s.Work(issue);
  return {{"blocked", s.Blocked(issue)},
          {"blocking", s.Blocking(issue)},
          {"local", replica::ToJSON(issue.row.local)},
          {"project_key", issue.project ? issue.project->Key() : std::string()},
          {"row", issue.row.row},
          {"state", StateBrief(issue.state)},
          {"sub_issues", {{"completed", completed}, {"total", live}}},
          {"work", work ? base::json::Value(*work) : base::json::Value(nullptr)}};
}

base::json::Value IssueEdges(const Snapshot& s, const std::vector<const Issue*>& issues,
                             const std::set<std::string, std::less<>>& ids) {
  base::json::Value edges = base::json::Value::array();
  for (const Issue* issue : issues) {
    if (!ids.contains(issue->row.id)) continue;
    const std::string project_id = Str(issue->row.row, "project_id");
    for (const base::json::Value& rel : issue->relations) {
      const std::string related = Str(rel, "related_issue_id");
      if (!ids.contains(related)) continue;
      auto other = s.Issues().find(related);
      if (other == s.Issues().end() || Str(other->second.row.row, "project_id") != project_id) {
        continue;
      }
      edges.push_back({{"id", Str(rel, "id")},
                       {"inverse_id", Stored(rel, "inverse_id")},
                       {"issue_id", issue->row.id},
                       {"related_issue_id", related},
                       {"type", Stored(rel, "type")}});
    }
  }
  return edges;
}

}  // namespace kavro::trackview
