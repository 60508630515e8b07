// The HTTP/1.1 server core: a listener on a loopback TCP port or a unix socket, one thread per
// connection (every thread owned and joined at Stop) up to a cap on the connections served at
// once, peers screened before a thread is made for them, keep-alive up to an idle limit, time
// limits for reading a request's header lines and its body, request bodies read through a limit
// the handler chooses and counted by it as their bytes arrive, and answers
// either whole (with Content-Length) or streamed in chunks that are flushed at every write.
// A request's token ends when the server stops, when the token the server was started under ends,
// or when the peer hangs up, so handlers that wait or stream end with their client. On a unix
// socket the peer's credentials are read once per connection.
//
// Routing lives in router.h. The wire format is handled in the .cpp files only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/limits.h"
#include "base/peercred.h"
#include "base/thread.h"
#include "web/headers.h"
#include "web/url.h"

namespace kavro::httpserver {

// A request body longer than the limit its handler gave.
inline constexpr base::Kind kBodyTooLarge{"http: request body too large"};
// A request body whose framing is broken (a bad chunk). The server has answered it with a plain
// 400 and closes the connection; the handler's own answer is not sent.
inline constexpr base::Kind kMalformedBody{"http: malformed request body"};

class Request {
 public:
  struct Head {
    std::string method;
    std::string target;  // as sent: path and query, still escaped
    web::Headers headers;
    uint64_t connection = 0;  // numbers the server's connections from 1
    // The process at the other end of a unix socket, read when the connection was accepted;
    // none on TCP or when it could not be read.
    std::optional<base::PeerCred> peer;
  };
  // The first bytes of a body, and whether more followed them.
  struct BodyPrefix {
    std::string data;
    bool more = false;
  };
  // Is told of a body's bytes as they arrive, before they are kept; when it fails, the read fails
  // with its error and the connection closes after the answer.
  using BodyKeeper = std::function<base::Status(size_t bytes)>;
  // Reads at most limit bytes of the body, each piece told to keep (when set) first; `more` when
  // it goes on past them. With whole set, a body whose declared length is over limit is not read
  // at all.
  using BodyReader =
      std::function<base::Result<BodyPrefix>(size_t limit, bool whole, const BodyKeeper& keep)>;

  Request(Head head, BodyReader body, base::Cancel cancel);

  const std::string& method() const { return head_.method; }
  const std::string& target() const { return head_.target; }
  // The target up to "?", still escaped, and what follows the "?".
  const std::string& path() const { return path_; }
  const std::string& raw_query() const { return raw_query_; }
  const web::Headers& headers() const { return head_.headers; }
  uint64_t connection() const { return head_.connection; }
  const std::optional<base::PeerCred>& peer() const { return head_.peer; }
  // The query's values; pairs that cannot be read are left out.
  web::Values Query() const;

  // The unescaped text that the route's "{name}" matched, or "".
  std::string PathValue(std::string_view name) const;
  void SetPathValue(std::string name, std::string value);

  // ReadBody returns the whole body (empty when the request has none). A body longer than limit
  // fails with kBodyTooLarge; the body can be read once.
  base::Result<std::string> ReadBody(size_t limit);

  // ReadBodyUpTo returns the body's first limit bytes at most; `more` tells that the body goes on
  // past them. What follows is never read, and the connection closes after the answer. The body
  // can be read once, through either call.
  base::Result<BodyPrefix> ReadBodyUpTo(size_t limit);

  // KeepBodyWith has keep told of the body's bytes as they arrive, whichever route reads them: for
  // a handler in front of the routes that bounds what bodies may hold.
  void KeepBodyWith(BodyKeeper keep) { keep_ = std::move(keep); }

  // Ends when the server stops; a handler that waits or streams watches it.
  const base::Cancel& cancel() const { return cancel_; }

 private:
  Head head_;
  std::string path_;
  std::string raw_query_;
  std::map<std::string, std::string, std::less<>> path_values_;
  BodyReader body_;
  BodyKeeper keep_;
  base::Cancel cancel_;
};

// How a handler answers. Every write goes to the peer at once.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The header fields sent with the status; changes after the status was sent are ignored.
  web::Headers& headers() { return headers_; }

  // WriteHeader sends the status line and the header fields. The body that follows is sent in
  // chunks unless headers() holds a Content-Length. Later calls do nothing.
  virtual base::Status WriteHeader(int status) = 0;
  // Write sends data as part of the body (after a status of 200 when none was sent).
  virtual base::Status Write(std::string_view data) = 0;
  // Reply sends a whole answer with a Content-Length; only when nothing was sent yet.
  virtual base::Status Reply(int status, std::string_view body) = 0;
  // Abort drops the connection without finishing the answer.
  virtual void Abort() = 0;
  // CloseAfter closes the connection once this answer is done instead of keeping it for another
  // request.
  virtual void CloseAfter() = 0;
  // Whether the status was sent.
  virtual bool started() const = 0;
  // Hijack hands the connection over to the handler before anything was sent, for a protocol
  // upgrade: the server sends nothing more on it and closes its own descriptor after the handler
  // returns, while the handler owns the returned duplicate (non-blocking, close-on-exec). Fails
  // when the status was sent or bytes after the request were already read.
  virtual base::Result<base::UniqueFd> Hijack();

 protected:
  web::Headers headers_;
};

using Handler = std::function<void(Request&, ResponseWriter&)>;

// PlainError answers status with text and a line feed as text/plain.
void PlainError(ResponseWriter& w, int status, std::string_view text);

// An answer the accepting thread sends by itself, before any thread is made for the connection,
// which then closes. A Content-Length and "Connection: close" are added.
struct Refusal {
  int status = 0;
  web::Headers headers;
  std::string body;
};

struct Options {
  // The longest time for a request's header lines, counted from the connection's acceptance or
  // from the first byte of a later request on the same connection.
  std::chrono::milliseconds header_timeout{10000};
  // How long a connection may idle between requests before it is closed.
  std::chrono::milliseconds idle_timeout = base::kAppIdleTimeout;
  // How long a request's body may keep the server waiting for its next bytes; then the read fails
  // and the connection closes after the answer. A body that keeps coming is read however long it
  // takes.
  std::chrono::milliseconds body_stall = base::kAppBodyStall;
  // The most bytes of a request line and header fields together; more, or one field too long for
  // the parser to hold, is answered 431.
  size_t header_limit = 64 * 1024;
  // The connections served at once; one more is answered 503 and closed.
  size_t max_connections = base::kMaxAppConnections;
  // Whether a connection is served, decided from its peer (none on TCP or when it could not be
  // read) on the accepting thread; one turned away gets `refusal` without its request being read.
  // None: every peer is served.
  std::function<bool(const std::optional<base::PeerCred>& peer)> admit;
  Refusal refusal;
  // Where the server's own troubles go (a thread that could not be made, an exception that
  // escaped a connection); none: standard error.
  std::function<void(std::string_view line)> log;
  // Every request's token is a child of this one (by default a token that never ends).
  base::Cancel parent;
  // Makes the server's threads; null: base::Thread::Start.
  base::ThreadStarter start_thread;
};

// A bound, listening socket, ready to be served.
class Listener {
 public:
  // TCP on a numeric address ("127.0.0.1", "::1"); port 0 picks a free port.
  static base::Result<Listener> TCP(std::string_view host, uint16_t port);
  // A unix stream socket at path. An existing file there is not removed.
  static base::Result<Listener> Unix(std::string_view path);

  uint16_t port() const { return port_; }  // 0 for a unix socket
  // "127.0.0.1:8080", "[::1]:8080" or the socket's path.
  const std::string& address() const { return address_; }
  bool is_unix() const { return is_unix_; }

 private:
  friend class Server;
  base::UniqueFd fd_;
  uint16_t port_ = 0;
  std::string address_;
  bool is_unix_ = false;
};

class Server {
 public:
  // Start serves the listener on a thread of its own, each connection on a thread of its own.
  static base::Result<std::unique_ptr<Server>> Start(Listener listener, Handler handler,
                                                     Options options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t port() const;
  const std::string& address() const;

  // Stop closes the listener, ends every request's token, breaks off every connection's reads
  // and writes, and joins every thread. Idempotent.
  void Stop();

  // Shutdown takes no new connections and closes the idle ones; a connection in a request closes
  // once its answer is done. Whatever is still open after grace is ended as by Stop, and every
  // thread is joined before Shutdown returns.
  void Shutdown(std::chrono::milliseconds grace);

  struct State;

 private:
  explicit Server(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace kavro::httpserver
