// Lexical path operations on slash-separated paths, and symbolic-link resolution.
//
// These follow one set of rules everywhere in the program (std::filesystem differs: it keeps a
// trailing "/" and lets an absolute right side replace the left).
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kavro::base::path {

// Clean returns the shortest lexical equivalent: "//" collapsed, "." dropped, ".." resolved
// against the element before it (leading ".." kept in a relative path, "/.." is "/"), no trailing
// "/". The empty path is ".".
std::string Clean(std::string_view p);

// JoinAll joins the non-empty parts with "/" and cleans the result; no part is empty gives "".
// An absolute part in the middle does not replace what comes before it.
std::string JoinAll(std::initializer_list<std::string_view> parts);

template <class... P>
std::string Join(const P&... parts) {
  return JoinAll({std::string_view(parts)...});
}

bool IsAbs(std::string_view p);

// Abs joins a relative path to the working folder and cleans; fails only when the working folder
// cannot be determined.
Result<std::string> Abs(std::string_view p);

// Rel returns a relative path that Join(base, Rel(base, target)) cleans to target: "." for equal
// paths. Fails when one path is absolute and the other is not, or when base would need to climb
// through ".." that it cannot know.
Result<std::string> Rel(std::string_view base, std::string_view target);

// Base returns the last element; a trailing "/" is ignored. "" gives "." and "/" gives "/".
std::string Base(std::string_view p);

// Dir returns all but the last element, cleaned: "a" gives ".", "/a" gives "/", "" gives ".".
std::string Dir(std::string_view p);

// EvalSymlinks resolves every symbolic link in p and cleans the result; a relative p stays
// relative unless a link is absolute. Fails ("lstat <path>: ...") when an element is missing.
Result<std::string> EvalSymlinks(std::string_view p);

// ReadLink returns the target of the symbolic link at p as it is stored (a relative target
// stays relative). Fails ("readlink <p>: ...") when p is missing (ENOENT) or no link (EINVAL).
Result<std::string> ReadLink(std::string_view p);

// Physical is the place the system reaches through the absolute path p. A ".." climbs from where
// the links before it lead ("lnk/.." is the folder that holds the target of lnk, where Clean drops
// both), so a path with ".." is resolved: its longest existing leading part, links and all, with
// the rest joined lexically, as nothing is reached through a folder that is not there. A path
// without ".." reaches the same place either way and is only cleaned.
std::string Physical(std::string_view p);

// ResolveExisting cleans p and resolves the symbolic links of its longest existing leading part,
// joining the rest unchanged; a path none of whose leading parts resolves comes back cleaned.
std::string ResolveExisting(std::string_view p);

// RelInside is Rel(root, p) when p is root or lies below it, lexically: a result beginning with
// "../" or equal to ".." climbs out of root, and "..x" does not. Empty when Rel fails.
std::optional<std::string> RelInside(std::string_view root, std::string_view p);

// Inside reports whether p is root or lies below it, both taken through ResolveExisting, so a
// path reached through a link or below folders that do not exist yet still counts.
bool Inside(std::string_view p, std::string_view root);

}  // namespace kavro::base::path
