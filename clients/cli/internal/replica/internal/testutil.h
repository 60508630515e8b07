// The fixtures of the replica's tests: a store in a temporary folder with a connection of its
// own to the same file, queue entries and server rows arranged directly, recomputes of chosen
// rows, stored rows read back, the events a transaction published, and the outbox's store whose
// device id is "dev-1" and whose clock stands still until a test moves it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "base/sqlite.h"
#include "replica/bus.h"
#include "replica/outbox.h"
#include "replica/store.h"
#include "replica/tx.h"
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

inline std::unique_ptr<Store> MustOpen(const std::string& path, Options opts = {}) {
  auto s = Open(path, std::move(opts));
  EXPECT_TRUE(s) << s.error().message;
  return s ? std::move(*s) : nullptr;
}

// A fixture: a store in a temporary folder, opened with options_, and a connection of its own to
// the same file.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.Join("cache.db");
    store_ = MustOpen(path_, options_);
    ASSERT_TRUE(store_);
    raw_ = Raw(path_);
    ASSERT_TRUE(raw_);
  }

  // Closes the store and opens the file again with options_.
  void Reopen() {
    ASSERT_TRUE(store_->Close());
    store_ = MustOpen(path_, options_);
    ASSERT_TRUE(store_);
  }

  // Signs the store in as the agent "ag1" ("Agent One") and the person "hu1" on the machine
  // "m1" ("laptop"); `more` adds what else a test's identity holds.
  void SignIn(const std::function<void(Identity&)>& more) {
    ASSERT_TRUE(store_->UpdateIdentity(c_, [&](Identity& id) {
      id.agent_id = "ag1";
      id.agent_name = "Agent One";
      id.human_id = "hu1";
      id.machine_id = "m1";
      id.machine_name = "laptop";
      more(id);
    }));
  }

  testsupport::TempDir dir_;
  std::string path_;
  Options options_;  // set before SetUp to open the store with them
  base::Cancel c_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<base::sqlite::Conn> raw_;
};

// A clock standing at a fixed second.
inline std::function<base::SysTime()> FixedClock(int64_t unix_seconds) {
  return [unix_seconds] { return base::SysTime(std::chrono::seconds(unix_seconds)); };
}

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

// A queue entry as the outbox stores it; `data` is JSON text or empty for NULL.
struct Entry {
  std::string cmid;
  std::string model = "memory_note";
  std::string op = "update";
  std::string id;
  std::string data;
  std::string principal = "agent";
  std::string org = "o1";
  std::string via = "mcp";
  std::string created_at = "2026-03-01T10:00:00.000000Z";
  std::string state = "pending";
};

inline void Queue(base::sqlite::Querier& q, const Entry& e) {
  Sql(q,
      "INSERT INTO queue(cmid, principal, org_id, model, op, id, data, via, created_at, state) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {e.cmid, e.principal, e.org, e.model, e.op, e.id,
       e.data.empty() ? base::sqlite::Value() : base::sqlite::Value(e.data), e.via, e.created_at,
       e.state});
}

// An issue update made at 2026-01-01T00:00:00Z, as the outbox stores it.
inline void Enqueued(base::sqlite::Querier& q, const std::string& cmid,
                     const std::string& principal, const std::string& org, const std::string& state,
                     const std::string& id = "i1") {
  Queue(q, {.cmid = cmid,
            .model = "issue",
            .id = id,
            .principal = principal,
            .org = org,
            .created_at = "2026-01-01T00:00:00.000000Z",
            .state = state});
}

// A stored row as the tests compare it (members in any order).
struct Stored {
  bool exists = false;
  std::string grp, principal, state;
  nlohmann::json data, eff;  // null when the column is NULL
  std::optional<std::string> space_id, slug, kind, status;
};

inline Stored Load(base::sqlite::Querier& q, const std::string& model, const std::string& id,
                   const std::string& org = "o1") {
  Stored s;
  auto parse = [](const std::optional<std::string>& text) {
    return text ? nlohmann::json::parse(*text) : nlohmann::json();
  };
  auto found =
      q.QueryRow(base::Cancel(),
                 "SELECT grp, principal, state, data, eff, space_id, slug, kind, status FROM rows "
                 "WHERE org_id = ? AND model = ? AND id = ?",
                 {org, model, id}, [&](const base::sqlite::Row& r) {
                   s.grp = r.Text(0);
                   s.principal = r.Text(1);
                   s.state = r.Text(2);
                   s.data = parse(r.OptText(3));
                   s.eff = parse(r.OptText(4));
                   s.space_id = r.OptText(5);
                   s.slug = r.OptText(6);
                   s.kind = r.OptText(7);
                   s.status = r.OptText(8);
                 });
  EXPECT_TRUE(found) << found.error().message;
  s.exists = found && *found;
  return s;
}

// Recomputes rows in one write transaction, as queueing or settling their mutations does: a row
// with server data is stored again unchanged, any other row is only marked.
inline base::Status Recompute(Store& store, base::sqlite::Querier& raw,
                              const std::vector<Target>& targets) {
  struct Server {
    Target t;
    std::string grp, principal;
    std::optional<std::string> data;
    int64_t sync_id = 0;
  };
  std::vector<Server> rows;
  for (const Target& t : targets) {
    Server s{t};
    (void)raw.QueryRow(base::Cancel(),
                       "SELECT grp, principal, data, sync_id FROM rows WHERE org_id = ? AND "
                       "model = ? AND id = ?",
                       {t.org, t.model, t.id}, [&](const base::sqlite::Row& r) {
                         s.grp = r.Text(0);
                         s.principal = r.Text(1);
                         s.data = r.OptText(2);
                         s.sync_id = r.Int(3);
                       });
    rows.push_back(std::move(s));
  }
  return store.Update(base::Cancel(), [&](Tx& tx) -> base::Status {
    for (const Server& s : rows) {
      auto st = s.data ? tx.PutServerRow(s.principal, s.t.org, s.grp, s.t.model,
                                         nlohmann::ordered_json::parse(*s.data), s.sync_id)
                       : tx.DeleteServerRow(s.t.org, s.t.model, s.t.id);
      if (!st) return st;
    }
    return {};
  });
}

// 2026-01-01T00:00:00Z.
inline constexpr int64_t kEpoch = 1767225600;

// A store signed in as the account "me" on the machine "m1" whose clock stands at kEpoch, with
// the organisations acme (oA), beta (oB) and guest (oG, a guest organisation); memory rows are
// stored as the server sends them.
class MemoryFixture : public StoreTest {
 protected:
  void SetUp() override {
    options_.clock = FixedClock(kEpoch);
    ASSERT_NO_FATAL_FAILURE(StoreTest::SetUp());
    ASSERT_TRUE(store_->UpdateIdentity(c_, [](Identity& id) {
      id.account_id = "me";
      id.machine_id = "m1";
    }));
    ASSERT_TRUE(store_->SetOrgs(c_, {{"oA", "acme", "Acme", "", "", false},
                                     {"oB", "beta", "Beta", "", "", false},
                                     {"oG", "guest", "Guest", "", "", true}}));
  }
  // Stores server rows (model, org, object) in one transaction.
  void Put(const std::vector<std::tuple<std::string, std::string, std::string>>& rows) {
    auto st = store_->Update(c_, [&](Tx& tx) -> base::Status {
      for (const auto& [model, org, object] : rows) {
        auto s =
            tx.PutServerRow("agent", org, "memory:x", model, base::json::Value::parse(object), 1);
        if (!s) return s;
      }
      return base::Status{};
    });
    ASSERT_TRUE(st) << st.error().message;
  }
  static std::string Space(const std::string& id, const std::string& slug,
                           const std::string& status = "active", const std::string& kind = "team",
                           const std::string& owner = "", const std::string& created = "") {
    return R"({"id":")" + id + R"(","slug":")" + slug + R"(","kind":")" + kind + R"(","status":")" +
           status + R"(","owner_account_id":")" + owner + R"(","created_at":")" + created + R"("})";
  }
  static std::string Note(const std::string& id, const std::string& space, const std::string& slug,
                          const std::string& extra = "") {
    return R"({"id":")" + id + R"(","space_id":")" + space + R"(","slug":")" + slug +
           R"(","name":"Note )" + slug + R"(","status":"active","body":"body of )" + slug + R"(")" +
           extra + "}";
  }
};

// A request in organisation "o1".
inline NewMutation Mut(std::string principal, std::string via, std::string model, std::string op,
                       std::string id, std::optional<base::json::Value> data,
                       std::optional<int64_t> base_version = std::nullopt,
                       std::string on_conflict = "", std::string key = "") {
  NewMutation m;
  m.principal = std::move(principal);
  m.org_id = "o1";
  m.model = std::move(model);
  m.op = std::move(op);
  m.id = std::move(id);
  m.base_version = base_version;
  m.data = std::move(data);
  m.via = std::move(via);
  m.on_conflict = std::move(on_conflict);
  m.idempotency_key = std::move(key);
  return m;
}

class OutboxFixture : public StoreTest {
 protected:
  void SetUp() override {
    options_.clock = [this] {
      return base::SysTime(std::chrono::seconds(kEpoch)) +
             std::chrono::milliseconds(clock_ms_.load());
    };
    ASSERT_NO_FATAL_FAILURE(StoreTest::SetUp());
    ASSERT_TRUE(store_->UpdateIdentity(c_, [](Identity& id) { id.machine_id = "dev-1"; }));
  }

  // Moves the store's clock forward.
  void Advance(std::chrono::milliseconds d) { clock_ms_ += d.count(); }

  // A queue row as the outbox stores it: an issue update of "o1" in the given state.
  void Entry(const std::string& cmid, const std::string& state,
             const std::string& principal = "agent", const std::string& id = "i1") {
    Enqueued(*raw_, cmid, principal, "o1", state, id);
  }
  // Sets columns of an entry, e.g. Set("a", "state = 'stuck', attempts = 3").
  void Set(const std::string& cmid, const std::string& assignments) {
    Sql(*raw_, "UPDATE queue SET " + assignments + " WHERE cmid = ?", {cmid});
  }
  // Enters a request and returns its client mutation id.
  std::string Put(NewMutation m) {
    auto st = store_->outbox().Enqueue(c_, std::move(m));
    EXPECT_TRUE(st) << st.error().message;
    return st ? st->client_mutation_id : "";
  }
  std::string Column(const std::string& cmid, const std::string& column) {
    return Text(*raw_, "SELECT coalesce(" + column + ", 'NULL') FROM queue WHERE cmid = ?", {cmid});
  }

  std::atomic<int64_t> clock_ms_{0};
};

}  // namespace kavro::replica::testutil
