/*
 * Builds the `version` command, which prints the program's version information as text, or as JSON
 * with --json.
 */
#include <nlohmann/json.hpp>
#include <ostream>

#include "cli/commands.h"
#include "i18n/i18n.h"
#include "version/version.h"

namespace kavro::cli {

Command NewVersionCommand(const IO& io, std::string_view lang) {
  Command cmd("version", i18n::T(lang, "cli.version.short"));
  // The action holds its own copy of io because it runs after this function returns.
  cmd.AddFlag(Flag::Bool("json", i18n::T(lang, "cli.flag.json")))
      .Run([io](const Call& call) -> base::Status {
        version::Info info = version::Get();
        if (call.Bool("json")) return WriteJSON(*io.out, info.ToJSON());
        *io.out << info.String() << "\n";
        return {};
      });
  return cmd;
}

}  // namespace kavro::cli
