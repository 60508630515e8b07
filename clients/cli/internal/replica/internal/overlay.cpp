/*
 * Computes what a memory row looks like once queued local edits are laid over it, and how queued
 * edits combine with each other. PendingMutations supplies the entries in seq order, and
 * OverlayMemory takes the row through one entry at a time, its result being the input for the
 * next. Updates go through ApplyPatch, after which the row's stamps and, for a note, its content
 * hash are renewed. The merging functions work on plain JSON values and differ mainly in what a
 * null means: MergePatches keeps it as an instruction, while MergeDelete carries it out.
 */
#include "replica/internal/overlay.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <vector>

#include "base/sha256.h"
#include "replica/id.h"
#include "replica/internal/entries.h"
#include "replica/internal/rowjson.h"
#include "replica/models.h"

namespace kavro::replica::internal {
namespace {

// Entries in another state, folded into another entry or resolved are not laid over. The order by
// seq matters, since with two updates of one member the one applied last wins.
const std::string kSQLPendingMutations = std::string(kSQLSelectMutation) + R"sql(
WHERE org_id = ? AND model = ? AND id = ? AND state IN ('pending', 'sending', 'applied', 'stuck')
  AND folded_into IS NULL AND resolved = 0
ORDER BY seq)sql";

// The row's member when it is an object, else a new empty object.
Value ObjectOf(const Value& row, std::string_view key) {
  // The result is a copy, so a caller that changes it has to store it back under the key.
  const Value* v = Member(row, key);
  return v && v->is_object() ? *v : Value::object();
}

bool IsNull(const Value* v) { return v == nullptr || v->is_null(); }

}  // namespace

base::Result<std::vector<Mutation>> PendingMutations(TxContext& tx, const Target& t) {
  std::vector<Mutation> out;
  auto st = tx.Query(kSQLPendingMutations, {t.org, t.model, t.id},
                     [&](const base::sqlite::Row& row) { out.push_back(ScanMutation(row)); });
  if (!st) return base::Fail(std::move(st.error()));
  return out;
}

std::optional<Value> OverlayMemory(TxContext& tx, const Target& t, std::optional<Value> cur,
                                   const Mutation& m) {
  // A row that is not an object counts as missing, so the member writes below work on an object.
  if (cur && !cur->is_object()) cur.reset();
  if (m.op == "delete") return std::nullopt;
  if (m.op == "insert") {
    // A pending insert never replaces a row that already exists.
    if (cur) return cur;
    return SynthesizeMemory(tx, t, m);
  }
  if (!cur) return std::nullopt;  // an edit of a row that does not exist yet changes nothing
  Value& row = *cur;
  const Value actor = ActorRef(tx.Ident(), m.principal);
  if (m.op == "update") {
    static const Value kNone;
    // An update without data still gets the stamps below; the null value only stands in for the
    // patch.
    ApplyPatch(t.model, row, m.data ? *m.data : kNone, m.created_at, actor);
  } else if (m.op == "archive") {
    row["status"] = "archived";
    row["archived_at"] = m.created_at;
    if (t.model == "memory_note" && m.data) {
      if (std::string by = MemberText(*m.data, "superseded_by_id"); !by.empty()) {
        row["status"] = "superseded";
        row["superseded_by_id"] = by;
      }
    }
  }
  // These come after the patch so that a member of the same name in it, such as via, cannot
  // outlive the entry's own stamp.
  row["updated_at"] = m.created_at;
  row["updated_by"] = RefOnly(actor);
  row["via"] = m.via;
  if (t.model == "memory_note") {
    // The hash first, so that it never sees display_author.
    row["content_hash"] = ContentHash(row);
    row["display_author"] = tx.Ident().Person();
  }
  return cur;
}

Value ActorRef(const Identity& who, std::string_view principal) {
  // A principal other than kHuman counts as the agent. A missing id becomes kZeroID, so the
  // reference has an id member either way, while an empty name leaves its member out.
  const bool human = principal == kHuman;
  const std::string& id = human ? who.human_id : who.agent_id;
  const std::string& name = human ? who.human_name : who.agent_name;
  Value ref = Value::object();
  ref["type"] = human ? "human" : "agent";
  ref["id"] = id.empty() ? std::string(kZeroID) : id;
  if (!name.empty()) ref["name"] = name;
  return ref;
}

Value NewRow(const Target& t, const Mutation& insert, const Value& by) {
  Value row = Value::object();
  row["id"] = t.id;
  row["org_id"] = t.org;
  row["version"] = 1;
  row["created_at"] = insert.created_at;
  row["updated_at"] = insert.created_at;
  row["created_by"] = by;
  row["updated_by"] = by;
  row["via"] = insert.via;
  return row;
}

Value RefOnly(const Value& actor) {
  Value ref = Value::object();
  for (const char* key : {"type", "id"}) {
    if (const Value* v = Member(actor, key)) ref[key] = *v;
  }
  return ref;
}

void ApplyPatch(std::string_view model, Value& row, const Value& patch, std::string_view at,
                const Value& actor) {
  // The sorted order settles conflicts within a patch. With {"status":"active","archived_at":"t9"}
  // the time is written first and then cleared by the status rule, whereas superseded_by_id sorts
  // after status, so a value the patch gives for it stands.
  for (const std::string& key : SortedKeys(patch)) {
    const Value& v = patch.at(key);
    if (key == "index" || key == "index_limits") {
      // A patch value that is not an object still stores the member: a row without index gets {},
      // and an existing object stays as it was.
      Value obj = ObjectOf(row, key);
      if (v.is_object()) {
        for (auto it = v.begin(); it != v.end(); ++it) obj[it.key()] = it.value();
      }
      row[key] = std::move(obj);
    } else if (key == "extra_header") {
      Value obj = ObjectOf(row, key);
      if (v.is_object()) MergeDelete(obj, v);
      row[key] = std::move(obj);
    } else if (key == "status") {
      row[key] = v;
      // A status that is not text is written as it is but triggers none of the rules below.
      const std::string status = v.is_string() ? v.get<std::string>() : std::string();
      if (status == "active") {
        row["archived_at"] = nullptr;
        if (model == "memory_note") row["superseded_by_id"] = nullptr;
      }
      if (model == "memory_proposal" &&
          (status == "accepted" || status == "rejected" || status == "withdrawn")) {
        row["decided_at"] = at;
        row["decided_by"] = RefOnly(actor);
      }
    } else if (key == "provenance" || key == "target_space_id") {
      continue;
    } else {
      row[key] = v;
    }
  }
}

void MergeDelete(Value& target, const Value& patch) {
  if (!patch.is_object()) return;
  if (!target.is_object()) target = Value::object();
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    const Value& v = it.value();
    if (v.is_null()) {
      target.erase(it.key());
    } else if (v.is_object()) {
      // Going into an object made here, rather than copying v, strips nulls at every depth:
      // {"a":{"bb":{"ccc":null}}} laid on {} gives {"a":{"bb":{}}}.
      Value& inner = target[it.key()];
      if (!inner.is_object()) inner = Value::object();
      MergeDelete(inner, v);
    } else {
      target[it.key()] = v;
    }
  }
}

Value MergePatches(const Value& earlier, const Value& later) {
  Value out = earlier.is_object() ? earlier : Value::object();
  if (!later.is_object()) return out;
  for (auto it = later.begin(); it != later.end(); ++it) {
    const Value& v = it.value();
    const Value* mine = Member(out, it.key());
    if (v.is_object() && mine && mine->is_object()) {
      out[it.key()] = MergePatches(*mine, v);
    } else {
      // A null has to stay in the merged patch, because the row it is laid over later may hold a
      // value to clear.
      out[it.key()] = v;
    }
  }
  return out;
}

bool IssueFieldKey(std::string_view key) {
  static const std::set<std::string_view> kKeys = {
      "title",     "description", "state_id", "priority",   "assignee_id",     "milestone_id",
      "parent_id", "due_date",    "estimate", "sort_order", "roadmap_position"};
  return kKeys.contains(key);
}

namespace {

// What is left of a member of a note patch once a later patch set `over` (null: nothing) for it:
// an object in both loses the later one's members one by one, and goes when none is left.
std::optional<Value> NoteMemberLeft(const Value& earlier, const Value* over) {
  if (over == nullptr) return earlier;
  // If either side is not an object, the later value replaces the whole member and nothing of the
  // earlier one is left.
  if (!earlier.is_object() || !over->is_object()) return std::nullopt;
  Value left = Value::object();
  // With {"title":"T","hook":"h"} under {"title":"U"}, the title is dropped and {"hook":"h"}
  // remains.
  for (auto it = earlier.begin(); it != earlier.end(); ++it) {
    if (auto kept = NoteMemberLeft(it.value(), Member(*over, it.key()))) {
      left[it.key()] = std::move(*kept);
    }
  }
  if (left.empty()) return std::nullopt;
  return left;
}

}  // namespace

Value Unshadowed(std::string_view model, const Value& earlier, const Value& later) {
  if (!earlier.is_object() || !later.is_object()) return earlier;
  if (model != "memory_note" && model != "issue") return earlier;
  Value left = Value::object();
  for (auto it = earlier.begin(); it != earlier.end(); ++it) {
    const Value* over = Member(later, it.key());
    std::optional<Value> kept;
    if (model == "issue") {
      if (!IssueFieldKey(it.key()) || over == nullptr) kept = it.value();
    } else {
      kept = it.key() == "provenance" ? it.value() : NoteMemberLeft(it.value(), over);
    }
    if (kept) left[it.key()] = std::move(*kept);
  }
  return left;
}

bool ChangesNothing(const Value& data) {
  if (!data.is_object()) return true;
  for (auto it = data.begin(); it != data.end(); ++it) {
    if (it.key() != "provenance") return false;
  }
  return true;
}

Value FoldIntoInsert(const Value& insert, const Value& patch) {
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
      // As in ApplyPatch, a value that is not an object leaves the insert's member as it was, or
      // makes it {} when missing.
      out[key] = std::move(obj);
    } else if (key == "extra_header") {
      Value obj = ObjectOf(out, key);
      if (v.is_object()) MergeDelete(obj, v);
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
  const Value* index = Member(note, "index");
  // All four keys are present even without an index, as null, so a missing member and a null one
  // hash alike.
  for (const char* key : {"section", "title", "hook", "order"}) {
    const Value* v = index && index->is_object() ? Member(*index, key) : nullptr;
    ix[key] = v ? *v : Value();
  }
  const Value* hs = Member(note, "header_style");
  Value doc = Value::object();
  doc["name"] = MemberText(note, "name");
  doc["description"] = MemberText(note, "description");
  doc["type"] = MemberText(note, "type");
  doc["body"] = MemberText(note, "body");
  const Value* pinned = Member(note, "pinned");
  // Only a JSON true counts as pinned; the text "true" hashes like false.
  doc["pinned"] = pinned && pinned->is_boolean() && pinned->get<bool>();
  doc["index"] = std::move(ix);
  doc["header_style"] = IsNull(hs) ? Value("root") : *hs;
  doc["extra_header"] = ObjectOf(note, "extra_header");
  // Values read from JSON always encode; the empty text stands in for the impossible failure.
  std::string bytes = base::json::Marshal(doc, {.sort_keys = true}).value_or(std::string());
  return "sha256:" + base::Sha256Hex(bytes);
}

}  // namespace kavro::replica::internal
