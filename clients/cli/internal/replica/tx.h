// One write transaction of the replica (Store::Update): the handle through which a caller's
// function, normally the sync engine applying what the server sent, changes the replica. Rows it
// changes are recomputed before the commit; the change items, resets and touched queue entries it
// collects are published after the commit. A Tx lives only while its function runs and belongs to
// that thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kavro::replica {

namespace internal {
class Core;
class TxContext;
}  // namespace internal
class Outbox;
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

// A move-in reads its kept rows this many at a time (fewer of much text), the next ones decoding
// while they move in. A bootstrap that kept no more moves in whole, in one transaction.
inline constexpr int64_t kMoveInChunkRows = 500;
// The most rows a part of a move-in stores unseen (Tx::MoveInPart) while no other write waits for
// the file: a write that waits is answered after the rows read at once, not after the part.
inline constexpr int64_t kMoveInPartRows = 20'000;

// The move-in of a finished bootstrap's rows, a part at a time, each part in a write transaction
// of its own (Tx::MoveInPart) that ends as soon as another write, of this process or of another,
// waits for the file: writes are answered in between however large the organisation is. It
// stores its tracker rows, its memory rows and their notes in the notes cache, then builds the
// memory index of its spaces, also a part at a time (Tx::BuildIndexPart). Readers see none of it
// until the transaction that moves the rest of the bootstrap in (its bindings) ends the move-in
// (Tx::ShowArrival): the organisation shows whole or as before. The notes of its spaces go under
// their keys, which the notes cache hides until then (cache::HideSpace); a note of a space that
// shows already goes there as the move-in ends. A move-in stopped (a stop, a failure, a killed
// process) or cut off (its organisation left or purged: DropStagedPart, PurgeOrg) leaves its rows
// unseen until DropStagedPart drops them; one cut off never ends. Used from one thread.
class Arrival {
 public:
  // The kept rows of `groups` of the participant in the organisation, stored with the sync id,
  // at most `part_rows` in one part.
  Arrival(std::string principal, std::string org_id, const std::vector<std::string>& groups,
          int64_t sync_id, int64_t part_rows = kMoveInPartRows);
  ~Arrival();
  Arrival(const Arrival&) = delete;
  Arrival& operator=(const Arrival&) = delete;

  // Told how long the transaction of its last part took, commit included: a part that a waiting
  // write ended after the rows it read first, and that took longer than about 60 ms, makes the
  // rows read at once fewer (rows whose recompute waits for the commit, such as relations, or
  // notes and their text, cost more than others); a part that took far less makes them more again,
  // up to kMoveInChunkRows.
  void PartTook(std::chrono::steady_clock::duration took);

 private:
  friend class Tx;
  struct Next;      // the part read next, decoding while one moves in
  struct Indexing;  // the memory indexes it builds (Tx::BuildIndexPart)

  const std::string principal_;
  const std::string org_id_;
  std::string groups_;  // as a JSON list
  const int64_t sync_id_;
  const int64_t part_rows_;
  int64_t id_ = 0;            // its number in `arrivals`, once begun
  bool rows_before_ = false;  // the participant held rows of the organisation as it began
  size_t pass_ = 0;           // the pass over the kept rows (the spaces, then the rest)
  int64_t chunk_rows_ = kMoveInChunkRows;  // the rows read at once
  int64_t part_moved_ = 0;                 // the rows its last part moved in
  int64_t after_ = 0;                      // the place of the last kept row of the pass moved in
  std::unique_ptr<Next> next_;
  // The tracker rows moved in unseen, while they are few enough to enter in the log of tracker
  // changes one by one; `many` once they are not.
  std::vector<Target> unseen_;
  bool many_ = false;
  bool spaces_ = false;           // it moved spaces in
  std::vector<Target> deferred_;  // its notes projected as it ends (internal::UnseenSlot)
  std::unique_ptr<Indexing> indexing_;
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
  // Keeps a row of a bootstrap still arriving apart from the replica's rows, where no reader sees
  // it; fails like PutServerRow on a row without id.
  base::Status StageServerRow(std::string_view principal, std::string_view org_id,
                              std::string_view group, std::string_view model,
                              const base::json::Value& object);
  // Forgets the first kept rows of bootstraps that will not end, those of the participant in the
  // organisation (of every one when both are empty): at most a part's worth, as many rows or as
  // much text as one batch that kept them, so that the transaction stays short; once none are
  // kept, drops the rows their move-ins stored unseen (Arrival) in parts of as many rows, and then
  // the move-ins. Their move-ins are cut off first: none of them shows anything after. Returns
  // whether kept rows or move-ins remain; the log they grew is cut after the commit that leaves
  // none.
  base::Result<bool> DropStagedPart(std::string_view principal, std::string_view org_id);
  // Stores the kept rows of the groups as PutServerRow would, in the order kept (the spaces
  // first), with the sync id, and forgets every kept row. A row that nothing else of the
  // transaction waits on is recomputed and projected as it moves in; the rest at the commit.
  base::Status PutStagedRows(std::string_view principal, std::string_view org_id,
                             const std::vector<std::string>& groups, int64_t sync_id);
  // Records the move-in as under way.
  base::Status BeginArrival(Arrival& arrival);
  // Stores the next part of its kept rows, as PutStagedRows does but unseen, and forgets them:
  // the spaces first, then every row but the bindings. The part ends once `wanted` (asked after
  // each kMoveInChunkRows rows, or fewer of much text) says that another write waits, or after
  // the arrival's part rows.
  // Returns whether such kept rows remain. Fails once the move-in was cut off.
  base::Result<bool> MoveInPart(Arrival& arrival, const std::function<bool()>& wanted);
  // Drops everything synced of the move-in's participant in its organisation, as PurgeOrg does,
  // but the rows the move-in stored. Rows other than those are looked for only when the
  // participant held some as the move-in began.
  base::Status PurgeOrgBut(const Arrival& arrival);
  // Once every kept row of the move-in is in: builds the memory index of the spaces it brings
  // under their hidden keys, a part at a time, each step a few thousand notes read or entries
  // written; claimed as built first, so that a note of theirs that changes after makes the index
  // built again as the key shows. Returns whether steps remain. Fails once it was cut off.
  base::Result<bool> BuildIndexPart(Arrival& arrival);
  // Ends the move-in: its rows show once the transaction commits, with the keys of its spaces,
  // and the readers of the log of tracker changes learn of its tracker rows. Fails once it was
  // cut off.
  base::Status ShowArrival(Arrival& arrival);
  // Drops the server data of a row and marks it dirty.
  base::Status DeleteServerRow(std::string_view org_id, std::string_view model,
                               std::string_view id);
  // After the server deleted the issue: the records of its uploads that the server refused for
  // good go, their attachments announced as deleted, after which their staged files may go
  // (Uploads::RemoveUnrecorded). Those still pending stay: the server's answer to them tells
  // their writers.
  base::Status DropFailedUploads(std::string_view org_id, std::string_view issue_id);
  // The row's group and whether it has server data; an unknown row gives an empty group.
  base::Result<RowGroupInfo> RowGroup(std::string_view org_id, std::string_view model,
                                      std::string_view id);
  // The purges below leave the rows whose group the other participant holds to that participant
  // (internal::HandOver): a row goes from the copy only when no participant holding its group
  // holds it.
  // Drops the server data of a group's rows and forgets the group and its floors.
  base::Status PurgeGroup(std::string_view principal, std::string_view org_id,
                          std::string_view group);
  // Drops the server data of a model's rows of a participant in an organisation.
  base::Status PurgeModel(std::string_view principal, std::string_view org_id,
                          std::string_view model);
  // Drops everything synced of a participant in an organisation: server data, sync state,
  // groups, floors and access levels to the organisation's spaces; its move-in under way there is
  // cut off.
  base::Status PurgeOrg(std::string_view principal, std::string_view org_id);
  // Removes the organisation from the list, with the rows kept of a bootstrap of it that never
  // ended.
  base::Status DropOrg(std::string_view org_id);
  // Deletes the participant's finished queue entries of the organisation, but keeps rejections
  // for membership reasons.
  base::Status ForgetOrgQueue(std::string_view principal, std::string_view org_id);
  // Rejects the participant's pending and stuck entries of the organisation with the problem
  // document; entries being sent are left to their batch, and those another account queued to
  // that account's next sign-in.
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
  // Records a group the participant receives in the organisation.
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
  // The store's own writes apply some of the same operations.
  friend class internal::Core;
  friend class Store;
  friend class Outbox;
  explicit Tx(internal::TxContext& ctx) : ctx_(ctx) {}

  internal::TxContext& ctx_;
};

}  // namespace kavro::replica
