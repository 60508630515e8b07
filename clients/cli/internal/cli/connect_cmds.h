// What the connect and disconnect commands share with their `auto` subcommands: client names,
// the project folder, the MCP command, Codex's folder, detection options, the diff preview, the
// confirmation and the notes after a connect.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/command.h"
#include "cli/env.h"
#include "connect/detect.h"
#include "connect/plan.h"
#include "connect/state.h"
#include "filelock/filelock.h"

namespace kavro::cli {

// NormClient maps a client name, lower-cased but not trimmed, to its id: codex; claude,
// claude-code, claude_code; desktop, claude-desktop, claude_desktop. nullopt for any other name.
std::optional<std::string> NormClient(std::string_view name);

// ProjectDir is the project folder of dir (the working folder when empty): made absolute, checked
// with CheckFolder (folder_check) or CheckWrite, then the root of the git repository holding it,
// with its links resolved when they resolve.
[[nodiscard]] base::Result<std::string> ProjectDir(const Env& env, std::string_view dir,
                                                   bool folder_check);

// KavroCommand is the command an MCP entry starts when --command is not given: the bare "kavro"
// when the first kavro on PATH is this program's own build, else this copy's path ("kavro" when
// that is unknown).
std::string KavroCommand(const Env& env);

// CodexHome is CODEX_HOME, else .codex in the user's home folder; empty when neither is known.
std::string CodexHome(const IO& io, std::string_view user_home);
std::string CodexHome(const Env& env);

// DetectOptionsFor builds the detection options of the running system. In a test build the
// application and executable folders come from KAVRO_TEST_APP_DIRS and KAVRO_TEST_BIN_DIRS
// (split at ":") instead of the system's.
connect::DetectOptions DetectOptionsFor(const IO& io, std::string_view user_home,
                                        std::string_view codex_home);
connect::DetectOptions DetectOptions(const Env& env);

// PrintDiffs prints a unified diff per change, under its display path ("a/" and "b/" in front of
// a relative one, /dev/null for a new or deleted file), or one line for a file that is not UTF-8.
void PrintDiffs(std::ostream& out, const Env& env,
                const std::vector<const connect::Change*>& changes);

// Confirm asks "Apply the changes? [y/N] " and reads one line: y, yes, д or да in any letter case
// and with white space around are yes; anything else, and the end of input, is no.
bool Confirm(const Env& env);

// ConfirmChanges asks once (Confirm) when there are changes and --yes was not given; a "no" prints
// "Canceled: nothing was written." and ends the command with exit code 1.
[[nodiscard]] base::Status ConfirmChanges(const Env& env, size_t changes, bool yes);

// The connect store of the program's home folder (created when missing) with its lock held.
struct LockedStore {
  connect::Store store;
  filelock::Locked lock;
};
[[nodiscard]] base::Result<LockedStore> LockStore(const Env& env);

// ConnectNotes prints what the user should do after connecting the plan's client.
void ConnectNotes(std::ostream& out, const Env& env, const connect::Plan& plan);

// `connect auto` and `disconnect auto`, the subcommands of connect and disconnect.
Command NewConnectAutoCommand(const IO& io, std::string_view lang);
Command NewDisconnectAutoCommand(const IO& io, std::string_view lang);

}  // namespace kavro::cli
