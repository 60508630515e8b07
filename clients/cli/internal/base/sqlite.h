// A small owner layer over SQLite: connections with a per-connection cache of prepared
// statements, pools (one writer or up to four readers), write transactions and read snapshots,
// with cancellation through base::Cancel; a writer pool may copy its write-ahead log back into the
// file on a thread of its own.
//
// SQL texts are fixed by the program; outside values always travel as bound "?" parameters.
//
// Lock order: a pool's mutex is never held while a statement runs, so a pool may be used from
// any number of threads. A connection belongs to one thread at a time (the one holding its Lease);
// the checkpoint thread's connection is its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kavro::base::sqlite {

// Kinds of engine errors that callers test: SQLITE_BUSY and SQLITE_LOCKED (the busy time-out
// passed), SQLITE_CONSTRAINT, and a pool that was closed.
inline constexpr Kind kBusy{"database busy"};
inline constexpr Kind kConstraint{"constraint failed"};
inline constexpr Kind kClosed{"database closed"};
// A statement names a table the file does not have (a file of an older schema).
inline constexpr Kind kNoSuchTable{"no such table"};

// How often a statement that finds the file locked by another connection looks again. A job done
// in short write transactions leaves the file free between two of them for only a moment: a
// writer of another process gets in when it looks then, so such a job pauses a few of these.
inline constexpr std::chrono::milliseconds kBusyPoll{1};

// The payload of every engine error: the primary and the extended result code.
struct Code {
  int primary = 0;
  int extended = 0;
};

// A value bound to one "?" parameter: NULL, an integer (bools as 0/1), a float or a text. The
// engine reads a text in place while its statement runs, without a copy of its own.
class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  template <class T, std::enable_if_t<std::is_integral_v<T>, int> = 0>
  Value(T i) : v_(static_cast<int64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  template <class T>
  Value(const std::optional<T>& o) {
    if (o) *this = Value(*o);
  }

  // A text bound where it lies, for texts of megabytes that a copy would double: it must stay
  // unchanged until the call that binds it returns.
  static Value Borrowed(std::string_view text) {
    Value v;
    v.v_ = text;
    return v;
  }

  const std::variant<std::nullptr_t, int64_t, double, std::string, std::string_view>& get() const {
    return v_;
  }

 private:
  std::variant<std::nullptr_t, int64_t, double, std::string, std::string_view> v_{nullptr};
};
using Args = std::vector<Value>;

// One result row; valid only inside the row callback that receives it. Columns count from 0.
class Row {
 public:
  explicit Row(sqlite3_stmt* st) : st_(st) {}
  int Columns() const;
  bool IsNull(int col) const;
  int64_t Int(int col) const;  // 0 for NULL
  double Double(int col) const;
  bool Bool(int col) const;                  // non-zero integer
  std::string Text(int col) const;           // "" for NULL
  std::string_view TextView(int col) const;  // valid until the next row
  std::optional<std::string> OptText(int col) const;
  std::optional<int64_t> OptInt(int col) const;

 private:
  sqlite3_stmt* st_;
};

// What a statement run by Exec changed.
struct ExecResult {
  int64_t changes = 0;
  int64_t last_insert_id = 0;
};

class Conn;

// A prepared statement lent from its connection's cache. Destroying it resets the statement and
// clears its bindings (or finalizes it when it was not cached).
class Stmt {
 public:
  Stmt(Stmt&& o) noexcept;
  Stmt& operator=(Stmt&&) = delete;
  ~Stmt();

  // Binds args to parameters 1..n; fails when the count differs from the statement's.
  Status Bind(const Args& args);
  // Advances to the next row: true when a row is ready, false when the statement is done.
  Result<bool> Step();
  Row row() const { return Row(st_); }

 private:
  friend class Conn;
  struct Entry;
  Stmt(Conn* conn, sqlite3_stmt* st, Entry* entry) : conn_(conn), st_(st), entry_(entry) {}
  Conn* conn_;
  sqlite3_stmt* st_;
  Entry* entry_;  // the cache entry it came from, nullptr for a one-off statement
};

// Something statements run on: a connection, a pool (which lends a connection per call) or a
// transaction. Every call takes the token that may stop it; a stopped statement fails with the
// token's error ("canceled" or "timed out").
class Querier {
 public:
  virtual ~Querier() = default;

  // Runs one statement to its end (rows it yields are skipped).
  Result<ExecResult> Exec(const Cancel& c, std::string_view sql, const Args& args = {});

  // Runs a query and calls each(row) for every row; `each` returns void or Status, and an error
  // it returns ends the query and is returned.
  template <class F>
  Status Query(const Cancel& c, std::string_view sql, const Args& args, F&& each);

  // Reads the first row only: calls fill(row) and returns true, or returns false when the query
  // yields no row.
  Result<bool> QueryRow(const Cancel& c, std::string_view sql, const Args& args,
                        const std::function<void(const Row&)>& fill);

  // Runs fn on one connection with the token watching its statements.
  virtual Status WithConn(const Cancel& c, const std::function<Status(Conn&)>& fn) = 0;

 private:
  Status QueryRows(const Cancel& c, std::string_view sql, const Args& args,
                   const std::function<Status(const Row&)>& each);
};

// How a connection opens its file.
enum class Mode {
  kReadWriteCreate,  // URI mode "rwc"
  kReadWrite,        // URI mode "rw": the file must exist
  kMemory,           // a private database in memory; the path is not used
};

struct Options {
  std::string path;
  Mode mode = Mode::kReadWriteCreate;
  std::vector<std::string> pragmas;  // each run as "PRAGMA " + text, in this order
  int max_conns = 1;
  // Whether a thread of the pool's own copies the write-ahead log back into the file once a
  // commit leaves 1000 pages or more in it, instead of the committing connection: the commit
  // returns without waiting for the copy. From 16384 pages on, a log that a reader kept from
  // being copied whole is also cut (TruncateLog) as soon as no reader holds it.
  bool checkpoint_apart = false;
  // Tests: called on the waiting thread each time a statement of a connection first finds the
  // file locked by another connection, before it waits for the lock.
  std::function<void()> on_wait;
};

// The writer settings: "rwc", busy_timeout(5000), journal_mode(WAL), foreign_keys(1),
// secure_delete(1), one connection.
Options WriterOptions(std::string path);
// The reader settings: "rw", busy_timeout(1000), query_only(1), up to four connections; with
// map_bytes, also mmap_size(map_bytes): reads of the file's first map_bytes use the system's file
// cache in place instead of copying every page they read.
Options ReaderOptions(std::string path, int64_t map_bytes = 0);

// URI returns the SQLite URI filename of path: "file://" + the path escaped as a URL path (a "/"
// put in front when it has none) + "?mode=" and the mode.
std::string URI(std::string_view path, Mode mode);

// A file's waiting mark: a connection that finds the file locked by another connection holds a
// shared lock on the mark's first byte (an open file description lock on <path>-wait) while it
// waits, so that one that holds the file for long can learn that someone, in this process or in
// another, waits for it (Pool::Wanted). Without a mark file nothing is marked.
class WaitMark {
 public:
  // The mark of the file at db_path (absolute; none when empty).
  explicit WaitMark(std::string db_path);
  ~WaitMark();
  WaitMark(const WaitMark&) = delete;
  WaitMark& operator=(const WaitMark&) = delete;

  void Raise();
  void Lower();
  // Whether a mark of the file other than this one is raised.
  bool Raised();

 private:
  bool Opened();

  const std::string path_;
  int fd_ = -1;
  bool raised_ = false;
};

class Conn final : public Querier {
 public:
  // Opens the file (a relative path from the working folder) as a URI filename and runs the
  // pragmas. A statement that finds the file locked waits for it until its token's deadline, or,
  // for a token without one, for the busy time-out set by a pragma; a token that ends stops the
  // wait as well as a running statement. Its waits raise the file's mark (WaitMark) unless
  // `marked` is false: for a connection that only waits for the writer to end, which the writer
  // need not end early for.
  static Result<std::unique_ptr<Conn>> Open(const std::string& path, Mode mode,
                                            const std::vector<std::string>& pragmas,
                                            bool marked = true);
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Prepares sql, or lends the cached statement of the same text. Fails on a text with more than
  // one statement.
  Result<Stmt> Prepare(std::string_view sql);

  Status WithConn(const Cancel& c, const std::function<Status(Conn&)>& fn) override;

  // True while a transaction is open on the connection.
  bool InTransaction() const;
  sqlite3* handle() { return db_; }

 private:
  friend class Stmt;
  friend class Pool;
  Conn(sqlite3* db, std::string path);
  Error EngineError(int rc) const;
  Status RunPragmas(const std::vector<std::string>& pragmas);
  static int OnProgress(void* self);
  static int OnBusy(void* self, int count);
  void Release(Stmt& st);

  sqlite3* db_;
  int busy_timeout_ms_ = 0;
  Clock::time_point wait_began_;    // when the running statement first found the file locked
  std::function<void()> on_wait_;   // Options::on_wait
  const Cancel* active_ = nullptr;  // the token of the statements now running
  WaitMark mark_;                   // the file's, raised while a statement waits for it
  std::unordered_map<std::string, std::unique_ptr<Stmt::Entry>> stmts_;
};

class Pool;
class Checkpointer;

// A connection lent by a pool to the holding thread; it goes back to the pool on destruction,
// with any transaction left open rolled back.
class Lease {
 public:
  Lease(Lease&& o) noexcept = default;
  Lease& operator=(Lease&& o) noexcept;
  ~Lease();
  explicit operator bool() const { return conn_ != nullptr; }
  Conn& conn() { return *conn_; }
  Conn* operator->() { return conn_.get(); }

 private:
  friend class Pool;
  friend class Tx;
  Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn)
      : pool_(std::move(pool)), conn_(std::move(conn)) {}
  void Return();
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Conn> conn_;
};

// A transaction on one leased connection. A write transaction begins with BEGIN IMMEDIATE and
// ends with Commit; a read snapshot begins with BEGIN and one read, so its view of the file is
// fixed from its start. Destroying an uncommitted transaction rolls it back (also when an
// exception passes).
class Tx final : public Querier {
 public:
  Tx(Tx&&) noexcept = default;
  Tx& operator=(Tx&&) = delete;
  ~Tx() override;

  // Commits; fails with the token's error (and rolls back) when the beginning token has ended.
  // Either way the connection goes back to its pool.
  Status Commit();
  // Rolls back and gives the connection back; a second call does nothing.
  Status Rollback();

  // Statements run on the transaction's connection.
  Status WithConn(const Cancel& c, const std::function<Status(Conn&)>& fn) override;
  Conn& conn() { return lease_.conn(); }

 private:
  friend class Pool;
  Tx(Lease lease, Cancel c) : lease_(std::move(lease)), cancel_(std::move(c)) {}
  Lease lease_;
  Cancel cancel_;
  bool open_ = true;
};

// A set of connections to one file with the same settings, opened as needed up to max_conns.
// Calls from many threads are fine; a single-connection pool refuses to lend its connection a
// second time to the thread that already holds it (that would wait forever).
class Pool final : public Querier, public std::enable_shared_from_this<Pool> {
 public:
  // Opens the first connection at once, so that a file that cannot be opened fails here.
  static Result<std::shared_ptr<Pool>> Open(Options opts);
  static Result<std::shared_ptr<Pool>> OpenWriter(std::string path);
  static Result<std::shared_ptr<Pool>> OpenReader(std::string path, int64_t map_bytes = 0);
  ~Pool() override;

  // Lends a connection, waiting for a free one until the token ends; those who wait are served in
  // the order they asked.
  Result<Lease> Acquire(const Cancel& c);

  // A write transaction (BEGIN IMMEDIATE).
  Result<Tx> Begin(const Cancel& c);
  // A read snapshot (BEGIN, then one read so that the snapshot starts now).
  Result<Tx> BeginRead(const Cancel& c);

  // Runs fn(Tx&) in a write transaction and commits when it returns success; an error or an
  // exception rolls back.
  template <class F>
  Status Write(const Cancel& c, F&& fn);
  // Runs fn(Tx&) in a read snapshot, then rolls it back; returns fn's result.
  template <class F>
  Status Read(const Cancel& c, F&& fn);

  Status WithConn(const Cancel& c, const std::function<Status(Conn&)>& fn) override;

  // Whether another caller waits for a connection of this pool, or a connection of this process or
  // another waits for the file (WaitMark): for a job that holds the only writer connection across
  // many statements, to end its transaction early.
  bool Wanted();

  // Gives back the page cache memory of the idle connections: for the end of work that read or
  // wrote far more than the next request will. A connection lent out keeps its own.
  void ReleaseMemory();

  // Copies the write-ahead log back into the file and cuts the log file to nothing, as far as the
  // other connections let it within the busy time-out; nothing is reported. With
  // Options::checkpoint_apart the pool's thread does it, and the call returns at once; that
  // thread holds back no writer while it waits for readers to let go of the log.
  void TruncateLog(const Cancel& c);

  // Closes the idle connections and refuses further use; connections still lent are closed when
  // they come back. Returns the close errors.
  Status Close();
  const std::string& path() const { return opts_.path; }

 private:
  friend class Lease;
  explicit Pool(Options opts);
  void Put(std::unique_ptr<Conn> conn);
  Result<std::unique_ptr<Conn>> OpenConn();
  // The commit hook of the pool's connections with Options::checkpoint_apart.
  static int OnCommit(void* self, sqlite3* db, const char* name, int pages);

  const Options opts_;
  const std::unique_ptr<Checkpointer> checkpointer_;  // with checkpoint_apart
  std::mutex mu_;                                     // guards the fields below
  std::condition_variable freed_;
  std::vector<std::unique_ptr<Conn>> idle_;
  // The callers of Acquire not served yet, by the order they asked in.
  std::deque<uint64_t> waiting_;
  uint64_t next_ticket_ = 0;
  int open_ = 0;  // connections opened and not yet closed, idle or lent
  bool closed_ = false;
  std::thread::id holder_;  // the thread holding the connection of a one-connection pool
  WaitMark mark_;           // the file's, looked at by Wanted
};

// Runs "PRAGMA wal_checkpoint(TRUNCATE)" on q until an attempt reports that no other connection
// held the log (its first column, busy, is 0): up to 100 attempts, 50 ms apart, ending early when
// the token ends. Returns whether the log was cut.
bool CutLog(Querier& q, const Cancel& c);

template <class F>
Status Querier::Query(const Cancel& c, std::string_view sql, const Args& args, F&& each) {
  return QueryRows(c, sql, args, [&each](const Row& r) -> Status {
    if constexpr (std::is_void_v<std::invoke_result_t<F&, const Row&>>) {
      each(r);
      return {};
    } else {
      return each(r);
    }
  });
}

template <class F>
Status Pool::Write(const Cancel& c, F&& fn) {
  Result<Tx> tx = Begin(c);
  if (!tx) return Fail(std::move(tx.error()));
  if (Status st = fn(*tx); !st) return st;
  return tx->Commit();
}

template <class F>
Status Pool::Read(const Cancel& c, F&& fn) {
  Result<Tx> tx = BeginRead(c);
  if (!tx) return Fail(std::move(tx.error()));
  return fn(*tx);
}

}  // namespace kavro::base::sqlite
