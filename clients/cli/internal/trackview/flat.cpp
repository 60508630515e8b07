// Issue lists: the flattened issue that the filter language reads, the selection and the order.
#include <algorithm>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "trackview/internal/catalog.h"
#include "trackview/trackview.h"

namespace kavro::trackview {
namespace {

// Ranks of state categories in issue lists: started work first.
int StateRank(const std::string& category) {
  // Used by SortIssues for the "state" order, where the rank is multiplied by 1000 and the state's
  // position added.
  if (category == "unstarted") return 1;
  if (category == "backlog") return 2;
  if (category == "completed") return 3;
  if (category == "canceled") return 4;
  // Reached for a category not named above, so an unknown or empty one ranks together with started
  // work.
  return 0;
}

}  // namespace

// What FillFlat carries from one issue to the next, so that a project's names or a state's texts
// are built once per Filter run. The maps are keyed by address, so the projects and state values
// must stay in place while this lives.
struct Snapshot::FlatParts {
  struct OfProject {
    std::vector<std::string> names;  // key, slug, qualified name, id
    std::vector<tracker::State> states;
  };
  std::unordered_map<const Project*, OfProject> projects;
  std::unordered_map<const base::json::Value*, tracker::State> states;
  // The project whose names and states the issue filled last holds; none before the first.
  std::optional<const Project*> filled_project;
  // Whether the issue's relations and my subscription are looked up: only for a filter that
  // reads them, as each is a look-up in the index per issue.
  bool relations = true;
  bool subscription = true;
};

namespace {

// Sets the optional person, reusing its texts.
void SetPerson(std::optional<tracker::Person>& p, bool present, std::string_view id,
               std::string_view login) {
  if (!present) {
    p.reset();
    return;
  }
  if (!p) p.emplace();
  p->id.assign(id);
  p->login.assign(login);
}

// Sets the optional reference, reusing its texts.
void SetRef(std::optional<tracker::Ref>& r, std::string_view id, std::string_view name) {
  // An empty id means no reference. An id whose name could not be looked up still gives a
  // reference, with an empty name.
  if (id.empty()) {
    r.reset();
    return;
  }
  if (!r) r.emplace();
  r->id.assign(id);
  r->name.assign(name);
}

}  // namespace

// Starts from fresh parts, whose defaults look up relations and the subscription as well. The
// result's folded_text points into the issue's facts, so it must not be used after they are gone.
tracker::Issue Snapshot::Flat(const Issue& issue) const {
  FlatParts parts;
  tracker::Issue f;
  FillFlat(*issue.facts, parts, f);
  return f;
}

// Filter passes the same f for issue after issue, so a field that is neither set nor cleared here
// would keep the previous issue's value. A new field of tracker::Issue that the filter reads needs
// a line here too.
void Snapshot::FillFlat(const IssueFacts& x, FlatParts& parts, tracker::Issue& f) const {
  f.id.assign(x.id);
  f.key.assign(x.key);
  const Project* p = ProjectOf(x);
  // The optional tells "nothing filled yet" from "filled for an issue without a project", which is
  // a null pointer inside it. The skip relies on parts and f being used as a pair. It pays off
  // because Catalog::Issues returns issues grouped by project.
  if (parts.filled_project != p) {
    parts.filled_project = p;
    if (p) {
      auto [of, fresh] = parts.projects.try_emplace(p);
      if (fresh) {
        of->second.names = {p->Key(), p->Slug(), p->Qualified(), p->row.id};
        of->second.states = TrackerStates(p->states);
      }
      f.project = of->second.names;
      f.states = of->second.states;
    } else {
      f.project.clear();
      f.states.clear();
    }
  }
  const base::json::Value& state = StateOf(x);
  auto [brief, fresh] = parts.states.try_emplace(&state);
  if (fresh) {
    brief->second = {
        .id = Str(state, "id"), .name = Str(state, "name"), .category = Str(state, "category")};
  }
  f.state = brief->second;
  // Either form counts as assigned: an assignee object or a bare assignee_id. With an empty
  // assignee_id and an object whose account is "a1", the person's id becomes "a1"; a bare id gets
  // an empty login.
  const bool assigned = x.assignee_is_object || !x.assignee_id.empty();
  SetPerson(f.assignee, assigned, x.assignee_id.empty() ? x.assignee_account : x.assignee_id,
            x.assignee_is_object ? x.assignee_login : "");
  SetPerson(f.creator, x.creator_is_object, x.creator_account, x.creator_login);
  f.priority = Truncated(x.priority);
  f.labels.resize(x.label_ids.size());
  for (size_t i = 0; i < x.label_ids.size(); ++i) {
    const base::json::Value* label = Label(x.label_ids[i]);
    f.labels[i].id.assign(x.label_ids[i]);
    // A label that is not found keeps its id with an empty name, so f.labels stays in step with
    // label_ids.
    f.labels[i].name = label ? Str(*label, "name") : "";
  }
  const base::json::Value* milestone = x.milestone_id.empty() ? nullptr : Milestone(x.milestone_id);
  SetRef(f.milestone, x.milestone_id, milestone ? Str(*milestone, "name") : "");
  // Holding the shared pointer keeps the parent's key alive until SetRef has copied it, even if a
  // Sync replaces the parent meanwhile.
  std::shared_ptr<const IssueFacts> parent =
      x.parent_id.empty() ? nullptr : Catalog().Issue(x.parent_id);
  SetRef(f.parent, x.parent_id, parent ? std::string_view(parent->key) : "");
  f.due_date.assign(x.due_date);
  // has_estimate keeps an estimate of 0 apart from no estimate.
  f.estimate = x.has_estimate ? std::optional<int64_t>(Truncated(x.estimate)) : std::nullopt;
  f.created_at.assign(x.created_at);
  f.updated_at.assign(x.updated_at);
  f.completed_at.assign(x.completed_at);
  f.archived = x.archived;
  f.blockers.clear();
  f.blocks.clear();
  if (parts.relations) {
    f.blockers = RelsOf(x, "blocked_by");
    f.blocks = RelsOf(x, "blocks");
  }
  f.subscribed = parts.subscription && SubscribedTo(x.id);
  f.title.assign(x.title);
  f.description.clear();
  // A pointer rather than a copy: the folded title and description stay in the facts, which must
  // outlive f's use.
  f.folded_text = &x.folded_text;
}

// Flattens each candidate into one reused issue, lets tracker::Match decide, and wraps just the
// kept ones. The facts are held by shared pointers, so a concurrent Sync cannot free them during
// the run.
std::vector<const Issue*> Snapshot::Filter(const std::optional<tracker::FilterTree>& tree,
                                           const Project* project, bool include_archived,
                                           base::SysTime now) const {
  const tracker::Context ctx = Context(now);
  const auto names = [&tree](std::string_view field) {
    return tree && tracker::MentionsField(*tree, field);
  };
  const bool names_archived = names("archived");
  std::vector<std::shared_ptr<const IssueFacts>> candidates =
      project ? Catalog().IssuesOf(project->row.id) : Catalog().Issues();
  std::vector<std::shared_ptr<const IssueFacts>> kept;
  FlatParts parts;
  parts.relations = names("blocked") || names("blocking");
  parts.subscription = names("subscribed");
  tracker::Issue flat;  // filled anew for each issue, its texts' memory reused
  for (const std::shared_ptr<const IssueFacts>& facts : candidates) {
    FillFlat(*facts, parts, flat);
    // Changes the flat copy, not the facts: Match then sees an archived issue as a live one. When
    // the filter itself names "archived", the real value has to stay for it to test.
    if (include_archived && !names_archived) flat.archived = false;
    if (tracker::Match(tree, flat, ctx)) kept.push_back(facts);
  }
  // Candidates come grouped by project; sorting by id gives a result that does not depend on that
  // grouping.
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
    // An unstarted state at position 20 gives 1020 and a backlog state at position 3 gives 2003.
    // Categories stay apart as long as positions span less than 1000.
    if (order == "state") return StateRank(i.Category()) * 1000 + Num(i.State(), "position");
    if (order == "manual") return x.sort_order;
    if (order == "number") return x.number;
    if (order == "estimate") return x.estimate;
    // Also the branch for "priority". A priority of 0 counts as 5, so priorities 0, 2, 1 sort
    // ascending as 1, 2, 0.
    return x.priority == 0 ? 5 : x.priority;
  };
  // An order that number() handles must be listed here as well; otherwise it is compared as text,
  // by updated_at.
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
      // Returns before the direction is applied, so issues without a due date come last in both
      // directions.
      if (order == "due_date" && x.empty() != y.empty()) return y.empty();
      cmp = x.compare(y);
    }
    if (cmp != 0) return desc ? cmp > 0 : cmp < 0;
    // Ties are broken by ascending id even for "desc", which makes the order repeatable.
    return a->ID() < b->ID();
  });
}

}  // namespace kavro::trackview
