// The local writes of a generated tracker: what an agent's tools and the person's app queue while
// the server has not taken them yet.
#include "trackgen/internal/plan.h"
#include "trackgen/internal/text.h"
#include "trackgen/trackgen.h"

namespace kavro::trackgen {

using base::json::Value;
using internal::Dice;
using internal::Id;

namespace {

// The kind of write k is k % kWriteKinds, so kinds come round in a fixed order. Kind 4 relies on
// this: the write four places before it is of kind 0. A new kind needs this number raised and a
// case before the default.
constexpr int kWriteKinds = 10;

// Turns a number k into one write, keeping nothing between calls. It holds the plan by reference,
// so it must not outlive it.
class WriteMaker {
 public:
  explicit WriteMaker(const internal::Plan& plan) : plan_(plan) {}

  replica::NewMutation Make(int k) const {
    // Each write has dice of its own, from the seed and k, so what one write draws does not shift
    // the draws of the next.
    Dice dice(plan_.scale.seed, "pending", k);
    // Needs at least one live issue, also for the kinds that do not use the issue; PendingWrites
    // sees to that.
    const int issue = plan_.live_issues[dice.Below(static_cast<int>(plan_.live_issues.size()))];
    const int project = plan_.issues[issue].project;
    replica::NewMutation m{.principal = std::string(replica::kAgent),
                           .org_id = plan_.OrgOfIssue(issue).id,
                           .model = "issue",
                           .op = "update",
                           .id = plan_.IssueId(issue),
                           .via = "mcp"};
    // Where a kind has nothing to write to in a small tracker, the issue is renamed instead.
    const auto rename = [&] {
      // Sets only the data and relies on the model, op and id that m started with. A case must
      // therefore fall back to it before it changes any of them.
      m.data = Value{{"title", "Renamed " + internal::Title(dice)}, {"priority", 1}};
      return m;
    };
    switch (k % kWriteKinds) {
      case 0:  // a new issue in the first big project
        // The drawn issue may be of another organisation, so org_id is set again to that of the
        // project the new issue goes into.
        m.org_id = plan_.orgs[plan_.projects[0].org].id;
        m.op = "insert";
        m.id = Id(plan_.scale.seed, "pending-issue", k);
        m.data = Value{{"project_id", plan_.projects[0].id},
                       {"title", "Queued " + internal::Title(dice)},
                       {"description", internal::Description(dice, "")},
                       {"priority", 2},
                       {"label_ids", Value::array({plan_.LabelId(0, 1)})}};
        break;
      case 1:
        return rename();
      case 2:
        m.data = Value{{"state_id", plan_.StateId(project, internal::kDoneState)}};
        break;
      case 3:
        m.model = "comment";
        m.op = "insert";
        m.id = Id(plan_.scale.seed, "pending-comment", k);
        m.data = Value{{"issue_id", plan_.IssueId(issue)}, {"body", internal::CommentBody(dice)}};
        break;
      case 4:  // on the issue that the write of kind 0 before it queued
        m.org_id = plan_.orgs[plan_.projects[0].org].id;
        m.model = "comment";
        m.op = "insert";
        m.id = Id(plan_.scale.seed, "pending-comment", k);
        // The id is worked out again, not looked up: write 14 comments on the issue of write 10,
        // which is queued earlier. The organisation has to be that of project 0 for the same
        // reason.
        m.data = Value{{"issue_id", Id(plan_.scale.seed, "pending-issue", k - 4)},
                       {"body", internal::CommentBody(dice)}};
        break;
      case 5: {
        const std::vector<int>& same = plan_.projects[project].issues;
        const int other = same[dice.Below(static_cast<int>(same.size()))];
        // The draw is from the issues of the same project and may hit the issue itself, which
        // cannot block itself.
        if (other == issue) return rename();
        m.model = "issue_relation";
        m.op = "insert";
        m.id = Id(plan_.scale.seed, "pending-relation", k);
        m.data = Value{{"issue_id", plan_.IssueId(issue)},
                       {"related_issue_id", plan_.IssueId(other)},
                       {"type", "blocks"},
                       {"inverse_id", Id(plan_.scale.seed, "pending-relation-inverse", k)}};
        break;
      }
      case 6:
        m.op = "archive";
        break;
      case 7: {
        const std::vector<int>& comments = plan_.issues[issue].comments;
        // Only the first comment of the issue is considered; if it is marked doomed, the write
        // becomes a rename even if the issue has others.
        if (comments.empty() || plan_.comments[comments.front()].doomed) return rename();
        m.model = "comment";
        m.op = "delete";
        m.id = plan_.CommentId(comments.front());
        break;
      }
      case 8: {  // the person reads a notification in the app
        if (plan_.notifications.empty()) return rename();
        const int n = dice.Below(static_cast<int>(plan_.notifications.size()));
        // The whole mutation is replaced, so nothing of the agent's defaults stays: the principal
        // is the person and the organisation is that of the notification's issue, not of the issue
        // drawn above.
        m = {.principal = std::string(replica::kHuman),
             .org_id = plan_.OrgOfIssue(plan_.notifications[n].issue).id,
             .model = "notification",
             .op = "update",
             .id = Id(plan_.scale.seed, "notification", n),
             .data = Value{{"read_at", internal::TimeText(internal::kSpan)}},
             .via = "web"};
        break;
      }
      default:  // the person saves a view of the project the account leads
        m = {.principal = std::string(replica::kHuman),
             .org_id = plan_.orgs[plan_.projects[internal::kLedProject].org].id,
             .model = "saved_view",
             .op = "insert",
             .id = Id(plan_.scale.seed, "pending-view", k),
             .data = Value{{"owner_account_id", plan_.people[0].account_id},
                           {"project_id", plan_.projects[internal::kLedProject].id},
                           {"name", "Queued view " + std::to_string(k)},
                           {"filter", "is:open priority:high"},
                           {"position", 5}},
             .via = "web"};
        break;
    }
    return m;
  }

 private:
  const internal::Plan& plan_;
};

}  // namespace

std::vector<replica::NewMutation> Tracker::PendingWrites() const {
  std::vector<replica::NewMutation> writes;
  // Make draws a live issue before it looks at the kind, so without one there are no writes at
  // all, whatever pending_writes asks for.
  if (plan_->live_issues.empty()) return writes;
  const WriteMaker maker(*plan_);
  for (int k = 0; k < plan_->scale.pending_writes; ++k) writes.push_back(maker.Make(k));
  return writes;
}

}  // namespace kavro::trackgen
