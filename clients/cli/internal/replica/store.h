// The replica store: the local copy of the account, in the replica tables of cache.db beside the
// notes cache, sharing the notes cache's writer connection (so all writes of a process run one at
// a time) and its read-only connections.
//
// Writes take one of two doors: a write transaction (Update), whose marked rows are recomputed
// before the commit and whose events are published after it, or one fenced statement (exec) for
// writes that need no recompute. Once the machine's copy is wiped both refuse with kWiped until
// Resume. Reads use the reader connections and see only committed state.
//
// Lock order: waiters_mu_ and desc_mu_ are never held together, nor across a database call.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/chan.h"
#include "base/error.h"
#include "base/json.h"
#include "base/sqlite.h"
#include "base/timefmt.h"
#include "replica/account.h"
#include "replica/bus.h"
#include "replica/identity.h"
#include "replica/models.h"
#include "replica/mutation_state.h"

namespace kavro::cache {
class DB;
}

namespace kavro::replica {

// Every write refused after the machine's copy was wiped.
inline constexpr base::Kind kWiped{"replica wiped"};
inline constexpr std::string_view kWipedText =
    "this machine was disconnected from the account and its copy wiped; sign in again";
base::Error ErrWiped();

// An unknown client mutation id.
inline constexpr base::Kind kNotFound{"not found"};
base::Error ErrNotFound();

// The replica schema version, kept under the meta key "schema".
inline constexpr std::string_view kSchemaVersion = "2";

class Tx;
class Store;
struct NewMutation;         // outbox.h
struct Counts;              // outbox.h
struct WaitResult;          // outbox.h
struct Mutation;            // mutation.h
struct Batch;               // batch.h
struct MutationResult;      // batch.h
struct DueOrgs;             // batch.h
enum class FailKind : int;  // batch.h

// Open opens the replica on the database file: the notes cache for writing (its errors pass
// through unchanged), the replica schema migrated, the notes cache read-only, and the event bus
// continuing 1000 above the stored "event_seq".
base::Result<std::unique_ptr<Store>> Open(const std::string& path);

class Store {
 public:
  ~Store();  // closes the store when Close was not called
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Stores the next event number under "event_seq" and closes both pools; returns their close
  // errors joined. A second call does nothing.
  base::Status Close();

  const std::string& path() const { return path_; }
  Bus& bus() { return *bus_; }
  // The read-only notes cache, for searches of the notes the replica projects.
  cache::DB& Cache() { return *cr_; }

  // The clock; Open sets the system clock, tests may replace it.
  std::function<base::SysTime()> clock;
  // Optional retry delay of the outbox, by attempt count; Open leaves it unset.
  std::function<std::chrono::milliseconds(int)> retry_backoff;

  // --- Meta values, identity and device id ---

  // The committed value of a meta key; the empty text when the key is missing.
  base::Result<std::string> Meta(const base::Cancel& c, std::string_view key);
  // Stores a value outside any transaction; an empty value deletes the key. Fenced, except for
  // "event_seq" and the "revoked:" keys.
  base::Status SetMeta(const base::Cancel& c, std::string_view key, std::string_view value);

  // The stored identity; the zero identity when none is stored or it cannot be read.
  replica::Identity Identity(const base::Cancel& c);
  // Changes the stored identity with fn, reading and writing it in one write transaction so that
  // concurrent callers never lose each other's change. fn must not write the replica itself.
  base::Status UpdateIdentity(const base::Cancel& c,
                              const std::function<void(replica::Identity&)>& fn);
  // The identity's machine id; else the locally kept device id, made and stored on first use.
  // Fails when a newly made id cannot be stored (kWiped after a wipe).
  base::Result<std::string> DeviceID(const base::Cancel& c);

  // --- Organisations and sync state ---

  // Replaces the organisation list in one write transaction. An organisation no longer listed
  // loses its synced rows and finished queue entries, its unsent entries are rejected as
  // "not_a_member", and a "reset" event announces it. Returns the dropped ids in the old order.
  base::Result<std::vector<std::string>> SetOrgs(const base::Cancel& c,
                                                 const std::vector<Org>& orgs);
  // The organisations in the server's order (then by slug).
  base::Result<std::vector<Org>> Orgs(const base::Cancel& c);
  // The sync state of a participant in an organisation; empty for one never synced.
  base::Result<SyncState> State(const base::Cancel& c, std::string_view principal,
                                std::string_view org_id);
  // The effective object of an "account_settings" row, or nothing when there is none.
  base::Result<std::optional<base::json::Value>> AccountSettingsRow(const base::Cancel& c,
                                                                    std::string_view org_id,
                                                                    std::string_view id);

  // --- Writes ---

  // Runs fn in one write transaction: rows it marks are recomputed before the commit, and the
  // transaction's events are published on this thread after it, before Update returns. Any error
  // rolls everything back, publishes nothing and is returned unchanged. kWiped while fenced.
  base::Status Update(const base::Cancel& c, const std::function<base::Status(Tx&)>& fn);

  // Empties the whole copy (rows, sync state, queue, uploads, work links, organisations, meta
  // values but "event_seq", every notes-cache table), announces a "reset" for all organisations
  // with `reason`, and sets the wipe fence. Runs even when the fence is already set.
  base::Status WipeMachine(std::string_view reason);
  // Whether the wipe fence is set.
  bool Wiped() const { return fence_.load(); }
  // Clears the wipe fence after a new sign-in.
  void Resume() { fence_.store(false); }

  // --- Outbox (outbox.h) ---

  // The public state of a queue entry (a folded entry shows its head's state, result and error);
  // kNotFound for an unknown id. Reads through the writer connection.
  base::Result<MutationState> Mutation(const base::Cancel& c, std::string_view cmid);

  // Validates the request and enters it as "pending" in one write transaction that lays the
  // edit over its row; a repeated idempotency key of the same device and participant returns the
  // existing entry's state and writes nothing. A refusal is kInvalid; kWiped after a wipe.
  base::Result<MutationState> Enqueue(const base::Cancel& c, NewMutation m);
  // Waits until the entry reaches a final state (returned at once when it has one) or the context
  // ends (the state read then, with the context's error). kNotFound for an unknown id.
  WaitResult Wait(const base::Cancel& c, std::string_view cmid);
  // Makes a "pending" or "stuck" entry due at once with no counted attempts; kInvalid in any
  // other state, kNotFound for an unknown id. Entries folded into it follow.
  base::Result<MutationState> Retry(const base::Cancel& c, std::string_view cmid);
  // Discards a "pending", "stuck" or "rejected" entry with the entries folded into it; a "done"
  // or "discarded" entry is returned unchanged. kInvalid for a folded entry and for an entry with
  // the server ("sending", "applied"); kNotFound for an unknown id.
  base::Result<MutationState> Discard(const base::Cancel& c, std::string_view cmid);
  // Discards every "pending", "sending" and "stuck" entry of the participant, folded ones
  // included; returns how many.
  base::Result<int64_t> DiscardAll(const base::Cancel& c, std::string_view principal);
  // Changes the conflict rule of an entry no batch has taken yet; no event. Callers that must
  // not be stopped by their own ended wait pass a token of its own.
  base::Status SetOnConflict(const base::Cancel& c, std::string_view cmid, std::string_view rule);
  // The entries in the given states (none: "pending", "sending", "stuck", "rejected"), of one
  // participant or (empty) of both, in queue order; limit 1..1000, anything else 500. A folded
  // entry shows its own state here.
  base::Result<std::vector<MutationState>> Queue(const base::Cancel& c, std::string_view principal,
                                                 const std::vector<std::string>& states, int limit);
  // The counts of both participants (and of any other participant text found in the queue).
  base::Result<std::map<std::string, Counts>> QueueCounts(const base::Cancel& c);
  // Deletes "done" and "discarded" entries finished 24 hours ago and "rejected" ones 7 days ago,
  // then the finished entries of organisations no longer listed (when any is), except
  // rejections that record the loss of the organisation.
  base::Status Cleanup(const base::Cancel& c);

  // --- Outbox batches (batch.h) ---

  // The participant's organisations with due entries, by id, and the earliest later next attempt
  // time. Stuck and folded entries never make an organisation due.
  base::Result<DueOrgs> PendingOrgs(const base::Cancel& c, std::string_view principal);
  // Takes the next batch of the participant's due entries in the organisation, folding later
  // unsent edits of a note or an issue description into one item, and marks them "sending";
  // nothing when none can go. Limits outside 1..500 items and 1..8 MiB become those maxima. An
  // entry that alone is larger than any batch may be is rejected with ProblemMutationTooLarge.
  base::Result<std::optional<Batch>> NextBatch(const base::Cancel& c, std::string_view principal,
                                               std::string_view org_id, int item_limit,
                                               int64_t byte_limit);
  // Records a failed batch: its entries go back to "pending" with `problem` as error (empty:
  // none), due at once, or after the back-off when the kind counts an attempt ("stuck" from the
  // fifth). Entries no longer "sending" (discarded meanwhile) stay as they are.
  base::Status BatchFailed(const base::Cancel& c, const Batch& batch, FailKind kind,
                           std::string_view problem);
  // Gives the batch's entries the new device id before the first ":" of their ids and makes them
  // "pending" and unsent; the entries folded into them follow. Entries no longer "sending" stay.
  base::Status Rekey(const base::Cancel& c, const Batch& batch, std::string_view device);
  // Stores the server's results of the batch on its entries (an entry without a result is due
  // again in a second; entries no longer "sending" stay as they are), then settles the
  // organisation and, when it is no longer listed, forgets its entries.
  base::Status ApplyResults(const base::Cancel& c, const Batch& batch,
                            const std::vector<MutationResult>& results);
  // At engine start: the "sending" entries of a process that stopped go back to "pending".
  base::Status RecoverSending(const base::Cancel& c);
  // On returning online: every pending entry is due at once. Failures are ignored.
  void WakeQueue();

 private:
  friend class Tx;
  friend base::Result<std::unique_ptr<Store>> Open(const std::string& path);
  Store() = default;

  // The replica's time, in UTC.
  base::SysTime now() const;
  // A write transaction; `force` lets it run while fenced (only the machine wipe uses it).
  base::Status update(const base::Cancel& c, const std::function<base::Status(Tx&)>& fn,
                      bool force);
  // One fenced statement on the writer connection.
  base::Result<base::sqlite::ExecResult> exec(const base::Cancel& c, std::string_view sql,
                                              const base::sqlite::Args& args);
  // Maintenance, events and wake-ups of a committed transaction.
  void afterCommit(const base::Cancel& c, Tx& tx);
  // Maintenance after bulk deletions; errors are ignored.
  void scrub(const base::Cancel& c);
  void scrubMachine(const base::Cancel& c);
  // Offers a state to every thread waiting for its entry, without blocking.
  void notify(const MutationState& state);
  // The organisation of a request that names none: from its target row, the rows its data
  // points at, else the personal organisation for the models that live there; else kInvalid.
  base::Result<std::string> orgOf(const base::Cancel& c, const NewMutation& m);
  // The retry delay after `attempts` counted failures: retry_backoff when set, else 2 s doubling
  // up to 60 s.
  std::chrono::milliseconds backoff(int64_t attempts) const;
  // When a description edit of the issue last went into a batch of this process.
  std::optional<base::SysTime> descSent(std::string_view issue_id);
  void markDescSent(std::string_view issue_id);
  // Inside the transaction of a user's retry or discard that moved entry `m` to `state`: the
  // entry is announced, its row laid anew and its followers moved along; returns its view.
  base::Result<MutationState> settleUserAction(const base::Cancel& c, Tx& tx,
                                               const replica::Mutation& m, std::string_view state);
  // Rejects an entry that no batch can carry, with the entries folded into it.
  base::Status rejectTooLarge(Tx& tx, const replica::Mutation& m);

  base::Status migrate(bool recreated);
  base::Status closeOnce();

  std::string path_;
  std::unique_ptr<cache::DB> cw_;          // notes cache for writing
  std::unique_ptr<cache::DB> cr_;          // notes cache read-only
  std::shared_ptr<base::sqlite::Pool> w_;  // writer pool of cw_: one connection
  std::shared_ptr<base::sqlite::Pool> r_;  // reader pool of cr_: up to four connections
  std::unique_ptr<Bus> bus_;

  std::mutex waiters_mu_;  // guards waiters_
  std::map<std::string, std::vector<std::shared_ptr<base::Chan<MutationState>>>> waiters_;
  std::mutex desc_mu_;  // guards desc_at_
  std::map<std::string, base::SysTime> desc_at_;

  std::atomic<bool> fence_{false};
  std::once_flag closed_;
  base::Status close_status_;
};

}  // namespace kavro::replica
