// The daemon process: home folder, log, socket, signals, serving, orderly stop.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/format.h"
#include "daemon/daemon.h"
#include "i18n/i18n.h"
#include "version/version.h"

namespace kavro::daemon {
namespace {

// SignalCatcher takes SIGINT and SIGTERM from the moment it is made: both are blocked in the
// calling thread (and so in every thread started after it) and read by one thread of its own,
// which stops root at the first of them; later ones are read and have no effect. The destructor
// ends the thread and restores the signal mask.
class SignalCatcher {
 public:
  explicit SignalCatcher(base::Cancel root) {
    sigset_t caught;
    sigemptyset(&caught);
    sigaddset(&caught, SIGINT);
    sigaddset(&caught, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &caught, &old_mask_);
    signals_.reset(::signalfd(-1, &caught, SFD_CLOEXEC));
    stop_.reset(::eventfd(0, EFD_CLOEXEC));
    thread_ = std::thread([this, root = std::move(root)] { Watch(root); });
  }

  ~SignalCatcher() {
    ::eventfd_write(stop_.get(), 1);
    thread_.join();
    ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }

 private:
  void Watch(const base::Cancel& root) {
    for (;;) {
      pollfd fds[2] = {{signals_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents != 0) return;
      if (fds[0].revents != 0) {
        signalfd_siginfo info;
        if (::read(signals_.get(), &info, sizeof(info)) == sizeof(info)) root.Stop();
      }
    }
  }

  sigset_t old_mask_;
  base::UniqueFd signals_;
  base::UniqueFd stop_;
  std::thread thread_;
};

}  // namespace

int Run(const base::Getenv& getenv, const Logger::Sink& sink, std::string_view lang) {
  auto line = [&](const std::string& text) {
    if (sink) sink(text + "\n");
  };
  auto dir = home::Dir(getenv);
  if (!dir) {
    line("kavro daemon: " + dir.error().message);
    return 1;
  }
  Server server;
  server.home = dir->dir;
  server.logger = std::make_shared<Logger>(sink);
  server.user_home = base::Env(getenv, "HOME");
  if (server.user_home.empty()) {
    if (auto user_home = home::SystemUserHome()) server.user_home = *user_home;
  }

  auto listener = server.Listen();
  if (!listener) {
    const base::Error& err = listener.error();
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
  SignalCatcher signals(root);
  server.logger->Print(base::Sprintf("%s, socket %s", version::Get().String(), listener->path()));
  if (auto served = server.Serve(root, std::move(*listener)); !served) {
    line("kavro daemon: " + served.error().message);
    return 1;
  }
  server.logger->Print("stopped");
  return 0;
}

}  // namespace kavro::daemon
