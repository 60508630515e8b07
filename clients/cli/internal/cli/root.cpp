#include "cli/commands.h"
#include "i18n/i18n.h"

namespace kavro::cli {
namespace {

using Constructor = Command (*)(const IO&, std::string_view);

// The groups in the order the root adds them. A new group adds its constructor here.
constexpr Constructor kGroups[] = {
    NewVersionCommand, NewDoctorCommand,     NewMemoryCommand, NewDaemonCommand,
    NewLoginCommand,   NewLogoutCommand,     NewStatusCommand, NewSnapshotCommand,
    NewConnectCommand, NewDisconnectCommand, NewMCPCommand,    NewAppCommand,
    NewServiceCommand,
};

}  // namespace

Command NewRoot(const IO& io, std::string_view lang) {
  Command root("kavro", i18n::T(lang, "cli.root.short"));
  for (Constructor make : kGroups) root.Add(make(io, lang));
  return root;
}

}  // namespace kavro::cli
