// The built `kavro mcp serve` driven by the MCP client library for TypeScript, as AI clients
// drive it (tests/node/mcp-session.mjs): the session must pass the library's own checks, and
// every structured answer must fit its tool's outputSchema.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "home/home.h"
#include "mcpserve/toolset.h"
#include "replica/store.h"
#include "replica/tx.h"
#include "testsupport/mcpsession.h"
#include "testsupport/program.h"
#include "testsupport/tempdir.h"
#include "version/version.h"

namespace kavro::mcpserve {
namespace {

using Json = nlohmann::json;

// Seeds a replica in a temporary home, lets the session script drive the built program against it,
// and then checks the script's report part by part. The test starts no daemon, so the memory calls
// have only these seeded rows to work on.
TEST(MCPClient, ASessionOfTheTrackerSet) {
  const std::string built = testsupport::KavroProgram();
  ASSERT_FALSE(built.empty()) << "the built kavro was not found";
  testsupport::TempDir dir;
  const std::string home = dir.Join("home");
  const std::string project = dir.Join("project");
  // The placeholder makes the project folder exist before the child gets it as CLAUDE_PROJECT_DIR.
  dir.Write("project/.keep", "");
  ASSERT_TRUE(home::Ensure(home));
  {
    // The block ends this store's life before the program starts, so the child opens the cache
    // file with the test's own handle gone.
    auto store = replica::Open(home::CachePath(home));
    ASSERT_TRUE(store) << store.error().message;
    // These ids must agree with what follows: `oP` is the org of SetOrgs and PutServerRow, and
    // `me` is the owner_account_id of the space.
    ASSERT_TRUE((*store)->UpdateIdentity(base::Cancel(), [](replica::Identity& id) {
      id.features = {"memory", "tracker"};
      id.account_id = "me";
      id.personal_org_id = "oP";
    }));
    ASSERT_TRUE(
        (*store)->SetOrgs(base::Cancel(), {{"oP", "me", "Me", "personal", "owner", false}}));
    // The personal space with one note, as the server sent them.
    auto put = (*store)->Update(base::Cancel(), [](replica::Tx& tx) -> base::Status {
      // The space comes first because the note refers to it in space_id.
      for (const char* object :
           {R"({"id":"sP","slug":"home","name":"Home","kind":"personal","status":"active",)"
            R"("owner_account_id":"me"})",
            R"({"id":"n1","space_id":"sP","slug":"deploy","status":"active","version":2,)"
            R"("name":"Deploy","description":"How we deploy","type":"project",)"
            R"("body":"Run the release pipeline.","trust":"high"})"}) {
        auto v = base::json::Parse(object);
        if (!v) return base::Fail(v.error());
        // Of the two objects just the note has space_id, so that member picks the model: `n1`
        // becomes a memory_note and `sP` a memory_space.
        const std::string model = v->contains("space_id") ? "memory_note" : "memory_space";
        if (auto st = tx.PutServerRow("agent", "oP", "memory:oP", model, *v, 1); !st) return st;
      }
      return {};
    });
    ASSERT_TRUE(put) << put.error().message;
  }
  // The order of the calls matters: the checks below read the answers by position, 0 for the
  // manual, 1 for the search and 2 for the write.
  const Json plan = {
      {"command", built},
      {"args", {"mcp", "serve", "--client", "claude-code"}},
      {"env", {{"KAVRO_HOME", home}, {"HOME", dir.path()}, {"CLAUDE_PROJECT_DIR", project}}},
      {"calls",
       {{{"tool", "kavro_manual"}, {"arguments", {{"topic", "memory"}}}},
        {{"tool", "memory_search"}, {"arguments", {{"query", "release pipeline"}}}},
        {{"tool", "memory_write"},
         {"arguments",
          {{"slug", "tests"},
           {"name", "Tests"},
           {"description", "How we test"},
           {"type", "project"},
           {"body", "Run scripts/test."}}}}}},
      {"resource", "kavro://manual"},
      {"prompt", "kavro-manual"},
  };
  const Json report = testsupport::RunMCPSession(plan);
  // Reading a missing key of a const Json is undefined, so the shape is asserted before the
  // members are read.
  ASSERT_TRUE(report.is_object());

  EXPECT_EQ(report["server"],
            Json({{"name", "kavro"}, {"title", "Kavro"}, {"version", version::Get().version}}));
  EXPECT_TRUE(report["capabilities"].contains("resources"));
  EXPECT_TRUE(report["capabilities"].contains("prompts"));
  const Toolset contract = LoadToolset().value();
  // The order of the tools counts here, but not the order of members within a tool, since
  // nlohmann::json keeps object keys sorted.
  EXPECT_EQ(report["tools"], Json(contract.next.tools)) << "the 28 tools of the tracker set";

  const std::string manual = contract.Manual();
  // The exact size must hold before the indexes 0 to 2 are used, for the same reason as with
  // missing keys.
  ASSERT_EQ(report["calls"].size(), 3u);
  for (const Json& call : report["calls"]) {
    EXPECT_EQ(call["result"]["isError"], false) << call;
    EXPECT_EQ(call["schemaErrors"], Json::array()) << "the answer fits the tool's outputSchema";
  }
  const Json& topic = report["calls"][0];
  EXPECT_EQ(topic["result"]["isError"], false);
  EXPECT_EQ(topic["schemaErrors"], Json::array()) << "the answer fits kavro_manual's outputSchema";
  const std::string part = topic["result"]["structuredContent"]["manual"];
  // `memory` is the fourth topic (rules, projects, issues, memory), hence heading 4.
  EXPECT_TRUE(part.starts_with("## 4. ")) << part.substr(0, 40);
  // Finding the part directly followed by the next heading shows that it is one unbroken cut of
  // the manual, ending just before part 5.
  EXPECT_NE(manual.find(part + "## 5. "), std::string::npos);
  EXPECT_EQ(topic["result"]["content"], Json({{{"type", "text"}, {"text", part}}}));

  EXPECT_EQ(report["resource"]["contents"],
            Json({{{"uri", "kavro://manual"}, {"mimeType", "text/markdown"}, {"text", manual}}}));
  for (const Json& call : report["calls"]) {
    ASSERT_TRUE(call["result"].contains("structuredContent")) << call;
  }
  const Json& search = report["calls"][1]["result"]["structuredContent"];
  // The quotes make this match a whole JSON string, the slug of `n1`; its description "How we
  // deploy" would not match.
  EXPECT_NE(search.dump().find("\"deploy\""), std::string::npos) << search;
  const Json& write = report["calls"][2]["result"]["structuredContent"];
  EXPECT_EQ(write["status"], "queued") << write;
  // The call named no space, so this shows the one chosen for it: the seeded `sP`, whose slug is
  // `home`.
  EXPECT_EQ(write["space"], "me/home");
  // A fresh open after the session reads what the child left in the file, so the write is checked
  // on disk and not just in its answer.
  auto queued = replica::Open(home::CachePath(home));
  ASSERT_TRUE(queued) << queued.error().message;
  auto note = (*queued)->Row(base::Cancel(), "memory_note", write["note_id"].get<std::string>());
  ASSERT_TRUE(note) << "the note is in the replica at once";
  EXPECT_EQ(note->row["body"], "Run scripts/test.");

  EXPECT_EQ(report["prompt"]["messages"],
            Json({{{"role", "user"}, {"content", {{"type", "text"}, {"text", manual}}}}}));
}

}  // namespace
}  // namespace kavro::mcpserve
