// One outbox entry as stored in the queue table, and the problem documents the replica itself
// stores in entries.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "replica/mutation_state.h"

namespace kavro::replica {

struct Mutation {
  int64_t seq = 0;
  std::string cmid;
  std::string principal;
  std::string org_id;
  std::string model;
  std::string op;
  std::string id;
  std::optional<int64_t> base_version;
  std::optional<base::json::Value> data;  // a JSON object, or nothing
  std::string via;
  std::string on_conflict;
  std::string created_at;
  std::string state;
  int64_t attempts = 0;
  std::string next_at;
  bool sent = false;
  std::string folded_into;
  bool resolved = false;
  std::optional<std::string> result;  // raw JSON
  std::optional<std::string> error;   // raw JSON problem document
  std::optional<int64_t> applied_sync_id;
  std::string finished_at;
  // Its writer was answered "queued" (Outbox::RelaxConflictRule): nobody learns of a conflict any
  // more, so the edit is merged instead of refused.
  bool relaxed = false;
  // The client mutation id it goes to the server under when not its own (empty): a new one once
  // the server refused it under an id whose refusal a server may keep and answer again (a
  // not-found refusal while its row's insert had not landed, a conflict of an edit that is now
  // merged). To its writers, the app and the queue it stays the entry of its own id.
  std::string sent_as;
  bool was_sent = false;  // inside one batch: `sent` before the batch took the entry; not stored

  // The id it goes to the server under: sent_as, else its own.
  const std::string& WireID() const { return sent_as.empty() ? cmid : sent_as; }
  // The public view of the entry (without the folding rule of Outbox::StateOf).
  MutationState StateView() const;
};

// A problem document as the queue stores it: {"code","hint","status","title","type"} with type
// "about:blank", no white space.
std::string ProblemJSON(std::string_view code, std::string_view title, std::string_view hint,
                        int status);

extern const std::string ProblemOffline;
extern const std::string ProblemBatchInProgress;
extern const std::string ProblemNotAMember;
extern const std::string ProblemOrgNotAllowed;
extern const std::string ProblemAgentDisabled;
// Stored on an entry discarded because a later edit of its row by the same writer reached the
// server with everything it changes.
extern const std::string ProblemSuperseded;

}  // namespace kavro::replica
