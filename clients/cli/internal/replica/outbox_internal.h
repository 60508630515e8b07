// Package-internal helpers of the outbox files (outbox.cpp, queue.cpp, batch.cpp, results.cpp).
#pragma once

#include <string_view>

#include "base/cancel.h"
#include "base/error.h"
#include "base/sqlite.h"
#include "replica/mutation_state.h"

namespace kavro::replica {

// The public state of an entry read through q, with the folding rule of Store::Mutation: a
// folded entry shows its head's state, result and error when the head can be read. kNotFound for
// an unknown id. Inside a write transaction, q is the transaction.
base::Result<MutationState> viewOf(const base::Cancel& c, base::sqlite::Querier& q,
                                   std::string_view cmid);

// The SQL form of an optional text: NULL when empty.
inline base::sqlite::Value nullIfEmpty(std::string_view s) {
  return s.empty() ? base::sqlite::Value() : base::sqlite::Value(s);
}

}  // namespace kavro::replica
