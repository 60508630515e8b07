// Opening a web page in the user's browser.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kavro::browser {

// Starts program with args and does not wait for it; fails only when it cannot be started.
using Launcher =
    std::function<base::Status(const std::string& program, const std::vector<std::string>& args)>;

// The system's opener: "open" on macOS, "xdg-open" elsewhere.
std::string OpenerProgram();

// SystemLauncher starts the program detached (argv only, this process's environment); a
// background thread reaps it and ignores its result.
base::Status SystemLauncher(const std::string& program, const std::vector<std::string>& args);

// Open shows an http(s) address in the browser through launcher (SystemLauncher when null). Fails
// with "refusing to open \"<address>\": only http(s) URLs" for an address that does not parse, is
// not http or https, or has no host; otherwise with the launcher's error. Success means only that
// the opener started.
base::Status Open(std::string_view address, const Launcher& launcher = nullptr);

}  // namespace kavro::browser
