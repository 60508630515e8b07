// What a reader of folders asks before it reads one. A name checked earlier may lead elsewhere by
// the time it is opened, so a folder is judged where it was opened, and everything in it is then
// read through that opening.
#pragma once

#include <functional>
#include <string_view>

#include "base/error.h"

namespace kavro::base {

struct FolderCheck {
  // Judges a folder where it was opened (base::OpenedPath of its descriptor); an error stops the
  // reader before anything in the folder is read. Absent: no check.
  std::function<Status(std::string_view opened)> check;
  // Called with each path just before the reader opens it; each reader says which paths it
  // passes. Tests put links in their place there. Absent: nothing happens between.
  std::function<void(std::string_view path)> before_open;
};

}  // namespace kavro::base
