// The rows of a generated tracker, made from its plan one at a time, as the server sends them.
#include <algorithm>
#include <iterator>

#include "trackgen/internal/plan.h"
#include "trackgen/internal/text.h"
#include "trackgen/trackgen.h"

namespace kavro::trackgen {

using base::json::Value;
using internal::Dice;
using internal::Id;
using internal::Plan;

namespace {

// Identity marshals this list to JSON text, and Preload parses that text back for the fake
// server's answer.
constexpr const char* kScopes[] = {"issues:read",     "issues:write", "sessions:write",
                                   "questions:write", "git:write",    "memory:read",
                                   "memory:propose",  "memory:write", "rules:read"};
constexpr const char* kEmoji[] = {"👍", "🎉", "❤️", "👀", "🚀"};

// What makes the rows of one organisation: the plan and the caller's function.
class RowMaker {
 public:
  // The plan and the function are kept by reference and must outlive the maker. EachRow meets this
  // by making a RowMaker and running All in one expression.
  RowMaker(const Plan& plan, int org, const std::function<base::Status(ServerRow)>& emit)
      : plan_(plan), org_(org), emit_(emit) {}

  // Projects come first and bring the states, labels and milestones that issues name; comments
  // follow their issues, and attachments and reactions follow the comments. The first status that
  // fails, the caller's own included, ends the walk and is returned.
  base::Status All() {
    for (auto step : {&RowMaker::Projects, &RowMaker::Issues, &RowMaker::Comments,
                      &RowMaker::Relations, &RowMaker::OffIssueRows, &RowMaker::MyRows}) {
      if (auto st = (this->*step)(); !st) return st;
    }
    return {};
  }

 private:
  // The one place where rows leave the class. The row is taken by value so that callers can move
  // theirs in.
  base::Status Emit(const std::string& group, const char* model, Value row) {
    return emit_({plan_.orgs[org_].id, group, model, std::move(row)});
  }
  // The plan's lists hold all organisations together; this test narrows them to the one being
  // made.
  bool Mine(int project) const { return plan_.projects[project].org == org_; }
  const internal::PersonPlan& Person(int p) const { return plan_.people[p]; }
  Value PersonRef(int p) const {
    return {
        {"account_id", Person(p).account_id}, {"login", Person(p).login}, {"name", Person(p).name}};
  }
  // The short form for created_by and updated_by, with a type in place of the login and name that
  // PersonRef gives.
  Value ActorRef(int p) const { return {{"type", "person"}, {"id", Person(p).account_id}}; }
  // A member of the project, chosen by the dice.
  int MemberOf(int project, Dice& dice) const {
    // Takes one number from the dice. The list is not empty, since the plan gives a project at
    // least three members.
    const std::vector<int>& members = plan_.projects[project].members;
    return members[dice.Below(static_cast<int>(members.size()))];
  }
  // The members every row begins with.
  Value Head(const std::string& id) const { return {{"id", id}, {"org_id", plan_.orgs[org_].id}}; }
  // The members every row ends with: its version, times, authors and channel.
  void Tail(Value& row, int64_t created, int64_t updated, int author, int version = 1) const {
    // Both times are seconds after kEpoch, so 0 is the start of the history. The one author is
    // written as creator and as last editor.
    row["version"] = version;
    row["created_at"] = internal::TimeText(created);
    row["updated_at"] = internal::TimeText(updated);
    row["created_by"] = ActorRef(author);
    row["updated_by"] = ActorRef(author);
    row["via"] = "web";
  }
  // When set is false the time passed in is ignored, so callers may hand over one that did not
  // happen.
  static Value TimeOrNull(bool set, int64_t at) {
    return set ? Value(internal::TimeText(at)) : Value(nullptr);
  }

  // Sends a project together with its states, labels, milestones, members and views before the
  // next project starts. Only the team organisation gets one more view at the end.
  base::Status Projects() {
    for (int p = 0; p < static_cast<int>(plan_.projects.size()); ++p) {
      if (!Mine(p)) continue;
      for (auto step : {&RowMaker::Project, &RowMaker::States, &RowMaker::Labels,
                        &RowMaker::Milestones, &RowMaker::Members, &RowMaker::Views}) {
        if (auto st = (this->*step)(p); !st) return st;
      }
    }
    if (org_ == internal::kTeamOrg) return OrgView();
    return {};
  }

  base::Status Project(int p) {
    const internal::ProjectPlan& project = plan_.projects[p];
    // The plan keeps the lead as the first member, and Members gives the lead role to that same
    // entry.
    const int lead = project.members.front();
    Value row = Head(project.id);
    row["key"] = project.key;
    row["slug"] = project.slug;
    row["name"] = project.name;
    row["description"] = "The " + project.name + " of " + plan_.orgs[org_].name + ".";
    row["color"] = "#5e6ad2";
    row["state"] = project.archived ? "completed" : project.big ? "started" : "planned";
    row["private"] = false;
    row["lead_id"] = Person(lead).account_id;
    row["start_date"] = internal::DateText(0);
    // 90 days past the end of the history, so the target of a big project lies after the creation
    // of all its issues.
    row["target_date"] =
        project.big ? Value(internal::DateText(internal::kSpan + 90 * 86400)) : Value(nullptr);
    row["auto_close_parent"] = project.big;
    row["session_prompt_template"] = nullptr;
    row["lead"] = PersonRef(lead);
    row["owner"] = plan_.orgs[org_].kind == "personal" ? PersonRef(0) : Value(nullptr);
    row["creator"] = PersonRef(lead);
    row["main_session"] = nullptr;
    row["memory_space_id"] = nullptr;
    row["git_remotes"] =
        project.big ? Value::array({"github.com/acme/" + project.slug}) : Value::array();
    row["started_at"] = internal::TimeText(0);
    // An archived project is completed halfway through the history and archived a day later; Tail
    // below takes the later time as the last update.
    row["completed_at"] = TimeOrNull(project.archived, internal::kSpan / 2);
    row["canceled_at"] = nullptr;
    row["archived_at"] = TimeOrNull(project.archived, internal::kSpan / 2 + 86400);
    Tail(row, 0, project.archived ? internal::kSpan / 2 + 86400 : 3600, lead);
    return Emit(plan_.Group(p), "project", std::move(row));
  }

  // Every project gets seven state rows of its own, with ids from StateId. Issue makes its
  // state_id with the same call, so an issue points at a state of its own project.
  base::Status States(int p) {
    for (int s = 0; s < internal::kStateCount; ++s) {
      const internal::StatePlan& state = internal::kStates[s];
      Value row = Head(plan_.StateId(p, s));
      row["project_id"] = plan_.projects[p].id;
      row["name"] = state.name;
      row["category"] = state.category;
      row["position"] = state.position;
      row["is_default"] = state.is_default;
      row["color"] = state.color;
      row["description"] = nullptr;
      row["archived_at"] = nullptr;
      Tail(row, 0, 0, plan_.projects[p].members.front());
      if (auto st = Emit(plan_.Group(p), "workflow_state", std::move(row)); !st) return st;
    }
    return {};
  }

  base::Status Labels(int p) {
    // Big projects: the groups Type (1-3) and Area (5-8), then labels of their own, the last one
    // archived; small ones three labels of their own.
    static constexpr const char* kBig[] = {"Type",      "Bug",      "Feature",          "Chore",
                                           "Area",      "Frontend", "Backend",          "Infra",
                                           "Docs",      "urgent",   "good first issue", "tech-debt",
                                           "Регрессия", "old"};
    static constexpr const char* kSmall[] = {"bug", "feature", "question"};
    const internal::ProjectPlan& project = plan_.projects[p];
    // The count comes from the plan and must not exceed the length of the table used here: 14
    // names for a big project, 3 for a small one.
    for (int l = 0; l < project.labels; ++l) {
      // Indexes 0 and 4 of kBig are the groups and have no parent. Indexes 1 to 3 point at 0, and
      // 5 to 8 at 4, so a group is sent before its labels. Index 6, for example, is Backend under
      // Area.
      const bool group = project.big && (l == 0 || l == 4);
      const int parent = !project.big ? -1 : l >= 1 && l <= 3 ? 0 : l >= 5 && l <= 8 ? 4 : -1;
      Value row = Head(plan_.LabelId(p, l));
      row["project_id"] = project.id;
      row["name"] = project.big ? kBig[l] : kSmall[l];
      row["color"] = l % 3 == 0 ? "#eb5757" : "#4cb782";
      row["description"] = nullptr;
      row["parent_id"] = parent < 0 ? Value(nullptr) : Value(plan_.LabelId(p, parent));
      row["is_group"] = group;
      row["archived_at"] = TimeOrNull(project.big && l == 13, internal::kSpan / 3);
      Tail(row, 0, 0, project.members.front());
      if (auto st = Emit(plan_.Group(p), "label", std::move(row)); !st) return st;
    }
    return {};
  }

  base::Status Milestones(int p) {
    // Big projects: M0 (archived) to M7, M6 and M7 of the same sort order; small ones v1 and v2.
    const internal::ProjectPlan& project = plan_.projects[p];
    // MilestoneId leaves room for 100 per project, as LabelId does; with more, the ids of
    // neighbouring projects would collide.
    for (int m = 0; m < project.milestones; ++m) {
      Value row = Head(plan_.MilestoneId(p, m));
      row["project_id"] = project.id;
      row["name"] = project.big ? "M" + std::to_string(m) + (m == 0 ? " Prototype" : " Release")
                                : "v" + std::to_string(m + 1);
      row["description"] = "What ships in " + row["name"].get<std::string>() + ".";
      // Targets lie an eighth of the history apart, which is 91.25 days. The first falls on
      // 2024-04-01, and the eighth of a big project at the very end of the span.
      row["target_date"] = internal::DateText((m + 1) * internal::kSpan / 8);
      row["sort_order"] = project.big ? std::min(m, 6) : m;
      row["archived_at"] = TimeOrNull(project.big && m == 0, internal::kSpan / 8);
      Tail(row, 0, 0, project.members.front());
      if (auto st = Emit(plan_.Group(p), "milestone", std::move(row)); !st) return st;
    }
    return {};
  }

  base::Status Members(int p) {
    const internal::ProjectPlan& project = plan_.projects[p];
    const int count = static_cast<int>(project.members.size());
    for (int i = 0; i < count; ++i) {
      // The last member is the viewer and the only one without memory. In a project of three the
      // roles are lead, member and viewer.
      const bool viewer = i == count - 1;
      Value row = Head(Id(plan_.scale.seed, "member", p * 100 + i));
      row["project_id"] = project.id;
      row["person"] = PersonRef(project.members[i]);
      row["role"] = i == 0 ? "lead" : viewer ? "viewer" : "member";
      row["memory"] = !viewer;
      // Indexes 2, 5, 8 and so on are marked shared, the others org.
      row["source"] = i % 3 == 2 ? "shared" : "org";
      Tail(row, 0, 0, project.members.front());
      if (auto st = Emit(plan_.Group(p), "project_member", std::move(row)); !st) return st;
    }
    return {};
  }

  // A saved view: the account's own (in its user group) or the project's.
  Value View(const std::string& id, const Value& owner, const Value& project, const char* name,
             const char* filter, const char* layout, int position) const {
    // Owner and project are passed as JSON values because either may be null: a project's view has
    // no owner, and the organisation's view has neither.
    Value row = Head(id);
    row["owner_account_id"] = owner;
    row["project_id"] = project;
    row["name"] = name;
    row["description"] = nullptr;
    row["filter"] = filter;
    row["layout"] = layout;
    // The string_view makes this compare the text and not the pointers.
    row["group_by"] = std::string_view(layout) == "board" ? Value("state") : Value(nullptr);
    row["group_label_id"] = nullptr;
    row["order_by"] = "updated_at";
    row["show_completed"] = "all";
    row["show_sub_issues"] = true;
    row["show_empty_groups"] = false;
    row["display_properties"] = Value::array({"priority", "assignee", "labels"});
    row["position"] = position;
    Tail(row, 0, 0, 0);
    return row;
  }

  base::Status Views(int p) {
    const internal::ProjectPlan& project = plan_.projects[p];
    // The account is person 0. The guest organisation's project does not have it as a member and
    // so sends only the shared view. View ids use 2p for the account's own and 2p + 1 for the
    // project's, so project 2 takes 4 and 5.
    if (std::find(project.members.begin(), project.members.end(), 0) != project.members.end()) {
      auto st = Emit(plan_.MyGroup(), "saved_view",
                     View(Id(plan_.scale.seed, "view", p * 2), plan_.people[0].account_id,
                          project.id, "My open issues", "assignee:me is:open", "list", 0));
      if (!st) return st;
    }
    return Emit(plan_.Group(p), "saved_view",
                View(Id(plan_.scale.seed, "view", p * 2 + 1), nullptr, project.id, "Bugs",
                     "label:bug", "board", 1));
  }

  // A view of the whole team organisation, of no project and no owner.
  base::Status OrgView() {
    // Index 1000 keeps clear of the ids of the project views, which run from 0 to 11 for six
    // projects. Tracker::Groups lists this group for the team organisation only, and the two must
    // agree.
    return Emit("org:" + plan_.orgs[org_].id, "saved_view",
                View(Id(plan_.scale.seed, "view", 1000), nullptr, nullptr, "Urgent everywhere",
                     "priority:urgent is:open", "list", 2));
  }

  // Issues that the server deletes are sent like the others; Tracker::Deleted names them
  // afterwards.
  base::Status Issues() {
    for (int j = 0; j < static_cast<int>(plan_.issues.size()); ++j) {
      if (!Mine(plan_.issues[j].project)) continue;
      if (auto st = Emit(plan_.Group(plan_.issues[j].project), "issue", Issue(j)); !st) return st;
    }
    return {};
  }

  // One dice serves the whole row, so the order of the draws is part of the result. A draw added,
  // removed or moved changes the later fields of the issues but not the rows of other kinds.
  Value Issue(int j) const {
    const internal::IssuePlan& plan = plan_.issues[j];
    const internal::ProjectPlan& project = plan_.projects[plan.project];
    Dice dice(plan_.scale.seed, "issue", j);
    // Mostly done and waiting work, a little of everything else.
    static constexpr int kStateWeights[internal::kStateCount] = {3, 22, 20, 10, 5, 32, 8};
    int state = 0;
    for (int roll = dice.Below(100); roll >= kStateWeights[state]; roll -= kStateWeights[state]) {
      ++state;
    }
    // Held as a string so that the comparisons below look at the text and not at pointers.
    const std::string category = internal::kStates[state].category;
    const bool started = category == "started" || category == "completed";
    const bool ended = category == "completed" || category == "canceled";
    const int64_t started_at = plan.created + 86400;
    // Drawn for issues that have not ended too; for those it shows only in the time of the last
    // update.
    const int64_t ended_at = started_at + dice.Below(20 * 86400);
    // Only an ended issue can be archived, and only an ended one spends a draw on it.
    const bool archived = ended && dice.Percent(15);
    // The maximum keeps updated_at from falling before the end of the issue, or before its
    // archiving a day after that.
    const int64_t updated =
        std::max(archived ? ended_at + 86400 : ended_at, plan.created + dice.Below(60 * 86400));
    const int creator = MemberOf(plan.project, dice);
    const int assignee = dice.Percent(70) ? MemberOf(plan.project, dice) : -1;

    Value labels = Value::array();
    // At most one label comes from each range: 1 to 3 under Type, 5 to 8 under Area, 9 to 12
    // without a group. The group rows 0 and 4 and the archived label 13 are out of reach.
    if (project.big) {
      if (dice.Percent(60)) labels.push_back(plan_.LabelId(plan.project, 1 + dice.Below(3)));
      if (dice.Percent(40)) labels.push_back(plan_.LabelId(plan.project, 5 + dice.Below(4)));
      if (dice.Percent(15)) labels.push_back(plan_.LabelId(plan.project, 9 + dice.Below(4)));
    } else if (dice.Percent(40)) {
      labels.push_back(plan_.LabelId(plan.project, dice.Below(project.labels)));
    }
    Value milestone = nullptr;
    if (dice.Percent(35)) {
      // In a big project 95 in a hundred pick from 1 to 7, past the archived M0; the rest pick
      // from all eight, so a few issues may still sit on M0. In a small project the second chance
      // is not rolled at all.
      milestone = plan_.MilestoneId(plan.project, project.big && dice.Percent(95)
                                                      ? 1 + dice.Below(project.milestones - 1)
                                                      : dice.Below(project.milestones));
    }

    Value row = Head(plan_.IssueId(j));
    row["project_id"] = project.id;
    row["number"] = plan.number;
    row["key"] = plan_.IssueKey(j);
    row["title"] = internal::Title(dice);
    // The key named in the text and mentioned_issue_ids below both come from plan.mentions and
    // must stay in step.
    row["description"] =
        internal::Description(dice, plan.mentions < 0 ? "" : plan_.IssueKey(plan.mentions));
    row["state_id"] = plan_.StateId(plan.project, state);
    row["priority"] = dice.Below(5);
    row["assignee_id"] = assignee < 0 ? Value(nullptr) : Value(Person(assignee).account_id);
    row["label_ids"] = std::move(labels);
    row["milestone_id"] = std::move(milestone);
    row["parent_id"] = plan.parent < 0 ? Value(nullptr) : Value(plan_.IssueId(plan.parent));
    // About one issue in ten is due, 30 to 89 days after it was created.
    row["due_date"] = dice.Percent(10)
                          ? Value(internal::DateText(plan.created + (30 + dice.Below(60)) * 86400))
                          : Value(nullptr);
    static constexpr int kEstimates[] = {1, 2, 3, 5, 8};
    row["estimate"] = dice.Percent(25) ? Value(kEstimates[dice.Below(5)]) : Value(nullptr);
    // Braced lists are evaluated from left to right, so x takes its draw before y. The ranges are
    // -1000 to 999 and 0 to 799.
    row["roadmap_position"] = dice.Percent(3)
                                  ? Value{{"x", dice.Below(2000) - 1000}, {"y", dice.Below(800)}}
                                  : Value(nullptr);
    // Ten apart in the order of the plan and not a whole number: issue 3 gets 30.5.
    row["sort_order"] = static_cast<double>(j) * 10 + 0.5;
    row["assignee"] = assignee < 0 ? Value(nullptr) : PersonRef(assignee);
    row["creator"] = PersonRef(creator);
    row["mentioned_issue_ids"] =
        plan.mentions < 0 ? Value::array() : Value::array({plan_.IssueId(plan.mentions)});
    // The start is set for the started and completed categories only, so a canceled issue has an
    // end without a start.
    row["started_at"] = TimeOrNull(started, started_at);
    row["completed_at"] = TimeOrNull(category == "completed", ended_at);
    row["canceled_at"] = TimeOrNull(category == "canceled", ended_at);
    row["archived_at"] = TimeOrNull(archived, ended_at + 86400);
    Tail(row, plan.created, updated, creator, 1 + dice.Below(6));
    return row;
  }

  base::Status Comments() {
    for (int k = 0; k < static_cast<int>(plan_.comments.size()); ++k) {
      // A comment stores no project of its own; its organisation and group follow from its issue.
      const internal::CommentPlan& comment = plan_.comments[k];
      const int project = plan_.issues[comment.issue].project;
      if (!Mine(project)) continue;
      if (auto st = Emit(plan_.Group(project), "comment", Comment(k)); !st) return st;
    }
    return {};
  }

  Value Comment(int k) const {
    const internal::CommentPlan& plan = plan_.comments[k];
    const int project = plan_.issues[plan.issue].project;
    Dice dice(plan_.scale.seed, "comment", k);
    const int author = MemberOf(project, dice);
    // This deletion lives inside the row, which stays with an empty body and a deleted_at. It is
    // separate from a doomed comment, which Tracker::Deleted takes away altogether.
    const bool deleted = dice.Percent(2);
    const bool edited = dice.Percent(5);
    // Only a comment that is no reply can be resolved; for a reply the chance is not rolled.
    const bool resolved = plan.reply_to < 0 && dice.Percent(3);
    Value row = Head(plan_.CommentId(k));
    row["issue_id"] = plan_.IssueId(plan.issue);
    row["parent_id"] = plan.reply_to < 0 ? Value(nullptr) : Value(plan_.CommentId(plan.reply_to));
    row["kind"] = dice.Percent(4) ? "summary" : "comment";
    // These are the last draws of the row, so a deleted comment can skip them without shifting
    // another field.
    row["body"] = deleted ? "" : internal::CommentBody(dice);
    row["deleted_at"] = TimeOrNull(deleted, plan.created + 3600);
    row["mentioned_issue_ids"] = Value::array();
    row["edited_at"] = TimeOrNull(edited, plan.created + 600);
    row["resolved_at"] = TimeOrNull(resolved, plan.created + 7200);
    row["resolved_by"] = resolved ? PersonRef(author) : Value(nullptr);
    row["display_author"] = PersonRef(author);
    Tail(row, plan.created, plan.created + (deleted ? 3600 : edited ? 600 : 0), author);
    return row;
  }

  base::Status Relations() {
    for (int k = 0; k < static_cast<int>(plan_.relations.size()); ++k) {
      const internal::RelationPlan& r = plan_.relations[k];
      // Relation k owns the indexes 2k and 2k + 1, so relation 3 has rows 6 and 7.
      // Tracker::Deleted works out the same pair, and the two places must change together.
      const std::string ids[2] = {Id(plan_.scale.seed, "relation", 2 * k),
                                  Id(plan_.scale.seed, "relation", 2 * k + 1)};
      const int ends[2] = {r.from, r.to};
      // Two hours after the younger of the two issues, so the relation does not predate either
      // end.
      const int64_t at = std::max(plan_.issues[r.from].created, plan_.issues[r.to].created) + 7200;
      // Side 0 is the relation seen from r.from and side 1 from r.to. For type 0 they read blocks
      // and blocked_by, and each names the other's id as its inverse.
      for (int side = 0; side < 2; ++side) {
        const int issue = ends[side];
        if (!Mine(plan_.issues[issue].project)) continue;
        Value row = Head(ids[side]);
        row["issue_id"] = plan_.IssueId(issue);
        row["related_issue_id"] = plan_.IssueId(ends[1 - side]);
        row["type"] = internal::kRelationTypes[r.type][side];
        row["inverse_id"] = ids[1 - side];
        // Both rows get the lead of the first issue's project as author, even when the second
        // issue is in another project.
        Tail(row, at, at, plan_.projects[plan_.issues[r.from].project].members.front());
        if (auto st =
                Emit(plan_.Group(plan_.issues[issue].project), "issue_relation", std::move(row));
            !st) {
          return st;
        }
      }
    }
    return {};
  }

  // The rows of one kind that hang off issues, made by `make` from the dice, the row's head and
  // its plan.
  base::Status EachOff(const std::vector<internal::OffIssuePlan>& plans, const char* tag,
                       const char* model, const std::string& group_override,
                       Value (RowMaker::*make)(Dice&, Value, const internal::OffIssuePlan&) const) {
    // The index counts through the whole list, rows of other organisations included, so an id does
    // not depend on which organisation is being made. Tracker::Deleted counts links in the same
    // way.
    for (int k = 0; k < static_cast<int>(plans.size()); ++k) {
      const int project = plan_.issues[plans[k].issue].project;
      if (!Mine(project)) continue;
      // The tag seeds both the dice and the row id and need not equal the model: issue_link rows
      // use link, and Tracker::Deleted must use that same tag.
      Dice dice(plan_.scale.seed, tag, k);
      Value row = (this->*make)(dice, Head(Id(plan_.scale.seed, tag, k)), plans[k]);
      // An empty override stands for the group of the issue's project.
      const std::string group = group_override.empty() ? plan_.Group(project) : group_override;
      if (auto st = Emit(group, model, std::move(row)); !st) return st;
    }
    return {};
  }

  // Each entry of the table joins one list of the plan to the method that makes its rows. The last
  // three carry the account's user group, since they belong to the account; the others go to the
  // group of their project.
  base::Status OffIssueRows() {
    const std::string mine = plan_.MyGroup();
    struct Kind {
      const std::vector<internal::OffIssuePlan>& plans;
      const char* tag;
      const char* model;
      std::string group;
      Value (RowMaker::*make)(Dice&, Value, const internal::OffIssuePlan&) const;
    };
    const Kind kinds[] = {
        {plan_.links, "link", "issue_link", "", &RowMaker::Link},
        {plan_.attachments, "attachment", "attachment", "", &RowMaker::Attachment},
        {plan_.reactions, "reaction", "reaction", "", &RowMaker::Reaction},
        {plan_.activity, "activity", "issue_activity", "", &RowMaker::Activity},
        {plan_.sessions, "session", "work_session", "", &RowMaker::Session},
        {plan_.subscriptions, "subscription", "subscription", mine, &RowMaker::Subscription},
        {plan_.reminders, "reminder", "reminder", mine, &RowMaker::Reminder},
        {plan_.notifications, "notification", "notification", mine, &RowMaker::Notification},
    };
    for (const Kind& kind : kinds) {
      if (auto st = EachOff(kind.plans, kind.tag, kind.model, kind.group, kind.make); !st) {
        return st;
      }
    }
    return {};
  }

  // From 30 minutes to about 40 days after the issue was created, so a row does not predate its
  // issue.
  int64_t After(const internal::OffIssuePlan& on, Dice& dice) const {
    return plan_.issues[on.issue].created + 1800 + dice.Below(40 * 86400);
  }
  // Drawn from the project of the issue, so the person named on the row is a member there.
  int Someone(const internal::OffIssuePlan& on, Dice& dice) const {
    return MemberOf(plan_.issues[on.issue].project, dice);
  }

  Value Link(Dice& dice, Value row, const internal::OffIssuePlan& on) const {
    static constexpr const char* kKinds[] = {"pr", "doc", "url"};
    const int kind = dice.Below(3);
    const std::string& slug = plan_.projects[plan_.issues[on.issue].project].slug;
    row["issue_id"] = plan_.IssueId(on.issue);
    // Only one branch is evaluated and each takes one draw, so the fields below get the same
    // numbers whichever kind it is.
    row["url"] =
        kind == 0
            ? "https://github.com/acme/" + slug + "/pull/" + std::to_string(1 + dice.Below(5000))
        : kind == 1 ? "https://docs.example.com/" + slug + "/" + std::to_string(dice.Below(300))
                    : "https://example.com/t/" + std::to_string(dice.Next() % 100000);
    row["title"] = dice.Percent(70) ? Value(internal::Title(dice)) : Value(nullptr);
    // Indexed by the number that chose the url, so a pull request is marked pr and the two cannot
    // disagree.
    row["kind"] = kKinds[kind];
    const int who = Someone(on, dice);
    row["display_author"] = PersonRef(who);
    const int64_t at = After(on, dice);
    Tail(row, at, at, who);
    return row;
  }

  Value Attachment(Dice& dice, Value row, const internal::OffIssuePlan& on) const {
    // This one roll decides the name, the content type and whether width and height are numbers or
    // null, so that they fit together.
    const bool image = dice.Percent(60);
    const int who = Someone(on, dice);
    row["issue_id"] = plan_.IssueId(on.issue);
    row["project_id"] = plan_.projects[plan_.issues[on.issue].project].id;
    row["comment_id"] = on.comment < 0 ? Value(nullptr) : Value(plan_.CommentId(on.comment));
    row["name"] = image ? "screenshot-" + std::to_string(dice.Below(1000)) + ".png"
                        : "trace-" + std::to_string(dice.Below(1000)) + ".log";
    row["content_type"] = image ? "image/png" : "text/plain";
    // From 1,000 to 2,000,999, so no attachment is empty.
    row["size"] = 1000 + dice.Below(2'000'000);
    row["width"] = image ? Value(1280) : Value(nullptr);
    row["height"] = image ? Value(800) : Value(nullptr);
    row["display_author"] = PersonRef(who);
    const int64_t at = After(on, dice);
    Tail(row, at, at, who);
    return row;
  }

  Value Reaction(Dice& dice, Value row, const internal::OffIssuePlan& on) const {
    const int who = Someone(on, dice);
    row["issue_id"] = plan_.IssueId(on.issue);
    // Null for a reaction to the issue itself; the plan appends those after the reactions to
    // comments.
    row["comment_id"] = on.comment < 0 ? Value(nullptr) : Value(plan_.CommentId(on.comment));
    row["emoji"] = kEmoji[dice.Below(static_cast<int>(std::size(kEmoji)))];
    row["person"] = PersonRef(who);
    const int64_t at = After(on, dice);
    Tail(row, at, at, who);
    return row;
  }

  Value Activity(Dice& dice, Value row, const internal::OffIssuePlan& on) const {
    static constexpr const char* kKinds[] = {"state_changed", "assigned", "labeled",
                                             "priority_changed"};
    const int who = Someone(on, dice);
    row["issue_id"] = plan_.IssueId(on.issue);
    row["project_id"] = plan_.projects[plan_.issues[on.issue].project].id;
    row["kind"] = kKinds[dice.Below(4)];
    row["actor"] = PersonRef(who);
    row["data"] = {{"from", dice.Below(5)}, {"to", dice.Below(5)}};
    const int64_t at = After(on, dice);
    Tail(row, at, at, who);
    return row;
  }

  Value Session(Dice& dice, Value row, const internal::OffIssuePlan& on) const {
    // Finished stands in the list twice, so about half of the sessions are finished.
    static constexpr const char* kStates[] = {"working", "waiting", "finished", "finished"};
    const std::string state = kStates[dice.Below(4)];
    const int who = Someone(on, dice);
    const int64_t at = After(on, dice);
    row["project_id"] = plan_.projects[plan_.issues[on.issue].project].id;
    row["issue_id"] = plan_.IssueId(on.issue);
    row["role"] = "issue";
    row["person"] = PersonRef(who);
    row["client"] = dice.Percent(50) ? "claude-code" : "codex";
    // Keyed by the person, so the sessions of one person share a machine. For person 0 it is the
    // machine_id that Tracker::Identity gives.
    row["machine_id"] = Id(plan_.scale.seed, "machine", who);
    row["state"] = state;
    row["last_seen_at"] = internal::TimeText(at + 1800);
    row["finished_at"] = TimeOrNull(state == "finished", at + 3600);
    row["summary_comment_id"] = nullptr;
    Tail(row, at, at + 1800, who);
    return row;
  }

  Value Subscription(Dice& dice, Value row, const internal::OffIssuePlan& on) const {
    static constexpr const char* kReasons[] = {"creator", "assignee", "manual", "mentioned"};
    row["account_id"] = plan_.people[0].account_id;
    row["issue_id"] = plan_.IssueId(on.issue);
    // About one row in ten says that the account is not subscribed, so the presence of a row does
    // not mean a subscription.
    row["subscribed"] = dice.Percent(90);
    row["reason"] = kReasons[dice.Below(4)];
    const int64_t at = After(on, dice);
    // Person 0 is the account itself, which makes it the author as well as the subscriber.
    Tail(row, at, at, 0);
    return row;
  }

  Value Reminder(Dice& dice, Value row, const internal::OffIssuePlan& on) const {
    const int64_t at = After(on, dice);
    row["account_id"] = plan_.people[0].account_id;
    row["issue_id"] = plan_.IssueId(on.issue);
    row["remind_at"] = internal::TimeText(at + 7 * 86400);
    row["note"] = dice.Percent(50) ? Value("Look at this again") : Value(nullptr);
    // When the reminder has fired, this time equals remind_at.
    row["fired_at"] = TimeOrNull(dice.Percent(50), at + 7 * 86400);
    Tail(row, at, at, 0);
    return row;
  }

  Value Notification(Dice& dice, Value row, const internal::OffIssuePlan& on) const {
    static constexpr const char* kKinds[] = {"assigned", "mentioned", "commented", "state_changed"};
    const int who = Someone(on, dice);
    const int64_t at = After(on, dice);
    // One roll covers three cases: 0 to 2 is a snooze that ended a day after the notification, 3
    // to 5 one that is still running, and the rest is none.
    const int snooze = dice.Below(100);
    row["account_id"] = plan_.people[0].account_id;
    row["issue_id"] = plan_.IssueId(on.issue);
    row["project_id"] = plan_.projects[plan_.issues[on.issue].project].id;
    row["kind"] = kKinds[dice.Below(4)];
    row["actor"] = PersonRef(who);
    row["read_at"] = TimeOrNull(dice.Percent(60), at + 3600);
    row["archived_at"] = TimeOrNull(dice.Percent(10), at + 7200);
    // A few snoozed until a day long past, a few until one far ahead.
    row["snoozed_until"] = snooze < 3   ? Value(internal::TimeText(at + 86400))
                           : snooze < 6 ? Value("2099-01-01T00:00:00Z")
                                        : Value(nullptr);
    Tail(row, at, at, who);
    return row;
  }

  // The account's preferences, kept in the team organisation.
  base::Status MyRows() {
    // Without this check the walk over each organisation would send the account's one preferences
    // row again.
    if (org_ != internal::kTeamOrg) return {};
    Value order = Value::array();
    // Only team projects pass the test here, so the personal and the guest project are absent from
    // the order.
    for (int p = 0; p < static_cast<int>(plan_.projects.size()); ++p) {
      if (Mine(p)) order.push_back(plan_.projects[p].id);
    }
    Value favorites = Value::array({Value{{"kind", "project"}, {"id", plan_.projects[0].id}}});
    // A tracker with few issues may leave this project without any, and front() on an empty vector
    // is undefined.
    if (!plan_.projects[internal::kLedProject].issues.empty()) {
      favorites.push_back(
          {{"kind", "issue"},
           {"id", plan_.IssueId(plan_.projects[internal::kLedProject].issues.front())}});
    }
    // The row takes the account id as its own id instead of one made with a tag and index.
    Value row = Head(plan_.people[0].account_id);
    row["account_id"] = plan_.people[0].account_id;
    row["favorites"] = std::move(favorites);
    row["project_order"] = std::move(order);
    row["collapsed"] = Value::object();
    Tail(row, 0, 0, 0);
    return Emit(plan_.MyGroup(), "preferences", std::move(row));
  }

  const Plan& plan_;
  const int org_;
  const std::function<base::Status(ServerRow)>& emit_;
};

// Gives -1 for an id that is not in the plan. Groups then lists just the user group, EachRow sends
// nothing and Deleted comes back empty, so an unknown organisation is not an error.
int OrgIndex(const Plan& plan, std::string_view org_id) {
  for (int o = 0; o < static_cast<int>(plan.orgs.size()); ++o) {
    if (plan.orgs[o].id == org_id) return o;
  }
  return -1;
}

}  // namespace

// The whole plan is built here, while rows are made anew on each call of EachRow.
Tracker::Tracker(Scale scale) : plan_(std::make_unique<Plan>(scale)) {}
// Defaulted here, where Plan is a complete type, as the unique_ptr needs in order to delete it.
Tracker::~Tracker() = default;

const Scale& Tracker::scale() const { return plan_->scale; }

// Describes person 0 on the machine of index 0. The ids are the ones that the rows use for the
// same person and machine, so identity and rows speak of one account.
replica::Identity Tracker::Identity() const {
  const internal::PersonPlan& me = plan_->people[0];
  replica::Identity id;
  id.machine_id = Id(plan_->scale.seed, "machine", 0);
  id.machine_name = "ann-laptop";
  id.agent_id = Id(plan_->scale.seed, "agent", 0);
  id.agent_name = "ann-laptop agent";
  id.account_id = me.account_id;
  id.agent_scopes =
      base::json::Marshal(Value(std::vector<std::string>(std::begin(kScopes), std::end(kScopes))))
          .value();
  id.human_id = me.account_id;
  id.human_name = me.name;
  id.human_login = me.login;
  id.personal_org_id = plan_->orgs[internal::kPersonalOrg].id;
  id.login = me.login;
  id.name = me.name;
  id.features = {"memory", "tracker"};
  id.time_zone = "UTC";
  return id;
}

std::vector<replica::Org> Tracker::Orgs() const { return plan_->orgs; }

// The list has to cover the groups that RowMaker sends this organisation's rows to: the user
// group, one per project, and the org group of the team organisation.
std::vector<std::string> Tracker::Groups(std::string_view org_id) const {
  const int org = OrgIndex(*plan_, org_id);
  std::vector<std::string> groups = {plan_->MyGroup()};
  for (int p = 0; p < static_cast<int>(plan_->projects.size()); ++p) {
    if (plan_->projects[p].org == org) groups.push_back(plan_->Group(p));
  }
  if (org == internal::kTeamOrg) groups.push_back("org:" + plan_->orgs[org].id);
  // Project ids are hashes, so the sorted order says nothing about the order of the projects in
  // the plan.
  std::sort(groups.begin(), groups.end());
  return groups;
}

base::Status Tracker::EachRow(std::string_view org_id,
                              const std::function<base::Status(ServerRow)>& fn) const {
  // The rows include those that the server deletes later, so a caller who wants the final state
  // must apply Deleted as well.
  const int org = OrgIndex(*plan_, org_id);
  if (org < 0) return {};
  return RowMaker(*plan_, org, fn).All();
}

std::vector<DeletedRow> Tracker::Deleted(std::string_view org_id) const {
  const Plan& plan = *plan_;
  const int org = OrgIndex(plan, org_id);
  std::vector<DeletedRow> out;
  // The organisation is that of the issue's project, so rows of the other organisations drop out
  // here.
  const auto add = [&](int issue, const char* model, std::string id) {
    const int project = plan.issues[issue].project;
    if (plan.projects[project].org == org) {
      out.push_back({std::string(org_id), plan.Group(project), model, std::move(id)});
    }
  };
  // These deletes leave nothing hanging, as the plan ties comments, links, relations and child
  // issues to live issues only.
  for (int j = 0; j < static_cast<int>(plan.issues.size()); ++j) {
    if (plan.issues[j].doomed) add(j, "issue", plan.IssueId(j));
  }
  for (int k = 0; k < static_cast<int>(plan.comments.size()); ++k) {
    if (plan.comments[k].doomed) add(plan.comments[k].issue, "comment", plan.CommentId(k));
  }
  for (int k = 0; k < static_cast<int>(plan.relations.size()); ++k) {
    if (!plan.relations[k].doomed) continue;
    // One doomed relation takes two deletes, one per direction, each in the group of its own end.
    add(plan.relations[k].from, "issue_relation", Id(plan.scale.seed, "relation", 2 * k));
    add(plan.relations[k].to, "issue_relation", Id(plan.scale.seed, "relation", 2 * k + 1));
  }
  // Links are the only rows in the plan's off-issue lists that are ever doomed. Another such kind
  // would need its own loop here, or LiveRows would count its deleted rows as live.
  for (int k = 0; k < static_cast<int>(plan.links.size()); ++k) {
    if (plan.links[k].doomed)
      add(plan.links[k].issue, "issue_link", Id(plan.scale.seed, "link", k));
  }
  return out;
}

// Makes every row once just to count it, so the cost grows with the tracker. With a scale of 300
// issues, 302 are sent and 2 deleted, which leaves 300 under issue.
std::map<std::string, int64_t> Tracker::LiveRows() const {
  std::map<std::string, int64_t> counts;
  for (const replica::Org& org : plan_->orgs) {
    (void)EachRow(org.id, [&](ServerRow row) -> base::Status {
      // This function does not fail, so the status of the walk can be ignored.
      ++counts[row.model];
      return {};
    });
    // Each deleted row was counted just above, so no count falls below zero.
    for (const DeletedRow& gone : Deleted(org.id)) --counts[gone.model];
  }
  return counts;
}

std::string Tracker::ProjectKey() const { return plan_->projects[internal::kLedProject].key; }

std::string Tracker::IssueKey(int k) const {
  // Counts back from the newest live issue and wraps around. With five issues, 0 gives the last, 4
  // the first, and 7 the same as 2. A negative k would index past the end.
  const std::vector<int>& issues = plan_->projects[internal::kLedProject].issues;
  if (issues.empty()) return "";
  const int n = static_cast<int>(issues.size());
  return plan_->IssueKey(issues[n - 1 - k % n]);
}

}  // namespace kavro::trackgen
