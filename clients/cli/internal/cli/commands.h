// The command groups of the tree. Each group lives in its own file (cmd_<group>.cpp) and has one
// constructor here; root.cpp lists the constructors in the order the root adds them.
//
// A constructor receives the run's streams and the chosen language ("ru" or "en"), declares its
// usage line, catalog help texts, flags and argument count, and returns the command with its
// action (or, for a group, its subcommands). Actions write to io.out and io.err, never print
// their own failure, and return an error or ExitCode.
#pragma once

#include <string_view>

#include "cli/cli.h"
#include "cli/command.h"

namespace kavro::cli {

// NewRoot builds the root command "kavro" with every group below it.
Command NewRoot(const IO& io, std::string_view lang);

// `version`: the build's version line, or its JSON record with --json.
Command NewVersionCommand(const IO& io, std::string_view lang);

// `doctor`: every check of the machine's setup as lines or one document; exit 1 when one failed.
Command NewDoctorCommand(const IO& io, std::string_view lang);

// `memory import-dir`, `search`, `context` and `history`: the notes cache of the home folder.
Command NewMemoryCommand(const IO& io, std::string_view lang);

// `memory bind <space>`: a git remote or a folder tied to a space, queued for the server when the
// replica knows the space, else kept in the notes cache.
Command NewMemoryBindCommand(const IO& io, std::string_view lang);

// `memory import claude-code`: a Claude Code memory folder as a memory package sent to the
// server, written to a file (--bundle-out) or loaded only into the notes cache (--local).
Command NewMemoryImportCommand(const IO& io, std::string_view lang);

// `daemon run`: the daemon of the home folder until SIGINT or SIGTERM (its exit code is the
// daemon's), logging to --log-dir or, with --service, into the home folder's logs with standard
// error sent there too; `daemon status`: whether a daemon answers (exit 1 when none does).
Command NewDaemonCommand(const IO& io, std::string_view lang);

// `login`, `logout` and `status`: the agent's device-flow sign-in, its sign-out with revocation,
// and the sign-in shown (exit 1 when nobody is signed in or the tokens are unusable).
Command NewLoginCommand(const IO& io, std::string_view lang);
Command NewLogoutCommand(const IO& io, std::string_view lang);
Command NewStatusCommand(const IO& io, std::string_view lang);

// `snapshot create` and `snapshot diff`: before/after records of a folder, its repository and
// the Claude Code settings; diff exits 0 (the same), 1 (differences) or 2 (unreadable).
Command NewSnapshotCommand(const IO& io, std::string_view lang);

// `connect <client>...`: the MCP entry into each client's files, previewed as diffs, confirmed
// once, backed up and recorded for its undo.
Command NewConnectCommand(const IO& io, std::string_view lang);

// `disconnect <client>`: one recorded connection undone, files restored from their backups or
// edited surgically.
Command NewDisconnectCommand(const IO& io, std::string_view lang);

// `mcp serve`: the MCP server on standard input and output; a signal ends only the running tool
// calls, and the command ends at the end of its input.
Command NewMCPCommand(const IO& io, std::string_view lang);

// `app unpair`, `app folder` and the hidden `app memory-package`: the app's pairing reset with the
// person signed out, a folder described for the app, and a memory folder as a package document.
Command NewAppCommand(const IO& io, std::string_view lang);

// `service install`, `uninstall`, `status` and the hidden `emulate`: the daemon as a service of
// the signed-in user.
Command NewServiceCommand(const IO& io, std::string_view lang);

}  // namespace kavro::cli
