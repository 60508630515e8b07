/*
 * Builds JSON text from account records: each function fills an object from its argument alone,
 * then marshals it, keeping no state between calls.
 */
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "replica/account.h"

namespace kavro::replica {

using base::json::Value;

std::string OrgJSON(const Org& org) {
  Value v = Value::object();
  v["id"] = org.id;
  v["slug"] = org.slug;
  v["name"] = org.name;
  if (!org.kind.empty()) v["kind"] = org.kind;
  if (!org.role.empty()) v["role"] = org.role;
  v["guest"] = org.guest;
  // Texts and a boolean only: the writer cannot fail on them.
  return base::json::Marshal(v).value_or("{}");
}

std::string SyncStateJSON(const SyncState& s) {
  Value v = Value::object();
  v["principal"] = s.principal;
  v["org_id"] = s.org_id;
  // Tests presence, not value: a cursor of 0 is written as 0, and only an absent one as null.
  v["cursor"] = s.cursor ? Value(*s.cursor) : Value(nullptr);
  // Set before the loop, as are groups and floors below, because an empty container runs no
  // iteration and its member would otherwise be missing.
  v["schema_hashes"] = Value::object();
  for (const auto& [model, hash] : s.schema_hashes) v["schema_hashes"][model] = hash;
  v["groups"] = Value::array();
  for (const auto& g : s.groups) v["groups"].push_back(g);
  v["floors"] = Value::object();
  for (const auto& [key, floor] : s.floors) v["floors"][key] = floor;
  if (!s.last_sync_at.empty()) v["last_sync_at"] = s.last_sync_at;
  // A failed encoding yields an empty object, not an error.
  return base::json::Marshal(v).value_or("{}");
}

}  // namespace kavro::replica
