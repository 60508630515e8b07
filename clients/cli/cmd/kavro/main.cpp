// The program's entry point: every process (command, daemon, MCP server, hook) starts here and
// hands its arguments and standard streams to the command line.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ext/stdio_sync_filebuf.h>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "hook/hook.h"

namespace {

// The standard streams as the C++ library's own std::cin, std::cout and std::cerr are: over C's
// stdin, stdout and stderr without a buffer of their own, the error stream flushed after each
// write, and both tied to the output, which is flushed before input is read or an error written.
// They are made by main rather than by including <iostream>, whose objects are set up before
// main in every process, the hook's included.
struct StandardStreams {
  __gnu_cxx::stdio_sync_filebuf<char> in_buf{stdin}, out_buf{stdout}, err_buf{stderr};
  std::istream in{&in_buf};
  std::ostream out{&out_buf};
  std::ostream err{&err_buf};

  StandardStreams() {
    err.setf(std::ios_base::unitbuf);
    in.tie(&out);
    err.tie(&out);
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // The agent hook runs on every hook event. It reads its input through the descriptor, prints
  // nothing and holds nothing, so it runs before any stream is set up (the C++ library's locales
  // and streams are about a fifth of the cost of a start) and ends at once, skipping the
  // destructors of the program's static objects.
  if (!args.empty() && args[0] == "hook") {
    kavro::hook::Run(nullptr, 0);
    std::_Exit(0);
  }

  // A reader that went away must show up as a failed write, not end the process; children get
  // the default action back when they start.
  std::signal(SIGPIPE, SIG_IGN);

  // Never destroyed, as std::cout is not: a thread may still write while the process exits.
  static StandardStreams* const streams = new StandardStreams();
  kavro::cli::IO io;
  io.in = &streams->in;
  io.in_fd = 0;
  io.out = &streams->out;
  io.err = &streams->err;
  io.err_terminal = ::isatty(2) == 1;
  return kavro::cli::Execute(args, io);
}
