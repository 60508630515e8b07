// The user's configuration file, config.toml in the home folder.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kavro::config {

// The file is not valid TOML, or a value has the wrong type.
inline constexpr base::Kind kDecode{"config: toml decode"};

struct Config {
  std::string server;            // surrounding white space removed
  std::string credential_store;  // "auto", "keyring" or "file"
  std::vector<std::string> protected_paths;
  std::vector<std::string> protected_remotes;
  std::optional<bool> mirror;  // accepted so it is not reported as unknown; nothing acts on it
  std::string path;            // the configuration file
  bool exists = false;
  std::vector<std::string> unknown;  // dotted keys that are none of the five above, sorted

  // The JSON form: server, credential_store, protected_paths, protected_remotes (each left out
  // when empty), path, exists, unknown_keys (left out when empty).
  base::json::Value ToJSON() const;
};

// Path is the home folder joined with config.toml.
std::string Path(std::string_view home);

// Load reads the configuration of the home folder into out, which always holds what could be
// read (at least Path). A missing file is no error: CredentialStore "auto", Exists false. Fails
// with the read error; with "<path>: <decoder's error>" (kind kDecode) for bad TOML or a value of
// the wrong type; or with "<path>: credential_store must be auto, keyring or file, not \"x\"".
// Keys match the field names exactly or, failing that, ignoring letter case; other keys are
// listed in Unknown and are no error.
base::Status Load(std::string_view home, Config& out);

}  // namespace kavro::config
