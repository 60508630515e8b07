// Bytes from the secure random source (OpenSSL's generator).
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace kavro::base {

// RandomBytes returns n random bytes; fails only when the generator fails.
Result<std::string> RandomBytes(size_t n);

}  // namespace kavro::base
