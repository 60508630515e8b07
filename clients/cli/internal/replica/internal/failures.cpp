#include "replica/internal/failures.h"

#include <charconv>
#include <optional>

#include "replica/internal/meta.h"

namespace kavro::replica::internal {
namespace {

// Meta key of the count of answers of a server that applied writes: the prefix and the server.
constexpr std::string_view kMetaWritesTaken = "writes_taken:";

// failing_since holds WritesTaken as the entry's failures began, in decimal.
constexpr std::string_view kSQLFailing =
    "SELECT coalesce(failing_since, ''), uncounted FROM queue WHERE cmid = ?";
constexpr std::string_view kSQLSetFailing =
    "UPDATE queue SET failing_since = ?, uncounted = ? WHERE cmid = ? AND state = 'sending'";

// A count stored as decimal text; none for any other text (an earlier version stored times).
std::optional<int64_t> CountOf(std::string_view text) {
  int64_t n = 0;
  const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (err != std::errc() || end != text.data() + text.size() || n < 0) return std::nullopt;
  return n;
}

}  // namespace

std::string_view ServerOf(std::string_view account) { return account.substr(0, account.find(' ')); }

base::Result<int64_t> WritesTaken(TxContext& tx, std::string_view server) {
  std::string text;
  auto found = tx.QueryRow(kSQLMetaRead, {std::string(kMetaWritesTaken) + std::string(server)},
                           [&](const base::sqlite::Row& row) { text = row.Text(0); });
  if (!found) return base::Fail(std::move(found.error()));
  return CountOf(text).value_or(0);
}

base::Status RecordWriteTaken(TxContext& tx, std::string_view server) {
  auto taken = WritesTaken(tx, server);
  if (!taken) return base::Fail(std::move(taken.error()));
  return tx.Run(kSQLMetaUpsert, {std::string(kMetaWritesTaken) + std::string(server),
                                 std::to_string(*taken + 1)});
}

base::Result<int64_t> JudgeFailure(TxContext& tx, const std::string& cmid, const Evidence& seen) {
  std::string since_text;
  int64_t uncounted = 0;
  auto found = tx.QueryRow(kSQLFailing, {cmid}, [&](const base::sqlite::Row& row) {
    since_text = row.Text(0);
    uncounted = row.Int(1);
  });
  if (!found) return base::Fail(std::move(found.error()));
  // The first failure, or one whose mark an earlier version wrote, begins the count here.
  const int64_t since = CountOf(since_text).value_or(seen.taken);
  const bool shown = seen.taken_now || seen.taken > since;
  if (auto st = tx.Run(kSQLSetFailing, {std::to_string(since), shown ? 0 : 1, cmid}); !st) {
    return base::Fail(std::move(st.error()));
  }
  return shown ? int64_t{1} + uncounted : int64_t{0};
}

}  // namespace kavro::replica::internal
