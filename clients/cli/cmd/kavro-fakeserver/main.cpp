// kavro-fakeserver: the tests' fake Kavro server as a program, for trying things by hand.
//
//   kavro-fakeserver [--port N] [--demo]
//
// Prints the server's URL, then one line per request it receives, until SIGINT or SIGTERM. With
// --demo it plays one account, "demo", for trying the program by hand (fakeserver/demo.h): every
// device sign-in is confirmed as soon as it is asked for (as the person would in the browser;
// clients poll every second), the account has its personal organisation with its personal memory
// space and the tracker, and memory imports are applied at once.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "fakeserver/demo.h"
#include "fakeserver/fakeserver.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: kavro-fakeserver [--port N] [--demo]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  uint16_t port = 0;
  bool demo = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--demo") {
      demo = true;
    } else if (arg == "--port" && i + 1 < argc) {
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
  if (demo) kavro::fakeserver::PlayDemo(**server);
  std::printf("%s\n", (*server)->URL().c_str());
  std::fflush(stdout);

  // Print the log as it grows, until a signal arrives; a device code is confirmed once the
  // request that asked for it is in the log.
  std::atomic<bool> stopping{false};
  std::thread printer([&] {
    size_t shown = 0;
    while (!stopping.load()) {
      (*server)->WaitForRequests("", shown + 1, std::chrono::milliseconds(200));
      if (demo) kavro::fakeserver::ApproveDemoDevices(**server);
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
