/*
 * Exercises the pools, connections, statements and transactions of base/sqlite against a real
 * SQLite engine. Apart from the URI table, each test works in a temporary folder of its own, so no
 * test sees another's database. MustWriter opens the writer's pool, and Count and TextOf read one
 * value back through it; Count also takes a leased connection or a transaction, since it asks only
 * for a Querier. Contention is staged with a second pool on the same path or with a second thread,
 * and work done by a background thread is polled with Eventually. A fresh Cancel() is a token that
 * nobody stops and that has no deadline.
 */
#include "base/sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "testsupport/eventually.h"
#include "testsupport/nothreads.h"
#include "testsupport/rerun.h"
#include "testsupport/tempdir.h"

namespace kavro::base::sqlite {
namespace {

using namespace std::chrono_literals;

// ASSERT macros work only in functions that return void, so a failed open is recorded by EXPECT
// and handed back as a null pointer. With checkpoint_apart the log is copied back by a thread of
// the pool, not within the commit.
std::shared_ptr<Pool> MustWriter(const std::string& path, bool checkpoint_apart = false) {
  Options opts = WriterOptions(path);
  opts.checkpoint_apart = checkpoint_apart;
  auto pool = Pool::Open(opts);
  EXPECT_TRUE(pool) << pool.error().message;
  return pool ? *pool : nullptr;
}

// Starts from -1 so that a query without a row cannot pass for a count of zero. The EXPECT looks
// only at whether the query ran; a missing row shows in the number returned.
int64_t Count(Querier& q, const std::string& sql, const Args& args = {}) {
  int64_t n = -1;
  auto found = q.QueryRow(Cancel(), sql, args, [&](const Row& r) { n = r.Int(0); });
  EXPECT_TRUE(found) << found.error().message;
  return n;
}

// A query without a row gives an empty string and no failure here, so callers compare the text
// they expect.
std::string TextOf(Querier& q, const std::string& sql) {
  std::string s;
  auto found = q.QueryRow(Cancel(), sql, {}, [&](const Row& r) { s = r.Text(0); });
  EXPECT_TRUE(found) << found.error().message;
  return s;
}

// The threads of this process that carry a name.
int ThreadsNamed(const std::string& name) {
  int n = 0;
  // Linux keeps one folder per thread here, with the thread's name in its comm entry. The kernel
  // cuts names to 15 characters, so a longer name given here would never match; "db-checkpoint"
  // has 13.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    // A thread may end between the listing and the open; its comm then cannot be read, and it is
    // not counted.
    if (std::getline(comm, line) && line == name) ++n;
  }
  return n;
}

// Waits up to 10 s for the condition.
bool Eventually(const std::function<bool()>& holds) {
  return testsupport::Eventually(holds, 10s, 5ms);
}

// A bare ? would begin the URI's query and a bare # its fragment, so both are escaped, as is %
// itself, while the slashes stay. A relative path gains a leading slash, and letters beyond ASCII
// are escaped by their UTF-8 bytes: п is D0 BF.
TEST(SqliteURI, EscapesThePathAsAURLPath) {
  struct Case {
    std::string path;
    Mode mode;
    std::string want;
  } cases[] = {
      {"/home/u/.kavro/cache.db", Mode::kReadWriteCreate,
       "file:///home/u/.kavro/cache.db?mode=rwc"},
      {"/a b/c?d#e%f", Mode::kReadWrite, "file:///a%20b/c%3Fd%23e%25f?mode=rw"},
      {"rel/x.db", Mode::kReadWrite, "file:///rel/x.db?mode=rw"},
      {"/п.db", Mode::kReadWrite, "file:///%D0%BF.db?mode=rw"},
  };
  for (const Case& c : cases) EXPECT_EQ(URI(c.path, c.mode), c.want) << c.path;
}

TEST(SqlitePool, WriterAndReaderApplyTheirSettings) {
  testsupport::TempDir dir;
  // Characters that mean something in a URI must still name the file.
  std::string path = dir.Join("a b?c#d.db");
  auto w = MustWriter(path);
  struct stat sb;
  // Looks for the literal name: had the path been cut at its ? or #, the database would lie under
  // a shorter name and this stat would fail.
  ASSERT_EQ(stat(path.c_str(), &sb), 0);
  EXPECT_EQ(TextOf(*w, "PRAGMA journal_mode"), "wal");
  // SQLite keeps foreign_keys and secure_delete per connection and not in the database, so they
  // can only be asked through the pool that set them.
  EXPECT_EQ(Count(*w, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(Count(*w, "PRAGMA secure_delete"), 1);
  // The table must exist before the reader tries its INSERT, or that would fail for the missing
  // table and not for being read-only.
  ASSERT_TRUE(w->Exec(Cancel(), "CREATE TABLE t (x INTEGER)"));

  auto r = Pool::OpenReader(path);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(Count(**r, "PRAGMA query_only"), 1);
  auto write = (*r)->Exec(Cancel(), "INSERT INTO t VALUES (1)");
  ASSERT_FALSE(write);
  // The text is looked at as well, so that a failure for another reason does not pass as the
  // refusal of a write.
  EXPECT_NE(write.error().message.find("readonly"), std::string::npos) << write.error().message;
  EXPECT_EQ(Count(*w, "SELECT count(*) FROM t"), 0);
}

// A daemon at rest after work of megabytes keeps none of the pages its connections cached.
TEST(SqlitePool, ReleasingMemoryGivesBackTheCacheOfIdleConnections) {
  testsupport::TempDir dir;
  auto w = MustWriter(dir.Join("cache.db"));
  ASSERT_TRUE(w->Exec(Cancel(), "CREATE TABLE t (x TEXT)"));
  const std::string text(size_t{1} << 20, 'x');
  // Four rows of 1 MiB each, which the sum below confirms as 4 << 20 = 4,194,304 characters.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(w->Exec(Cancel(), "INSERT INTO t VALUES (?)", {text}));
  // Every page read, so that the connection's cache is full.
  EXPECT_EQ(Count(*w, "SELECT sum(length(x)) FROM t"), 4 << 20);
  // The counter covers all of SQLite's memory in the process, so it is read right before and right
  // after the one call.
  const int64_t cached = sqlite3_memory_used();
  w->ReleaseMemory();
  // Asks for a drop of more than 1 MiB and not for zero, since the open connection still needs
  // memory of its own.
  EXPECT_LT(sqlite3_memory_used(), cached - (1 << 20));
}

TEST(SqlitePool, RelativePathNamesAFileInTheWorkingFolder) {
  testsupport::TempDir dir;
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  auto w = Pool::OpenWriter("rel.db");
  // The working folder belongs to the whole process, so it is put back before the open is checked:
  // a failed ASSERT returns at once and would leave later tests in a folder that is about to go.
  ASSERT_EQ(chdir(old), 0);
  ASSERT_TRUE(w) << w.error().message;
  struct stat sb;
  // URI by itself would turn "rel.db" into /rel.db at the root, so finding the database here shows
  // that the working folder at the time of the open was taken into account.
  EXPECT_EQ(stat(dir.Join("rel.db").c_str(), &sb), 0);
}

TEST(SqlitePool, ReaderNeverCreatesTheFile) {
  testsupport::TempDir dir;
  std::string path = dir.Join("missing.db");
  auto r = Pool::OpenReader(path);
  ASSERT_FALSE(r);
  // The error must carry a Code that callers can get at, not just a message.
  EXPECT_NE(As<Code>(r.error()), nullptr);
  struct stat sb;
  EXPECT_NE(stat(path.c_str(), &sb), 0);
}

TEST(SqliteConn, MemoryDatabasesArePrivateAndLeaveNoFile) {
  testsupport::TempDir dir;
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  // Both databases are opened with the temporary folder as the working one, so a file made under a
  // relative name would land there and fail the is_empty check at the end.
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  auto a = Conn::Open("", Mode::kMemory, {});
  auto b = Conn::Open("", Mode::kMemory, {});
  ASSERT_EQ(chdir(old), 0);
  ASSERT_TRUE(a) << a.error().message;
  ASSERT_TRUE(b) << b.error().message;
  ASSERT_TRUE((*a)->Exec(Cancel(), "CREATE TABLE t(x)"));
  ASSERT_TRUE((*a)->Exec(Cancel(), "INSERT INTO t VALUES (7)"));
  int64_t x = 0;
  auto found = (*a)->QueryRow(Cancel(), "SELECT x FROM t", {}, [&](const Row& r) { x = r.Int(0); });
  // Two things are asked: that the query ran, and that it found a row.
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(x, 7);
  EXPECT_FALSE((*b)->Exec(Cancel(), "SELECT x FROM t")) << "the second database saw the first";
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(SqliteStatements, BindTypedValuesAndReadThemBack) {
  testsupport::TempDir dir;
  auto w = MustWriter(dir.Join("c.db"));
  ASSERT_TRUE(w->Exec(Cancel(), "CREATE TABLE t (i INTEGER, d REAL, s TEXT, n TEXT)"));
  std::optional<std::string> none;
  // Each value tests one binding: 1 << 40 does not fit in 32 bits, 2.5 is exact in binary and so
  // can be compared with ==, the quote in the text must stay data, and the empty optional becomes
  // NULL.
  auto ins = w->Exec(Cancel(), "INSERT INTO t VALUES (?, ?, ?, ?)",
                     {int64_t{1} << 40, 2.5, std::string_view("x'); DROP TABLE t; --"), none});
  ASSERT_TRUE(ins) << ins.error().message;
  EXPECT_EQ(ins->changes, 1);
  // The first row of a new table gets rowid 1.
  EXPECT_EQ(ins->last_insert_id, 1);
  bool seen = false;
  ASSERT_TRUE(w->Query(Cancel(), "SELECT i, d, s, n FROM t", {}, [&](const Row& r) {
    // The expectations in the callback run only if a row arrives, so the flag guards against a
    // query that finds nothing and passes.
    seen = true;
    EXPECT_EQ(r.Int(0), int64_t{1} << 40);
    EXPECT_EQ(r.Double(1), 2.5);
    EXPECT_EQ(r.Text(2), "x'); DROP TABLE t; --");
    EXPECT_FALSE(r.OptText(3));
    EXPECT_TRUE(r.IsNull(3));
  }));
  EXPECT_TRUE(seen);
}

TEST(SqliteStatements, RefusesWrongArgumentCountsAndSecondStatements) {
  testsupport::TempDir dir;
  auto w = MustWriter(dir.Join("c.db"));
  ASSERT_TRUE(w->Exec(Cancel(), "CREATE TABLE t (x INTEGER)"));
  // Two values for one placeholder: the mismatch must be refused, not the spare value dropped.
  auto bad = w->Exec(Cancel(), "INSERT INTO t VALUES (?)", {1, 2});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "sqlite: statement takes 1 arguments, got 2");
  auto two = w->Exec(Cancel(), "INSERT INTO t VALUES (1); DROP TABLE t");
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message, "sqlite: more than one statement in one text");
  // Zero rows in a table that still exists: neither the INSERT nor the DROP after it has run.
  EXPECT_EQ(Count(*w, "SELECT count(*) FROM t"), 0);
  // A trailing semicolon and comment are one statement.
  EXPECT_TRUE(w->Exec(Cancel(), "INSERT INTO t VALUES (1); -- done\n"));
  EXPECT_EQ(Count(*w, "SELECT count(*) FROM t"), 1);
}

// SQLite reports a missing table, a missing column and a syntax error with the same general error
// code, so the last two cases check that kNoSuchTable is not given to every error of that code.
TEST(SqliteStatements, AMissingTableIsItsOwnKind) {
  testsupport::TempDir dir;
  auto w = MustWriter(dir.Join("c.db"));
  ASSERT_TRUE(w->Exec(Cancel(), "CREATE TABLE t (x INTEGER)"));
  struct Case {
    const char* sql;
    bool missing_table;
  } cases[] = {
      {"SELECT x FROM gone", true},
      {"INSERT INTO gone VALUES (1)", true},
      {"SELECT nothere FROM t", false},
      {"SELEC x FROM t", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto r = w->Exec(Cancel(), c.sql);
    ASSERT_FALSE(r);
    EXPECT_EQ(Is(r.error(), kNoSuchTable), c.missing_table) << r.error().message;
  }
}

TEST(SqliteStatements, SameTextNestedInsideItsOwnRowsWorks) {
  testsupport::TempDir dir;
  auto w = MustWriter(dir.Join("c.db"));
  ASSERT_TRUE(w->Exec(Cancel(), "CREATE TABLE t (x INTEGER)"));
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(w->Exec(Cancel(), "INSERT INTO t VALUES (?)", {i}));
  const std::string sql = "SELECT x FROM t WHERE x >= ? ORDER BY x";
  // One lease keeps both queries on the same connection, where the inner one meets the outer one's
  // statement while that is still in the middle of its rows.
  auto lease = w->Acquire(Cancel());
  ASSERT_TRUE(lease);
  std::vector<std::pair<int64_t, int64_t>> pairs;
  // With rows 1, 2 and 3 the outer query yields 2 and 3. The inner one yields 2, 3 for x = 2 and 3
  // for x = 3, which makes the three pairs below. Sharing one statement would bind it anew under
  // the outer loop.
  ASSERT_TRUE(lease->conn().Query(Cancel(), sql, {2}, [&](const Row& outer) -> Status {
    int64_t x = outer.Int(0);
    return lease->conn().Query(Cancel(), sql, {x},
                               [&](const Row& inner) { pairs.emplace_back(x, inner.Int(0)); });
  }));
  std::vector<std::pair<int64_t, int64_t>> want = {{2, 2}, {2, 3}, {3, 3}};
  EXPECT_EQ(pairs, want);
  // The cached statement is reset: the same text runs again from its start.
  EXPECT_EQ(Count(lease->conn(), "SELECT count(*) FROM t WHERE x >= ?", {1}), 3);
  // The same text with another argument: 1 matched three rows, 3 matches one, so no binding is
  // left over from the run before.
  EXPECT_EQ(Count(lease->conn(), "SELECT count(*) FROM t WHERE x >= ?", {3}), 1);
}

TEST(SqliteTx, CommitKeepsAndErrorOrExceptionRollsBack) {
  testsupport::TempDir dir;
  auto w = MustWriter(dir.Join("c.db"));
  ASSERT_TRUE(w->Exec(Cancel(), "CREATE TABLE t (x INTEGER PRIMARY KEY)"));
  Cancel c;
  ASSERT_TRUE(w->Write(c, [&](Tx& tx) -> Status {
    if (auto r = tx.Exec(c, "INSERT INTO t VALUES (1)"); !r) return Fail(r.error());
    return {};
  }));
  // Row 2 goes in, then row 1 breaks the primary key. Returning that error must undo row 2 too,
  // although its own INSERT succeeded.
  Status failed = w->Write(c, [&](Tx& tx) -> Status {
    if (auto r = tx.Exec(c, "INSERT INTO t VALUES (2)"); !r) return Fail(r.error());
    auto dup = tx.Exec(c, "INSERT INTO t VALUES (1)");
    if (!dup) return Fail(dup.error());
    return {};
  });
  ASSERT_FALSE(failed);
  EXPECT_TRUE(Is(failed.error(), kConstraint)) << failed.error().message;
  EXPECT_THROW(w->Write(c,
                        [&](Tx& tx) -> Status {
                          (void)tx.Exec(c, "INSERT INTO t VALUES (3)");
                          // The exception must reach the caller of Write, after the transaction
                          // has been undone and the connection is usable again.
                          throw std::runtime_error("boom");
                        }),
               std::runtime_error);
  // Lists the rows that are left and not just their number: a surviving 2 or 3 would show as "1,2"
  // or "1,3".
  EXPECT_EQ(TextOf(*w, "SELECT group_concat(x) FROM t"), "1");
}

TEST(SqliteTx, CommitAfterTheTokenEndedRollsBack) {
  testsupport::TempDir dir;
  auto w = MustWriter(dir.Join("c.db"));
  ASSERT_TRUE(w->Exec(Cancel(), "CREATE TABLE t (x INTEGER)"));
  Cancel c;
  auto tx = w->Begin(c);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->Exec(c, "INSERT INTO t VALUES (1)"));
  // The token ends after the INSERT succeeded, so Commit is the first call to meet it.
  c.Stop();
  Status st = tx->Commit();
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kCanceled));
  // The check needs a fresh token, as c has ended. The variable tx is still in scope, so the
  // failed Commit must also have given back the pool's only connection, or this thread would be
  // refused it.
  EXPECT_EQ(Count(*w, "SELECT count(*) FROM t"), 0);
}

TEST(SqliteTx, ALeaseReturnedInsideATransactionIsRolledBack) {
  testsupport::TempDir dir;
  auto w = MustWriter(dir.Join("c.db"));
  ASSERT_TRUE(w->Exec(Cancel(), "CREATE TABLE t (x INTEGER)"));
  {
    auto lease = w->Acquire(Cancel());
    ASSERT_TRUE(lease);
    // BEGIN is sent as plain text, so no Tx exists that could roll back when it goes; the return
    // of the lease at the end of the block has to do it. Otherwise the next borrower would carry
    // on inside this transaction.
    ASSERT_TRUE(lease->conn().Exec(Cancel(), "BEGIN"));
    ASSERT_TRUE(lease->conn().Exec(Cancel(), "INSERT INTO t VALUES (1)"));
  }
  EXPECT_EQ(Count(*w, "SELECT count(*) FROM t"), 0);
}

TEST(SqliteSnapshot, StartsAtBeginAndIgnoresLaterCommits) {
  testsupport::TempDir dir;
  std::string path = dir.Join("c.db");
  auto w = MustWriter(path);
  ASSERT_TRUE(w->Exec(Cancel(), "CREATE TABLE t (x INTEGER)"));
  ASSERT_TRUE(w->Exec(Cancel(), "INSERT INTO t VALUES (1)"));
  auto r = Pool::OpenReader(path);
  ASSERT_TRUE(r);
  Cancel c;
  ASSERT_TRUE((*r)->Read(c, [&](Tx& snap) -> Status {
    // Committed before the snapshot's first statement of its own, after BEGIN.
    EXPECT_TRUE(w->Exec(c, "INSERT INTO t VALUES (2)"));
    // SQLite's plain BEGIN fixes the snapshot only at the first read, which would give 2 here. A
    // count of 1 shows that Read fixes it before the callback runs.
    EXPECT_EQ(Count(snap, "SELECT count(*) FROM t"), 1);
    EXPECT_TRUE(w->Exec(c, "INSERT INTO t VALUES (3)"));
    EXPECT_EQ(Count(snap, "SELECT count(*) FROM t"), 1);
    // Outside the snapshot the reader sees every commit.
    EXPECT_EQ(Count(**r, "SELECT count(*) FROM t"), 3);
    return {};
  }));
  EXPECT_EQ(Count(**r, "SELECT count(*) FROM t"), 3);
}

TEST(SqliteCancel, EndingTheTokenStopsARunningQuery) {
  testsupport::TempDir dir;
  auto w = MustWriter(dir.Join("c.db"));
  // The recursion has no end and count(*) gives no row before it ends, so nothing but an
  // interruption can bring Exec back.
  const std::string endless =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT count(*) FROM n";
  struct Case {
    const char* name;
    bool by_stop;
  } cases[] = {{"deadline", false}, {"stop", true}};
  for (const Case& tc : cases) {
    Cancel root;
    // Either way the token ends after about 100 ms: by its own deadline, or by the thread below
    // that stops it.
    Cancel c = tc.by_stop ? root.Child() : root.WithTimeout(100ms);
    std::thread stopper;
    if (tc.by_stop) {
      // The thread holds a copy of the token; stopping the copy must end the query that was given
      // the original.
      stopper = std::thread([c] {
        std::this_thread::sleep_for(100ms);
        c.Stop();
      });
    }
    auto start = Clock::now();
    auto r = w->Exec(c, endless);
    auto took = Clock::now() - start;
    // The join comes before the first ASSERT, because that may return from the test, and
    // destroying a std::thread that is still joinable terminates the process.
    if (stopper.joinable()) stopper.join();
    ASSERT_FALSE(r) << tc.name;
    // The error must tell a caller's stop from a deadline that ran out.
    EXPECT_TRUE(Is(r.error(), tc.by_stop ? kCanceled : kDeadlineExceeded))
        << tc.name << ": " << r.error().message;
    EXPECT_LT(took, 3s) << tc.name;
  }
  // The connection is fine afterwards.
  EXPECT_EQ(Count(*w, "SELECT 41 + 1"), 42);
}

TEST(SqliteCancel, EndingTheTokenStopsTheWaitForALock) {
  testsupport::TempDir dir;
  std::string path = dir.Join("c.db");
  auto first = MustWriter(path);
  auto second = MustWriter(path);  // another process's writer
  // Begin takes the write lock at once, before any statement, so the second pool is blocked
  // although nothing has been written.
  auto held = first->Begin(Cancel());
  ASSERT_TRUE(held);
  Cancel c = Cancel().WithTimeout(150ms);
  auto start = Clock::now();
  auto tx = second->Begin(c);
  ASSERT_FALSE(tx);
  EXPECT_TRUE(Is(tx.error(), kDeadlineExceeded)) << tx.error().message;
  EXPECT_LT(Clock::now() - start, 2s);  // not the 5 s busy time-out
}

TEST(SqlitePool, BusyAfterTheTimeOutIsItsOwnKind) {
  testsupport::TempDir dir;
  std::string path = dir.Join("c.db");
  auto first = MustWriter(path);
  Options quick = WriterOptions(path);
  quick.pragmas[0] = "busy_timeout(50)";
  auto second = Pool::Open(quick);
  ASSERT_TRUE(second);
  auto held = first->Begin(Cancel());
  ASSERT_TRUE(held);
  // The token has no deadline, so the 50 ms busy time-out decides when Begin gives up, and the
  // error is kBusy and not kDeadlineExceeded.
  auto tx = (*second)->Begin(Cancel());
  ASSERT_FALSE(tx);
  EXPECT_TRUE(Is(tx.error(), kBusy)) << tx.error().message;
  ASSERT_NE(As<Code>(tx.error()), nullptr);
}

TEST(SqlitePool, AWriteWithADeadlineWaitsForALockedFilePastTheBusyTimeOut) {
  testsupport::TempDir dir;
  std::string path = dir.Join("c.db");
  auto first = MustWriter(path);
  std::atomic<bool> waiting{false};
  Options quick = WriterOptions(path);
  quick.pragmas[0] = "busy_timeout(50)";
  // The callback refers to a local flag, which is declared ahead of the pool so that it outlives
  // it.
  quick.on_wait = [&] { waiting.store(true); };
  auto second = Pool::Open(quick);
  ASSERT_TRUE(second);
  auto held = first->Begin(Cancel());
  ASSERT_TRUE(held);
  std::thread holder([&] {
    // Let go only once the other writer has waited longer than its busy time-out.
    EXPECT_TRUE(Eventually([&] { return waiting.load(); }));
    // 300 ms is six times the other writer's busy time-out of 50 ms, so giving up at the time-out
    // would show as a failed Begin.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(held->Commit());
  });
  // The deadline of 20 s lets Begin keep trying after the engine has reported the file busy; it is
  // far longer than the holder needs.
  auto tx = (*second)->Begin(Cancel().WithTimeout(20s));
  // Joined ahead of the ASSERT, which could otherwise leave the test with the thread still
  // joinable.
  holder.join();
  ASSERT_TRUE(tx) << tx.error().message;
  EXPECT_TRUE(tx->Commit());
}

// A writer that holds the file learns that someone waits for it: a caller of its own pool, or a
// connection of another pool of the file, as another process's, until that one is served.
TEST(SqlitePool, AWriterHoldingTheFileLearnsThatAnotherWaitsForIt) {
  testsupport::TempDir dir;
  const std::string path = dir.Join("c.db");
  auto holding = MustWriter(path);
  auto other = MustWriter(path);
  struct {
    std::string name;
    // The first waiter queues for the pool's only connection, the second for the lock on the file;
    // Wanted has to notice both.
    std::shared_ptr<Pool> waiting;
  } cases[] = {{"a caller of its pool", holding}, {"a connection of another pool", other}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto held = holding->Begin(Cancel());
    ASSERT_TRUE(held);
    EXPECT_FALSE(holding->Wanted());
    std::thread waiter([&] {
      auto tx = tc.waiting->Begin(Cancel().WithTimeout(20s));
      // A failed ASSERT in here leaves only the lambda, so the thread still ends and the join
      // below returns.
      ASSERT_TRUE(tx) << tx.error().message;
      EXPECT_TRUE(tx->Commit());
    });
    // The transaction stays open until the waiter has been noticed; committing earlier could serve
    // it before anyone looked.
    EXPECT_TRUE(Eventually([&] { return holding->Wanted(); }));
    ASSERT_TRUE(held->Commit());
    waiter.join();
    // Once the waiter is served the mark must be gone, or a holder would keep making way for
    // nobody.
    EXPECT_FALSE(holding->Wanted());
  }
}

TEST(SqlitePool, TheOnlyConnectionIsNotLentTwiceToOneThread) {
  testsupport::TempDir dir;
  auto w = MustWriter(dir.Join("c.db"));
  auto tx = w->Begin(Cancel());
  ASSERT_TRUE(tx);
  // Waiting could never end here, because the thread that would give the connection back is the
  // one asking. The pool therefore answers with an error, even to a token without a deadline.
  auto again = w->Exec(Cancel(), "SELECT 1");
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message.find("already holds"), std::string::npos);
  // Another thread waits for the connection instead.
  std::atomic<bool> done{false};
  std::thread other([&] {
    EXPECT_TRUE(w->Exec(Cancel(), "SELECT 1"));
    done = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(done);
  // Commit gives the connection back by itself; tx is still in scope when the other thread gets
  // its turn.
  ASSERT_TRUE(tx->Commit());
  other.join();
  EXPECT_TRUE(done);
}

TEST(SqlitePool, ReadersWaitForAFreeConnectionUntilTheTokenEnds) {
  testsupport::TempDir dir;
  std::string path = dir.Join("c.db");
  auto w = MustWriter(path);
  auto r = Pool::OpenReader(path);
  ASSERT_TRUE(r);
  std::vector<Lease> leases;
  // Four leases take every connection of the reader's pool. Unlike the writer's single connection,
  // they may all go to one thread.
  for (int i = 0; i < 4; ++i) {
    auto l = (*r)->Acquire(Cancel());
    ASSERT_TRUE(l) << l.error().message;
    leases.push_back(std::move(*l));
  }
  auto fifth = (*r)->Acquire(Cancel().WithTimeout(50ms));
  ASSERT_FALSE(fifth);
  EXPECT_TRUE(Is(fifth.error(), kDeadlineExceeded));

  // Callers waiting with one token: whichever notices its deadline first ends it while holding
  // the pool's lock, which the others' wake-ups used to take, and all of them hung.
  Cancel shared = Cancel().WithTimeout(100ms);
  // One slot per thread, so the waiters write without a lock; the vector has its full size before
  // they start and never moves.
  std::vector<std::optional<Error>> errors(3);
  {
    // The jthreads join as this block ends, so the errors are complete when they are read below.
    std::vector<std::jthread> waiters;
    for (auto& err : errors) {
      waiters.emplace_back([&] {
        auto l = (*r)->Acquire(shared);
        if (!l) err = l.error();
      });
    }
  }
  for (const auto& err : errors) {
    ASSERT_TRUE(err);
    EXPECT_TRUE(Is(*err, kDeadlineExceeded)) << err->message;
  }

  std::thread release([&] {
    std::this_thread::sleep_for(50ms);
    // Destroying the last lease gives its connection back, here from another thread than the one
    // that acquired it.
    leases.pop_back();
  });
  auto waited = (*r)->Acquire(Cancel().WithTimeout(5s));
  release.join();
  EXPECT_TRUE(waited) << waited.error().message;
}

// Writes go on while a reader holds the log: it grows, since the engine cannot write it again from
// its start. Once it is long, the pool's thread cuts it as soon as the reader lets go, unasked: a
// log left to grow to gigabytes held every writer for seconds as it was cut at last.
TEST(SqlitePool, ALogThatGrewLongWhileAReaderHeldItIsCutOnceItLetsGo) {
  testsupport::TempDir dir;
  const std::string path = dir.Join("c.db");
  auto pool = MustWriter(path, /*checkpoint_apart=*/true);
  ASSERT_TRUE(pool);
  Pool& w = *pool;
  ASSERT_TRUE(w.Exec(Cancel(), "CREATE TABLE t (x BLOB)"));
  auto readers = Pool::OpenReader(path);
  ASSERT_TRUE(readers);
  // An open read transaction pins its place in the log, so the engine may not start the log over.
  auto held = (*readers)->BeginRead(Cancel());
  ASSERT_TRUE(held);
  // 80 MiB in transactions of 1 MiB: some 20,000 pages of 4 KiB, rewritten in place each time.
  for (int i = 0; i < 80; ++i) {
    ASSERT_TRUE(w.Exec(Cancel(), "INSERT INTO t VALUES (zeroblob(?))", {int64_t{1} << 20}));
    // Deleting the row frees its pages for the next INSERT, so the database stays small while the
    // log takes in every rewrite.
    ASSERT_TRUE(w.Exec(Cancel(), "DELETE FROM t"));
  }
  const std::string log = path + "-wal";
  // 80 rounds of at least 1 MiB give 80 MiB or more; the bound of 64 MiB leaves room, yet is out
  // of reach for a log that was reused.
  EXPECT_GT(std::filesystem::file_size(log), uintmax_t{64} << 20);
  ASSERT_TRUE(held->Rollback());
  EXPECT_TRUE(Eventually([&] { return std::filesystem::file_size(log) == 0; }));
}

TEST(SqlitePool, ACommitThatFillsTheLogHasItCopiedBackOnItsOwnOrOnThePoolsThread) {
  for (const bool apart : {false, true}) {
    SCOPED_TRACE(apart ? "apart" : "in the commit");
    testsupport::TempDir dir;
    const std::string path = dir.Join("c.db");
    auto pool = MustWriter(path, apart);
    ASSERT_TRUE(pool);
    Pool& w = *pool;
    ASSERT_TRUE(w.Exec(Cancel(), "CREATE TABLE t (x BLOB)"));
    // About 1300 pages of 4 KiB: past the 1000 pages at which a commit has the log copied back.
    constexpr int64_t kBytes = 5 << 20;
    ASSERT_TRUE(w.Exec(Cancel(), "INSERT INTO t VALUES (zeroblob(?))", {kBytes}));
    // In WAL mode a commit writes to the log first. The database itself reaches 5 MiB only when
    // the pages have been copied back.
    const auto copied = [&] { return std::filesystem::file_size(path) >= kBytes; };
    if (apart) {
      EXPECT_TRUE(Eventually([] { return ThreadsNamed("db-checkpoint") == 1; }));
      EXPECT_TRUE(Eventually(copied));
    } else {
      // Asked once, without polling: with no thread apart, the copy is finished before Exec
      // returns.
      EXPECT_TRUE(copied());
      EXPECT_EQ(ThreadsNamed("db-checkpoint"), 0);
    }

    // Cutting the log leaves the log file empty, at once or soon after.
    w.TruncateLog(Cancel());
    const auto cut = [&] { return std::filesystem::file_size(path + "-wal") == 0; };
    EXPECT_TRUE(apart ? Eventually(cut) : cut());
    // Cutting the log must lose nothing, so the whole blob is read again afterwards.
    EXPECT_EQ(Count(w, "SELECT sum(length(x)) FROM t"), kBytes);

    // Closing ends the thread.
    ASSERT_TRUE(w.Close());
    // Not polled either, so Close has to wait until the thread has ended and not merely tell it to
    // stop.
    EXPECT_EQ(ThreadsNamed("db-checkpoint"), 0);
  }
}

TEST(SqlitePool, CuttingTheLogApartHoldsBackNoWriterWhileAReaderHoldsIt) {
  testsupport::TempDir dir;
  const std::string path = dir.Join("c.db");
  auto pool = MustWriter(path, true);
  ASSERT_TRUE(pool);
  Pool& w = *pool;
  ASSERT_TRUE(w.Exec(Cancel(), "CREATE TABLE t (x INTEGER)"));
  ASSERT_TRUE(w.Exec(Cancel(), "INSERT INTO t VALUES (1)"));
  auto readers = Pool::OpenReader(path);
  ASSERT_TRUE(readers) << readers.error().message;
  const auto log_bytes = [&] { return std::filesystem::file_size(path + "-wal"); };
  {
    // The snapshot lives until the end of this block, and its destruction is what lets go of the
    // log.
    auto snapshot = (*readers)->BeginRead(Cancel());
    ASSERT_TRUE(snapshot) << snapshot.error().message;
    w.TruncateLog(Cancel());
    // The pool's thread is trying to cut the log while the reader holds it; a writer gets in.
    std::this_thread::sleep_for(200ms);
    // A writer held back by the attempt to cut the log would run into this deadline of 1 s and
    // fail.
    const Cancel soon = Cancel().WithTimeout(1s);
    ASSERT_TRUE(w.Exec(soon, "INSERT INTO t VALUES (2)"));
    // The log still holds data, so the cut did not go through under the reader.
    EXPECT_GT(log_bytes(), 0u);
  }
  // Once the reader let go, a later attempt cuts it.
  EXPECT_TRUE(Eventually([&] { return log_bytes() == 0; }));
  EXPECT_EQ(Count(w, "SELECT count(*) FROM t"), 2);
  ASSERT_TRUE(w.Close());
  ASSERT_TRUE((*readers)->Close());
}

constexpr char kThreadlessSqliteChild[] = "KAVRO_SQLITE_TEST_CHILD";

// The pool's thread that copies the log back may find the system out of threads: the copy is then
// made in the commit, and a later request, once threads can be made, starts the thread. Checked in
// a child under another user, which the thread limit binds (it never binds root).
TEST(SqlitePool, ACheckpointThreadThatCouldNotBeMadeIsMadeLater) {
  // True means that the child has run the test, so this process has nothing left to do; the child
  // itself gets false and goes on.
  if (testsupport::RanAsNobody(kThreadlessSqliteChild)) return;
  testsupport::TempDir dir;
  const std::string path = dir.Join("c.db");
  auto pool = MustWriter(path, true);
  ASSERT_TRUE(pool);
  Pool& w = *pool;
  ASSERT_TRUE(w.Exec(Cancel(), "CREATE TABLE t (x BLOB)"));
  const auto cut = [&] { return std::filesystem::file_size(path + "-wal") == 0; };
  {
    // The limit lasts as long as this object, so threads can be made again after the block.
    const testsupport::NoNewThreads limit;
    ASSERT_TRUE(limit.ok());
    // 1 MiB is about 256 pages, below the 1000 at which a commit has the log copied back, so
    // TruncateLog is the request that meets the limit.
    ASSERT_TRUE(w.Exec(Cancel(), "INSERT INTO t VALUES (zeroblob(?))", {int64_t{1} << 20}));
    w.TruncateLog(Cancel());
    EXPECT_TRUE(cut()) << "cut in the call";
  }
  EXPECT_EQ(ThreadsNamed("db-checkpoint"), 0);
  // Puts new pages in the log; without them it would still be empty and the last check for the cut
  // would prove nothing.
  ASSERT_TRUE(w.Exec(Cancel(), "INSERT INTO t VALUES (zeroblob(?))", {int64_t{1} << 20}));
  w.TruncateLog(Cancel());
  EXPECT_TRUE(Eventually([] { return ThreadsNamed("db-checkpoint") == 1; }));
  EXPECT_TRUE(Eventually(cut));
  ASSERT_TRUE(w.Close());
}

TEST(SqlitePool, ClosedPoolRefusesWork) {
  testsupport::TempDir dir;
  auto w = MustWriter(dir.Join("c.db"));
  // The same statement succeeds first, so its later failure can only come from Close.
  ASSERT_TRUE(w->Exec(Cancel(), "SELECT 1"));
  ASSERT_TRUE(w->Close());
  auto r = w->Exec(Cancel(), "SELECT 1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kClosed));
}

}  // namespace
}  // namespace kavro::base::sqlite
