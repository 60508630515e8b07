// A commit that another process can see written before it can be read: SQLite writes a commit's
// pages to the write-ahead log, syncs the log, and only then makes the commit visible. Tests that
// need the gap between the two wide hold every sync of a log of this process for a while.
#pragma once

#include <chrono>
#include <memory>

struct sqlite3_vfs;

namespace kavro::testsupport {

// While it lives, the connections this process opens use a file layer over the default one that
// waits `delay` before each sync of a write-ahead log. The connections opened through it must be
// closed before it ends.
class SlowLogSync {
 public:
  explicit SlowLogSync(std::chrono::milliseconds delay);
  ~SlowLogSync();
  SlowLogSync(const SlowLogSync&) = delete;
  SlowLogSync& operator=(const SlowLogSync&) = delete;

  std::chrono::milliseconds delay() const { return delay_; }
  sqlite3_vfs* below() const { return below_; }

 private:
  const std::chrono::milliseconds delay_;
  sqlite3_vfs* below_;                // the default layer while it lives
  std::unique_ptr<sqlite3_vfs> vfs_;  // its own
};

}  // namespace kavro::testsupport
