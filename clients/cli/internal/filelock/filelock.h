// An exclusive advisory lock on a lock file, across processes and threads, taken with a deadline.
//
// The lock belongs to the open file (flock), so two threads of one process that both call Lock
// exclude each other as two processes do. The lock file is never deleted and its content is
// never used.
#pragma once

#include <chrono>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"

namespace kavro::filelock {

// The lock is held elsewhere and the deadline passed.
inline constexpr base::Kind kBusy{"lock is held by another kavro process"};

// ErrBusy is the error Lock returns when the lock stays held: kind kBusy, text
// "lock is held by another kavro process".
base::Error ErrBusy();

// A held lock; destroying it (or Release) unlocks and closes the file. Cannot fail.
class Locked {
 public:
  Locked() = default;
  explicit Locked(base::UniqueFd fd) : fd_(std::move(fd)) {}
  Locked(Locked&&) noexcept = default;
  Locked& operator=(Locked&& other) noexcept {
    if (this != &other) {
      Release();
      fd_ = std::move(other.fd_);
    }
    return *this;
  }
  ~Locked() { Release(); }
  void Release();
  bool held() const { return fd_.valid(); }

 private:
  base::UniqueFd fd_;
};

// Lock takes the exclusive lock on the file at path (creating its folder with mode 0700 and the
// file with mode 0600 when missing). It tries at once, then every 25 ms until timeout has passed;
// a zero timeout makes exactly one attempt. Fails with ErrBusy when the lock stays held, or with
// the system's error.
[[nodiscard]] base::Result<Locked> Lock(std::string_view path, std::chrono::milliseconds timeout);

}  // namespace kavro::filelock
