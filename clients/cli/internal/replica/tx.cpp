#include "replica/tx.h"

#include <nlohmann/json.hpp>
#include <span>
#include <vector>

#include "base/async.h"
#include "base/limits.h"
#include "cache/write.h"
#include "replica/internal/meta.h"
#include "replica/internal/purge.h"
#include "replica/internal/queuewrites.h"
#include "replica/internal/recompute.h"
#include "replica/internal/rowwrites.h"
#include "replica/internal/txcontext.h"

namespace kavro::replica {
namespace {

using base::sqlite::Row;

// A row's server data. A new row starts with its effective object equal to its data; an existing
// row keeps its effective object and state until its recompute. ?1, ?2 and ?3 are the row's
// organisation, model and id.
constexpr std::string_view kSQLUpdateServerRow = R"sql(
UPDATE rows SET grp = ?4, principal = ?5, data = ?6, sync_id = ?7
WHERE org_id = ?1 AND model = ?2 AND id = ?3)sql";
constexpr std::string_view kSQLInsertServerRow = R"sql(
INSERT INTO rows (org_id, model, id, grp, principal, data, sync_id, eff, state)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?6, 'synced'))sql";

// A part of the kept rows of the groups, in the order kept, after a place in it: the spaces, or
// the rest.
constexpr std::string_view kSQLStagedPart = R"sql(
SELECT seq, model, id, grp, data FROM boot_rows
WHERE principal = ? AND org_id = ? AND seq > ? AND grp IN (SELECT value FROM json_each(?))
  AND (model = 'memory_space') = ? ORDER BY seq LIMIT ?)sql";

constexpr std::string_view kSQLDropStagedPart = R"sql(
DELETE FROM boot_rows
WHERE principal = ? AND org_id = ? AND seq > ? AND seq <= ?
  AND grp IN (SELECT value FROM json_each(?)) AND (model = 'memory_space') = ?)sql";

// The kept row after a place (a seq), and the length of its text: of one participant in one
// organisation, or of any.
constexpr std::string_view kSQLNextStagedOf = R"sql(
SELECT seq, length(data) FROM boot_rows WHERE principal = ? AND org_id = ? AND seq > ?
ORDER BY seq LIMIT 1)sql";
constexpr std::string_view kSQLNextStaged =
    "SELECT seq, length(data) FROM boot_rows WHERE seq > ? ORDER BY seq LIMIT 1";

// The most kept rows moved in before their staged copies are dropped: the pages they free are
// then taken again by the rows that follow, instead of staying free in the file. A part also ends
// at the row that brings its text to kStagedPartBytes, as the batches that kept them did, so that
// the two parts held at once stay small whatever the rows' size.
constexpr int64_t kStagedPart = 1000;
constexpr size_t kStagedPartBytes = 4 << 20;

// What moving one kept row in takes of the page cache, about: a note of a few kilobytes fills a
// page of the file (its text kept twice, its body and its terms), which the cache holds with some
// hundred bytes of its own, and the statements writing it take their share of memory too.
constexpr uint64_t kMovedInBytesPerRow = 5 << 10;

constexpr std::string_view kSQLSetCursor = R"sql(
INSERT INTO sync_state (principal, org_id, cursor, last_sync_at) VALUES (?, ?, ?, ?)
ON CONFLICT (principal, org_id) DO UPDATE SET cursor = excluded.cursor,
  last_sync_at = excluded.last_sync_at)sql";

constexpr std::string_view kSQLSetSchemaHashes = R"sql(
INSERT INTO sync_state (principal, org_id, schema_hashes) VALUES (?, ?, ?)
ON CONFLICT (principal, org_id) DO UPDATE SET schema_hashes = excluded.schema_hashes)sql";

constexpr std::string_view kSQLSetFloor = R"sql(
INSERT INTO sync_floors (principal, org_id, grp, model, floor) VALUES (?, ?, ?, ?, ?)
ON CONFLICT (principal, org_id, grp, model) DO UPDATE SET floor = max(floor, excluded.floor))sql";

constexpr std::string_view kSQLSetAccess = R"sql(
INSERT INTO space_access (principal, space_id, access) VALUES (?, ?, ?)
ON CONFLICT (principal, space_id) DO UPDATE SET access = excluded.access)sql";

// The object's text member "id".
base::Result<std::string> RowId(const base::json::Value& object) {
  if (object.is_object()) {
    if (auto it = object.find("id"); it != object.end() && it->is_string()) {
      if (std::string id = it->get<std::string>(); !id.empty()) return id;
    }
  }
  return base::Fail("row without id");
}

// Which kept rows move in: those of a participant in an organisation, of the groups (a JSON
// list), the spaces or the rest.
struct StagedRows {
  std::string_view principal;
  std::string_view org_id;
  std::string_view groups;
  bool spaces = false;
};

struct StagedRow {
  int64_t seq = 0;
  Target target;
  std::string group;
  std::string text;
};

// A part of the kept rows, in the order kept, and their objects, decoded on a thread of their own
// (or at once, when no thread can be made).
struct StagedPart {
  std::vector<StagedRow> rows;
  base::Async<std::vector<base::Result<internal::DecodedRow>>> decoded;
};

// Reads the part of the kept rows after `after` and starts decoding it.
base::Result<StagedPart> ReadStagedPart(internal::TxContext& tx, const StagedRows& staged,
                                        int64_t after) {
  StagedPart part;
  size_t bytes = 0;
  // Rows after a full part are passed over unread; the next part starts with them.
  auto st =
      tx.Query(kSQLStagedPart,
               {staged.principal, staged.org_id, after, staged.groups, staged.spaces, kStagedPart},
               [&](const Row& row) {
                 if (bytes >= kStagedPartBytes) return;
                 part.rows.push_back({row.Int(0),
                                      {std::string(staged.org_id), row.Text(1), row.Text(2)},
                                      row.Text(3),
                                      row.Text(4)});
                 bytes += part.rows.back().text.size();
               });
  if (!st) return base::Fail(std::move(st.error()));
  // The rows stay where they are when the part moves: the thread reads them there. Decoding walks
  // each row as deep as the server nested it.
  part.decoded = base::Async<std::vector<base::Result<internal::DecodedRow>>>::Start(
      {.name = "replica-decode", .stack_bytes = base::kWorkerStackBytes},
      [rows = std::span<const StagedRow>(part.rows)] {
        std::vector<base::Result<internal::DecodedRow>> decoded;
        decoded.reserve(rows.size());
        for (const StagedRow& row : rows) {
          decoded.push_back(internal::DecodeArrived(row.target, row.text));
        }
        return decoded;
      });
  return part;
}

// How many rows are kept for a participant in an organisation.
base::Result<int64_t> KeptRowCount(internal::TxContext& tx, std::string_view principal,
                                   std::string_view org_id) {
  int64_t count = 0;
  auto st = tx.QueryRow("SELECT count(*) FROM boot_rows WHERE principal = ? AND org_id = ?",
                        {principal, org_id}, [&](const Row& row) { count = row.Int(0); });
  if (!st) return base::Fail(std::move(st.error()));
  return count;
}

// Stores a row's server data, updating the row or inserting it when there is none, and marks the
// row for recompute.
base::Status PutServerText(internal::TxContext& tx, Target t, std::string_view group,
                           std::string_view principal, std::string_view text, int64_t sync_id) {
  const base::sqlite::Args args{
      t.org, t.model, t.id, group, principal, base::sqlite::Value::Borrowed(text), sync_id};
  auto updated = tx.Exec(kSQLUpdateServerRow, args);
  if (!updated) return base::Fail(std::move(updated.error()));
  if (updated->changes == 0) {
    if (auto st = internal::InsertRow(tx, t, kSQLInsertServerRow, args); !st) return st;
  }
  tx.MarkDirty(std::move(t));
  return {};
}

// Stores one kept row as PutServerRow would: projected at once when nothing else of the
// transaction waits on it, else at the commit.
base::Status MoveInOne(internal::TxContext& tx, std::string_view principal, StagedRow& row,
                       base::Result<internal::DecodedRow>& decoded, int64_t sync_id) {
  auto moved =
      internal::MoveInRow(tx, row.target, {row.group, principal, row.text, decoded, sync_id});
  if (!moved) return base::Fail(std::move(moved.error()));
  if (*moved) return {};
  return PutServerText(tx, std::move(row.target), row.group, principal, row.text, sync_id);
}

// Moves the kept rows in, a part at a time, the next part decoding while one moves in, and drops
// each part's kept copies once it moved in.
base::Status MoveInStaged(internal::TxContext& tx, const StagedRows& staged, int64_t sync_id) {
  auto part = ReadStagedPart(tx, staged, 0);
  if (!part) return base::Fail(std::move(part.error()));
  for (int64_t after = 0; !part->rows.empty();) {
    const int64_t last = part->rows.back().seq;
    auto next = ReadStagedPart(tx, staged, last);
    if (!next) return base::Fail(std::move(next.error()));
    std::vector<base::Result<internal::DecodedRow>> decoded = part->decoded.Get();
    for (size_t i = 0; i < part->rows.size(); ++i) {
      if (auto st = MoveInOne(tx, staged.principal, part->rows[i], decoded[i], sync_id); !st) {
        return st;
      }
    }
    auto st = tx.Run(kSQLDropStagedPart,
                     {staged.principal, staged.org_id, after, last, staged.groups, staged.spaces});
    if (!st) return st;
    after = last;
    part = std::move(next);
  }
  return {};
}

}  // namespace

base::Status Tx::PutServerRow(std::string_view principal, std::string_view org_id,
                              std::string_view group, std::string_view model,
                              const base::json::Value& object, int64_t sync_id) {
  auto id = RowId(object);
  if (!id) return base::Fail(std::move(id.error()));
  auto text = base::json::Marshal(object);
  if (!text) return base::Fail(base::Wrap("encode row", text.error()));
  return PutServerText(ctx_, {std::string(org_id), std::string(model), std::move(*id)}, group,
                       principal, *text, sync_id);
}

base::Status Tx::StageServerRow(std::string_view principal, std::string_view org_id,
                                std::string_view group, std::string_view model,
                                const base::json::Value& object) {
  auto id = RowId(object);
  if (!id) return base::Fail(std::move(id.error()));
  auto text = base::json::Marshal(object);
  if (!text) return base::Fail(base::Wrap("encode row", text.error()));
  return ctx_.Run(
      "INSERT INTO boot_rows (principal, org_id, grp, model, id, data) VALUES (?, ?, ?, ?, ?, ?)",
      {principal, org_id, group, model, *id, *text});
}

base::Result<bool> Tx::DropStagedPart(std::string_view principal, std::string_view org_id) {
  const bool every = principal.empty() && org_id.empty();
  // The part ends at the row that brings its text to kStagedPartBytes: rows are sought one by
  // one, so that no row after it is read.
  std::optional<int64_t> last;
  size_t bytes = 0;
  for (int64_t rows = 0; rows < kStagedPart && bytes < kStagedPartBytes; ++rows) {
    const base::sqlite::Args args = every ? base::sqlite::Args{last.value_or(0)}
                                          : base::sqlite::Args{principal, org_id, last.value_or(0)};
    auto found =
        ctx_.QueryRow(every ? kSQLNextStaged : kSQLNextStagedOf, args, [&](const Row& row) {
          last = row.Int(0);
          bytes += static_cast<size_t>(row.Int(1));
        });
    if (!found) return base::Fail(std::move(found.error()));
    if (!*found) break;
  }
  if (!last) return false;
  const base::Status dropped =
      every ? ctx_.Run("DELETE FROM boot_rows WHERE seq <= ?", {*last})
            : ctx_.Run("DELETE FROM boot_rows WHERE principal = ? AND org_id = ? AND seq <= ?",
                       {principal, org_id, *last});
  if (!dropped) return base::Fail(std::move(dropped.error()));
  auto more = every
                  ? ctx_.QueryRow("SELECT 1 FROM boot_rows LIMIT 1", {}, [](const Row&) {})
                  : ctx_.QueryRow(kSQLNextStagedOf, {principal, org_id, *last}, [](const Row&) {});
  if (!more) return base::Fail(std::move(more.error()));
  if (!*more) ctx_.state().dropped_staged = true;
  return *more;
}

base::Status Tx::PutStagedRows(std::string_view principal, std::string_view org_id,
                               const std::vector<std::string>& groups, int64_t sync_id) {
  auto list = base::json::Marshal(base::json::Value(groups));
  if (!list) return base::Fail(base::Wrap("encode groups", list.error()));
  // Set before the widening, so that the store narrows the cache again however the transaction
  // ends.
  ctx_.state().bulk = true;
  auto kept = KeptRowCount(ctx_, principal, org_id);
  if (!kept) return base::Fail(std::move(kept.error()));
  const uint64_t expected = static_cast<uint64_t>(*kept) * kMovedInBytesPerRow;
  if (auto st = cache::BeginBulkWrite(ctx_.cancel(), ctx_.sql(), expected); !st) return st;
  // The spaces first, and their keys, so that each note is projected once, as it moves in.
  for (const bool spaces : {true, false}) {
    const StagedRows staged{principal, org_id, *list, spaces};
    if (auto st = MoveInStaged(ctx_, staged, sync_id); !st) return st;
    if (spaces) {
      if (auto st = internal::RecomputeKeysIfSpacesChanged(ctx_); !st) return st;
    }
  }
  // The rows of groups not recorded; the log is cut after a bootstrap moved in anyway.
  return ctx_.Run("DELETE FROM boot_rows WHERE principal = ? AND org_id = ?", {principal, org_id});
}

base::Status Tx::DeleteServerRow(std::string_view org_id, std::string_view model,
                                 std::string_view id) {
  auto st =
      ctx_.Run("UPDATE rows SET data = NULL, sync_id = 0 WHERE org_id = ? AND model = ? AND id = ?",
               {org_id, model, id});
  if (!st) return st;
  ctx_.MarkDirty({std::string(org_id), std::string(model), std::string(id)});
  return {};
}

base::Status Tx::DropFailedUploads(std::string_view org_id, std::string_view issue_id) {
  std::vector<std::string> dropped;
  auto st = ctx_.Query(
      "DELETE FROM uploads WHERE org_id = ? AND issue_id = ? AND state = 'failed' RETURNING id",
      {org_id, issue_id}, [&](const Row& row) { dropped.push_back(row.Text(0)); });
  if (!st) return st;
  for (std::string& id : dropped) {
    ctx_.state().related.push_back({std::string(org_id), "attachment", std::move(id), "delete"});
  }
  return {};
}

base::Result<RowGroupInfo> Tx::RowGroup(std::string_view org_id, std::string_view model,
                                        std::string_view id) {
  RowGroupInfo info;
  auto found = ctx_.QueryRow("SELECT grp, data FROM rows WHERE org_id = ? AND model = ? AND id = ?",
                             {org_id, model, id}, [&](const Row& row) {
                               info.group = row.Text(0);
                               info.has_data = !row.IsNull(1);
                             });
  if (!found) return base::Fail(std::move(found.error()));
  return info;
}

base::Status Tx::PurgeGroup(std::string_view principal, std::string_view org_id,
                            std::string_view group) {
  const base::sqlite::Args args{principal, org_id, group};
  constexpr std::string_view kCond = "principal = ? AND org_id = ? AND grp = ?";
  if (auto st = internal::HandOver(ctx_, principal, kCond, args); !st) return st;
  if (auto st = internal::PurgeWhere(ctx_, kCond, args); !st) return st;
  auto st =
      ctx_.Run("DELETE FROM sync_groups WHERE principal = ? AND org_id = ? AND grp = ?", args);
  if (!st) return st;
  return ctx_.Run("DELETE FROM sync_floors WHERE principal = ? AND org_id = ? AND grp = ?", args);
}

base::Status Tx::PurgeModel(std::string_view principal, std::string_view org_id,
                            std::string_view model) {
  const base::sqlite::Args args{principal, org_id, model};
  constexpr std::string_view kCond = "principal = ? AND org_id = ? AND model = ?";
  if (auto st = internal::HandOver(ctx_, principal, kCond, args); !st) return st;
  return internal::PurgeWhere(ctx_, kCond, args);
}

base::Status Tx::PurgeOrg(std::string_view principal, std::string_view org_id) {
  const base::sqlite::Args args{principal, org_id};
  constexpr std::string_view kCond = "principal = ? AND org_id = ?";
  if (auto st = internal::HandOver(ctx_, principal, kCond, args); !st) return st;
  if (auto st = internal::PurgeWhere(ctx_, kCond, args); !st) return st;
  // The purged rows are still present until their recompute before the commit, so the last
  // statement still finds the organisation's spaces.
  static constexpr std::string_view kStatements[] = {
      "DELETE FROM sync_state WHERE principal = ? AND org_id = ?",
      "DELETE FROM sync_groups WHERE principal = ? AND org_id = ?",
      "DELETE FROM sync_floors WHERE principal = ? AND org_id = ?",
      "DELETE FROM space_access WHERE principal = ? AND space_id IN (SELECT id FROM rows WHERE "
      "model = 'memory_space' AND org_id = ?)",
  };
  for (std::string_view sql : kStatements) {
    if (auto st = ctx_.Run(sql, args); !st) return st;
  }
  return {};
}

base::Status Tx::DropOrg(std::string_view org_id) {
  // A bootstrap of the organisation that never ended will not be finished either.
  if (auto st = ctx_.Run("DELETE FROM boot_rows WHERE org_id = ?", {org_id}); !st) return st;
  return ctx_.Run("DELETE FROM sync_orgs WHERE org_id = ?", {org_id});
}

base::Status Tx::ForgetOrgQueue(std::string_view principal, std::string_view org_id) {
  return internal::ForgetOrgQueue(ctx_, principal, org_id);
}

base::Status Tx::RejectUnsentOfOrg(std::string_view principal, std::string_view org_id,
                                   std::string_view problem) {
  return internal::RejectUnsent(ctx_, principal, org_id, problem);
}

base::Status Tx::SetCursor(std::string_view principal, std::string_view org_id, int64_t cursor) {
  auto st = ctx_.Run(kSQLSetCursor, {principal, org_id, cursor, internal::Stamp(ctx_.Now())});
  if (!st) return st;
  return ctx_.Run("DELETE FROM sync_floors WHERE principal = ? AND org_id = ? AND floor <= ?",
                  {principal, org_id, cursor});
}

base::Status Tx::SetSchemaHashes(std::string_view principal, std::string_view org_id,
                                 const std::map<std::string, std::string>& hashes) {
  base::json::Value obj = base::json::Value::object();
  for (const auto& [model, hash] : hashes) obj[model] = hash;
  auto text = base::json::Marshal(obj);
  if (!text) return base::Fail(std::move(text.error()));
  return ctx_.Run(kSQLSetSchemaHashes, {principal, org_id, *text});
}

base::Status Tx::SetFloor(std::string_view principal, std::string_view org_id,
                          std::string_view group, std::string_view model, int64_t floor) {
  return ctx_.Run(kSQLSetFloor, {principal, org_id, group, model, floor});
}

base::Status Tx::AddGroup(std::string_view principal, std::string_view org_id,
                          std::string_view group) {
  return ctx_.Run("INSERT OR IGNORE INTO sync_groups (principal, org_id, grp) VALUES (?, ?, ?)",
                  {principal, org_id, group});
}

void Tx::Reset(std::string_view org_id, std::string_view reason) { ctx_.Reset(org_id, reason); }

base::Status Tx::SetAccess(std::string_view principal, std::string_view space_id,
                           std::string_view access) {
  std::string stored;
  auto found = ctx_.QueryRow(
      "SELECT coalesce(access, '') FROM space_access WHERE principal = ? AND space_id = ?",
      {principal, space_id}, [&](const Row& row) { stored = row.Text(0); });
  if (!found) return base::Fail(std::move(found.error()));
  if (*found && stored == access) return {};
  base::sqlite::Value level = access.empty() ? base::sqlite::Value() : base::sqlite::Value(access);
  if (auto st = ctx_.Run(kSQLSetAccess, {principal, space_id, level}); !st) return st;
  std::string org;
  auto space = ctx_.QueryRow("SELECT org_id FROM rows WHERE model = 'memory_space' AND id = ?",
                             {space_id}, [&](const Row& row) { org = row.Text(0); });
  if (!space) return base::Fail(std::move(space.error()));
  if (!*space) return {};
  for (const ResetEvent& e : ctx_.state().resets) {
    if (e.org_id == org) return {};
  }
  ctx_.Reset(org, "access_changed");
  return {};
}

base::Status Tx::Settle(std::string_view org_id) { return internal::SettleApplied(ctx_, org_id); }

namespace internal {

base::Status PurgeWhere(TxContext& tx, std::string_view cond, const base::sqlite::Args& args) {
  std::vector<Target> targets;
  auto st = tx.Query("SELECT org_id, model, id FROM rows WHERE " + std::string(cond), args,
                     [&](const Row& row) {
                       targets.push_back({row.Text(0), row.Text(1), row.Text(2)});
                     });
  if (!st) return st;
  st = tx.Run(
      "UPDATE rows SET data = NULL, sync_id = 0 WHERE data IS NOT NULL AND " + std::string(cond),
      args);
  if (!st) return st;
  // Only a purge that found rows leaves the full-text index and the file to tidy: the first
  // bootstrap of an organisation purges nothing, and its notes went into the index in order.
  if (!targets.empty()) tx.state().purged = true;
  // Rows without server data too, so that local-only rows are recomputed as well.
  for (Target& t : targets) tx.MarkDirty(std::move(t));
  return {};
}

base::Status HandOver(TxContext& tx, std::string_view principal, std::string_view cond,
                      const base::sqlite::Args& args) {
  const std::string_view other = principal == kAgent ? kHuman : kAgent;
  base::sqlite::Args all{other};
  all.insert(all.end(), args.begin(), args.end());
  all.emplace_back(other);
  return tx.Run("UPDATE rows SET principal = ? WHERE " + std::string(cond) +
                    " AND data IS NOT NULL AND EXISTS (SELECT 1 FROM sync_groups g WHERE "
                    "g.principal = ? AND g.org_id = rows.org_id AND g.grp = rows.grp)",
                all);
}

base::Result<int64_t> PurgeMachine(TxContext& tx, std::string_view principal, bool copy) {
  // What the revoked account queued or staged goes; another account's waits for its sign-in. The
  // other participant is of the revoked account while both are one; what names no account was
  // made against the copy.
  const Identity& me = tx.Ident();
  const std::string_view other = principal == kAgent ? kHuman : kAgent;
  const base::sqlite::Args accounts{
      me.Account(principal), me.OneAccount() ? me.Account(other) : std::string(), copy ? 1 : 0};
  constexpr std::string_view kRevoked =
      "(account IN (nullif(?1, ''), nullif(?2, '')) OR (?3 AND account = ''))";
  int64_t unsent = 0;
  auto counted =
      tx.QueryRow("SELECT count(*) FROM queue WHERE state IN ('pending', 'sending', 'stuck') AND " +
                      std::string(kRevoked),
                  accounts, [&](const Row& row) { unsent = row.Int(0); });
  if (!counted) return base::Fail(std::move(counted.error()));
  for (std::string_view table : {"queue", "uploads"}) {
    const std::string sql = "DELETE FROM " + std::string(table) + " WHERE " + std::string(kRevoked);
    if (auto st = tx.Run(sql, accounts); !st) return base::Fail(std::move(st.error()));
  }
  if (!copy) return unsent;
  tx.state().wipe = true;
  if (auto st = PurgeWhere(tx, "1 = 1", {}); !st) return base::Fail(std::move(st.error()));
  static constexpr std::string_view kStatements[] = {
      "DELETE FROM sync_state",   "DELETE FROM sync_groups",
      "DELETE FROM boot_rows",    "DELETE FROM sync_floors",
      "DELETE FROM space_access", "DELETE FROM space_keys",
      "DELETE FROM resolved",     "DELETE FROM work_links",
      "DELETE FROM sync_orgs",    "DELETE FROM replica_meta WHERE key <> 'event_seq'",
  };
  for (std::string_view sql : kStatements) {
    if (auto st = tx.Run(sql); !st) return base::Fail(std::move(st.error()));
  }
  return unsent;
}

}  // namespace internal
}  // namespace kavro::replica
