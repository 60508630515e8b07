// The program's entry point: every process (command, daemon, MCP server, hook) starts here and
// hands its arguments and standard streams to the command line.
#include <csignal>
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
  return kavro::cli::Execute(args, io);
}
