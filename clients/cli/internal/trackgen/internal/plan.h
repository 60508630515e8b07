// The plan of a generated tracker: who belongs to it, which project every issue is in, which issue
// every comment, relation and other row hangs off, and which of them the server deleted. Plain
// numbers only: rows are made from it one at a time, so that the plan of 50,000 issues stays
// small.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "replica/account.h"
#include "trackgen/trackgen.h"

namespace kavro::trackgen::internal {

// Dice is a small deterministic random source: the same seed, tag and index always roll the same
// numbers, so that every row can be made on its own.
class Dice {
 public:
  Dice(uint64_t seed, std::string_view tag, uint64_t index);
  uint64_t Next();
  // A number in [0, n); 0 when n is not positive.
  int Below(int n);
  // True with the chance of `percent` in a hundred.
  bool Percent(int percent) { return Below(100) < percent; }

 private:
  uint64_t state_;
};

// Id is the row id of the tag's index-th thing: a version 5 UUID of the seed, tag and index.
std::string Id(uint64_t seed, std::string_view tag, uint64_t index);

struct PersonPlan {
  std::string account_id;
  std::string login;
  std::string name;
};

// The account's organisations: its own, its team's, and one where it is a guest.
inline constexpr int kPersonalOrg = 0;
inline constexpr int kTeamOrg = 1;
inline constexpr int kGuestOrg = 2;

// The workflow states every project has, in the order of the category ranks.
struct StatePlan {
  const char* name;
  const char* category;
  int position;
  bool is_default;
  const char* color;
};
inline constexpr StatePlan kStates[] = {
    {"Triage", "triage", 0, false, "#fc7840"},     {"Backlog", "backlog", 0, false, "#bec2c8"},
    {"Todo", "unstarted", 0, true, "#e2e2e2"},     {"In Progress", "started", 0, false, "#f2c94c"},
    {"In Review", "started", 1, false, "#0f783c"}, {"Done", "completed", 0, false, "#5e6ad2"},
    {"Canceled", "canceled", 0, false, "#95a2b3"},
};
inline constexpr int kStateCount = 7;
inline constexpr int kDoneState = 5;

// The big project whose key no other project has, which the account leads.
inline constexpr int kLedProject = 1;

struct ProjectPlan {
  int org = 0;
  std::string id;
  std::string key;
  std::string slug;
  std::string name;
  bool big = false;
  bool archived = false;
  int weight = 0;            // of the issues, in a hundred
  std::vector<int> members;  // people, the lead first
  std::vector<int> issues;   // live issues, in the order made
  int labels = 0;            // label rows: groups and their labels first
  int milestones = 0;
};

struct IssuePlan {
  int project = 0;
  int number = 0;
  bool doomed = false;  // deleted by the server after it was sent
  int parent = -1;      // an earlier live issue of the project
  int mentions = -1;    // an earlier live issue of the project that the description names
  int64_t created = 0;  // seconds after kEpoch
  std::vector<int> comments;
};

struct CommentPlan {
  int issue = 0;
  int reply_to = -1;  // an earlier comment of the issue
  bool doomed = false;
  int64_t created = 0;
};

// An issue relation: two rows, each pointing at the other through inverse_id.
struct RelationPlan {
  int from = 0;
  int to = 0;
  int type = 0;  // into kRelationTypes
  bool doomed = false;
};
inline constexpr const char* kRelationTypes[][2] = {
    {"blocks", "blocked_by"}, {"relates", "relates"}, {"duplicates", "duplicated_by"}};

// A row that hangs off an issue (a link, an attachment, a reaction, ...).
struct OffIssuePlan {
  int issue = 0;
  int comment = -1;  // the comment it belongs to, for attachments and reactions
  bool doomed = false;
};

// 2024-01-01T00:00:00Z: the tracker's history starts there and spans two years.
inline constexpr int64_t kEpoch = 1704067200;
inline constexpr int64_t kSpan = 2 * 365 * 24 * 3600;

struct Plan {
  Scale scale;
  std::vector<PersonPlan> people;  // people[0] is the machine's account
  std::vector<replica::Org> orgs;  // by kPersonalOrg, kTeamOrg, kGuestOrg
  std::vector<ProjectPlan> projects;
  std::vector<IssuePlan> issues;
  std::vector<int> live_issues;
  std::vector<std::vector<int>> org_issues;  // the live issues of each organisation
  std::vector<CommentPlan> comments;
  std::vector<RelationPlan> relations;
  std::vector<OffIssuePlan> links, attachments, reactions, activity, sessions, subscriptions,
      reminders, notifications;

  explicit Plan(Scale scale);

  const replica::Org& OrgOfIssue(int issue) const {
    return orgs[projects[issues[issue].project].org];
  }
  std::string Group(int project) const { return "project:" + projects[project].id; }
  std::string MyGroup() const { return "user:" + people[0].account_id; }
  std::string IssueId(int issue) const { return Id(scale.seed, "issue", issue); }
  std::string IssueKey(int issue) const {
    return projects[issues[issue].project].key + "-" + std::to_string(issues[issue].number);
  }
  std::string CommentId(int comment) const { return Id(scale.seed, "comment", comment); }
  std::string StateId(int project, int state) const {
    return Id(scale.seed, "state", project * kStateCount + state);
  }
  std::string LabelId(int project, int label) const {
    return Id(scale.seed, "label", project * 100 + label);
  }
  std::string MilestoneId(int project, int milestone) const {
    return Id(scale.seed, "milestone", project * 100 + milestone);
  }
};

}  // namespace kavro::trackgen::internal
