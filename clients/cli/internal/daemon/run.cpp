// The daemon process: home folder, log, socket, signals, serving, orderly stop.
#include "base/format.h"
#include "base/heap.h"
#include "base/signals.h"
#include "daemon/daemon.h"
#include "i18n/i18n.h"
#include "version/version.h"

namespace kavro::daemon {

// Resolves the home folder, claims the socket through Listen, then blocks in Serve until root is
// cancelled or serving fails. Returns 0 only after an orderly stop and 1 on every handled failure,
// which goes to sink without the timestamp that Logger adds.
int Run(const base::Getenv& getenv, const Logger::Sink& sink, std::string_view lang) {
  auto line = [&](const std::string& text) {
    if (sink) sink(text + "\n");
  };
  // Every tool call that searches the replica allocates and frees megabytes.
  base::RetainFreedHeap();
  auto dir = home::Dir(getenv);
  if (!dir) {
    line("kavro daemon: " + dir.error().message);
    return 1;
  }
  Server server;
  server.home = dir->dir;
  server.logger = std::make_shared<Logger>(sink);
  server.run_sync = true;
  server.user_home = base::Env(getenv, "HOME");
  // An unset HOME falls back to the system's entry; if that fails too, user_home stays empty and
  // startup goes on.
  if (server.user_home.empty()) {
    if (auto user_home = home::SystemUserHome()) server.user_home = *user_home;
  }

  auto listener = server.Listen();
  if (!listener) {
    const base::Error& err = listener.error();
    // Listen gives kRunning both when another process holds the lock and when a probe of the
    // socket is answered.
    if (base::Is(err, kRunning)) {
      line(i18n::T(lang, "daemon.running", home::SocketPath(server.home)));
    } else if (const auto* long_path = base::As<home::SocketPathError>(err)) {
      line("kavro daemon: " + i18n::T(lang, "daemon.socket.long", long_path->path, long_path->len,
                                      home::kMaxSocketPath));
    } else {
      line("kavro daemon: " + err.message);
    }
    return 1;
  }

  base::Cancel root;
  base::SignalCatcher signals(root);
  // The path is read here because the next statement moves the listener away.
  server.logger->Print(base::Sprintf("%s, socket %s", version::Get().String(), listener->path()));
  if (auto served = server.Serve(root, std::move(*listener)); !served) {
    line("kavro daemon: " + served.error().message);
    return 1;
  }
  server.logger->Print("stopped");
  return 0;
}

}  // namespace kavro::daemon
