// Reading the session file and the stored token set.
#pragma once

#include <string_view>

#include "auth/manager.h"

namespace kavro::auth::internal {

base::Result<Session> ParseSession(std::string_view text);
base::Result<Tokens> ParseTokens(std::string_view text);

}  // namespace kavro::auth::internal
