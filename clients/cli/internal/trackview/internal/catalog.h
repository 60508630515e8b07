// The index of tracker rows that a store keeps for every request of the tracker views: what lists,
// filters, orders and searches read of each issue, comment, relation, subscription and work
// session, so that a request reads the whole rows of only what it shows, and each notification
// with its text, for the inbox that shows them all. Sync brings it up to
// date from the replica's log of changes, which every process writing the file fills.
//
// Entries are immutable and handed out by shared_ptr: a request keeps what it was given, however
// the index changes after. Lock order: sync_mu_, then mu_. Only sync_mu_ is held across reads of
// the replica (syncers wait on it, one at a time); readers hold mu_ shared only to copy entries
// out, and a sync holds it alone only to lay in the rows it has read.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/json.h"
#include "replica/store.h"
#include "trackview/trackview.h"

namespace kavro::trackview::internal {

// An issue_relation row.
struct Relation {
  std::string related_issue_id;
  std::string type;
  base::json::Value row;
};

// A row of a model that every request reads whole (projects, their members, workflow states,
// labels, milestones, saved views): its object read once for every request.
struct WholeRow {
  std::string org_id;
  std::string id;
  std::string group;
  base::json::Value row;
};

// What a subscription row says of whose it is.
struct Subscription {
  std::string_view account_id;
  bool subscribed = false;
};

// What a work_session row says of its moment and state.
struct WorkSession {
  std::string created_at;
  std::string_view state;
};

// The fold of a comment's body, for searches.
struct CommentText {
  std::string_view issue_id;
  std::string folded_body;
};

// The models whose rows every request reads whole.
inline constexpr std::string_view kReadWhole[] = {"project", "project_member", "workflow_state",
                                                  "label",   "milestone",      "saved_view"};

class Catalog {
 public:
  // The store's index, made (empty) by the first caller.
  static std::shared_ptr<Catalog> Of(replica::Store& store);

  // Brings the index up to date with what the replica holds: the rows of the changes logged since
  // the last sync, or every row the first time and whenever the log no longer holds them all.
  // On an error the index stays as it was.
  base::Status Sync(const base::Cancel& c, replica::Store& store);

  // The issue with the id; none when there is none.
  std::shared_ptr<const IssueFacts> Issue(std::string_view id) const;
  // Every issue, each project's together, in no particular order otherwise.
  std::vector<std::shared_ptr<const IssueFacts>> Issues() const;
  // Hands the same issues to visit one by one, the index held for reading meanwhile: for a pass
  // over them all that keeps few. visit must not call the index.
  void VisitIssues(
      const std::function<void(const std::shared_ptr<const IssueFacts>&)>& visit) const;
  // The issues whose project_id is the project's, in replica order.
  std::vector<std::shared_ptr<const IssueFacts>> IssuesOf(std::string_view project_id) const;
  // Hands the same issues to visit one by one, the index held for reading meanwhile: for a pass
  // over them all that keeps few. visit must not call the index.
  void VisitIssuesOf(
      std::string_view project_id,
      const std::function<void(const std::shared_ptr<const IssueFacts>&)>& visit) const;
  // The issues whose parent_id is the issue's, in no particular order.
  std::vector<std::shared_ptr<const IssueFacts>> Children(std::string_view issue_id) const;
  // The issues whose mentioned_issue_ids name the issue, in no particular order.
  std::vector<std::shared_ptr<const IssueFacts>> Mentioning(std::string_view issue_id) const;
  // The issues whose key equals the text under Unicode simple case folding, in no particular
  // order.
  std::vector<std::shared_ptr<const IssueFacts>> WithKey(std::string_view key) const;

  // The rows of the issue (text member issue_id), in replica order.
  std::vector<std::shared_ptr<const Relation>> RelationsOf(std::string_view issue_id) const;
  std::vector<std::shared_ptr<const Subscription>> SubscriptionsOf(std::string_view issue_id) const;
  std::vector<std::shared_ptr<const WorkSession>> WorkOf(std::string_view issue_id) const;
  // Hands every comment's text to visit, each issue's in replica order, the issues in no
  // particular order, the index held for reading meanwhile. visit must not call the index.
  void VisitComments(const std::function<void(const CommentText&)>& visit) const;
  // Every notification, in replica order.
  std::vector<std::shared_ptr<const NotificationFacts>> Notifications() const;
  // Every row of a model read whole (kReadWhole), in replica order; none for another model.
  std::vector<std::shared_ptr<const WholeRow>> Rows(std::string_view model) const;

  using ByID = std::map<std::string_view, std::shared_ptr<const IssueFacts>>;
  // The row kinds the index holds, filed by their issue and place.
  template <class T>
  using PerIssue =
      std::unordered_map<std::string_view, std::map<int64_t, std::shared_ptr<const T>>>;

  // The index's entries; a sync that reads every row builds new ones beside the old. The keys
  // are views of the texts kept (Keep) or of the ids of the entries filed under them.
  struct Contents {
    std::unordered_map<std::string_view, std::shared_ptr<const IssueFacts>> issues;  // by id
    std::unordered_map<std::string_view, std::map<int64_t, std::shared_ptr<const IssueFacts>>>
        by_project;                                       // by place
    std::unordered_map<std::string_view, ByID> children;  // by parent
    std::unordered_map<std::string_view, ByID> mentions;  // by the issue named
    // Issues by their key in ASCII lower case; keys with other characters apart.
    std::unordered_map<std::string, ByID> ascii_keys;
    ByID other_keys;
    PerIssue<Relation> relations;
    PerIssue<Subscription> subscriptions;
    PerIssue<WorkSession> work;
    PerIssue<CommentText> comments;
    // Notifications belong to no issue: all of them are filed under "".
    PerIssue<NotificationFacts> notifications;
    // The rows of the models read whole, filed under their model.
    PerIssue<WholeRow> whole;
    // Where each row of a per-issue kind is filed, by its key (Filing): its issue and place.
    std::unordered_map<std::string, std::pair<std::string_view, int64_t>> filed;
  };

  // The text kept once for the index's life; a sync's own (sync_mu_ held).
  std::string_view Keep(std::string_view text);
  // The value kept once for the index's life, as Keep keeps texts.
  const base::json::Value& KeepValue(const base::json::Value& value);

 private:
  base::Status Rebuild(const base::Cancel& c, replica::Store& store, int64_t last);

  std::mutex sync_mu_;  // one sync at a time; guards seq_, kept_ and kept_values_
  int64_t seq_ = -1;    // the log's place the entries reflect; -1: none read yet
  // Texts that many entries share, kept once; never dropped, so that views of them stay valid.
  std::unordered_set<std::string> kept_;
  std::unordered_map<std::string, base::json::Value> kept_values_;  // by their text
  mutable std::shared_mutex mu_;                                    // guards contents_
  Contents contents_;
};

}  // namespace kavro::trackview::internal
