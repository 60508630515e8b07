/*
 * Works out the shape of a generated tracker from a seed and a size: people, organisations and
 * projects from fixed tables, then issues, then the rows that hang off them. The Plan constructor
 * fills its vectors in that order, because later stages pick from what earlier ones left, above
 * all from live_issues. Choices come from a Dice made for one tag and index, so one row's draws do
 * not shift another's. The same seed and number of issues thus give the same plan.
 */
#include "trackgen/internal/plan.h"

#include <algorithm>
#include <iterator>

#include "base/uuid.h"

namespace kavro::trackgen::internal {

namespace {

// A tracker of this many issues has one relation in ten and a comment and a half per issue; of
// every kDoomedEvery rows of a kind that the server deletes, the last is deleted.
constexpr int kIssuesPerRelation = 10;
// For 50,000 issues WithDoomed makes 50,000 + 50,000 / 150 = 50,333 slots; each 151st, 333 in all,
// is doomed, which leaves 50,000.
constexpr int kDoomedIssuesEvery = 151;
constexpr int kDoomedCommentsEvery = 101;
constexpr int kDoomedRelationsEvery = 21;
constexpr int kDoomedLinksEvery = 31;

constexpr const char* kPeople[][2] = {
    {"ann", "Ann Lee"},         {"boris", "Boris Petrov"}, {"chen", "Chen Wei"},
    {"dana", "Dana Cohen"},     {"erik", "Erik Nilsson"},  {"fatima", "Fatima Khan"},
    {"gosha", "Георгий Орлов"}, {"hana", "Hana Sato"},     {"ivan", "Ivan Smirnov"},
    {"jules", "Jules Martin"},  {"kofi", "Kofi Mensah"},   {"lena", "Лена Волкова"},
    {"mario", "Mario Rossi"},   {"nina", "Nina Berg"},     {"omar", "Omar Haddad"},
    {"priya", "Priya Nair"},    {"quinn", "Quinn Taylor"}, {"rosa", "Rosa Diaz"},
    {"sven", "Sven Larsen"},    {"tara", "Tara Singh"},    {"uwe", "Uwe Becker"},
    {"vera", "Vera Novak"},     {"wen", "Wen Zhao"},       {"yusuf", "Yusuf Demir"},
};
constexpr int kPeopleCount = static_cast<int>(std::size(kPeople));

// The weights in the table below must add up to 100: the issue loop walks them with a roll of 0 to
// 99 and would run past the last project if they fell short.
struct ProjectShape {
  int org;
  const char* key;
  const char* slug;
  const char* name;
  bool big;
  bool archived;
  int weight;
};
// Two large projects of the team, a few small ones, and the guest organisation's project under
// the key of one of the team's.
constexpr ProjectShape kProjects[] = {
    {kTeamOrg, "WEB", "web-app", "Web App", true, false, 44},
    {kTeamOrg, "API", "backend", "Backend", true, false, 44},
    {kTeamOrg, "DOC", "docs", "Docs", false, false, 5},
    {kTeamOrg, "OPS", "infra", "Infrastructure", false, true, 3},
    {kGuestOrg, "WEB", "website", "Website", false, false, 3},
    {kPersonalOrg, "ME", "personal", "Personal", false, false, 1},
};

// The number of things of which every `every`-th is doomed, so that `live` of them stay.
int WithDoomed(int live, int every) { return live + live / (every - 1); }
// At the rates used here index 0 is not doomed and no two doomed indexes touch, so the index
// before a doomed one is live. The reactions rely on that.
bool Doomed(int index, int every) { return (index + 1) % every == 0; }

}  // namespace

// The tag is hashed and the seed and index are multiplied by large odd constants, so that
// neighbouring rows start from states far apart.
Dice::Dice(uint64_t seed, std::string_view tag, uint64_t index) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a of the tag
  for (unsigned char ch : tag) h = (h ^ ch) * 1099511628211ull;
  state_ = seed * 0x9e3779b97f4a7c15ull ^ h ^ (index * 0xbf58476d1ce4e5b9ull);
}

uint64_t Dice::Next() {
  // splitmix64
  uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// A bound that is not positive returns without a draw, so the dice's later numbers stay the same.
int Dice::Below(int n) { return n > 0 ? static_cast<int>(Next() % static_cast<uint64_t>(n)) : 0; }

// For seed 1, tag issue and index 7 the hashed name is 1/issue/7. Rows refer to an issue or
// comment by calling this again with the same three parts, so the plan stores no ids for them.
std::string Id(uint64_t seed, std::string_view tag, uint64_t index) {
  return base::uuid::NewV5(
      base::uuid::kNamespaceOID,
      std::to_string(seed) + "/" + std::string(tag) + "/" + std::to_string(index));
}

Plan::Plan(Scale s) : scale(s) {
  const uint64_t seed = scale.seed;
  for (int p = 0; p < kPeopleCount; ++p) {
    people.push_back({Id(seed, "person", p), kPeople[p][0], kPeople[p][1]});
  }
  orgs = {{Id(seed, "org", 0), "ann", "Ann Lee", "personal", "owner", false},
          {Id(seed, "org", 1), "acme", "Acme", "team", "member", false},
          {Id(seed, "org", 2), "beta", "Beta Partners", "team", "member", true}};

  for (const ProjectShape& shape : kProjects) {
    const int p = static_cast<int>(projects.size());
    ProjectPlan project{.org = shape.org,
                        .id = Id(seed, "project", p),
                        .key = shape.key,
                        .slug = shape.slug,
                        .name = shape.name,
                        .big = shape.big,
                        .archived = shape.archived,
                        .weight = shape.weight,
                        .labels = shape.big ? 14 : 3,
                        .milestones = shape.big ? 8 : 2};
    // The machine's account is in every project of its organisations but the guest one.
    const int others = shape.big ? 13 : 3;
    if (shape.org != kGuestOrg) project.members.push_back(0);
    // Takes a run of neighbours from the table, five further on for each project, wrapping past
    // person 0. Project 1 gets people 6 to 18. At most 13 of the 23 are taken, so nobody comes
    // twice.
    for (int i = 0; i < others; ++i)
      project.members.push_back(1 + (p * 5 + i) % (kPeopleCount - 1));
    if (p == kLedProject) std::swap(project.members[0], project.members[1]);
    projects.push_back(std::move(project));
  }

  org_issues.resize(orgs.size());
  const int slots = WithDoomed(scale.issues, kDoomedIssuesEvery);
  for (int j = 0; j < slots; ++j) {
    Dice dice(seed, "issue-plan", j);
    IssuePlan issue;
    // The loop below walks the weights until the roll fits. A roll of 90 loses 44 twice, and the 2
    // that is left is below 5, which gives project 2.
    int roll = dice.Below(100);
    while (roll >= projects[issue.project].weight) roll -= projects[issue.project++].weight;
    ProjectPlan& project = projects[issue.project];
    issue.doomed = Doomed(j, kDoomedIssuesEvery);
    // An even spread over kSpan with up to an hour of jitter, so neighbours can swap in time when
    // the even gap is shorter than that.
    issue.created = static_cast<int64_t>(j) * kSpan / slots + dice.Below(3600);
    // Parents and mentions are picked from live issues already made, so they form no cycle and do
    // not point at a deleted issue.
    if (!issue.doomed && !project.issues.empty()) {
      const int earlier = static_cast<int>(project.issues.size());
      if (dice.Percent(12)) issue.parent = project.issues[dice.Below(earlier)];
      if (dice.Percent(5)) issue.mentions = project.issues[dice.Below(earlier)];
    }
    issues.push_back(std::move(issue));
    // Only live issues enter these lists, and everything below picks from them, so a deleted issue
    // leaves no comment, link or relation behind.
    if (!issues.back().doomed) {
      project.issues.push_back(j);
      org_issues[project.org].push_back(j);
      live_issues.push_back(j);
    }
  }
  // Numbers run per project in the order the issues were made, the deleted ones' included.
  std::vector<int> numbers(projects.size(), 0);
  for (IssuePlan& issue : issues) issue.number = ++numbers[issue.project];

  const int live = static_cast<int>(live_issues.size());
  // Without a live issue the picks below would index an empty vector; the later lists stay empty
  // instead.
  if (live == 0) return;
  const auto any_issue = [&](Dice& dice) { return live_issues[dice.Below(live)]; };

  const int comment_count = WithDoomed(scale.issues * 3 / 2, kDoomedCommentsEvery);
  for (int k = 0; k < comment_count; ++k) {
    Dice dice(seed, "comment-plan", k);
    CommentPlan comment{.issue = any_issue(dice), .doomed = Doomed(k, kDoomedCommentsEvery)};
    IssuePlan& issue = issues[comment.issue];
    comment.created = issue.created + 600 + dice.Below(30 * 24 * 3600);
    // A reply goes to the issue's first comment, which is itself no reply, so threads are one
    // level deep.
    if (!issue.comments.empty() && dice.Percent(25)) comment.reply_to = issue.comments.front();
    issue.comments.push_back(k);
    comments.push_back(comment);
  }

  const int relation_count = WithDoomed(scale.issues / kIssuesPerRelation, kDoomedRelationsEvery);
  // Relations join two issues of one organisation, most of them of one project.
  const auto pick = [&](Dice& dice, const std::vector<int>& among) {
    return among[dice.Below(static_cast<int>(among.size()))];
  };
  for (int k = 0; k < relation_count; ++k) {
    Dice dice(seed, "relation-plan", k);
    RelationPlan relation{.from = -1, .doomed = Doomed(k, kDoomedRelationsEvery)};
    // Draws again when the issue has no possible partner in its organisation, and gives up after
    // 1,000 draws.
    for (int tries = 0; tries < 1000 && relation.from < 0; ++tries) {
      const int from = any_issue(dice);
      const std::vector<int>& same = projects[issues[from].project].issues;
      const std::vector<int>& org = org_issues[projects[issues[from].project].org];
      const std::vector<int>& among = same.size() > 1 && dice.Percent(80) ? same : org;
      if (among.size() < 2) continue;
      // The chosen list holds the first issue too, so partners are drawn until one differs; the
      // size check above makes sure that there is one.
      relation.from = from;
      do relation.to = pick(dice, among);
      while (relation.to == from);
    }
    if (relation.from < 0) break;
    const int type = dice.Below(100);
    relation.type = type < 50 ? 0 : type < 85 ? 1 : 2;
    relations.push_back(relation);
  }

  // With doomed_every at 0, no row of the kind is deleted.
  const auto off_issues = [&](std::string_view tag, int count, int doomed_every) {
    std::vector<OffIssuePlan> out;
    for (int k = 0; k < count; ++k) {
      Dice dice(seed, tag, k);
      out.push_back(
          {.issue = any_issue(dice), .doomed = doomed_every > 0 && Doomed(k, doomed_every)});
    }
    return out;
  };
  links =
      off_issues("link-plan", WithDoomed(scale.issues / 8, kDoomedLinksEvery), kDoomedLinksEvery);
  attachments = off_issues("attachment-plan", scale.issues / 20, 0);
  for (OffIssuePlan& a : attachments) {
    // The roll is keyed by the issue and not by the attachment, so the attachments of one issue
    // all go the same way. A doomed comment is passed over, as the attachment would point at a
    // deleted row.
    const std::vector<int>& on = issues[a.issue].comments;
    if (!on.empty() && !comments[on.front()].doomed &&
        Dice(seed, "attachment-on", a.issue).Percent(30)) {
      a.comment = on.front();
    }
  }
  // The doomed comments are counted too; the loop steps back from them.
  const int live_comments = static_cast<int>(comments.size());
  for (int k = 0; k < scale.issues * 3 / 8 && live_comments > 0; ++k) {
    Dice dice(seed, "reaction-plan", k);
    int comment = dice.Below(live_comments);
    // The first doomed index is 100, so one step back gives a live comment and not a negative
    // index.
    if (comments[comment].doomed) --comment;
    reactions.push_back({.issue = comments[comment].issue, .comment = comment});
  }
  for (OffIssuePlan& r : off_issues("issue-reaction-plan", scale.issues / 20, 0))
    reactions.push_back(r);
  activity = off_issues("activity-plan", scale.issues / 4, 0);
  sessions = off_issues("session-plan", scale.issues / 40, 0);
  notifications = off_issues("notification-plan", scale.issues / 10, 0);
  // One subscription and one reminder of the account per issue at most: a stride of the live ones.
  const auto strided = [&](std::string_view tag, int every) {
    // Each window of live issues yields one, so no issue comes twice. With 50 live issues and a
    // stride of 8, k runs from 0 to 5 and the last two issues are out of reach.
    std::vector<OffIssuePlan> out;
    for (int k = 0; (k + 1) * every <= live; ++k) {
      out.push_back({.issue = live_issues[k * every + Dice(seed, tag, k).Below(every)]});
    }
    return out;
  };
  subscriptions = strided("subscription-plan", 8);
  reminders = strided("reminder-plan", 200);
}

}  // namespace kavro::trackgen::internal
