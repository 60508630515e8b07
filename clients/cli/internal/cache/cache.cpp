/*
 * Opens the cache database for writing or reading and runs small queries on it. OpenWrite creates
 * the folder and file and lets Upgrade build or rebuild the tables when the stored version
 * differs; OpenRead changes no schema and fails with kNoCache or kSchemaMismatch instead. The
 * resulting DB shares ownership of the pool and points at the querier its methods use. Snapshot
 * makes another DB over the same pool, with one read transaction as its querier. Close acts on the
 * pool and so affects every DB that shares it.
 */
#include "cache/cache.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/format.h"
#include "base/path.h"
#include "cache/internal.h"
#include "cache/write.h"

namespace kavro::cache {

using base::Cancel;
using base::Fail;
using base::Result;
using base::Status;
using base::sqlite::Row;

base::Error ErrNoCache() { return base::Error(kNoCache, "cache does not exist"); }
base::Error ErrSchemaMismatch() {
  return base::Error(kSchemaMismatch, "cache schema version mismatch");
}

namespace {

// Creates dir and its missing parents with mode 0700.
Status MkdirAll(const std::string& dir) {
  struct stat sb;
  if (stat(dir.c_str(), &sb) == 0) {
    if (S_ISDIR(sb.st_mode)) return {};
    return Fail(base::Errno("mkdir", dir, ENOTDIR));
  }
  std::string parent = base::path::Dir(dir);
  // Stops at a path that is its own parent; without this test the recursion would never end there.
  if (parent != dir) {
    if (Status st = MkdirAll(parent); !st) return st;
  }
  // EEXIST counts as success because another process may create the directory between the stat and
  // this call.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(base::Errno("mkdir", dir, errno));
  }
  return {};
}

// SQLite reports user_version 0 for a new file, which Upgrade takes to mean that there are no
// tables to drop.
Result<int64_t> UserVersion(base::sqlite::Querier& q, const Cancel& c) {
  int64_t version = 0;
  auto found = q.QueryRow(c, "PRAGMA user_version", {}, [&](const Row& r) { version = r.Int(0); });
  if (!found) return Fail(std::move(found.error()));
  return version;
}

// Stops at the first failure and undoes nothing itself; taking back earlier statements is up to a
// transaction around the call.
Status RunEach(base::sqlite::Querier& q, const Cancel& c,
               const std::vector<std::string_view>& statements) {
  for (std::string_view sql : statements) {
    if (auto r = q.Exec(c, sql); !r) return Fail(std::move(r.error()));
  }
  return {};
}

// Brings an older file (version 0: a new one) to the current version in one write
// transaction that reads the version again first: another process may have done it since the
// caller looked. Reports whether another version's tables were dropped.
Result<bool> Upgrade(base::sqlite::Pool& pool, const Cancel& c, const OpenHook& on_step) {
  bool recreated = false;
  Status st = pool.Write(c, [&](base::sqlite::Tx& tx) -> Status {
    Result<int64_t> version = UserVersion(tx, c);
    if (!version) return Fail(base::Wrap("open cache", std::move(version.error())));
    if (on_step) on_step("cache checked");
    // Another process finished the upgrade first, so nothing is dropped and recreated stays false.
    if (*version == kSchemaVersion) {
      if (Status late = RunEach(tx, c, kLateSchema); !late) {
        return Fail(base::Wrap("open cache", std::move(late.error())));
      }
      return {};
    }
    // Any other nonzero version is dropped, a newer one included. If kSchemaVersion were 5, a file
    // at 3 or 6 would be rebuilt and give true, while a file at 0 would only be created and give
    // false.
    if (*version != 0) {
      if (Status dropped = RunEach(tx, c, kDropSchema); !dropped) {
        return Fail(base::Wrap("drop old cache schema", std::move(dropped.error())));
      }
      recreated = true;
    }
    Status made = RunEach(tx, c, kCreateSchema);
    if (made) made = RunEach(tx, c, kLateSchema);
    if (!made) return Fail(base::Wrap("create cache schema", std::move(made.error())));
    if (auto r = tx.Exec(c, "PRAGMA user_version = " + std::to_string(kSchemaVersion)); !r) {
      return Fail(base::Wrap("create cache schema", std::move(r.error())));
    }
    return {};
  });
  if (!st) return Fail(std::move(st.error()));
  return recreated;
}

}  // namespace

Result<Opened> OpenWrite(const std::string& path, WriteOptions options) {
  internal::RegisterRank();
  // SQLite creates a missing file but not its directory, so this must come before the pool is
  // opened.
  if (Status st = MkdirAll(base::path::Dir(path)); !st) return Fail(std::move(st.error()));
  base::sqlite::Options writer = base::sqlite::WriterOptions(path);
  writer.checkpoint_apart = options.checkpoint_apart;
  // The hook is copied into the closure because the pool outlives options, which ends with this
  // call.
  if (options.on_step) writer.on_wait = [hook = options.on_step] { hook("waiting"); };
  auto pool = base::sqlite::Pool::Open(std::move(writer));
  if (!pool) return Fail(base::Wrap("open cache", std::move(pool.error())));
  (void)chmod(path.c_str(), 0600);
  DB db(*pool, pool->get(), path);
  // Later errors go through here so that the pool is closed first; an error from Close is dropped
  // in favour of the one that caused it.
  auto fail = [&db](base::Error err) -> Result<Opened> {
    (void)db.Close();
    return Fail(std::move(err));
  };
  Cancel c;
  Result<int64_t> version = UserVersion(**pool, c);
  if (!version) return fail(base::Wrap("open cache", std::move(version.error())));
  if (*version == kSchemaVersion) {
    // These statements run on every write open of a current file, so they must tolerate being run
    // again.
    if (Status st = RunEach(**pool, c, kLateSchema); !st) {
      return fail(base::Wrap("open cache", std::move(st.error())));
    }
    return Opened{std::move(db), false};
  }
  Result<bool> recreated = Upgrade(**pool, c, options.on_step);
  if (!recreated) return fail(std::move(recreated.error()));
  return Opened{std::move(db), *recreated};
}

Result<DB> OpenRead(const std::string& path, int64_t map_bytes) {
  internal::RegisterRank();
  struct stat sb;
  // Looked up before opening, so that a missing file gives kNoCache and not a general open error.
  if (stat(path.c_str(), &sb) != 0) {
    if (errno == ENOENT) return Fail(ErrNoCache());
    return Fail(base::Errno("stat", path, errno));
  }
  auto pool = base::sqlite::Pool::OpenReader(path, map_bytes);
  if (!pool) return Fail(base::Wrap("open cache", std::move(pool.error())));
  DB db(*pool, pool->get(), path);
  Result<int64_t> version = UserVersion(**pool, Cancel());
  // Version 0 is a mismatch here too, since a reader does not create or upgrade tables.
  if (!version || *version != kSchemaVersion) {
    (void)db.Close();
    if (!version) return Fail(base::Wrap("open cache", std::move(version.error())));
    return Fail(ErrSchemaMismatch());
  }
  return db;
}

Status DB::Close() const { return pool_->Close(); }

Status DB::Snapshot(const Cancel& c, const std::function<Status(const DB&)>& fn) const {
  Result<base::sqlite::Tx> tx = pool_->BeginRead(c);
  if (!tx) return Fail(std::move(tx.error()));
  // The view points at tx in this stack frame, so fn must not keep it or a copy of it after
  // returning.
  DB view(pool_, &*tx, path_);
  return fn(view);  // the transaction rolls back as it goes out of scope
}

Status DB::Bind(const Cancel& c, const Binding& b) const {
  // Only kind, key and space are passed on; candidates set in b are ignored.
  return PutBinding(c, *q_, {b.kind, b.key, b.space, {}});
}

Result<std::vector<Binding>> DB::Bindings(const Cancel& c) const {
  std::vector<Binding> out;
  Status st = q_->Query(c, "SELECT kind, key, space FROM bindings ORDER BY kind, key", {},
                        [&](const Row& r) {
                          out.push_back({r.Text(0), r.Text(1), r.Text(2), {}});
                        });
  if (!st) return Fail(std::move(st.error()));

  // Grouped by kind and key for the lookup below; the query's order keeps the spaces of each key
  // ascending.
  std::map<std::pair<std::string, std::string>, std::vector<std::string>> claims;
  st = q_->Query(c, "SELECT kind, key, space FROM binding_candidates ORDER BY kind, key, space", {},
                 [&](const Row& r) {
                   claims[{r.Text(0), r.Text(1)}].push_back(r.Text(2));
                 });
  if (!st) {
    // Without the binding_candidates table the bindings are still returned, with their candidates
    // empty.
    if (base::Is(st.error(), base::sqlite::kNoSuchTable)) return out;
    return Fail(std::move(st.error()));
  }
  for (Binding& b : out) {
    auto it = claims.find({b.kind, b.key});
    // One claim is no choice: a key claimed by space a alone keeps an empty list, while one
    // claimed by a and b gets both.
    if (it != claims.end() && it->second.size() >= 2) b.candidates = std::move(it->second);
  }
  return out;
}

Result<std::map<std::string, std::string>> DB::SpaceOrgs(const Cancel& c) const {
  std::map<std::string, std::string> out;
  Status st = q_->Query(c, "SELECT space, org FROM space_orgs", {},
                        [&](const Row& r) { out[r.Text(0)] = r.Text(1); });
  if (!st) {
    // A missing space_orgs table means that no orgs are recorded, not a failure.
    if (base::Is(st.error(), base::sqlite::kNoSuchTable))
      return std::map<std::string, std::string>{};
    return Fail(std::move(st.error()));
  }
  return out;
}

Result<std::vector<SpaceStat>> DB::Stats(const Cancel& c) const {
  std::vector<SpaceStat> out;
  Status st = OneState(c, [&](const DB& view) -> Status {
    // Both reads use view, so the hidden set and the counts come from the same querier.
    auto hidden = view.HiddenSpaces(c);
    if (!hidden) return Fail(std::move(hidden.error()));
    return view.q_->Query(c, "SELECT space, count(*) FROM notes GROUP BY space ORDER BY space", {},
                          [&](const Row& r) {
                            // A hidden space gets no entry at all, not a zero count. The set's
                            // std::less<> allows the lookup by view, without building a string.
                            if (!hidden->contains(r.TextView(0)))
                              out.push_back({r.Text(0), r.Int(1)});
                          });
  });
  if (!st) return Fail(std::move(st.error()));
  return out;
}

Result<std::set<std::string, std::less<>>> DB::HiddenSpaces(const Cancel& c) const {
  // The qualifier is needed: inside the class the plain name would find this method and not the
  // free function.
  auto hidden = cache::HiddenSpaces(c, *q_);
  if (!hidden) return Fail(std::move(hidden.error()));
  std::set<std::string, std::less<>> keys;
  for (const auto& [space, indexed] : *hidden) keys.insert(space);
  return keys;
}

}  // namespace kavro::cache
