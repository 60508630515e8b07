// Connecting the AI clients: their ids and names, and how paths are shown to people.
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>

namespace kavro::connect {

// The AI clients, always walked in this order.
inline constexpr std::array<std::string_view, 3> Clients = {"claude-code", "claude-desktop",
                                                            "codex"};

// The name shown to people for each client id.
const std::map<std::string, std::string, std::less<>>& ClientNames();

// Display returns path as people see it: "~/" and the rest when it lies strictly below home,
// otherwise (home empty, the home folder itself, outside home, or a relative form beginning with
// "..") unchanged. Nothing is resolved: links are shown as given.
std::string Display(std::string_view path, std::string_view home);

}  // namespace kavro::connect
