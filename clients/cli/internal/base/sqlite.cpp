#include "base/sqlite.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <utility>

#include "base/defer.h"
#include "base/path.h"
#include "base/thread.h"

namespace kavro::base::sqlite {

struct Stmt::Entry {
  sqlite3_stmt* st = nullptr;
  bool lent = false;
};

namespace {

// Statements kept per connection; texts beyond this are prepared for one use only.
constexpr size_t kMaxCached = 256;
// Virtual-machine steps between two looks at the token.
constexpr int kProgressSteps = 1000;
// The size of the write-ahead log, in pages, from which a commit has it copied back into the file
// (the engine's own default).
constexpr int kCheckpointPages = 1000;
// The size of the write-ahead log, in pages, from which the copy back into the file that a reader
// kept from copying it all also has the log cut: readers that come and go keep the engine from
// writing it again from its start, and it grows for as long as writes go on; cut in time, it never
// takes the writer for long to cut (a cut of a log of gigabytes held every writer for seconds). A
// log copied whole is written again from its start by the next commit: cutting it would only cost
// the writes that follow.
constexpr int kCutLogPages = 16384;
constexpr std::string_view kTruncateLog = "PRAGMA wal_checkpoint(TRUNCATE)";

// A token that never ends, for the statements that must not be cut short (COMMIT, ROLLBACK and
// the settings of a new connection).
const Cancel& Never() {
  static const Cancel never;
  return never;
}

const Kind* KindOf(int primary) {
  switch (primary) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return &kBusy;
    case SQLITE_CONSTRAINT:
      return &kConstraint;
    default:
      return nullptr;
  }
}

Error CodeError(std::string message, int rc, int extended) {
  Error e(std::move(message));
  e.kind = KindOf(rc & 0xff);
  e.payload = Code{rc & 0xff, extended};
  return e;
}

bool IsBlank(const char* p, const char* end) {
  return std::all_of(p, end, [](char ch) { return ch == ' ' || (ch >= '\t' && ch <= '\r'); });
}

}  // namespace

// ---- Row

int Row::Columns() const { return sqlite3_column_count(st_); }
bool Row::IsNull(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }
int64_t Row::Int(int col) const { return sqlite3_column_int64(st_, col); }
double Row::Double(int col) const { return sqlite3_column_double(st_, col); }
bool Row::Bool(int col) const { return sqlite3_column_int64(st_, col) != 0; }

std::string_view Row::TextView(int col) const {
  const unsigned char* p = sqlite3_column_text(st_, col);
  if (!p) return {};
  return {reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(st_, col))};
}

std::string Row::Text(int col) const { return std::string(TextView(col)); }

std::optional<std::string> Row::OptText(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Text(col);
}

std::optional<int64_t> Row::OptInt(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Int(col);
}

// ---- Stmt

Stmt::Stmt(Stmt&& o) noexcept : conn_(o.conn_), st_(o.st_), entry_(o.entry_) {
  o.st_ = nullptr;
  o.entry_ = nullptr;
}

Stmt::~Stmt() {
  if (st_) conn_->Release(*this);
}

Status Stmt::Bind(const Args& args) {
  int want = sqlite3_bind_parameter_count(st_);
  if (want != static_cast<int>(args.size())) {
    return Fail("sqlite: statement takes " + std::to_string(want) + " arguments, got " +
                std::to_string(args.size()));
  }
  for (int i = 0; i < want; ++i) {
    const auto& v = args[i].get();
    int rc = SQLITE_OK;
    if (const auto* n = std::get_if<int64_t>(&v)) {
      rc = sqlite3_bind_int64(st_, i + 1, *n);
    } else if (const auto* d = std::get_if<double>(&v)) {
      rc = sqlite3_bind_double(st_, i + 1, *d);
    } else if (const auto* s = std::get_if<std::string>(&v)) {
      // The arguments outlive the statement's run, and Release clears the bindings before the
      // call that bound them returns: the engine needs no copy.
      rc = sqlite3_bind_text64(st_, i + 1, s->data(), s->size(), SQLITE_STATIC, SQLITE_UTF8);
    } else if (const auto* view = std::get_if<std::string_view>(&v)) {
      rc = sqlite3_bind_text64(st_, i + 1, view->data(), view->size(), SQLITE_STATIC, SQLITE_UTF8);
    } else {
      rc = sqlite3_bind_null(st_, i + 1);
    }
    if (rc != SQLITE_OK) return Fail(conn_->EngineError(rc));
  }
  return {};
}

Result<bool> Stmt::Step() {
  const Cancel* token = conn_->active_;
  // A statement not yet started checks the token once; a running one is watched by the
  // progress and busy handlers.
  if (token && !sqlite3_stmt_busy(st_)) {
    if (auto e = token->Err()) return Fail(std::move(*e));
  }
  int rc = sqlite3_step(st_);
  // Whatever waited for the file got it, or gave up.
  conn_->mark_.Lower();
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  int primary = rc & 0xff;
  if (token &&
      (primary == SQLITE_INTERRUPT || primary == SQLITE_BUSY || primary == SQLITE_LOCKED)) {
    if (auto e = token->Err()) return Fail(std::move(*e));
  }
  return Fail(conn_->EngineError(rc));
}

// ---- Conn

Conn::Conn(sqlite3* db, std::string path) : db_(db), mark_(std::move(path)) {}

Conn::~Conn() {
  for (auto& [sql, entry] : stmts_) sqlite3_finalize(entry->st);
  sqlite3_close_v2(db_);
}

Error Conn::EngineError(int rc) const {
  return CodeError(sqlite3_errmsg(db_), rc, sqlite3_extended_errcode(db_));
}

Result<std::unique_ptr<Conn>> Conn::Open(const std::string& path, Mode mode,
                                         const std::vector<std::string>& pragmas, bool marked) {
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  if (mode != Mode::kReadWrite) flags |= SQLITE_OPEN_CREATE;
  std::string uri = "file::memory:";
  std::string abs_path;
  if (mode != Mode::kMemory) {
    // A URI filename is always absolute: a relative path must name the file in the working
    // folder, not at the root.
    Result<std::string> abs = path::Abs(path);
    if (!abs) return Fail(Wrap("open " + path, std::move(abs.error())));
    abs_path = std::move(*abs);
    uri = URI(abs_path, mode);
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(uri.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    int extended = db ? sqlite3_extended_errcode(db) : rc;
    sqlite3_close_v2(db);
    return Fail(CodeError("open " + path + ": " + msg, rc, extended));
  }
  sqlite3_extended_result_codes(db, 1);
  std::unique_ptr<Conn> conn(new Conn(db, marked ? std::move(abs_path) : std::string()));
  sqlite3_progress_handler(db, kProgressSteps, &Conn::OnProgress, conn.get());
  if (Status st = conn->RunPragmas(pragmas); !st) {
    return Fail(Wrap("open " + path, std::move(st.error())));
  }
  return conn;
}

Status Conn::RunPragmas(const std::vector<std::string>& pragmas) {
  for (const std::string& p : pragmas) {
    if (auto r = Exec(Never(), "PRAGMA " + p); !r) return Fail(std::move(r.error()));
  }
  // The busy wait becomes ours so that a token can end it; it keeps the time-out just set.
  auto timeout = QueryRow(Never(), "PRAGMA busy_timeout", {},
                          [this](const Row& r) { busy_timeout_ms_ = static_cast<int>(r.Int(0)); });
  if (!timeout) return Fail(std::move(timeout.error()));
  sqlite3_busy_handler(db_, &Conn::OnBusy, this);
  return {};
}

int Conn::OnProgress(void* self) {
  const Cancel* token = static_cast<Conn*>(self)->active_;
  return token && token->Done() ? 1 : 0;
}

int Conn::OnBusy(void* self, int count) {
  Conn* conn = static_cast<Conn*>(self);
  const Clock::time_point now = Clock::now();
  if (count == 0) {
    conn->wait_began_ = now;
    conn->mark_.Raise();
    if (conn->on_wait_) conn->on_wait_();
  }
  const Cancel* token = conn->active_;
  // A statement whose token has a deadline waits for the lock until then: the call's own time-out
  // bounds the wait, which the connection's busy time-out would cut short.
  std::optional<Clock::time_point> until = token ? token->Deadline() : std::nullopt;
  if (!until) until = conn->wait_began_ + std::chrono::milliseconds(conn->busy_timeout_ms_);
  if (now >= *until) return 0;
  const Clock::duration d = std::min<Clock::duration>(kBusyPoll, *until - now);
  if (token) return token->SleepFor(d) ? 1 : 0;
  std::this_thread::sleep_for(d);
  return 1;
}

Result<Stmt> Conn::Prepare(std::string_view sql) {
  std::string key(sql);
  auto it = stmts_.find(key);
  if (it != stmts_.end() && !it->second->lent) {
    it->second->lent = true;
    return Stmt(this, it->second->st, it->second.get());
  }
  sqlite3_stmt* st = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &st, &tail);
  if (rc != SQLITE_OK) {
    Error e = EngineError(rc);
    // The engine tells a missing table from other faults of a statement only in its text.
    if (rc == SQLITE_ERROR && e.message.starts_with("no such table")) e.kind = &kNoSuchTable;
    return Fail(std::move(e));
  }
  if (!st) return Fail("sqlite: empty statement");
  const char* end = sql.data() + sql.size();
  if (tail && !IsBlank(tail, end)) {
    // Only comments may follow the statement.
    sqlite3_stmt* more = nullptr;
    int rc2 = sqlite3_prepare_v2(db_, tail, static_cast<int>(end - tail), &more, nullptr);
    sqlite3_finalize(more);
    if (rc2 != SQLITE_OK || more) {
      sqlite3_finalize(st);
      return Fail("sqlite: more than one statement in one text");
    }
  }
  if (it != stmts_.end()) return Stmt(this, st, nullptr);  // the cached one is in use
  if (stmts_.size() >= kMaxCached) {
    for (auto i = stmts_.begin(); i != stmts_.end();) {
      if (i->second->lent) {
        ++i;
        continue;
      }
      sqlite3_finalize(i->second->st);
      i = stmts_.erase(i);
    }
  }
  auto entry = std::make_unique<Stmt::Entry>();
  entry->st = st;
  entry->lent = true;
  Stmt::Entry* e = entry.get();
  stmts_.emplace(std::move(key), std::move(entry));
  return Stmt(this, st, e);
}

void Conn::Release(Stmt& st) {
  sqlite3_reset(st.st_);
  sqlite3_clear_bindings(st.st_);
  if (st.entry_) {
    st.entry_->lent = false;
  } else {
    sqlite3_finalize(st.st_);
  }
  st.st_ = nullptr;
  st.entry_ = nullptr;
}

Status Conn::WithConn(const Cancel& c, const std::function<Status(Conn&)>& fn) {
  if (auto e = c.Err()) return Fail(std::move(*e));
  const Cancel* prev = active_;
  active_ = &c;
  struct Restore {
    Conn* conn;
    const Cancel* prev;
    ~Restore() { conn->active_ = prev; }
  } restore{this, prev};
  return fn(*this);
}

bool Conn::InTransaction() const { return sqlite3_get_autocommit(db_) == 0; }

// ---- Querier

Result<ExecResult> Querier::Exec(const Cancel& c, std::string_view sql, const Args& args) {
  ExecResult out;
  Status st = WithConn(c, [&](Conn& conn) -> Status {
    Result<Stmt> stmt = conn.Prepare(sql);
    if (!stmt) return Fail(std::move(stmt.error()));
    if (Status b = stmt->Bind(args); !b) return b;
    for (;;) {
      Result<bool> more = stmt->Step();
      if (!more) return Fail(std::move(more.error()));
      if (!*more) break;
    }
    out.changes = sqlite3_changes64(conn.handle());
    out.last_insert_id = sqlite3_last_insert_rowid(conn.handle());
    return {};
  });
  if (!st) return Fail(std::move(st.error()));
  return out;
}

Status Querier::QueryRows(const Cancel& c, std::string_view sql, const Args& args,
                          const std::function<Status(const Row&)>& each) {
  return WithConn(c, [&](Conn& conn) -> Status {
    Result<Stmt> stmt = conn.Prepare(sql);
    if (!stmt) return Fail(std::move(stmt.error()));
    if (Status b = stmt->Bind(args); !b) return b;
    for (;;) {
      Result<bool> more = stmt->Step();
      if (!more) return Fail(std::move(more.error()));
      if (!*more) return {};
      if (Status s = each(stmt->row()); !s) return s;
    }
  });
}

Result<bool> Querier::QueryRow(const Cancel& c, std::string_view sql, const Args& args,
                               const std::function<void(const Row&)>& fill) {
  bool found = false;
  Status st = WithConn(c, [&](Conn& conn) -> Status {
    Result<Stmt> stmt = conn.Prepare(sql);
    if (!stmt) return Fail(std::move(stmt.error()));
    if (Status b = stmt->Bind(args); !b) return b;
    Result<bool> row = stmt->Step();
    if (!row) return Fail(std::move(row.error()));
    if (*row) {
      found = true;
      fill(stmt->row());
    }
    return {};
  });
  if (!st) return Fail(std::move(st.error()));
  return found;
}

// ---- Options

Options WriterOptions(std::string path) {
  Options o;
  o.path = std::move(path);
  o.mode = Mode::kReadWriteCreate;
  o.pragmas = {"busy_timeout(5000)", "journal_mode(WAL)", "foreign_keys(1)", "secure_delete(1)"};
  o.max_conns = 1;
  return o;
}

Options ReaderOptions(std::string path, int64_t map_bytes) {
  Options o;
  o.path = std::move(path);
  o.mode = Mode::kReadWrite;
  o.pragmas = {"busy_timeout(1000)", "query_only(1)"};
  if (map_bytes > 0) o.pragmas.push_back("mmap_size(" + std::to_string(map_bytes) + ")");
  o.max_conns = 4;
  return o;
}

std::string URI(std::string_view path, Mode mode) {
  std::string out = "file://";
  if (path.empty() || path.front() != '/') out += '/';
  for (unsigned char ch : path) {
    bool keep =
        (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
        std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(ch)) != std::string_view::npos;
    if (keep) {
      out += static_cast<char>(ch);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", ch);
      out += buf;
    }
  }
  out += mode == Mode::kReadWriteCreate ? "?mode=rwc" : "?mode=rw";
  return out;
}

// ---- Lease

Lease& Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    Return();
    pool_ = std::move(o.pool_);
    conn_ = std::move(o.conn_);
  }
  return *this;
}

Lease::~Lease() { Return(); }

void Lease::Return() {
  if (!conn_) return;
  // A transaction left open by a failed caller must not reach the next borrower.
  if (conn_->InTransaction()) sqlite3_exec(conn_->handle(), "ROLLBACK", nullptr, nullptr, nullptr);
  pool_->Put(std::move(conn_));
  pool_.reset();
}

// ---- Tx

Tx::~Tx() {
  if (lease_ && open_) (void)Rollback();
}

Status Tx::Commit() {
  if (!open_) return Fail("sqlite: transaction has already ended");
  if (auto e = cancel_.Err()) {
    (void)Rollback();
    return Fail(std::move(*e));
  }
  auto r = lease_.conn().Exec(Never(), "COMMIT");
  if (!r) {
    (void)Rollback();
    return Fail(std::move(r.error()));
  }
  open_ = false;
  lease_.Return();
  return {};
}

Status Tx::Rollback() {
  if (!open_) return {};
  open_ = false;
  Status st;
  if (lease_.conn().InTransaction()) {  // else the engine already rolled it back
    if (auto r = lease_.conn().Exec(Never(), "ROLLBACK"); !r) st = Fail(std::move(r.error()));
  }
  lease_.Return();
  return st;
}

Status Tx::WithConn(const Cancel& c, const std::function<Status(Conn&)>& fn) {
  if (!open_) return Fail("sqlite: transaction has already ended");
  return lease_.conn().WithConn(c, fn);
}

// ---- WaitMark

WaitMark::WaitMark(std::string db_path)
    : path_(db_path.empty() ? std::string() : std::move(db_path) + "-wait") {}

WaitMark::~WaitMark() {
  if (fd_ >= 0) ::close(fd_);
}

bool WaitMark::Opened() {
  if (fd_ < 0 && !path_.empty()) fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  return fd_ >= 0;
}

void WaitMark::Raise() {
  if (raised_ || !Opened()) return;
  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_len = 1;
  raised_ = ::fcntl(fd_, F_OFD_SETLK, &lock) == 0;
}

void WaitMark::Lower() {
  if (!raised_) return;
  struct flock lock {};
  lock.l_type = F_UNLCK;
  lock.l_whence = SEEK_SET;
  lock.l_len = 1;
  (void)::fcntl(fd_, F_OFD_SETLK, &lock);
  raised_ = false;
}

bool WaitMark::Raised() {
  if (!Opened()) return false;
  // Any shared lock of another open description would keep out an exclusive one.
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_len = 1;
  return ::fcntl(fd_, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

// ---- Checkpointer

// Copies the write-ahead log of a file back into the file whenever asked, on a thread of its own
// and through a connection of its own that waits for no lock, so that it never holds back a writer
// while readers finish. The thread starts at the first request, or at the first one after which
// a thread could be made; Stop (or the destructor) ends it after the copy in progress.
class Checkpointer {
 public:
  explicit Checkpointer(std::string path) : path_(std::move(path)) {}
  ~Checkpointer() { Stop(); }
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // Asks for a copy, followed by cutting the log file when `truncate`. False when the thread
  // cannot do it: the caller copies on its own connection. A system out of threads passes, so
  // the next request tries again.
  bool Request(bool truncate) {
    std::lock_guard<std::mutex> lock(mu_);
    if (broken_ || stopping_) return false;
    if (!thread_.Joinable()) {
      auto started = Thread::Start({.name = "db-checkpoint"}, [this] { Run(); });
      if (!started) return false;
      thread_ = std::move(*started);
    }
    wanted_ = true;
    truncate_ = truncate_ || truncate;
    wake_.notify_one();
    return true;
  }

  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    stop_.Stop();  // ends a wait for the other connections
    wake_.notify_one();
    thread_.Join();
  }

 private:
  void Run() {
    auto conn = Conn::Open(path_, Mode::kReadWrite, {});
    // A connection finds the file's log at its first read; until then a checkpoint does nothing.
    if (conn) {
      auto read =
          (*conn)->QueryRow(stop_, "SELECT count(*) FROM sqlite_schema", {}, [](const Row&) {});
      if (!read) conn = Fail(std::move(read.error()));
    }
    std::unique_lock<std::mutex> lock(mu_);
    if (!conn) {
      broken_ = true;  // the next request copies on its own connection
      return;
    }
    for (;;) {
      wake_.wait(lock, [this] { return wanted_ || stopping_; });
      if (stopping_) return;
      wanted_ = false;
      const bool truncate = std::exchange(truncate_, false);
      lock.unlock();
      // A passive copy waits for no one and holds back no writer.
      int log = 0, copied = 0;
      sqlite3_wal_checkpoint_v2((*conn)->handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &log,
                                &copied);
      // Each attempt to cut the log waits for no one and holds the write lock only for the
      // little the passive copy left.
      if (truncate || (log >= kCutLogPages && copied < log)) (void)CutLog(**conn, stop_);
      lock.lock();
    }
  }

  const std::string path_;
  const Cancel stop_;
  std::mutex mu_;  // guards the fields below
  std::condition_variable wake_;
  bool wanted_ = false;
  bool truncate_ = false;
  bool stopping_ = false;
  bool broken_ = false;
  Thread thread_;
};

bool CutLog(Querier& q, const Cancel& c) {
  using namespace std::chrono_literals;
  for (int attempt = 0; attempt < 100; ++attempt) {
    bool busy = true;
    auto ran = q.QueryRow(c, kTruncateLog, {}, [&](const Row& row) { busy = row.Int(0) != 0; });
    if (ran && *ran && !busy) return true;
    if (!c.SleepFor(50ms)) return false;
  }
  return false;
}

// ---- Pool

Pool::Pool(Options opts)
    : opts_(std::move(opts)),
      checkpointer_(opts_.checkpoint_apart ? std::make_unique<Checkpointer>(opts_.path) : nullptr),
      mark_(opts_.mode == Mode::kMemory ? std::string() : path::Abs(opts_.path).value_or("")) {}

Result<std::unique_ptr<Conn>> Pool::OpenConn() {
  auto conn = Conn::Open(opts_.path, opts_.mode, opts_.pragmas);
  if (conn) (*conn)->on_wait_ = opts_.on_wait;
  if (conn && checkpointer_) sqlite3_wal_hook((*conn)->db_, &Pool::OnCommit, this);
  return conn;
}

int Pool::OnCommit(void* self, sqlite3* db, const char* name, int pages) {
  if (pages >= kCheckpointPages && !static_cast<Pool*>(self)->checkpointer_->Request(false)) {
    sqlite3_wal_checkpoint(db, name);
  }
  return SQLITE_OK;
}

Result<std::shared_ptr<Pool>> Pool::Open(Options opts) {
  std::shared_ptr<Pool> pool(new Pool(std::move(opts)));
  auto conn = pool->OpenConn();
  if (!conn) return Fail(std::move(conn.error()));
  pool->idle_.push_back(std::move(*conn));
  pool->open_ = 1;
  return pool;
}

Result<std::shared_ptr<Pool>> Pool::OpenWriter(std::string path) {
  return Open(WriterOptions(std::move(path)));
}

Result<std::shared_ptr<Pool>> Pool::OpenReader(std::string path, int64_t map_bytes) {
  return Open(ReaderOptions(std::move(path), map_bytes));
}

Pool::~Pool() = default;

Result<Lease> Pool::Acquire(const Cancel& c) {
  std::unique_lock<std::mutex> lock(mu_);
  // Callers are served in the order they asked: one that gives its connection back and asks again
  // at once, as a long job done in short transactions does, goes behind those already waiting.
  const uint64_t ticket = next_ticket_++;
  waiting_.push_back(ticket);
  bool queued = true;
  const auto leave = [&] {
    if (!std::exchange(queued, false)) return;
    waiting_.erase(std::find(waiting_.begin(), waiting_.end(), ticket));
    freed_.notify_all();  // the next in line may be served now
  };
  const Defer left(leave);  // runs with the lock held: it is released only to open a connection
  const auto served = [&] {
    return waiting_.front() == ticket && (!idle_.empty() || open_ < opts_.max_conns);
  };
  std::unique_ptr<Conn> conn;
  for (;;) {
    if (closed_) return Fail(kClosed, "sqlite: database is closed");
    if (served() && !idle_.empty()) {
      conn = std::move(idle_.back());
      idle_.pop_back();
      break;
    }
    if (served()) {
      ++open_;
      leave();
      lock.unlock();
      auto opened = OpenConn();
      lock.lock();
      if (!opened) {
        --open_;
        freed_.notify_all();
        return Fail(std::move(opened.error()));
      }
      conn = std::move(*opened);
      break;
    }
    if (opts_.max_conns == 1 && holder_ == std::this_thread::get_id()) {
      return Fail("sqlite: this thread already holds the only connection to " + opts_.path);
    }
    if (auto e = c.Err()) return Fail(std::move(*e));
    c.WaitUntil(lock, freed_, Clock::now() + std::chrono::hours(1),
                [&] { return closed_ || served(); });
  }
  if (opts_.max_conns == 1) holder_ = std::this_thread::get_id();
  return Lease(shared_from_this(), std::move(conn));
}

void Pool::Put(std::unique_ptr<Conn> conn) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (opts_.max_conns == 1) holder_ = std::thread::id();
    if (!closed_) {
      idle_.push_back(std::move(conn));
    } else {
      --open_;
    }
  }
  freed_.notify_all();  // the first in line takes it
  conn.reset();         // closed outside the lock when the pool is closed
}

Result<Tx> Pool::Begin(const Cancel& c) {
  Result<Lease> lease = Acquire(c);
  if (!lease) return Fail(std::move(lease.error()));
  if (auto r = lease->conn().Exec(c, "BEGIN IMMEDIATE"); !r) return Fail(std::move(r.error()));
  return Tx(std::move(*lease), c);
}

Result<Tx> Pool::BeginRead(const Cancel& c) {
  Result<Lease> lease = Acquire(c);
  if (!lease) return Fail(std::move(lease.error()));
  if (auto r = lease->conn().Exec(c, "BEGIN"); !r) return Fail(std::move(r.error()));
  Tx tx(std::move(*lease), c);
  // The engine takes its snapshot at the first read, not at BEGIN.
  if (auto r = tx.QueryRow(c, "SELECT count(*) FROM sqlite_schema", {}, [](const Row&) {}); !r) {
    return Fail(std::move(r.error()));
  }
  return tx;
}

Status Pool::WithConn(const Cancel& c, const std::function<Status(Conn&)>& fn) {
  Result<Lease> lease = Acquire(c);
  if (!lease) return Fail(std::move(lease.error()));
  return lease->conn().WithConn(c, fn);
}

bool Pool::Wanted() {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!waiting_.empty()) return true;
  }
  return mark_.Raised();
}

void Pool::ReleaseMemory() {
  std::lock_guard<std::mutex> g(mu_);
  for (const auto& conn : idle_) sqlite3_db_release_memory(conn->db_);
}

void Pool::TruncateLog(const Cancel& c) {
  if (checkpointer_ && checkpointer_->Request(true)) return;
  (void)QueryRow(c, kTruncateLog, {}, [](const Row&) {});
}

Status Pool::Close() {
  // Before the connections close, so that the last one to close finds the log its own.
  if (checkpointer_) checkpointer_->Stop();
  std::vector<std::unique_ptr<Conn>> idle;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (closed_) return {};
    closed_ = true;
    idle.swap(idle_);
    open_ -= static_cast<int>(idle.size());
  }
  freed_.notify_all();
  std::vector<Error> errors;
  for (auto& conn : idle) {
    for (auto& [sql, entry] : conn->stmts_) sqlite3_finalize(entry->st);
    conn->stmts_.clear();
    int rc = sqlite3_close(conn->db_);
    if (rc != SQLITE_OK) {
      errors.push_back(conn->EngineError(rc));
      sqlite3_close_v2(conn->db_);
    }
    conn->db_ = nullptr;
  }
  if (errors.empty()) return {};
  return Fail(Join(std::move(errors)));
}

}  // namespace kavro::base::sqlite
