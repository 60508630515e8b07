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
struct Resolved;
struct Mutation;
struct RowRec;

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
  // Marks the organisation's "applied" entries, and those folded into them, "done" once the
  // highest cursor of the participants receiving their row's group has reached their applied sync
  // id, or at once when nobody receives it. The sync streams call it after storing each page.
  base::Status Settle(std::string_view org_id);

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

  // Before the commit: every dirty row recomputed and projected, then the space keys when spaces
  // changed, the touched bindings, and the memory index of every touched key. See recompute.cpp.
  base::Status recomputeDirty();
  // Recomputes one row: its effective object (server data with its pending mutations laid
  // over), state, lookup columns and group; removes a row that has neither server data nor an
  // effective object. Records the change item. See recompute.cpp.
  base::Status recompute(const Target& t);
  // The row as stored; `exists` false when there is none. Fails on a read or decoding error.
  base::Result<RowRec> loadRow(const Target& t);
  // The group of a row without server data, from its effective object. Fails with a failed read.
  base::Result<std::string> groupFor(const Target& t, const base::json::Value& eff);

  // --- The memory overlay (overlay.cpp) and rows of local inserts (inserts.cpp) ---

  // The pending mutations laid over a row, in queue order.
  base::Result<std::vector<Mutation>> overlayMutations(const Target& t);
  // The row after one pending mutation; nothing when the row does not exist for the user. Fails
  // with a failed read of another row.
  base::Result<std::optional<base::json::Value>> overlay(const Target& t,
                                                         std::optional<base::json::Value> cur,
                                                         const Mutation& m);
  // The whole row that a memory model's insert creates; nothing for other models. Never fails.
  std::optional<base::json::Value> synthesize(const Target& t, const Mutation& m);
  // The actor reference of a participant from the identity: type, id and, when known, name.
  base::json::Value actorRef(std::string_view principal);
  // The space of a note in the replica; empty when unknown.
  std::string noteSpace(std::string_view org, std::string_view note_id);
  // The id of the live note with the slug in the space, as a JSON text; null when none.
  base::json::Value noteBySlug(std::string_view space_id, std::string_view slug);

  // --- Tracker hooks of the recompute (recompute_tracker.cpp), filled by the tracker overlay ---

  // The row after one pending mutation of a tracker model.
  base::Result<std::optional<base::json::Value>> overlayTracker(
      const Target& t, std::optional<base::json::Value> cur, const Mutation& m);
  // The id of the relation row paired with an issue_relation row; empty when unknown.
  base::Result<std::string> relationInverse(const Target& t, const RowRec& rec);
  // The pending mutations laid over an issue_relation row, its pair's included.
  base::Result<std::vector<Mutation>> relationMutations(const Target& t, std::string_view inverse);
  // Runs when the recompute of a tracker row ends, on every path: notes a recomputed issue, marks
  // a relation's pair for recompute.
  void afterRecompute(const Target& t, std::string_view inverse);
  // Names in the change event the issues related to those recomputed, once every row is done.
  base::Status announceRelatedIssues();
  // The group of a tracker row without server data; empty for a model without a rule.
  base::Result<std::string> trackerGroup(const Target& t, const base::json::Value& eff);

  // --- Projection into the notes cache (projection.cpp, bindings.cpp) and space keys
  // (spacekeys.cpp) ---

  // Brings the notes cache in line with one recomputed row (eff: its new effective object).
  base::Status project(const Target& t, const std::optional<base::json::Value>& eff,
                       const RowRec& rec);
  // Writes or removes a note's row in `notes`; marks the key's memory index for rebuilding.
  base::Status projectNote(std::string_view key, const base::json::Value& eff);
  base::Status unprojectNote(std::string_view key, std::string_view slug);
  // Stores a row's projection record (empty texts as NULL).
  base::Status setProj(const Target& t, std::string_view key, std::string_view slug);
  // The (kind, key) of a binding in the notes cache; empty when it does not apply here.
  std::pair<std::string, std::string> bindingProjection(
      const std::optional<base::json::Value>& eff);
  // Recomputes one binding and its candidates from every effective binding row.
  base::Status recomputeBinding(const std::pair<std::string, std::string>& pair);
  // Whether the space belongs to an organisation the account is a guest of.
  bool guestSpace(std::string_view space_id);
  // Rebuilds the memory index (sections and entries) of one space key.
  base::Status rebuildIndex(std::string_view key);
  // The space's key; empty when it has none. Reads space_keys once per transaction.
  base::Result<std::string> keyOf(std::string_view space_id);
  // Recomputes every space's key and moves the notes cache's rows from old keys to new ones.
  base::Status recomputeKeys();
  // Empties a key in every notes-cache table filed by key.
  base::Status clearKey(std::string_view key);
  // Renames a key in every notes-cache table filed by key and in the notes' records.
  base::Status renameKey(std::string_view from, std::string_view to);
  // Projects every note and binding of a space again, as if never projected.
  base::Status reprojectSpace(std::string_view space_id);

  // --- The outbox (queue.cpp, results.cpp) ---

  // Gives the entries folded into `head` its new state, result and error (empty texts: NULL),
  // with the finish time now for "done", "rejected" and "discarded"; marks them touched. A
  // follower the user discarded stays discarded.
  base::Status followHead(std::string_view head, std::string_view state, std::string_view result,
                          std::string_view error);
  // When the organisation is no longer listed: forgets both participants' finished entries of it
  // and rejects their unsent ones as "not_a_member".
  base::Status forgetIfLeft(std::string_view org_id);
  // Enters a note edit the server refused as stale again, as a new pending entry with the rule
  // "merge" against the version of the server's row.
  base::Status rebase(const Mutation& item);
  // Records the row the server resolved an applied entry's target to.
  base::Status recordResolved(const Mutation& item, const Resolved& to);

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
  std::map<std::string, std::set<std::string>> recomputed_issues_;  // by organisation
  std::vector<ResetEvent> resets_;
  std::set<std::string> touched_;
  std::optional<replica::Identity> identity_;
  std::optional<std::map<std::string, std::string>> keys_;
  bool purged_ = false;
  bool wipe_ = false;
};

}  // namespace kavro::replica
