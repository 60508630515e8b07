// The replica's own tables in cache.db.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/sqlite.h"
#include "cache/cache.h"

namespace kavro::replica::internal {

// Creates the replica's tables and indexes that are missing, and adds the columns of later
// versions to older tables. When the stored schema version is another, or the notes cache was
// just recreated, empties the tables filled from the server (the next download fills them anew)
// and stores the version. Any number of processes may do it on one file at once: each step that
// depends on what it found is made in a write transaction that looks again. on_step (tests) is
// told "replica checked" in that transaction, before anything changes.
base::Status MigrateSchema(base::sqlite::Pool& writer, bool recreated,
                           const cache::OpenHook& on_step);

// The models whose rows belong to one issue (their member `issue_id`).
inline constexpr std::array<std::string_view, 9> kPerIssueModels = {
    "issue_relation", "issue_link",   "attachment",   "comment", "reaction",
    "issue_activity", "work_session", "subscription", "reminder"};

// kPerIssueModels as the condition of the index rows_of_issue: a query finds such rows through
// that index only when its condition holds this very text.
const std::string& SQLPerIssueRows();

// A condition on `rows` that a row meets unless a move-in under way wrote it unseen: a large
// bootstrap's rows move in a part at a time, each part in a write transaction of its own, and show
// together once the last part is in (Tx::ShowArrival). A row written over one that showed already
// keeps showing: the move-in's number is stored negated.
inline constexpr std::string_view kSQLShown =
    "(arrival IS NULL OR arrival NOT IN (SELECT id FROM arrivals))";

// Past this many entries after a reader's place in the log of tracker changes, the reader reads
// every tracker row again rather than each changed one (Store::TrackerChangesAfter). A move-in that
// shows more rows than that enters one entry this far past the newest instead of one per row.
inline constexpr int64_t kMaxChangesRead = 20000;

// A condition on `rows` that every organisation holding rows meets, each of them found by one
// step along the rows' key. A lookup by model and id that adds it seeks that key once per
// organisation, instead of reading every row of the model through rows_space.
inline constexpr std::string_view kSQLAnyRowOrg = R"sql(org_id IN (
  WITH RECURSIVE orgs(id) AS (
    SELECT min(org_id) FROM rows
    UNION ALL
    SELECT (SELECT min(org_id) FROM rows WHERE org_id > orgs.id) FROM orgs WHERE orgs.id IS NOT NULL)
  SELECT id FROM orgs))sql";

}  // namespace kavro::replica::internal
