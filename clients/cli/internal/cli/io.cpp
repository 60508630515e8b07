/*
 * Carries exit codes inside errors, writes JSON output and looks up HOME. ExitCode marks its error
 * with the address of kExitCode, and ExitCodeOf trusts the payload only under that mark.
 */
#include <cerrno>
#include <ostream>

#include "base/format.h"
#include "cli/cli.h"

namespace kavro::cli {

base::Error ExitCode(int code) {
  return base::WithPayload(base::Sprintf("exit %d", code), code, &kExitCode);
}

std::optional<int> ExitCodeOf(const base::Error& err) {
  if (err.kind != &kExitCode) return std::nullopt;
  if (const int* code = std::any_cast<int>(&err.payload)) return *code;
  return std::nullopt;
}

base::Status WriteJSON(std::ostream& out, const base::json::Value& value) {
  auto text = base::json::Encode(value, {.escape_html = false, .indent = true});
  if (!text) return base::Fail(text.error());
  // Cleared so that a stale errno is not blamed for this write; the flush makes buffered failures
  // show before the check.
  errno = 0;
  out << *text;
  out.flush();
  if (!out) {
    int err = errno;
    return base::Fail(err != 0 ? base::Errno("write", "JSON output", err)
                               : base::Error("write JSON output: stream failed"));
  }
  return {};
}

std::string UserHome(const IO& io) { return base::Env(io.getenv, "HOME"); }

}  // namespace kavro::cli
