#include "replica/internal/recompute.h"

#include <nlohmann/json.hpp>
#include <vector>

#include "base/defer.h"
#include "cache/write.h"
#include "replica/internal/entries.h"
#include "replica/internal/memindex.h"
#include "replica/internal/overlay.h"
#include "replica/internal/projection.h"
#include "replica/internal/rowjson.h"
#include "replica/internal/rowwrites.h"
#include "replica/internal/schema.h"
#include "replica/internal/spacekeys.h"
#include "replica/internal/tracker.h"
#include "replica/models.h"
#include "replica/mutation.h"

namespace kavro::replica::internal {
namespace {

const std::string kSQLLoadRow = R"sql(
SELECT grp, principal, data, proj_key, proj_slug, state,
  CASE WHEN model = 'memory_note' AND proj_key IS NOT NULL THEN eff END,
  NOT )sql" + std::string(kSQLShown) +
                                R"sql(
FROM rows WHERE org_id = ? AND model = ? AND id = ?)sql";

// A recomputed row: its group, participant, effective object, state and lookup columns. A new row
// has no server data; an existing one keeps its data, sync id and projection record. Inserted or
// updated, never both in one statement: an upsert that sets eff brings the log's trigger on
// updates into every insert, and with it a statement journal (rowwrites.h). ?1, ?2 and ?3 are the
// row's organisation, model and id.
constexpr std::string_view kSQLInsertRecomputed = R"sql(
INSERT INTO rows (org_id, model, id, grp, principal, data, eff, state, space_id, slug, kind,
  status)
VALUES (?1, ?2, ?3, ?4, ?5, NULL, ?6, ?7, ?8, ?9, ?10, ?11))sql";
constexpr std::string_view kSQLUpdateRecomputed = R"sql(
UPDATE rows SET grp = ?4, principal = ?5, eff = ?6, state = ?7, space_id = ?8, slug = ?9,
  kind = ?10, status = ?11
WHERE org_id = ?1 AND model = ?2 AND id = ?3)sql";

std::string_view LocalState(bool has_data, bool has_eff, bool pending) {
  if (!has_data) return "pending_insert";
  if (!has_eff) return "pending_delete";
  return pending ? "pending_update" : "synced";
}

// The group of a row without server data, from its effective object. Fails with a failed read.
base::Result<std::string> GroupFor(TxContext& tx, const Target& t, const Value& eff) {
  if (IsTracker(t.model)) {
    TrackerRows rows(tx.sql(), tx.cancel(), tx.Ident());
    return TrackerGroup(rows, t, eff);
  }
  if (t.model == "memory_space") return "memory:" + t.id;
  if (t.model == "memory_binding" && MemberText(eff, "kind") == "folder") {
    return "machine:" + MemberText(eff, "machine_id");
  }
  if (t.model == "memory_proposal") return "memory_proposals:" + MemberText(eff, "space_id");
  return "memory:" + MemberText(eff, "space_id");
}

// Runs when the recompute of a tracker row ends, on every path: notes a recomputed issue, marks
// a relation's pair for recompute.
void AfterTrackerRow(TxContext& tx, const Target& t, std::string_view inverse) {
  if (t.model == "issue") {
    tx.state().recomputed_issues[t.org].insert(t.id);
  } else if (t.model == "issue_relation" && !inverse.empty()) {
    tx.MarkDirty({t.org, t.model, std::string(inverse)});
  }
}

// Writes a recomputed row that has server data or an effective object, inserted unless it
// `exists`. Its text lives only as long as the statement: it may be megabytes, and the projection
// after it needs the object only.
base::Status WriteRow(TxContext& tx, const Target& t, bool exists, const std::string& grp,
                      const std::string& principal, const std::optional<Value>& eff,
                      std::string_view state) {
  std::string eff_text;
  LookupColumns cols;
  if (eff) {
    // Sorted members, as the server's own encoder writes them.
    auto text = base::json::Marshal(*eff, {.sort_keys = true});
    if (!text) return base::Fail(base::Wrap("encode row " + t.model + " " + t.id, text.error()));
    eff_text = std::move(*text);
    cols = ExtractLookup(t.model, *eff);
  }
  const base::sqlite::Value eff_value =
      eff ? base::sqlite::Value::Borrowed(eff_text) : base::sqlite::Value();
  const base::sqlite::Args args{t.org, t.model,       t.id,      grp,       principal,  eff_value,
                                state, cols.space_id, cols.slug, cols.kind, cols.status};
  if (exists) return tx.Run(kSQLUpdateRecomputed, args);
  return InsertRow(tx, t, kSQLInsertRecomputed, args);
}

// An arrived row with nothing pending over it, whose effective object is its data: every column,
// inserted or updated as kSQLInsertRecomputed is.
constexpr std::string_view kSQLInsertArrived = R"sql(
INSERT INTO rows (org_id, model, id, grp, principal, data, sync_id, eff, state, space_id, slug,
  kind, status, proj_key, proj_slug, arrival)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'synced', ?9, ?10, ?11, ?12, ?13, ?14, ?15))sql";
constexpr std::string_view kSQLUpdateArrived = R"sql(
UPDATE rows SET grp = ?4, principal = ?5, data = ?6, sync_id = ?7, eff = ?8, state = 'synced',
  space_id = ?9, slug = ?10, kind = ?11, status = ?12, proj_key = ?13, proj_slug = ?14,
  arrival = ?15
WHERE org_id = ?1 AND model = ?2 AND id = ?3)sql";

// Recomputes one row: its effective object, state, lookup columns and group; removes a row that
// has neither server data nor an effective object. Records the change item and projects the row.
base::Status Recompute(TxContext& tx, const Target& t) {
  auto rec = LoadRow(tx, t);
  if (!rec) return base::Fail(std::move(rec.error()));
  // What readers do not see yet is announced when its move-in ends.
  if (rec->unseen) tx.state().unseen.insert(t);

  std::string inverse;
  base::Result<std::vector<Mutation>> pending;
  if (t.model == "issue_relation") {
    auto inv = RelationInverse(tx.cancel(), tx.sql(), t, rec->data);
    if (!inv) return base::Fail(std::move(inv.error()));
    inverse = std::move(*inv);
    pending = RelationMutations(tx.cancel(), tx.sql(), t, inverse);
  } else {
    pending = PendingMutations(tx, t);
  }
  if (!pending) return base::Fail(std::move(pending.error()));
  base::Defer follow_up([&] {
    if (IsTracker(t.model)) AfterTrackerRow(tx, t, inverse);
  });

  std::optional<Value> eff = rec->data;
  std::string principal = rec->principal;
  for (const Mutation& m : *pending) {
    if (IsTracker(t.model)) {
      TrackerRows rows(tx.sql(), tx.cancel(), tx.Ident());
      auto next = OverlayTracker(rows, t, std::move(eff), m);
      if (!next) return base::Fail(std::move(next.error()));
      eff = std::move(*next);
    } else {
      eff = OverlayMemory(tx, t, std::move(eff), m);
    }
    // A row that exists only locally belongs to the participant of its last pending mutation.
    if (principal.empty() || !rec->data) principal = m.principal;
  }

  if (!rec->data && !eff) {
    if (rec->exists) {
      auto st = tx.Run("DELETE FROM rows WHERE org_id = ? AND model = ? AND id = ?",
                       {t.org, t.model, t.id});
      if (!st) return st;
      tx.state().changes.push_back({t.org, t.model, t.id, "delete"});
    }
    return Project(tx, t, std::nullopt, *rec);
  }

  const std::string_view state =
      LocalState(rec->data.has_value(), eff.has_value(), !pending->empty());
  std::string grp = rec->grp;
  if (!rec->data) {
    auto local = GroupFor(tx, t, *eff);
    if (!local) return base::Fail(std::move(local.error()));
    grp = std::move(*local);
  }
  if (auto st = WriteRow(tx, t, rec->exists, grp, principal, eff, state); !st) return st;
  tx.state().changes.push_back({t.org, t.model, t.id, eff ? "upsert" : "delete"});
  return Project(tx, t, eff, *rec);
}

// Views of related and parent issues show the recomputed issues' titles and states: names them
// in the change event without recomputing them. One look per organisation, once every row of
// the transaction is in place, keeps a page of issues linear in its size.
base::Status NameRelatedIssues(TxContext& tx) {
  TxState& st = tx.state();
  if (st.recomputed_issues.empty()) return {};
  TrackerRows rows(tx.sql(), tx.cancel(), tx.Ident());
  for (const auto& [org, issues] : st.recomputed_issues) {
    auto related = RelatedIssues(rows, org, issues);
    if (!related) return base::Fail(std::move(related.error()));
    for (const std::string& id : *related) {
      if (!st.dirty.count({org, "issue", id})) st.related.push_back({org, "issue", id, "upsert"});
    }
  }
  return {};
}

// Recomputes the dirty spaces and then their keys, so that the notes recomputed after them are
// projected once, under their final keys: a space that arrives with its notes would otherwise
// have every note read and projected a second time when its key appears.
base::Status RecomputeSpacesFirst(TxContext& tx) {
  TxState& st = tx.state();
  for (size_t i = 0; i < st.order.size(); ++i) {
    if (st.order[i].model != "memory_space") continue;
    Target t = st.order[i];  // a copy: the recompute may grow the list
    if (auto s = Recompute(tx, t); !s) return s;
  }
  return RecomputeKeysIfSpacesChanged(tx);
}

base::Status RecomputeDirty(TxContext& tx) {
  TxState& st = tx.state();
  if (auto s = RecomputeSpacesFirst(tx); !s) return s;
  const size_t spaces_done = st.order.size();
  // Index by index, re-reading the size: rows marked during the pass are recomputed in it too.
  for (size_t i = 0; i < st.order.size(); ++i) {
    if (i < spaces_done && st.order[i].model == "memory_space") continue;
    Target t = st.order[i];  // a copy: the recompute may grow the list
    if (auto s = Recompute(tx, t); !s) return s;
  }
  // The notes go to the notes cache before anything else there changes.
  if (auto s = FlushNotes(tx); !s) return s;
  if (auto s = NameRelatedIssues(tx); !s) return s;
  if (st.spaces_changed) {
    if (auto s = RecomputeSpaceKeys(tx); !s) return s;
  }
  // Ascending order of the pairs and keys; each index is rebuilt once, after every note of the
  // transaction is in place. That of a hidden key is built whole before or as it shows.
  for (const auto& pair : st.bindings) {
    if (auto s = RecomputeBinding(tx, pair); !s) return s;
  }
  for (const auto& [key, changes] : st.index_changes) {
    auto hidden = KeyHidden(tx, key);
    if (!hidden) return base::Fail(std::move(hidden.error()));
    auto s = *hidden ? cache::SetHiddenIndexed(tx.cancel(), tx.sql(), key, false)
                     : UpdateIndex(tx, key, changes);
    if (!s) return s;
  }
  return {};
}

base::sqlite::Value TextParam(const Value& eff, std::string_view key) {
  return MemberText(eff, key);
}

}  // namespace

LookupColumns ExtractLookup(std::string_view model, const Value& eff) {
  LookupColumns x;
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

base::Result<RowRec> LoadRow(TxContext& tx, const Target& t) {
  RowRec rec;
  std::optional<std::string> data;
  auto found = tx.QueryRow(kSQLLoadRow, {t.org, t.model, t.id}, [&](const base::sqlite::Row& row) {
    rec.grp = row.Text(0);
    rec.principal = row.Text(1);
    data = row.OptText(2);
    rec.proj_key = row.Text(3);
    rec.proj_slug = row.Text(4);
    rec.state = row.Text(5);
    rec.projected_note = row.OptText(6);
    rec.unseen = row.Bool(7);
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

base::Result<DecodedRow> DecodeArrived(const Target& t, std::string_view text) {
  auto object = base::json::Parse(text);
  if (!object) return base::Fail(base::Wrap("decode row " + t.model + " " + t.id, object.error()));
  auto sorted = base::json::Marshal(*object, {.sort_keys = true});
  if (!sorted) return base::Fail(base::Wrap("encode row " + t.model + " " + t.id, sorted.error()));
  return DecodedRow{std::move(*object), std::move(*sorted)};
}

std::optional<int64_t> ArrivalMark(int64_t arrival, bool exists, bool unseen) {
  if (arrival == 0) return std::nullopt;
  return !exists || unseen ? arrival : -arrival;
}

base::Result<bool> MoveInRow(TxContext& tx, const Target& t, const ArrivedRow& row) {
  if (tx.state().dirty.contains(t) || t.model == "issue_relation") return false;
  auto pending = PendingMutations(tx, t);
  if (!pending) return base::Fail(std::move(pending.error()));
  if (!pending->empty()) return false;
  auto rec = LoadRow(tx, t);
  if (!rec) return base::Fail(std::move(rec.error()));
  if (!row.decoded) return base::Fail(row.decoded.error());
  const std::optional<Value> eff(std::move(row.decoded->object));
  const LookupColumns cols = ExtractLookup(t.model, *eff);
  // A note's projection record is written with the row, instead of the whole row once more after
  // it; any other row keeps its record here, for Project to change.
  const bool note = t.model == "memory_note";
  const bool unseen = row.arrival != 0 && (!rec->exists || rec->unseen);
  NoteSlot slot{rec->proj_key, rec->proj_slug};
  if (note) {
    auto at = NoteSlotOf(tx, eff);
    if (!at) return base::Fail(std::move(at.error()));
    slot = std::move(*at);
  }
  if (note && unseen && !slot.key.empty()) {
    auto at = UnseenSlot(tx, slot);
    if (!at) return base::Fail(std::move(at.error()));
    if (at->key.empty()) tx.state().deferred.push_back(t);
    slot = std::move(*at);
  }
  const base::sqlite::Args args{t.org,
                                t.model,
                                t.id,
                                row.group,
                                row.principal,
                                base::sqlite::Value::Borrowed(row.text),
                                row.sync_id,
                                base::sqlite::Value::Borrowed(row.decoded->sorted_text),
                                cols.space_id,
                                cols.slug,
                                cols.kind,
                                cols.status,
                                NullIfEmpty(slot.key),
                                NullIfEmpty(slot.slug),
                                ArrivalMark(row.arrival, rec->exists, rec->unseen)};
  base::Status st;
  if (rec->exists) {
    st = tx.Run(kSQLUpdateArrived, args);
  } else {
    // A row unseen enters the log of tracker changes when its move-in ends.
    st = unseen ? tx.Run(kSQLInsertArrived, args) : InsertRow(tx, t, kSQLInsertArrived, args);
  }
  if (!st) return base::Fail(std::move(st.error()));
  if (unseen) {
    tx.state().unseen.insert(t);
  } else {
    if (IsTracker(t.model)) AfterTrackerRow(tx, t, "");
    tx.state().changes.push_back({t.org, t.model, t.id, "upsert"});
  }
  st = note ? ProjectWrittenNote(tx, t, eff, *rec, slot) : Project(tx, t, eff, *rec);
  if (!st) return base::Fail(std::move(st.error()));
  return true;
}

base::Status RecomputeKeysIfSpacesChanged(TxContext& tx) {
  if (!tx.state().spaces_changed) return {};
  tx.state().spaces_changed = false;
  return RecomputeSpaceKeys(tx);
}

base::Status BeforeCommit(TxContext& tx) {
  if (auto st = RecomputeDirty(tx); !st) return st;
  if (!tx.state().wipe) return {};
  if (auto st = tx.Run("DELETE FROM rows"); !st) return st;
  return cache::WipeAll(tx.cancel(), tx.sql());
}

}  // namespace kavro::replica::internal
