// Where a path lies relative to a folder once symbolic links are resolved, for the commands that
// refuse to write into what they only read.
#pragma once

#include <string>
#include <string_view>

namespace kavro::cli {

// ResolveExisting cleans path and resolves the symbolic links of its longest existing leading
// part, joining the rest unchanged; a path none of whose leading parts resolves comes back
// cleaned.
std::string ResolveExisting(std::string_view path);

// Inside reports whether path is root or lies below it, both taken through ResolveExisting, so a
// path reached through a link or below folders that do not exist yet still counts.
bool Inside(std::string_view path, std::string_view root);

}  // namespace kavro::cli
