/*
 * Resolves links in paths whose last parts may not exist yet.
 */
#include "cli/paths.h"

#include "base/path.h"

namespace kavro::cli {

std::string ResolveExisting(std::string_view path) {
  const std::string clean = base::path::Clean(path);
  std::string current = clean;
  std::string rest;
  // For link/new/file, rest grows to file and then new/file until link resolves.
  for (;;) {
    if (auto resolved = base::path::EvalSymlinks(current)) {
      return base::path::Join(*resolved, rest);
    }
    std::string parent = base::path::Dir(current);
    if (parent == current) return clean;
    rest = base::path::Join(base::path::Base(current), rest);
    current = std::move(parent);
  }
}

bool Inside(std::string_view path, std::string_view root) {
  auto rel = base::path::Rel(ResolveExisting(root), ResolveExisting(path));
  if (!rel) return false;
  // Only a whole .. component leads out, so a name such as ..root stays inside.
  return !(*rel == ".." || rel->starts_with("../"));
}

}  // namespace kavro::cli
