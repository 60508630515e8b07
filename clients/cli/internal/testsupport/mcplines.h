// Request lines of an MCP client, for driving `kavro mcp serve` over its pipes in tests and
// benchmarks.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace kavro::testsupport {

// The lines that open a session: "initialize" with the id 1, then the "initialized" notification.
inline std::string MCPOpeningLines() {
  return R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":)"
         R"("2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
         "\n"
         R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
         "\n";
}

// A "tools/call" request line.
inline std::string ToolCallLine(int id, const std::string& tool, const nlohmann::json& arguments) {
  return nlohmann::json{{"jsonrpc", "2.0"},
                        {"id", id},
                        {"method", "tools/call"},
                        {"params", {{"name", tool}, {"arguments", arguments}}}}
             .dump() +
         "\n";
}

}  // namespace kavro::testsupport
