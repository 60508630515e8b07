// The public view of one outbox entry, as writers, waiters and the event bus see it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"

namespace kavro::replica {

struct MutationState {
  std::string client_mutation_id;
  std::string principal;
  std::string org_id;
  std::string model;
  std::string op;
  std::string id;
  std::string via;
  std::string state;
  int64_t attempts = 0;
  std::string created_at;
  std::optional<std::string> next_attempt_at;  // null when absent
  std::optional<std::string> folded_into;      // null when absent
  std::optional<std::string> result;           // raw JSON text; null when absent
  std::optional<std::string> error;            // raw JSON problem document; null when absent

  bool operator==(const MutationState&) const = default;
};

// AppendMutationStateJSON appends the state as one JSON object with all fourteen members in
// their fixed order; `result` and `error` are embedded compacted. Fails when either is not JSON.
base::Status AppendMutationStateJSON(std::string& out, const MutationState& m, bool escape_html);

}  // namespace kavro::replica
