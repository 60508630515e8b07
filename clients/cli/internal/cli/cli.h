// The command line's entry: one call runs one command line and returns the process exit code.
//
// Every process starts here: `kavro hook ...` is answered before anything else (input drained,
// nothing printed, exit 0), a broken sandbox rule of the home folder ends with exit 2, then the
// message language is chosen and the command tree runs. A command's failure is printed once, as
// "kavro: <text>" on the error stream, with exit 1; a command that returns an ExitCode ends with
// that code and prints nothing.
#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "base/json.h"

namespace kavro::cli {

// The streams and environment of one run, passed by value to every command constructor.
struct IO {
  // Standard input: the hook drain, prompts and `mcp serve` read it. May be null (no input).
  std::istream* in = nullptr;
  // The descriptor behind `in` when it is an open file (0 for the process's standard input),
  // else -1. The hook drain reads through it, so that input that never ends cannot hold the
  // process.
  int in_fd = -1;
  // Normal output, help texts and JSON documents. Required.
  std::ostream* out = nullptr;
  // The error line and side notices. Required.
  std::ostream* err = nullptr;
  // Whether `err` is a terminal: only then does long work show its progress there.
  bool err_terminal = false;
  // Environment lookup, "" when unset; empty means the process environment.
  base::Getenv getenv;
  // The current folder; empty means the process's current folder.
  std::function<base::Result<std::string>()> getwd;
};

// Execute runs one command line (the arguments without the program name) and returns the exit
// code. Absent getenv and getwd are filled with the process's own.
int Execute(const std::vector<std::string>& args, IO io);

// The kind of an ExitCode error.
inline constexpr base::Kind kExitCode{"exit code"};

// ExitCode is an error that ends the process with `code` and prints nothing; its text is
// "exit <code>".
base::Error ExitCode(int code);

// ExitCodeOf returns the code when err itself (not an error it wraps) is an ExitCode.
std::optional<int> ExitCodeOf(const base::Error& err);

// WriteJSON writes one JSON document for people and the desktop app: HTML characters as they
// are, two-space indentation, a final newline. The caller builds the value with the members in
// their order and optional members left out. Fails with the encoder's error (nothing written)
// or "write JSON output: ..." when the stream fails.
[[nodiscard]] base::Status WriteJSON(std::ostream& out, const base::json::Value& value);

// UserHome is the value of HOME through the run's environment, possibly empty.
std::string UserHome(const IO& io);

}  // namespace kavro::cli
