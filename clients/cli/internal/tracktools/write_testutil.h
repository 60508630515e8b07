// The fixture of the tracker write tests: the write tools' replica with a clock the test moves,
// the person "ann" (account "me"), and helpers that store tracker rows as a sync page does.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "base/strings.h"
#include "replica/outbox.h"
#include "toolrun/write_testutil.h"
#include "tracktools/internal/write.h"
#include "trackview/trackview.h"

namespace kavro::tracktools::testutil {

class TrackerWriteTest : public toolrun::testutil::WriteToolTest {
 protected:
  // 2026-03-01T10:00:00Z.
  static constexpr std::chrono::seconds kStart{1772359200};

  void SetUp() override {
    options_.clock = [this] { return base::SysTime(kStart) + std::chrono::seconds(offset_s_); };
    ASSERT_NO_FATAL_FAILURE(toolrun::testutil::WriteToolTest::SetUp());
    ASSERT_TRUE(store_->UpdateIdentity(c_, [](replica::Identity& id) { id.login = "ann"; }));
  }

  // Moves the replica's clock to `d` after the start.
  void At(std::chrono::seconds d) { offset_s_ = d.count(); }
  base::SysTime Now() const { return store_->Now(); }

  // Stores a project of acme; extra members follow the fixed ones.
  void PutProject(const std::string& id, const std::string& key, const std::string& extra = "") {
    Put("project", "oA",
        R"({"id":")" + id + R"(","key":")" + key + R"(","slug":")" + base::ToLowerASCII(key) +
            R"(","name":")" + key + "\"" + extra + "}");
  }

  // Stores a row of the project, a JSON object without its braces, with project_id added.
  void PutOf(const std::string& model, const std::string& project, const std::string& members) {
    Put(model, "oA", R"({"project_id":")" + project + "\"," + members + "}");
  }

  // The next batch of the agent's queue in acme, once the call under test queued something (at
  // most 30 s), as the sync engine takes it.
  auto NextBatchOnceQueued() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      auto batch = store_->outbox().NextBatch(c_, "agent", store_->Identity(c_).Account("agent"),
                                              "oA", 10, 1 << 20);
      if ((batch && *batch) || std::chrono::steady_clock::now() > deadline) return batch;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  trackview::Snapshot Snap() {
    auto snap = trackview::Load(c_, *store_);
    EXPECT_TRUE(snap) << snap.error().message;
    return std::move(*snap);
  }

 private:
  std::atomic<int64_t> offset_s_{0};
};

}  // namespace kavro::tracktools::testutil
