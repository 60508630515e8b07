#include "connect/connect.h"

#include "base/path.h"

namespace kavro::connect {

const std::map<std::string, std::string, std::less<>>& ClientNames() {
  static const auto* const names = new std::map<std::string, std::string, std::less<>>{
      {"claude-code", "Claude Code"},
      {"claude-desktop", "Claude Desktop"},
      {"codex", "Codex"},
  };
  return *names;
}

std::string Display(std::string_view path, std::string_view home) {
  if (home.empty()) return std::string(path);
  auto rel = base::path::Rel(home, path);
  // Every relative form beginning with ".." stays as given, a "..name" file below home too.
  if (!rel || *rel == "." || rel->starts_with("..")) return std::string(path);
  return base::path::Join("~", *rel);
}

}  // namespace kavro::connect
