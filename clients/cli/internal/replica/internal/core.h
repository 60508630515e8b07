// What the store and its outbox share: the connections, the clock and back-off, the wipe fence,
// the event bus, the waiters of queue entries, and the two doors of every write.
//
// Lock order: the waiters' lock is never held across a database call.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/error.h"
#include "base/sqlite.h"
#include "base/timefmt.h"
#include "cache/cache.h"
#include "replica/bus.h"
#include "replica/identity.h"
#include "replica/internal/waiters.h"
#include "replica/store.h"

namespace kavro::replica::internal {

class TxContext;

// The count of failures from which the retry delay no longer grows.
inline constexpr int64_t kCappedAttempts = 6;

class Core {
 public:
  // Opens the notes cache for writing (its errors pass through unchanged), migrates the replica
  // schema, opens the notes cache read-only and starts the bus 1000 above the stored "event_seq".
  static base::Result<std::unique_ptr<Core>> Open(const std::string& path, Options opts);
  ~Core();  // closes the connections when Close was not called
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Stores the next event number and closes both pools, once; returns their close errors joined.
  base::Status Close();

  // Runs fn in one write transaction: the rows it marked are recomputed, the wipe fence is raised
  // when it wiped the copy, it commits, and its events are published and its queue entries'
  // waiters woken before Write returns. An error of fn or of the recompute rolls back and is
  // returned. Refused with kWiped while fenced, unless `force` (only the machine wipe).
  base::Status Write(const base::Cancel& c, const std::function<base::Status(TxContext&)>& fn,
                     bool force = false);
  // One fenced statement on the writer connection, outside any transaction.
  base::Result<base::sqlite::ExecResult> Exec(const base::Cancel& c, std::string_view sql,
                                              const base::sqlite::Args& args = {});
  // Exec for callers that need only its outcome.
  base::Status Run(const base::Cancel& c, std::string_view sql,
                   const base::sqlite::Args& args = {});

  // The writer connection (one) and the reader connections (up to four).
  base::sqlite::Pool& writer() { return *writer_; }
  base::sqlite::Pool& readers() { return *readers_; }
  cache::DB& read_cache() { return *read_cache_; }
  const std::string& path() const { return path_; }
  Bus& bus() { return *bus_; }
  Waiters& waiters() { return waiters_; }

  // The replica's time, in UTC.
  base::SysTime Now() const { return opts_.clock ? opts_.clock() : base::Now(); }
  // The retry delay after `attempts` counted failures.
  std::chrono::milliseconds Backoff(int64_t attempts) const;
  // The longest retry delay: that of a count of failures at which the doubling has reached its
  // cap.
  std::chrono::milliseconds LongestBackoff() const { return Backoff(kCappedAttempts); }
  // The committed value of a meta key (empty when missing), read on a reader connection.
  base::Result<std::string> ReadMeta(const base::Cancel& c, std::string_view key);
  // The committed identity; the zero identity when none is stored or it cannot be read.
  Identity ReadIdentity(const base::Cancel& c);

  bool fenced() const { return fence_.load(); }
  void Lift() { fence_.store(false); }

 private:
  Core(std::string path, Options opts) : path_(std::move(path)), opts_(std::move(opts)) {}
  // Maintenance, events and wake-ups of a committed transaction.
  void AfterCommit(const base::Cancel& c, TxContext& tx);
  // Gives the writer's page cache its usual size back after a bulk write, and its memory.
  void NarrowCache();
  // Tidies the file after bulk deletions, a bootstrap moved in or the kept rows of bootstraps
  // dropped (the log truncated; the full-text index merged when merge_index), or after the
  // machine wipe; errors are ignored.
  void Tidy(const base::Cancel& c, bool merge_index);
  void TidyAfterWipe(const base::Cancel& c);
  base::Status CloseOnce();

  std::string path_;
  Options opts_;
  std::unique_ptr<cache::DB> write_cache_;
  std::unique_ptr<cache::DB> read_cache_;
  std::shared_ptr<base::sqlite::Pool> writer_;   // the pool of write_cache_
  std::shared_ptr<base::sqlite::Pool> readers_;  // the pool of read_cache_
  std::unique_ptr<Bus> bus_;
  Waiters waiters_;
  std::atomic<bool> fence_{false};
  std::once_flag closed_;
  base::Status close_status_;
};

}  // namespace kavro::replica::internal
