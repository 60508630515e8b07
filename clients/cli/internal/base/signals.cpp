#include "base/signals.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

namespace kavro::base {

SignalCatcher::SignalCatcher(Cancel token, std::initializer_list<int> signals) {
  sigset_t caught;
  sigemptyset(&caught);
  for (int sig : signals) sigaddset(&caught, sig);
  ::pthread_sigmask(SIG_BLOCK, &caught, &old_mask_);
  signals_.reset(::signalfd(-1, &caught, SFD_CLOEXEC | SFD_NONBLOCK));
  stop_.reset(::eventfd(0, EFD_CLOEXEC));
  token_ = std::move(token);
  // An exception on the watcher stops the token: the process then ends in order, as on a signal.
  auto thread = Thread::Start({.name = "signals", .on_failure = [this] { token_.Stop(); }},
                              [this] { Watch(); });
  if (!thread) {
    ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
    return;
  }
  thread_ = std::move(*thread);
}

SignalCatcher::~SignalCatcher() {
  if (!thread_.Joinable()) return;
  ::eventfd_write(stop_.get(), 1);
  thread_.Join();
  // A signal that came after the watcher's last look is still pending: taken here, it cannot
  // end the process when the mask is restored.
  ReadPending();
  ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
}

void SignalCatcher::ReadPending() {
  signalfd_siginfo info;
  while (::read(signals_.get(), &info, sizeof info) == sizeof info) token_.Stop();
}

void SignalCatcher::Watch() {
  for (;;) {
    pollfd fds[2] = {{signals_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) return;
    if (fds[0].revents != 0) ReadPending();
  }
}

}  // namespace kavro::base
