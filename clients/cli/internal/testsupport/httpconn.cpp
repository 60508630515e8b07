/*
 * Speaks the client side of HTTP/1.1 over a blocking stream socket and parses answers by hand.
 * Received bytes pass through buffered_: Fill appends to it, ReadLine and ReadExactly take from
 * its front, and the head, chunk and body readers build on those two. Bytes beyond the current
 * answer therefore wait there for the next read. Sending is direct, or on one background thread
 * that must be joined before the next send and before the descriptor is closed.
 */
#include "testsupport/httpconn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <cstring>

#include "base/strings.h"

namespace kavro::testsupport {

namespace {

base::Result<base::UniqueFd> Connect(int family, const sockaddr* addr, socklen_t len,
                                     std::string_view where) {
  base::UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::Fail(base::Errno("socket", "", errno));
  if (base::RetryEintr([&] { return ::connect(fd.get(), addr, len); }) != 0) {
    return base::Fail(base::Errno("connect", where, errno));
  }
  return fd;
}

// Reads a chunk's size line, dropping any extension after ';': "1a;x=1" gives 26. The whole
// remaining text must be hex digits, so "1g", an empty line or a number too big for size_t is
// refused.
bool ParseHex(std::string_view text, size_t& out) {
  text = base::TrimSpace(text.substr(0, text.find(';')));
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

}  // namespace

std::string HTTPRequestText(std::string_view method, std::string_view target,
                            const std::vector<std::pair<std::string, std::string>>& fields,
                            std::string_view body) {
  std::string out = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  out += "Host: localhost\r\n";
  for (const auto& [name, value] : fields) out += name + ": " + value + "\r\n";
  if (!body.empty()) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

base::Result<HTTPConn> HTTPConn::DialUnix(const std::string& path) {
  sockaddr_un addr{};
  // The path must be shorter than sun_path, because the zeroed byte after it is its terminator.
  if (path.size() >= sizeof addr.sun_path) return base::Fail("socket path too long: " + path);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  auto fd = Connect(AF_UNIX, reinterpret_cast<sockaddr*>(&addr), sizeof addr, path);
  if (!fd) return base::Fail(fd.error());
  return HTTPConn(std::move(*fd));
}

base::Result<HTTPConn> HTTPConn::DialTCP(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto fd = Connect(AF_INET, reinterpret_cast<sockaddr*>(&addr), sizeof addr,
                    "127.0.0.1:" + std::to_string(port));
  if (!fd) return base::Fail(fd.error());
  return HTTPConn(std::move(*fd));
}

HTTPConn::~HTTPConn() { Close(); }

// Two senders at once would mix their bytes on the socket, and assigning to or destroying a
// std::thread that is still joinable ends the process.
void HTTPConn::JoinSender() {
  if (sender_.joinable()) sender_.join();
}

base::Status HTTPConn::Send(std::string_view bytes) {
  JoinSender();
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd_.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Errno("send", "", errno));
    }
    // send may take only part of the bytes, so the loop goes on from where it stopped.
    done += static_cast<size_t>(n);
  }
  return {};
}

void HTTPConn::SendInBackground(std::string bytes) {
  JoinSender();
  // The thread holds the descriptor's number and not this object, so the HTTPConn can be moved
  // while the thread runs.
  const int fd = fd_.get();
  // A refused body ends in a failed write once the server closes; that is expected here.
  sender_ = std::thread([fd, bytes = std::move(bytes)] {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  });
}

// A false result does not tell a timeout from a closed or failed connection. The timeout covers
// one wait for data, so a reader that calls this repeatedly can take longer in total.
bool HTTPConn::Fill(std::chrono::milliseconds timeout) {
  pollfd p{fd_.get(), POLLIN, 0};
  if (base::RetryEintr([&] { return ::poll(&p, 1, static_cast<int>(timeout.count())); }) <= 0) {
    return false;
  }
  char buf[65536];
  const ssize_t n = base::RetryEintr([&] { return ::recv(fd_.get(), buf, sizeof buf, 0); });
  if (n <= 0) return false;
  buffered_.append(buf, static_cast<size_t>(n));
  return true;
}

bool HTTPConn::ReadLine(std::string& line, std::chrono::milliseconds timeout) {
  while (true) {
    if (const size_t end = buffered_.find("\r\n"); end != std::string::npos) {
      line = buffered_.substr(0, end);
      buffered_.erase(0, end + 2);
      return true;
    }
    if (!Fill(timeout)) return false;
  }
}

// On failure the bytes that did come are still moved to out, so a body cut short can be inspected:
// asked for 10 with 4 received, it appends those 4 and returns false.
bool HTTPConn::ReadExactly(size_t n, std::string& out, std::chrono::milliseconds timeout) {
  while (buffered_.size() < n) {
    if (!Fill(timeout)) {
      out += buffered_;
      buffered_.clear();
      return false;
    }
  }
  out += buffered_.substr(0, n);
  buffered_.erase(0, n);
  return true;
}

base::Result<HTTPAnswer> HTTPConn::ReadHead(std::chrono::milliseconds timeout) {
  HTTPAnswer answer;
  std::string line;
  do {
    if (!ReadLine(line, timeout)) {
      return base::Fail("no answer: the connection ended or the time ran out (" +
                        std::to_string(buffered_.size()) + " bytes read)");
    }
    // "HTTP/1.1 200 OK"
    const auto parts = base::Split(line, " ");
    if (parts.size() < 2 || !parts[0].starts_with("HTTP/")) return base::Fail("bad status line");
    answer.status = std::stoi(parts[1]);
    // Each pass starts with empty headers, so fields of a skipped 1xx answer do not show up in the
    // final one.
    answer.headers = {};
    while (true) {
      if (!ReadLine(line, timeout)) return base::Fail("the answer's header did not end");
      if (line.empty()) break;
      const size_t colon = line.find(':');
      if (colon == std::string::npos) return base::Fail("bad header line: " + line);
      answer.headers.Add(line.substr(0, colon),
                         std::string(base::TrimSpace(std::string_view(line).substr(colon + 1))));
    }
  } while (answer.status >= 100 && answer.status < 200);
  return answer;
}

bool HTTPConn::ReadContinue(std::chrono::milliseconds timeout) {
  std::string line;
  // The status line is taken from the buffer even when it is not the go-ahead.
  if (!ReadLine(line, timeout) || !line.starts_with("HTTP/1.1 100 ")) return false;
  while (ReadLine(line, timeout)) {
    if (line.empty()) return true;
  }
  return false;
}

// From "5\r\nhello\r\n0\r\n\r\n" the first call appends "hello" and returns true, and the second
// reads the zero size and the blank line and returns false.
base::Result<bool> HTTPConn::ReadChunk(std::string& out, std::chrono::milliseconds timeout) {
  std::string line;
  size_t size = 0;
  if (!ReadLine(line, timeout) || !ParseHex(line, size)) {
    return base::Fail("no chunk: the connection ended or the time ran out");
  }
  if (size == 0) {
    // Trailer fields, then the blank line.
    while (ReadLine(line, timeout) && !line.empty()) {
    }
    return false;
  }
  // The line break after the data is not counted in size. Left in the buffer, it would be read as
  // the next chunk's size line and refused.
  if (!ReadExactly(size, out, timeout) || !ReadLine(line, timeout)) {
    return base::Fail("a chunk ended early");
  }
  return true;
}

// The order of the cases matters: 204 and 304 have no body whatever their fields say, and chunked
// coding wins over Content-Length. Once the head is read, a body cut short by its framing is not
// an error but an answer with complete false and the bytes received so far.
base::Result<HTTPAnswer> HTTPConn::Read(std::chrono::milliseconds timeout) {
  auto head = ReadHead(timeout);
  if (!head) return head;
  HTTPAnswer answer = std::move(*head);
  if (answer.status == 204 || answer.status == 304) {
    answer.complete = true;
  } else if (web::EqualFold(answer.headers.Get("Transfer-Encoding"), "chunked")) {
    while (true) {
      auto more = ReadChunk(answer.body, timeout);
      if (!more) return answer;
      if (!*more) {
        answer.complete = true;
        return answer;
      }
    }
  } else if (answer.headers.Has("Content-Length")) {
    answer.complete =
        ReadExactly(std::stoull(answer.headers.Get("Content-Length")), answer.body, timeout);
  } else {
    while (Fill(timeout)) {
    }
    // With neither framing field the body runs to the end of the connection, so all that is
    // buffered belongs to it, including what arrived with the head.
    answer.body = std::move(buffered_);
    buffered_.clear();
    answer.complete = true;
  }
  return answer;
}

bool HTTPConn::WaitClosed(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd_.get(), POLLIN, 0};
    // Short waits of 200 ms let the loop look at the deadline again, so it is overrun only by
    // about that much.
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[65536];
    const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    // A reset counts as closed just like an orderly end; an interrupted call does not.
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return true;
  }
  return false;
}

void HTTPConn::Close() {
  // A sender still blocked on a server that stopped reading gives up once the socket is shut.
  if (sender_.joinable()) ::shutdown(fd_.get(), SHUT_RDWR);
  // The join must come before the descriptor is released: the thread still uses its number, which
  // a later open could be given again.
  JoinSender();
  fd_.reset();
}

}  // namespace kavro::testsupport
