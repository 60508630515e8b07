// Issue lists: the flattened issue that the filter language reads, the selection and the order.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "trackview/internal/catalog.h"
#include "trackview/trackview.h"

namespace kavro::trackview {
namespace {

std::optional<tracker::Person> AssigneeOf(const IssueFacts& x) {
  if (!x.assignee_is_object && x.assignee_id.empty()) return std::nullopt;
  return tracker::Person{
      .id = std::string(x.assignee_id.empty() ? x.assignee_account : x.assignee_id),
      .login = std::string(x.assignee_is_object ? x.assignee_login : "")};
}

std::optional<tracker::Person> CreatorOf(const IssueFacts& x) {
  if (!x.creator_is_object) return std::nullopt;
  return tracker::Person{.id = std::string(x.creator_account),
                         .login = std::string(x.creator_login)};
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

tracker::Issue Snapshot::Flat(const Issue& issue) const { return FlatOf(*issue.facts); }

tracker::Issue Snapshot::FlatOf(const IssueFacts& x) const {
  tracker::Issue f;
  f.id = x.id;
  f.key = x.key;
  if (const Project* p = ProjectOf(x)) {
    f.project = {p->Key(), p->Slug(), p->Qualified(), p->row.id};
    f.states = TrackerStates(p->states);
  }
  const base::json::Value& state = StateOf(x);
  f.state = {
      .id = Str(state, "id"), .name = Str(state, "name"), .category = Str(state, "category")};
  f.assignee = AssigneeOf(x);
  f.creator = CreatorOf(x);
  f.priority = Truncated(x.priority);
  for (std::string_view label_id : x.label_ids) {
    const base::json::Value* label = Label(label_id);
    f.labels.push_back({.id = std::string(label_id), .name = label ? Str(*label, "name") : ""});
  }
  if (!x.milestone_id.empty()) {
    const base::json::Value* milestone = Milestone(x.milestone_id);
    f.milestone = tracker::Ref{.id = std::string(x.milestone_id),
                               .name = milestone ? Str(*milestone, "name") : ""};
  }
  if (!x.parent_id.empty()) {
    std::shared_ptr<const IssueFacts> parent = Catalog().Issue(x.parent_id);
    f.parent = tracker::Ref{.id = std::string(x.parent_id), .name = parent ? parent->key : ""};
  }
  f.due_date = x.due_date;
  if (x.has_estimate) f.estimate = Truncated(x.estimate);
  f.created_at = x.created_at;
  f.updated_at = x.updated_at;
  f.completed_at = x.completed_at;
  f.archived = x.archived;
  f.blockers = RelsOf(x, "blocked_by");
  f.blocks = RelsOf(x, "blocks");
  f.subscribed = SubscribedTo(x.id);
  f.title = x.title;
  f.folded_text = &x.folded_text;
  return f;
}

std::vector<const Issue*> Snapshot::Filter(const std::optional<tracker::FilterTree>& tree,
                                           const Project* project, bool include_archived,
                                           base::SysTime now) const {
  const tracker::Context ctx = Context(now);
  const bool names_archived = tree && tracker::MentionsArchived(*tree);
  std::vector<std::shared_ptr<const IssueFacts>> candidates =
      project ? Catalog().IssuesOf(project->row.id) : Catalog().Issues();
  std::vector<std::shared_ptr<const IssueFacts>> kept;
  for (const std::shared_ptr<const IssueFacts>& facts : candidates) {
    tracker::Issue flat = FlatOf(*facts);
    if (include_archived && !names_archived) flat.archived = false;
    if (tracker::Match(tree, flat, ctx)) kept.push_back(facts);
  }
  std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a->id < b->id; });
  std::vector<const Issue*> issues;
  issues.reserve(kept.size());
  for (const auto& facts : kept) issues.push_back(&Wrap(facts));
  return issues;
}

void SortIssues(std::vector<const Issue*>& issues, std::string_view order,
                std::string_view direction) {
  const bool desc = direction == "desc";
  const auto number = [order](const Issue& i) -> double {
    const IssueFacts& x = *i.facts;
    if (order == "state") return StateRank(i.Category()) * 1000 + Num(i.State(), "position");
    if (order == "manual") return x.sort_order;
    if (order == "number") return x.number;
    if (order == "estimate") return x.estimate;
    return x.priority == 0 ? 5 : x.priority;
  };
  const bool numeric = order == "state" || order == "manual" || order == "number" ||
                       order == "estimate" || order == "priority";
  const auto text = [order](const Issue& i) -> const std::string& {
    const IssueFacts& x = *i.facts;
    if (order == "title") return x.title;
    if (order == "due_date") return x.due_date;
    if (order == "created_at") return x.created_at;
    return x.updated_at;
  };
  std::stable_sort(issues.begin(), issues.end(), [&](const Issue* a, const Issue* b) {
    int cmp = 0;
    if (numeric) {
      const double x = number(*a), y = number(*b);
      cmp = x < y ? -1 : (x > y ? 1 : 0);
    } else {
      const std::string &x = text(*a), &y = text(*b);
      if (order == "due_date" && x.empty() != y.empty()) return y.empty();
      cmp = x.compare(y);
    }
    if (cmp != 0) return desc ? cmp > 0 : cmp < 0;
    return a->ID() < b->ID();
  });
}

}  // namespace kavro::trackview
