// The path of the running executable, for the commands that write it into other programs' files.
#pragma once

#include <string>

namespace kavro::cli {

// SelfBin is the absolute path of the running executable as the system reports it
// (/proc/self/exe on Linux); empty when it cannot be found. Never argv[0], which is a bare name
// when the program was started from PATH.
std::string SelfBin();

}  // namespace kavro::cli
