/*
 * Turns rows of the queue table into Mutation values and into the state shown to callers.
 * ReadMutation leaves the data out, and ReadData fetches it afterwards for the callers that need
 * it. ViewOf reads through ReadMutation and follows a folded entry to its head. The by-id reads
 * run on the Querier passed in, so inside a write transaction they see its own uncommitted
 * changes.
 */
#include "replica/internal/entries.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "replica/store.h"

namespace kavro::replica::internal {
namespace {

const std::string kSQLMutationByID = std::string(kSQLSelectMutationNoData) + " WHERE cmid = ?";

// The data column as ScanMutation keeps it: a JSON object, or nothing.
std::optional<base::json::Value> DataOf(const base::sqlite::Row& row, int col) {
  // Parsed from SQLite's own buffer: a copy of a text of megabytes would double it for nothing.
  std::string_view text = row.TextView(col);
  // The NULL that kSQLSelectMutationNoData selects for this column ends here as no data, the same
  // as an empty text.
  if (text.empty()) return std::nullopt;
  auto v = base::json::Parse(text);
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(*v);
}

}  // namespace

// The numbers are positions in the select list of kSQLSelectMutation and its twin without data, so
// a column added or moved there must move here too.
Mutation ScanMutation(const base::sqlite::Row& row) {
  Mutation m;
  m.seq = row.Int(0);
  m.cmid = row.Text(1);
  m.principal = row.Text(2);
  m.org_id = row.Text(3);
  m.model = row.Text(4);
  m.op = row.Text(5);
  m.id = row.Text(6);
  m.base_version = row.OptInt(7);
  m.data = DataOf(row, 8);
  m.via = row.Text(9);
  m.on_conflict = row.Text(10);
  m.created_at = row.Text(11);
  m.state = row.Text(12);
  m.attempts = row.Int(13);
  m.next_at = row.Text(14);
  m.sent = row.Bool(15);
  m.folded_into = row.Text(16);
  m.resolved = row.Bool(17);
  m.result = row.OptText(18);
  m.error = row.OptText(19);
  m.applied_sync_id = row.OptInt(20);
  m.finished_at = row.Text(21);
  m.relaxed = row.Bool(22);
  m.sent_as = row.Text(23);
  return m;
}

base::Result<Mutation> ReadMutation(const base::Cancel& c, base::sqlite::Querier& q,
                                    std::string_view cmid) {
  Mutation m;
  auto found = q.QueryRow(c, kSQLMutationByID, {cmid},
                          [&](const base::sqlite::Row& row) { m = ScanMutation(row); });
  if (!found) return base::Fail(std::move(found.error()));
  if (!*found) return base::Fail(ErrNotFound());
  return m;
}

base::Status ReadData(const base::Cancel& c, base::sqlite::Querier& q, Mutation& m) {
  // Cleared before the query, so that neither a failed read nor a missing row leaves old data
  // behind.
  m.data.reset();
  auto found = q.QueryRow(c, "SELECT data FROM queue WHERE cmid = ?", {m.cmid},
                          [&](const base::sqlite::Row& row) { m.data = DataOf(row, 0); });
  if (!found) return base::Fail(std::move(found.error()));
  return {};
}

base::Result<MutationState> ViewOf(const base::Cancel& c, base::sqlite::Querier& q,
                                   std::string_view cmid) {
  auto m = ReadMutation(c, q, cmid);
  if (!m) return base::Fail(std::move(m.error()));
  MutationState view = m->StateView();
  // Only one step is followed: the head's own folded_into is not looked at. A head that cannot be
  // read is no error, and the entry then shows its own state.
  if (!m->folded_into.empty()) {
    if (auto head = ReadMutation(c, q, m->folded_into)) {
      view.state = head->state;
      view.result = head->result;
      view.error = head->error;
    }
  }
  return view;
}

}  // namespace kavro::replica::internal
