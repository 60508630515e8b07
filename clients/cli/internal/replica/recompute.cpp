// The recompute of dirty rows before a write transaction commits: each row's effective object is
// its server data with its pending mutations laid over it, from which its state, lookup columns
// and (for a row that exists only locally) its sync group follow; the row is then projected into
// the notes cache (projection.cpp), and the space keys, bindings and memory indexes it touched
// are brought up to date.
#include "replica/recompute.h"

#include <nlohmann/json.hpp>

#include "replica/models.h"
#include "replica/mutation.h"
#include "replica/tx.h"

namespace kavro::replica {
namespace {

using base::json::Value;

constexpr std::string_view kSQLLoadRow =
    "SELECT grp, principal, data, proj_key, proj_slug, state FROM rows\n"
    "\t\tWHERE org_id = ? AND model = ? AND id = ?";

constexpr std::string_view kSQLWriteRow =
    "INSERT INTO rows(org_id, model, id, grp, principal, data, eff, state, space_id, slug, kind, "
    "status)\n"
    "\t\tVALUES (?, ?, ?, ?, ?, NULL, ?, ?, ?, ?, ?, ?)\n"
    "\t\tON CONFLICT(org_id, model, id) DO UPDATE SET grp = excluded.grp, principal = "
    "excluded.principal, eff = excluded.eff,\n"
    "\t\tstate = excluded.state, space_id = excluded.space_id, slug = excluded.slug, kind = "
    "excluded.kind, status = excluded.status";

// Runs a function when the scope ends, on every path.
template <class F>
class Finally {
 public:
  explicit Finally(F f) : f_(std::move(f)) {}
  Finally(const Finally&) = delete;
  Finally& operator=(const Finally&) = delete;
  ~Finally() {
    if (armed_) f_();
  }
  void Arm() { armed_ = true; }

 private:
  F f_;
  bool armed_ = false;
};

std::string_view StateOf(bool has_data, bool has_eff, bool pending) {
  if (!has_data) return "pending_insert";
  if (!has_eff) return "pending_delete";
  return pending ? "pending_update" : "synced";
}

base::sqlite::Value TextParam(const Value& eff, std::string_view key) { return str(eff, key); }

}  // namespace

const Value* member(const Value& row, std::string_view key) {
  if (!row.is_object()) return nullptr;
  auto it = row.find(key);
  return it == row.end() ? nullptr : &*it;
}

std::string str(const Value& row, std::string_view key) {
  const Value* v = member(row, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

std::optional<Value> cloneMap(const std::optional<Value>& row) { return row; }

Extracted extract(std::string_view model, const Value& eff) {
  Extracted x;
  if (model == "memory_space") {
    x = {TextParam(eff, "id"), TextParam(eff, "slug"), TextParam(eff, "kind"),
         TextParam(eff, "status")};
  } else if (model == "memory_note") {
    x = {TextParam(eff, "space_id"), TextParam(eff, "slug"), TextParam(eff, "type"),
         TextParam(eff, "status")};
  } else if (model == "memory_binding") {
    x = {TextParam(eff, "space_id"), TextParam(eff, "pattern"), TextParam(eff, "kind"), {}};
  } else if (model == "memory_link") {
    x = {TextParam(eff, "space_id"), TextParam(eff, "to_slug"), TextParam(eff, "origin"), {}};
  } else if (model == "memory_proposal") {
    x = {TextParam(eff, "space_id"), TextParam(eff, "slug"), TextParam(eff, "action"),
         TextParam(eff, "status")};
  }
  return x;
}

base::Status Tx::recomputeDirty() {
  // Index by index, re-reading the size: rows marked during the pass are recomputed in it too.
  for (size_t i = 0; i < order_.size(); ++i) {
    Target t = order_[i];  // a copy: recompute may grow order_
    if (auto st = recompute(t); !st) return st;
  }
  if (auto st = announceRelatedIssues(); !st) return st;
  if (spaces_changed_) {
    if (auto st = recomputeKeys(); !st) return st;
  }
  // Ascending order of the pairs and keys; each index is rebuilt once, after every note of the
  // transaction is in place.
  for (const auto& pair : binding_keys_) {
    if (auto st = recomputeBinding(pair); !st) return st;
  }
  for (const std::string& key : dirty_keys_) {
    if (auto st = rebuildIndex(key); !st) return st;
  }
  return {};
}

base::Result<RowRec> Tx::loadRow(const Target& t) {
  RowRec rec;
  std::optional<std::string> data;
  auto found =
      tx_.QueryRow(c_, kSQLLoadRow, {t.org, t.model, t.id}, [&](const base::sqlite::Row& row) {
        rec.grp = row.Text(0);
        rec.principal = row.Text(1);
        data = row.OptText(2);
        rec.proj_key = row.Text(3);
        rec.proj_slug = row.Text(4);
        rec.state = row.Text(5);
      });
  if (!found) return base::Fail(std::move(found.error()));
  rec.exists = *found;
  if (data) {
    auto v = base::json::Parse(*data);
    if (!v) return base::Fail(base::Wrap("decode row " + t.model + " " + t.id, v.error()));
    rec.data = std::move(*v);
  }
  return rec;
}

base::Status Tx::recompute(const Target& t) {
  auto rec = loadRow(t);
  if (!rec) return base::Fail(std::move(rec.error()));

  std::string inverse;
  base::Result<std::vector<Mutation>> pending;
  if (t.model == "issue_relation") {
    auto inv = relationInverse(t, *rec);
    if (!inv) return base::Fail(std::move(inv.error()));
    inverse = std::move(*inv);
    pending = relationMutations(t, inverse);
  } else {
    pending = overlayMutations(t);
  }
  if (!pending) return base::Fail(std::move(pending.error()));
  auto after = [&] { afterRecompute(t, inverse); };
  Finally<decltype(after)> follow_up(after);
  if (IsTracker(t.model)) follow_up.Arm();

  std::optional<Value> eff = cloneMap(rec->data);
  std::string principal = rec->principal;
  for (const Mutation& m : *pending) {
    auto next = overlay(t, std::move(eff), m);
    if (!next) return base::Fail(std::move(next.error()));
    eff = std::move(*next);
    // A row that exists only locally belongs to the participant of its last pending mutation.
    if (principal.empty() || !rec->data) principal = m.principal;
  }

  if (!rec->data && !eff) {
    if (rec->exists) {
      auto r = exec("DELETE FROM rows WHERE org_id = ? AND model = ? AND id = ?",
                    {t.org, t.model, t.id});
      if (!r) return base::Fail(std::move(r.error()));
      changes_.push_back({t.org, t.model, t.id, "delete"});
    }
    return project(t, std::nullopt, *rec);
  }

  const std::string_view state = StateOf(rec->data.has_value(), eff.has_value(), !pending->empty());
  std::string grp = rec->grp;
  if (!rec->data) {
    auto local = groupFor(t, *eff);
    if (!local) return base::Fail(std::move(local.error()));
    grp = std::move(*local);
  }
  base::sqlite::Value eff_text;
  Extracted cols;
  if (eff) {
    // Sorted members, as the server's own encoder writes them.
    auto text = base::json::Marshal(*eff, {.sort_keys = true});
    if (!text) return base::Fail(base::Wrap("encode row " + t.model + " " + t.id, text.error()));
    eff_text = std::move(*text);
    cols = extract(t.model, *eff);
  }
  auto r = exec(kSQLWriteRow, {t.org, t.model, t.id, grp, principal, eff_text, state, cols.space_id,
                               cols.slug, cols.kind, cols.status});
  if (!r) return base::Fail(std::move(r.error()));
  changes_.push_back({t.org, t.model, t.id, eff ? "upsert" : "delete"});
  return project(t, eff, *rec);
}

base::Result<std::string> Tx::groupFor(const Target& t, const Value& eff) {
  if (IsTracker(t.model)) return trackerGroup(t, eff);
  if (t.model == "memory_space") return "memory:" + t.id;
  if (t.model == "memory_binding" && str(eff, "kind") == "folder") {
    return "machine:" + str(eff, "machine_id");
  }
  if (t.model == "memory_proposal") return "memory_proposals:" + str(eff, "space_id");
  return "memory:" + str(eff, "space_id");
}

}  // namespace kavro::replica
