// Checks shared by the connect tests: every file written for a client must read back with a real
// peer, and a JSON file must be what the editor itself would write for it.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/json.h"

namespace kavro::connect::testutil {

// PeerJSON decodes text with python3's json module; a refusal fails the test and gives null.
base::json::Value PeerJSON(std::string_view text);

// PeerTOML decodes text with python3's tomllib; a refusal fails the test and gives null.
base::json::Value PeerTOML(std::string_view text);

// ExpectStableJSON checks that text parses with jsonedit and is written back to the same bytes in
// its own indentation and line ends, so a later edit of it changes only what it edits.
void ExpectStableJSON(std::string_view text);

// Unordered is a decoded value with its object members in sorted order, for comparisons where
// the order is not the point.
nlohmann::json Unordered(const base::json::Value& value);

}  // namespace kavro::connect::testutil
