// Changes of queue entries inside a write transaction that more than one operation makes: the
// entries folded into a head following it, settling applied entries, rebasing a stale note edit,
// the older edits an applied one supersedes, merging a relaxed edit the server refused, the row a
// server resolved an insert to, and the entries of an organisation that was left.
// Every change names the states it expects, and each entry changed is touched.
#pragma once

#include <chrono>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "replica/batch.h"
#include "replica/internal/txcontext.h"
#include "replica/mutation.h"

namespace kavro::replica::internal {

// Gives the entries folded into `head` its new state, result and error (empty texts: NULL),
// with the finish time now for "done", "rejected" and "discarded". A follower the user
// discarded stays discarded.
base::Status FollowHead(TxContext& tx, std::string_view head, std::string_view state,
                        std::string_view result, std::string_view error);

// Marks the organisation's "applied" entries, and those folded into them, "done" once the
// highest cursor of the participants receiving their row's group has reached their applied sync
// id, or at once when nobody receives it.
base::Status SettleApplied(TxContext& tx, std::string_view org_id);

// Enters a note edit the server refused as stale (with the problem `error`) again, as a new entry
// with the rule "merge". When the copy holds a newer version of the row than the edit was based
// on, the entry is based on it and due at once. Otherwise it keeps its base, counts one more
// attempt, carries `error` and is due after `hold` (the retry delay of that attempt), or is
// "stuck" from the fifth attempt on: the posts and entries of an edit that no copy can base are
// bounded. Since it then goes after its writer's later edits of the row, it leaves out what those
// set (Unshadowed), and is not entered again when that is all it changes.
base::Status Rebase(TxContext& tx, const Mutation& item, std::string_view error,
                    std::chrono::milliseconds hold);

// For an update the server applied: its writer's older updates of the row that wait unsent
// ("pending", or "stuck", which later edits pass) leave out what it set, which they would lay
// over it (Unshadowed); one that changes nothing else is discarded with ProblemSuperseded, with
// the entries folded into it.
base::Status SupersedeOlder(TxContext& tx, const Mutation& applied);

// For an entry of a batch sent with the rule "reject" that the server refused as a version
// conflict: when its writer was answered "queued" (Outbox::RelaxConflictRule), nobody is left to
// resolve the conflict, and the entry becomes a pending "merge" that goes under a new client
// mutation id (SendUnderNewID), with `error` as its last problem. False, and nothing changed,
// when it was not relaxed or is no longer "sending".
base::Result<bool> MergeIfRelaxed(TxContext& tx, const Mutation& item, std::string_view error);

// Has the entry go to the server under a new client mutation id of its device from now on
// (Mutation::sent_as): a server keeps the result of each id, refusals included, and answers the
// same id with it again. The entry keeps its own id, by which its writers (their idempotency
// keys), its waiters, the entries folded into it and the app know it.
base::Status SendUnderNewID(TxContext& tx, const Mutation& item);

// Records the row the server resolved an applied entry's target to; unsent edits of a tracker
// row made here follow it to the id the server chose.
base::Status RecordResolved(TxContext& tx, const Mutation& item, const Resolved& to);

// Deletes the participant's finished entries of the organisation, but keeps rejections that
// record the loss of the organisation ("not_a_member", "org_not_allowed", "agent_disabled"), and
// those another account queued (Identity::Account), which stay shown to their writer.
base::Status ForgetOrgQueue(TxContext& tx, std::string_view principal, std::string_view org_id);

// Rejects the participant's pending and stuck entries of the organisation with the problem
// document; entries being sent are left to their batch, and those another account queued
// (Identity::Account) to that account.
base::Status RejectUnsent(TxContext& tx, std::string_view principal, std::string_view org_id,
                          std::string_view problem);

// The participants whose entries the organisation list tells about: those signed in to the
// account whose sign-in stored it (Identity::AccountOfSignIn, kMetaOrgsAccount). None until a
// list records its account; a participant signed in again to another account is not judged by
// the list of the account before, until its own is stored.
base::Result<std::vector<std::string_view>> JudgedByOrgList(TxContext& tx);

// When the organisation is no longer listed, after a batch of `sender`: forgets the finished
// entries of it of each participant the list judges (JudgedByOrgList) and rejects their unsent
// ones as "not_a_member". Nothing when the list does not judge the sender, or is empty, which
// counts as not loaded yet.
base::Status ForgetIfLeft(TxContext& tx, std::string_view org_id, std::string_view sender);

}  // namespace kavro::replica::internal
