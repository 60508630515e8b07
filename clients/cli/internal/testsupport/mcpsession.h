// The MCP client library for TypeScript driving a server as AI clients do: the session script
// tests/node/mcp-session.mjs, for the test executables (KAVRO_SOURCE_DIR names the tree).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "base/process.h"

namespace kavro::testsupport {

// RunMCPSession runs the session script with the plan (see the script's head) and returns its
// report; a failed run fails the test and gives null.
inline nlohmann::json RunMCPSession(const nlohmann::json& plan) {
  base::Command cmd{{"node", "mcp-session.mjs", plan.dump()},
                    base::CurrentEnvironment(),
                    std::string(KAVRO_SOURCE_DIR) + "/tests/node"};
  base::RunOptions opts;
  opts.timeout = std::chrono::minutes(2);
  auto run = base::RunCommand(cmd, opts);
  EXPECT_TRUE(run) << run.error().message;
  if (!run) return nullptr;
  EXPECT_EQ(run->exit_code, 0) << run->err;
  nlohmann::json report = nlohmann::json::parse(run->out, nullptr, false);
  EXPECT_FALSE(report.is_discarded()) << run->out << run->err;
  return report.is_discarded() ? nullptr : report;
}

}  // namespace kavro::testsupport
