// Fixtures of the outbox tests: a store whose device id is "dev-1" and whose clock stands still
// at 2026-01-01T00:00:00Z until a test moves it, requests, and queue rows arranged directly.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/json.h"
#include "replica/outbox.h"
#include "replica/store.h"
#include "replica/store_testutil.h"
#include "testsupport/tempdir.h"

namespace kavro::replica::testutil {

// 2026-01-01T00:00:00Z.
inline constexpr int64_t kEpoch = 1767225600;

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

class OutboxFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.Join("cache.db");
    store_ = MustOpen(path_);
    ASSERT_TRUE(store_);
    raw_ = Raw(path_);
    store_->clock = [this] {
      return base::SysTime(std::chrono::seconds(kEpoch)) +
             std::chrono::milliseconds(clock_ms_.load());
    };
    ASSERT_TRUE(store_->UpdateIdentity(c_, [](Identity& id) { id.machine_id = "dev-1"; }));
  }

  // Moves the store's clock forward.
  void Advance(std::chrono::milliseconds d) { clock_ms_ += d.count(); }

  // A queue row as the outbox stores it: an issue update of "o1" in the given state.
  void Entry(const std::string& cmid, const std::string& state,
             const std::string& principal = "agent", const std::string& id = "i1") {
    Enqueued(*raw_, cmid, principal, "o1", state, id);
  }
  std::string Column(const std::string& cmid, const std::string& column) {
    return Text(*raw_, "SELECT coalesce(" + column + ", 'NULL') FROM queue WHERE cmid = ?", {cmid});
  }

  testsupport::TempDir dir_;
  std::string path_;
  base::Cancel c_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<base::sqlite::Conn> raw_;
  std::atomic<int64_t> clock_ms_{0};
};

}  // namespace kavro::replica::testutil
