#include "replica/tx.h"

#include <set>
#include <tuple>

#include "cache/write.h"
#include "replica/store.h"
#include "replica/store_internal.h"

namespace kavro::replica {

base::Status Store::Update(const base::Cancel& c, const std::function<base::Status(Tx&)>& fn) {
  return update(c, fn, false);
}

base::Status Store::update(const base::Cancel& c, const std::function<base::Status(Tx&)>& fn,
                           bool force) {
  // The writer has one connection: this waits for any other transaction or fenced statement.
  auto begun = w_->Begin(c);
  if (!begun) return base::Fail(std::move(begun.error()));
  std::optional<base::sqlite::Tx> sqltx(std::move(*begun));
  // Tested after the transaction began, so nothing queued behind a wipe can land in the file.
  if (!force && fence_.load()) return base::Fail(ErrWiped());
  Tx tx(*this, *sqltx, c);
  // Leaving on an error destroys the open transaction, which rolls it back.
  if (auto st = fn(tx); !st) return st;
  if (auto st = tx.finish(); !st) return st;
  // Raised before the commit, so that no later transaction of this process can write, whatever
  // the commit's outcome.
  if (tx.wipe_) fence_.store(true);
  if (auto st = sqltx->Commit(); !st) return st;
  sqltx.reset();  // give the writer connection back before the maintenance uses it
  afterCommit(c, tx);
  return {};
}

base::Result<base::sqlite::ExecResult> Store::exec(const base::Cancel& c, std::string_view sql,
                                                   const base::sqlite::Args& args) {
  auto lease = w_->Acquire(c);
  if (!lease) return base::Fail(std::move(lease.error()));
  if (fence_.load()) return base::Fail(ErrWiped());
  return lease->conn().Exec(c, sql, args);
}

void Store::afterCommit(const base::Cancel& c, Tx& tx) {
  if (tx.wipe_) {
    scrubMachine(c);
  } else if (tx.purged_) {
    scrub(c);
  }
  for (const ResetEvent& r : tx.resets_) {
    Event e;
    e.type = kEventReset;
    e.org_id = r.org_id;
    e.reason = r.reason;
    bus_->Publish(std::move(e));
  }

  std::vector<ChangeItem> items = std::move(tx.changes_);
  using Key = std::tuple<std::string, std::string, std::string, std::string>;
  std::set<Key> seen;
  for (const ChangeItem& it : items) seen.emplace(it.org_id, it.model, it.id, it.op);
  for (ChangeItem& it : tx.extra_) {
    if (seen.emplace(it.org_id, it.model, it.id, it.op).second) items.push_back(std::move(it));
  }
  for (size_t start = 0; start < items.size(); start += kMaxChangeItems) {
    size_t end = std::min(items.size(), start + kMaxChangeItems);
    Event e;
    e.type = kEventChanges;
    e.items.assign(std::make_move_iterator(items.begin() + start),
                   std::make_move_iterator(items.begin() + end));
    bus_->Publish(std::move(e));
  }

  // touched_ is ordered, so entries are announced in ascending order of their ids.
  for (const std::string& cmid : tx.touched_) {
    auto state = Mutation(c, cmid);
    if (!state) continue;  // the entry is gone: neither event nor wake-up
    Event e;
    e.type = kEventMutation;
    e.mutation = *state;
    bus_->Publish(std::move(e));
    notify(*state);
  }
}

void Store::notify(const MutationState& state) {
  std::vector<std::shared_ptr<base::Chan<MutationState>>> chans;
  {
    std::lock_guard<std::mutex> lock(waiters_mu_);
    if (auto it = waiters_.find(state.client_mutation_id); it != waiters_.end()) {
      chans = it->second;
    }
  }
  for (const auto& ch : chans) ch->TrySend(state);
}

base::Result<base::sqlite::ExecResult> Tx::exec(std::string_view sql,
                                                const base::sqlite::Args& args) {
  return tx_.Exec(c_, sql, args);
}

void Tx::markDirty(Target t) {
  if (dirty_.insert(t).second) order_.push_back(std::move(t));
}

const replica::Identity& Tx::ident() {
  if (!identity_) identity_ = s_.Identity(c_);
  return *identity_;
}

void Tx::Reset(std::string_view org_id, std::string_view reason) {
  resets_.push_back({std::string(org_id), std::string(reason)});
}

base::Status Tx::finish() {
  if (auto st = recomputeDirty(); !st) return st;
  if (!wipe_) return {};
  if (auto r = exec("DELETE FROM rows"); !r) return base::Fail(std::move(r.error()));
  return cache::WipeAll(c_, tx_);
}

}  // namespace kavro::replica
