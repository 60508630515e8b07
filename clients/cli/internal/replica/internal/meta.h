// The replica's meta values, its time format, and the reading of organisations and sync states.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/sqlite.h"
#include "base/timefmt.h"
#include "replica/account.h"

namespace kavro::replica::internal {

// The replica's time format: UTC, always six fraction digits, a literal Z. Being of fixed width,
// such texts compare as text in time order.
inline std::string Stamp(base::SysTime t) { return base::FormatRFC3339Micro(t); }

// Meta keys.
inline constexpr std::string_view kMetaEventSeq = "event_seq";
inline constexpr std::string_view kMetaIdentity = "identity";
inline constexpr std::string_view kMetaLocalDeviceID = "local_device_id";
inline constexpr std::string_view kMetaRevokedPrefix = "revoked:";
// The schema version of the replica's tables (kSchemaVersion).
inline constexpr std::string_view kMetaSchema = "schema";
// What the last wipe of the machine's copy discarded (Store::LastWipe).
inline constexpr std::string_view kMetaWipe = "wipe";
// The account whose organisation list sync_orgs holds (Identity::AccountOfSignIn of the
// participant that stored it): the finished entries of an organisation missing from the list are
// that account's to clean up, never another's.
inline constexpr std::string_view kMetaOrgsAccount = "orgs_account";
// Set once the queue entries and uploads of a file made before each named its account were
// given the account they were made for.
inline constexpr std::string_view kMetaAccountsNamed = "accounts_named";

inline constexpr std::string_view kSQLMetaRead = "SELECT value FROM replica_meta WHERE key = ?";
inline constexpr std::string_view kSQLMetaUpsert = R"sql(
INSERT INTO replica_meta (key, value) VALUES (?, ?)
ON CONFLICT (key) DO UPDATE SET value = excluded.value)sql";
inline constexpr std::string_view kSQLMetaDelete = "DELETE FROM replica_meta WHERE key = ?";

// The organisations in the server's order (then by slug), through either pool or a transaction.
base::Result<std::vector<Org>> ReadOrgs(const base::Cancel& c, base::sqlite::Querier& q);

// The sync state of a participant in an organisation, read through either pool or a
// transaction.
base::Result<SyncState> ReadState(const base::Cancel& c, base::sqlite::Querier& q,
                                  std::string_view principal, std::string_view org_id);

}  // namespace kavro::replica::internal
