/*
 * Opens, checks, reads, writes and closes file descriptors, handing ownership out as UniqueFd.
 * Both regular-file openers end in the same fstat check, and descriptors opened here are
 * close-on-exec from the start. Failed system calls become errors that keep their errno; opens,
 * reads and writes are retried on EINTR, but close is not.
 */
#include "base/fd.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "base/path.h"

namespace kavro::base {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);  // Linux frees the descriptor even when close fails with EINTR
  fd_ = fd;
}

Status UniqueFd::Close(std::string_view name) {
  if (fd_ < 0) return {};
  // The field is cleared before the result is known, so even after a failure a second Close
  // returns success without touching a number that may have been reused.
  int rc = ::close(std::exchange(fd_, -1));
  if (rc != 0 && errno != EINTR) return Fail(Errno("close", name, errno));
  return {};
}

Result<UniqueFd> OpenFd(std::string_view path, int flags, mode_t mode) {
  // A string_view need not end in a NUL, which open requires.
  std::string p(path);
  int fd = RetryEintr([&] { return ::open(p.c_str(), flags | O_CLOEXEC, mode); });
  if (fd < 0) return Fail(Errno("open", path, errno));
  return UniqueFd(fd);
}

namespace {

// Regular takes an opened descriptor only when it is a regular file, judged on the descriptor.
Result<RegularFile> Regular(UniqueFd fd, std::string_view path) {
  // Asking the descriptor rather than the path means a file swapped in after the open cannot
  // change the answer.
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Fail(Errno("stat", path, errno));
  if (S_ISDIR(st.st_mode)) return Fail(Errno("read", path, EISDIR));
  if (!S_ISREG(st.st_mode))
    return Fail(kNotRegularFile, std::string(path) + " is not a regular file");
  // The size is a snapshot; the file may grow or shrink afterwards.
  return RegularFile{std::move(fd), static_cast<int64_t>(st.st_size)};
}

}  // namespace

Result<RegularFile> OpenRegular(std::string_view path) {
  // Without O_NONBLOCK, opening a FIFO that has no writer would block before Regular could reject
  // it.
  auto fd = OpenFd(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return Fail(std::move(fd.error()));
  return Regular(std::move(*fd), path);
}

Result<RegularFile> OpenRegularAt(int folder, std::string_view name, std::string_view path) {
  const std::string entry(name);
  const int fd = RetryEintr([&] {
    // O_NOFOLLOW makes the open fail when the entry itself is a symbolic link. The path argument
    // serves only for error texts.
    return ::openat(folder, entry.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  });
  if (fd < 0) return Fail(Errno("open", path, errno));
  return Regular(UniqueFd(fd), path);
}

Result<std::string> OpenedPath(int fd) {
  const std::string name = "fd " + std::to_string(fd);
#if defined(__APPLE__)
  char buf[PATH_MAX];
  if (::fcntl(fd, F_GETPATH, buf) != 0) return Fail(Errno("locate", name, errno));
  std::string path = buf;
#else
  auto link = path::ReadLink("/proc/self/fd/" + std::to_string(fd));
  if (!link) return Fail(Wrap("locate " + name, std::move(link.error())));
  std::string path = std::move(*link);
#endif
  // A pipe or a socket reads "pipe:[…]" or "socket:[…]".
  if (!path.starts_with('/')) return Fail("locate " + name + ": " + path + " is not in a folder");
  return path;
}

Result<std::pair<UniqueFd, UniqueFd>> Pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(Errno("pipe", "", errno));
  // The read end comes first, the write end second.
  return std::pair<UniqueFd, UniqueFd>(UniqueFd(fds[0]), UniqueFd(fds[1]));
}

Status WriteAll(int fd, std::string_view data, std::string_view name, size_t* written) {
  size_t done = 0;
  Status st;
  while (done < data.size()) {
    ssize_t n = RetryEintr([&] { return ::write(fd, data.data() + done, data.size() - done); });
    if (n < 0) {
      st = Fail(Errno("write", name, errno));
      break;
    }
    // A write may take only part of the data: if 4 of 10 bytes go out, the next call offers the
    // remaining 6.
    done += static_cast<size_t>(n);
  }
  // Set on failure too, so the caller learns how much went out before the error.
  if (written) *written = done;
  return st;
}

Result<std::string> ReadAll(int fd, std::string_view name) {
  return ReadAtMost(fd, std::string::npos, name);
}

Result<std::string> ReadAtMost(int fd, size_t limit, std::string_view name) {
  std::string out;
  char buf[64 * 1024];
  // Whole reads of the buffer, cut afterwards: some kernel files take only reads of their
  // record size.
  while (out.size() < limit) {
    ssize_t n = RetryEintr([&] { return ::read(fd, buf, sizeof buf); });
    // What was read before the error is discarded.
    if (n < 0) return Fail(Errno("read", name, errno));
    if (n == 0) break;
    // With a limit of 100000 and full reads, the first adds 65536 bytes and the second 34464. The
    // descriptor's offset has then moved past the limit, so a later read does not continue from
    // the cut.
    out.append(buf, std::min(static_cast<size_t>(n), limit - out.size()));
  }
  return out;
}

namespace {
Status SetFlag(int fd, int get_cmd, int set_cmd, int flag, bool on, const char* what) {
  int flags = ::fcntl(fd, get_cmd);
  if (flags < 0) return Fail(Errno("fcntl", what, errno));
  // The other flags are read first and carried over, because the set command replaces the whole
  // flag word.
  int want = on ? (flags | flag) : (flags & ~flag);
  if (want != flags && ::fcntl(fd, set_cmd, want) < 0) return Fail(Errno("fcntl", what, errno));
  return {};
}
}  // namespace

Status SetCloexec(int fd, bool on) {
  return SetFlag(fd, F_GETFD, F_SETFD, FD_CLOEXEC, on, "cloexec");
}
Status SetNonblock(int fd, bool on) {
  // Unlike close-on-exec, this flag belongs to the open file description, so duplicates of the
  // descriptor see the change too.
  return SetFlag(fd, F_GETFL, F_SETFL, O_NONBLOCK, on, "nonblock");
}

}  // namespace kavro::base
