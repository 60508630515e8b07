// The memory tools that AI sessions call through the MCP server: the notes of a session's
// spaces to read, search and write, and who the agent is.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "toolrun/toolrun.h"

namespace kavro::memtools {

using toolrun::Problem;

// Tools are the memory tools and kavro_whoami.
const toolrun::Toolset& Tools();

// SecretCheck scans a note's "name", "description" and "body" (a missing key counts as empty)
// for secrets: the "Secret detected" problem (422, "secret_detected") with one finding per hit,
// each naming its field, line and rule, never the text found; none when nothing is found.
std::optional<Problem> SecretCheck(const std::map<std::string, std::string>& fields);

}  // namespace kavro::memtools
