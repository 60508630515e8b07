// File descriptors: a move-only owner that closes on destruction, and the few calls that every
// descriptor in the program goes through (opened close-on-exec, retried on EINTR).
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace kavro::base {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Gives up ownership without closing.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }
  // Closes the owned descriptor (errors ignored) and takes `fd`.
  void reset(int fd = -1);
  // Closes and reports the close's error ("close <name>: ..."); the owner is empty afterwards
  // either way.
  Status Close(std::string_view name = "");

 private:
  int fd_ = -1;
};

// RetryEintr calls fn until it does not fail with EINTR and returns its last result.
template <class Fn>
auto RetryEintr(Fn fn) {
  decltype(fn()) r;
  do {
    r = fn();
  } while (r == -1 && errno == EINTR);
  return r;
}

// OpenFd opens `path` with O_CLOEXEC added to `flags`; fails with "open <path>: ...".
Result<UniqueFd> OpenFd(std::string_view path, int flags, mode_t mode = 0);

// A regular file opened for reading, with its size when it was opened.
struct RegularFile {
  UniqueFd fd;
  int64_t size = 0;
};

// A path that names a FIFO, a device or a socket where a regular file is read.
inline constexpr Kind kNotRegularFile{"not a regular file"};

// OpenRegular opens path for reading only when it is a regular file. It opens non-blocking, so a
// FIFO or a device cannot hold the caller, and checks the type with fstat on the open descriptor,
// so a file swapped for something else after a look-up is caught as well. Fails with
// "open <path>: ...", "read <path>: is a directory" (EISDIR) or "<path> is not a regular file"
// (kind kNotRegularFile).
Result<RegularFile> OpenRegular(std::string_view path);

// OpenRegularAt is OpenRegular for the entry `name` of the open folder `folder`, with a link
// refused rather than followed ("open <path>: too many levels of symbolic links"): what is read
// is the folder's own entry, wherever a link put there would lead. `path` names the entry in
// errors.
Result<RegularFile> OpenRegularAt(int folder, std::string_view name, std::string_view path);

// OpenedPath returns where the file or folder open at fd is now, as the system keeps it: an
// absolute path with every link resolved, whatever name it was opened by. A check of it judges
// what was opened, which a name checked before the opening need not lead to any more. Fails
// ("locate fd <n>: ...") where the system keeps no path (a pipe, a socket).
Result<std::string> OpenedPath(int fd);

// Pipe returns {read end, write end}, both close-on-exec.
Result<std::pair<UniqueFd, UniqueFd>> Pipe();

// WriteAll writes every byte of data, continuing after short writes; fails with
// "write <name>: ...". `written`, when given, receives the bytes written even on failure.
Status WriteAll(int fd, std::string_view data, std::string_view name = "",
                size_t* written = nullptr);

// ReadAll reads until end of file; fails with "read <name>: ...".
Result<std::string> ReadAll(int fd, std::string_view name = "");

// ReadAtMost reads until end of file or until it holds `limit` bytes, whichever comes first, so
// that a file growing while it is read, or a device without an end, returns at most `limit`
// bytes (having read at most one buffer of 64 KiB more).
Result<std::string> ReadAtMost(int fd, size_t limit, std::string_view name = "");

// SetCloexec and SetNonblock change one flag of an open descriptor.
Status SetCloexec(int fd, bool on);
Status SetNonblock(int fd, bool on);

}  // namespace kavro::base
