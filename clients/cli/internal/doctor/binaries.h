// The copies of this program on the search path: which of them is this program's own build and
// which is the running executable. A copy is recognised by the build stamp in its file; it is
// never run.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kavro::doctor {

// One executable named kavro found in a PATH folder.
struct Binary {
  std::string path;   // the folder joined with "kavro", not resolved
  bool ours = false;  // its build stamp names this program's module
  bool self = false;  // it resolves to the running executable
  int order = 0;      // its place in the result, from 0
};

// FindBinaries lists the executables named kavro in the folders of path_env, in PATH order:
// empty entries, folders, and files without any execute bit are skipped, and a copy reached a
// second time (through a link or a repeated folder) counts once, at its first place. exe is the
// running executable's path, compared after resolving links; empty matches nothing.
std::vector<Binary> FindBinaries(std::string_view path_env, std::string_view exe);

}  // namespace kavro::doctor
