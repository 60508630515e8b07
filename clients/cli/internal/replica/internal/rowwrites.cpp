/*
 * Runs the caller's insert first and logs the row second, for tracker models only, so a failed
 * insert returns before anything is logged.
 */
#include "replica/internal/rowwrites.h"

#include "replica/models.h"

namespace kavro::replica::internal {

base::Status InsertRow(TxContext& tx, const Target& t, std::string_view insert,
                       const base::sqlite::Args& args) {
  if (auto st = tx.Run(insert, args); !st) return st;
  if (!IsTracker(t.model)) return {};
  return tx.Run("INSERT INTO tracker_changes (org_id, model, id) VALUES (?, ?, ?)",
                {t.org, t.model, t.id});
}

}  // namespace kavro::replica::internal
