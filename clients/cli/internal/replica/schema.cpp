/*
 * Brings the replica's SQLite file to the layout the program expects. It runs a fixed list of
 * CREATE statements, then compares the version stored in replica_meta with kSchemaVersion. If they
 * match and the recreated flag is not set, the work ends there; otherwise the tables copied from
 * the server are emptied and the current version is recorded. The order matters: replica_meta must
 * exist before the version is read, and the version is written last, so that it vouches only for
 * deletes that went through.
 */
#include <array>
#include <string_view>

#include "replica/store.h"
#include "replica/store_internal.h"

namespace kavro::replica {
namespace {

// Run in this order at every opening; each creates its object only when missing.
constexpr std::array<std::string_view, 16> kSchema = {
    "CREATE TABLE IF NOT EXISTS replica_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS sync_orgs (\n\t\torg_id TEXT PRIMARY KEY, slug TEXT NOT NULL, "
    "name TEXT NOT NULL, kind TEXT, role TEXT,\n\t\tguest INTEGER NOT NULL DEFAULT 0, position "
    "INTEGER NOT NULL DEFAULT 0)",
    "CREATE TABLE IF NOT EXISTS sync_state (\n\t\tprincipal TEXT NOT NULL, org_id TEXT NOT "
    "NULL,\n\t\tcursor INTEGER,                         -- NULL: no bootstrap "
    "yet\n\t\tschema_hashes "
    "TEXT NOT NULL DEFAULT '{}',\n\t\tlast_sync_at TEXT,\n\t\tPRIMARY KEY (principal, org_id))",
    "CREATE TABLE IF NOT EXISTS sync_groups (\n\t\tprincipal TEXT NOT NULL, org_id TEXT NOT NULL, "
    "grp TEXT NOT NULL,\n\t\tPRIMARY KEY (principal, org_id, grp))",
    "CREATE TABLE IF NOT EXISTS sync_floors (\n\t\tprincipal TEXT NOT NULL, org_id TEXT NOT NULL, "
    "grp TEXT NOT NULL, model TEXT NOT NULL, floor INTEGER NOT NULL,\n\t\tPRIMARY KEY (principal, "
    "org_id, grp, model))",
    "CREATE TABLE IF NOT EXISTS rows (\n\t\torg_id TEXT NOT NULL, model TEXT NOT NULL, id TEXT NOT "
    "NULL,\n\t\tgrp TEXT NOT NULL, principal TEXT NOT NULL,\n\t\tdata TEXT, sync_id INTEGER NOT "
    "NULL DEFAULT 0,\n\t\teff TEXT, state TEXT NOT NULL DEFAULT 'synced',\n\t\tspace_id TEXT, slug "
    "TEXT, kind TEXT, status TEXT,\n\t\tproj_key TEXT, proj_slug TEXT,\n\t\tPRIMARY KEY (org_id, "
    "model, id))",
    "CREATE INDEX IF NOT EXISTS rows_grp ON rows (principal, org_id, grp)",
    "CREATE INDEX IF NOT EXISTS rows_space ON rows (model, space_id, slug)",
    "CREATE TABLE IF NOT EXISTS space_keys (space_id TEXT PRIMARY KEY, org_id TEXT NOT NULL, key "
    "TEXT NOT NULL UNIQUE)",
    "CREATE TABLE IF NOT EXISTS space_access (\n\t\tprincipal TEXT NOT NULL, space_id TEXT NOT "
    "NULL, access TEXT,\n\t\tPRIMARY KEY (principal, space_id))",
    "CREATE TABLE IF NOT EXISTS resolved (\n\t\torg_id TEXT NOT NULL, model TEXT NOT NULL, id TEXT "
    "NOT NULL, to_model TEXT NOT NULL, to_id TEXT NOT NULL,\n\t\tPRIMARY KEY (org_id, model, id))",
    "CREATE TABLE IF NOT EXISTS queue (\n\t\tseq INTEGER PRIMARY KEY AUTOINCREMENT,\n\t\tcmid TEXT "
    "NOT NULL UNIQUE,\n\t\tprincipal TEXT NOT NULL, org_id TEXT NOT NULL,\n\t\tmodel TEXT NOT "
    "NULL, op TEXT NOT NULL, id TEXT NOT NULL,\n\t\tbase_version INTEGER, data TEXT, via TEXT NOT "
    "NULL, on_conflict TEXT NOT NULL DEFAULT 'merge',\n\t\tcreated_at TEXT NOT NULL,\n\t\tstate "
    "TEXT NOT NULL,\n\t\tattempts INTEGER NOT NULL DEFAULT 0,\n\t\tnext_at TEXT,\n\t\tsent "
    "INTEGER NOT NULL DEFAULT 0,\n\t\tfolded_into TEXT,\n\t\tresolved INTEGER NOT NULL DEFAULT "
    "0,\n\t\tresult TEXT, error TEXT,\n\t\tapplied_sync_id INTEGER,\n\t\tfinished_at TEXT)",
    "CREATE INDEX IF NOT EXISTS queue_state ON queue (principal, org_id, state, seq)",
    "CREATE INDEX IF NOT EXISTS queue_target ON queue (org_id, model, id)",
    "CREATE TABLE IF NOT EXISTS uploads (\n\tid TEXT PRIMARY KEY, org_id TEXT NOT NULL, project_id "
    "TEXT, issue_id TEXT NOT NULL, comment_id TEXT,\n\tname TEXT NOT NULL, size INTEGER NOT NULL, "
    "sha256 TEXT NOT NULL, content_type TEXT NOT NULL,\n\tprincipal TEXT NOT NULL, via TEXT NOT "
    "NULL, state TEXT NOT NULL DEFAULT 'pending',\n\tattempts INTEGER NOT NULL DEFAULT 0, error "
    "TEXT, created_at TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS work_links (\n\t\tws_id TEXT PRIMARY KEY, org_id TEXT NOT NULL, "
    "project_id TEXT NOT NULL, issue_id TEXT, role TEXT NOT NULL,\n\t\tsession TEXT, created_at "
    "TEXT NOT NULL, bound_at TEXT, seen_sent_at TEXT, state TEXT)",
};

// The tables filled from the server; emptied when the schema or the notes cache changed, so that
// the next download fills them anew. The queue, organisations, meta values, uploads and work
// links stay, and unsent edits are laid over the new rows.
constexpr std::array<std::string_view, 5> kSyncedTables = {
    "DELETE FROM rows",        "DELETE FROM sync_state", "DELETE FROM sync_groups",
    "DELETE FROM sync_floors", "DELETE FROM space_keys",
};

}  // namespace

// The first failing statement ends the method with its error. No transaction is opened here, so
// earlier statements may already have taken effect by then. Every step can be repeated: the
// creates skip what exists, deleting from an empty table does nothing, and the version is an
// upsert.
base::Status Store::migrate(bool recreated) {
  base::Cancel c;
  // IF NOT EXISTS goes by name alone: a column added to a statement above does not reach a table
  // that already exists, even with a new kSchemaVersion, because the steps below delete rows and
  // drop no table. Indexes must stay after their tables in the list.
  for (std::string_view stmt : kSchema) {
    if (auto r = w_->Exec(c, stmt); !r) return base::Fail(base::Wrap("replica schema", r.error()));
  }
  std::string version;
  // An unreadable version counts as none: the synced tables are rebuilt from the server anyway.
  (void)w_->QueryRow(c, "SELECT value FROM replica_meta WHERE key = 'schema'", {},
                     [&](const base::sqlite::Row& row) { version = row.Text(0); });
  // Both conditions are needed to stop here: with recreated set, even a matching version leads to
  // emptied tables.
  if (version == kSchemaVersion && !recreated) return {};
  // The cursors in sync_state must go together with the rows, since a cursor left behind would
  // claim that deleted rows had been downloaded. Emptying space_keys makes the next
  // Tx::recomputeKeys treat each wanted space as new, so it clears and reprojects them.
  for (std::string_view stmt : kSyncedTables) {
    if (auto r = w_->Exec(c, stmt); !r) return base::Fail(std::move(r.error()));
  }
  // If a delete fails after a version change, the old version is still stored and the next opening
  // deletes again. The upsert covers both a file without a 'schema' row and one that holds another
  // version.
  if (auto r = w_->Exec(c,
                        "INSERT INTO replica_meta(key, value) VALUES ('schema', ?)\n"
                        "\t\tON CONFLICT(key) DO UPDATE SET value = excluded.value",
                        {kSchemaVersion});
      !r) {
    return base::Fail(std::move(r.error()));
  }
  return {};
}

}  // namespace kavro::replica
