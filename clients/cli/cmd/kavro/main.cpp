// The program's entry point: every process (command, daemon, MCP server, hook) starts here and
// hands its arguments and standard streams to the command line.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "cli/cli.h"

int main(int argc, char** argv) {
  // A reader that went away must show up as a failed write, not end the process; children get
  // the default action back when they start.
  std::signal(SIGPIPE, SIG_IGN);

  kavro::cli::IO io;
  io.in = &std::cin;
  io.in_fd = 0;
  io.out = &std::cout;
  io.err = &std::cerr;
  std::vector<std::string> args(argv + 1, argv + argc);
  const int code = kavro::cli::Execute(args, io);
  // The agent hook runs on every hook event, prints nothing and holds nothing: ending at once
  // skips the destructors of the program's static objects, a good part of what an event costs
  // beyond starting the program.
  if (!args.empty() && args[0] == "hook") std::_Exit(code);
  return code;
}
