#include "base/filewatch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace kavro::base {

Result<FileWatch> FileWatch::Open(std::string path, Change change) {
  UniqueFd fd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!fd) return Fail(Errno("inotify_init1", "", errno));
  return FileWatch(std::move(path), change == Change::kTouched ? IN_ATTRIB : IN_MODIFY,
                   std::move(fd));
}

FileWatch::FileWatch(FileWatch&& other) noexcept
    : path_(std::move(other.path_)),
      events_(other.events_),
      inotify_(std::move(other.inotify_)),
      wd_(other.wd_.exchange(-1)) {}

bool FileWatch::Watch() {
  if (wd_.load() >= 0) return true;
  const int wd = ::inotify_add_watch(inotify_.get(), path_.c_str(), events_);
  if (wd < 0) return false;
  wd_.store(wd);
  return true;
}

void FileWatch::Run(const Cancel& cancel, const std::function<void()>& on_change,
                    std::chrono::milliseconds rewatch) {
  UniqueFd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop) return;
  const Cancel::Registration on_stop =
      cancel.OnStop([fd = stop.get()] { (void)::eventfd_write(fd, 1); });
  while (!cancel.Done()) {
    const bool watched = wd_.load() >= 0;
    std::array<pollfd, 2> fds{{{inotify_.get(), POLLIN, 0}, {stop.get(), POLLIN, 0}}};
    const int timeout = watched ? -1 : static_cast<int>(rewatch.count());
    const int ready = RetryEintr([&] { return ::poll(fds.data(), fds.size(), timeout); });
    if (ready < 0 || fds[1].revents != 0) return;
    if (ready == 0) {
      if (Watch()) on_change();
      continue;
    }
    if (ReadEvents()) on_change();
  }
}

bool FileWatch::ReadEvents() {
  // One read a wake-up: while a writer goes on, events keep coming, and the file stays ready for
  // the next poll, so that on_change is called between bursts rather than after the last.
  alignas(inotify_event) std::array<char, 4096> buf;
  const ssize_t n = RetryEintr([&] { return ::read(inotify_.get(), buf.data(), buf.size()); });
  bool changed = false;
  for (ssize_t at = 0; at < n;) {
    inotify_event event;
    std::memcpy(&event, buf.data() + at, sizeof event);
    at += static_cast<ssize_t>(sizeof event + event.len);
    if (event.mask & IN_IGNORED) {
      // The path went away: it is watched again once it is back.
      int expected = event.wd;
      wd_.compare_exchange_strong(expected, -1);
    }
    changed = changed || (event.mask & (events_ | IN_IGNORED)) != 0;
  }
  return changed;
}

}  // namespace kavro::base
