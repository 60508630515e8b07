// Runs a command line in process, as the end-to-end command tests do.
#pragma once

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cli/cli.h"

namespace kavro::cli::testutil {

struct Ran {
  int code = -1;
  std::string out, err;
};

// An IO that writes to `out` and `err` and whose environment is exactly `env`.
IO CapturingIO(std::ostream& out, std::ostream& err, std::map<std::string, std::string> env);

// Runs `args` through Execute with `env` as the whole environment and, unless `wd` is empty,
// `wd` as the current folder. Standard input holds `input`; without it there is no input.
Ran Execute(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
            const std::string& wd = "", std::optional<std::string> input = std::nullopt);

// The process's PATH, or a usual default when it has none.
std::string ProcessPath();

}  // namespace kavro::cli::testutil
