// Waiting for an entry's outcome, listing and counting the queue, the user's actions on entries
// (retry, discard, discard all, conflict rule) and the cleanup of finished entries.
//
// Every change of an entry's state re-reads the entry inside its write transaction and its
// statement names the states it expects: a batch, a result or another user action that got in
// between is seen, and an entry the user discarded never comes back.
#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>

#include "base/format.h"
#include "replica/mutation.h"
#include "replica/outbox.h"
#include "replica/outbox_internal.h"
#include "replica/store.h"
#include "replica/store_internal.h"
#include "replica/tx.h"

namespace kavro::replica {
namespace {

using base::sqlite::Row;

// A waiter's channel holds this many states; a state that does not fit is lost for it.
constexpr size_t kWaitPlaces = 4;

constexpr int kDefaultListLimit = 500;
constexpr int kMaxListLimit = 1000;

constexpr auto kKeepFinished = std::chrono::hours(24);
constexpr auto kKeepRejected = std::chrono::hours(168);

const std::string kSQLQueueList = std::string(kSQLSelectMutation) + " WHERE ";

base::Status Done(const base::Result<base::sqlite::ExecResult>& r) {
  if (!r) return base::Fail(r.error());
  return {};
}

}  // namespace

base::Status Tx::followHead(std::string_view head, std::string_view state, std::string_view result,
                            std::string_view error) {
  std::vector<std::string> ids;
  // A follower the user discarded on its own (a discard of all of a participant's entries) stays
  // discarded, whatever its head does next.
  auto st = query("SELECT cmid FROM queue WHERE folded_into = ? AND state <> 'discarded'", {head},
                  [&](const Row& row) { ids.push_back(row.Text(0)); });
  if (!st) return st;
  const bool finished = state == kStateDone || state == kStateRejected || state == kStateDiscarded;
  base::sqlite::Value finished_at = finished ? base::sqlite::Value(ts(s_.now())) : nullptr;
  for (std::string& id : ids) {
    auto r =
        exec("UPDATE queue SET state = ?, result = ?, error = ?, finished_at = ? WHERE cmid = ?",
             {state, nullIfEmpty(result), nullIfEmpty(error), finished_at, id});
    if (!r) return base::Fail(std::move(r.error()));
    touched_.insert(std::move(id));
  }
  return {};
}

WaitResult Store::Wait(const base::Cancel& c, std::string_view cmid) {
  // Registered before the first read, so that no state committed after it is missed.
  auto ch = std::make_shared<base::Chan<MutationState>>(kWaitPlaces);
  const std::string key(cmid);
  {
    std::lock_guard<std::mutex> lock(waiters_mu_);
    waiters_[key].push_back(ch);
  }
  struct Unregister {
    Store& s;
    const std::string& key;
    const std::shared_ptr<base::Chan<MutationState>>& ch;
    ~Unregister() {
      std::lock_guard<std::mutex> lock(s.waiters_mu_);
      auto it = s.waiters_.find(key);
      if (it == s.waiters_.end()) return;
      auto& list = it->second;
      if (auto pos = std::find(list.begin(), list.end(), ch); pos != list.end()) list.erase(pos);
      if (list.empty()) s.waiters_.erase(it);
    }
  } unregister{*this, key, ch};

  auto state = Mutation(c, cmid);
  if (!state) return {{}, base::Fail(std::move(state.error()))};
  if (Final(state->state)) return {std::move(*state), {}};
  while (auto next = ch->Recv(c)) {
    if (Final(next->state)) return {std::move(*next), {}};
  }
  // The caller's context has ended: report the state as it is now, read on a context of its own.
  auto last = Mutation(base::Cancel(), cmid);
  if (!last) return {{}, base::Fail(std::move(last.error()))};
  auto err = c.Err();
  return {std::move(*last), base::Fail(err ? std::move(*err) : base::Error("wait ended"))};
}

base::Result<MutationState> Store::Retry(const base::Cancel& c, std::string_view cmid) {
  MutationState out;
  auto st = update(
      c,
      [&](Tx& tx) -> base::Status {
        auto m = readMutation(c, tx.tx_, cmid);
        if (!m) return base::Fail(std::move(m.error()));
        if (m->state != kStateStuck && m->state != kStatePending) {
          return base::Fail(ErrInvalid(base::Sprintf("a %s mutation cannot be retried", m->state)));
        }
        // The entry keeps its last problem in `error` until its next outcome.
        auto r = tx.exec(
            "UPDATE queue SET state = 'pending', attempts = 0, next_at = NULL WHERE cmid = ? AND "
            "state IN ('pending', 'stuck')",
            {cmid});
        if (!r) return base::Fail(std::move(r.error()));
        auto view = settleUserAction(c, tx, *m, kStatePending);
        if (!view) return base::Fail(std::move(view.error()));
        out = std::move(*view);
        return {};
      },
      false);
  if (!st) return base::Fail(std::move(st.error()));
  return out;
}

base::Result<MutationState> Store::settleUserAction(const base::Cancel& c, Tx& tx,
                                                    const replica::Mutation& m,
                                                    std::string_view state) {
  tx.touched_.insert(m.cmid);
  tx.markDirty({m.org_id, m.model, m.id});
  if (auto st = tx.followHead(m.cmid, state, "", ""); !st) return base::Fail(std::move(st.error()));
  return viewOf(c, tx.tx_, m.cmid);
}

base::Result<MutationState> Store::Discard(const base::Cancel& c, std::string_view cmid) {
  MutationState out;
  auto st = update(
      c,
      [&](Tx& tx) -> base::Status {
        auto m = readMutation(c, tx.tx_, cmid);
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
        const std::string now = ts(this->now());
        auto r = tx.exec(
            "UPDATE queue SET state = 'discarded', finished_at = ? WHERE cmid = ? AND state IN "
            "('pending', 'stuck', 'rejected')",
            {now, cmid});
        if (!r) return base::Fail(std::move(r.error()));
        auto view = settleUserAction(c, tx, *m, kStateDiscarded);
        if (!view) return base::Fail(std::move(view.error()));
        out = std::move(*view);
        return {};
      },
      false);
  if (!st) return base::Fail(std::move(st.error()));
  return out;
}

base::Result<int64_t> Store::DiscardAll(const base::Cancel& c, std::string_view principal) {
  int64_t count = 0;
  auto st = update(
      c,
      [&](Tx& tx) -> base::Status {
        struct Entry {
          Target target;
          std::string cmid;
        };
        std::vector<Entry> entries;
        // Folded entries included: they are discarded directly, not through their heads.
        auto st = tx.query(
            "SELECT org_id, model, id, cmid FROM queue WHERE principal = ? AND state IN "
            "('pending', 'sending', 'stuck')",
            {principal}, [&](const Row& row) {
              entries.push_back({{row.Text(0), row.Text(1), row.Text(2)}, row.Text(3)});
            });
        if (!st) return st;
        const std::string now = ts(this->now());
        for (Entry& e : entries) {
          auto r = tx.exec(
              "UPDATE queue SET state = 'discarded', finished_at = ? WHERE cmid = ? AND state IN "
              "('pending', 'sending', 'stuck')",
              {now, e.cmid});
          if (!r) return base::Fail(std::move(r.error()));
          tx.touched_.insert(std::move(e.cmid));
          tx.markDirty(std::move(e.target));
        }
        count = static_cast<int64_t>(entries.size());
        return {};
      },
      false);
  if (!st) return base::Fail(std::move(st.error()));
  return count;
}

base::Status Store::SetOnConflict(const base::Cancel& c, std::string_view cmid,
                                  std::string_view rule) {
  // An entry a batch has taken keeps the rule the server may already have seen.
  return Done(
      exec(c, "UPDATE queue SET on_conflict = ? WHERE cmid = ? AND sent = 0", {rule, cmid}));
}

base::Result<std::vector<MutationState>> Store::Queue(const base::Cancel& c,
                                                      std::string_view principal,
                                                      const std::vector<std::string>& states,
                                                      int limit) {
  static const std::vector<std::string> kDefaultStates = {
      std::string(kStatePending), std::string(kStateSending), std::string(kStateStuck),
      std::string(kStateRejected)};
  const std::vector<std::string>& wanted = states.empty() ? kDefaultStates : states;
  std::string sql = kSQLQueueList + "state IN (";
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
  auto st = r_->Query(c, sql, args,
                      [&](const Row& row) { out.push_back(scanMutation(row).StateView()); });
  if (!st) return base::Fail(std::move(st.error()));
  return out;
}

base::Result<std::map<std::string, Counts>> Store::QueueCounts(const base::Cancel& c) {
  std::map<std::string, Counts> out{{std::string(kAgent), {}}, {std::string(kHuman), {}}};
  auto st = r_->Query(
      c,
      "SELECT principal, state, count(*) FROM queue WHERE state IN ('pending', 'sending', "
      "'stuck', 'rejected') GROUP BY principal, state",
      {}, [&](const Row& row) {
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

base::Status Store::Cleanup(const base::Cancel& c) {
  const base::SysTime now = this->now();
  auto r = exec(c,
                "DELETE FROM queue WHERE (state IN ('done', 'discarded') AND finished_at < ?)\n"
                "\t\tOR (state = 'rejected' AND finished_at < ?)",
                {ts(now - kKeepFinished), ts(now - kKeepRejected)});
  if (!r) return base::Fail(std::move(r.error()));
  // Rejections that record the loss of the organisation stay for their seven days.
  return Done(
      exec(c,
           "DELETE FROM queue WHERE EXISTS (SELECT 1 FROM sync_orgs)\n"
           "\t\tAND org_id NOT IN (SELECT org_id FROM sync_orgs)\n"
           "\t\tAND state IN ('applied', 'done', 'rejected', 'discarded')\n"
           "\t\tAND NOT (state = 'rejected' AND coalesce(json_extract(error, '$.code'), '') IN "
           "('not_a_member', 'org_not_allowed', 'agent_disabled'))",
           {}));
}

}  // namespace kavro::replica
