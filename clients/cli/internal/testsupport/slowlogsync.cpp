#include "testsupport/slowlogsync.h"

#include <sqlite3.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace kavro::testsupport {
namespace {

// The layer's state: one layer lives at a time.
std::atomic<const SlowLogSync*> live{nullptr};
std::mutex methods_mu;  // guards the two below
// The methods the default layer gave its logs, and the same with the held sync.
const sqlite3_io_methods* log_methods = nullptr;
sqlite3_io_methods slow_methods;

int HeldSync(sqlite3_file* file, int flags) {
  if (const SlowLogSync* layer = live.load()) std::this_thread::sleep_for(layer->delay());
  return log_methods->xSync(file, flags);
}

// Opens the file with the default layer, in the same memory; a log's sync is held first.
int Open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  sqlite3_vfs* below = live.load()->below();
  const int rc = below->xOpen(below, name, file, flags, out_flags);
  if (rc != SQLITE_OK || (flags & SQLITE_OPEN_WAL) == 0 || file->pMethods == nullptr) return rc;
  std::lock_guard lock(methods_mu);
  if (log_methods != file->pMethods) {
    log_methods = file->pMethods;
    slow_methods = *file->pMethods;
    slow_methods.xSync = &HeldSync;
  }
  file->pMethods = &slow_methods;
  return rc;
}

}  // namespace

SlowLogSync::SlowLogSync(std::chrono::milliseconds delay)
    : delay_(delay),
      below_(sqlite3_vfs_find(nullptr)),
      vfs_(std::make_unique<sqlite3_vfs>(*below_)) {
  vfs_->zName = "kavro-slow-log-sync";
  vfs_->xOpen = &Open;
  live.store(this);
  sqlite3_vfs_register(vfs_.get(), 1);
}

SlowLogSync::~SlowLogSync() {
  sqlite3_vfs_unregister(vfs_.get());
  sqlite3_vfs_register(below_, 1);
  live.store(nullptr);
}

}  // namespace kavro::testsupport
