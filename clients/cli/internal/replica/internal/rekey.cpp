// Queue reads of the tracker side: the pairing of issue relation rows, and the rewriting of
// unsent entries once the server resolved a row to another id.
#include <nlohmann/json.hpp>

#include "replica/internal/entries.h"
#include "replica/internal/rowjson.h"
#include "replica/internal/tracker.h"
#include "replica/mutation.h"

namespace kavro::replica::internal {
namespace {

constexpr std::string_view kSQLStoredEff =
    "SELECT eff FROM rows WHERE org_id = ? AND model = ? AND id = ?";
// The row's own insert supplies the pair, whatever state that entry is in; of several, the lowest
// seq wins.
constexpr std::string_view kSQLInsertInverse = R"sql(
SELECT json_extract(data, '$.inverse_id') FROM queue
WHERE org_id = ? AND model = ? AND id = ? AND op = 'insert'
ORDER BY seq LIMIT 1)sql";
// The reverse lookup: the bound id is sought as another entry's inverse_id, and that entry's own
// id is the answer.
constexpr std::string_view kSQLNamedInverse = R"sql(
SELECT id FROM queue WHERE org_id = ? AND model = ? AND json_extract(data, '$.inverse_id') = ?
ORDER BY seq LIMIT 1)sql";
// Deliberately wider than the wanted set: it takes every live entry of either row, and
// RelationMutations narrows them by op. Entries folded into another or already resolved are left
// out.
const std::string kSQLRelationMutations = std::string(kSQLSelectMutation) + R"sql(
WHERE org_id = ? AND model = ? AND (id = ? OR id = ? OR json_extract(data, '$.inverse_id') = ?)
  AND state IN ('pending', 'sending', 'applied', 'stuck') AND folded_into IS NULL AND resolved = 0
ORDER BY seq)sql";
// A coarse filter: instr also hits an id inside a longer text, and the id test ignores the model.
// RekeyResolved decides exactly what changes. Entries already sent are not picked up.
constexpr std::string_view kSQLRekeyCandidates = R"sql(
SELECT cmid, model, id, coalesce(data, '') FROM queue
WHERE org_id = ? AND sent = 0 AND state IN ('pending', 'stuck')
  AND (id = ? OR instr(coalesce(data, ''), ?) > 0))sql";
constexpr std::string_view kSQLRekeyEntry = "UPDATE queue SET id = ?, data = ? WHERE cmid = ?";

// The first column of the first row as text; empty when there is none.
base::Result<std::string> FirstText(const base::Cancel& c, base::sqlite::Querier& q,
                                    std::string_view sql, const base::sqlite::Args& args) {
  std::string out;
  auto found = q.QueryRow(c, sql, args, [&](const base::sqlite::Row& r) { out = r.Text(0); });
  if (!found) return base::Fail(std::move(found.error()));
  return *found ? out : std::string();
}

// The search resumes after the inserted text, so a replacement that contains `from` is not matched
// again. `from` must not be empty, or the loop would not end.
void ReplaceAll(std::string& s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

}  // namespace

// Tries four sources in turn and stops at the first that names a pair: the given data, the stored
// effective object, the row's own queued insert, then an entry naming this row. The result is
// empty when none does; a failed read or decode ends the search with an error.
base::Result<std::string> RelationInverse(const base::Cancel& c, base::sqlite::Querier& q,
                                          const Target& t, const std::optional<Value>& data) {
  if (data) {
    if (auto inv = MemberText(*data, "inverse_id"); !inv.empty()) return inv;
  }
  auto eff = FirstText(c, q, kSQLStoredEff, {t.org, t.model, t.id});
  if (!eff) return base::Fail(base::Wrap("read row " + t.model + " " + t.id, eff.error()));
  if (!eff->empty()) {
    auto v = base::json::Parse(*eff);
    if (!v) return base::Fail(base::Wrap("decode row " + t.model + " " + t.id, v.error()));
    if (auto inv = MemberText(*v, "inverse_id"); !inv.empty()) return inv;
  }
  auto inserted = FirstText(c, q, kSQLInsertInverse, {t.org, t.model, t.id});
  if (!inserted) return base::Fail(base::Wrap("read queue", inserted.error()));
  if (!inserted->empty()) return inserted;
  // Covers the half of a pair that has no entry of its own: if A was inserted with inverse_id B,
  // asking for B finds A here.
  auto named = FirstText(c, q, kSQLNamedInverse, {t.org, t.model, t.id});
  if (!named) return base::Fail(base::Wrap("read queue", named.error()));
  return named;
}

base::Result<std::vector<Mutation>> RelationMutations(const base::Cancel& c,
                                                      base::sqlite::Querier& q, const Target& t,
                                                      std::string_view inverse) {
  std::vector<Mutation> out;
  const std::string inv(inverse);
  auto st = q.Query(c, kSQLRelationMutations, {t.org, t.model, t.id, inv, t.id},
                    [&](const base::sqlite::Row& r) {
                      Mutation m = ScanMutation(r);
                      const bool own = m.id == t.id;
                      // Of the pair's entries only a deletion counts here, so an update of the
                      // pair is fetched but dropped. An empty inverse matches no deletion.
                      const bool pair_deleted = m.op == "delete" && !inv.empty() && m.id == inv;
                      const bool names_us =
                          m.op == "insert" && m.data && MemberText(*m.data, "inverse_id") == t.id;
                      if (own || pair_deleted || names_us) out.push_back(std::move(m));
                    });
  if (!st) return base::Fail(base::Wrap("read relation mutations", st.error()));
  return out;
}

base::Status RekeyResolved(const base::Cancel& c, base::sqlite::Querier& q, std::string_view org,
                           std::string_view model, std::string_view old_id, std::string_view new_id,
                           const RekeyHooks& hooks) {
  struct Entry {
    std::string cmid, model, id, data;
  };
  std::vector<Entry> entries;
  const std::string o(old_id), n(new_id), org_id(org), mdl(model);
  // Collected first: the updates below must not run while the result set is open.
  auto st = q.Query(c, kSQLRekeyCandidates, {org_id, o, o}, [&](const base::sqlite::Row& r) {
    entries.push_back({r.Text(0), r.Text(1), r.Text(2), r.Text(3)});
  });
  if (!st) return base::Fail(base::Wrap("read entries to rekey", st.error()));

  // The quotes are part of the pattern: with old id a1, "a1" changes, while "a12" and "see a1"
  // stay.
  const std::string quoted_old = "\"" + o + "\"", quoted_new = "\"" + n + "\"";
  for (Entry& e : entries) {
    // The entry's own id changes only when its model matches too; its data is rewritten whichever
    // model it belongs to.
    const std::string id = e.model == mdl && e.id == o ? n : e.id;
    // Only whole JSON texts are the old id; the id inside a longer text stays.
    ReplaceAll(e.data, quoted_old, quoted_new);
    // Data read as empty through coalesce is not written back as empty text, which json_extract in
    // the queries above would reject as malformed JSON.
    base::sqlite::Value data = e.data.empty() ? base::sqlite::Value() : base::sqlite::Value(e.data);
    auto r = q.Exec(c, kSQLRekeyEntry, {id, data, e.cmid});
    if (!r) return base::Fail(base::Wrap("rekey entry " + e.cmid, r.error()));
    hooks.touched(e.cmid);
    // e.id still holds the old id, so both the row the entry leaves and the one it now lies over
    // are recomputed.
    hooks.mark_dirty({org_id, e.model, e.id});
    hooks.mark_dirty({org_id, e.model, id});
  }
  // Done even when no entry matched, so both rows are marked in every successful run.
  hooks.mark_dirty({org_id, mdl, o});
  hooks.mark_dirty({org_id, mdl, n});
  return {};
}

}  // namespace kavro::replica::internal
