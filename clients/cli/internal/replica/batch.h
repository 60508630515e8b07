// The outbox on its way to the server: the batches the sync engine's send loop posts to
// "/v1/sync/mutate", the kinds of failure it reports back, and the server's per-entry results.
//
// Calling order, per participant (one send loop each): Outbox::PendingOrgs; for each due
// organisation Outbox::NextBatch; post Batch::Mutations(); then exactly one of
// Outbox::ApplyResults, Outbox::BatchFailed or Outbox::Rekey with the same batch. The items stay
// "sending" until that call. Outbox::RecoverSending runs once when the engine starts, and
// Outbox::WakeQueue when it comes back online.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "replica/models.h"
#include "replica/mutation.h"

namespace kavro::replica {

// A batch holds at most this many items and about this many bytes of item text (64 bytes of
// envelope plus, per item, its JSON length and 1).
inline constexpr int kMaxBatchItems = 500;
inline constexpr int64_t kMaxBatchBytes = 8388608;

// No entry waits longer than this for its next attempt: a stored retry time further ahead was
// pushed there by a step of the wall clock back (a correction, a resumed machine) and is due.
inline constexpr std::chrono::seconds kMaxRetryDelay{60};

// One batch: entries of one participant, organisation and device, in queue order. A folding
// head carries the merged data of the entries folded into it; each item's was_sent is its sent
// flag from before this batch.
struct Batch {
  Principal principal;
  std::string org_id;
  // The account the batch goes under (Identity::Account): its server is the one whose taking of
  // other writes makes a failure count (Outbox::BatchFailed, Outbox::ApplyResults).
  std::string account;
  std::string device_id;
  std::vector<Mutation> items;
  int64_t bytes = 0;  // the size the limits were measured with: envelope and items

  // The wire items of the request's "mutations", one per item, in order (SyncMutation).
  base::json::Value Mutations() const;
  // The same wire items with each item's data moved into them rather than copied, for a batch of
  // megabytes on its way: the items keep everything else, which is all that the outcome calls
  // read.
  base::json::Value TakeMutations();
};

// The wire item of an entry: client_mutation_id, model, op, id, via, created_at; base_version
// when it has one; data when it has data and is no "delete"; on_conflict only when "reject".
// Members in alphabetical order, so that Marshal writes them so.
base::json::Value SyncMutation(const Mutation& m);

// What went wrong with a whole batch (Outbox::BatchFailed).
enum class FailKind : int {
  kNetwork = 0,    // a transport failure after which the request may have reached the server,
                   // with the server not shown to answer others (an outage)
  kNotSent = 1,    // a transport failure in which the request surely did not leave
  kProblem = 2,    // a problem answer no other kind covers; counts for an item sent alone
  kBusy = 3,       // the server said to come back later: 409 "batch_in_progress", 429, or 503
                   // with a Retry-After
  kTooLarge = 4,   // 413; an item sent alone is rejected with the problem
  kRefused = 5,    // 401 or 403 refusing the participant or the organisation
  kBadAnswer = 6,  // an answer that could not be read; counts for an item sent alone
  kDropped = 7,    // a transport failure after which the request may have reached the server,
                   // again, while the server answers others: the batch's own failure, which
                   // counts for an item sent alone
};

// The row the server resolved a mutation's target to.
struct Resolved {
  std::string model;
  std::string id;

  bool operator==(const Resolved&) const = default;
};

// The server's result for one entry of a batch.
struct MutationResult {
  std::string client_mutation_id;
  std::string status;  // "applied", or anything else
  bool replayed = false;
  std::string model;
  std::string id;
  std::optional<Resolved> resolved;
  std::optional<int64_t> version;
  std::optional<int64_t> sync_id;  // the sync id of the server change that applied it
  std::string outcome;
  std::string proposal_id;
  std::optional<std::string> findings;  // raw JSON
  std::optional<std::string> error;     // raw JSON problem document
  bool retryable = false;
  std::optional<std::string> warnings;  // raw JSON

  // The text `code` of the problem in `error`; empty when there is none.
  std::string ErrorCode() const;
};

// ResultJSON writes the result as the entry's `result` column keeps it: members in field order,
// replayed always, the others left out when empty (retryable when false). Fails when a raw member
// is not JSON.
base::Result<std::string> ResultJSON(const MutationResult& r);

// ParseResult reads one result of the server's answer leniently: unknown members and members of
// another type are skipped, raw members are kept as compact JSON. Fails when v is not an object.
base::Result<MutationResult> ParseResult(const base::json::Value& v);

// Organisations of a participant with due entries, and the earliest later next attempt time.
struct DueOrgs {
  std::vector<std::string> orgs;      // by organisation id
  std::optional<base::SysTime> next;  // none when no entry waits for a later time
};

// The problem stored on an entry whose wire item alone is larger than any batch may be.
extern const std::string ProblemMutationTooLarge;

}  // namespace kavro::replica
