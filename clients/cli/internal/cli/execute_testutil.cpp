/*
 * Runs Execute inside the test process, with string streams taking the place of the terminal.
 */
#include "cli/execute_testutil.h"

#include <cstdlib>
#include <sstream>

namespace kavro::cli::testutil {

IO CapturingIO(std::ostream& out, std::ostream& err, std::map<std::string, std::string> env) {
  IO io;
  io.out = &out;
  io.err = &err;
  // The lambda owns its copy of the map, so lookups do not depend on the caller's argument; an
  // unset name reads as empty.
  io.getenv = [env = std::move(env)](const std::string& name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
  return io;
}

Ran Execute(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
            const std::string& wd, std::optional<std::string> input) {
  std::ostringstream out, err;
  std::istringstream in(input.value_or(""));
  IO io = CapturingIO(out, err, env);
  // An empty input still sets a stream, one that ends at once, while nullopt leaves io.in at its
  // default.
  if (input) io.in = &in;
  if (!wd.empty()) io.getwd = [wd]() -> base::Result<std::string> { return wd; };
  Ran r;
  r.code = cli::Execute(args, io);
  r.out = out.str();
  r.err = err.str();
  return r;
}

std::string ProcessPath() {
  const char* path = std::getenv("PATH");
  return path ? path : "/usr/bin:/bin";
}

}  // namespace kavro::cli::testutil
