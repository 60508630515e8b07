/*
 * Builds a participant's sync position in one organisation, and the list of organisations, from
 * the replica's tables. Both readers fill a local result from row callbacks and return it only
 * when their queries have succeeded, so a caller gets no half-read state. The sync state takes
 * three queries over the same principal and organisation, which are sure to see one moment of the
 * database only when q is a transaction.
 */
#include "replica/internal/meta.h"

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace kavro::replica::internal {

base::Result<SyncState> ReadState(const base::Cancel& c, base::sqlite::Querier& q,
                                  std::string_view principal, std::string_view org_id) {
  using base::sqlite::Row;
  SyncState s;
  s.principal = principal;
  s.org_id = org_id;
  auto found = q.QueryRow(c,
                          "SELECT cursor, schema_hashes, last_sync_at FROM sync_state WHERE "
                          "principal = ? AND org_id = ?",
                          {principal, org_id}, [&](const Row& row) {
                            s.cursor = row.OptInt(0);
                            // Hashes that do not decode count as none: the next schema check
                            // fetches them again.
                            if (auto v = base::json::Parse(row.TextView(1)); v && v->is_object()) {
                              for (const auto& [model, hash] : v->items()) {
                                if (hash.is_string())
                                  s.schema_hashes[model] = hash.get<std::string>();
                              }
                            }
                            s.last_sync_at = row.Text(2);
                          });
  // Only a failure ends the read here; what a successful result holds is not looked at, so the
  // groups and floors are read either way.
  if (!found) return base::Fail(std::move(found.error()));
  auto st =
      q.Query(c, "SELECT grp FROM sync_groups WHERE principal = ? AND org_id = ? ORDER BY grp",
              {principal, org_id}, [&](const Row& row) { s.groups.push_back(row.Text(0)); });
  if (!st) return base::Fail(std::move(st.error()));
  // Floors are keyed by group and model joined with a bar: group "memory:s1" and model
  // "memory_note" give "memory:s1|memory_note".
  st = q.Query(c, "SELECT grp, model, floor FROM sync_floors WHERE principal = ? AND org_id = ?",
               {principal, org_id},
               [&](const Row& row) { s.floors[row.Text(0) + "|" + row.Text(1)] = row.Int(2); });
  if (!st) return base::Fail(std::move(st.error()));
  return s;
}

base::Result<std::vector<Org>> ReadOrgs(const base::Cancel& c, base::sqlite::Querier& q) {
  std::vector<Org> orgs;
  // The coalesce calls turn a NULL kind or role into empty text, and the callback takes the
  // columns by their place in the SELECT list.
  auto st = q.Query(c,
                    "SELECT org_id, slug, name, coalesce(kind, ''), coalesce(role, ''), guest FROM "
                    "sync_orgs ORDER BY position, slug",
                    {}, [&](const base::sqlite::Row& row) {
                      orgs.push_back({row.Text(0), row.Text(1), row.Text(2), row.Text(3),
                                      row.Text(4), row.Bool(5)});
                    });
  if (!st) return base::Fail(std::move(st.error()));
  return orgs;
}

}  // namespace kavro::replica::internal
