#include "replica/internal/schema.h"

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "replica/internal/meta.h"
#include "replica/models.h"
#include "replica/store.h"

namespace kavro::replica::internal {
namespace {

// Run in this order at every opening; each creates its object only when missing.
constexpr std::array<std::string_view, 22> kSchema = {
    "CREATE TABLE IF NOT EXISTS replica_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)",
    R"sql(
CREATE TABLE IF NOT EXISTS sync_orgs (
  org_id TEXT PRIMARY KEY, slug TEXT NOT NULL, name TEXT NOT NULL, kind TEXT, role TEXT,
  guest INTEGER NOT NULL DEFAULT 0, position INTEGER NOT NULL DEFAULT 0))sql",
    R"sql(
CREATE TABLE IF NOT EXISTS sync_state (
  principal TEXT NOT NULL, org_id TEXT NOT NULL,
  cursor INTEGER,  -- NULL: no bootstrap yet
  schema_hashes TEXT NOT NULL DEFAULT '{}',
  last_sync_at TEXT,
  PRIMARY KEY (principal, org_id)))sql",
    R"sql(
CREATE TABLE IF NOT EXISTS sync_groups (
  principal TEXT NOT NULL, org_id TEXT NOT NULL, grp TEXT NOT NULL,
  PRIMARY KEY (principal, org_id, grp)))sql",
    R"sql(
CREATE TABLE IF NOT EXISTS sync_floors (
  principal TEXT NOT NULL, org_id TEXT NOT NULL, grp TEXT NOT NULL, model TEXT NOT NULL,
  floor INTEGER NOT NULL,
  PRIMARY KEY (principal, org_id, grp, model)))sql",
    R"sql(
CREATE TABLE IF NOT EXISTS rows (
  org_id TEXT NOT NULL, model TEXT NOT NULL, id TEXT NOT NULL,
  grp TEXT NOT NULL, principal TEXT NOT NULL,
  data TEXT, sync_id INTEGER NOT NULL DEFAULT 0,
  eff TEXT, state TEXT NOT NULL DEFAULT 'synced',
  space_id TEXT, slug TEXT, kind TEXT, status TEXT,
  proj_key TEXT, proj_slug TEXT,
  arrival INTEGER,
  PRIMARY KEY (org_id, model, id)))sql",
    "CREATE INDEX IF NOT EXISTS rows_grp ON rows (principal, org_id, grp)",
    // Rows of a bootstrap still arriving: kept apart, so that nothing of it shows until its
    // end, and written here as they come, so that memory does not grow with the organisation.
    R"sql(
CREATE TABLE IF NOT EXISTS boot_rows (
  seq INTEGER PRIMARY KEY,
  principal TEXT NOT NULL, org_id TEXT NOT NULL, grp TEXT NOT NULL, model TEXT NOT NULL,
  id TEXT NOT NULL, data TEXT NOT NULL))sql",
    "CREATE INDEX IF NOT EXISTS boot_rows_org ON boot_rows (principal, org_id, seq)",
    // The move-ins of bootstraps under way, whose rows stay unseen until each ends (kSQLShown).
    // Numbers are never given twice: a row keeps the number of the move-in that wrote it. A move-in
    // cut off (its organisation left or purged, its rows being dropped) never ends.
    R"sql(
CREATE TABLE IF NOT EXISTS arrivals (
  id INTEGER PRIMARY KEY AUTOINCREMENT, principal TEXT NOT NULL, org_id TEXT NOT NULL,
  cut INTEGER NOT NULL DEFAULT 0))sql",
    "CREATE INDEX IF NOT EXISTS rows_space ON rows (model, space_id, slug)",
    // A note sought by its slug whatever its letter case (Store::NoteBySlug, before every write
    // of a note), found without comparing the slug of every note of its space.
    "CREATE INDEX IF NOT EXISTS rows_note_slug ON rows (space_id, lower(slug))\n"
    "  WHERE model = 'memory_note'",
    R"sql(
CREATE TABLE IF NOT EXISTS space_keys (
  space_id TEXT PRIMARY KEY, org_id TEXT NOT NULL, key TEXT NOT NULL UNIQUE))sql",
    R"sql(
CREATE TABLE IF NOT EXISTS space_access (
  principal TEXT NOT NULL, space_id TEXT NOT NULL, access TEXT,
  PRIMARY KEY (principal, space_id)))sql",
    R"sql(
CREATE TABLE IF NOT EXISTS resolved (
  org_id TEXT NOT NULL, model TEXT NOT NULL, id TEXT NOT NULL,
  to_model TEXT NOT NULL, to_id TEXT NOT NULL,
  PRIMARY KEY (org_id, model, id)))sql",
    R"sql(
CREATE TABLE IF NOT EXISTS queue (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  cmid TEXT NOT NULL UNIQUE,
  principal TEXT NOT NULL, org_id TEXT NOT NULL,
  model TEXT NOT NULL, op TEXT NOT NULL, id TEXT NOT NULL,
  base_version INTEGER, data TEXT, via TEXT NOT NULL, on_conflict TEXT NOT NULL DEFAULT 'merge',
  created_at TEXT NOT NULL,
  state TEXT NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  next_at TEXT,
  sent INTEGER NOT NULL DEFAULT 0,
  folded_into TEXT,
  resolved INTEGER NOT NULL DEFAULT 0,
  result TEXT, error TEXT,
  applied_sync_id INTEGER,
  finished_at TEXT,
  account TEXT NOT NULL DEFAULT '',
  relaxed INTEGER NOT NULL DEFAULT 0,
  taken_at_attempt INTEGER,
  sent_as TEXT))sql",
    "CREATE INDEX IF NOT EXISTS queue_state ON queue (principal, org_id, state, seq)",
    "CREATE INDEX IF NOT EXISTS queue_target ON queue (org_id, model, id)",
    // The entries still to send, which the send loop looks for before every batch: found without
    // reading the finished entries of the last day.
    "CREATE INDEX IF NOT EXISTS queue_unsent ON queue (principal, org_id)\n"
    "  WHERE state IN ('pending', 'sending') AND folded_into IS NULL",
    // The inserts not yet with the server, behind which the writes that name their rows wait:
    // found without reading the rest of the queue.
    "CREATE INDEX IF NOT EXISTS queue_unsent_inserts ON queue (org_id, id)\n"
    "  WHERE op = 'insert' AND state IN ('pending', 'sending', 'stuck')",
    R"sql(
CREATE TABLE IF NOT EXISTS uploads (
  id TEXT PRIMARY KEY, org_id TEXT NOT NULL, project_id TEXT, issue_id TEXT NOT NULL,
  comment_id TEXT, name TEXT NOT NULL, size INTEGER NOT NULL, sha256 TEXT NOT NULL,
  content_type TEXT NOT NULL, principal TEXT NOT NULL, via TEXT NOT NULL,
  state TEXT NOT NULL DEFAULT 'pending', attempts INTEGER NOT NULL DEFAULT 0, error TEXT,
  created_at TEXT NOT NULL, account TEXT NOT NULL DEFAULT ''))sql",
    R"sql(
CREATE TABLE IF NOT EXISTS work_links (
  ws_id TEXT PRIMARY KEY, org_id TEXT NOT NULL, project_id TEXT NOT NULL, issue_id TEXT,
  role TEXT NOT NULL, session TEXT, created_at TEXT NOT NULL, bound_at TEXT, seen_sent_at TEXT,
  state TEXT))sql",
};

// The log of changed tracker rows (TrackerChangesAfter, store.h), in every process that writes the
// file: the replica's writes enter each tracker row they insert (InsertRow, rowwrites.h), triggers
// on `rows` each one whose effective object changes or goes, whoever writes. A trigger on inserts
// would give every insert of every row a statement journal, a copy aside of each page the insert
// changes (SQLite journals a statement that fires a trigger and computes an index's expression),
// which every note of a first sync paid for. The log keeps the last kKeptChanges entries: each
// 4096th entry drops those older, so that keeping it costs a writer one more small insert per row.
constexpr std::string_view kSQLChangeLog = R"sql(
CREATE TABLE IF NOT EXISTS tracker_changes (
  seq INTEGER PRIMARY KEY, org_id TEXT NOT NULL, model TEXT NOT NULL, id TEXT NOT NULL))sql";
constexpr int64_t kKeptChanges = 65536;

// A condition that `column` is one of `models`, as comparisons joined by OR. An IN list of more
// than two values guarding a trigger or a partial index is built into a temporary table for every
// row a statement writes, rows of other models included.
std::string SQLModelIsOneOf(std::string_view column, std::span<const std::string_view> models) {
  std::vector<std::string> tests;
  for (std::string_view model : models) {
    tests.push_back(std::string(column) + " = '" + std::string(model) + "'");
  }
  return "(" + base::JoinStrings(tests, " OR ") + ")";
}

// A trigger or an index with its statement as SQLite keeps it in sqlite_schema: one kept with
// another text is of an earlier version, and is made again. Without a statement, one that an
// earlier version made and that goes.
struct SchemaObject {
  std::string_view type;  // "trigger" or "index"
  std::string_view name;
  std::string sql;
};

// The log's triggers, and the indexes of tracker rows by the issue they belong to, the issue a
// relation points at and an issue's parent.
std::vector<SchemaObject> TrackerObjects() {
  const std::string log = " BEGIN INSERT INTO tracker_changes (org_id, model, id) VALUES ";
  return {
      {"trigger", "rows_tracker_update",
       "CREATE TRIGGER rows_tracker_update AFTER UPDATE OF eff ON rows WHEN " +
           SQLModelIsOneOf("new.model", kTrackerModels) + " AND old.eff IS NOT new.eff" + log +
           "(new.org_id, new.model, new.id); END"},
      {"trigger", "rows_tracker_delete",
       "CREATE TRIGGER rows_tracker_delete AFTER DELETE ON rows WHEN " +
           SQLModelIsOneOf("old.model", kTrackerModels) + " AND old.eff IS NOT NULL" + log +
           "(old.org_id, old.model, old.id); END"},
      {"trigger", "rows_tracker_insert", ""},
      {"trigger", "tracker_changes_prune",
       "CREATE TRIGGER tracker_changes_prune AFTER INSERT ON tracker_changes WHEN "
       "new.seq % 4096 = 0 BEGIN DELETE FROM tracker_changes WHERE seq <= new.seq - " +
           std::to_string(kKeptChanges) + "; END"},
      {"index", "rows_of_issue",
       "CREATE INDEX rows_of_issue ON rows (model, json_extract(eff, '$.issue_id'))\n  WHERE " +
           SQLPerIssueRows()},
      {"index", "rows_related",
       "CREATE INDEX rows_related ON rows (model, json_extract(eff, '$.related_issue_id'))\n"
       "  WHERE model = 'issue_relation'"},
      {"index", "rows_parent",
       "CREATE INDEX rows_parent ON rows (model, json_extract(eff, '$.parent_id'))\n"
       "  WHERE model = 'issue'"},
  };
}

const std::vector<SchemaObject>& SchemaObjects() {
  static const std::vector<SchemaObject> objects = TrackerObjects();
  return objects;
}

// The tables filled from the server; emptied when the schema or the notes cache changed, so that
// the next download fills them anew. The queue, organisations, meta values, uploads and work
// links stay, and unsent edits are laid over the new rows.
constexpr std::array<std::string_view, 7> kSyncedTables = {
    "DELETE FROM rows",        "DELETE FROM sync_state", "DELETE FROM sync_groups",
    "DELETE FROM sync_floors", "DELETE FROM space_keys", "DELETE FROM boot_rows",
    "DELETE FROM arrivals",
};

// A column a table gained after it was first made, which a table made before it gains.
struct LaterColumn {
  std::string_view table;
  std::string_view name;
  std::string_view type;
};

// The queue's account (its entries, which name none, go under the account signed in when they
// are first sent), whether the writer was answered "queued" (Outbox::RelaxConflictRule), the
// count of writes taken as an entry's last attempt ended (internal::JudgeFailure) and the id it
// goes under when not its own (Mutation::sent_as); the account of an upload record (one that
// names none goes with its participant's sign-in); the move-in that last wrote a row
// (kSQLShown), and whether a move-in was cut off. A file of an earlier version may also hold the
// queue's failing_since and uncounted, which nothing reads any more.
constexpr LaterColumn kLaterColumns[] = {
    {"queue", "account", "TEXT NOT NULL DEFAULT ''"},
    {"queue", "relaxed", "INTEGER NOT NULL DEFAULT 0"},
    {"queue", "taken_at_attempt", "INTEGER"},
    {"queue", "sent_as", "TEXT"},
    {"uploads", "account", "TEXT NOT NULL DEFAULT ''"},
    {"rows", "arrival", "INTEGER"},
    {"arrivals", "cut", "INTEGER NOT NULL DEFAULT 0"},
};

// What the steps after kSchema look at: the later columns the tables lack, the objects that are
// missing, of an earlier version or to go, the stored schema version, and whether the entries
// and uploads of an earlier version still wait for their account.
struct Found {
  std::vector<LaterColumn> missing_columns;
  std::vector<const SchemaObject*> stale_objects;
  std::string version;  // an unreadable version counts as none: the synced tables come back
  bool accounts_named = false;
};

// The queue entries and uploads that name no account, made by a version before each named one,
// get the account their participant is signed in to as the file records it: the one they were
// made for. Left without, they would go under whichever sign-in comes first, another account's
// too. Those whose participant's account the file does not know keep naming none.
base::Status NameAccounts(const base::Cancel& c, base::sqlite::Tx& tx) {
  std::string text;
  auto found = tx.QueryRow(c, kSQLMetaRead, {kMetaIdentity},
                           [&](const base::sqlite::Row& row) { text = row.Text(0); });
  if (!found) return base::Fail(std::move(found.error()));
  const Identity id = ParseIdentity(text);
  for (std::string_view principal : {kAgent, kHuman}) {
    const std::string account = id.Account(principal);
    if (account.empty()) continue;
    for (std::string_view table : {"queue", "uploads"}) {
      auto r = tx.Exec(
          c,
          "UPDATE " + std::string(table) + " SET account = ? WHERE principal = ? AND account = ''",
          {account, principal});
      if (!r) return base::Fail(std::move(r.error()));
    }
  }
  auto r = tx.Exec(c, kSQLMetaUpsert, {kMetaAccountsNamed, "1"});
  if (!r) return base::Fail(std::move(r.error()));
  return {};
}

base::Result<Found> Look(const base::Cancel& c, base::sqlite::Querier& q) {
  Found found;
  for (const LaterColumn& column : kLaterColumns) {
    auto has = q.QueryRow(c, "SELECT 1 FROM pragma_table_info(?) WHERE name = ?",
                          {column.table, column.name}, [](const base::sqlite::Row&) {});
    if (!has) return base::Fail(std::move(has.error()));
    if (!*has) found.missing_columns.push_back(column);
  }
  for (const SchemaObject& object : SchemaObjects()) {
    std::optional<std::string> kept;
    auto st = q.QueryRow(c, "SELECT sql FROM sqlite_schema WHERE type = ? AND name = ?",
                         {object.type, object.name},
                         [&](const base::sqlite::Row& row) { kept = row.Text(0); });
    if (!st) return base::Fail(std::move(st.error()));
    const std::optional<std::string> wanted =
        object.sql.empty() ? std::nullopt : std::optional<std::string>(object.sql);
    if (kept != wanted) found.stale_objects.push_back(&object);
  }
  (void)q.QueryRow(c, kSQLMetaRead, {kMetaSchema},
                   [&](const base::sqlite::Row& row) { found.version = row.Text(0); });
  auto named = q.QueryRow(c, kSQLMetaRead, {kMetaAccountsNamed}, [](const base::sqlite::Row&) {});
  if (!named) return base::Fail(std::move(named.error()));
  found.accounts_named = *named;
  return found;
}

bool UpToDate(const Found& found, bool recreated) {
  return found.missing_columns.empty() && found.stale_objects.empty() &&
         found.version == kSchemaVersion && found.accounts_named && !recreated;
}

// The steps that change what Look found, in one write transaction that looks again: another
// process may have made them since. The tables gain the columns they lack; an object missing or
// of an earlier version is made anew, in place when the transaction ends, and one that goes is
// dropped; another version, or a notes cache just recreated, empties the synced tables and stores
// the version.
base::Status Upgrade(const base::Cancel& c, base::sqlite::Pool& writer, bool recreated,
                     const cache::OpenHook& on_step) {
  return writer.Write(c, [&](base::sqlite::Tx& tx) -> base::Status {
    auto found = Look(c, tx);
    if (!found) return base::Fail(std::move(found.error()));
    if (on_step) on_step("replica checked");
    for (const LaterColumn& column : found->missing_columns) {
      auto r = tx.Exec(c, "ALTER TABLE " + std::string(column.table) + " ADD COLUMN " +
                              std::string(column.name) + " " + std::string(column.type));
      if (!r) return base::Fail(std::move(r.error()));
    }
    for (const SchemaObject* object : found->stale_objects) {
      const std::string drop =
          "DROP " + std::string(object->type) + " IF EXISTS " + std::string(object->name);
      if (auto r = tx.Exec(c, drop); !r) return base::Fail(std::move(r.error()));
      if (object->sql.empty()) continue;
      if (auto r = tx.Exec(c, object->sql); !r) return base::Fail(std::move(r.error()));
    }
    if (!found->accounts_named) {
      if (auto st = NameAccounts(c, tx); !st) return st;
    }
    if (found->version == kSchemaVersion && !recreated) return {};
    for (std::string_view stmt : kSyncedTables) {
      if (auto r = tx.Exec(c, stmt); !r) return base::Fail(std::move(r.error()));
    }
    if (auto r = tx.Exec(c, kSQLMetaUpsert, {kMetaSchema, kSchemaVersion}); !r) {
      return base::Fail(std::move(r.error()));
    }
    return {};
  });
}

}  // namespace

const std::string& SQLPerIssueRows() {
  static const std::string condition = SQLModelIsOneOf("model", kPerIssueModels);
  return condition;
}

base::Status MigrateSchema(base::sqlite::Pool& writer, bool recreated,
                           const cache::OpenHook& on_step) {
  base::Cancel c;
  // Each statement creates its object only when missing, checking and creating at once.
  for (std::string_view stmt : kSchema) {
    if (auto r = writer.Exec(c, stmt); !r) {
      return base::Fail(base::Wrap("replica schema", r.error()));
    }
  }
  if (auto r = writer.Exec(c, kSQLChangeLog); !r) {
    return base::Fail(base::Wrap("replica schema", r.error()));
  }
  auto found = Look(c, writer);
  if (!found) return base::Fail(base::Wrap("replica schema", found.error()));
  if (UpToDate(*found, recreated)) return {};
  if (auto st = Upgrade(c, writer, recreated, on_step); !st) {
    return base::Fail(base::Wrap("replica schema", st.error()));
  }
  return {};
}

}  // namespace kavro::replica::internal
