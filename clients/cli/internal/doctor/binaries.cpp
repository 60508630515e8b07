/*
 * Walks the search path and reports each distinct kavro executable once. Two forms of each path
 * are in play: the resolved one serves to spot repeats and the running executable, while the
 * unresolved one is what the caller gets.
 */
#include "doctor/binaries.h"

#include <sys/stat.h>

#include <set>

#include "base/path.h"
#include "base/strings.h"
#include "version/stamp.h"

namespace kavro::doctor {

namespace {

// RealPath is the form used for comparisons: links resolved (kept as given when that fails),
// then made absolute (kept when that fails); empty stays empty.
std::string RealPath(std::string_view path) {
  if (path.empty()) return "";
  base::Result<std::string> resolved = base::path::EvalSymlinks(path);
  std::string p = resolved ? *resolved : std::string(path);
  base::Result<std::string> abs = base::path::Abs(p);
  return abs ? *abs : p;
}

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  // stat follows links, so a link counts as what it points to, and a dangling one is skipped like
  // a missing file.
  if (::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

bool IsOurBuild(const std::string& path) {
  base::Result<version::Stamp> stamp = version::ReadStamp(path);
  // A file whose stamp cannot be read, such as a script, counts as not ours.
  return stamp && stamp->module == version::kModule;
}

}  // namespace

std::vector<Binary> FindBinaries(std::string_view path_env, std::string_view exe) {
  const std::string self = RealPath(exe);
  std::vector<Binary> found;
  if (path_env.empty()) return found;
  std::set<std::string> seen;
  for (const std::string& dir : base::Split(path_env, ":")) {
    if (dir.empty()) continue;
    std::string candidate = base::path::Join(dir, "kavro");
    if (!IsExecutableFile(candidate)) continue;
    const std::string real = RealPath(candidate);
    if (!seen.insert(real).second) continue;
    // The size before the append is the entry's index: 0 for the first, 1 for the second.
    Binary b{.path = candidate,
             .ours = IsOurBuild(candidate),
             .self = !self.empty() && self == real,
             .order = static_cast<int>(found.size())};
    found.push_back(std::move(b));
  }
  return found;
}

}  // namespace kavro::doctor
