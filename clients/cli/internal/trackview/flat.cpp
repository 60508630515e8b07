// Issue lists: the flattened issue that the filter language reads, the selection and the order.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "trackview/trackview.h"

namespace kavro::trackview {
namespace {

std::optional<tracker::Person> AssigneeOf(const base::json::Value& row) {
  const base::json::Value* obj = Field(row, "assignee");
  const bool is_object = obj && obj->is_object();
  std::string id = Str(row, "assignee_id");
  if (!is_object && id.empty()) return std::nullopt;
  if (id.empty()) id = Str(*obj, "account_id");
  return tracker::Person{.id = id, .login = is_object ? Str(*obj, "login") : ""};
}

std::optional<tracker::Person> CreatorOf(const base::json::Value& row) {
  const base::json::Value* obj = Field(row, "creator");
  if (!obj || !obj->is_object()) return std::nullopt;
  return tracker::Person{.id = Str(*obj, "account_id"), .login = Str(*obj, "login")};
}

// Ranks of state categories in issue lists: started work first.
int StateRank(const std::string& category) {
  if (category == "unstarted") return 1;
  if (category == "backlog") return 2;
  if (category == "completed") return 3;
  if (category == "canceled") return 4;
  return 0;
}

}  // namespace

tracker::Issue Snapshot::Flat(const Issue& issue) const {
  const base::json::Value& row = issue.row.row;
  tracker::Issue f;
  f.id = issue.row.id;
  f.key = Str(row, "key");
  if (const Project* p = issue.project) {
    f.project = {p->Key(), p->Slug(), p->Qualified(), p->row.id};
    f.states = TrackerStates(p->states);
  }
  f.state = {.id = Str(issue.state, "id"),
             .name = Str(issue.state, "name"),
             .category = Str(issue.state, "category")};
  f.assignee = AssigneeOf(row);
  f.creator = CreatorOf(row);
  f.priority = Int(row, "priority");
  for (const base::json::Value& id : List(row, "label_ids")) {
    const std::string label_id = id.is_string() ? id.get<std::string>() : "";
    const base::json::Value* label = Label(label_id);
    f.labels.push_back({.id = label_id, .name = label ? Str(*label, "name") : ""});
  }
  if (std::string m = Str(row, "milestone_id"); !m.empty()) {
    const base::json::Value* milestone = Milestone(m);
    f.milestone = tracker::Ref{.id = m, .name = milestone ? Str(*milestone, "name") : ""};
  }
  if (std::string parent = Str(row, "parent_id"); !parent.empty()) {
    auto it = issues_.find(parent);
    f.parent = tracker::Ref{.id = parent, .name = it == issues_.end() ? "" : it->second.Key()};
  }
  f.due_date = Str(row, "due_date");
  if (const base::json::Value* e = Field(row, "estimate"); e && e->is_number()) {
    f.estimate = Int(row, "estimate");
  }
  f.created_at = Str(row, "created_at");
  f.updated_at = Str(row, "updated_at");
  f.completed_at = Str(row, "completed_at");
  f.archived = Archived(row);
  f.blockers = Rels(issue, "blocked_by");
  f.blocks = Rels(issue, "blocks");
  f.subscribed = Subscribed(issue);
  f.title = Str(row, "title");
  f.description = Str(row, "description");
  return f;
}

std::vector<const Issue*> Snapshot::Filter(const std::optional<tracker::FilterTree>& tree,
                                           const Project* project, bool include_archived,
                                           base::SysTime now) const {
  const tracker::Context ctx = Context(now);
  const bool names_archived = tree && tracker::MentionsArchived(*tree);
  std::vector<const Issue*> candidates;
  if (project) {
    candidates.assign(project->issues.begin(), project->issues.end());
  } else {
    for (const auto& [id, issue] : issues_) candidates.push_back(&issue);
  }
  std::vector<const Issue*> kept;
  for (const Issue* issue : candidates) {
    tracker::Issue flat = Flat(*issue);
    if (include_archived && !names_archived) flat.archived = false;
    if (tracker::Match(tree, flat, ctx)) kept.push_back(issue);
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Issue* a, const Issue* b) { return a->row.id < b->row.id; });
  return kept;
}

void SortIssues(std::vector<const Issue*>& issues, std::string_view order,
                std::string_view direction) {
  const bool desc = direction == "desc";
  const auto number = [order](const Issue& i) -> double {
    const base::json::Value& row = i.row.row;
    if (order == "state") return StateRank(i.Category()) * 1000 + Num(i.state, "position");
    if (order == "manual") return Num(row, "sort_order");
    if (order == "number") return Num(row, "number");
    if (order == "estimate") return Num(row, "estimate");
    const double p = Num(row, "priority");
    return p == 0 ? 5 : p;
  };
  const bool numeric = order == "state" || order == "manual" || order == "number" ||
                       order == "estimate" || order == "priority";
  const std::string member = (order == "title" || order == "due_date" || order == "created_at")
                                 ? std::string(order)
                                 : "updated_at";
  std::stable_sort(issues.begin(), issues.end(), [&](const Issue* a, const Issue* b) {
    int cmp = 0;
    if (numeric) {
      const double x = number(*a), y = number(*b);
      cmp = x < y ? -1 : (x > y ? 1 : 0);
    } else {
      const std::string x = Str(a->row.row, member), y = Str(b->row.row, member);
      if (order == "due_date" && x.empty() != y.empty()) return y.empty();
      cmp = x.compare(y);
    }
    if (cmp != 0) return desc ? cmp > 0 : cmp < 0;
    return a->row.id < b->row.id;
  });
}

}  // namespace kavro::trackview
