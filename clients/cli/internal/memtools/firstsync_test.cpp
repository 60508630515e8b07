// The agent's memory tools while a first sync of a large memory organisation moves in, a part at a
// time: between two parts no tool finds a note of it, and once it ends every tool finds them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "memtools/internal/tools.h"
#include "replica/pages.h"
#include "toolrun/toolrun_testutil.h"

namespace kavro::memtools {
namespace {

using toolrun::testutil::ToolTest;

class FirstSyncTest : public ToolTest {
 protected:
  static constexpr int kNotes = 1500;

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ToolTest::SetUp());
    ASSERT_TRUE(store_->UpdateIdentity(c_, [](replica::Identity& id) {
      id.account_id = "me";
      id.machine_id = "m1";
      id.personal_org_id = "oP";
    }));
    ASSERT_TRUE(store_->SetOrgs(c_, {{"oP", "me", "Me", "personal", "owner", false}}));
    env_.cwd = dir_.path();
  }

  // The agent's bootstrap of its personal organisation: the personal space, whose key is
  // "personal", and kNotes notes of it, kept as a stream keeps them.
  std::unique_ptr<replica::PageWriter> Keep() {
    auto writer = std::make_unique<replica::PageWriter>(
        *store_, "agent", "oP", [](std::string_view) { return true; }, [] {});
    EXPECT_TRUE(writer->BeginBootstrap(c_));
    writer->BootstrapHeader({.sync_id = 7, .groups = {"memory:sP"}}, {});
    std::vector<replica::SnapshotRow> rows = {{"memory:sP", "memory_space",
                                               base::json::Value{{"id", "sP"},
                                                                 {"slug", "home"},
                                                                 {"name", "Home"},
                                                                 {"kind", "personal"},
                                                                 {"status", "active"},
                                                                 {"owner_account_id", "me"}}}};
    for (int i = 0; i < kNotes; ++i) {
      const std::string n = std::to_string(i);
      rows.push_back({"memory:sP", "memory_note",
                      base::json::Value{{"id", "n" + n},
                                        {"space_id", "sP"},
                                        {"slug", "note-" + n},
                                        {"name", "Harbour note " + n},
                                        {"type", "project"},
                                        {"status", "active"},
                                        {"trust", "high"},
                                        {"body", "The harbour opens at dawn, says note " + n}}});
    }
    EXPECT_TRUE(writer->StageRows(c_, rows));
    return writer;
  }

  // What the tools find of the notes: the hits of memory_search, whether memory_context shows
  // one, and the notes memory_get gives for three slugs.
  std::string Found() {
    const ToolResult search = Call(c_, env_, "memory_search", R"({"query":"harbour"})");
    const ToolResult context = Call(c_, env_, "memory_context", "{}");
    const ToolResult get =
        Call(c_, env_, "memory_get", R"({"slugs":["note-1","note-700","note-1499"]})");
    for (const ToolResult* r : {&search, &context, &get}) {
      EXPECT_FALSE(r->is_error) << r->text;
      if (r->is_error || !r->structured) return "failed";
    }
    return "search " + std::to_string((*search.structured)["hits"].size()) + ", context " +
           (context.text.find("Harbour note") != std::string::npos ? "shows" : "none") + ", get " +
           std::to_string((*get.structured)["notes"].size());
  }
};

TEST_F(FirstSyncTest, NoToolFindsANoteOfAMemoryOrganisationStillMovingIn) {
  auto writer = Keep();
  writer->PartRows(500);
  std::vector<std::string> between;
  writer->AfterEachPart([&]() -> base::Status {
    between.push_back(Found());
    return {};
  });
  ASSERT_TRUE(writer->FinishBootstrap(c_));
  EXPECT_GE(between.size(), 3u) << "the notes moved in whole";
  for (const std::string& found : between) EXPECT_EQ(found, "search 0, context none, get 0");
  EXPECT_EQ(Found(), "search 10, context shows, get 3");
}

}  // namespace
}  // namespace kavro::memtools
