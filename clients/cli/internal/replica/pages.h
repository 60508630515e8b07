// What the server sends for one participant and one organisation, written into the replica: delta
// pages, full bootstraps, refetches of one sync group or one model, purges of groups the server
// forbids, the restart after an expired cursor, and the participant's memory access rights. Each
// is one write transaction (Store::Update): all of it is stored or nothing, the effective rows and
// the notes cache follow in the same transaction, and the events go out after the commit. Only a
// large bootstrap's rows but its bindings go before it, a part at a time and unseen (Arrival,
// tx.h), so that other writes are answered while a large organisation moves in.
//
// The sync stream of the organisation fetches and decides when; the PageWriter decides what is
// stored, and which refetches a page needs. The inputs are the server's answers as read from the
// wire, with the members of the sync routes' JSON.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/json.h"
#include "replica/account.h"
#include "replica/models.h"
#include "replica/tx.h"

namespace kavro::replica {

class Arrival;
class Store;
class Tx;

// One change of a delta page.
struct ServerChange {
  int64_t sync_id = 0;
  std::string group;
  std::string op;  // insert, update, archive, delete, group_added, group_removed, ...
  std::string model;
  std::string id;
  std::optional<base::json::Value> row;  // the row's server data, when sent
  std::string target_group;              // the group a group operation names
  bool purged = false;
};

// A delta page.
struct DeltaPage {
  int64_t sync_id = 0;
  std::optional<std::vector<std::string>> groups;  // absent when the page did not say
  std::map<std::string, std::string> schema_hashes;
  std::vector<ServerChange> changes;
};

// One row line of a bootstrap.
struct SnapshotRow {
  std::string group;
  std::string model;
  std::optional<base::json::Value> row;
};

// A bootstrap, whole or of some groups or models: its header and its row lines in order.
struct Snapshot {
  int64_t sync_id = 0;
  std::vector<std::string> groups;
  std::vector<std::string> models;
  std::map<std::string, std::string> schema_hashes;
  std::vector<SnapshotRow> rows;
};

// A refetch that a page asks for after its transaction: a whole group (model empty) or a whole
// model across the held groups (group empty).
struct FollowUp {
  std::string group;
  std::string model;

  bool operator==(const FollowUp&) const = default;
};

// One read of the participant's memory access rights.
struct AccessRead {
  // The spaces the server listed, with the participant's access; absent when no request was made.
  std::optional<std::map<std::string, std::string>> rights;
  // Spaces the participant follows but the server no longer lists (all of them after a refusal).
  std::set<std::string, std::less<>> revoked;
  // The stream's count of requests for a fresh read when this read began.
  uint64_t ask = 0;

  // Whether the group is a memory group ("memory:" or "memory_proposals:" and a space id) of a
  // revoked space.
  bool Covers(std::string_view group) const;
};

// DropStagedRows drops the rows kept of bootstraps that will not end, and those their move-ins
// stored unseen, those of the participant in the organisation (of every one when both are empty:
// those a process that stopped during them left), a part at a time, each part in a write
// transaction of its own: other writes are answered in between however many rows there are. The
// log they grew is cut after the last part; the pages they held stay in the file for the rows
// that come next.
base::Status DropStagedRows(Store& store, const base::Cancel& c, std::string_view principal = {},
                            std::string_view org_id = {});
// DropOrgStagedRows drops the kept rows of every participant in an organisation that is being left,
// as DropStagedRows does, ahead of the transaction that drops the organisation: that one then
// finds little or nothing of them to delete while it holds the writer.
base::Status DropOrgStagedRows(Store& store, const base::Cancel& c, std::string_view org_id);

// Writes the server's answers for one participant in one organisation. It belongs to the
// organisation's sync stream and is used from the stream's thread only; `want_access` may be
// called from it.
class PageWriter {
 public:
  // Whether the participant keeps sync groups of a kind ("memory", "project", ...).
  using Wanted = std::function<bool(std::string_view kind)>;

  PageWriter(Store& store, Principal principal, std::string org_id, Wanted wanted,
             std::function<void()> want_access);

  // The groups refused during the current sync pass: forbidden by the server or of a space whose
  // access is gone. They get no refetch until the next pass empties the set.
  void Refuse(std::string_view group);
  bool Refused(std::string_view group) const;
  void ClearRefused();

  // The spaces of the list's "memory:" groups; none when the participant keeps no memory groups.
  std::set<std::string, std::less<>> MemorySpaces(const std::vector<std::string>& groups) const;

  // Applies a delta page over `state`, the participant's sync state read before it. Returns the
  // refetches the page needs: groups added by "group_added" changes in page order, then models
  // whose schema changed (sorted), then the other newly listed groups (sorted), none twice.
  base::Result<std::vector<FollowUp>> ApplyDelta(const base::Cancel& c, const DeltaPage& page,
                                                 const SyncState& state);
  // Replaces everything synced of the organisation with a whole bootstrap; groups covered by the
  // access read are left out, and the read is stored.
  base::Status ApplyBootstrap(const base::Cancel& c, const Snapshot& snapshot,
                              const AccessRead& access);
  // The same for a bootstrap that arrives in parts, so that it is never held whole: Begin drops
  // the rows kept of a bootstrap that never ended; each header (a later one replaces an earlier
  // one) comes with its access read; each part of the rows is kept, as it arrives, in a
  // transaction of its own; Finish, once the stream ended whole, moves the rows of the groups that
  // the last header records in: all but the bindings a part at a time, unseen, then the rest (all
  // of them when it kept no more than kMoveInChunkRows) in one transaction that replaces
  // everything synced of the organisation, as ApplyBootstrap does, and shows them all.
  // Until then nothing of it shows: readers see the organisation as before (not synced yet on a
  // first sync, or the rows another participant's sync brought), and the cursor stays.
  base::Status BeginBootstrap(const base::Cancel& c);
  // Drops the rows kept of a bootstrap that will not end, at once (DropStagedRows): the pages they
  // held take the next one's rows instead of the file growing.
  base::Status AbandonBootstrap(const base::Cancel& c);
  void BootstrapHeader(const Snapshot& header, const AccessRead& access);
  base::Status StageRows(const base::Cancel& c, const std::vector<SnapshotRow>& rows);
  // The rows of one organisation's bootstraps of the two participants move in one after the
  // other: a row the later one writes shows as soon as the earlier one ends.
  base::Status FinishBootstrap(const base::Cancel& c);
  // Tests: called after each part of a move-in committed; an error it returns ends the move-in
  // there, as a stop would.
  void AfterEachPart(std::function<base::Status()> hook) { after_each_part_ = std::move(hook); }
  // Tests: the most rows a part of a move-in stores (kMoveInPartRows), so that a move-in that no
  // write waits for still comes in several parts.
  void PartRows(int64_t rows) { part_rows_ = rows; }
  // The groups a refetch of `group` keeps: the snapshot's groups, or the group itself when the
  // snapshot lists none.
  static std::vector<std::string> KeptGroups(const Snapshot& snapshot, std::string_view group);
  // Replaces one group with its refetch; the kept groups are recorded with floors at the
  // snapshot's sync id, so that older changes of them are skipped. Reads the held groups first.
  base::Status ApplyGroup(const base::Cancel& c, std::string_view group, const Snapshot& snapshot,
                          const AccessRead& access);
  // Replaces every row of a model with its refetch over the groups of `state` (read before the
  // request), stores the model's new schema hash and announces a reset "schema_changed".
  base::Status ApplyModel(const base::Cancel& c, std::string_view model, const Snapshot& snapshot,
                          const SyncState& state);
  // The text members of the problem document's array "groups"; none without a problem.
  static std::vector<std::string> ForbiddenGroups(const base::json::Value* problem);
  // Refuses and drops the groups, then announces a reset "group_removed" (also for none).
  base::Status PurgeForbidden(const base::Cancel& c, const std::vector<std::string>& groups);
  // Drops everything synced of the organisation after the server expired the cursor, and
  // announces a reset "cursor_expired"; the next step bootstraps.
  base::Status ExpireCursor(const base::Cancel& c);
  // Stores an access read on its own; `held` are the groups held before it.
  base::Status StoreAccess(const base::Cancel& c, const AccessRead& access,
                           const std::vector<std::string>& held);

 private:
  base::Status PublishAccess(Tx& tx, const AccessRead& access,
                             const std::set<std::string, std::less<>>& held);
  // Moves the arrival's kept rows in a part at a time, unseen, then builds the memory index of its
  // spaces a part at a time, each part in a transaction of its own followed by a pause, in which
  // writers of other processes get the file.
  base::Status MoveInUnseen(const base::Cancel& c, Arrival& arrival);
  // The snapshot's groups that are wanted and not covered.
  std::vector<std::string> GroupsToRecord(const std::vector<std::string>& groups,
                                          const AccessRead& access) const;
  // Records the snapshot's groups that are wanted and not covered; returns them.
  base::Result<std::set<std::string, std::less<>>> RecordGroups(
      Tx& tx, const std::vector<std::string>& groups, const AccessRead& access);
  base::Status PutRows(Tx& tx, const Snapshot& snapshot,
                       const std::function<bool(const SnapshotRow&)>& keep);
  bool IsWanted(std::string_view group) const;

  // The last header of the bootstrap whose rows are arriving, and its access read.
  struct Arriving {
    Snapshot header;  // without rows
    AccessRead access;
  };

  Store& store_;
  const Principal principal_;
  const std::string org_id_;
  const Wanted wanted_;
  const std::function<void()> want_access_;
  std::set<std::string, std::less<>> refused_;
  std::optional<Arriving> header_;
  int64_t kept_rows_ = 0;  // the rows the bootstrap arriving kept
  std::function<base::Status()> after_each_part_;
  int64_t part_rows_ = kMoveInPartRows;
};

}  // namespace kavro::replica
