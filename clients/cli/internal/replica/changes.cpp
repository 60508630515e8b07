// The log of changed tracker rows and the plain reading of stored tracker rows, for an index of
// them that a process keeps in memory and brings up to date before each read.
#include <optional>
#include <set>

#include "replica/internal/core.h"
#include "replica/internal/schema.h"
#include "replica/store.h"

namespace kavro::replica {
namespace {

using internal::kMaxChangesRead;

// Each end read on its own, so that each is one step along the key instead of a pass over the log.
constexpr std::string_view kSQLLogEnds =
    "SELECT (SELECT min(seq) FROM tracker_changes), (SELECT max(seq) FROM tracker_changes)";
constexpr std::string_view kSQLChangesAfter =
    "SELECT seq, org_id, model, id FROM tracker_changes WHERE seq > ? ORDER BY seq";
const std::string kSQLStored =
    "SELECT rowid, org_id, id, grp, eff FROM rows WHERE model = ? AND eff IS NOT NULL AND " +
    std::string(internal::kSQLShown);

}  // namespace

base::Result<TrackerChanges> Store::TrackerChangesAfter(const base::Cancel& c, int64_t after) {
  TrackerChanges out;
  // One read transaction: the log's ends and its entries are those of one moment, even while a
  // writer drops old entries.
  auto st = core_->readers().Read(c, [&](base::sqlite::Tx& tx) -> base::Status {
    std::optional<int64_t> oldest, newest;
    auto ends = tx.QueryRow(c, kSQLLogEnds, {}, [&](const base::sqlite::Row& row) {
      if (!row.IsNull(0)) oldest = row.Int(0);
      if (!row.IsNull(1)) newest = row.Int(1);
    });
    if (!ends) return base::Fail(std::move(ends.error()));
    out.last = newest.value_or(0);
    // Places only grow (one by one, but for the leap of a move-in that showed more rows than a
    // reader reads one by one) and the newest entry is never dropped: a log that ends before the
    // place asked was made anew, and one that starts after it lost what lay between.
    const bool lost = after < 0 || (newest ? *oldest > after + 1 || *newest < after : after != 0);
    if (lost || (newest && *newest - after > kMaxChangesRead)) {
      out.whole = true;
      return {};
    }
    if (!newest || *newest == after) return {};
    std::set<RowKey> seen;
    return tx.Query(c, kSQLChangesAfter, {after}, [&](const base::sqlite::Row& row) {
      out.last = row.Int(0);
      RowKey key{row.Text(1), row.Text(2), row.Text(3)};
      if (seen.insert(key).second) out.rows.push_back(std::move(key));
    });
  });
  if (!st) return base::Fail(base::Wrap("read the tracker changes", std::move(st.error())));
  return out;
}

base::Status Store::EachStored(const base::Cancel& c, std::string_view model,
                               std::string_view filter, const base::sqlite::Args& args,
                               const std::function<base::Status(StoredRow&)>& each) {
  std::string sql(kSQLStored);
  // In parentheses, so that a condition with OR never reaches rows of other models.
  if (!filter.empty()) sql += " AND (" + std::string(filter) + ")";
  base::sqlite::Args all{model};
  all.insert(all.end(), args.begin(), args.end());
  StoredRow stored;
  auto st = core_->readers().WithConn(c, [&](base::sqlite::Conn& conn) -> base::Status {
    // Rows read once for an index are copied, not mapped: mapped pages stay with the process, and
    // an index of every issue and comment would keep most of the file resident.
    std::optional<int64_t> mapped;
    auto size = conn.QueryRow(c, "PRAGMA mmap_size", {},
                              [&](const base::sqlite::Row& row) { mapped = row.Int(0); });
    if (!size) return base::Fail(std::move(size.error()));
    if (mapped.value_or(0) > 0) {
      if (auto off = conn.Exec(c, "PRAGMA mmap_size = 0"); !off) return base::Fail(off.error());
    }
    base::Status read = conn.Query(c, sql, all, [&](const base::sqlite::Row& row) {
      stored.place = row.Int(0);
      stored.org_id = row.Text(1);
      stored.id = row.Text(2);
      stored.group = row.Text(3);
      stored.eff = row.Text(4);
      return each(stored);
    });
    if (mapped.value_or(0) > 0) {
      // Even after the reading was stopped: the connection goes back to its pool.
      auto back = conn.Exec(base::Cancel(), "PRAGMA mmap_size = " + std::to_string(*mapped));
      if (!back && read) return base::Fail(std::move(back.error()));
    }
    return read;
  });
  if (!st) {
    return base::Fail(
        base::Wrap("read the " + std::string(model) + " rows", std::move(st.error())));
  }
  return {};
}

}  // namespace kavro::replica
