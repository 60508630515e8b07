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

// Purges the rows of `principal` matching `cond` as PurgeWhere does, but for those whose group the
// other participant holds: they become that participant's, which keeps them current from its own
// cursor (a purge of them would leave its copy without rows that its cursor has passed, which
// nothing would fetch again).
base::Status PurgeOf(TxContext& tx, std::string_view principal, std::string_view cond,
                     const base::sqlite::Args& args);

// Drops what the account a server revoked for `principal`'s sign-in queued and staged (the
// other participant's too while both are one account, Identity::OneAccount), and, when `copy`
// (the replica holds that account's copy), what was queued naming no account and everything else
// the replica holds but the "event_seq" meta value, marking the transaction as the machine wipe:
// its rows and the notes cache are emptied before the commit, and the store is fenced. What
// another account queued or staged stays for its sign-in. Returns how many unsent writes
// ("pending", "sending", "stuck") it dropped.
base::Result<int64_t> PurgeMachine(TxContext& tx, std::string_view principal, bool copy);

}  // namespace kavro::replica::internal
