// The recompute seam. recomputeDirty is the one function the full recompute replaces: effective
// rows from server data and pending mutations, row states, extracted columns and groups, space
// keys, bindings and memory indexes projected into the notes cache. Until then each dirty row
// gets the least recompute that keeps the replica consistent: its effective value is its server
// data and its state "synced", and a row with neither is removed.
#include "replica/tx.h"

namespace kavro::replica {

base::Status Tx::recomputeDirty() {
  // Index by index, re-reading the size: rows marked during the pass are recomputed in it too.
  for (size_t i = 0; i < order_.size(); ++i) {
    Target t = order_[i];  // a copy: recompute may grow order_
    if (auto st = recompute(t); !st) return st;
  }
  return {};
}

base::Status Tx::recompute(const Target& t) {
  bool has_data = false;
  auto exists = tx_.QueryRow(
      c_, "SELECT data IS NOT NULL FROM rows WHERE org_id = ? AND model = ? AND id = ?",
      {t.org, t.model, t.id}, [&](const base::sqlite::Row& row) { has_data = row.Bool(0); });
  if (!exists) return base::Fail(std::move(exists.error()));
  if (!*exists) return {};
  if (!has_data) {
    auto r =
        exec("DELETE FROM rows WHERE org_id = ? AND model = ? AND id = ?", {t.org, t.model, t.id});
    if (!r) return base::Fail(std::move(r.error()));
    changes_.push_back({t.org, t.model, t.id, "delete"});
    return {};
  }
  auto r =
      exec("UPDATE rows SET eff = data, state = 'synced' WHERE org_id = ? AND model = ? AND id = ?",
           {t.org, t.model, t.id});
  if (!r) return base::Fail(std::move(r.error()));
  changes_.push_back({t.org, t.model, t.id, "upsert"});
  return {};
}

}  // namespace kavro::replica
