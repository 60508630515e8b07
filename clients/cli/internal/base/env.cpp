/*
 * Looks up environment variables through an injected function or std::getenv, whose null for an
 * unset name becomes an empty string.
 */
#include "base/env.h"

#include <cstdlib>

namespace kavro::base {

std::string ProcessGetenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

std::string Env(const Getenv& getenv, const std::string& name) {
  return getenv ? getenv(name) : ProcessGetenv(name);
}

}  // namespace kavro::base
