/*
 * Connects, listens, reads and writes on Unix stream sockets under one absolute deadline. Dial
 * makes a non-blocking socket, and Conn keeps it that way: Read and Write try the system call
 * first and go to Wait only when it would block. The deadline set while dialing stays on the
 * connection, so connecting, writing and reading share one time budget.
 */
#include "daemonclient/conn.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kavro::daemonclient {
namespace {

using base::Clock;

base::Error TimeoutError(std::string_view op, std::string_view path) {
  std::string text(op);
  if (!path.empty()) text += " " + std::string(path);
  return base::Error(kTimeout, text + ": i/o timeout");
}

base::Result<sockaddr_un> Address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The comparison is >= so that one byte of the zeroed sun_path is left as the terminating NUL.
  if (path.size() >= sizeof(addr.sun_path)) {
    return base::Fail(base::Errno("unix " + path, "", ENAMETOOLONG));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

int PollTimeout(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return -1;
  // Rounding up turns 0.4 ms left into 1; rounding down would give 0 and make Wait spin until the
  // deadline. The cap of 1 << 30 ms, about 12 days, keeps the value within int, and Wait simply
  // polls again after it.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(std::min<int64_t>(left, 1 << 30));
}

}  // namespace

Conn::Conn(base::UniqueFd fd) : fd_(std::move(fd)) { (void)base::SetNonblock(fd_.get(), true); }

base::Status Conn::Wait(short events, std::string_view op) {
  for (;;) {
    if (Clock::now() >= deadline_) return base::Fail(TimeoutError(op, ""));
    pollfd p{fd_.get(), events, 0};
    int n = ::poll(&p, 1, PollTimeout(deadline_));
    // Errors and hang-ups also count as ready; the caller's next system call reports them. A
    // result of 0 loops back to the deadline check.
    if (n > 0) return {};
    if (n < 0 && errno != EINTR) return base::Fail(base::Errno("poll", "", errno));
  }
}

base::Status Conn::Write(std::string_view data, size_t* written) {
  size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE, so Call can still
    // read an answer left behind a failed write.
    ssize_t n = ::send(fd_.get(), data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (auto st = Wait(POLLOUT, "write"); !st) {
        if (written) *written = done;
        return st;
      }
      continue;
    }
    if (written) *written = done;
    return base::Fail(base::Errno("write", "", errno));
  }
  if (written) *written = done;
  return {};
}

base::Result<size_t> Conn::Read(char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::recv(fd_.get(), buf, n, 0);
    // Zero means end of input. Data already waiting is returned even after the deadline, which is
    // checked only when recv would block.
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return base::Fail(base::Errno("read", "", errno));
    if (auto st = Wait(POLLIN, "read"); !st) return base::Fail(st.error());
  }
}

void Conn::CloseWrite() { ::shutdown(fd_.get(), SHUT_WR); }

base::Result<Conn> Dial(const std::string& path, Clock::time_point deadline) {
  const std::string op = "dial unix " + path;
  if (Clock::now() >= deadline) return base::Fail(TimeoutError(op, ""));
  auto addr = Address(path);
  if (!addr) return base::Fail(base::Wrap(op, addr.error()));
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return base::Fail(base::Errno(op + ": socket", "", errno));
  int rc = base::RetryEintr(
      [&] { return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&*addr), sizeof(*addr)); });
  if (rc != 0 && errno != EINPROGRESS) return base::Fail(base::Errno(op + ": connect", "", errno));
  Conn conn(std::move(fd));
  conn.SetDeadline(deadline);
  if (rc != 0) {
    // Writable means only that the connect has finished; SO_ERROR tells whether it succeeded.
    if (auto st = conn.Wait(POLLOUT, op); !st) return base::Fail(st.error());
    int err = 0;
    socklen_t len = sizeof(err);
    ::getsockopt(conn.fd(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return base::Fail(base::Errno(op + ": connect", "", err));
  }
  return conn;
}

base::Result<base::UniqueFd> ListenUnix(const std::string& path) {
  const std::string op = "listen unix " + path;
  auto addr = Address(path);
  if (!addr) return base::Fail(base::Wrap(op, addr.error()));
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return base::Fail(base::Errno(op + ": socket", "", errno));
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&*addr), sizeof(*addr)) != 0) {
    return base::Fail(base::Errno(op + ": bind", "", errno));
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) {
    // errno is saved first because unlink may change it. The path is removed only here, after this
    // call's own bind created it.
    int err = errno;
    ::unlink(path.c_str());
    return base::Fail(base::Errno(op + ": listen", "", err));
  }
  return fd;
}

}  // namespace kavro::daemonclient
