/*
 * Takes an exclusive flock on a file, creating it and its directory if need be, and retries until
 * a timeout; the Locked it returns owns the descriptor, and with it the lock.
 */
#include "filelock/filelock.h"

#include <sys/file.h>

#include <thread>

#include "base/path.h"
#include "fsutil/fsutil.h"

namespace kavro::filelock {

using Clock = std::chrono::steady_clock;

base::Error ErrBusy() { return base::Error(kBusy, "lock is held by another kavro process"); }

// A second call does nothing, as the first empties the descriptor.
void Locked::Release() {
  if (!fd_) return;
  ::flock(fd_.get(), LOCK_UN);  // closing would drop it too; unlocking first is explicit
  fd_.reset();
}

base::Result<Locked> Lock(std::string_view path, std::chrono::milliseconds timeout) {
  if (auto st = fsutil::MkdirAll(base::path::Dir(path), 0700); !st) return base::Fail(st.error());
  auto fd = base::OpenFd(path, O_RDWR | O_CREAT, 0600);
  if (!fd) return base::Fail(fd.error());
  const auto deadline = Clock::now() + timeout;
  while (true) {
    if (base::RetryEintr([&] { return ::flock(fd->get(), LOCK_EX | LOCK_NB); }) == 0) {
      return Locked(std::move(*fd));
    }
    int err = errno;
    // Only a lock held elsewhere is worth waiting for; other errors end the wait at once.
    if (err != EWOULDBLOCK && err != EAGAIN) {
      base::Error e(base::StrError(err));
      e.sys_errno = err;
      return base::Fail(std::move(e));
    }
    // Checked after the attempt, so even a zero timeout tries once.
    if (Clock::now() > deadline) return base::Fail(ErrBusy());
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

}  // namespace kavro::filelock
