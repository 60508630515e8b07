#include <gtest/gtest.h>

#include "agenttools/agenttools.h"
#include "mcpserve/toolset.h"
#include "replica/store.h"
#include "testsupport/tempdir.h"
#include "toolrun/toolrun.h"

namespace kavro::mcpserve {
namespace {

// Every tool of the tracker set but the manual, which the MCP server answers itself, has a
// handler in the agent tools: none of them is an unknown tool there.
TEST(ToolContract, EveryToolButTheManualReachesAHandler) {
  Result<Toolset> toolset = LoadToolset();
  ASSERT_TRUE(toolset) << toolset.error().message;
  testsupport::TempDir dir;
  auto store = replica::Open(dir.Join("cache.db"));
  ASSERT_TRUE(store) << store.error().message;
  toolrun::Env env{.store = store->get()};
  const base::Cancel c;
  ASSERT_EQ(toolset->next.tools.size(), 28u);
  for (const std::string& name : toolset->next.tools) {
    const toolrun::ToolResult r = toolrun::Call(c, env, agenttools::Toolsets(), name, "{}");
    const bool unknown = r.text.find("\"Unknown tool\"") != std::string::npos;
    EXPECT_EQ(unknown, name == "kavro_manual") << name << ": " << r.text;
  }
}

}  // namespace
}  // namespace kavro::mcpserve
