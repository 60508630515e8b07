// Dropping the server data of many rows at once: a group, a model or an organisation of a
// participant (Tx), or the whole copy for the machine wipe.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/sqlite.h"
#include "replica/internal/txcontext.h"

namespace kavro::replica::internal {

// Drops the server data of the rows matching `cond` (an SQL condition over `rows` with "?"
// parameters bound to args) and marks them all dirty, local-only rows too.
base::Status PurgeWhere(TxContext& tx, std::string_view cond, const base::sqlite::Args& args);

// Drops everything the replica holds but the "event_seq" meta value and the writes and uploads
// another account queued (which wait for that account's sign-in), and marks the transaction as the
// machine wipe: its rows and the notes cache are emptied before the commit, and the store is
// fenced. Returns how many unsent writes ("pending", "sending", "stuck") it dropped.
base::Result<int64_t> PurgeMachine(TxContext& tx);

}  // namespace kavro::replica::internal
