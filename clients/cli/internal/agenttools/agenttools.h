// The tools an agent gets: the memory tools and the tracker tools, as the toolsets that
// toolrun::Call runs. The daemon runs them for the MCP servers, and an MCP server runs them itself
// when no daemon answers; both take the list from here so that they offer the same tools.
#pragma once

#include <span>

#include "toolrun/toolrun.h"

namespace kavro::agenttools {

// Toolsets are the memory toolset, then the tracker toolset.
std::span<const toolrun::Toolset* const> Toolsets();

}  // namespace kavro::agenttools
