// `mcp serve`: the MCP server on standard input and output, for the AI client that started it.
#include <istream>
#include <sstream>

#include "base/signals.h"
#include "cli/commands.h"
#include "i18n/i18n.h"
#include "mcpserve/server.h"

namespace kavro::cli {
namespace {

base::Status RunServe(const IO& io, std::string_view lang, const Call& call) {
  auto server = mcpserve::Server::New({
      .client = call.String("client"),
      .getenv = io.getenv,
      .getwd = io.getwd,
      .lang = std::string(lang),
  });
  if (!server) return base::Fail(server.error());
  std::istringstream no_input;
  std::istream& in = io.in ? *io.in : no_input;
  base::Cancel calls;
  base::Status served;
  {
    // A signal ends the running tool calls only; the server still ends at the end of its input.
    base::SignalCatcher signals(calls);
    served = (*server)->Serve(calls, in, *io.out);
  }
  (void)(*server)->Close();
  return served;
}

}  // namespace

Command NewMCPCommand(const IO& io, std::string_view lang) {
  Command serve("serve", i18n::T(lang, "cli.mcp.serve.short"));
  serve.AddFlag(Flag::String("client", i18n::T(lang, "cli.mcp.flag.client")))
      .Run([io, lang = std::string(lang)](const Call& call) { return RunServe(io, lang, call); });
  Command mcp("mcp", i18n::T(lang, "cli.mcp.short"));
  mcp.Add(std::move(serve));
  return mcp;
}

}  // namespace kavro::cli
