// Waiting for an entry's outcome, listing and counting the queue, the user's actions on entries
// (retry, discard, discard all, conflict rule) and the cleanup of finished entries.
#include <algorithm>
#include <chrono>

#include "base/format.h"
#include "replica/internal/awaits.h"
#include "replica/internal/core.h"
#include "replica/internal/entries.h"
#include "replica/internal/meta.h"
#include "replica/internal/queuewrites.h"
#include "replica/internal/txcontext.h"
#include "replica/mutation.h"
#include "replica/outbox.h"
#include "replica/store.h"

namespace kavro::replica {
namespace {

using base::sqlite::Row;

constexpr int kDefaultListLimit = 500;
constexpr int kMaxListLimit = 1000;

constexpr auto kKeepFinished = std::chrono::hours(24);
constexpr auto kKeepRejected = std::chrono::hours(168);

constexpr std::string_view kSQLCleanupFinished = R"sql(
DELETE FROM queue WHERE (state IN ('done', 'discarded') AND finished_at < ?)
  OR (state = 'rejected' AND finished_at < ?))sql";

// Rejections that record the loss of the organisation stay for their seven days. The list is that
// of the account whose sign-in stored it (kMetaOrgsAccount): only the entries a participant wrote
// as its sign-in to that account (the labels bound, each empty for a participant signed in to
// another) and those naming none are judged by it. Another account's refusals stay shown to their
// writer, and so do the entries of an account signed in again while the list is still the one
// of the account before.
constexpr std::string_view kSQLCleanupLeftOrgs = R"sql(
DELETE FROM queue WHERE EXISTS (SELECT 1 FROM sync_orgs)
  AND org_id NOT IN (SELECT org_id FROM sync_orgs)
  AND state IN ('applied', 'done', 'rejected', 'discarded')
  AND NOT (state = 'rejected' AND coalesce(json_extract(error, '$.code'), '') IN
    ('not_a_member', 'org_not_allowed', 'agent_disabled'))
  AND (account = '' OR (principal = 'agent' AND account = ?)
    OR (principal = 'human' AND account = ?)))sql";

// Only the entries of the accounts whose copy the replica holds (and those naming none): what
// another account queued waits for its sign-in and is none of the signed-in account's business.
constexpr std::string_view kSQLCounts = R"sql(
SELECT principal, state, count(*) FROM queue
WHERE state IN ('pending', 'sending', 'stuck', 'rejected')
  AND (account = '' OR (principal = 'agent' AND account = ?)
    OR (principal = 'human' AND account = ?))
GROUP BY principal, state)sql";

}  // namespace

base::Result<MutationState> Outbox::StateOf(const base::Cancel& c, std::string_view cmid) {
  return internal::ViewOf(c, core_.writer(), cmid);
}

WaitResult Outbox::Wait(const base::Cancel& c, std::string_view cmid) {
  // Registered before the first read, so that no state committed after it is missed.
  auto waiter = core_.waiters().Register(std::string(cmid));
  auto state = StateOf(c, cmid);
  if (state) {
    if (Final(state->state)) return {std::move(*state), {}};
    while (auto next = waiter->channel().Recv(c)) {
      if (Final(next->state)) return {std::move(*next), {}};
    }
  } else if (!c.Done()) {
    return {{}, base::Fail(std::move(state.error()))};
  }
  // The caller's context has ended (perhaps before the first read, which then says nothing of the
  // entry): report the state as it is now, read on a context of its own.
  auto last = StateOf(base::Cancel(), cmid);
  if (!last) return {{}, base::Fail(std::move(last.error()))};
  auto err = c.Err();
  return {std::move(*last), base::Fail(err ? std::move(*err) : base::Error("wait ended"))};
}

base::Result<MutationState> Outbox::Retry(const base::Cancel& c, std::string_view cmid) {
  MutationState out;
  auto st = core_.Write(c, [&](internal::TxContext& tx) -> base::Status {
    auto m = internal::ReadMutation(c, tx.sql(), cmid);
    if (!m) return base::Fail(std::move(m.error()));
    if (m->state != kStateStuck && m->state != kStatePending) {
      return base::Fail(ErrInvalid(base::Sprintf("a %s mutation cannot be retried", m->state)));
    }
    // The entry keeps its last problem in `error` until its next outcome; its failures count
    // afresh.
    auto put = tx.Run(
        "UPDATE queue SET state = 'pending', attempts = 0, next_at = NULL, taken_at_attempt = NULL "
        "WHERE cmid = ? AND state IN ('pending', 'stuck')",
        {cmid});
    if (!put) return put;
    auto view = SettleUserAction(tx, *m, kStatePending);
    if (!view) return base::Fail(std::move(view.error()));
    out = std::move(*view);
    return {};
  });
  if (!st) return base::Fail(std::move(st.error()));
  return out;
}

base::Result<MutationState> Outbox::SettleUserAction(internal::TxContext& tx, const Mutation& m,
                                                     std::string_view state) {
  tx.Touch(m.cmid);
  tx.MarkDirty({m.org_id, m.model, m.id});
  if (auto st = internal::FollowHead(tx, m.cmid, state, "", ""); !st) {
    return base::Fail(std::move(st.error()));
  }
  return internal::ViewOf(tx.cancel(), tx.sql(), m.cmid);
}

base::Result<MutationState> Outbox::Discard(const base::Cancel& c, std::string_view cmid) {
  MutationState out;
  auto st = core_.Write(c, [&](internal::TxContext& tx) -> base::Status {
    auto m = internal::ReadMutation(c, tx.sql(), cmid);
    if (!m) return base::Fail(std::move(m.error()));
    if (!m->folded_into.empty()) {
      return base::Fail(
          ErrInvalid("this edit was folded into " + m->folded_into + "; discard that one"));
    }
    if (m->state == kStateSending || m->state == kStateApplied) {
      return base::Fail(ErrInvalid("the mutation is already with the server"));
    }
    if (m->state == kStateDone || m->state == kStateDiscarded) {
      out = m->StateView();
      return {};
    }
    auto put = tx.Run(
        "UPDATE queue SET state = 'discarded', finished_at = ? WHERE cmid = ? AND state IN "
        "('pending', 'stuck', 'rejected')",
        {internal::Stamp(core_.Now()), cmid});
    if (!put) return put;
    auto view = SettleUserAction(tx, *m, kStateDiscarded);
    if (!view) return base::Fail(std::move(view.error()));
    out = std::move(*view);
    return {};
  });
  if (!st) return base::Fail(std::move(st.error()));
  return out;
}

base::Result<int64_t> Outbox::DiscardAll(const base::Cancel& c, std::string_view principal) {
  int64_t count = 0;
  auto st = core_.Write(c, [&](internal::TxContext& tx) -> base::Status {
    struct Entry {
      Target target;
      std::string cmid;
    };
    std::vector<Entry> entries;
    // Folded entries included: they are discarded directly, not through their heads. What
    // another account queued stays for its sign-in.
    auto read = tx.Query(
        "SELECT org_id, model, id, cmid FROM queue WHERE principal = ? AND state IN "
        "('pending', 'sending', 'stuck') AND account IN ('', ?)",
        {principal, tx.Ident().Account(principal)}, [&](const Row& row) {
          entries.push_back({{row.Text(0), row.Text(1), row.Text(2)}, row.Text(3)});
        });
    if (!read) return read;
    const std::string now = internal::Stamp(core_.Now());
    for (Entry& e : entries) {
      auto put = tx.Run(
          "UPDATE queue SET state = 'discarded', finished_at = ? WHERE cmid = ? AND state IN "
          "('pending', 'sending', 'stuck')",
          {now, e.cmid});
      if (!put) return put;
      tx.Touch(std::move(e.cmid));
      tx.MarkDirty(std::move(e.target));
    }
    count = static_cast<int64_t>(entries.size());
    return {};
  });
  if (!st) return base::Fail(std::move(st.error()));
  return count;
}

base::Result<int64_t> Outbox::KeepForSignOut(const base::Cancel& c, std::string_view principal,
                                             std::string_view signin) {
  int64_t count = 0;
  auto st = core_.Write(c, [&](internal::TxContext& tx) -> base::Status {
    const Identity& id = tx.Ident();
    // The copy of another sign-in holds no write of this one: the tools wait for the copy of a
    // new sign-in before they write, and its account is not known before then.
    if (principal == kAgent && !id.agent_signin.empty() && id.agent_signin != signin) return {};
    const std::string account = id.Account(principal);
    if (!account.empty()) {
      auto kept = tx.Run(
          "UPDATE queue SET account = ? WHERE principal = ? AND account = '' AND state IN "
          "('pending', 'sending', 'stuck')",
          {account, principal});
      if (!kept) return kept;
      kept = tx.Run("UPDATE uploads SET account = ? WHERE principal = ? AND account = ''",
                    {account, principal});
      if (!kept) return kept;
    }
    auto counted = tx.QueryRow(
        "SELECT count(*) FROM queue WHERE principal = ? AND account = ? AND state IN "
        "('pending', 'sending', 'stuck')",
        {principal, account}, [&](const Row& row) { count = row.Int(0); });
    if (!counted) return base::Fail(std::move(counted.error()));
    return {};
  });
  if (!st) return base::Fail(std::move(st.error()));
  return count;
}

base::Status Outbox::RelaxConflictRule(const base::Cancel& c, std::string_view cmid) {
  // Recorded whatever the entry's sending state: the send loop may have taken it into a batch a
  // moment ago, and that batch may never reach the server. The rule itself changes only while
  // the server cannot have seen it. The head an entry was folded into carries its edit and is
  // relaxed with it.
  return core_.Run(c, R"sql(
UPDATE queue SET relaxed = 1, on_conflict = CASE WHEN sent = 0 THEN 'merge' ELSE on_conflict END
WHERE on_conflict = 'reject' AND state IN ('pending', 'sending', 'stuck')
  AND cmid IN (?, (SELECT folded_into FROM queue WHERE cmid = ?)))sql",
                   {cmid, cmid});
}

base::Result<std::vector<MutationState>> Outbox::List(const base::Cancel& c,
                                                      std::string_view principal,
                                                      const std::vector<std::string>& states,
                                                      int limit) {
  static const std::vector<std::string> kDefaultStates = {
      std::string(kStatePending), std::string(kStateSending), std::string(kStateStuck),
      std::string(kStateRejected)};
  const std::vector<std::string>& wanted = states.empty() ? kDefaultStates : states;
  std::string sql = std::string(internal::kSQLSelectMutationNoData) + " WHERE state IN (";
  base::sqlite::Args args;
  for (size_t i = 0; i < wanted.size(); ++i) {
    sql += i == 0 ? "?" : ",?";
    args.emplace_back(wanted[i]);
  }
  sql += ")";
  if (!principal.empty()) {
    sql += " AND principal = ?";
    args.emplace_back(principal);
  }
  sql += " ORDER BY seq LIMIT ?";
  args.emplace_back(limit >= 1 && limit <= kMaxListLimit ? limit : kDefaultListLimit);
  std::vector<MutationState> out;
  auto st = core_.readers().Query(c, sql, args, [&](const Row& row) {
    out.push_back(internal::ScanMutation(row).StateView());
  });
  if (!st) return base::Fail(std::move(st.error()));
  return out;
}

base::Result<MutationState> Outbox::LatestInsert(const base::Cancel& c, std::string_view principal,
                                                 std::string_view org_id, std::string_view model,
                                                 std::string_view id) {
  std::optional<MutationState> out;
  auto read = core_.readers().QueryRow(
      c,
      std::string(internal::kSQLSelectMutationNoData) +
          " WHERE org_id = ? AND model = ? AND id = ? AND op = 'insert' AND principal = ? AND "
          "state NOT IN ('rejected', 'discarded') ORDER BY seq DESC LIMIT 1",
      {org_id, model, id, principal},
      [&](const Row& row) { out = internal::ScanMutation(row).StateView(); });
  if (!read) return base::Fail(std::move(read.error()));
  if (!out) return base::Fail(ErrNotFound());
  return std::move(*out);
}

base::Result<std::map<std::string, Counts>> Outbox::CountsByPrincipal(const base::Cancel& c) {
  std::map<std::string, Counts> out{{std::string(kAgent), {}}, {std::string(kHuman), {}}};
  const Identity id = core_.ReadIdentity(c);
  auto st = core_.readers().Query(c, kSQLCounts, {id.Account(kAgent), id.Account(kHuman)},
                                  [&](const Row& row) {
                                    Counts& n = out[row.Text(0)];
                                    const std::string state = row.Text(1);
                                    const int64_t count = row.Int(2);
                                    if (state == kStateRejected) {
                                      n.rejected += count;
                                      return;
                                    }
                                    n.unsent += count;
                                    if (state == kStateStuck) n.stuck += count;
                                  });
  if (!st) return base::Fail(std::move(st.error()));
  return out;
}

base::Result<bool> Outbox::InsertPending(const base::Cancel& c, std::string_view model,
                                         std::string_view id) {
  bool found = false;
  auto read = core_.readers().QueryRow(
      c,
      "SELECT 1 FROM queue WHERE model = ? AND id = ? AND op = 'insert' AND state IN ('pending', "
      "'sending', 'stuck', 'rejected') LIMIT 1",
      {model, id}, [&](const Row&) { found = true; });
  if (!read) return base::Fail(std::move(read.error()));
  return found;
}

base::Result<bool> Outbox::InsertUnsent(const base::Cancel& c, std::string_view org_id,
                                        const std::vector<std::string>& ids) {
  return internal::InsertUnsent(c, core_.readers(), org_id, ids);
}

bool Outbox::PendingField(const base::Cancel& c, std::string_view model, std::string_view id,
                          std::string_view field) {
  bool sets = false;
  auto st = core_.readers().Query(
      c,
      "SELECT data FROM queue WHERE model = ? AND id = ? AND state IN ('pending', 'sending', "
      "'stuck', 'applied') ORDER BY seq",
      {model, id}, [&](const Row& row) {
        if (sets) return;
        auto data = base::json::Parse(row.TextView(0));
        if (!data || !data->is_object()) return;
        auto it = data->find(field);
        sets = it != data->end() && !it->is_null();
      });
  return st && sets;
}

base::Status Outbox::Cleanup(const base::Cancel& c) {
  const base::SysTime now = core_.Now();
  auto r = core_.Exec(c, kSQLCleanupFinished,
                      {internal::Stamp(now - kKeepFinished), internal::Stamp(now - kKeepRejected)});
  if (!r) return base::Fail(std::move(r.error()));
  // The list, its account and the sign-ins read in the transaction that deletes by them.
  return core_.Write(c, [&](internal::TxContext& tx) -> base::Status {
    auto judged = internal::JudgedByOrgList(tx);
    if (!judged) return base::Fail(std::move(judged.error()));
    const auto label = [&](std::string_view principal) {
      const bool of_list = std::find(judged->begin(), judged->end(), principal) != judged->end();
      return of_list ? tx.Ident().Account(principal) : std::string();
    };
    return tx.Run(kSQLCleanupLeftOrgs, {label(kAgent), label(kHuman)});
  });
}

}  // namespace kavro::replica
