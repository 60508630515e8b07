// The outbox: the durable queue of local mutations (table `queue`) that the sync engine sends to
// the server. A writer enters a mutation with Outbox::Enqueue and may wait for its outcome with
// Outbox::Wait; the app lists, counts, retries and discards entries; the sync engine's send loops
// take batches and report their outcome (batch.h).
//
// Entry states: "pending" (waiting to be sent), "sending" (in a batch on its way), "applied" (the
// server applied it; laid over the row until the sync brings the server's change), "done",
// "stuck" (refused five times while the server took other writes), "rejected" and "discarded".
// An entry folded into an earlier entry of the same row (folded_into) takes that entry's state,
// result and error.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "replica/batch.h"
#include "replica/models.h"
#include "replica/mutation_state.h"

namespace kavro::replica {

inline constexpr std::string_view kStatePending = "pending";
inline constexpr std::string_view kStateSending = "sending";
inline constexpr std::string_view kStateApplied = "applied";
inline constexpr std::string_view kStateDone = "done";
inline constexpr std::string_view kStateStuck = "stuck";
inline constexpr std::string_view kStateRejected = "rejected";
inline constexpr std::string_view kStateDiscarded = "discarded";

// A refused mutation request or user action. The error's message is the whole reason; the same
// text is the Invalid payload, which survives wrapping.
inline constexpr base::Kind kInvalid{"invalid mutation"};
struct Invalid {
  std::string msg;
};
base::Error ErrInvalid(std::string msg);

// A request to enter a mutation.
struct NewMutation {
  Principal principal;
  std::string org_id;  // empty: worked out from the target and its data
  std::string model;
  std::string op;  // "insert", "update", "archive" or "delete"
  std::string id;  // empty on an insert: a new id is made
  std::optional<int64_t> base_version;
  std::optional<base::json::Value> data;  // an object; a JSON null counts as none
  std::string via;                        // channel
  std::string on_conflict;                // "merge" or "reject"; empty means "merge"
  std::string idempotency_key;            // equal keys of one device and participant: one entry
};

// The outbox counts of one participant; a stuck entry counts in unsent and in stuck.
struct Counts {
  int64_t unsent = 0;
  int64_t stuck = 0;
  int64_t rejected = 0;

  bool operator==(const Counts&) const = default;
};

// The outcome of Outbox::Wait: the entry's latest state, and the context's error when the context
// ended before a final state (the state is then the one read after the end), or the read's error
// (the state is then empty).
struct WaitResult {
  MutationState state;
  base::Status status;
};

// CMIDFor returns a client mutation id: the device id, ":" and a new version 7 UUID; with a key,
// the version 5 UUID (OID namespace) whose name is the 32-byte SHA-256 of the device id, one NUL
// byte and the key, so that a repeated key names the same id.
std::string CMIDFor(std::string_view device, std::string_view key);

// DeviceOf is the device part of a client mutation id: the text before its first ":" (the whole
// id when it has none).
std::string_view DeviceOf(std::string_view cmid);

// ValidateRoadmapPosition accepts JSON null, or an object of exactly the numbers x and y, each
// finite and within -1000000..1000000; anything else is kInvalid.
base::Status ValidateRoadmapPosition(const base::json::Value& v);

// ViaAllowed is whether the participant may write through the channel: the agent through "api",
// "cli", "mcp", "hook" and "import", the person only through "web".
bool ViaAllowed(std::string_view principal, std::string_view via);

// Final is true for the states that end a wait: "applied", "done", "stuck", "rejected" and
// "discarded".
bool Final(std::string_view state);

namespace internal {
class Core;
class TxContext;
}  // namespace internal
class Store;

// The queue of one store (Store::outbox), safe to use from any number of threads. Every change
// of an entry's state re-reads the entry inside its write transaction and its statement names the
// states it expects, so a batch, a result or a user action that got in between is seen, and an
// entry the user discarded never comes back.
//
// Lock order: the description times' lock (desc_mu_) is never held across a database call, nor
// together with the waiters' lock of the store.
class Outbox {
 public:
  Outbox(Store& store, internal::Core& core) : store_(store), core_(core) {}
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // --- Entries ---

  // Validates the request and enters it as "pending" in one write transaction that lays the
  // edit over its row; a repeated idempotency key of the same device and participant returns the
  // existing entry's state and writes nothing. A refusal is kInvalid; kWiped after a wipe.
  base::Result<MutationState> Enqueue(const base::Cancel& c, NewMutation m);
  // The public state of an entry (a folded entry shows its head's state, result and error);
  // kNotFound for an unknown id. Reads through the writer connection.
  base::Result<MutationState> StateOf(const base::Cancel& c, std::string_view cmid);
  // The state of the entry that Enqueue of the idempotency key (not empty) by the participant on
  // this device made, as StateOf gives it; kNotFound when there is none.
  base::Result<MutationState> StateOfKey(const base::Cancel& c, std::string_view principal,
                                         std::string_view key);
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
  // included, queued under the account the replica holds for it (Identity::Account) or naming
  // none; another account's stay for its sign-in. Returns how many.
  base::Result<int64_t> DiscardAll(const base::Cancel& c, std::string_view principal);
  // For the sign-out of the participant's sign-in `signin` (auth::SignInMark): its unsent entries
  // ("pending", "sending", "stuck") queued under the account the replica holds (Identity::
  // Account), those that name no account being recorded as its first, so that they wait for its
  // next sign-in whatever account signs in meanwhile; so are its staged uploads that name none.
  // Returns how many entries there are: none when the copy is the agent's of another sign-in
  // (Identity::agent_signin), whose account is not this one's to know.
  base::Result<int64_t> KeepForSignOut(const base::Cancel& c, std::string_view principal,
                                       std::string_view signin);
  // For an entry whose writer was answered "queued" and so learns of no conflict any more: a
  // "reject" entry (and the head it was folded into) is merged instead. One never sent becomes
  // "merge" at once; one a batch has taken becomes "merge" at its next send when that batch did
  // not reach the server (BatchFailed with kNotSent), and is entered again as "merge" when the
  // server refuses it as a version conflict (ApplyResults). No event. Callers that must not be
  // stopped by their own ended wait pass a token of its own.
  base::Status RelaxConflictRule(const base::Cancel& c, std::string_view cmid);
  // The entries in the given states (none: "pending", "sending", "stuck", "rejected"), of one
  // participant or (empty) of both, in queue order; limit 1..1000, anything else 500. A folded
  // entry shows its own state here.
  base::Result<std::vector<MutationState>> List(const base::Cancel& c, std::string_view principal,
                                                const std::vector<std::string>& states, int limit);
  // The participant's latest entry that inserts the row and was neither rejected nor discarded,
  // showing its own state as List does; kNotFound when there is none. Found through the queue's
  // index of rows, whatever the length of the queue.
  base::Result<MutationState> LatestInsert(const base::Cancel& c, std::string_view principal,
                                           std::string_view org_id, std::string_view model,
                                           std::string_view id);
  // The counts of both participants: their entries queued under the account the replica holds
  // for them (Identity::Account) or naming none; another account's writes, waiting for its
  // sign-in, are not counted.
  base::Result<std::map<std::string, Counts>> CountsByPrincipal(const base::Cancel& c);
  // Whether an insert of the row waits to be sent or was rejected and not discarded ("pending",
  // "sending", "stuck" or "rejected"). Fails with the read's error.
  base::Result<bool> InsertPending(const base::Cancel& c, std::string_view model,
                                   std::string_view id);
  // Whether an insert of one of the organisation's rows (empty ids are passed over) is not yet
  // with the server ("pending", "sending" or "stuck"): what names such a row waits behind it.
  // Fails with the read's error.
  base::Result<bool> InsertUnsent(const base::Cancel& c, std::string_view org_id,
                                  const std::vector<std::string>& ids);
  // Whether an unsettled change of the row ("pending", "sending", "stuck" or "applied") sets the
  // field to a value other than null. False also when the entries cannot be read; an entry whose
  // data does not decode is passed over.
  bool PendingField(const base::Cancel& c, std::string_view model, std::string_view id,
                    std::string_view field);
  // Deletes "done" and "discarded" entries finished 24 hours ago and "rejected" ones 7 days ago,
  // then the finished entries of organisations no longer listed (when any is), except
  // rejections that record the loss of the organisation, and those of another account than the
  // one whose list it is (Store::SetOrgs records it): they stay shown to their writer.
  base::Status Cleanup(const base::Cancel& c);

  // --- Batches (batch.h) ---

  // The participant's organisations with due entries, by id, and the earliest later next attempt
  // time. Stuck and folded entries never make an organisation due, nor do entries queued under
  // another account than `account` (the sender's, Identity::Account). A next attempt time further
  // ahead than kMaxRetryDelay counts as due, here and in NextBatch.
  base::Result<DueOrgs> PendingOrgs(const base::Cancel& c, std::string_view principal,
                                    std::string_view account);
  // Takes the next batch of the participant's due entries in the organisation, folding later
  // unsent edits of a note or an issue description into one item, and marks them "sending";
  // nothing when none can go. No later item of a row goes behind one of the rule "reject". An
  // entry that names a row whose insert, queued before it, is not with the server yet (its own
  // row, or any row its data names: the issue of a comment, the parent of an issue, the notes of
  // a link) waits until that insert goes, in this batch or an earlier one. Only entries queued
  // under `account` are taken, and those that name no account (queued before entries recorded
  // one), which are then recorded as its. Limits outside 1..500 items and 1..8 MiB become those
  // maxima. An entry that alone is larger than any batch may be is rejected with
  // ProblemMutationTooLarge.
  base::Result<std::optional<Batch>> NextBatch(const base::Cancel& c, std::string_view principal,
                                               std::string_view account, std::string_view org_id,
                                               int item_limit, int64_t byte_limit);
  // Records a failed batch: its entries go back to "pending" with `problem` as error (empty:
  // none), due at once; an item refused alone (kProblem, kBadAnswer, kDropped) is due after the
  // longest retry delay, and counts an attempt ("stuck" from the fifth) only once the server is
  // shown to take other writes: another write to the server of the batch's account applied since
  // the item's failures began. A batch of one item refused as too large rejects that item with
  // `problem`, the entries folded into it with it. Entries no longer "sending" (discarded
  // meanwhile) stay as they are.
  base::Status BatchFailed(const base::Cancel& c, const Batch& batch, FailKind kind,
                           std::string_view problem);
  // Gives the batch's entries the new device id before the first ":" of their ids and makes them
  // "pending" and unsent; the entries folded into them follow. Entries no longer "sending" stay.
  base::Status Rekey(const base::Cancel& c, const Batch& batch, std::string_view device);
  // Stores the server's results of the batch on its entries (entries no longer "sending" stay as
  // they are), then settles the organisation and, when it is no longer listed, forgets its
  // entries. An entry without a result, or with a retryable one, counts an attempt when the
  // server is shown to take other writes (this answer applied one, or one to its server was
  // applied since the entry's failures began) and goes again after the retry delay of its count,
  // else after the longest retry delay. A refusal as not found while an insert of a row the
  // entry names waits before it in the queue is not final: the entry waits behind the insert.
  base::Status ApplyResults(const base::Cancel& c, const Batch& batch,
                            const std::vector<MutationResult>& results);
  // At engine start: the "sending" entries of a process that stopped go back to "pending".
  base::Status RecoverSending(const base::Cancel& c);
  // On returning online: every pending entry is due at once. Failures are ignored.
  void WakeQueue();

 private:
  // The organisation of a request that names none: from its target row, the rows its data
  // points at, else the personal organisation for the models that live there; else kInvalid.
  base::Result<std::string> OrgOf(const base::Cancel& c, const NewMutation& m);
  // Inside the transaction of a user's retry or discard that moved entry `m` to `state`: the
  // entry is announced, its row laid anew and its followers moved along; returns its view.
  base::Result<MutationState> SettleUserAction(internal::TxContext& tx, const Mutation& m,
                                               std::string_view state);
  // Rejects an entry that no batch can carry with `problem`, with the entries folded into it;
  // one no longer "pending" or "sending" stays as it is.
  base::Status RejectTooLarge(internal::TxContext& tx, const Mutation& m, std::string_view problem);
  // When a description edit of the issue last went into a batch of this process.
  std::optional<base::SysTime> DescriptionSentAt(std::string_view issue_id);
  void MarkDescriptionSent(std::string_view issue_id);

  Store& store_;
  internal::Core& core_;
  std::mutex desc_mu_;                                 // guards desc_sent_at_
  std::map<std::string, base::SysTime> desc_sent_at_;  // by issue id
};

}  // namespace kavro::replica
