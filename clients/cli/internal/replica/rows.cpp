// Server rows and the sync engine's bookkeeping inside a write transaction.
#include <nlohmann/json.hpp>

#include "replica/store.h"
#include "replica/store_internal.h"
#include "replica/tx.h"

namespace kavro::replica {
namespace {

using base::sqlite::Row;

// The conflict key leaves out the principal, so an organisation has one copy of a row and the last
// principal to store it takes it over, group included. The purges select by principal and so miss
// a row another principal has taken over since. The incoming sync_id replaces the stored one
// without comparison.
constexpr std::string_view kSQLPutServerRow =
    "INSERT INTO rows(org_id, model, id, grp, principal, data, sync_id, eff, state)\n"
    "\t\tVALUES (?, ?, ?, ?, ?, ?, ?, ?, 'synced')\n"
    "\t\tON CONFLICT(org_id, model, id) DO UPDATE SET grp = excluded.grp, principal = "
    "excluded.principal,\n"
    "\t\tdata = excluded.data, sync_id = excluded.sync_id";

// Drops the row count: a statement that matched nothing counts as success.
base::Status Done(const base::Result<base::sqlite::ExecResult>& r) {
  if (!r) return base::Fail(r.error());
  return {};
}

}  // namespace

base::Status Tx::PutServerRow(std::string_view principal, std::string_view org_id,
                              std::string_view group, std::string_view model,
                              const base::json::Value& object, int64_t sync_id) {
  std::string id;
  if (object.is_object()) {
    if (auto it = object.find("id"); it != object.end() && it->is_string()) {
      id = it->get<std::string>();
    }
  }
  // Catches a value that is no object, a missing id, an id that is not a string and an empty one
  // alike, before anything is written.
  if (id.empty()) return base::Fail("row without id");
  auto text = base::json::Marshal(object);
  if (!text) return base::Fail(base::Wrap("encode row", text.error()));
  // A new row starts with its effective value equal to its data; an existing row keeps eff and
  // state until its recompute.
  auto r = exec(kSQLPutServerRow, {org_id, model, id, group, principal, *text, sync_id, *text});
  if (!r) return base::Fail(std::move(r.error()));
  // The id is moved only here, after the statement above has used it.
  markDirty({std::string(org_id), std::string(model), std::move(id)});
  return {};
}

// The row itself stays, with its group, eff and state, because only the recompute that markDirty
// asks for can tell what is left of it without server data. Deleting a row that is not there
// succeeds.
base::Status Tx::DeleteServerRow(std::string_view org_id, std::string_view model,
                                 std::string_view id) {
  auto r =
      exec("UPDATE rows SET data = NULL, sync_id = 0 WHERE org_id = ? AND model = ? AND id = ?",
           {org_id, model, id});
  if (!r) return base::Fail(std::move(r.error()));
  markDirty({std::string(org_id), std::string(model), std::string(id)});
  return {};
}

// A row that is not there is no error: the caller gets the info as constructed. One emptied by
// DeleteServerRow or a purge still reports its group, with has_data false.
base::Result<RowGroupInfo> Tx::RowGroup(std::string_view org_id, std::string_view model,
                                        std::string_view id) {
  RowGroupInfo info;
  auto found =
      tx_.QueryRow(c_, "SELECT grp, data FROM rows WHERE org_id = ? AND model = ? AND id = ?",
                   {org_id, model, id}, [&](const Row& row) {
                     info.group = row.Text(0);
                     info.has_data = !row.IsNull(1);
                   });
  if (!found) return base::Fail(std::move(found.error()));
  return info;
}

// The condition becomes part of the SQL text, so it must be fixed text with a placeholder for each
// value. It is used in two statements with the same args, and may only name columns of rows.
base::Status Tx::purgeWhere(std::string_view cond, const base::sqlite::Args& args) {
  purged_ = true;
  std::vector<Target> targets;
  auto st = query("SELECT org_id, model, id FROM rows WHERE " + std::string(cond), args,
                  [&](const Row& row) {
                    targets.push_back({row.Text(0), row.Text(1), row.Text(2)});
                  });
  if (!st) return st;
  auto r = exec(
      "UPDATE rows SET data = NULL, sync_id = 0 WHERE data IS NOT NULL AND " + std::string(cond),
      args);
  if (!r) return base::Fail(std::move(r.error()));
  // Rows without server data too, so that local-only rows are recomputed as well.
  for (Target& t : targets) markDirty(std::move(t));
  return {};
}

// Removes the group's rows, its membership and its floors for this principal. The cursor stays, as
// it belongs to the whole organisation.
base::Status Tx::PurgeGroup(std::string_view principal, std::string_view org_id,
                            std::string_view group) {
  const base::sqlite::Args args{principal, org_id, group};
  if (auto st = purgeWhere("principal = ? AND org_id = ? AND grp = ?", args); !st) return st;
  if (auto st = Done(
          exec("DELETE FROM sync_groups WHERE principal = ? AND org_id = ? AND grp = ?", args));
      !st) {
    return st;
  }
  return Done(exec("DELETE FROM sync_floors WHERE principal = ? AND org_id = ? AND grp = ?", args));
}

// Groups, floors and cursor stay, since the principal still receives the other models.
base::Status Tx::PurgeModel(std::string_view principal, std::string_view org_id,
                            std::string_view model) {
  return purgeWhere("principal = ? AND org_id = ? AND model = ?", {principal, org_id, model});
}

// Leaves the queue alone: ForgetOrgQueue and RejectUnsentOfOrg deal with its entries.
base::Status Tx::PurgeOrg(std::string_view principal, std::string_view org_id) {
  const base::sqlite::Args args{principal, org_id};
  if (auto st = purgeWhere("principal = ? AND org_id = ?", args); !st) return st;
  // The purged rows are still present until their recompute in finish, so the last statement
  // still finds the organisation's spaces.
  static constexpr std::string_view kStatements[] = {
      "DELETE FROM sync_state WHERE principal = ? AND org_id = ?",
      "DELETE FROM sync_groups WHERE principal = ? AND org_id = ?",
      "DELETE FROM sync_floors WHERE principal = ? AND org_id = ?",
      "DELETE FROM space_access WHERE principal = ? AND space_id IN (SELECT id FROM rows WHERE "
      "model = 'memory_space' AND org_id = ?)",
  };
  // Every statement gets the same two args, so each must name the principal first and the
  // organisation second.
  for (std::string_view sql : kStatements) {
    if (auto st = Done(exec(sql, args)); !st) return st;
  }
  return {};
}

base::Status Tx::DropOrg(std::string_view org_id) {
  return Done(exec("DELETE FROM sync_orgs WHERE org_id = ?", {org_id}));
}

// Pending and stuck entries stay, and so do rejections with one of the three codes listed. An
// entry that RejectUnsentOfOrg has just rejected therefore outlives this call only if its problem
// carries such a code.
base::Status Tx::ForgetOrgQueue(std::string_view principal, std::string_view org_id) {
  purged_ = true;
  // Without the coalesce, a rejection with no code would make the NOT condition NULL instead of
  // true, and the entry would never be deleted.
  return Done(
      exec("DELETE FROM queue WHERE principal = ? AND org_id = ?\n"
           "\t\tAND state IN ('applied', 'done', 'rejected', 'discarded')\n"
           "\t\tAND NOT (state = 'rejected' AND coalesce(json_extract(error, '$.code'), '') IN "
           "('not_a_member', 'org_not_allowed', 'agent_disabled'))",
           {principal, org_id}));
}

// The problem is stored as the entry's error, which ForgetOrgQueue reads with json_extract, so it
// must be JSON text.
base::Status Tx::RejectUnsentOfOrg(std::string_view principal, std::string_view org_id,
                                   std::string_view problem) {
  struct Entry {
    std::string cmid, model, id;
  };
  std::vector<Entry> entries;
  // The entries are read in full first, because the updates below change the state this query
  // selects by.
  auto st = query(
      "SELECT cmid, model, id FROM queue WHERE principal = ? AND org_id = ?\n"
      "\t\tAND state IN ('pending', 'stuck')",
      {principal, org_id}, [&](const Row& row) {
        entries.push_back({row.Text(0), row.Text(1), row.Text(2)});
      });
  if (!st) return st;
  const std::string now = ts(s_.now());
  for (Entry& e : entries) {
    auto r = exec(
        "UPDATE queue SET state = 'rejected', error = ?, next_at = NULL,\n"
        "\t\t\tfinished_at = ? WHERE cmid = ?",
        {problem, now, e.cmid});
    if (!r) return base::Fail(std::move(r.error()));
    touched_.insert(e.cmid);
    // The rejected edit is no longer laid over the row.
    markDirty({std::string(org_id), std::move(e.model), std::move(e.id)});
  }
  return {};
}

// The cursor is stored as given, even if lower than before, and the time of the last sync is
// renewed even if it did not move. Schema hashes in the same record are kept.
base::Status Tx::SetCursor(std::string_view principal, std::string_view org_id, int64_t cursor) {
  auto r = exec(
      "INSERT INTO sync_state(principal, org_id, cursor, last_sync_at) VALUES (?, ?, ?, ?)\n"
      "\t\tON CONFLICT(principal, org_id) DO UPDATE SET cursor = excluded.cursor, last_sync_at = "
      "excluded.last_sync_at",
      {principal, org_id, cursor, ts(s_.now())});
  if (!r) return base::Fail(std::move(r.error()));
  // A floor has served once the cursor reaches it: cursor 120 removes floors 90 and 120 and keeps
  // 121.
  return Done(exec("DELETE FROM sync_floors WHERE principal = ? AND org_id = ? AND floor <= ?",
                   {principal, org_id, cursor}));
}

// Replaces the whole set: a model missing from the map loses its stored hash, and an empty map
// stores an empty object.
base::Status Tx::SetSchemaHashes(std::string_view principal, std::string_view org_id,
                                 const std::map<std::string, std::string>& hashes) {
  base::json::Value obj = base::json::Value::object();
  for (const auto& [model, hash] : hashes) obj[model] = hash;
  auto text = base::json::Marshal(obj);
  if (!text) return base::Fail(std::move(text.error()));
  return Done(exec(
      "INSERT INTO sync_state(principal, org_id, schema_hashes) VALUES (?, ?, ?)\n"
      "\t\tON CONFLICT(principal, org_id) DO UPDATE SET schema_hashes = excluded.schema_hashes",
      {principal, org_id, *text}));
}

// A floor only rises here: over a stored 80, 50 changes nothing and 100 makes it 100. It goes away
// through SetCursor or a purge of the group or organisation.
base::Status Tx::SetFloor(std::string_view principal, std::string_view org_id,
                          std::string_view group, std::string_view model, int64_t floor) {
  return Done(
      exec("INSERT INTO sync_floors(principal, org_id, grp, model, floor) VALUES (?, ?, ?, ?, ?)\n"
           "\t\tON CONFLICT(principal, org_id, grp, model) DO UPDATE SET floor = max(floor, "
           "excluded.floor)",
           {principal, org_id, group, model, floor}));
}

// Adding a group that is already there changes nothing.
base::Status Tx::AddGroup(std::string_view principal, std::string_view org_id,
                          std::string_view group) {
  return Done(exec("INSERT OR IGNORE INTO sync_groups(principal, org_id, grp) VALUES (?, ?, ?)",
                   {principal, org_id, group}));
}

base::Status Tx::SetAccess(std::string_view principal, std::string_view space_id,
                           std::string_view access) {
  std::string stored;
  auto found = tx_.QueryRow(
      c_, "SELECT coalesce(access, '') FROM space_access WHERE principal = ? AND space_id = ?",
      {principal, space_id}, [&](const Row& row) { stored = row.Text(0); });
  if (!found) return base::Fail(std::move(found.error()));
  // An unknown space differs from one stored with no access: the first empty level is still
  // written and can cause a reset, a repeated one is not.
  if (*found && stored == access) return {};
  base::sqlite::Value level = access.empty() ? base::sqlite::Value() : base::sqlite::Value(access);
  auto r = exec(
      "INSERT INTO space_access(principal, space_id, access) VALUES (?, ?, ?)\n"
      "\t\tON CONFLICT(principal, space_id) DO UPDATE SET access = excluded.access",
      {principal, space_id, level});
  if (!r) return base::Fail(std::move(r.error()));
  std::string org;
  auto space = tx_.QueryRow(c_, "SELECT org_id FROM rows WHERE model = 'memory_space' AND id = ?",
                            {space_id}, [&](const Row& row) { org = row.Text(0); });
  if (!space) return base::Fail(std::move(space.error()));
  // Without a row for the space its organisation is unknown, so the level is stored but nothing is
  // reset.
  if (!*space) return {};
  // One reset per organisation is enough, whatever its reason: if three spaces of one organisation
  // change, only the first adds an event.
  for (const ResetEvent& e : resets_) {
    if (e.org_id == org) return {};
  }
  Reset(org, "access_changed");
  return {};
}

// Reads the effective value, not the server's data. A missing row and a NULL value both give an
// empty optional; text that does not parse is an error.
base::Result<std::optional<base::json::Value>> Store::AccountSettingsRow(const base::Cancel& c,
                                                                         std::string_view org_id,
                                                                         std::string_view id) {
  std::optional<std::string> eff;
  auto found =
      r_->QueryRow(c, "SELECT eff FROM rows WHERE org_id = ? AND model = ? AND id = ?",
                   {org_id, "account_settings", id}, [&](const Row& row) { eff = row.OptText(0); });
  if (!found) return base::Fail(std::move(found.error()));
  if (!eff) return std::optional<base::json::Value>();
  auto v = base::json::Parse(*eff);
  if (!v) return base::Fail(std::move(v.error()));
  return std::optional<base::json::Value>(std::move(*v));
}

}  // namespace kavro::replica
