// Generated trackers of a real team's size, for tests and benchmarks: an account in a personal and
// two team organisations, two large projects and a few small ones (one archived, one in each of two
// organisations under the same key), each with workflow states, labels in groups, milestones,
// members and saved views; issues with about 1.5 comments each, one relation per ten issues,
// sub-issues, links, attachments, reactions, activity, work sessions, and the account's
// subscriptions, reminders, notifications and preferences. Some rows are archived, some comments
// deleted softly, and some rows of every kind the server deletes after it sent them. Optionally,
// local writes of the agent and of the person wait in the queue over the server's rows. The same
// scale always makes the same rows.
//
// The rows reach a replica the way the sync engine stores them (BuildReplica), or a fake server
// that a signed-in daemon's first sync fetches them from (Preload).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/json.h"
#include "replica/account.h"
#include "replica/identity.h"
#include "replica/outbox.h"

namespace kavro::replica {
class Store;
}
namespace kavro::fakeserver {
class Server;
}

namespace kavro::trackgen {

namespace internal {
struct Plan;
}

struct Scale {
  // The live issues; the server sent a few more that it deleted since.
  int issues = 1000;
  uint64_t seed = 1;
  // Local writes queued over the server's rows: issue, comment, relation and link inserts, issue
  // updates, archives and comment deletes of the agent, and the person's saved views and read
  // notifications.
  int pending_writes = 0;
};

// A row as the server sends it.
struct ServerRow {
  std::string org_id;
  std::string group;
  std::string model;
  base::json::Value row;
};

// A row the server deleted after it sent it.
struct DeletedRow {
  std::string org_id;
  std::string group;
  std::string model;
  std::string id;
};

class Tracker {
 public:
  explicit Tracker(Scale scale);
  ~Tracker();
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  const Scale& scale() const;
  // Who the machine's agent is signed in as, as the sync stores it, and the person of the app is
  // the same account.
  replica::Identity Identity() const;
  // The account's organisations, the personal one first.
  std::vector<replica::Org> Orgs() const;
  // The sync groups of the organisation that the account receives.
  std::vector<std::string> Groups(std::string_view org_id) const;
  // Calls fn with every row the server sent of the organisation, the deleted ones included:
  // projects and what belongs to them first, then issues, then the rows that hang off issues and
  // the account's own rows. Stops at fn's first error and returns it.
  base::Status EachRow(std::string_view org_id,
                       const std::function<base::Status(ServerRow)>& fn) const;
  // The rows the server deleted after it sent them, of the organisation.
  std::vector<DeletedRow> Deleted(std::string_view org_id) const;
  // The local writes, in the order they are queued.
  std::vector<replica::NewMutation> PendingWrites() const;
  // How many live rows of each tracker model the server holds (the pending writes not counted).
  std::map<std::string, int64_t> LiveRows() const;

  // For callers that need references: the key of the big project whose key no other project
  // has, and the key of one of its live issues, a different one for each k.
  std::string ProjectKey() const;
  std::string IssueKey(int k) const;

 private:
  std::unique_ptr<internal::Plan> plan_;
};

// BuildReplica stores the tracker in the replica as the sync engine stores what a server sends:
// the identity and organisations, then per organisation the agent's first bootstrap (its rows
// kept part by part, then moved in), a delta page of the server's deletes, and last the pending
// writes through the outbox. The replica should hold no tracker of its own.
base::Status BuildReplica(const base::Cancel& c, replica::Store& store, const Tracker& tracker);

// Preload gives a fake server the tracker: GET /v1/me answers the account (scopes of the memory
// and the tracker, the tracker feature), and each organisation's sync log holds the rows as
// inserts followed by the deletes, so that the first sync of a signed-in daemon takes the same
// replica BuildReplica makes, without the pending writes.
void Preload(fakeserver::Server& fake, const Tracker& tracker);

}  // namespace kavro::trackgen
