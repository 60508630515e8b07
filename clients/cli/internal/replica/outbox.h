// The outbox: the durable queue of local mutations (table `queue`) that the sync engine sends to
// the server. A writer enters a mutation with Store::Enqueue, may wait for its outcome with
// Store::Wait, and the app lists, counts, retries and discards entries (store.h).
//
// Entry states: "pending" (waiting to be sent), "sending" (in a batch on its way), "applied" (the
// server applied it; laid over the row until the sync brings the server's change), "done",
// "stuck" (failed five times), "rejected" and "discarded". An entry folded into an earlier entry
// of the same row (folded_into) takes that entry's state, result and error.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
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

// The outcome of Store::Wait: the entry's latest state, and the context's error when the context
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

}  // namespace kavro::replica
