// Fixtures shared by the replica's tests: a store in a temporary folder, a separate connection
// to inspect and arrange its file, and the events a transaction published.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/sqlite.h"
#include "replica/bus.h"
#include "replica/store.h"
#include "testsupport/tempdir.h"

namespace kavro::replica::testutil {

// A connection of its own to the file, as another process would have.
inline std::unique_ptr<base::sqlite::Conn> Raw(const std::string& path) {
  auto conn =
      base::sqlite::Conn::Open(path, base::sqlite::Mode::kReadWriteCreate, {"busy_timeout(5000)"});
  EXPECT_TRUE(conn) << conn.error().message;
  return conn ? std::move(*conn) : nullptr;
}

inline void Sql(base::sqlite::Querier& q, const std::string& sql,
                const base::sqlite::Args& args = {}) {
  auto r = q.Exec(base::Cancel(), sql, args);
  ASSERT_TRUE(r) << sql << ": " << r.error().message;
}

inline int64_t Count(base::sqlite::Querier& q, const std::string& sql,
                     const base::sqlite::Args& args = {}) {
  int64_t n = -1;
  auto found =
      q.QueryRow(base::Cancel(), sql, args, [&](const base::sqlite::Row& r) { n = r.Int(0); });
  EXPECT_TRUE(found) << sql << ": " << (found ? "" : found.error().message);
  return n;
}

inline std::string Text(base::sqlite::Querier& q, const std::string& sql,
                        const base::sqlite::Args& args = {}) {
  std::string s;
  auto found =
      q.QueryRow(base::Cancel(), sql, args, [&](const base::sqlite::Row& r) { s = r.Text(0); });
  EXPECT_TRUE(found) << sql << ": " << (found ? "" : found.error().message);
  return s;
}

inline std::unique_ptr<Store> MustOpen(const std::string& path) {
  auto s = Open(path);
  EXPECT_TRUE(s) << s.error().message;
  return s ? std::move(*s) : nullptr;
}

// A fixture: a store in a temporary folder and a connection of its own to the same file.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = MustOpen(dir_.Join("cache.db"));
    ASSERT_TRUE(store_);
    raw_ = Raw(dir_.Join("cache.db"));
    ASSERT_TRUE(raw_);
  }

  testsupport::TempDir dir_;
  base::Cancel c_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<base::sqlite::Conn> raw_;
};

// Every event a subscriber taken at construction has received so far.
class Recorder {
 public:
  explicit Recorder(Bus& bus) : sub_(bus.Subscribe(0)) {}
  std::vector<Event> Take() {
    std::vector<Event> out;
    while (auto e = sub_.ch->TryRecv()) out.push_back(std::move(*e));
    return out;
  }

 private:
  Subscription sub_;
};

inline std::vector<std::string> Types(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const Event& e : events) out.push_back(e.type);
  return out;
}

// A queue entry as the outbox stores it.
inline void Enqueued(base::sqlite::Querier& q, const std::string& cmid,
                     const std::string& principal, const std::string& org, const std::string& state,
                     const std::string& id = "i1") {
  Sql(q,
      "INSERT INTO queue(cmid, principal, org_id, model, op, id, via, created_at, state) "
      "VALUES (?, ?, ?, 'issue', 'update', ?, 'mcp', '2026-01-01T00:00:00.000000Z', ?)",
      {cmid, principal, org, id, state});
}

}  // namespace kavro::replica::testutil
