// kavro-fakeserver: the tests' fake Kavro server as a program, for trying things by hand.
//
//   kavro-fakeserver [--port N]
//
// Prints the server's URL, then one line per request it receives, until SIGINT or SIGTERM.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "fakeserver/fakeserver.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: kavro-fakeserver [--port N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  uint16_t port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      port = static_cast<uint16_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (arg.starts_with("--port=")) {
      port = static_cast<uint16_t>(std::strtoul(arg.c_str() + 7, nullptr, 10));
    } else {
      return Usage();
    }
  }

  // Signals are taken by sigwait below, so every server thread starts with them blocked.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto server = kavro::fakeserver::Server::Start(port);
  if (!server) {
    std::fprintf(stderr, "kavro-fakeserver: %s\n", server.error().message.c_str());
    return 1;
  }
  std::printf("%s\n", (*server)->URL().c_str());
  std::fflush(stdout);

  // Print the log as it grows, until a signal arrives.
  std::atomic<bool> stopping{false};
  std::thread printer([&] {
    size_t shown = 0;
    while (!stopping.load()) {
      (*server)->WaitForRequests("", shown + 1, std::chrono::milliseconds(200));
      auto log = (*server)->Requests();
      for (; shown < log.size(); ++shown) {
        std::printf("%s %s\n", log[shown].method.c_str(), log[shown].target.c_str());
      }
      std::fflush(stdout);
    }
  });
  int sig = 0;
  sigwait(&stop_signals, &sig);
  stopping.store(true);
  printer.join();
  (*server)->Stop();
  return 0;
}
