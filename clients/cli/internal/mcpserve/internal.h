// What the server's files share and its tests reach: the raw members of JSON messages and the
// daemon's answer on features.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kavro::mcpserve::internal {

// One member of a JSON object as it was written: its name decoded, its value as the bytes of the
// text.
struct RawMember {
  std::string name;
  std::string_view raw;
};

// RawMembers lists the members of the JSON object `text`, RawElements the elements of the JSON
// array `text`, in their order. The text must already have parsed as JSON of that kind.
std::vector<RawMember> RawMembers(std::string_view text);
std::vector<std::string_view> RawElements(std::string_view text);

// LeadingId returns the bytes of the id of a message that was refused unread (too long, or more
// values than a text may hold), as far as the text holds it: of the members that text, an object,
// holds whole from its start, the one a lenient reader takes for "id". None when there is no such
// member or its value is an object or an array, which no id is.
std::optional<std::string_view> LeadingId(std::string_view text);

// RawOf returns the bytes of the member that a lenient reader of `parsed` (the same text, parsed)
// takes for `name`: the exact name, else one that differs only in letter case; of a name written
// twice, the last. None when there is no such member.
std::optional<std::string_view> RawOf(const base::json::Value& parsed,
                                      const std::vector<RawMember>& members, std::string_view name);

// FileExists: the path names something (a stat succeeds).
bool FileExists(const std::string& path);

// DaemonSocketExists: the socket path of the home folder is acceptable and its file exists.
bool DaemonSocketExists(std::string_view home);

// DaemonFeatures asks the daemon for the account's features ({"op":"features"}).
base::Result<std::vector<std::string>> DaemonFeatures(const std::string& socket_path,
                                                      std::chrono::milliseconds timeout);

}  // namespace kavro::mcpserve::internal
