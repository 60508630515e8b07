// The machine wipe, its fence, and the maintenance after bulk deletions.
#include <chrono>

#include "cache/write.h"
#include "replica/store.h"
#include "replica/tx.h"

namespace kavro::replica {
namespace {

constexpr std::string_view kCheckpoint = "PRAGMA wal_checkpoint(TRUNCATE)";

}  // namespace

base::Status Store::WipeMachine(std::string_view reason) {
  // A token that never ends: a wipe asked for must not stop halfway through its caller's
  // cancellation.
  base::Cancel never;
  return update(
      never,
      [&](Tx& tx) -> base::Status {
        if (auto st = tx.purgeMachine(); !st) return st;
        tx.Reset("", reason);
        return {};
      },
      true);
}

base::Status Tx::purgeMachine() {
  wipe_ = true;
  if (auto st = purgeWhere("1 = 1", {}); !st) return st;
  static constexpr std::string_view kStatements[] = {
      "DELETE FROM sync_state",
      "DELETE FROM sync_groups",
      "DELETE FROM sync_floors",
      "DELETE FROM space_access",
      "DELETE FROM space_keys",
      "DELETE FROM resolved",
      "DELETE FROM queue",
      "DELETE FROM uploads",
      "DELETE FROM work_links",
      "DELETE FROM sync_orgs",
      "DELETE FROM replica_meta WHERE key <> 'event_seq'",
  };
  for (std::string_view sql : kStatements) {
    if (auto r = exec(sql); !r) return base::Fail(std::move(r.error()));
  }
  return {};
}

void Store::scrub(const base::Cancel& c) {
  (void)cache::OptimizeIndex(c, *w_);
  (void)w_->QueryRow(c, kCheckpoint, {}, [](const base::sqlite::Row&) {});
}

void Store::scrubMachine(const base::Cancel& c) {
  using namespace std::chrono_literals;
  (void)cache::OptimizeIndex(c, *w_);
  (void)w_->Exec(c, "VACUUM");
  // Readers of other processes may hold the log; give them a few seconds to let go.
  for (int attempt = 0; attempt < 100; ++attempt) {
    bool busy = true;
    auto found = w_->QueryRow(c, kCheckpoint, {},
                              [&](const base::sqlite::Row& row) { busy = row.Int(0) != 0; });
    if (found && *found && !busy) return;
    if (!c.SleepFor(50ms)) return;
  }
}

}  // namespace kavro::replica
