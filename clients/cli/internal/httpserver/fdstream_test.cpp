/*
 * Checks over a real socket pair that a single write_some call carries several buffers to the peer
 * in order, skipping empty ones.
 */
#include "httpserver/internal/fdstream.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <string>
#include <vector>

#include "base/fd.h"

namespace kavro::httpserver::internal {
namespace {

// A connected pair of stream sockets, the first non-blocking as the server's are.
struct SocketPair {
  SocketPair() {
    int fds[2] = {-1, -1};
    // The flags apply to both ends, so the peer is non-blocking too.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    server = base::UniqueFd(fds[0]);
    peer = base::UniqueFd(fds[1]);
  }
  base::UniqueFd server;
  base::UniqueFd peer;
};

TEST(FdStream, AWriteOfSeveralBuffersSendsThemAllInOneCall) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      {"one buffer", {"HTTP/1.1 200 OK\r\n"}},
      {"an answer's pieces", {"HTTP/1.1 200 OK\r\n", "Content-Length: 2\r\n", "\r\n", "{}"}},
      {"empty pieces between", {"a", "", "bc", "", "d"}},
  };
  for (const Case& c : cases) {
    SocketPair pair;
    // The stream keeps a reference to stop, which in turn refers to this flag, so both are
    // declared before it and outlive it.
    const std::atomic<bool> no{false};
    const StopSignal stop{.fd = -1, .stopping = no, .drain_fd = -1, .draining = no};
    FdStream stream(pair.server.get(), stop);
    std::vector<boost::asio::const_buffer> buffers;
    std::string whole;
    for (const std::string& piece : c.pieces) {
      buffers.emplace_back(piece.data(), piece.size());
      whole += piece;
    }
    boost::system::error_code ec;
    EXPECT_EQ(stream.write_some(buffers, ec), whole.size()) << c.name;
    EXPECT_FALSE(ec) << c.name << ": " << ec.message();
    std::array<char, 256> got{};
    // One read is enough, as the bytes are queued before write_some returns; MSG_DONTWAIT turns a
    // lost write into an empty string instead of a hang.
    const ssize_t n = ::recv(pair.peer.get(), got.data(), got.size(), MSG_DONTWAIT);
    EXPECT_EQ(std::string(got.data(), n > 0 ? static_cast<size_t>(n) : 0), whole) << c.name;
  }
}

}  // namespace
}  // namespace kavro::httpserver::internal
