// A connection's socket as the synchronous stream that the HTTP parser and serialiser read and
// write.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>

#include "httpserver/internal/conn.h"

namespace kavro::httpserver::internal {

// A non-blocking socket. Each read or write waits with poll for the socket, the stop descriptor,
// the deadline and the stall limit; a stop fails it with operation_aborted, and a passed deadline
// or a wait longer than the stall limit with timed_out.
class FdStream {
 public:
  using Clock = std::chrono::steady_clock;
  using error_code = boost::system::error_code;

  // The most buffers one write hands to the kernel; the serialiser's pieces of one answer (the
  // status line, each header field, a chunk's size, data and end) stay well under it.
  static constexpr size_t kMaxGather = 64;

  FdStream(int fd, const StopSignal& stop) : fd_(fd), stop_(stop) {}

  void SetDeadline(std::optional<Clock::time_point> d) { deadline_ = d; }
  // The longest one wait for the socket may last: a peer that keeps sending is never cut by it,
  // one that stops sending is.
  void SetStallLimit(std::optional<Clock::duration> limit) { stall_limit_ = limit; }
  int fd() const { return fd_; }

  // Waits until the socket is readable without consuming anything; false on stop, drain or error.
  bool WaitReadable() {
    error_code ec;
    return Wait(POLLIN, ec, stop_.drain_fd);
  }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, error_code& ec) {
    ec = {};
    boost::asio::mutable_buffer buf = FirstNonEmpty<boost::asio::mutable_buffer>(buffers);
    if (buf.size() == 0) return 0;
    while (true) {
      if (Stopped(ec)) return 0;
      const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) {
        ec = boost::asio::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec = error_code(errno, boost::system::system_category());
        return 0;
      }
      if (!Wait(POLLIN, ec)) return 0;
    }
  }

  // Writes the buffers in one call, so that an answer's pieces reach the peer together: the peer
  // wakes once for them instead of once for each.
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers, error_code& ec) {
    ec = {};
    iovec iov[kMaxGather];
    size_t count = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && count < kMaxGather; ++it) {
      const boost::asio::const_buffer b(*it);
      if (b.size() == 0) continue;
      iov[count++] = {const_cast<void*>(b.data()), b.size()};
    }
    if (count == 0) return 0;
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    while (true) {
      if (Stopped(ec)) return 0;
      const ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec = error_code(errno, boost::system::system_category());
        return 0;
      }
      if (!Wait(POLLOUT, ec)) return 0;
    }
  }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    error_code ec;
    const size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers) {
    error_code ec;
    const size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  template <class Buffer, class Sequence>
  static Buffer FirstNonEmpty(const Sequence& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      Buffer b(*it);
      if (b.size() > 0) return b;
    }
    return Buffer();
  }

  bool Stopped(error_code& ec) const {
    if (!stop_.stopping.load()) return false;
    ec = boost::asio::error::operation_aborted;
    return true;
  }

  // Waits for events on the socket; the stop descriptor, and extra_fd when given, end the wait.
  bool Wait(short events, error_code& ec, int extra_fd = -1) {
    std::optional<Clock::time_point> deadline = deadline_;
    if (stall_limit_) {
      const Clock::time_point stalled = Clock::now() + *stall_limit_;
      deadline = deadline ? std::min(*deadline, stalled) : stalled;
    }
    while (true) {
      int timeout = -1;
      if (deadline) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
        if (left.count() <= 0) {
          ec = boost::asio::error::timed_out;
          return false;
        }
        timeout = static_cast<int>(std::min<int64_t>(left.count(), 60000));
      }
      pollfd fds[3] = {{fd_, events, 0}, {stop_.fd, POLLIN, 0}, {extra_fd, POLLIN, 0}};
      const int rc = ::poll(fds, extra_fd >= 0 ? 3 : 2, timeout);
      if (rc < 0 && errno != EINTR) {
        ec = error_code(errno, boost::system::system_category());
        return false;
      }
      if (fds[1].revents != 0 || (extra_fd >= 0 && fds[2].revents != 0)) {
        ec = boost::asio::error::operation_aborted;
        return false;
      }
      if (rc > 0 && fds[0].revents != 0) return true;
    }
  }

  int fd_;
  const StopSignal& stop_;
  std::optional<Clock::time_point> deadline_;
  std::optional<Clock::duration> stall_limit_;
};

}  // namespace kavro::httpserver::internal
