#include "websocket/websocket.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/base64.h"
#include "base/path.h"
#include "base/process.h"
#include "fakeserver/fakeserver_testutil.h"
#include "testsupport/nothreads.h"
#include "testsupport/rerun.h"
#include "testsupport/tempdir.h"
#include "testsupport/wakeups.h"

namespace kavro::websocket {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using boost::system::error_code;
using std::chrono::seconds;

// A loopback relay in front of another local port, on a thread of its own: as a proxy it reads
// a CONNECT request and answers it (recording the request); with a certificate it ends TLS
// (recording the server name the client sent); then it passes the bytes both ways.
class Relay {
 public:
  struct Options {
    uint16_t target_port = 0;
    bool proxy = false;
    int proxy_status = 200;  // the answer to CONNECT
    std::string cert_file;   // with key_file: TLS is ended here
    std::string key_file;
  };

  explicit Relay(Options options)
      : options_(std::move(options)), tls_(ssl::context::tls_server), acceptor_(ioc_) {
    if (!options_.cert_file.empty()) {
      tls_.use_certificate_chain_file(options_.cert_file);
      tls_.use_private_key_file(options_.key_file, ssl::context::pem);
      SSL_CTX_set_tlsext_servername_arg(tls_.native_handle(), this);
      SSL_CTX_set_tlsext_servername_callback(tls_.native_handle(), &Relay::OnServerName);
    }
    tcp::endpoint at(net::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(at.protocol());
    acceptor_.bind(at);
    acceptor_.listen();
    Accept();
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~Relay() {
    ioc_.stop();
    thread_.join();
  }

  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  std::vector<std::string> ServerNames() {
    std::lock_guard<std::mutex> lock(mu_);
    return names_;
  }
  int TLSConnections() {
    std::lock_guard<std::mutex> lock(mu_);
    return tls_connections_;
  }

 private:
  struct Pipe : std::enable_shared_from_this<Pipe> {
    explicit Pipe(net::io_context& ioc, ssl::context& tls)
        : plain(ioc), secure(plain, tls), back(ioc) {}
    tcp::socket plain;
    ssl::stream<tcp::socket&> secure;
    bool use_tls = false;
    tcp::socket back;
    beast::flat_buffer head;
    std::array<char, 16384> up{}, down{};

    template <class F>
    void FrontRead(net::mutable_buffer b, F f) {
      if (use_tls) {
        secure.async_read_some(b, f);
      } else {
        plain.async_read_some(b, f);
      }
    }
    template <class F>
    void FrontWrite(net::const_buffer b, F f) {
      if (use_tls) {
        net::async_write(secure, b, f);
      } else {
        net::async_write(plain, b, f);
      }
    }
    void Shut() {
      error_code ignored;
      plain.close(ignored);
      back.close(ignored);
    }
    void Up() {
      auto self = shared_from_this();
      FrontRead(net::buffer(up), [self](error_code ec, size_t n) {
        if (ec) return self->Shut();
        net::async_write(self->back, net::buffer(self->up.data(), n),
                         [self](error_code ec, size_t) {
                           if (ec) return self->Shut();
                           self->Up();
                         });
      });
    }
    void Down() {
      auto self = shared_from_this();
      self->back.async_read_some(net::buffer(down), [self](error_code ec, size_t n) {
        if (ec) return self->Shut();
        self->FrontWrite(net::buffer(self->down.data(), n), [self](error_code ec, size_t) {
          if (ec) return self->Shut();
          self->Down();
        });
      });
    }
  };

  static int OnServerName(SSL* ssl, int*, void* arg) {
    auto* self = static_cast<Relay*>(arg);
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    std::lock_guard<std::mutex> lock(self->mu_);
    self->names_.push_back(name ? name : "");
    return SSL_TLSEXT_ERR_OK;
  }

  void Accept() {
    auto pipe = std::make_shared<Pipe>(ioc_, tls_);
    acceptor_.async_accept(pipe->plain, [this, pipe](error_code ec) {
      if (ec) return;
      Accept();
      if (options_.proxy) {
        ReadConnect(pipe);
      } else {
        Front(pipe);
      }
    });
  }

  void ReadConnect(std::shared_ptr<Pipe> pipe) {
    auto parser = std::make_shared<http::request_parser<http::empty_body>>();
    http::async_read_header(
        pipe->plain, pipe->head, *parser, [this, pipe, parser](error_code ec, size_t) {
          if (ec) return pipe->Shut();
          const auto& req = parser->get();
          {
            std::lock_guard<std::mutex> lock(mu_);
            requests_.push_back(std::string(req.method_string()) + " " + std::string(req.target()) +
                                " auth=" + std::string(req[http::field::proxy_authorization]));
          }
          auto answer = std::make_shared<std::string>(
              "HTTP/1.1 " + std::to_string(options_.proxy_status) + " Relay\r\n\r\n");
          net::async_write(pipe->plain, net::buffer(*answer),
                           [this, pipe, answer](error_code ec, size_t) {
                             if (ec || options_.proxy_status != 200) return pipe->Shut();
                             Front(pipe);
                           });
        });
  }

  void Front(std::shared_ptr<Pipe> pipe) {
    pipe->back.async_connect(
        tcp::endpoint(net::ip::make_address("127.0.0.1"), options_.target_port),
        [this, pipe](error_code ec) {
          if (ec) return pipe->Shut();
          if (options_.cert_file.empty()) return Start(pipe);
          pipe->use_tls = true;
          pipe->secure.async_handshake(ssl::stream_base::server, [this, pipe](error_code ec) {
            if (ec) return pipe->Shut();
            {
              std::lock_guard<std::mutex> lock(mu_);
              ++tls_connections_;
            }
            Start(pipe);
          });
        });
  }

  void Start(std::shared_ptr<Pipe> pipe) {
    // What the proxy read beyond the CONNECT request goes first.
    if (pipe->head.size() > 0) {
      auto rest = std::make_shared<std::string>(beast::buffers_to_string(pipe->head.data()));
      pipe->head.clear();
      net::async_write(pipe->back, net::buffer(*rest), [pipe, rest](error_code, size_t) {
        pipe->Up();
        pipe->Down();
      });
      return;
    }
    pipe->Up();
    pipe->Down();
  }

  Options options_;
  net::io_context ioc_;
  ssl::context tls_;
  tcp::acceptor acceptor_;
  std::mutex mu_;  // guards the records below
  std::vector<std::string> requests_;
  std::vector<std::string> names_;
  int tls_connections_ = 0;
  std::thread thread_;
};

// A self-signed certificate for the names "localhost" and "kavro.test" only.
struct Certificate {
  testsupport::TempDir dir;
  std::string cert = dir.Join("cert.pem");
  std::string key = dir.Join("key.pem");
  Certificate() {
    auto made = base::RunCommand(
        {{"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
          "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=localhost", "-addext",
          "subjectAltName=DNS:localhost,DNS:kavro.test"},
         base::CurrentEnvironment(),
         ""});
    EXPECT_TRUE(made && made->exit_code == 0) << (made ? made->err : made.error().message);
  }
};

base::Getenv EnvOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

// Dials url, the fake's nth WebSocket, expects the fake's hello to arrive, and closes with 1000.
void ExpectRoundTrip(fakeserver::Server& fake, size_t nth, const std::string& url,
                     Options options = {}) {
  auto conn = Conn::Dial(base::Cancel(), url, std::move(options));
  ASSERT_TRUE(conn) << url << ": " << conn.error().message;
  ASSERT_TRUE(fake.push().WaitForWebSockets(nth, seconds(30)));
  fake.push().WebSocket(R"({"type":"hello"})");
  auto msg = (*conn)->Read(base::Cancel());
  ASSERT_TRUE(msg) << msg.error().message;
  EXPECT_EQ(msg->data, R"({"type":"hello"})");
  EXPECT_FALSE(msg->binary);
  (*conn)->Close(base::Cancel(), 1000);
}

TEST(ProxyFor, ReadsTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    bool tls;
    std::string host, port, want;
  } cases[] = {
      {{{"HTTPS_PROXY", "http://p:3128"}}, true, "kavro.example", "443", "http://p:3128"},
      {{{"https_proxy", "http://p:3128"}}, true, "kavro.example", "443", "http://p:3128"},
      {{{"HTTPS_PROXY", "http://p:3128"}}, false, "kavro.example", "80", ""},
      {{{"HTTP_PROXY", "http://h:1"}, {"ALL_PROXY", "http://a:2"}},
       false,
       "x.org",
       "80",
       "http://h:1"},
      {{{"ALL_PROXY", "http://a:2"}}, true, "x.org", "443", "http://a:2"},
      {{{"HTTPS_PROXY", "http://p:1"}}, true, "127.0.0.1", "443", ""},
      {{{"HTTPS_PROXY", "http://p:1"}}, true, "localhost", "443", ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "*"}}, true, "x.org", "443", ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "a.com, example.org"}},
       true,
       "api.example.org",
       "443",
       ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", ".example.org"}},
       true,
       "example.org",
       "443",
       ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "example.org"}},
       true,
       "badexample.org",
       "443",
       "http://p:1"},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "x.org:8443"}},
       true,
       "x.org",
       "443",
       "http://p:1"},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "x.org:8443"}}, true, "x.org", "8443", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ProxyFor(EnvOf(c.env), c.tls, c.host, c.port), c.want) << c.host << ":" << c.port;
  }
}

TEST(Conn, TalksToTheServerAndSendsItsHeaders) {
  auto fake = fakeserver::StartForTest();
  Options options;
  options.headers.Set("Authorization", "Bearer t");
  options.headers.Set("User-Agent", "kavro/test");
  ExpectRoundTrip(*fake, 1, "ws://" + fake->URL().substr(7) + "/v1/sync/ws?org=o%201", options);
  EXPECT_EQ(fake->push().WaitForWebSocketCloses(1, seconds(30)), std::vector<int>{1000});
  auto log = fake->RequestsTo("/v1/sync/ws");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].raw_query, "org=o%201");
  EXPECT_EQ(log[0].headers.Get("Authorization"), "Bearer t");
  EXPECT_EQ(log[0].headers.Get("User-Agent"), "kavro/test");
  EXPECT_EQ(log[0].headers.Get("Host"), fake->URL().substr(7));
}

TEST(Conn, EndsOnOverlongMessagesMissedPongsAndTheToken) {
  auto fake = fakeserver::StartForTest();
  const std::string url = "ws://" + fake->URL().substr(7) + "/v1/sync/ws";
  {
    auto conn = Conn::Dial(base::Cancel(), url, {.read_limit = 1000});
    ASSERT_TRUE(conn) << conn.error().message;
    ASSERT_TRUE(fake->push().WaitForWebSockets(1, seconds(30)));
    fake->push().WebSocket(std::string(1001, 'x'));
    auto msg = (*conn)->Read(base::Cancel());
    ASSERT_FALSE(msg);
    EXPECT_TRUE(msg.error().message.starts_with("websocket: read: ")) << msg.error().message;
    auto again = (*conn)->Read(base::Cancel());
    EXPECT_FALSE(again);
  }
  {
    // Answered pings keep a quiet connection open; unanswered ones end it.
    auto conn = Conn::Dial(base::Cancel(), url,
                           {.ping_interval = std::chrono::milliseconds(100),
                            .ping_timeout = std::chrono::milliseconds(1000)});
    ASSERT_TRUE(conn) << conn.error().message;
    base::Cancel wait = base::Cancel().WithTimeout(std::chrono::milliseconds(2500));
    auto msg = (*conn)->Read(wait);
    ASSERT_FALSE(msg);
    EXPECT_TRUE(base::Is(msg.error(), base::kDeadlineExceeded)) << msg.error().message;
  }
  fake->push().SetWebSocketReading(false);
  {
    auto conn = Conn::Dial(base::Cancel(), url,
                           {.ping_interval = std::chrono::milliseconds(100),
                            .ping_timeout = std::chrono::milliseconds(1000)});
    ASSERT_TRUE(conn) << conn.error().message;
    auto msg = (*conn)->Read(base::Cancel());
    ASSERT_FALSE(msg);
    EXPECT_TRUE(base::Is(msg.error(), kPingTimeout)) << msg.error().message;
  }
  {
    auto conn = Conn::Dial(base::Cancel(), url, {});
    ASSERT_TRUE(conn) << conn.error().message;
    base::Cancel stop;
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      stop.Stop();
    });
    auto msg = (*conn)->Read(stop);
    stopper.join();
    ASSERT_FALSE(msg);
    EXPECT_TRUE(base::Is(msg.error(), base::kCanceled)) << msg.error().message;
  }
}

TEST(Conn, AnAnsweredPingWakesTheReaderNoMoreAtItsLimit) {
  auto fake = fakeserver::StartForTest();
  const std::string url = "ws://" + fake->URL().substr(7) + "/v1/sync/ws";
  // The limit passes before the next ping is due, as with the defaults (30 s and 15 s).
  auto conn = Conn::Dial(base::Cancel(), url,
                         {.ping_interval = std::chrono::milliseconds(150),
                          .ping_timeout = std::chrono::milliseconds(50)});
  ASSERT_TRUE(conn) << conn.error().message;
  constexpr int kPings = 10;
  base::Cancel stop;
  std::thread stopper([&] {
    const auto until = base::Clock::now() + seconds(60);
    while (fake->push().WebSocketPings() < kPings && base::Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop.Stop();
  });
  const int64_t before = testsupport::VoluntarySwitches();
  auto msg = (*conn)->Read(stop);
  const int64_t woke = testsupport::VoluntarySwitches() - before;
  stopper.join();
  ASSERT_FALSE(msg);
  EXPECT_TRUE(base::Is(msg.error(), base::kCanceled)) << msg.error().message;
  const int pings = fake->push().WebSocketPings();
  ASSERT_GE(pings, kPings);
  // Each ping wakes the reader twice, to send it and for its answer, and the stop once more;
  // a wake-up at each answered ping's limit would make it three times.
  EXPECT_LT(2 * woke, 5 * pings) << woke << " wake-ups, " << pings << " pings";
}

TEST(Conn, ReportsRefusedHandshakesAndMissingServers) {
  net::io_context ioc_for_test_;
  auto fake = fakeserver::StartForTest();
  const std::string url = "ws://" + fake->URL().substr(7) + "/v1/sync/ws";
  for (int status : {200, 401, 404, 503}) {
    fake->ScriptOnce("GET /v1/sync/ws", fakeserver::JSONAnswer(status, R"({"code":"x"})"));
    auto conn = Conn::Dial(base::Cancel(), url, {});
    ASSERT_FALSE(conn) << status;
    EXPECT_TRUE(base::Is(conn.error(), kRefused)) << conn.error().message;
    const auto* refused = base::As<HandshakeError>(conn.error());
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->status, status);
  }
  // A server that takes the connection and never answers.
  tcp::acceptor silent(ioc_for_test_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  auto mute = Conn::Dial(base::Cancel(),
                         "ws://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/",
                         {.open_timeout = std::chrono::milliseconds(300)});
  ASSERT_FALSE(mute);
  EXPECT_TRUE(base::Is(mute.error(), kTransport)) << mute.error().message;
  EXPECT_EQ(mute.error().message, "websocket: handshake: timed out");
  EXPECT_EQ(base::As<HandshakeError>(mute.error()), nullptr);

  auto nowhere = Conn::Dial(base::Cancel(), "ws://host.invalid/v1/sync/ws", {});
  ASSERT_FALSE(nowhere);
  EXPECT_TRUE(base::Is(nowhere.error(), kTransport)) << nowhere.error().message;
  auto scheme = Conn::Dial(base::Cancel(), "http://127.0.0.1/v1/sync/ws", {});
  ASSERT_FALSE(scheme);
  EXPECT_FALSE(base::Is(scheme.error(), kTransport));
}

constexpr char kThreadlessDialChild[] = "KAVRO_WEBSOCKET_TEST_CHILD";

// Names are looked up on a thread of the connection's own, made at its first look-up: a system
// that makes no more threads (a limit on processes) fails that dial as a connection that could
// not be made, and a dial once threads can be made again connects. Checked in a child under
// another user, which the limit binds (it never binds root).
TEST(Conn, ADialTheSystemRefusesAThreadFailsAndTheNextConnects) {
  if (testsupport::RanAsNobody(kThreadlessDialChild)) return;
  auto fake = fakeserver::StartForTest();
  const std::string url = "ws://" + fake->URL().substr(7) + "/v1/sync/ws";
  {
    const testsupport::NoNewThreads limit;
    ASSERT_TRUE(limit.ok());
    auto refused = Conn::Dial(base::Cancel(), url, {});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(base::Is(refused.error(), kTransport)) << refused.error().message;
    EXPECT_EQ(refused.error().message,
              "websocket: dial 127.0.0.1: Resource temporarily unavailable");
  }
  ExpectRoundTrip(*fake, 1, url);
}

TEST(Conn, GoesThroughAProxyWithCONNECT) {
  auto fake = fakeserver::StartForTest();
  Relay proxy({.target_port = fake->port(), .proxy = true});
  const std::string proxy_url = "http://user:p%40ss@127.0.0.1:" + std::to_string(proxy.port());
  // The proxy, not the client, resolves the name.
  ExpectRoundTrip(*fake, 1, "ws://kavro.invalid:8080/v1/sync/ws",
                  {.getenv = EnvOf({{"HTTP_PROXY", proxy_url}})});
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_EQ(proxy.Requests()[0],
            "CONNECT kavro.invalid:8080 auth=Basic " +
                base::base64::Encode("user:p@ss", base::base64::Alphabet::kStandard, true));
  // NO_PROXY and loopback hosts go direct.
  auto direct = Conn::Dial(base::Cancel(), "ws://kavro.invalid:8080/v1/sync/ws",
                           {.getenv = EnvOf({{"HTTP_PROXY", proxy_url}, {"NO_PROXY", "invalid"}})});
  ASSERT_FALSE(direct);
  EXPECT_TRUE(base::Is(direct.error(), kTransport));
  ExpectRoundTrip(*fake, 2, "ws://" + fake->URL().substr(7) + "/v1/sync/ws",
                  {.getenv = EnvOf({{"HTTP_PROXY", proxy_url}})});
  EXPECT_EQ(proxy.Requests().size(), 1u);

  Relay refusing({.target_port = fake->port(), .proxy = true, .proxy_status = 407});
  auto refused = Conn::Dial(
      base::Cancel(), "ws://kavro.invalid/v1/sync/ws",
      {.getenv = EnvOf({{"HTTP_PROXY", "127.0.0.1:" + std::to_string(refusing.port())}})});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), kTransport));
  EXPECT_NE(refused.error().message.find("HTTP 407"), std::string::npos) << refused.error().message;
}

// The folder of the certificate that the re-run test trusts.
constexpr const char* kTrustedCertDir = "KAVRO_TEST_TRUSTED_CERT_DIR";

TEST(Conn, ChecksTheServersCertificateAndName) {
  const char* trusted = std::getenv(kTrustedCertDir);
  std::optional<Certificate> made;
  if (trusted == nullptr) made.emplace();
  const std::string dir = trusted != nullptr ? std::string(trusted) : made->dir.path();
  auto fake = fakeserver::StartForTest();
  Relay tls({.target_port = fake->port(),
             .cert_file = base::path::Join(dir, "cert.pem"),
             .key_file = base::path::Join(dir, "key.pem")});
  const std::string port = std::to_string(tls.port());
  if (trusted == nullptr) {
    // Not trusted by the system's store.
    auto untrusted = Conn::Dial(base::Cancel(), "wss://localhost:" + port + "/v1/sync/ws", {});
    ASSERT_FALSE(untrusted);
    EXPECT_TRUE(base::Is(untrusted.error(), kTransport)) << untrusted.error().message;
    EXPECT_TRUE(untrusted.error().message.starts_with("websocket: tls: "))
        << untrusted.error().message;
    EXPECT_EQ(tls.TLSConnections(), 0);
    // The same test in a process that trusts the certificate.
    auto child = testsupport::RerunCurrentTest(
        {"SSL_CERT_FILE=" + made->cert, std::string(kTrustedCertDir) + "=" + dir});
    ASSERT_TRUE(child) << child.error().message;
    EXPECT_EQ(child->exit_code, 0) << child->out << child->err;
    return;
  }
  ExpectRoundTrip(*fake, 1, "wss://localhost:" + port + "/v1/sync/ws");
  // The closing handshake, too, goes through the TLS layer.
  EXPECT_EQ(fake->push().WaitForWebSocketCloses(1, seconds(30)), std::vector<int>{1000});
  EXPECT_EQ(tls.ServerNames(), std::vector<std::string>{"localhost"});
  // The certificate names no address: the address is refused, and no name is sent for it.
  auto by_address = Conn::Dial(base::Cancel(), "wss://127.0.0.1:" + port + "/v1/sync/ws", {});
  ASSERT_FALSE(by_address);
  EXPECT_TRUE(base::Is(by_address.error(), kTransport)) << by_address.error().message;
  EXPECT_EQ(tls.ServerNames(), (std::vector<std::string>{"localhost", ""}));
  EXPECT_EQ(tls.TLSConnections(), 1);

  // Through a proxy: the tunnel reaches the TLS end, which sees and checks the name.
  Relay proxy({.target_port = tls.port(), .proxy = true});
  ExpectRoundTrip(
      *fake, 2, "wss://kavro.test/v1/sync/ws",
      {.getenv = EnvOf({{"HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(proxy.port())}})});
  EXPECT_EQ(proxy.Requests(), std::vector<std::string>{"CONNECT kavro.test:443 auth="});
  EXPECT_EQ(tls.ServerNames(), (std::vector<std::string>{"localhost", "", "kavro.test"}));
}

}  // namespace
}  // namespace kavro::websocket
