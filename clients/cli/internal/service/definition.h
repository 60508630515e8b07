// The two service definition files that start the daemon at login: the launchd property list and
// the systemd user unit, rendered byte for byte, and the readers that take the program, its
// arguments and its environment back out of an existing file.
//
// Everything here is text work: no file is touched and no command run, and nothing fails; a
// reader returns what it could gather before damaged input.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::service {

// The launchd job's label, the base of the property list's file name and the last part of the
// launchd target.
inline constexpr std::string_view kLabel = "dev.kavro.daemon";
// The systemd unit's name.
inline constexpr std::string_view kUnitName = "kavro.service";

// What a definition file is rendered from. Every path is absolute.
struct UnitDefinition {
  std::string bin;         // the program the service runs
  std::string kavro_home;  // handed to the daemon as KAVRO_HOME
  std::string log_dir;     // where the daemon logs
  std::string bundle_id;   // launchd only: the desktop app's bundle id, empty for none
};

// DefaultUnitDefinition runs bin for the home folder, logging into its "logs" folder, with no
// bundle id.
UnitDefinition DefaultUnitDefinition(std::string_view bin, std::string_view kavro_home);

// DaemonArgs is the daemon's command line: bin, "daemon", "run", "--log-dir", log_dir.
std::vector<std::string> DaemonArgs(std::string_view bin, std::string_view log_dir);

// What a reader took out of a definition file.
struct Definition {
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string bundle_program;  // property lists only: the program inside the app bundle
};

// RenderPlist is the property list that runs DaemonArgs(bin, log_dir) with KAVRO_HOME set,
// starts at load, restarts after an unsuccessful exit (at most every 10 s) and sends both output
// streams to daemon.stderr.log in log_dir. A non-empty bundle_id is listed as the associated
// bundle. Every value is escaped as XML character data.
std::string RenderPlist(std::string_view bin, std::string_view kavro_home, std::string_view log_dir,
                        std::string_view bundle_id);

// ParsePlist reads a property list leniently: unknown entities stay literal, missing end tags
// are supplied, and the first error (the end of input included) ends the reading with what was
// gathered: the strings directly inside ProgramArguments, the EnvironmentVariables entries (a
// later value for a name wins) and the top-level BundleProgram.
Definition ParsePlist(std::string_view data);

// RenderUnit is the systemd user unit that runs DaemonArgs(bin, log_dir) with KAVRO_HOME set and
// restarts it 10 s after a failure.
std::string RenderUnit(std::string_view bin, std::string_view kavro_home, std::string_view log_dir);

// ExecQuote quotes an argument of ExecStart=: the text in double quotes with "\" and "\""
// escaped by a backslash and "%" and "$" doubled.
std::string ExecQuote(std::string_view s);
// EnvQuote quotes an assignment of Environment=, and the program path of ExecStart=, where
// systemd expands no variables: as ExecQuote but with "$" kept single.
std::string EnvQuote(std::string_view s);

// SplitQuoted cuts a unit value into raw tokens at blanks and tabs outside double quotes; a
// backslash inside quotes escapes the next byte. Quotes and backslashes stay in the tokens.
std::vector<std::string> SplitQuoted(std::string_view s);

// Unquote undoes the quoting of a token wrapped in double quotes: "\\" "\"" and "%%" become one
// character, and "$$" too when dollars is true. Any other text comes back unchanged.
std::string Unquote(std::string_view s, bool dollars);

// ParseUnit reads ExecStart= (the last one wins; its program path without the "$$" rule) and
// every Environment= assignment (a later one wins) wherever they stand. A line of 64 KiB or more
// ends the reading.
Definition ParseUnit(std::string_view data);

// AppBundleOf returns X for a property list at X/Contents/Library/LaunchAgents/<file> when X
// ends in ".app" in any letter case, else "".
std::string AppBundleOf(std::string_view plist_path);

}  // namespace kavro::service
