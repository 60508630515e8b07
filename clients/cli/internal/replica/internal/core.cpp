#include "replica/internal/core.h"

#include <algorithm>
#include <charconv>
#include <set>
#include <tuple>
#include <vector>

#include "cache/cache.h"
#include "cache/write.h"
#include "replica/internal/entries.h"
#include "replica/internal/meta.h"
#include "replica/internal/recompute.h"
#include "replica/internal/schema.h"
#include "replica/internal/txcontext.h"

namespace kavro::replica::internal {
namespace {

// The bus of a new store starts this far above the stored number, so that numbers issued by a
// process that ended without Close are not issued again.
constexpr int64_t kSeqGap = 1000;
// The part of the file that Options::map_reads maps.
constexpr int64_t kMappedBytes = int64_t{1} << 30;

// A missing or unreadable number counts as 0.
int64_t ParseSeq(std::string_view text) {
  int64_t n = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || ptr != text.data() + text.size()) return 0;
  return n;
}

int64_t ReadSeq(base::sqlite::Querier& q) {
  std::string text;
  (void)q.QueryRow(base::Cancel(), kSQLMetaRead, {kMetaEventSeq},
                   [&](const base::sqlite::Row& row) { text = row.Text(0); });
  return ParseSeq(text);
}

}  // namespace

base::Result<std::unique_ptr<Core>> Core::Open(const std::string& path, Options opts) {
  // A commit that fills the log leaves copying it back to a thread of its own: a bootstrap's
  // commit returns without waiting for the copy of the whole file it wrote.
  auto writer = cache::OpenWrite(path, {.checkpoint_apart = true, .on_step = opts.on_open_step});
  if (!writer) return base::Fail(std::move(writer.error()));
  std::unique_ptr<Core> core(new Core(path, std::move(opts)));
  core->write_cache_ = std::make_unique<cache::DB>(std::move(writer->db));
  core->writer_ = core->write_cache_->SQL();
  // On a failure the destructor closes the writer again.
  if (auto st = MigrateSchema(*core->writer_, writer->recreated, core->opts_.on_open_step); !st) {
    return base::Fail(std::move(st.error()));
  }
  auto reader = cache::OpenRead(path, core->opts_.map_reads ? kMappedBytes : 0);
  if (!reader) return base::Fail(std::move(reader.error()));
  core->read_cache_ = std::make_unique<cache::DB>(std::move(*reader));
  core->readers_ = core->read_cache_->SQL();
  core->bus_ = std::make_unique<Bus>(ReadSeq(*core->writer_) + kSeqGap);
  return core;
}

Core::~Core() {
  if (write_cache_) (void)Close();
}

base::Status Core::Close() {
  std::call_once(closed_, [this] { close_status_ = CloseOnce(); });
  return close_status_;
}

base::Status Core::CloseOnce() {
  if (bus_) {
    // Never fenced: the sequence must keep growing across a wipe.
    int64_t next = bus_->Seq() + 1;
    if (ReadSeq(*writer_) < next) {
      (void)writer_->Exec(base::Cancel(), kSQLMetaUpsert, {kMetaEventSeq, std::to_string(next)});
    }
  }
  std::vector<base::Error> errs;
  for (cache::DB* db : {read_cache_.get(), write_cache_.get()}) {
    if (!db) continue;
    if (auto st = db->Close(); !st) errs.push_back(std::move(st.error()));
  }
  if (errs.empty()) return {};
  return base::Fail(base::Join(std::move(errs)));
}

std::chrono::milliseconds Core::Backoff(int64_t attempts) const {
  if (opts_.retry_backoff) return opts_.retry_backoff(static_cast<int>(attempts));
  const std::chrono::milliseconds delay =
      std::chrono::seconds(int64_t{1} << std::clamp<int64_t>(attempts, 0, kCappedAttempts));
  return std::min<std::chrono::milliseconds>(delay, std::chrono::seconds(60));
}

base::Result<std::string> Core::ReadMeta(const base::Cancel& c, std::string_view key) {
  std::string value;
  auto found = readers_->QueryRow(c, kSQLMetaRead, {key},
                                  [&](const base::sqlite::Row& row) { value = row.Text(0); });
  if (!found) return base::Fail(std::move(found.error()));
  return value;
}

Identity Core::ReadIdentity(const base::Cancel& c) {
  auto text = ReadMeta(c, kMetaIdentity);
  if (!text || text->empty()) return {};
  return ParseIdentity(*text);
}

base::Status Core::Write(const base::Cancel& c, const std::function<base::Status(TxContext&)>& fn,
                         bool force) {
  // The writer has one connection: this waits for any other transaction or fenced statement.
  auto begun = writer_->Begin(c);
  if (!begun) return base::Fail(std::move(begun.error()));
  std::optional<base::sqlite::Tx> sql(std::move(*begun));
  // Tested after the transaction began, so nothing queued behind a wipe can land in the file.
  if (!force && fence_.load()) return base::Fail(ErrWiped());
  TxContext tx(*this, *sql, c);
  base::Status st = fn(tx);
  if (st) st = BeforeCommit(tx);
  // Raised before the commit, so that no later transaction of this process can write, whatever
  // the commit's outcome.
  if (st && tx.state().wipe) fence_.store(true);
  if (st) st = sql->Commit();
  // Ends the transaction (rolling it back after an error) and gives the writer connection back
  // before the maintenance uses it.
  sql.reset();
  if (tx.state().bulk) NarrowCache();
  if (!st) return st;
  AfterCommit(c, tx);
  return {};
}

void Core::NarrowCache() {
  // A token of its own: the cache narrows also when the transaction ended by cancellation.
  (void)cache::EndBulkWrite(base::Cancel(), *writer_);
  writer_->ReleaseMemory();
}

base::Result<base::sqlite::ExecResult> Core::Exec(const base::Cancel& c, std::string_view sql,
                                                  const base::sqlite::Args& args) {
  auto lease = writer_->Acquire(c);
  if (!lease) return base::Fail(std::move(lease.error()));
  if (fence_.load()) return base::Fail(ErrWiped());
  return lease->conn().Exec(c, sql, args);
}

base::Status Core::Run(const base::Cancel& c, std::string_view sql,
                       const base::sqlite::Args& args) {
  if (auto r = Exec(c, sql, args); !r) return base::Fail(std::move(r.error()));
  return {};
}

void Core::AfterCommit(const base::Cancel& c, TxContext& tx) {
  TxState& st = tx.state();
  if (st.wipe) {
    TidyAfterWipe(c);
  } else if (st.purged || (st.bulk && !st.move_in_part) || st.dropped_staged) {
    Tidy(c, st.purged);
  }
  for (const ResetEvent& r : st.resets) {
    Event e;
    e.type = kEventReset;
    e.org_id = r.org_id;
    e.reason = r.reason;
    bus_->Publish(std::move(e));
  }

  // A row stored twice in one transaction (a bootstrap's row sent again after a later header) is
  // announced once.
  std::vector<ChangeItem> items;
  items.reserve(st.changes.size());
  using Key = std::tuple<std::string, std::string, std::string, std::string>;
  std::set<Key> seen;
  for (std::vector<ChangeItem>* list : {&st.changes, &st.related}) {
    for (ChangeItem& it : *list) {
      if (!st.unseen.empty() && st.unseen.contains({it.org_id, it.model, it.id})) continue;
      if (seen.emplace(it.org_id, it.model, it.id, it.op).second) items.push_back(std::move(it));
    }
  }
  for (size_t start = 0; start < items.size(); start += kMaxChangeItems) {
    size_t end = std::min(items.size(), start + kMaxChangeItems);
    Event e;
    e.type = kEventChanges;
    e.items.assign(std::make_move_iterator(items.begin() + start),
                   std::make_move_iterator(items.begin() + end));
    bus_->Publish(std::move(e));
  }

  // touched is ordered, so entries are announced in ascending order of their ids.
  for (const std::string& cmid : st.touched) {
    auto state = ViewOf(c, *writer_, cmid);
    if (!state) continue;  // the entry is gone: neither event nor wake-up
    Event e;
    e.type = kEventMutation;
    e.mutation = *state;
    bus_->Publish(std::move(e));
    waiters_.Notify(*state);
  }
}

void Core::Tidy(const base::Cancel& c, bool merge_index) {
  if (merge_index) (void)cache::OptimizeIndex(c, *writer_);
  writer_->TruncateLog(c);
}

void Core::TidyAfterWipe(const base::Cancel& c) {
  (void)cache::OptimizeIndex(c, *writer_);
  (void)writer_->Exec(c, "VACUUM");
  // Readers of other processes may hold the log; they get a few seconds to let go.
  (void)base::sqlite::CutLog(*writer_, c);
}

std::unique_ptr<Waiters::Registration> Waiters::Register(const std::string& cmid) {
  // A waiter's channel holds this many states; a state that does not fit is lost for it.
  constexpr size_t kPlaces = 4;
  auto ch = std::make_shared<base::Chan<MutationState>>(kPlaces);
  {
    std::lock_guard<std::mutex> lock(mu_);
    by_cmid_[cmid].push_back(ch);
  }
  return std::make_unique<Registration>(*this, cmid, std::move(ch));
}

void Waiters::Notify(const MutationState& state) {
  std::vector<Channel> chans;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = by_cmid_.find(state.client_mutation_id); it != by_cmid_.end()) {
      chans = it->second;
    }
  }
  for (const Channel& ch : chans) ch->TrySend(state);
}

void Waiters::Remove(const std::string& cmid, const Channel& ch) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = by_cmid_.find(cmid);
  if (it == by_cmid_.end()) return;
  auto& list = it->second;
  if (auto pos = std::find(list.begin(), list.end(), ch); pos != list.end()) list.erase(pos);
  if (list.empty()) by_cmid_.erase(it);
}

}  // namespace kavro::replica::internal
