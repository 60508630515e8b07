// Reading queue entries, for the outbox, the overlays and the store's announcements.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/cancel.h"
#include "base/error.h"
#include "base/sqlite.h"
#include "replica/mutation.h"
#include "replica/mutation_state.h"
#include "replica/tx.h"

namespace kavro::replica::internal {

// Every query that yields whole entries selects these columns, followed by its own condition.
inline constexpr std::string_view kSQLSelectMutation = R"sql(
SELECT seq, cmid, principal, org_id, model, op, id, base_version, data, via, on_conflict,
  created_at, state, attempts, coalesce(next_at, ''), sent, coalesce(folded_into, ''), resolved,
  result, error, applied_sync_id, coalesce(finished_at, ''), relaxed, coalesce(sent_as, '')
FROM queue)sql";

// The same columns with NULL in place of the data: for callers that need an entry's state and
// target but not its data, which may be megabytes that are read, parsed and held for nothing.
inline constexpr std::string_view kSQLSelectMutationNoData = R"sql(
SELECT seq, cmid, principal, org_id, model, op, id, base_version, NULL, via, on_conflict,
  created_at, state, attempts, coalesce(next_at, ''), sent, coalesce(folded_into, ''), resolved,
  result, error, applied_sync_id, coalesce(finished_at, ''), relaxed, coalesce(sent_as, '')
FROM queue)sql";

// Reads one entry from a row of kSQLSelectMutation (or kSQLSelectMutationNoData, which leaves the
// data out). Data that is not a JSON object is left out.
Mutation ScanMutation(const base::sqlite::Row& row);

// Reads one entry by client mutation id, without its data; kNotFound when there is none.
base::Result<Mutation> ReadMutation(const base::Cancel& c, base::sqlite::Querier& q,
                                    std::string_view cmid);

// Reads the data of an entry read without it into m.data, as ScanMutation reads it; an entry no
// longer there keeps none.
base::Status ReadData(const base::Cancel& c, base::sqlite::Querier& q, Mutation& m);

// The public state of an entry, with the folding rule of Outbox::StateOf: a folded entry shows
// its head's state, result and error when the head can be read. kNotFound for an unknown id.
// Inside a write transaction, q is the transaction.
base::Result<MutationState> ViewOf(const base::Cancel& c, base::sqlite::Querier& q,
                                   std::string_view cmid);

// The fifth counted failure makes an entry "stuck".
inline constexpr int64_t kStuckAttempts = 5;

// The row an entry changes.
inline Target TargetOf(const Mutation& m) { return {m.org_id, m.model, m.id}; }

// The SQL form of an optional text: NULL when empty.
inline base::sqlite::Value NullIfEmpty(std::string_view s) {
  return s.empty() ? base::sqlite::Value() : base::sqlite::Value(s);
}

}  // namespace kavro::replica::internal
