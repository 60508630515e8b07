#include "replica/internal/queuewrites.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "replica/id.h"
#include "replica/internal/entries.h"
#include "replica/internal/meta.h"
#include "replica/internal/overlay.h"
#include "replica/internal/tracker.h"
#include "replica/models.h"
#include "replica/outbox.h"

namespace kavro::replica::internal {
namespace {

using base::json::Value;
using base::sqlite::Row;

// A new client mutation id on the device of the given one.
std::string NewIDOnDeviceOf(std::string_view cmid) {
  return std::string(DeviceOf(cmid)) + ":" + NewID();
}

constexpr std::string_view kSQLRecordResolved = R"sql(
INSERT INTO resolved (org_id, model, id, to_model, to_id) VALUES (?, ?, ?, ?, ?)
ON CONFLICT (org_id, model, id) DO UPDATE SET to_model = excluded.to_model,
  to_id = excluded.to_id)sql";

constexpr std::string_view kSQLRebase = R"sql(
INSERT INTO queue (cmid, principal, org_id, model, op, id, base_version, data, via, on_conflict,
  created_at, state, attempts, next_at, error, account)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 'merge', ?, ?, ?, ?, ?,
  coalesce((SELECT account FROM queue WHERE cmid = ?), '')))sql";

// Folded entries carry no applied sync id of their own: they settle with their head.
constexpr std::string_view kSQLApplied = R"sql(
SELECT q.cmid, q.model, q.id, coalesce(q.applied_sync_id, 0), coalesce(r.grp, ''),
  coalesce((SELECT max(st.cursor) FROM sync_groups g
              JOIN sync_state st ON st.principal = g.principal AND st.org_id = g.org_id
            WHERE g.org_id = q.org_id AND g.grp = r.grp), -1),
  EXISTS (SELECT 1 FROM sync_groups g WHERE g.org_id = q.org_id AND g.grp = r.grp)
FROM queue q LEFT JOIN rows r ON r.org_id = q.org_id AND r.model = q.model AND r.id = q.id
WHERE q.org_id = ? AND q.state = 'applied' AND q.folded_into IS NULL)sql";

constexpr std::string_view kSQLForgetOrgQueue = R"sql(
DELETE FROM queue WHERE principal = ? AND org_id = ? AND account IN ('', ?)
  AND state IN ('applied', 'done', 'rejected', 'discarded')
  AND NOT (state = 'rejected' AND coalesce(json_extract(error, '$.code'), '') IN
    ('not_a_member', 'org_not_allowed', 'agent_disabled')))sql";

// The updates of the entry's row by its writer queued after it, or before it (`after` false),
// whose state is one of `states` (SQL text), in queue order, with their data.
base::Result<std::vector<Mutation>> UpdatesBeside(TxContext& tx, const Mutation& m, bool after,
                                                  std::string_view states) {
  std::vector<Mutation> out;
  auto st = tx.Query(std::string(kSQLSelectMutation) +
                         " WHERE principal = ? AND org_id = ? AND model = ? AND id = ? AND op = "
                         "'update' AND seq " +
                         (after ? ">" : "<") + " ? AND state IN (" + std::string(states) +
                         ") AND folded_into IS NULL ORDER BY seq",
                     {m.principal, m.org_id, m.model, m.id, m.seq},
                     [&](const Row& row) { out.push_back(ScanMutation(row)); });
  if (!st) return base::Fail(std::move(st.error()));
  return out;
}

// The version of the row as the server sent it to the copy; none when the copy has no such row.
base::Result<std::optional<int64_t>> CopysVersion(TxContext& tx, const Mutation& item) {
  std::optional<std::string> server;
  auto found = tx.QueryRow("SELECT data FROM rows WHERE org_id = ? AND model = ? AND id = ?",
                           {item.org_id, item.model, item.id},
                           [&](const Row& row) { server = row.OptText(0); });
  if (!found) return base::Fail(std::move(found.error()));
  if (!server) return std::optional<int64_t>();
  auto v = base::json::Parse(*server);
  if (!v || !v->is_object()) return std::optional<int64_t>();
  auto it = v->find("version");
  if (it == v->end()) return std::optional<int64_t>();
  return base::json::IntegerOf(*it);
}

}  // namespace

base::Status FollowHead(TxContext& tx, std::string_view head, std::string_view state,
                        std::string_view result, std::string_view error) {
  std::vector<std::string> ids;
  // A follower the user discarded on its own (a discard of all of a participant's entries) stays
  // discarded, whatever its head does next.
  auto st = tx.Query("SELECT cmid FROM queue WHERE folded_into = ? AND state <> 'discarded'",
                     {head}, [&](const Row& row) { ids.push_back(row.Text(0)); });
  if (!st) return st;
  const bool finished = state == kStateDone || state == kStateRejected || state == kStateDiscarded;
  base::sqlite::Value finished_at = finished ? base::sqlite::Value(Stamp(tx.Now())) : nullptr;
  for (std::string& id : ids) {
    st = tx.Run("UPDATE queue SET state = ?, result = ?, error = ?, finished_at = ? WHERE cmid = ?",
                {state, NullIfEmpty(result), NullIfEmpty(error), finished_at, id});
    if (!st) return st;
    tx.Touch(std::move(id));
  }
  return {};
}

base::Status SettleApplied(TxContext& tx, std::string_view org_id) {
  struct Applied {
    std::string cmid;
    Target target;
  };
  std::vector<Applied> settling;
  auto st = tx.Query(kSQLApplied, {org_id}, [&](const Row& row) {
    const int64_t applied_at = row.Int(3);
    const int64_t cursor = row.Int(5);
    const bool received = row.Bool(6);
    // A row nobody receives never comes back through the sync: it settles at once.
    if (!received || applied_at <= cursor) {
      settling.push_back({row.Text(0), {std::string(org_id), row.Text(1), row.Text(2)}});
    }
  });
  if (!st) return st;
  const std::string now = Stamp(tx.Now());
  for (Applied& a : settling) {
    st = tx.Run(
        "UPDATE queue SET state = 'done', finished_at = ? WHERE cmid = ? AND state = 'applied'",
        {now, a.cmid});
    if (!st) return st;
    st = tx.Run(
        "UPDATE queue SET state = 'done', finished_at = ? WHERE folded_into = ? AND state <> "
        "'discarded'",
        {now, a.cmid});
    if (!st) return st;
    tx.Touch(std::move(a.cmid));
    tx.MarkDirty(std::move(a.target));
  }
  return {};
}

base::Status SupersedeOlder(TxContext& tx, const Mutation& applied) {
  if (applied.op != "update") return {};
  auto older = UpdatesBeside(tx, applied, false, "'pending', 'stuck'");
  if (!older) return base::Fail(std::move(older.error()));
  if (older->empty()) return {};
  // The batch on its way gave its items' data to the request: the entry's own is read again.
  Mutation later = applied;
  if (auto st = ReadData(tx.cancel(), tx.sql(), later); !st) return st;
  if (!later.data) return {};
  const std::string now = Stamp(tx.Now());
  for (const Mutation& m : *older) {
    if (!m.data) continue;
    const Value left = Unshadowed(m.model, *m.data, *later.data);
    if (left == *m.data) continue;
    tx.MarkDirty(TargetOf(m));
    if (!ChangesNothing(left)) {
      auto text = base::json::Marshal(left);
      if (!text) return base::Fail(base::Wrap("encode what is left", std::move(text.error())));
      if (auto st = tx.Run("UPDATE queue SET data = ? WHERE cmid = ?", {*text, m.cmid}); !st) {
        return st;
      }
      continue;
    }
    auto st = tx.Run(
        "UPDATE queue SET state = 'discarded', error = ?, next_at = NULL, finished_at = ? WHERE "
        "cmid = ?",
        {ProblemSuperseded, now, m.cmid});
    if (!st) return st;
    tx.Touch(m.cmid);
    if (auto follow = FollowHead(tx, m.cmid, kStateDiscarded, "", ProblemSuperseded); !follow) {
      return follow;
    }
  }
  return {};
}

base::Status Rebase(TxContext& tx, const Mutation& item, std::string_view error,
                    std::chrono::milliseconds hold) {
  auto copys = CopysVersion(tx, item);
  if (!copys) return base::Fail(std::move(copys.error()));
  // Only a copy newer than what the server refused gives the edit a base the server may take.
  // Without one (the row is not in the copy, which may be another account's, or the copy is
  // behind the server) the edit entered again at once would be refused the same way, over and
  // over: it waits the retry delay of one more attempt for the copy to catch up, with its refusal
  // as its last problem, and from the fifth attempt on it is "stuck" until its writer retries it.
  const bool newer = *copys && (!item.base_version || **copys > *item.base_version);
  const std::optional<int64_t> base_version = newer ? *copys : item.base_version;
  const int64_t attempts = newer ? 0 : item.attempts + 1;
  const bool stuck = attempts >= kStuckAttempts;
  base::sqlite::Value next_at, last_error;
  if (!newer) {
    last_error = NullIfEmpty(error);
    if (!stuck) next_at = Stamp(tx.Now() + hold);
  }
  // The batch on its way gave its items' data to the request: the entry's own is read again.
  Mutation entry = item;
  if (auto st = ReadData(tx.cancel(), tx.sql(), entry); !st) return st;
  // Entered again, it goes after its writer's later edits of the row: what those set stays theirs.
  auto later = UpdatesBeside(tx, item, true, "'pending', 'sending', 'stuck', 'applied', 'done'");
  if (!later) return base::Fail(std::move(later.error()));
  if (item.op == "update" && entry.data && !later->empty()) {
    Value over = Value::object();
    for (const Mutation& m : *later) over = MergePatches(over, m.data.value_or(Value::object()));
    entry.data = Unshadowed(entry.model, *entry.data, over);
    if (ChangesNothing(*entry.data)) return {};
  }
  base::sqlite::Value data;
  if (entry.data) {
    auto text = base::json::Marshal(*entry.data);
    if (!text) return base::Fail(base::Wrap("encode rebased data", std::move(text.error())));
    data = std::move(*text);
  }
  const std::string cmid = NewIDOnDeviceOf(item.cmid);
  // The rebased edit stays with the account its entry was sent under.
  auto st = tx.Run(kSQLRebase,
                   {cmid, item.principal, item.org_id, item.model, item.op, item.id, base_version,
                    data, item.via, Stamp(tx.Now()), stuck ? kStateStuck : kStatePending, attempts,
                    next_at, last_error, item.cmid});
  if (!st) return st;
  tx.Touch(cmid);
  return {};
}

base::Result<bool> MergeIfRelaxed(TxContext& tx, const Mutation& item, std::string_view error) {
  // The entry keeps its place in the queue, so that no later edit of its row lands before it.
  auto r = tx.Exec(
      "UPDATE queue SET state = 'pending', sent = 0, on_conflict = 'merge', next_at = NULL, "
      "error = ? WHERE cmid = ? AND state = 'sending' AND relaxed = 1",
      {NullIfEmpty(error), item.cmid});
  if (!r) return base::Fail(std::move(r.error()));
  if (r->changes == 0) return false;
  // The server keeps its refusal under the id it went under.
  if (auto st = SendUnderNewID(tx, item); !st) return base::Fail(std::move(st.error()));
  tx.Touch(item.cmid);
  return true;
}

base::Status SendUnderNewID(TxContext& tx, const Mutation& item) {
  return tx.Run("UPDATE queue SET sent_as = ? WHERE cmid = ?",
                {NewIDOnDeviceOf(item.cmid), item.cmid});
}

base::Status RecordResolved(TxContext& tx, const Mutation& item, const Resolved& to) {
  auto st = tx.Run(kSQLRecordResolved, {item.org_id, item.model, item.id, to.model, to.id});
  if (!st) return st;
  if (!IsTracker(item.model) || to.model != item.model || to.id == item.id) return {};
  // Unsent edits queued against the locally made row follow it to the id the server chose.
  RekeyHooks hooks{[&tx](const std::string& cmid) { tx.Touch(cmid); },
                   [&tx](Target t) { tx.MarkDirty(std::move(t)); }};
  return RekeyResolved(tx.cancel(), tx.sql(), item.org_id, item.model, item.id, to.id, hooks);
}

base::Status ForgetOrgQueue(TxContext& tx, std::string_view principal, std::string_view org_id) {
  tx.state().purged = true;
  return tx.Run(kSQLForgetOrgQueue, {principal, org_id, tx.Ident().Account(principal)});
}

base::Status RejectUnsent(TxContext& tx, std::string_view principal, std::string_view org_id,
                          std::string_view problem) {
  struct Entry {
    std::string cmid, model, id;
  };
  std::vector<Entry> entries;
  // What another account queued is not this account's membership to lose: it waits for that
  // account's sign-in.
  auto st = tx.Query(
      "SELECT cmid, model, id FROM queue WHERE principal = ? AND org_id = ? AND state IN "
      "('pending', 'stuck') AND account IN ('', ?)",
      {principal, org_id, tx.Ident().Account(principal)}, [&](const Row& row) {
        entries.push_back({row.Text(0), row.Text(1), row.Text(2)});
      });
  if (!st) return st;
  const std::string now = Stamp(tx.Now());
  for (Entry& e : entries) {
    st = tx.Run(
        "UPDATE queue SET state = 'rejected', error = ?, next_at = NULL, finished_at = ? WHERE "
        "cmid = ?",
        {problem, now, e.cmid});
    if (!st) return st;
    tx.Touch(e.cmid);
    // The rejected edit is no longer laid over the row.
    tx.MarkDirty({std::string(org_id), std::move(e.model), std::move(e.id)});
  }
  return {};
}

base::Result<std::vector<std::string_view>> JudgedByOrgList(TxContext& tx) {
  std::string listed_for;
  auto found = tx.QueryRow(kSQLMetaRead, {kMetaOrgsAccount},
                           [&](const Row& row) { listed_for = row.Text(0); });
  if (!found) return base::Fail(std::move(found.error()));
  std::vector<std::string_view> judged;
  if (!*found) return judged;
  // An account the sign-ins do not name (empty) is judged by a list stored under no name.
  for (std::string_view principal : {kAgent, kHuman}) {
    if (tx.Ident().AccountOfSignIn(principal) == listed_for) judged.push_back(principal);
  }
  return judged;
}

base::Status ForgetIfLeft(TxContext& tx, std::string_view org_id, std::string_view sender) {
  // An empty list means the organisations were not loaded yet, not that every one was left: as
  // the cleanup does, nothing is forgotten then.
  bool listed = false;
  auto found = tx.QueryRow(
      "SELECT EXISTS (SELECT 1 FROM sync_orgs WHERE org_id = ?) OR NOT EXISTS (SELECT 1 FROM "
      "sync_orgs)",
      {org_id}, [&](const Row& row) { listed = row.Bool(0); });
  if (!found) return base::Fail(std::move(found.error()));
  if (listed) return {};
  auto judged = JudgedByOrgList(tx);
  if (!judged) return base::Fail(std::move(judged.error()));
  if (std::find(judged->begin(), judged->end(), sender) == judged->end()) return {};
  for (std::string_view principal : *judged) {
    if (auto st = ForgetOrgQueue(tx, principal, org_id); !st) return st;
    if (auto st = RejectUnsent(tx, principal, org_id, ProblemNotAMember); !st) return st;
  }
  return {};
}

}  // namespace kavro::replica::internal
