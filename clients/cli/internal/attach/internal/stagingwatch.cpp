/*
 * Turns inotify events of one folder into calls of a callback. Open makes the instance, Watch adds
 * the folder to it, and Run sleeps in poll and drains the events. Watch and Run share the atomic
 * wd_: once Run has cleared it, the next Watch adds the folder again.
 */
#include "attach/internal/stagingwatch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace kavro::attach::internal {

base::Result<StagingWatch> StagingWatch::Open(std::string folder) {
  base::UniqueFd fd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!fd) return base::Fail(base::Errno("inotify_init1", "", errno));
  return StagingWatch(std::move(folder), std::move(fd));
}

StagingWatch::StagingWatch(StagingWatch&& other) noexcept
    : folder_(std::move(other.folder_)),
      inotify_(std::move(other.inotify_)),
      wd_(other.wd_.exchange(-1)) {}

bool StagingWatch::Watch() {
  if (wd_.load() >= 0) return true;
  // Only the touch after a record is stored matters: the arrival and removal of files do not.
  const int wd = ::inotify_add_watch(inotify_.get(), folder_.c_str(), IN_ATTRIB | IN_ONLYDIR);
  if (wd < 0) return false;
  wd_.store(wd);
  return true;
}

void StagingWatch::Run(const base::Cancel& cancel, const std::function<void()>& on_staged) {
  base::UniqueFd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop) return;
  // Declared after stop, so it is destroyed first, while the descriptor it writes to still exists.
  const base::Cancel::Registration on_stop =
      cancel.OnStop([fd = stop.get()] { (void)::eventfd_write(fd, 1); });
  while (!cancel.Done()) {
    std::array<pollfd, 2> fds{{{inotify_.get(), POLLIN, 0}, {stop.get(), POLLIN, 0}}};
    if (base::RetryEintr([&] { return ::poll(fds.data(), fds.size(), -1); }) < 0) return;
    if (fds[1].revents != 0) return;
    // Touches drained together give one call.
    if (ReadEvents()) on_staged();
  }
}

bool StagingWatch::ReadEvents() {
  alignas(inotify_event) std::array<char, 4096> buf;
  bool staged = false;
  for (;;) {
    const ssize_t n =
        base::RetryEintr([&] { return ::read(inotify_.get(), buf.data(), buf.size()); });
    // The descriptor is non-blocking, so an emptied queue ends the loop here instead of blocking.
    if (n <= 0) return staged;
    for (ssize_t at = 0; at < n;) {
      inotify_event event;
      std::memcpy(&event, buf.data() + at, sizeof event);
      // The name follows the struct and takes event.len bytes, padding included.
      at += static_cast<ssize_t>(sizeof event + event.len);
      if (event.mask & IN_IGNORED) {
        // The folder went away: the uploader falls back to its passes until it is back.
        int expected = event.wd;
        // Clears wd_ only while it still holds the descriptor that ended.
        wd_.compare_exchange_strong(expected, -1);
      }
      staged = staged || (event.mask & (IN_ATTRIB | IN_IGNORED)) != 0;
    }
  }
}

}  // namespace kavro::attach::internal
