// One outbox entry as stored in the queue table, and the problem documents the replica itself
// stores in entries.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/sqlite.h"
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
  bool was_sent = false;  // inside one batch: `sent` before the batch took the entry; not stored

  // The public view of the entry (without the folding rule of Store::Mutation).
  MutationState StateView() const;
};

// Every query that yields whole entries selects these columns, followed by its own condition.
inline constexpr std::string_view kSQLSelectMutation =
    "SELECT seq, cmid, principal, org_id, model, op, id, base_version, data, via, on_conflict, "
    "created_at,\n\tstate, attempts, coalesce(next_at, ''), sent, coalesce(folded_into, ''), "
    "resolved, result, error, applied_sync_id, coalesce(finished_at, '') FROM queue";

// Reads one entry from a row of kSQLSelectMutation. Data that is not a JSON object is left out.
Mutation scanMutation(const base::sqlite::Row& row);

// Reads one entry by client mutation id; kNotFound when there is none.
base::Result<Mutation> readMutation(const base::Cancel& c, base::sqlite::Querier& q,
                                    std::string_view cmid);

// A problem document as the queue stores it: {"code","hint","status","title","type"} with type
// "about:blank", no white space.
std::string problemJSON(std::string_view code, std::string_view title, std::string_view hint,
                        int status);

extern const std::string ProblemOffline;
extern const std::string ProblemBatchInProgress;
extern const std::string ProblemNotAMember;
extern const std::string ProblemOrgNotAllowed;
extern const std::string ProblemAgentDisabled;

}  // namespace kavro::replica
