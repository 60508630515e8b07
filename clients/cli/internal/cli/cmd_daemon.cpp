// `daemon run`: the daemon process of the home folder, until SIGINT or SIGTERM.
#include <ostream>

#include "cli/commands.h"
#include "daemon/daemon.h"
#include "i18n/i18n.h"

namespace kavro::cli {

Command NewDaemonCommand(const IO& io, std::string_view lang) {
  Command group("daemon", i18n::T(lang, "cli.daemon.short"));
  Command run("run", i18n::T(lang, "cli.daemon.run.short"));
  run.Run([io, lang = std::string(lang)](const Call&) -> base::Status {
    // The daemon writes its log and its start-up failures itself; the exit code carries the rest.
    int code = daemon::Run(
        io.getenv, [&io](std::string_view text) { *io.err << text << std::flush; }, lang);
    if (code != 0) return base::Fail(ExitCode(code));
    return {};
  });
  group.Add(std::move(run));
  return group;
}

}  // namespace kavro::cli
