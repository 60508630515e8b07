#include "replica/tx.h"

#include <algorithm>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <vector>

#include "base/async.h"
#include "base/limits.h"
#include "cache/write.h"
#include "replica/internal/memindex.h"
#include "replica/internal/meta.h"
#include "replica/internal/purge.h"
#include "replica/internal/queuewrites.h"
#include "replica/internal/recompute.h"
#include "replica/internal/rowwrites.h"
#include "replica/internal/schema.h"
#include "replica/internal/txcontext.h"
#include "replica/models.h"

namespace kavro::replica {
namespace internal {

// A kept row of a bootstrap, read to move in.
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

}  // namespace internal

namespace {

using base::sqlite::Row;

// A row's server data, and the move-in that stores it (kSQLShown; NULL for any other write, after
// which the row shows). A new row starts with its effective object equal to its data; an existing
// row keeps its effective object and state until its recompute. ?1, ?2 and ?3 are the row's
// organisation, model and id.
constexpr std::string_view kSQLUpdateServerRow = R"sql(
UPDATE rows SET grp = ?4, principal = ?5, data = ?6, sync_id = ?7, arrival = ?8
WHERE org_id = ?1 AND model = ?2 AND id = ?3)sql";
constexpr std::string_view kSQLInsertServerRow = R"sql(
INSERT INTO rows (org_id, model, id, grp, principal, data, sync_id, eff, state, arrival)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?6, 'synced', ?8))sql";

// Which kept rows a pass over them moves in, as a condition on their model: the spaces, then the
// rest.
constexpr std::string_view kSpaces = "model = 'memory_space'";
constexpr std::string_view kNotSpaces = "model <> 'memory_space'";
// The passes of a move-in over the rows it stores unseen (Tx::MoveInPart): the spaces, whose keys
// are then there for their notes, then every row but the bindings. Those move in with the rest of
// the bootstrap, as it ends: the notes cache points a folder or a remote at a space that shows.
constexpr std::string_view kUnseenPasses[] = {
    kSpaces, "model <> 'memory_space' AND model <> 'memory_binding'"};

// A part of the kept rows of the groups whose model meets `models`, in the order kept, after a
// place in it; and the dropping of a part moved in, the places after one and up to another.
std::string SQLStagedPart(std::string_view models) {
  return R"sql(
SELECT seq, model, id, grp, data FROM boot_rows
WHERE principal = ? AND org_id = ? AND seq > ? AND grp IN (SELECT value FROM json_each(?))
  AND )sql" +
         std::string(models) + " ORDER BY seq LIMIT ?";
}
std::string SQLDropStagedPart(std::string_view models) {
  return R"sql(
DELETE FROM boot_rows
WHERE principal = ? AND org_id = ? AND seq > ? AND seq <= ?
  AND grp IN (SELECT value FROM json_each(?)) AND )sql" +
         std::string(models);
}

// Whether a row exists and whether it is unseen, written by a move-in under way.
const std::string kSQLRowUnseen = "SELECT NOT " + std::string(internal::kSQLShown) +
                                  " FROM rows WHERE org_id = ? AND model = ? AND id = ?";

// The first move-in not ended, of one participant in one organisation or of any, and the rows it
// stored unseen, a part at a time.
constexpr std::string_view kSQLArrivalOf =
    "SELECT id, principal, org_id FROM arrivals WHERE principal = ? AND org_id = ? ORDER BY id "
    "LIMIT 1";
constexpr std::string_view kSQLAnyArrival =
    "SELECT id, principal, org_id FROM arrivals ORDER BY id LIMIT 1";
// The spaces go last, once their notes went: a space that goes takes what the notes cache still
// holds under its key at once.
constexpr std::string_view kSQLArrivedPart =
    "SELECT org_id, model, id FROM rows WHERE principal = ? AND org_id = ? AND arrival = ? AND "
    "(model = 'memory_space') = ? LIMIT ?";
// A row of a move-in cut off loses its server data, and with it its place in the move-in: its
// recompute drops it, or keeps what is pending over it, shown.
constexpr std::string_view kSQLDropArrived = R"sql(
UPDATE rows SET data = NULL, sync_id = 0, arrival = NULL
WHERE org_id = ? AND model = ? AND id = ?)sql";
// An entry of the log of tracker changes placed kMaxChangesRead past the newest: each reader then
// reads every row again.
constexpr std::string_view kSQLLeapInLog = R"sql(
INSERT INTO tracker_changes (seq, org_id, model, id)
SELECT coalesce(max(seq), 0) + ?, ?, ?, ? FROM tracker_changes)sql";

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
// list), whose model meets `models` (kSpaces, ...), at most `part` rows or `part_bytes` of text
// read at once; and the move-in that stores them unseen, if any (0: they show with the
// transaction).
struct StagedRows {
  std::string_view principal;
  std::string_view org_id;
  std::string_view groups;
  std::string_view models;
  int64_t part = kStagedPart;
  int64_t arrival = 0;
  size_t part_bytes = kStagedPartBytes;  // the most text read at once, but for one row
};

using internal::StagedPart;
using internal::StagedRow;

// Reads the part of the kept rows after `after` and starts decoding it.
base::Result<StagedPart> ReadStagedPart(internal::TxContext& tx, const StagedRows& staged,
                                        int64_t after) {
  StagedPart part;
  size_t bytes = 0;
  // Rows after a full part are passed over unread; the next part starts with them.
  auto st = tx.Query(SQLStagedPart(staged.models),
                     {staged.principal, staged.org_id, after, staged.groups, staged.part},
                     [&](const Row& row) {
                       if (bytes >= staged.part_bytes) return;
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

// Stores a row's server data with the move-in that stores it (`arrival`, an ArrivalMark; NULL for
// any other write), updating the row or inserting it when there is none, and marks the row for
// recompute. A row inserted unseen enters the log of tracker changes when its move-in ends.
base::Status PutServerText(internal::TxContext& tx, Target t, std::string_view group,
                           std::string_view principal, std::string_view text, int64_t sync_id,
                           std::optional<int64_t> arrival = std::nullopt) {
  const bool unseen = arrival > 0;
  const base::sqlite::Args args{t.org,   t.model,   t.id,
                                group,   principal, base::sqlite::Value::Borrowed(text),
                                sync_id, arrival};
  auto updated = tx.Exec(kSQLUpdateServerRow, args);
  if (!updated) return base::Fail(std::move(updated.error()));
  if (updated->changes == 0) {
    auto st = unseen ? tx.Run(kSQLInsertServerRow, args)
                     : internal::InsertRow(tx, t, kSQLInsertServerRow, args);
    if (!st) return st;
  }
  if (unseen) tx.state().unseen.insert(t);
  tx.MarkDirty(std::move(t));
  return {};
}

// The mark a move-in stores on a row that waits for its recompute (internal::ArrivalMark).
base::Result<std::optional<int64_t>> MarkOf(internal::TxContext& tx, const Target& t,
                                            int64_t arrival) {
  if (arrival == 0) return std::nullopt;
  bool unseen = false;
  auto found = tx.QueryRow(kSQLRowUnseen, {t.org, t.model, t.id},
                           [&](const Row& row) { unseen = row.Bool(0); });
  if (!found) return base::Fail(std::move(found.error()));
  return internal::ArrivalMark(arrival, *found, unseen);
}

// Stores one kept row as PutServerRow would, unseen when `arrival` says so: projected at once
// when nothing else of the transaction waits on it, else at the commit.
base::Status MoveInOne(internal::TxContext& tx, const StagedRows& staged, StagedRow& row,
                       base::Result<internal::DecodedRow>& decoded, int64_t sync_id) {
  auto moved = internal::MoveInRow(
      tx, row.target, {row.group, staged.principal, row.text, decoded, sync_id, staged.arrival});
  if (!moved) return base::Fail(std::move(moved.error()));
  if (*moved) return {};
  auto mark = MarkOf(tx, row.target, staged.arrival);
  if (!mark) return base::Fail(std::move(mark.error()));
  // Projected at the commit: a note unseen there whose space shows waits for its move-in's end
  // (internal::UnseenSlot), which projects it again.
  if (row.target.model == "memory_note" && mark->value_or(0) > 0) {
    tx.state().deferred.push_back(row.target);
  }
  return PutServerText(tx, std::move(row.target), row.group, staged.principal, row.text, sync_id,
                       *mark);
}

// The most text a move-in reads at once (kMoveInChunkRows): a write that waits for the file waits
// for the rows read at once to move in, which their notes' text makes long.
constexpr size_t kMoveInChunkBytes = 256 << 10;
// The notes read, or the index entries written, by one step of the building of a memory index
// (Tx::BuildIndexPart).
constexpr int64_t kIndexStep = 5000;
constexpr size_t kIndexEntries = kIndexStep;

// Moves a part of the kept rows in, whose rows were kept after `after`, and drops their kept
// copies. Returns the place of its last row.
base::Result<int64_t> MoveInRead(internal::TxContext& tx, const StagedRows& staged,
                                 StagedPart& part, int64_t after, int64_t sync_id) {
  const int64_t last = part.rows.back().seq;
  std::vector<base::Result<internal::DecodedRow>> decoded = part.decoded.Get();
  for (size_t i = 0; i < part.rows.size(); ++i) {
    if (auto st = MoveInOne(tx, staged, part.rows[i], decoded[i], sync_id); !st) {
      return base::Fail(std::move(st.error()));
    }
  }
  auto st = tx.Run(SQLDropStagedPart(staged.models),
                   {staged.principal, staged.org_id, after, last, staged.groups});
  if (!st) return base::Fail(std::move(st.error()));
  return last;
}

// Moves the kept rows in, a part at a time, the next part decoding while one moves in, and drops
// each part's kept copies once it moved in.
base::Status MoveInStaged(internal::TxContext& tx, const StagedRows& staged, int64_t sync_id) {
  auto part = ReadStagedPart(tx, staged, 0);
  if (!part) return base::Fail(std::move(part.error()));
  for (int64_t after = 0; !part->rows.empty();) {
    auto next = ReadStagedPart(tx, staged, part->rows.back().seq);
    if (!next) return base::Fail(std::move(next.error()));
    auto last = MoveInRead(tx, staged, *part, after, sync_id);
    if (!last) return base::Fail(std::move(last.error()));
    after = *last;
    part = std::move(next);
  }
  return {};
}

// Fails once the move-in was cut off (Tx::DropStagedPart, Tx::PurgeOrg): its rows must not show.
base::Status StillUnderWay(internal::TxContext& tx, int64_t arrival) {
  auto found =
      tx.QueryRow("SELECT 1 FROM arrivals WHERE id = ? AND NOT cut", {arrival}, [](const Row&) {});
  if (!found) return base::Fail(std::move(found.error()));
  if (!*found) return base::Fail("the move-in of the bootstrap was dropped");
  return {};
}

// The first move-in not ended of the participant in the organisation (of any when both are
// empty): its number, participant and organisation; none when there is none.
struct ArrivalRecord {
  int64_t id = 0;
  std::string principal;
  std::string org_id;
};
base::Result<std::optional<ArrivalRecord>> FirstArrival(internal::TxContext& tx,
                                                        std::string_view principal,
                                                        std::string_view org_id) {
  const bool every = principal.empty() && org_id.empty();
  ArrivalRecord a;
  auto found = tx.QueryRow(every ? kSQLAnyArrival : kSQLArrivalOf,
                           every ? base::sqlite::Args{} : base::sqlite::Args{principal, org_id},
                           [&](const Row& row) {
                             a = {row.Int(0), row.Text(1), row.Text(2)};
                           });
  if (!found) return base::Fail(std::move(found.error()));
  if (!*found) return std::nullopt;
  return a;
}

// Cuts off the move-ins under way of the participant in the organisation (of every one when both
// are empty): none of them ends, and their rows stay unseen until they are dropped.
base::Status CutArrivals(internal::TxContext& tx, std::string_view principal,
                         std::string_view org_id) {
  if (principal.empty() && org_id.empty()) {
    return tx.Run("UPDATE arrivals SET cut = 1 WHERE NOT cut");
  }
  return tx.Run("UPDATE arrivals SET cut = 1 WHERE principal = ? AND org_id = ? AND NOT cut",
                {principal, org_id});
}

// Drops a part of the rows that the first move-in cut off of the participant in the organisation
// (of any when both are empty) stored unseen, or, when none remain, the move-in itself. Returns
// whether a move-in remains; the log is cut after the commit that drops the last.
base::Result<bool> DropArrivedPart(internal::TxContext& tx, std::string_view principal,
                                   std::string_view org_id) {
  auto first = FirstArrival(tx, principal, org_id);
  if (!first) return base::Fail(std::move(first.error()));
  if (!*first) return false;
  const ArrivalRecord& a = **first;
  std::vector<Target> rows;
  base::Status st;
  for (const bool spaces : {false, true}) {
    st = tx.Query(kSQLArrivedPart, {a.principal, a.org_id, a.id, spaces, kStagedPart},
                  [&](const Row& row) {
                    rows.push_back({row.Text(0), row.Text(1), row.Text(2)});
                  });
    if (!st) return base::Fail(std::move(st.error()));
    if (!rows.empty()) break;
  }
  if (!rows.empty()) {
    for (Target& t : rows) {
      if (st = tx.Run(kSQLDropArrived, {t.org, t.model, t.id}); !st) {
        return base::Fail(std::move(st.error()));
      }
      // Nobody saw them come: nobody hears of them going.
      tx.state().unseen.insert(t);
      tx.MarkDirty(std::move(t));
    }
    return true;
  }
  if (st = tx.Run("DELETE FROM arrivals WHERE id = ?", {a.id}); !st) {
    return base::Fail(std::move(st.error()));
  }
  auto next = FirstArrival(tx, principal, org_id);
  if (!next) return base::Fail(std::move(next.error()));
  // The log grew with the rows dropped.
  if (!next->has_value()) tx.state().dropped_staged = true;
  return next->has_value();
}

// Drops a participant's sync state, groups, floors and access levels in an organisation (args:
// the participant and the organisation). Rows purged in the same transaction are still present
// until their recompute before the commit, so the last statement still finds the organisation's
// spaces.
base::Status DropSyncState(internal::TxContext& tx, const base::sqlite::Args& args) {
  static constexpr std::string_view kStatements[] = {
      "DELETE FROM sync_state WHERE principal = ? AND org_id = ?",
      "DELETE FROM sync_groups WHERE principal = ? AND org_id = ?",
      "DELETE FROM sync_floors WHERE principal = ? AND org_id = ?",
      "DELETE FROM space_access WHERE principal = ? AND space_id IN (SELECT id FROM rows WHERE "
      "model = 'memory_space' AND org_id = ?)",
  };
  for (std::string_view sql : kStatements) {
    if (auto st = tx.Run(sql, args); !st) return st;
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
  // Before anything of them goes: a move-in that found its kept rows gone would else end, and
  // show what it stored so far.
  if (auto st = CutArrivals(ctx_, principal, org_id); !st) return base::Fail(std::move(st.error()));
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
  if (!last) return DropArrivedPart(ctx_, principal, org_id);
  const base::Status dropped =
      every ? ctx_.Run("DELETE FROM boot_rows WHERE seq <= ?", {*last})
            : ctx_.Run("DELETE FROM boot_rows WHERE principal = ? AND org_id = ? AND seq <= ?",
                       {principal, org_id, *last});
  if (!dropped) return base::Fail(std::move(dropped.error()));
  auto more = every
                  ? ctx_.QueryRow("SELECT 1 FROM boot_rows LIMIT 1", {}, [](const Row&) {})
                  : ctx_.QueryRow(kSQLNextStagedOf, {principal, org_id, *last}, [](const Row&) {});
  if (!more) return base::Fail(std::move(more.error()));
  if (*more) return true;
  auto arrival = FirstArrival(ctx_, principal, org_id);
  if (!arrival) return base::Fail(std::move(arrival.error()));
  if (arrival->has_value()) return true;
  ctx_.state().dropped_staged = true;
  return false;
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
  for (std::string_view models : {kSpaces, kNotSpaces}) {
    const StagedRows staged{principal, org_id, *list, models};
    if (auto st = MoveInStaged(ctx_, staged, sync_id); !st) return st;
    if (models == kSpaces) {
      if (auto st = internal::RecomputeKeysIfSpacesChanged(ctx_); !st) return st;
    }
  }
  // The rows of groups not recorded; the log is cut after a bootstrap moved in anyway.
  return ctx_.Run("DELETE FROM boot_rows WHERE principal = ? AND org_id = ?", {principal, org_id});
}

struct Arrival::Next {
  internal::StagedPart part;
  size_t pass = 0;  // of kUnseenPasses
};

Arrival::Arrival(std::string principal, std::string org_id, const std::vector<std::string>& groups,
                 int64_t sync_id, int64_t part_rows)
    : principal_(std::move(principal)),
      org_id_(std::move(org_id)),
      groups_(base::json::Marshal(base::json::Value(groups)).value_or("[]")),
      sync_id_(sync_id),
      part_rows_(part_rows) {}

// The memory indexes a move-in builds under the hidden keys of its spaces: the key built now, its
// lines read so far or laid out, and the keys after it.
struct Arrival::Indexing {
  struct Key {
    std::string key, space;
  };
  std::vector<Key> keys;  // left to build, the first being built
  std::vector<internal::Line> lines;
  bool read = false;  // every line of the first key is read and laid out
  internal::IndexLayout layout;
  size_t written = 0;  // entries of the layout written
};

Arrival::~Arrival() = default;

void Arrival::PartTook(std::chrono::steady_clock::duration took) {
  constexpr std::chrono::milliseconds kPartTime{60};
  constexpr int64_t kLeastChunkRows = 32;
  if (part_moved_ <= chunk_rows_ && took > kPartTime) {
    chunk_rows_ = std::max(kLeastChunkRows, chunk_rows_ / 2);
  } else if (took < kPartTime / 4) {
    chunk_rows_ = std::min(kMoveInChunkRows, chunk_rows_ * 2);
  }
}

base::Status Tx::BeginArrival(Arrival& arrival) {
  auto recorded = ctx_.Exec("INSERT INTO arrivals (principal, org_id) VALUES (?, ?)",
                            {arrival.principal_, arrival.org_id_});
  if (!recorded) return base::Fail(std::move(recorded.error()));
  arrival.id_ = recorded->last_insert_id;
  auto held = ctx_.QueryRow("SELECT 1 FROM rows WHERE principal = ? AND org_id = ? LIMIT 1",
                            {arrival.principal_, arrival.org_id_}, [](const Row&) {});
  if (!held) return base::Fail(std::move(held.error()));
  arrival.rows_before_ = *held;
  return {};
}

base::Result<bool> Tx::MoveInPart(Arrival& arrival, const std::function<bool()>& wanted) {
  if (auto st = StillUnderWay(ctx_, arrival.id_); !st) return base::Fail(std::move(st.error()));
  const auto staged = [&](size_t pass) {
    return StagedRows{arrival.principal_,  arrival.org_id_, arrival.groups_,  kUnseenPasses[pass],
                      arrival.chunk_rows_, arrival.id_,     kMoveInChunkBytes};
  };
  // The rows of a pass after a place in it, else the first of the next pass that keeps rows.
  const auto read = [&](size_t pass, int64_t after) -> base::Result<Arrival::Next> {
    for (;; ++pass, after = 0) {
      auto part = ReadStagedPart(ctx_, staged(pass), after);
      if (!part) return base::Fail(std::move(part.error()));
      if (!part->rows.empty() || pass + 1 == std::size(kUnseenPasses)) {
        return Arrival::Next{std::move(*part), pass};
      }
    }
  };
  internal::TxState& state = ctx_.state();
  state.move_in_part = true;
  // As for PutStagedRows, a part that no other write cut short before its rows read first, the
  // first too, keeps the pages of the indexes growing all over in its cache until it commits: no
  // write waits for it, and it may go on long. Set before the widening, so that the cache narrows
  // again however it ends. The cache grows only with the pages the part touches: none of it is
  // taken ahead, so that a daemon moving a tracker in holds no more than its parts need.
  if (arrival.part_moved_ == 0 || arrival.part_moved_ > arrival.chunk_rows_) {
    state.bulk = true;
    if (auto st = cache::BeginBulkWrite(ctx_.cancel(), ctx_.sql(), 0); !st) {
      return base::Fail(std::move(st.error()));
    }
  }
  for (int64_t moved = 0;;) {
    if (!arrival.next_) {
      auto first = read(arrival.pass_, arrival.after_);
      if (!first) return base::Fail(std::move(first.error()));
      arrival.next_ = std::make_unique<Arrival::Next>(std::move(*first));
    }
    Arrival::Next rows = std::move(*arrival.next_);
    arrival.next_.reset();
    if (rows.pass != arrival.pass_) {
      // The notes go under the keys of the spaces moved in before them.
      if (auto st = internal::RecomputeKeysIfSpacesChanged(ctx_); !st) {
        return base::Fail(std::move(st.error()));
      }
      arrival.pass_ = rows.pass;
      arrival.after_ = 0;
    }
    if (rows.part.rows.empty()) return false;
    // Read now, while this transaction holds the file; the rows after these stay kept until the
    // next ones move in, so that a later part may take them as read here.
    auto next = read(rows.pass, rows.part.rows.back().seq);
    if (!next) return base::Fail(std::move(next.error()));
    auto last = MoveInRead(ctx_, staged(rows.pass), rows.part, arrival.after_, arrival.sync_id_);
    if (!last) return base::Fail(std::move(last.error()));
    arrival.after_ = *last;
    moved += static_cast<int64_t>(rows.part.rows.size());
    arrival.part_moved_ = moved;
    arrival.spaces_ = arrival.spaces_ || rows.pass == 0;
    // Taken as they come, so that a long part looks at each row once.
    for (const Target& t : state.unseen) {
      if (!IsTracker(t.model)) continue;
      arrival.many_ = arrival.many_ || arrival.unseen_.size() >= internal::kMaxChangesRead;
      if (!arrival.many_) arrival.unseen_.push_back(t);
    }
    state.unseen.clear();
    arrival.deferred_.insert(arrival.deferred_.end(), state.deferred.begin(), state.deferred.end());
    state.deferred.clear();
    const bool more = !next->part.rows.empty();
    arrival.next_ = std::make_unique<Arrival::Next>(std::move(*next));
    if (!more) return false;
    if (moved >= arrival.part_rows_ || wanted()) return true;
  }
}

base::Result<bool> Tx::BuildIndexPart(Arrival& arrival) {
  if (auto st = StillUnderWay(ctx_, arrival.id_); !st) return base::Fail(std::move(st.error()));
  std::unique_ptr<Arrival::Indexing>& ix = arrival.indexing_;
  if (!ix) {
    ix = std::make_unique<Arrival::Indexing>();
    // The keys of the spaces it brings: a space it wrote unseen carries its number.
    auto st = ctx_.Query(
        "SELECT k.key, k.space_id FROM space_keys k JOIN rows r ON r.org_id = k.org_id AND "
        "r.model = 'memory_space' AND r.id = k.space_id WHERE r.arrival = ?",
        {arrival.id_}, [&](const Row& row) {
          ix->keys.push_back({row.Text(0), row.Text(1)});
        });
    if (!st) return base::Fail(std::move(st.error()));
    for (const Arrival::Indexing::Key& k : ix->keys) {
      if (st = cache::SetHiddenIndexed(ctx_.cancel(), ctx_.sql(), k.key, true); !st) {
        return base::Fail(std::move(st.error()));
      }
      // The lines of the notes this transaction wrote so far are read below.
      ctx_.state().index_changes.erase(k.key);
      if (st = cache::ClearIndex(ctx_.cancel(), ctx_.sql(), k.key); !st) {
        return base::Fail(std::move(st.error()));
      }
    }
    return !ix->keys.empty();
  }
  if (ix->keys.empty()) return false;
  const Arrival::Indexing::Key& k = ix->keys.front();
  if (!ix->read) {
    const std::optional<std::string> after =
        ix->lines.empty() ? std::nullopt : std::optional<std::string>(ix->lines.back().slug);
    auto read = internal::ReadLines(ctx_, k.space, after, kIndexStep, ix->lines);
    if (!read) return base::Fail(std::move(read.error()));
    if (*read < kIndexStep) {
      ix->layout = internal::LayOut(std::move(ix->lines));
      ix->lines.clear();
      ix->read = true;
    }
    return true;
  }
  auto st = internal::WriteLayout(ctx_, k.key, ix->layout, ix->written, kIndexEntries);
  if (!st) return base::Fail(std::move(st.error()));
  ix->written += kIndexEntries;
  if (ix->written < ix->layout.entries.size()) return true;
  ix->keys.erase(ix->keys.begin());
  ix->layout = {};
  ix->read = false;
  ix->written = 0;
  return !ix->keys.empty();
}

base::Status Tx::PurgeOrgBut(const Arrival& arrival) {
  const base::sqlite::Args args{arrival.principal_, arrival.org_id_};
  if (arrival.rows_before_) {
    // The move-in's rows carry its number, negated for those that showed already.
    constexpr std::string_view kCond =
        "principal = ? AND org_id = ? AND coalesce(abs(arrival), 0) <> ?";
    const base::sqlite::Args before{arrival.principal_, arrival.org_id_, arrival.id_};
    if (auto st = internal::PurgeOf(ctx_, arrival.principal_, kCond, before); !st) return st;
  }
  return DropSyncState(ctx_, args);
}

base::Status Tx::ShowArrival(Arrival& arrival) {
  auto ended = ctx_.Exec("DELETE FROM arrivals WHERE id = ? AND NOT cut", {arrival.id_});
  if (!ended) return base::Fail(std::move(ended.error()));
  if (ended->changes == 0) return base::Fail("the move-in of the bootstrap was dropped");
  // The keys of its spaces show, and its notes that waited for it go under the keys of theirs.
  if (arrival.spaces_) ctx_.state().spaces_changed = true;
  for (Target& t : arrival.deferred_) ctx_.MarkDirty(std::move(t));
  arrival.deferred_.clear();
  if (arrival.unseen_.empty()) return {};
  if (arrival.many_) {
    // More rows than a reader reads one by one: the log leaps, and each reader reads them all.
    const Target& t = arrival.unseen_.front();
    return ctx_.Run(kSQLLeapInLog, {internal::kMaxChangesRead + 1, t.org, t.model, t.id});
  }
  internal::TxState& st = ctx_.state();
  for (const Target& t : arrival.unseen_) {
    auto logged = ctx_.Run("INSERT INTO tracker_changes (org_id, model, id) VALUES (?, ?, ?)",
                           {t.org, t.model, t.id});
    if (!logged) return logged;
    st.changes.push_back({t.org, t.model, t.id, "upsert"});
    if (t.model == "issue") st.recomputed_issues[t.org].insert(t.id);
  }
  return {};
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
  if (auto st = internal::PurgeOf(ctx_, principal, kCond, args); !st) return st;
  auto st =
      ctx_.Run("DELETE FROM sync_groups WHERE principal = ? AND org_id = ? AND grp = ?", args);
  if (!st) return st;
  return ctx_.Run("DELETE FROM sync_floors WHERE principal = ? AND org_id = ? AND grp = ?", args);
}

base::Status Tx::PurgeModel(std::string_view principal, std::string_view org_id,
                            std::string_view model) {
  const base::sqlite::Args args{principal, org_id, model};
  constexpr std::string_view kCond = "principal = ? AND org_id = ? AND model = ?";
  return internal::PurgeOf(ctx_, principal, kCond, args);
}

base::Status Tx::PurgeOrg(std::string_view principal, std::string_view org_id) {
  if (auto st = CutArrivals(ctx_, principal, org_id); !st) return st;
  const base::sqlite::Args args{principal, org_id};
  constexpr std::string_view kCond = "principal = ? AND org_id = ?";
  if (auto st = internal::PurgeOf(ctx_, principal, kCond, args); !st) return st;
  return DropSyncState(ctx_, args);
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

namespace {

// PurgeOf's hand-over: the rows of `principal` matching `cond` whose group the other participant
// holds become that participant's.
base::Status HandOver(TxContext& tx, std::string_view principal, std::string_view cond,
                      const base::sqlite::Args& args) {
  const std::string_view other = principal == kAgent ? kHuman : kAgent;
  base::sqlite::Args all{other};
  all.insert(all.end(), args.begin(), args.end());
  all.emplace_back(other);
  // A row of a move-in under way is not the other participant's to keep: nobody has seen it, and
  // the move-in that wrote it shows it or drops it.
  return tx.Run("UPDATE rows SET principal = ? WHERE " + std::string(cond) +
                    " AND data IS NOT NULL AND " + std::string(kSQLShown) +
                    " AND EXISTS (SELECT 1 FROM sync_groups g WHERE "
                    "g.principal = ? AND g.org_id = rows.org_id AND g.grp = rows.grp)",
                all);
}

}  // namespace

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

base::Status PurgeOf(TxContext& tx, std::string_view principal, std::string_view cond,
                     const base::sqlite::Args& args) {
  if (auto st = HandOver(tx, principal, cond, args); !st) return st;
  return PurgeWhere(tx, cond, args);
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
  const std::string revoked(kRevoked);
  if (auto st = tx.Run("DELETE FROM queue WHERE " + revoked, accounts); !st) {
    return base::Fail(std::move(st.error()));
  }
  // Announced as deleted, as every upload record that goes: its staged file goes after it.
  auto dropped =
      tx.Query("DELETE FROM uploads WHERE " + revoked + " RETURNING org_id, id", accounts,
               [&](const Row& row) {
                 tx.state().related.push_back({row.Text(0), "attachment", row.Text(1), "delete"});
               });
  if (!dropped) return base::Fail(std::move(dropped.error()));
  if (!copy) return unsent;
  tx.state().wipe = true;
  if (auto st = PurgeWhere(tx, "1 = 1", {}); !st) return base::Fail(std::move(st.error()));
  static constexpr std::string_view kStatements[] = {
      "DELETE FROM sync_state",
      "DELETE FROM sync_groups",
      "DELETE FROM boot_rows",
      "DELETE FROM arrivals",
      "DELETE FROM sync_floors",
      "DELETE FROM space_access",
      "DELETE FROM space_keys",
      "DELETE FROM resolved",
      "DELETE FROM work_links",
      "DELETE FROM sync_orgs",
      "DELETE FROM replica_meta WHERE key <> 'event_seq'",
  };
  for (std::string_view sql : kStatements) {
    if (auto st = tx.Run(sql); !st) return base::Fail(std::move(st.error()));
  }
  return unsent;
}

}  // namespace internal
}  // namespace kavro::replica
