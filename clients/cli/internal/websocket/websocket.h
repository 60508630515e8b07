// A WebSocket client (Boost.Beast): ws and wss URLs, TLS against the system's trust store with
// the peer's certificate and host name checked and the host name sent (SNI), proxies from the
// environment through CONNECT (never for loopback hosts), custom opening header fields, a limit
// on the size of a message, and pings while reading.
//
// A connection belongs to one thread: it runs its I/O only inside Dial, Read and Close, on the
// caller's thread, and any of them ends at once when the caller's token ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/cancel.h"
#include "base/env.h"
#include "base/error.h"
#include "web/headers.h"

namespace kavro::websocket {

// The opening handshake was answered without switching protocols; the payload is a
// HandshakeError with the answer's status.
inline constexpr base::Kind kRefused{"websocket: handshake refused"};
// No connection: name resolution, connecting, the proxy, TLS, no HTTP answer to the opening, or
// what the system refused it (the resolver's thread, a descriptor). Dial never throws.
inline constexpr base::Kind kTransport{"websocket: connection failed"};
// No answer to a ping in time.
inline constexpr base::Kind kPingTimeout{"websocket: ping timed out"};

struct HandshakeError {
  int status = 0;
};

struct Options {
  // Sent with the opening request, after Host and the protocol's own fields.
  web::Headers headers;
  // A longer message ends the connection.
  size_t read_limit = 1 << 20;
  // While a Read waits, a ping goes out after each interval without one, and its pong must come
  // within the timeout.
  std::chrono::milliseconds ping_interval{30000};
  std::chrono::milliseconds ping_timeout{15000};
  // The limit for connecting, the proxy, TLS and the opening handshake together; and for the
  // closing handshake.
  std::chrono::milliseconds open_timeout{30000};
  std::chrono::milliseconds close_timeout{5000};
  // Reads the proxy variables (HTTPS_PROXY, HTTP_PROXY, ALL_PROXY, NO_PROXY, each also in lower
  // case); null: the process environment.
  base::Getenv getenv;
};

struct Message {
  bool binary = false;
  std::string data;
};

class Conn {
 public:
  // Dial opens a connection to a ws:// or wss:// URL. A refused handshake fails with kRefused,
  // no connection with kTransport; an ended token with its own error.
  static base::Result<std::unique_ptr<Conn>> Dial(const base::Cancel& cancel,
                                                  const std::string& url, Options options);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Read waits for the next data message, answering and sending pings meanwhile. A failure
  // (the peer closed, a broken connection, a message over the limit, kPingTimeout) ends the
  // connection; "websocket: " stands before its text.
  base::Result<Message> Read(const base::Cancel& cancel);

  // Close sends a close frame with the code and an empty reason and waits, at most the close
  // timeout, for the peer's; then closes the connection. Also after a failure.
  void Close(const base::Cancel& cancel, uint16_t code);

  struct Impl;

 private:
  explicit Conn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// ProxyFor is the proxy URL to use for a ws or wss URL's host and port, or "" for none:
// HTTPS_PROXY (wss) or HTTP_PROXY (ws), else ALL_PROXY, each also in lower case; none for
// loopback hosts and hosts NO_PROXY names ("*", host names with their subdomains, ".domain",
// "host:port").
std::string ProxyFor(const base::Getenv& getenv, bool tls, std::string_view host,
                     std::string_view port);

}  // namespace kavro::websocket
