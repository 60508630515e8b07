// One write transaction of the replica (Store::Update): the handle through which a caller's
// function changes the replica. Rows it marks dirty are recomputed before the commit; the change
// items, resets and touched queue entries it collects are published after the commit.
// A Tx lives only while its function runs and belongs to that thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/json.h"
#include "base/sqlite.h"
#include "replica/bus.h"
#include "replica/identity.h"

namespace kavro::replica {

class Store;

// A row of the replica: organisation, model and id.
struct Target {
  std::string org;
  std::string model;
  std::string id;

  auto operator<=>(const Target&) const = default;
};

// A row's sync group and whether it holds server data.
struct RowGroupInfo {
  std::string group;
  bool has_data = false;
};

class Tx {
 public:
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  // --- Operations of the sync engine ---

  // Stores the server's version of a row (its id is the object's text member "id") and marks it
  // dirty. Fails with "row without id" when the object has no text id.
  base::Status PutServerRow(std::string_view principal, std::string_view org_id,
                            std::string_view group, std::string_view model,
                            const base::json::Value& object, int64_t sync_id);
  // Drops the server data of a row and marks it dirty.
  base::Status DeleteServerRow(std::string_view org_id, std::string_view model,
                               std::string_view id);
  // The row's group and whether it has server data; an unknown row gives an empty group.
  base::Result<RowGroupInfo> RowGroup(std::string_view org_id, std::string_view model,
                                      std::string_view id);
  // Drops the server data of a group's rows and forgets the group and its floors.
  base::Status PurgeGroup(std::string_view principal, std::string_view org_id,
                          std::string_view group);
  // Drops the server data of a model's rows of a participant in an organisation.
  base::Status PurgeModel(std::string_view principal, std::string_view org_id,
                          std::string_view model);
  // Drops everything synced of a participant in an organisation: server data, sync state,
  // groups, floors and access levels to the organisation's spaces.
  base::Status PurgeOrg(std::string_view principal, std::string_view org_id);
  // Removes the organisation from the list.
  base::Status DropOrg(std::string_view org_id);
  // Deletes the participant's finished queue entries of the organisation, but keeps rejections
  // for membership reasons.
  base::Status ForgetOrgQueue(std::string_view principal, std::string_view org_id);
  // Rejects the participant's pending and stuck entries of the organisation with the problem
  // document; entries being sent are left to their batch.
  base::Status RejectUnsentOfOrg(std::string_view principal, std::string_view org_id,
                                 std::string_view problem);
  // Stores the cursor with the current time and drops the floors it covers.
  base::Status SetCursor(std::string_view principal, std::string_view org_id, int64_t cursor);
  // Stores the schema hash of each model.
  base::Status SetSchemaHashes(std::string_view principal, std::string_view org_id,
                               const std::map<std::string, std::string>& hashes);
  // Raises a floor; a lower floor than the stored one changes nothing.
  base::Status SetFloor(std::string_view principal, std::string_view org_id, std::string_view group,
                        std::string_view model, int64_t floor);
  base::Status AddGroup(std::string_view principal, std::string_view org_id,
                        std::string_view group);
  // Queues a "reset" event for after the commit; an empty org_id means every organisation.
  void Reset(std::string_view org_id, std::string_view reason);
  // Stores a participant's access level to a memory space; a change queues one "access_changed"
  // reset per organisation.
  base::Status SetAccess(std::string_view principal, std::string_view space_id,
                         std::string_view access);

 private:
  // Package-internal: the rest of the replica's .cpp files reach the transaction through Store
  // (a friend) and through Tx's own private members, declared here as they are added.
  friend class Store;
  Tx(Store& s, base::sqlite::Tx& tx, base::Cancel c) : s_(s), tx_(tx), c_(std::move(c)) {}

  // Statements of this transaction, with its token.
  base::Result<base::sqlite::ExecResult> exec(std::string_view sql,
                                              const base::sqlite::Args& args = {});
  template <class F>
  base::Status query(std::string_view sql, const base::sqlite::Args& args, F&& each) {
    return tx_.Query(c_, sql, args, std::forward<F>(each));
  }

  // Marks a row for recompute; a row is recomputed at most once per transaction, in the order
  // first marked (rows marked during the recompute pass are recomputed in the same pass).
  void markDirty(Target t);
  // The last committed identity, read once per transaction.
  const replica::Identity& ident();
  // Drops the server data of the rows matching cond (an SQL condition over rows) and marks them
  // all dirty, local-only rows too.
  base::Status purgeWhere(std::string_view cond, const base::sqlite::Args& args);
  // Drops everything the replica holds, for the machine wipe.
  base::Status purgeMachine();
  // Before the commit: the recompute, then the wipe of rows and notes cache.
  base::Status finish();

  // The recompute seam: recomputes every dirty row (and, once the full recompute lands, the space
  // keys, bindings and memory indexes that depend on them). See recompute.cpp.
  base::Status recomputeDirty();
  // Least recompute of one row: effective value = server data, state "synced"; a row with
  // neither is removed. Records the change item.
  base::Status recompute(const Target& t);

  Store& s_;
  base::sqlite::Tx& tx_;
  base::Cancel c_;
  std::set<Target> dirty_;
  std::vector<Target> order_;
  std::set<std::string> dirty_keys_;
  std::set<std::pair<std::string, std::string>> binding_keys_;
  bool spaces_changed_ = false;
  std::vector<ChangeItem> changes_;
  std::vector<ChangeItem> extra_;
  std::vector<ResetEvent> resets_;
  std::set<std::string> touched_;
  std::optional<replica::Identity> identity_;
  std::optional<std::map<std::string, std::string>> keys_;
  bool purged_ = false;
  bool wipe_ = false;
};

}  // namespace kavro::replica
