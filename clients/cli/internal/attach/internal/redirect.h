// Where a download goes when its address answers with a redirect.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kavro::attach::internal {

// RedirectTarget resolves a redirect's Location against the address that answered with it, and
// refuses it unless it is https, or http to a loopback host when the answering address was plain
// http as well.
base::Result<std::string> RedirectTarget(const std::string& from, std::string_view location);

}  // namespace kavro::attach::internal
