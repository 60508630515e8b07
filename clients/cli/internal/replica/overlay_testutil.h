// Fixtures for tests of the overlay and the recompute: queue entries of any model and operation,
// server rows, a recompute of chosen rows, and the stored rows read back.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "replica/store_testutil.h"
#include "replica/tx.h"

namespace kavro::replica::testutil {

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

}  // namespace kavro::replica::testutil
