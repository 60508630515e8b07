// The ping round trip through Call to a serving daemon, next to the raw work it wraps: one unix
// socket connection that carries one line each way.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>

#include <thread>

#include "daemon/conn.h"
#include "daemon/daemon.h"
#include "testsupport/tempdir.h"

namespace kavro::daemon {
namespace {

using std::chrono::seconds;

void BM_PingThroughCall(benchmark::State& state) {
  testsupport::TempDir tmp;
  Server server;
  server.home = tmp.Join("h");
  auto listener = server.Listen();
  if (!listener) {
    state.SkipWithError(listener.error().message.c_str());
    return;
  }
  base::Cancel root;
  std::thread serving([&, l = std::make_shared<Listener>(std::move(*listener))] {
    (void)server.Serve(root, std::move(*l));
  });
  const std::string socket = home::SocketPath(server.home);
  for (auto _ : state) {
    auto ping = Call(socket, Request{.op = "ping"}, seconds(5));
    if (!ping) state.SkipWithError(ping.error().message.c_str());
  }
  root.Stop();
  serving.join();
}
BENCHMARK(BM_PingThroughCall)->Repetitions(5)->ReportAggregatesOnly(true);

// The same exchange without the protocol: connect, one line out, one line back, close.
void BM_RawLineRoundTrip(benchmark::State& state) {
  testsupport::TempDir tmp;
  const std::string socket = tmp.Join("echo.sock");
  auto listen = ListenUnix(socket);
  if (!listen) {
    state.SkipWithError(listen.error().message.c_str());
    return;
  }
  std::atomic<bool> done{false};
  std::thread echo([&] {
    while (!done.load()) {
      pollfd p{listen->get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      base::UniqueFd fd(::accept4(listen->get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!fd) continue;
      Conn conn(std::move(fd));
      char buf[4096];
      if (auto n = conn.Read(buf, sizeof(buf)); n && *n > 0) (void)conn.Write({buf, *n});
    }
  });
  const std::string line = "{\"op\":\"ping\"}\n";
  for (auto _ : state) {
    auto conn = Dial(socket, base::Clock::now() + seconds(5));
    if (!conn || !conn->Write(line)) {
      state.SkipWithError("echo exchange failed");
      break;
    }
    char buf[4096];
    benchmark::DoNotOptimize(conn->Read(buf, sizeof(buf)));
  }
  done.store(true);
  echo.join();
}
BENCHMARK(BM_RawLineRoundTrip)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
}  // namespace kavro::daemon
