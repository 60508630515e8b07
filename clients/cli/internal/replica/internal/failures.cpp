#include "replica/internal/failures.h"

#include <charconv>
#include <optional>

#include "replica/internal/meta.h"

namespace kavro::replica::internal {
namespace {

// Meta key of the count of answers of a server that applied writes of an organisation: the
// prefix, the server, a blank and the organisation. A file of an earlier version also holds one
// per server alone ("writes_taken:<server>"), which nothing reads any more.
constexpr std::string_view kMetaWritesTaken = "writes_taken:";

// taken_at_attempt holds WritesTaken as the entry's last attempt ended; NULL before its first,
// and in the entries of a file of an earlier version, whose marks counted another way
// (failing_since, uncounted), which nothing reads any more.
constexpr std::string_view kSQLTakenAtAttempt = "SELECT taken_at_attempt FROM queue WHERE cmid = ?";
constexpr std::string_view kSQLSetTakenAtAttempt =
    "UPDATE queue SET taken_at_attempt = ? WHERE cmid = ? AND state = 'sending'";

std::string WritesTakenKey(std::string_view server, std::string_view org_id) {
  std::string key(kMetaWritesTaken);
  key.append(server).append(" ").append(org_id);
  return key;
}

// A count stored as decimal text; 0 for any other text.
int64_t CountOf(std::string_view text) {
  int64_t n = 0;
  const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (err != std::errc() || end != text.data() + text.size() || n < 0) return 0;
  return n;
}

}  // namespace

std::string_view ServerOf(std::string_view account) { return account.substr(0, account.find(' ')); }

base::Result<int64_t> WritesTaken(TxContext& tx, std::string_view server, std::string_view org_id) {
  std::string text;
  auto found = tx.QueryRow(kSQLMetaRead, {WritesTakenKey(server, org_id)},
                           [&](const base::sqlite::Row& row) { text = row.Text(0); });
  if (!found) return base::Fail(std::move(found.error()));
  return CountOf(text);
}

base::Status RecordWriteTaken(TxContext& tx, std::string_view server, std::string_view org_id) {
  auto taken = WritesTaken(tx, server, org_id);
  if (!taken) return base::Fail(std::move(taken.error()));
  return tx.Run(kSQLMetaUpsert, {WritesTakenKey(server, org_id), std::to_string(*taken + 1)});
}

base::Result<bool> JudgeFailure(TxContext& tx, const std::string& cmid, const Evidence& seen) {
  std::optional<int64_t> before;
  auto found = tx.QueryRow(kSQLTakenAtAttempt, {cmid},
                           [&](const base::sqlite::Row& row) { before = row.OptInt(0); });
  if (!found) return base::Fail(std::move(found.error()));
  if (auto st = MarkAttempt(tx, cmid, seen.taken); !st) return base::Fail(std::move(st.error()));
  return seen.taken_now || (before && seen.taken > *before);
}

base::Status MarkAttempt(TxContext& tx, const std::string& cmid, int64_t taken) {
  return tx.Run(kSQLSetTakenAtAttempt, {taken, cmid});
}

}  // namespace kavro::replica::internal
