#include "websocket/websocket.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include "base/base64.h"
#include "base/strings.h"
#include "web/url.h"
#include "web/urlparse.h"

namespace kavro::websocket {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ws = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using boost::system::error_code;
using Clock = base::Clock;

base::Error TransportFailure(std::string text) {
  return base::Error(kTransport, "websocket: " + std::move(text));
}

std::string FirstEnv(const base::Getenv& getenv, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    std::string v = base::Env(getenv, name);
    if (!v.empty()) return v;
  }
  return "";
}

// Whether NO_PROXY names the host (and port).
bool Bypassed(const base::Getenv& getenv, std::string_view host, std::string_view port) {
  const std::string list = FirstEnv(getenv, {"NO_PROXY", "no_proxy"});
  const std::string h = base::ToLowerASCII(host);
  for (const std::string& raw : base::Split(list, ",")) {
    std::string entry = base::ToLowerASCII(base::TrimSpace(raw));
    if (entry.empty()) continue;
    if (entry == "*") return true;
    // "host:port" names only that port.
    if (const size_t colon = entry.rfind(':');
        colon != std::string::npos && entry.find(':') == colon && entry.back() != ']') {
      if (entry.substr(colon + 1) != port) continue;
      entry.resize(colon);
    }
    if (entry.size() >= 2 && entry.front() == '[' && entry.back() == ']') {
      entry = entry.substr(1, entry.size() - 2);
    }
    if (entry.starts_with(".")) {
      if (h.ends_with(entry) || h == entry.substr(1)) return true;
      continue;
    }
    if (h == entry || h.ends_with("." + entry)) return true;
  }
  return false;
}

}  // namespace

std::string ProxyFor(const base::Getenv& getenv, bool tls, std::string_view host,
                     std::string_view port) {
  if (web::IsLoopbackHost(host) || Bypassed(getenv, host, port)) return "";
  if (tls) return FirstEnv(getenv, {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"});
  return FirstEnv(getenv, {"HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"});
}

struct Conn::Impl {
  virtual ~Impl() = default;
  virtual base::Result<Message> Read(const base::Cancel& cancel) = 0;
  virtual void Close(const base::Cancel& cancel, uint16_t code) = 0;
};

namespace {

// TLS against the system's trust store, for a wss:// URL only: loading the store takes some tens
// of milliseconds. Loaded before any connection is made from it.
ssl::context ClientContext() {
  ssl::context tls(ssl::context::tls_client);
  error_code ignored;
  tls.set_default_verify_paths(ignored);
  return tls;
}

// A completion handler of any type behind one type. Beast's handlers can only be moved, which
// std::function does not allow.
template <class... Args>
class AnyHandler {
 public:
  template <class Handler>
  explicit AnyHandler(Handler&& handler)
      : call_(std::make_unique<Holder<std::decay_t<Handler>>>(std::forward<Handler>(handler))) {}

  void operator()(Args... args) { call_->Call(args...); }

 private:
  struct Callable {
    virtual ~Callable() = default;
    virtual void Call(Args... args) = 0;
  };

  template <class Handler>
  struct Holder final : Callable {
    explicit Holder(Handler h) : handler(std::move(h)) {}
    void Call(Args... args) override { std::move(handler)(args...); }
    Handler handler;
  };

  std::unique_ptr<Callable> call_;
};

// The byte stream under the WebSocket: TCP, or TLS over it. One type for both, so that Beast's
// WebSocket code, most of this file's compile time, is generated once rather than per transport.
class Transport {
 public:
  using executor_type = beast::tcp_stream::executor_type;

  // TLS over the TCP connection when tls is given.
  Transport(net::io_context& ioc, ssl::context* tls) : tcp_(ioc) {
    if (tls) tls_.emplace(tcp_, *tls);
  }
  // tls_ refers to tcp_.
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  executor_type get_executor() { return tcp_.get_executor(); }
  beast::tcp_stream& Tcp() { return tcp_; }
  tcp::socket& Socket() { return tcp_.socket(); }
  // The TLS layer, or null without TLS.
  ssl::stream<beast::tcp_stream&>* Tls() { return tls_ ? &*tls_ : nullptr; }

  template <class Buffers, class Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    ReadSome({net::buffer_sequence_begin(buffers), net::buffer_sequence_end(buffers)},
             IoHandler(std::forward<Handler>(handler)));
  }

  template <class Buffers, class Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    WriteSome({net::buffer_sequence_begin(buffers), net::buffer_sequence_end(buffers)},
              IoHandler(std::forward<Handler>(handler)));
  }

  // Beast's hooks: ending the connection after the closing handshake, and closing it at once.
  template <class Handler>
  friend void async_teardown(beast::role_type role, Transport& t, Handler&& handler) {
    t.Teardown(role, Done(std::forward<Handler>(handler)));
  }
  friend void beast_close_socket(Transport& t) {
    error_code ignored;
    t.Socket().close(ignored);
  }

 private:
  using IoHandler = AnyHandler<error_code, size_t>;
  using Done = AnyHandler<error_code>;

  void ReadSome(std::vector<net::mutable_buffer> buffers, IoHandler handler) {
    auto done = [h = std::move(handler)](error_code ec, size_t n) mutable { h(ec, n); };
    if (tls_) {
      tls_->async_read_some(buffers, std::move(done));
    } else {
      tcp_.async_read_some(buffers, std::move(done));
    }
  }

  void WriteSome(std::vector<net::const_buffer> buffers, IoHandler handler) {
    auto done = [h = std::move(handler)](error_code ec, size_t n) mutable { h(ec, n); };
    if (tls_) {
      tls_->async_write_some(buffers, std::move(done));
    } else {
      tcp_.async_write_some(buffers, std::move(done));
    }
  }

  void Teardown(beast::role_type role, Done handler) {
    auto done = [h = std::move(handler)](error_code ec) mutable { h(ec); };
    if (tls_) {
      beast::async_teardown(role, *tls_, std::move(done));
    } else {
      beast::async_teardown(role, tcp_, std::move(done));
    }
  }

  beast::tcp_stream tcp_;
  std::optional<ssl::stream<beast::tcp_stream&>> tls_;
};

// Where Dial connects.
struct Target {
  bool tls = false;
  std::string host;         // without brackets
  std::string port;         // always given
  std::string host_header;  // as written in the URL
  std::string resource;     // path and query
  std::string proxy;        // proxy URL, or ""
};

base::Result<Target> TargetOf(const std::string& url, const Options& options) {
  auto u = web::ParseURL(url);
  if (!u) return base::Fail(u.error());
  Target t;
  if (u->scheme == "wss") {
    t.tls = true;
  } else if (u->scheme != "ws") {
    return base::Fail("websocket: unsupported URL scheme \"" + u->scheme + "\"");
  }
  t.host = u->Hostname();
  if (t.host.empty()) return base::Fail("websocket: no host in " + url);
  t.port = u->Port().empty() ? (t.tls ? "443" : "80") : u->Port();
  t.host_header = u->host;
  t.resource = u->path.empty() ? "/" : u->path;
  if (!u->raw_query.empty()) t.resource += "?" + u->raw_query;
  t.proxy = ProxyFor(options.getenv, t.tls, t.host, t.port);
  return t;
}

// One connection, over TLS or not. All I/O runs on the caller's thread inside Run; a token's end,
// a deadline or a missed pong closes the socket, which ends every pending operation.
class Session final : public Conn::Impl {
 public:
  Session(Options options, bool tls)
      : options_(std::move(options)),
        tls_(tls ? std::optional<ssl::context>(ClientContext()) : std::nullopt),
        ws_(ioc_, tls_ ? &*tls_ : nullptr),
        resolver_(ioc_),
        deadline_(ioc_),
        token_deadline_(ioc_),
        ping_(ioc_),
        pong_(ioc_) {}

  ~Session() override { Socket().close(ignored_); }

  base::Status Open(const base::Cancel& cancel, const Target& t) {
    Arm(deadline_, options_.open_timeout, Why::kTimedOut);
    auto st = Connect(cancel, t);
    if (st) st = Handshake(cancel, t);
    deadline_.cancel();
    if (!st) Socket().close(ignored_);
    return st;
  }

  base::Result<Message> Read(const base::Cancel& cancel) override {
    if (broken_) return base::Fail(TransportFailure("connection closed"));
    if (!ping_armed_) ArmPing();
    // The message is read in pieces, so that one over the limit ends the connection at once
    // (the stream's own limit would first wait for a closing handshake).
    std::string data;
    for (;;) {
      const size_t piece = std::min<size_t>(options_.read_limit + 1 - data.size(), 64 * 1024);
      const size_t at = data.size();
      data.resize(at + piece);
      error_code ec;
      size_t got = 0;
      bool done = false;
      ws_.async_read_some(net::buffer(data.data() + at, piece), [&](error_code e, size_t n) {
        ec = e;
        got = n;
        done = true;
      });
      Run(cancel, done);
      data.resize(at + got);
      if (!ec && data.size() > options_.read_limit) {
        ec = ws::error::message_too_big;
      }
      if (ec) {
        broken_ = true;
        Socket().close(ignored_);
        return base::Fail(Failure(cancel, ec, "read"));
      }
      if (ws_.is_message_done())
        return Message{.binary = ws_.got_binary(), .data = std::move(data)};
    }
  }

  void Close(const base::Cancel& cancel, uint16_t code) override {
    ping_.cancel();
    pong_.cancel();
    if (!broken_) {
      broken_ = true;
      Arm(deadline_, options_.close_timeout, Why::kTimedOut);
      bool done = false;
      ws_.async_close(ws::close_reason(code), [&](error_code) { done = true; });
      Run(cancel, done);
      deadline_.cancel();
    }
    Socket().close(ignored_);
  }

 private:
  enum class Why { kNone, kCanceled, kTimedOut, kPing };

  tcp::socket& Socket() { return ws_.next_layer().Socket(); }

  // Runs the handlers of this session until done is set. The token's end aborts the session;
  // its deadline, which ends it only when looked at, is watched by a timer.
  void Run(const base::Cancel& cancel, const bool& done) {
    ioc_.restart();
    const uint64_t run = ++run_;
    auto stop = cancel.OnStop([this, run] {
      net::post(ioc_, [this, run] {
        if (run == run_) Abort(Why::kCanceled);
      });
    });
    if (auto deadline = cancel.Deadline()) {
      token_deadline_.expires_at(*deadline);
      token_deadline_.async_wait([this, run](error_code ec) {
        if (!ec && run == run_) Abort(Why::kCanceled);
      });
    }
    while (!done && ioc_.run_one() > 0) {
    }
    token_deadline_.cancel();
    stop.Reset();
  }

  void Abort(Why why) {
    if (why_ == Why::kNone) why_ = why;
    resolver_.cancel();
    Socket().close(ignored_);
  }

  void Arm(net::steady_timer& timer, std::chrono::milliseconds after, Why why) {
    timer.expires_after(after);
    timer.async_wait([this, why](error_code ec) {
      if (!ec) Abort(why);
    });
  }

  void ArmPing() {
    ping_armed_ = true;
    ping_.expires_after(options_.ping_interval);
    WaitForPing();
  }

  void WaitForPing() {
    ping_.async_wait([this](error_code ec) {
      if (ec) return;
      ws_.async_ping({}, [](error_code) {});
      // The oldest unanswered ping sets the limit.
      if (!awaiting_pong_) {
        awaiting_pong_ = true;
        Arm(pong_, options_.ping_timeout, Why::kPing);
      }
      ArmPing();
    });
  }

  // The error of a failed step: the token's when it ended, else what ended it.
  base::Error Failure(const base::Cancel& cancel, const error_code& ec, std::string_view step) {
    if (auto ended = cancel.Err()) return *ended;
    switch (why_) {
      case Why::kTimedOut:
        return TransportFailure(std::string(step) + ": timed out");
      case Why::kPing:
        return base::Error(kPingTimeout, "websocket: no answer to a ping within " +
                                             std::to_string(options_.ping_timeout.count()) + "ms");
      default:
        return TransportFailure(std::string(step) + ": " + ec.message());
    }
  }

  base::Status Connect(const base::Cancel& cancel, const Target& t) {
    std::string host = t.host;
    std::string port = t.port;
    std::optional<web::URL> proxy;
    if (!t.proxy.empty()) {
      auto p =
          web::ParseURL(t.proxy.find("://") == std::string::npos ? "http://" + t.proxy : t.proxy);
      if (!p) return base::Fail(TransportFailure("proxy: " + p.error().message));
      if (p->scheme != "http") {
        return base::Fail(TransportFailure("proxy: unsupported scheme \"" + p->scheme + "\""));
      }
      host = p->Hostname();
      port = p->Port().empty() ? "80" : p->Port();
      proxy = std::move(*p);
    }

    error_code ec;
    bool done = false;
    tcp::resolver::results_type endpoints;
    resolver_.async_resolve(host, port, [&](error_code e, tcp::resolver::results_type r) {
      ec = e;
      endpoints = std::move(r);
      done = true;
    });
    Run(cancel, done);
    if (ec) return base::Fail(Failure(cancel, ec, "resolve " + host));

    done = false;
    net::async_connect(Socket(), endpoints, [&](error_code e, const tcp::endpoint&) {
      ec = e;
      done = true;
    });
    Run(cancel, done);
    if (ec) return base::Fail(Failure(cancel, ec, "connect " + host + ":" + port));

    if (proxy) {
      if (auto st = Tunnel(cancel, *proxy, t); !st) return st;
    }
    if (auto* tls = ws_.next_layer().Tls()) {
      auto& stream = *tls;
      error_code addr_ec;
      net::ip::make_address(t.host, addr_ec);
      // A name, never an address, goes into the server name indication.
      if (addr_ec && !SSL_set_tlsext_host_name(stream.native_handle(), t.host.c_str())) {
        return base::Fail(TransportFailure("tls: cannot set the server name"));
      }
      stream.set_verify_mode(ssl::verify_peer);
      stream.set_verify_callback(ssl::host_name_verification(t.host));
      done = false;
      stream.async_handshake(ssl::stream_base::client, [&](error_code e) {
        ec = e;
        done = true;
      });
      Run(cancel, done);
      if (ec) {
        const long verify = SSL_get_verify_result(stream.native_handle());
        std::string step = "tls";
        if (verify != X509_V_OK) step += ": " + std::string(X509_verify_cert_error_string(verify));
        return base::Fail(Failure(cancel, ec, step));
      }
    }
    return {};
  }

  // Asks the proxy for a tunnel to the target with CONNECT.
  base::Status Tunnel(const base::Cancel& cancel, const web::URL& proxy, const Target& t) {
    const std::string authority =
        (t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host) + ":" + t.port;
    http::request<http::empty_body> req{http::verb::connect, authority, 11};
    req.set(http::field::host, authority);
    if (proxy.has_userinfo) {
      std::string user = proxy.userinfo;
      std::string pass;
      if (const size_t colon = user.find(':'); colon != std::string::npos) {
        pass = user.substr(colon + 1);
        user.resize(colon);
      }
      auto u = web::PathUnescape(user);
      auto p = web::PathUnescape(pass);
      if (!u || !p) return base::Fail(TransportFailure("proxy: bad user information"));
      req.set(
          http::field::proxy_authorization,
          "Basic " + base::base64::Encode(*u + ":" + *p, base::base64::Alphabet::kStandard, true));
    }
    error_code ec;
    bool done = false;
    http::async_write(ws_.next_layer().Tcp(), req, [&](error_code e, size_t) {
      ec = e;
      done = true;
    });
    Run(cancel, done);
    if (ec) return base::Fail(Failure(cancel, ec, "proxy CONNECT"));
    http::response_parser<http::empty_body> answer;
    answer.skip(true);  // an answer to CONNECT has no body
    beast::flat_buffer buf;
    done = false;
    http::async_read(ws_.next_layer().Tcp(), buf, answer, [&](error_code e, size_t) {
      ec = e;
      done = true;
    });
    Run(cancel, done);
    if (ec) return base::Fail(Failure(cancel, ec, "proxy CONNECT"));
    if (answer.get().result_int() != 200) {
      return base::Fail(TransportFailure("proxy CONNECT " + authority + ": HTTP " +
                                         std::to_string(answer.get().result_int())));
    }
    return {};
  }

  base::Status Handshake(const base::Cancel& cancel, const Target& t) {
    ws_.read_message_max(0);  // Read applies the limit
    ws_.set_option(ws::stream_base::decorator([headers = options_.headers](ws::request_type& req) {
      for (const auto& [name, value] : headers.fields()) req.set(name, value);
    }));
    ws_.control_callback([this](ws::frame_type kind, beast::string_view) {
      if (kind != ws::frame_type::pong) return;
      awaiting_pong_ = false;
      pong_.cancel();
      // A cancelled timer leaves the reactor's wake-up at its expiry: the ping's wait, set anew,
      // moves it to the next ping, so that an answered ping wakes nothing at its limit.
      if (ping_armed_) {
        ping_.expires_at(ping_.expiry());
        WaitForPing();
      }
    });
    ws::response_type res;
    error_code ec;
    bool done = false;
    ws_.async_handshake(res, t.host_header, t.resource, [&](error_code e) {
      ec = e;
      done = true;
    });
    Run(cancel, done);
    if (!ec) return {};
    if (auto ended = cancel.Err()) return base::Fail(*ended);
    if (why_ == Why::kNone && res.result_int() != 0) {
      return base::Fail(base::WithPayload(
          "websocket: handshake answered HTTP " + std::to_string(res.result_int()),
          HandshakeError{static_cast<int>(res.result_int())}, &kRefused));
    }
    return base::Fail(Failure(cancel, ec, "handshake"));
  }

  Options options_;
  net::io_context ioc_;              // before everything that uses it
  std::optional<ssl::context> tls_;  // before ws_, which keeps a pointer to it
  // Without permessage-deflate, which is never offered: its compressor is not compiled.
  ws::stream<Transport, false> ws_;
  tcp::resolver resolver_;
  net::steady_timer deadline_;
  net::steady_timer token_deadline_;
  net::steady_timer ping_;
  net::steady_timer pong_;
  Why why_ = Why::kNone;
  uint64_t run_ = 0;
  bool ping_armed_ = false;
  bool awaiting_pong_ = false;
  bool broken_ = false;
  error_code ignored_;
};

base::Result<std::unique_ptr<Conn::Impl>> OpenSession(const base::Cancel& cancel, const Target& t,
                                                      Options options) {
  auto s = std::make_unique<Session>(std::move(options), t.tls);
  if (auto st = s->Open(cancel, t); !st) return base::Fail(st.error());
  return std::unique_ptr<Conn::Impl>(std::move(s));
}

}  // namespace

base::Result<std::unique_ptr<Conn>> Conn::Dial(const base::Cancel& cancel, const std::string& url,
                                               Options options) {
  if (auto ended = cancel.Err()) return base::Fail(*ended);
  auto t = TargetOf(url, options);
  if (!t) return base::Fail(t.error());
  // What the system refuses a connection (the resolver's thread, made at the first name looked
  // up, under a limit on processes; a descriptor; TLS's context) fails that connection only.
  try {
    auto impl = OpenSession(cancel, *t, std::move(options));
    if (!impl) return base::Fail(impl.error());
    return std::unique_ptr<Conn>(new Conn(std::move(*impl)));
  } catch (const boost::system::system_error& e) {
    return base::Fail(TransportFailure("dial " + t->host + ": " + e.code().message()));
  } catch (const std::exception& e) {
    return base::Fail(TransportFailure("dial " + t->host + ": " + e.what()));
  }
}

Conn::Conn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Conn::~Conn() = default;

base::Result<Message> Conn::Read(const base::Cancel& cancel) { return impl_->Read(cancel); }

void Conn::Close(const base::Cancel& cancel, uint16_t code) { impl_->Close(cancel, code); }

}  // namespace kavro::websocket
