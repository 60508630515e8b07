// The build stamp: a marker that every build of this program carries in its executable file, so
// that another copy on the disk can be recognised as this program without running it.
//
// Layout in the file: kStampMagic, the module identity, "\n", the release, a zero byte.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kavro::version {

// What precedes the stamp in the file.
inline constexpr char kStampMagic[] =
    "\x7f"
    "kavro-build-stamp\x01";

// The module identity: the same in every build of this program.
inline constexpr char kModule[] = "kavro/clients/cli";

// The file holds no readable stamp.
inline constexpr base::Kind kNoStamp{"no build stamp"};

struct Stamp {
  std::string module;
  std::string release;
};

// ReadStamp scans the file at path for the first well-formed stamp. Fails with kNoStamp
// ("<path>: no build stamp") when there is none, or with the open or read error.
[[nodiscard]] base::Result<Stamp> ReadStamp(std::string_view path);

}  // namespace kavro::version
