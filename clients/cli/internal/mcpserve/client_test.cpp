// The built `kavro mcp serve` driven by the MCP client library for TypeScript, as AI clients
// drive it (tests/node/mcp-session.mjs): the session must pass the library's own checks, and
// every structured answer must fit its tool's outputSchema.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/process.h"
#include "home/home.h"
#include "mcpserve/toolset.h"
#include "replica/store.h"
#include "testsupport/program.h"
#include "testsupport/tempdir.h"
#include "version/version.h"

namespace kavro::mcpserve {
namespace {

using Json = nlohmann::json;

// Runs the session script with the plan and returns its report.
Json RunSession(const Json& plan) {
  base::Command cmd{{"node", "mcp-session.mjs", plan.dump()},
                    base::CurrentEnvironment(),
                    std::string(KAVRO_SOURCE_DIR) + "/tests/node"};
  base::RunOptions opts;
  opts.timeout = std::chrono::minutes(2);
  auto run = base::RunCommand(cmd, opts);
  EXPECT_TRUE(run) << run.error().message;
  if (!run) return nullptr;
  EXPECT_EQ(run->exit_code, 0) << run->err;
  Json report = Json::parse(run->out, nullptr, false);
  EXPECT_FALSE(report.is_discarded()) << run->out << run->err;
  return report;
}

TEST(MCPClient, ASessionOfTheTrackerSet) {
  const std::string built = testsupport::KavroProgram();
  ASSERT_FALSE(built.empty()) << "the built kavro was not found";
  testsupport::TempDir dir;
  const std::string home = dir.Join("home");
  const std::string project = dir.Join("project");
  dir.Write("project/.keep", "");
  ASSERT_TRUE(home::Ensure(home));
  {
    auto store = replica::Open(home::CachePath(home));
    ASSERT_TRUE(store) << store.error().message;
    ASSERT_TRUE((*store)->UpdateIdentity(
        base::Cancel(), [](replica::Identity& id) { id.features = {"memory", "tracker"}; }));
  }
  const Json plan = {
      {"command", built},
      {"args", {"mcp", "serve", "--client", "claude-code"}},
      {"env", {{"KAVRO_HOME", home}, {"HOME", dir.path()}, {"CLAUDE_PROJECT_DIR", project}}},
      {"calls", {{{"tool", "kavro_manual"}, {"arguments", {{"topic", "memory"}}}}}},
      {"resource", "kavro://manual"},
      {"prompt", "kavro-manual"},
  };
  const Json report = RunSession(plan);
  ASSERT_TRUE(report.is_object());

  EXPECT_EQ(report["server"],
            Json({{"name", "kavro"}, {"title", "Kavro"}, {"version", version::Get().version}}));
  EXPECT_TRUE(report["capabilities"].contains("resources"));
  EXPECT_TRUE(report["capabilities"].contains("prompts"));
  EXPECT_EQ(report["tools"],
            Json({"kavro_whoami",   "kavro_manual",   "project_for_folder",
                  "project_list",   "project_get",    "project_create",
                  "project_link_folder", "project_main_session_claim", "milestone_list",
                  "milestone_create", "label_list",   "issue_get",
                  "issue_list",     "issue_create",   "issue_update",
                  "comment_add",    "relation_set",   "attachment_add",
                  "search",         "memory_context", "memory_search",
                  "memory_get",     "memory_index",   "memory_write",
                  "memory_link",    "memory_archive", "memory_history",
                  "memory_spaces"}));

  const std::string manual = LoadToolset().value().Manual();
  ASSERT_EQ(report["calls"].size(), 1u);
  const Json& topic = report["calls"][0];
  EXPECT_EQ(topic["result"]["isError"], false);
  EXPECT_EQ(topic["schemaErrors"], Json::array()) << "the answer fits kavro_manual's outputSchema";
  const std::string part = topic["result"]["structuredContent"]["manual"];
  EXPECT_TRUE(part.starts_with("## 4. ")) << part.substr(0, 40);
  EXPECT_NE(manual.find(part + "## 5. "), std::string::npos);
  EXPECT_EQ(topic["result"]["content"], Json({{{"type", "text"}, {"text", part}}}));

  EXPECT_EQ(report["resource"]["contents"],
            Json({{{"uri", "kavro://manual"}, {"mimeType", "text/markdown"}, {"text", manual}}}));
  EXPECT_EQ(report["prompt"]["messages"],
            Json({{{"role", "user"}, {"content", {{"type", "text"}, {"text", manual}}}}}));
}

}  // namespace
}  // namespace kavro::mcpserve
