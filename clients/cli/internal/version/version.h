// The identity of the running build: program name, release, commit, toolchain and target.
#pragma once

#include <string>

#include "base/json.h"

namespace kavro::version {

struct Info {
  std::string binary;   // "kavro"
  std::string version;  // the release number
  std::string commit;   // the short commit of the build; may be empty
  std::string go;       // the toolchain that built the program
  std::string os;       // "linux", "darwin"
  std::string arch;     // "amd64", "arm64"

  // The one-line version text: "kavro 0.2.0 (abc1234) g++12.2.0 linux/amd64"; the part in
  // brackets is left out when the commit is empty.
  std::string String() const;

  // The JSON form: binary, version, commit (left out when empty), go, os, arch.
  base::json::Value ToJSON() const;
};

// Get returns the running build's identity.
Info Get();

}  // namespace kavro::version
