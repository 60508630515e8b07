// The memory overlay: the pending mutations of a row laid over it one by one, in queue order.
// Later pending mutations win over earlier ones and all of them over the server row, member by
// member; a pending delete hides the row, and only a later insert of the same id brings it back.
#include "replica/overlay.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/sha256.h"
#include "replica/id.h"
#include "replica/models.h"
#include "replica/mutation.h"
#include "replica/recompute.h"
#include "replica/tx.h"

namespace kavro::replica {
namespace {

using base::json::Value;

const std::string kSQLOverlayMutations =
    std::string(kSQLSelectMutation) +
    "\n\t\tWHERE org_id = ? AND model = ? AND id = ? AND state IN ('pending', 'sending', "
    "'applied', 'stuck')\n"
    "\t\tAND folded_into IS NULL AND resolved = 0 ORDER BY seq";

// The members of an object in ascending byte order of their names; the members of one patch are
// applied in this order, so that a patch naming both a status and a member the status also sets
// has one outcome.
std::vector<std::string> SortedKeys(const Value& obj) {
  std::vector<std::string> keys;
  if (!obj.is_object()) return keys;
  for (auto it = obj.begin(); it != obj.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  return keys;
}

// The row's member when it is an object, else a new empty object.
Value ObjectOf(const Value& row, std::string_view key) {
  const Value* v = member(row, key);
  return v && v->is_object() ? *v : Value::object();
}

bool IsNull(const Value* v) { return v == nullptr || v->is_null(); }

}  // namespace

base::Result<std::vector<Mutation>> Tx::overlayMutations(const Target& t) {
  std::vector<Mutation> out;
  auto st = query(kSQLOverlayMutations, {t.org, t.model, t.id},
                  [&](const base::sqlite::Row& row) { out.push_back(scanMutation(row)); });
  if (!st) return base::Fail(std::move(st.error()));
  return out;
}

base::Result<std::optional<Value>> Tx::overlay(const Target& t, std::optional<Value> cur,
                                               const Mutation& m) {
  if (IsTracker(t.model)) return overlayTracker(t, std::move(cur), m);
  if (cur && !cur->is_object()) cur.reset();
  if (m.op == "delete") return std::nullopt;
  if (m.op == "insert") {
    // A pending insert never replaces a row that already exists.
    if (cur) return cur;
    return synthesize(t, m);
  }
  if (!cur) return std::nullopt;  // an edit of a row that does not exist yet changes nothing
  Value& row = *cur;
  const Value actor = actorRef(m.principal);
  if (m.op == "update") {
    applyPatch(t.model, row, m.data ? *m.data : Value(), m.created_at, actor);
  } else if (m.op == "archive") {
    row["status"] = "archived";
    row["archived_at"] = m.created_at;
    if (t.model == "memory_note" && m.data) {
      if (std::string by = str(*m.data, "superseded_by_id"); !by.empty()) {
        row["status"] = "superseded";
        row["superseded_by_id"] = by;
      }
    }
  }
  row["updated_at"] = m.created_at;
  row["updated_by"] = refOnly(actor);
  row["via"] = m.via;
  if (t.model == "memory_note") {
    // The hash first, so that it never sees display_author.
    row["content_hash"] = ContentHash(row);
    row["display_author"] = ident().Person();
  }
  return cur;
}

Value Tx::actorRef(std::string_view principal) {
  const Identity& who = ident();
  const bool human = principal == kHuman;
  const std::string& id = human ? who.human_id : who.agent_id;
  const std::string& name = human ? who.human_name : who.agent_name;
  Value ref = Value::object();
  ref["type"] = human ? "human" : "agent";
  ref["id"] = id.empty() ? std::string(kZeroID) : id;
  if (!name.empty()) ref["name"] = name;
  return ref;
}

Value refOnly(const Value& actor) {
  Value ref = Value::object();
  for (const char* key : {"type", "id"}) {
    if (const Value* v = member(actor, key)) ref[key] = *v;
  }
  return ref;
}

void applyPatch(std::string_view model, Value& row, const Value& patch, std::string_view at,
                const Value& actor) {
  for (const std::string& key : SortedKeys(patch)) {
    const Value& v = patch.at(key);
    if (key == "index" || key == "index_limits") {
      Value obj = ObjectOf(row, key);
      if (v.is_object()) {
        for (auto it = v.begin(); it != v.end(); ++it) obj[it.key()] = it.value();
      }
      row[key] = std::move(obj);
    } else if (key == "extra_header") {
      Value obj = ObjectOf(row, key);
      if (v.is_object()) mergeDelete(obj, v);
      row[key] = std::move(obj);
    } else if (key == "status") {
      row[key] = v;
      const std::string status = v.is_string() ? v.get<std::string>() : std::string();
      if (status == "active") {
        row["archived_at"] = nullptr;
        if (model == "memory_note") row["superseded_by_id"] = nullptr;
      }
      if (model == "memory_proposal" &&
          (status == "accepted" || status == "rejected" || status == "withdrawn")) {
        row["decided_at"] = at;
        row["decided_by"] = refOnly(actor);
      }
    } else if (key == "provenance" || key == "target_space_id") {
      continue;
    } else {
      row[key] = v;
    }
  }
}

void mergeDelete(Value& target, const Value& patch) {
  if (!patch.is_object()) return;
  if (!target.is_object()) target = Value::object();
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    const Value& v = it.value();
    if (v.is_null()) {
      target.erase(it.key());
    } else if (v.is_object()) {
      Value& inner = target[it.key()];
      if (!inner.is_object()) inner = Value::object();
      mergeDelete(inner, v);
    } else {
      target[it.key()] = v;
    }
  }
}

Value mergePatches(const Value& earlier, const Value& later) {
  Value out = earlier.is_object() ? earlier : Value::object();
  if (!later.is_object()) return out;
  for (auto it = later.begin(); it != later.end(); ++it) {
    const Value& v = it.value();
    const Value* mine = member(out, it.key());
    if (v.is_object() && mine && mine->is_object()) {
      out[it.key()] = mergePatches(*mine, v);
    } else {
      out[it.key()] = v;
    }
  }
  return out;
}

Value foldIntoInsert(const Value& insert, const Value& patch) {
  Value out = insert.is_object() ? insert : Value::object();
  if (!patch.is_object()) return out;
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    const std::string& key = it.key();
    const Value& v = it.value();
    if (key == "status") continue;  // the insert keeps its own status
    if (key == "index" || key == "provenance") {
      Value obj = ObjectOf(out, key);
      if (v.is_object()) {
        for (auto in = v.begin(); in != v.end(); ++in) {
          // A null removes an index member but is kept as a provenance member.
          if (key == "index" && in.value().is_null()) {
            obj.erase(in.key());
          } else {
            obj[in.key()] = in.value();
          }
        }
      }
      out[key] = std::move(obj);
    } else if (key == "extra_header") {
      Value obj = ObjectOf(out, key);
      if (v.is_object()) mergeDelete(obj, v);
      out[key] = std::move(obj);
    } else if (v.is_null()) {
      out.erase(key);
    } else {
      out[key] = v;
    }
  }
  return out;
}

std::string ContentHash(const Value& note) {
  Value ix = Value::object();
  const Value* index = member(note, "index");
  for (const char* key : {"section", "title", "hook", "order"}) {
    const Value* v = index && index->is_object() ? member(*index, key) : nullptr;
    ix[key] = v ? *v : Value();
  }
  const Value* hs = member(note, "header_style");
  Value doc = Value::object();
  doc["name"] = str(note, "name");
  doc["description"] = str(note, "description");
  doc["type"] = str(note, "type");
  doc["body"] = str(note, "body");
  const Value* pinned = member(note, "pinned");
  doc["pinned"] = pinned && pinned->is_boolean() && pinned->get<bool>();
  doc["index"] = std::move(ix);
  doc["header_style"] = IsNull(hs) ? Value("root") : *hs;
  doc["extra_header"] = ObjectOf(note, "extra_header");
  // Values read from JSON always encode; the empty text stands in for the impossible failure.
  std::string bytes = base::json::Marshal(doc, {.sort_keys = true}).value_or(std::string());
  return "sha256:" + base::Sha256Hex(bytes);
}

std::string Tx::noteSpace(std::string_view org, std::string_view note_id) {
  std::string space;
  auto found = tx_.QueryRow(
      c_, "SELECT space_id FROM rows WHERE org_id = ? AND model = 'memory_note' AND id = ?",
      {org, note_id}, [&](const base::sqlite::Row& row) { space = row.Text(0); });
  return found ? space : std::string();
}

Value Tx::noteBySlug(std::string_view space_id, std::string_view slug) {
  std::string id;
  auto found =
      tx_.QueryRow(c_,
                   "SELECT id FROM rows WHERE model = 'memory_note' AND space_id = ? AND "
                   "slug = ? AND eff IS NOT NULL",
                   {space_id, slug}, [&](const base::sqlite::Row& row) { id = row.Text(0); });
  if (!found || !*found) return Value();
  return id;
}

}  // namespace kavro::replica
