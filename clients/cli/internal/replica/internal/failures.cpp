#include "replica/internal/failures.h"

#include "replica/internal/meta.h"

namespace kavro::replica::internal {
namespace {

// Meta key of the time a write to a server was last applied: the prefix and the server.
constexpr std::string_view kMetaWritesTaken = "writes_taken:";

constexpr std::string_view kSQLFailing =
    "SELECT coalesce(failing_since, ''), uncounted FROM queue WHERE cmid = ?";
constexpr std::string_view kSQLSetFailing =
    "UPDATE queue SET failing_since = ?, uncounted = ? WHERE cmid = ? AND state = 'sending'";

}  // namespace

std::string_view ServerOf(std::string_view account) { return account.substr(0, account.find(' ')); }

base::Result<std::string> WritesTakenAt(TxContext& tx, std::string_view server) {
  std::string at;
  auto found = tx.QueryRow(kSQLMetaRead, {std::string(kMetaWritesTaken) + std::string(server)},
                           [&](const base::sqlite::Row& row) { at = row.Text(0); });
  if (!found) return base::Fail(std::move(found.error()));
  return at;
}

base::Status RecordWritesTaken(TxContext& tx, std::string_view server, std::string_view at) {
  return tx.Run(kSQLMetaUpsert, {std::string(kMetaWritesTaken) + std::string(server), at});
}

base::Result<int64_t> JudgeFailure(TxContext& tx, const std::string& cmid, const Evidence& seen,
                                   std::string_view now) {
  std::string since;
  int64_t uncounted = 0;
  auto found = tx.QueryRow(kSQLFailing, {cmid}, [&](const base::sqlite::Row& row) {
    since = row.Text(0);
    uncounted = row.Int(1);
  });
  if (!found) return base::Fail(std::move(found.error()));
  if (since.empty()) since = std::string(now);
  // Queue texts are of fixed width: they compare as text in time order.
  const bool shown = seen.taken_now || (!seen.taken_at.empty() && seen.taken_at > since);
  if (auto st = tx.Run(kSQLSetFailing, {since, shown ? 0 : 1, cmid}); !st) {
    return base::Fail(std::move(st.error()));
  }
  return shown ? int64_t{1} + uncounted : int64_t{0};
}

}  // namespace kavro::replica::internal
