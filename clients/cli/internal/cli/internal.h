// What the package's files share but nothing outside them uses.
#pragma once

#include <iosfwd>
#include <string_view>

#include "base/error.h"

namespace kavro::cli {

// Finish turns the result of the command tree into the exit code: 0 for success, the number of
// an ExitCode returned as is (printing nothing), else 1 after the one line "kavro: <text>" on
// err.
int Finish(const base::Status& result, std::ostream& err);

// ReloadDaemon has a daemon running on the home folder read the sign-ins and the app's pairing
// again at once ("reload", waiting at most 300 ms); true when one answered.
bool ReloadDaemon(std::string_view home);

}  // namespace kavro::cli
