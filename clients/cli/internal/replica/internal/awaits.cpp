#include "replica/internal/awaits.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

#include "replica/internal/entries.h"

namespace kavro::replica::internal {
namespace {

using base::json::Value;

// The inserts of the index queue_unsent_inserts, whose condition these repeat word for word so
// that they are found through it.
constexpr std::string_view kSQLUnsentInserts = R"sql(
SELECT id, min(seq) FROM queue
WHERE org_id = ? AND op = 'insert' AND state IN ('pending', 'sending', 'stuck')
GROUP BY id)sql";
constexpr std::string_view kSQLUnsentInsertOf = R"sql(
SELECT min(seq) FROM queue
WHERE org_id = ? AND id = ? AND op = 'insert' AND state IN ('pending', 'sending', 'stuck'))sql";

// Calls `each` with every text in the value, members of objects and items of lists included,
// until it returns true; returns whether it did.
template <class F>
bool AnyText(const Value& v, const F& each) {
  if (v.is_string()) return each(v.get_ref<const std::string&>());
  if (!v.is_object() && !v.is_array()) return false;
  return std::any_of(v.begin(), v.end(), [&](const Value& item) { return AnyText(item, each); });
}

// Calls `each` with the row the entry changes, unless the entry creates it, and with every text
// of its data, until it returns true; returns whether it did.
template <class F>
bool AnyNamed(const Mutation& m, const F& each) {
  if (m.op != "insert" && each(m.id)) return true;
  return m.data && AnyText(*m.data, each);
}

// The place in the queue of the first insert of the row that is not yet with the server; none
// when there is no such insert.
base::Result<std::optional<int64_t>> FirstUnsentInsert(const base::Cancel& c,
                                                       base::sqlite::Querier& q,
                                                       std::string_view org_id,
                                                       const std::string& id) {
  std::optional<int64_t> seq;
  auto found = q.QueryRow(c, kSQLUnsentInsertOf, {org_id, id},
                          [&](const base::sqlite::Row& row) { seq = row.OptInt(0); });
  if (!found) return base::Fail(std::move(found.error()));
  return seq;
}

}  // namespace

base::Result<UnsentInserts> UnsentInserts::Read(const base::Cancel& c, base::sqlite::Querier& q,
                                                std::string_view org_id) {
  UnsentInserts out;
  out.shortest_ = std::numeric_limits<size_t>::max();
  auto st = q.Query(c, kSQLUnsentInserts, {org_id}, [&](const base::sqlite::Row& row) {
    std::string id = row.Text(0);
    out.shortest_ = std::min(out.shortest_, id.size());
    out.longest_ = std::max(out.longest_, id.size());
    out.first_seq_.emplace(std::move(id), row.Int(1));
  });
  if (!st) return base::Fail(std::move(st.error()));
  return out;
}

bool UnsentInserts::Awaited(const Mutation& m) const {
  if (first_seq_.empty()) return false;
  return AnyNamed(m, [&](const std::string& text) {
    // Texts of another length, a body or a title, name none of them: no look-up.
    if (text.size() < shortest_ || text.size() > longest_) return false;
    auto it = first_seq_.find(text);
    return it != first_seq_.end() && it->second < m.seq;
  });
}

base::Result<bool> AwaitsInsert(const base::Cancel& c, base::sqlite::Querier& q, Mutation m) {
  if (auto st = ReadData(c, q, m); !st) return base::Fail(std::move(st.error()));
  base::Status failed;
  const bool awaits = AnyNamed(m, [&](const std::string& text) {
    auto seq = FirstUnsentInsert(c, q, m.org_id, text);
    if (!seq) {
      failed = base::Fail(std::move(seq.error()));
      return true;
    }
    return *seq && **seq < m.seq;
  });
  if (!failed) return base::Fail(std::move(failed.error()));
  return awaits;
}

base::Result<bool> InsertUnsent(const base::Cancel& c, base::sqlite::Querier& q,
                                std::string_view org_id, const std::vector<std::string>& ids) {
  for (const std::string& id : ids) {
    if (id.empty()) continue;
    auto seq = FirstUnsentInsert(c, q, org_id, id);
    if (!seq) return base::Fail(std::move(seq.error()));
    if (*seq) return true;
  }
  return false;
}

bool NotFoundCode(std::string_view code) {
  return code == "not_found" || code.ends_with("_not_found");
}

}  // namespace kavro::replica::internal
