/*
 * Takes a command line from its arguments to an exit code. Execute fills in the environment and
 * folder functions the caller left empty, then builds the command tree in the detected language
 * and dispatches into it; Finish maps the result to a number.
 */
#include <unistd.h>

#include <cerrno>
#include <ostream>

#include "base/escape.h"
#include "cli/cli.h"
#include "cli/commands.h"
#include "cli/internal.h"
#include "home/home.h"
#include "hook/hook.h"
#include "i18n/i18n.h"

namespace kavro::cli {
namespace {

base::Result<std::string> ProcessGetwd() {
  std::string buf(4096, '\0');
  // ERANGE means the path and its closing NUL do not fit, so the buffer doubles from 4096 to 8192
  // and on.
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return base::Fail(base::Errno("getwd", "", errno));
    buf.resize(buf.size() * 2);
  }
  buf.resize(buf.find('\0'));
  return buf;
}

// Errors often name files and other outside text, which must not drive the terminal.
void PrintError(std::ostream& err, const base::Error& e) {
  err << "kavro: " << base::EscapeControls(e.message) << "\n" << std::flush;
}

}  // namespace

int Finish(const base::Status& result, std::ostream& err) {
  if (result) return 0;
  if (auto code = ExitCodeOf(result.error())) return *code;
  PrintError(err, result.error());
  return 1;
}

int Execute(const std::vector<std::string>& args, IO io) {
  if (!io.getenv) io.getenv = base::ProcessGetenv;
  if (!io.getwd) io.getwd = ProcessGetwd;

  // Handled before the sandbox check, so a hook exits with 0 where other commands would get 2.
  if (!args.empty() && args[0] == "hook") {
    hook::Run(io.in, io.in_fd);
    return 0;
  }

  if (auto st = home::CheckSandbox(io.getenv); !st) {
    PrintError(*io.err, st.error());
    return 2;
  }

  std::string lang = i18n::Detect(io.getenv);
  Command root = NewRoot(io, lang);
  base::Status result = Dispatch(root, args, *io.out);
  io.out->flush();
  return Finish(result, *io.err);
}

}  // namespace kavro::cli
