/*
 * Turns parsed server answers into Tx calls for one principal and organisation. The applying
 * methods mostly share a shape: purge what the answer replaces, write the rows whose group and
 * model pass the filters, and store cursor, floors or hashes in the same transaction. ApplyDelta
 * returns refetches whose answers go to ApplyGroup and ApplyModel, and the floors these set come
 * back to it in the sync state and hold off older changes. Groups refused by PurgeForbidden or
 * PublishAccess get no new refetch from it. A bootstrap runs BeginBootstrap, BootstrapHeader,
 * StageRows and FinishBootstrap, with MoveInUnseen and a turn from MoveInTurns for a large one.
 */
#include "replica/pages.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "base/sqlite.h"
#include "replica/store.h"
#include "replica/tx.h"

namespace kavro::replica {
namespace {

using GroupSet = std::set<std::string, std::less<>>;

// Group kinds without the ":"; PublishAccess adds it and the space id to build whole group names.
constexpr std::string_view kMemory = "memory";
constexpr std::string_view kMemoryProposals = "memory_proposals";

// The models whose floors a group refetch raises when its snapshot names none.
constexpr std::array<std::string_view, 5> kMemoryFloorModels = {
    "memory_space", "memory_binding", "memory_note", "memory_link", "memory_proposal"};

bool IsMemoryGroup(std::string_view group) {
  const std::string_view kind = GroupKind(group);
  return kind == kMemory || kind == kMemoryProposals;
}

// The text after the group's kind and ":"; empty without a ":".
std::string_view GroupSubject(std::string_view group) {
  // The first ":" splits, so "a:b:c" gives "b:c". The result points into the argument and must not
  // outlive it.
  const size_t colon = group.find(':');
  return colon == std::string_view::npos ? std::string_view() : group.substr(colon + 1);
}

// An archive carries a row and is stored like an update; only "delete" takes the server row away.
bool IsRowOp(std::string_view op) { return op == "insert" || op == "update" || op == "archive"; }

// The pause between two parts of a move-in: a writer of another process that waits for the file
// looks again within it.
constexpr std::chrono::milliseconds kPauseBetweenParts = 3 * base::sqlite::kBusyPoll;

// The organisations whose bootstraps move in, in this process: one move-in of an organisation
// at a time.
class MoveInTurns : public std::enable_shared_from_this<MoveInTurns> {
 public:
  // An organisation's turn, held until the handle goes.
  class Turn {
   public:
    // The handle shares ownership of the MoveInTurns, so the object is still there when the
    // destructor gives the turn back.
    Turn(std::shared_ptr<MoveInTurns> turns, std::string org_id)
        : turns_(std::move(turns)), org_id_(std::move(org_id)) {}
    // Moving leaves the source's turns_ null, so of two handles only the new one gives the turn
    // back.
    Turn(Turn&&) noexcept = default;
    // A default assignment would overwrite a held turn without giving it back, and that
    // organisation would stay taken.
    Turn& operator=(Turn&&) = delete;
    ~Turn() {
      if (turns_) turns_->Give(org_id_);
    }

   private:
    std::shared_ptr<MoveInTurns> turns_;
    std::string org_id_;
  };

  // The store's.
  static std::shared_ptr<MoveInTurns> Of(Store& store) {
    // Take calls shared_from_this, which needs an object already owned by a shared_ptr.
    return store.Keep<MoveInTurns>([] { return std::make_shared<MoveInTurns>(); });
  }

  // Waits for the organisation's move-in under way, if any, to end, until c ends.
  base::Result<Turn> Take(const base::Cancel& c, const std::string& org_id) {
    std::unique_lock lock(mu_);
    // Reads moving_, so it must be called with mu_ held.
    const auto free = [&] { return !moving_.contains(org_id); };
    while (!free()) {
      // Checked before each wait: a caller whose c has ended leaves before it enters moving_, so
      // there is nothing to give back. Each wait is bounded by a minute, after which the set and c
      // are looked at again.
      if (auto st = c.Check(); !st) return base::Fail(std::move(st.error()));
      c.WaitUntil(lock, freed_, base::Clock::now() + std::chrono::minutes(1), free);
    }
    moving_.insert(org_id);
    return Turn(shared_from_this(), org_id);
  }

 private:
  void Give(const std::string& org_id) {
    {
      std::lock_guard lock(mu_);
      moving_.erase(org_id);
    }
    // Waiters for different organisations share freed_, so all are woken; waking a single one
    // could pick a waiter whose organisation is still taken. The lock is released first so that
    // the woken threads can take it.
    freed_.notify_all();
  }

  std::mutex mu_;  // guards moving_
  std::condition_variable freed_;
  std::set<std::string, std::less<>> moving_;
};

}  // namespace

bool AccessRead::Covers(std::string_view group) const {
  // The test for ":" keeps a bare "memory" from being looked up as an empty space id. With "s1"
  // revoked, "memory:s1" and "memory_proposals:s1" are covered and "project:s1" is not.
  if (!IsMemoryGroup(group) || group.find(':') == std::string_view::npos) return false;
  return revoked.contains(GroupSubject(group));
}

// The store is held by reference and must outlive the writer. Both callbacks are called without a
// test for empty, so they must be set.
PageWriter::PageWriter(Store& store, Principal principal, std::string org_id, Wanted wanted,
                       std::function<void()> want_access)
    : store_(store),
      principal_(std::move(principal)),
      org_id_(std::move(org_id)),
      wanted_(std::move(wanted)),
      want_access_(std::move(want_access)) {}

// The set lives in memory, outside the transactions: a refusal made within a write that then fails
// still stands.
void PageWriter::Refuse(std::string_view group) { refused_.emplace(group); }

bool PageWriter::Refused(std::string_view group) const { return refused_.contains(group); }

void PageWriter::ClearRefused() { refused_.clear(); }

bool PageWriter::IsWanted(std::string_view group) const { return wanted_(GroupKind(group)); }

std::set<std::string, std::less<>> PageWriter::MemorySpaces(
    const std::vector<std::string>& groups) const {
  GroupSet spaces;
  if (!wanted_(kMemory)) return spaces;
  for (const std::string& g : groups) {
    // Proposal groups do not count: "memory:a", "memory_proposals:b" and a bare "memory" give only
    // "a".
    if (GroupKind(g) == kMemory && g.find(':') != std::string::npos) {
      spaces.emplace(GroupSubject(g));
    }
  }
  return spaces;
}

base::Result<std::vector<FollowUp>> PageWriter::ApplyDelta(const base::Cancel& c,
                                                           const DeltaPage& page,
                                                           const SyncState& state) {
  std::vector<FollowUp> follow_ups;
  auto run = [&](Tx& tx) -> base::Status {
    // Starting from an empty list keeps a repeated run of this body from listing refetches twice.
    follow_ups.clear();
    // The groups held at this point of the page. drop takes groups out, so later changes of a
    // removed group are skipped; add puts none in, because the rows of a new group come whole with
    // its refetch.
    GroupSet had(state.groups.begin(), state.groups.end());
    GroupSet seen;
    // A group the participant newly receives: refetched after the page, unless refused.
    auto add = [&](const std::string& g) {
      // A refused group stops here, before it can ask for a fresh access read.
      if (refused_.contains(g)) return;
      if (IsMemoryGroup(g)) want_access_();
      if (!seen.insert(g).second) return;
      follow_ups.push_back({g, ""});
    };
    auto drop = [&](const std::string& g) -> base::Status {
      // Erasing the group from had matters for a page that removes a group and adds it again: the
      // later "group_added" then finds it not held and asks for a refetch of the purged rows.
      if (auto st = tx.PurgeGroup(principal_, org_id_, g); !st) return st;
      had.erase(g);
      tx.Reset(org_id_, "group_removed");
      return {};
    };

    for (const ServerChange& ch : page.changes) {
      if (ch.op == "group_added") {
        if (IsWanted(ch.target_group) && !had.contains(ch.target_group)) add(ch.target_group);
        continue;
      }
      if (ch.op == "group_removed") {
        // Asked for even when the group is not held, since the removal may still mean changed
        // rights.
        if (IsMemoryGroup(ch.target_group)) want_access_();
        if (had.contains(ch.target_group)) {
          if (auto st = drop(ch.target_group); !st) return st;
        }
        continue;
      }
      if (ch.op == "proposal_decided" || ch.purged || !KnownModel(ch.model) ||
          !had.contains(ch.group)) {
        continue;
      }
      // Floors are keyed "group|model" and include their own id: with a floor of 40, change 40 is
      // skipped and change 41 is applied.
      if (auto floor = state.floors.find(ch.group + "|" + ch.model);
          floor != state.floors.end() && ch.sync_id <= floor->second) {
        continue;  // the stored rows come from a later refetch
      }
      if (ch.op == "delete") {
        // The stored group decides: if the row now lies in group B, a delete sent for group A
        // passes it over. A row without server data has no such claim and goes on to
        // DeleteServerRow.
        auto stored = tx.RowGroup(org_id_, ch.model, ch.id);
        if (!stored) return base::Fail(std::move(stored.error()));
        // A row that moved to another group is that group's to delete.
        if (stored->has_data && stored->group != ch.group) continue;
        if (auto st = tx.DeleteServerRow(org_id_, ch.model, ch.id); !st) return st;
        if (ch.model == "issue") {
          if (auto st = tx.DropFailedUploads(org_id_, ch.id); !st) return st;
        }
      } else if (IsRowOp(ch.op) && ch.row) {
        // An insert, update or archive sent without its row stores nothing, yet the cursor still
        // moves past it.
        auto st = tx.PutServerRow(principal_, org_id_, ch.group, ch.model, *ch.row, ch.sync_id);
        if (!st) return st;
      }
    }

    // The cursor commits together with the rows. If any step fails, both stay as they were and the
    // same page can be applied again; skipped changes do not hold it back.
    if (auto st = tx.SetCursor(principal_, org_id_, page.sync_id); !st) return st;

    // A changed schema hash is stored only by the model's refetch, so that a refetch that fails
    // is asked for again by the next page.
    std::map<std::string, std::string> hashes = page.schema_hashes;
    std::vector<std::string> changed;
    for (const auto& [model, stored] : state.schema_hashes) {
      auto sent = page.schema_hashes.find(model);
      // Only a known model with a stored hash that differs is refetched. With "h1" stored and "h2"
      // sent, "h1" is written back and the model joins the follow-ups. A model with no stored hash
      // takes the sent one without a refetch.
      if (stored.empty() || sent == page.schema_hashes.end() || sent->second == stored ||
          !KnownModel(model)) {
        continue;
      }
      changed.push_back(model);
      hashes[model] = stored;
    }
    for (const std::string& model : changed) follow_ups.push_back({"", model});  // already sorted
    if (!hashes.empty()) {
      if (auto st = tx.SetSchemaHashes(principal_, org_id_, hashes); !st) return st;
    }

    // Only a listed set of groups replaces the held ones: a page that does not say which groups
    // it covers drops none.
    if (page.groups) {
      // An empty list differs from an absent one: it drops every held group. A held group whose
      // kind is no longer wanted is left out of now and so is dropped too.
      GroupSet now;
      for (const std::string& g : *page.groups) {
        if (IsWanted(g)) now.insert(g);
      }
      // drop erases from had, so the loop walks a copy.
      const GroupSet held = had;
      for (const std::string& g : held) {
        if (now.contains(g)) continue;
        if (auto st = drop(g); !st) return st;
        want_access_();
      }
      for (const std::string& g : now) {
        if (!had.contains(g)) add(g);
      }
    }
    return tx.Settle(org_id_);
  };
  // The refetches are handed out only after the commit; a failed write returns the error alone.
  if (auto st = store_.Update(c, run); !st) return base::Fail(std::move(st.error()));
  return follow_ups;
}

// FinishBootstrap uses this for the Arrival and, through RecordGroups, again in its last
// transaction. Both must choose the same groups, or rows would be moved in for a group that is not
// recorded.
std::vector<std::string> PageWriter::GroupsToRecord(const std::vector<std::string>& groups,
                                                    const AccessRead& access) const {
  std::vector<std::string> kept;
  for (const std::string& g : groups) {
    if (IsWanted(g) && !access.Covers(g)) kept.push_back(g);
  }
  return kept;
}

base::Result<GroupSet> PageWriter::RecordGroups(Tx& tx, const std::vector<std::string>& groups,
                                                const AccessRead& access) {
  GroupSet recorded;
  for (const std::string& g : GroupsToRecord(groups, access)) {
    if (auto st = tx.AddGroup(principal_, org_id_, g); !st)
      return base::Fail(std::move(st.error()));
    recorded.insert(g);
  }
  return recorded;
}

base::Status PageWriter::PutRows(Tx& tx, const Snapshot& snapshot,
                                 const std::function<bool(const SnapshotRow&)>& keep) {
  for (const SnapshotRow& line : snapshot.rows) {
    if (!line.row || !KnownModel(line.model) || !keep(line)) continue;
    // Rows are stored at the snapshot's sync id, as the lines carry none of their own.
    auto st =
        tx.PutServerRow(principal_, org_id_, line.group, line.model, *line.row, snapshot.sync_id);
    if (!st) return st;
  }
  return {};
}

base::Status PageWriter::ApplyBootstrap(const base::Cancel& c, const Snapshot& snapshot,
                                        const AccessRead& access) {
  // If a later step fails, the rows already staged stay until the next BeginBootstrap or
  // AbandonBootstrap drops them.
  if (auto st = BeginBootstrap(c); !st) return st;
  BootstrapHeader(snapshot, access);
  if (auto st = StageRows(c, snapshot.rows); !st) return st;
  return FinishBootstrap(c);
}

base::Status DropStagedRows(Store& store, const base::Cancel& c, std::string_view principal,
                            std::string_view org_id) {
  for (bool more = true; more;) {
    auto st = store.Update(c, [&](Tx& tx) -> base::Status {
      auto dropped = tx.DropStagedPart(principal, org_id);
      if (!dropped) return base::Fail(std::move(dropped.error()));
      // DropStagedPart says whether rows remain. Parts already committed stay dropped when a later
      // one fails, so another call goes on with the rest.
      more = *dropped;
      return {};
    });
    if (!st) return st;
  }
  return {};
}

base::Status DropOrgStagedRows(Store& store, const base::Cancel& c, std::string_view org_id) {
  for (std::string_view who : {kAgent, kHuman}) {
    if (auto st = DropStagedRows(store, c, who, org_id); !st) return st;
  }
  return {};
}

base::Status PageWriter::BeginBootstrap(const base::Cancel& c) { return AbandonBootstrap(c); }

base::Status PageWriter::AbandonBootstrap(const base::Cancel& c) {
  // The header goes first: even if the drop below fails, FinishBootstrap refuses to run until a
  // new header comes.
  header_.reset();
  kept_rows_ = 0;
  return DropStagedRows(store_, c, principal_, org_id_);
}

void PageWriter::BootstrapHeader(const Snapshot& header, const AccessRead& access) {
  // Only the header's fields are copied, not its rows. kept_rows_ is left alone, because rows
  // staged under an earlier header still count.
  header_ = Arriving{.header = {.sync_id = header.sync_id,
                                .groups = header.groups,
                                .models = header.models,
                                .schema_hashes = header.schema_hashes},
                     .access = access};
}

base::Status PageWriter::StageRows(const base::Cancel& c, const std::vector<SnapshotRow>& rows) {
  // Which groups are kept is known only at the end, from the last header: rows of any group the
  // participant keeps are kept until then.
  auto kept = [&](const SnapshotRow& line) {
    return line.row && KnownModel(line.model) && IsWanted(line.group);
  };
  // A part with nothing to keep opens no write transaction.
  if (std::none_of(rows.begin(), rows.end(), kept)) return {};
  return store_.Update(c, [&](Tx& tx) -> base::Status {
    for (const SnapshotRow& line : rows) {
      if (!kept(line)) continue;
      // FinishBootstrap picks its path by this count, which includes rows of groups that the last
      // header may yet leave out.
      ++kept_rows_;
      if (auto st = tx.StageServerRow(principal_, org_id_, line.group, line.model, *line.row);
          !st) {
        return st;
      }
    }
    return {};
  });
}

base::Status PageWriter::MoveInUnseen(const base::Cancel& c, Arrival& arrival) {
  // Its rows, then the memory index of its spaces: what no other write waits for goes on in the
  // same transaction.
  const auto wanted = [this] { return store_.WriteWanted(); };
  // begun and rows_in outlive the single transactions, so each part resumes where the last one
  // stopped. If MoveInPart returns true, true, false and no write waits, there are three
  // transactions: the first also begins the arrival, and the third goes on to build the whole
  // index.
  bool begun = false;
  bool rows_in = false;
  const auto part = [&](Tx& tx) -> base::Result<bool> {
    if (!begun) {
      if (auto st = tx.BeginArrival(arrival); !st) return base::Fail(std::move(st.error()));
      begun = true;
    }
    if (!rows_in) {
      auto more = tx.MoveInPart(arrival, wanted);
      if (!more || *more) return more;
      rows_in = true;
      // Returning true commits the rows and leaves the index to the next transaction, so the
      // waiting write gets in between.
      if (wanted()) return true;
    }
    for (;;) {
      // Goes on in this transaction until an error, the end of the index or a waiting write; true
      // tells the outer loop to come back.
      auto more = tx.BuildIndexPart(arrival);
      if (!more || !*more || wanted()) return more;
    }
  };
  for (bool more = true; more;) {
    const auto began = std::chrono::steady_clock::now();
    auto st = store_.Update(c, [&](Tx& tx) -> base::Status {
      auto went = part(tx);
      if (!went) return base::Fail(std::move(went.error()));
      more = *went;
      return {};
    });
    if (!st) return st;
    // The time is taken around the whole Update, so it includes the commit.
    arrival.PartTook(std::chrono::steady_clock::now() - began);
    if (after_each_part_) {
      // The part has already committed here, so an error ends the move-in but does not undo it.
      if (st = after_each_part_(); !st) return st;
    }
    // The file is free for a writer of another process only while it looks: it looks every
    // base::sqlite::kBusyPoll.
    if (more && !c.SleepFor(kPauseBetweenParts)) return c.Check();
  }
  return {};
}

base::Status PageWriter::FinishBootstrap(const base::Cancel& c) {
  if (!header_) return base::Fail("bootstrap end before its header");
  const Arriving boot = std::move(*header_);
  // Moving the value out leaves the optional set, so it is reset by hand; a second call then fails
  // for want of a header.
  header_.reset();
  const Snapshot& header = boot.header;
  // A bootstrap of a part's worth of rows moves in whole in the one transaction below.
  std::optional<MoveInTurns::Turn> turn;
  std::unique_ptr<Arrival> arrival;
  // The count is zeroed on either path, so that the next bootstrap starts from nothing.
  if (std::exchange(kept_rows_, 0) > kMoveInChunkRows) {
    // The move-ins of one organisation take turns: a row that one of them stored unseen would
    // else show only at the end of the other.
    auto taken = MoveInTurns::Of(store_)->Take(c, org_id_);
    if (!taken) return base::Fail(std::move(taken.error()));
    // Held in the function's scope, so the turn lasts until the final Update has returned and is
    // given back on every error path too.
    turn.emplace(std::move(*taken));
    arrival =
        std::make_unique<Arrival>(principal_, org_id_, GroupsToRecord(header.groups, boot.access),
                                  header.sync_id, part_rows_);
    if (auto st = MoveInUnseen(c, *arrival); !st) return st;
  }
  return store_.Update(c, [&](Tx& tx) -> base::Status {
    // After a move-in, the rows it stored must survive the purge, hence PurgeOrgBut; without one,
    // everything of the organisation goes.
    auto st = arrival ? tx.PurgeOrgBut(*arrival) : tx.PurgeOrg(principal_, org_id_);
    if (!st) return st;
    auto recorded = RecordGroups(tx, header.groups, boot.access);
    if (!recorded) return base::Fail(std::move(recorded.error()));
    const std::vector<std::string> groups(recorded->begin(), recorded->end());
    if (st = tx.PutStagedRows(principal_, org_id_, groups, header.sync_id); !st) return st;
    if (arrival) {
      // Comes after the purge and the remaining staged rows, so that the commit swaps the old rows
      // for the complete new set at once.
      if (st = tx.ShowArrival(*arrival); !st) return st;
    }
    if (st = tx.SetCursor(principal_, org_id_, header.sync_id); !st) return st;
    if (st = tx.SetSchemaHashes(principal_, org_id_, header.schema_hashes); !st) return st;
    tx.Reset(org_id_, "bootstrap");
    // Held groups are passed as empty, so revoked spaces add no "group_removed" to the "bootstrap"
    // reset above.
    if (st = PublishAccess(tx, boot.access, {}); !st) return st;
    return tx.Settle(org_id_);
  });
}

std::vector<std::string> PageWriter::KeptGroups(const Snapshot& snapshot, std::string_view group) {
  if (!snapshot.groups.empty()) return snapshot.groups;
  return {std::string(group)};
}

base::Status PageWriter::ApplyGroup(const base::Cancel& c, std::string_view group,
                                    const Snapshot& snapshot, const AccessRead& access) {
  // Read before the purge below, so that PublishAccess can still tell which revoked groups were
  // held. The cursor is not moved here: other groups still need the changes after it.
  auto state = store_.State(c, principal_, org_id_);
  if (!state) return base::Fail(std::move(state.error()));
  const GroupSet had(state->groups.begin(), state->groups.end());
  std::vector<std::string_view> models(snapshot.models.begin(), snapshot.models.end());
  // A snapshot that names no models counts as covering all memory and tracker models.
  if (models.empty()) {
    models.assign(kMemoryFloorModels.begin(), kMemoryFloorModels.end());
    models.insert(models.end(), kTrackerModels.begin(), kTrackerModels.end());
  }
  return store_.Update(c, [&](Tx& tx) -> base::Status {
    if (auto st = tx.PurgeGroup(principal_, org_id_, group); !st) return st;
    auto recorded = RecordGroups(tx, KeptGroups(snapshot, group), access);
    if (!recorded) return base::Fail(std::move(recorded.error()));
    for (const std::string& g : *recorded) {
      for (std::string_view model : models) {
        // Set even for models without rows in the snapshot. With a snapshot at 50, an insert
        // numbered 48 in a later page would otherwise bring back a row that was gone by 50.
        if (auto st = tx.SetFloor(principal_, org_id_, g, model, snapshot.sync_id); !st) return st;
      }
    }
    // If the access read covers the refetched group, it is not recorded, and its rows are left out
    // here after the purge.
    auto st = PutRows(tx, snapshot,
                      [&](const SnapshotRow& line) { return recorded->contains(line.group); });
    if (!st) return st;
    if (st = PublishAccess(tx, access, had); !st) return st;
    return tx.Settle(org_id_);
  });
}

base::Status PageWriter::ApplyModel(const base::Cancel& c, std::string_view model,
                                    const Snapshot& snapshot, const SyncState& state) {
  const GroupSet had(state.groups.begin(), state.groups.end());
  return store_.Update(c, [&](Tx& tx) -> base::Status {
    if (auto st = tx.PurgeModel(principal_, org_id_, model); !st) return st;
    auto st = PutRows(tx, snapshot, [&](const SnapshotRow& line) {
      return line.model == model && had.contains(line.group);
    });
    if (!st) return st;
    // Each held group gets the floor for this model only, whether or not the snapshot has rows of
    // it; changes to other models still apply.
    for (const std::string& g : had) {
      if (st = tx.SetFloor(principal_, org_id_, g, model, snapshot.sync_id); !st) return st;
    }
    // Starts from the stored hashes and replaces this model's alone. If the snapshot sends none,
    // the old hash stays, and a page with a different one asks for the refetch again.
    std::map<std::string, std::string> hashes = state.schema_hashes;
    if (auto sent = snapshot.schema_hashes.find(std::string(model));
        sent != snapshot.schema_hashes.end()) {
      hashes[sent->first] = sent->second;
    }
    if (st = tx.SetSchemaHashes(principal_, org_id_, hashes); !st) return st;
    tx.Reset(org_id_, "schema_changed");
    return tx.Settle(org_id_);
  });
}

std::vector<std::string> PageWriter::ForbiddenGroups(const base::json::Value* problem) {
  std::vector<std::string> groups;
  // A missing or oddly shaped document gives an empty list, not an error; of ["memory:a", 7] only
  // "memory:a" is taken.
  if (!problem || !problem->is_object()) return groups;
  auto list = problem->find("groups");
  if (list == problem->end() || !list->is_array()) return groups;
  for (const auto& g : *list) {
    if (g.is_string()) groups.push_back(g.get<std::string>());
  }
  return groups;
}

base::Status PageWriter::PurgeForbidden(const base::Cancel& c,
                                        const std::vector<std::string>& groups) {
  return store_.Update(c, [&](Tx& tx) -> base::Status {
    for (const std::string& g : groups) {
      // From here until ClearRefused, ApplyDelta lists no refetch for the group, even if a page
      // adds it again.
      Refuse(g);
      if (auto st = tx.PurgeGroup(principal_, org_id_, g); !st) return st;
    }
    tx.Reset(org_id_, "group_removed");
    return {};
  });
}

base::Status PageWriter::ExpireCursor(const base::Cancel& c) {
  return store_.Update(c, [&](Tx& tx) -> base::Status {
    if (auto st = tx.PurgeOrg(principal_, org_id_); !st) return st;
    tx.Reset(org_id_, "cursor_expired");
    return {};
  });
}

base::Status PageWriter::StoreAccess(const base::Cancel& c, const AccessRead& access,
                                     const std::vector<std::string>& held) {
  const GroupSet had(held.begin(), held.end());
  return store_.Update(c, [&](Tx& tx) { return PublishAccess(tx, access, had); });
}

// Works inside the caller's transaction, so purged groups and new rights commit with whatever else
// it writes.
base::Status PageWriter::PublishAccess(Tx& tx, const AccessRead& access, const GroupSet& held) {
  bool dropped_held = false;
  for (const std::string& space : access.revoked) {
    for (std::string_view kind : {kMemory, kMemoryProposals}) {
      const std::string g = std::string(kind) + ":" + space;
      Refuse(g);
      if (auto st = tx.PurgeGroup(principal_, org_id_, g); !st) return st;
      // Collected over all spaces for a single reset. With "a" and "b" revoked and only "memory:a"
      // held, four groups are refused and purged and one reset goes out; with none held, there is
      // none.
      dropped_held = dropped_held || held.contains(g);
    }
  }
  if (dropped_held) tx.Reset(org_id_, "group_removed");
  // Without rights, no access level is written, but the purges above stand.
  if (!access.rights) return {};
  for (const auto& [space, level] : *access.rights) {
    // A space that is both listed and revoked counts as revoked and gets no level.
    if (access.revoked.contains(space)) continue;
    if (auto st = tx.SetAccess(principal_, space, level); !st) return st;
  }
  return {};
}

}  // namespace kavro::replica
