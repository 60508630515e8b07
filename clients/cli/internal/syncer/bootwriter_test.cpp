#include "syncer/internal/bootwriter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "cache/cache.h"
#include "replica/store.h"
#include "testsupport/nothreads.h"
#include "testsupport/rerun.h"
#include "testsupport/tempdir.h"

namespace kavro::syncer {
namespace {

constexpr char kThreadlessChild[] = "KAVRO_BOOTWRITER_TEST_CHILD";

serverapi::BootLine BootRow(const std::string& model, const nlohmann::json& row) {
  return {.type = "row",
          .group = "memory:s1",
          .model = model,
          .row = base::json::Parse(row.dump()).value()};
}

// A bootstrap arrives and is kept whole when no thread can be made for keeping its batches or for
// decoding its rows at its end: that work runs on the stream's own thread instead. Checked in a
// child under another user, which the thread limit binds (it never binds root).
TEST(BootWriter, KeepsABootstrapWholeWhenNoThreadCanBeMade) {
  if (testsupport::RanAsNobody(kThreadlessChild)) return;
  const base::Cancel c;
  testsupport::TempDir dir;
  auto store = replica::Open(dir.Join("cache.db"));
  ASSERT_TRUE(store) << store.error().message;
  replica::PageWriter writer(
      **store, "agent", "o1", [](std::string_view) { return true; }, [] {});
  BootWriter boot(
      writer, c, [](const std::vector<std::string>&) { return replica::AccessRead{}; },
      [](std::string_view) {});
  ASSERT_TRUE(writer.BeginBootstrap(c));
  {
    const testsupport::NoNewThreads limit;
    ASSERT_TRUE(limit.ok());
    ASSERT_TRUE(boot.Header({.type = "header", .sync_id = 7, .groups = {"memory:s1"}}));
    std::vector<serverapi::BootLine> first = {
        BootRow("memory_space", {{"id", "s1"}, {"slug", "team"}, {"status", "active"}})};
    ASSERT_TRUE(boot.Rows(first, {.rows = 1}));
    std::vector<serverapi::BootLine> second = {
        BootRow("memory_note", {{"id", "n1"},
                                {"space_id", "s1"},
                                {"slug", "gravel"},
                                {"name", "Gravel"},
                                {"status", "active"},
                                {"body", "Use the gravel."}})};
    ASSERT_TRUE(boot.Rows(second, {.rows = 2}));
    auto kept = boot.Finish();
    ASSERT_TRUE(kept) << kept.error().message;
    auto finished = writer.FinishBootstrap(c);
    ASSERT_TRUE(finished) << finished.error().message;
  }
  auto state = (*store)->State(c, "agent", "o1");
  ASSERT_TRUE(state) << state.error().message;
  EXPECT_EQ(state->cursor, 7);
  auto hits = (*store)->cache().Search(c, "gravel", std::nullopt, 10);
  ASSERT_TRUE(hits) << hits.error().message;
  EXPECT_EQ(hits->size(), 1u);
}

}  // namespace
}  // namespace kavro::syncer
