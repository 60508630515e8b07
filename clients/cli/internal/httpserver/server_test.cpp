/*
 * Runs the server and the router over real loopback and Unix sockets and checks what a client
 * sees, down to when a connection closes. Each test starts at least one server of its own.
 * Handlers run on the server's threads, so what they share with the test is atomic, guarded by a
 * mutex or read after Stop has joined them, and it is declared before the server so that it
 * outlives it. The httpc client serves for whole exchanges; raw sockets and HTTPConn serve where
 * the exact bytes or the closing matter. Long deadlines turn a hang into a failure.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/process.h"
#include "httpc/httpc.h"
#include "httpserver/httpserver.h"
#include "httpserver/router.h"
#include "testsupport/httpconn.h"
#include "testsupport/tempdir.h"

namespace kavro::httpserver {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A server on a free loopback port with the given handler.
std::unique_ptr<Server> StartLoopback(Handler handler, Options options = {}) {
  // Port 0 lets the kernel choose a free port; Listener::TCP reads the choice back, so address()
  // and port() name the real one.
  auto listener = Listener::TCP("127.0.0.1", 0);
  EXPECT_TRUE(listener) << listener.error().message;
  // The options are copied, so a caller keeps its own and can still stop the parent token in them.
  auto server = Server::Start(std::move(*listener), std::move(handler), options);
  EXPECT_TRUE(server) << server.error().message;
  return std::move(*server);
}

struct Answer {
  // Stays 0 when the request got no response at all, which no expected status equals.
  int status = 0;
  std::string allow;
  std::string body;
};

Answer Fetch(const httpc::Client& client, const std::string& method, const std::string& url,
             std::optional<std::string> body = std::nullopt) {
  httpc::Request req;
  req.method = method;
  req.url = url;
  req.body = std::move(body);
  req.timeout = seconds(30);
  auto res = client.Do(base::Cancel(), req);
  EXPECT_TRUE(res) << res.error().message;
  if (!res) return {};
  auto text = res->ReadAll(1 << 20);
  EXPECT_TRUE(text) << text.error().message;
  return {res->status(), res->headers().Get("Allow"), text.value_or("")};
}

// Answers with the handler's name and the path values it saw.
Handler Named(std::string name) {
  // Captured by copy: the handler lives on in the router after this call has returned.
  return [name](Request& r, ResponseWriter& w) {
    std::string text = name;
    for (const char* key : {"id", "rest"}) {
      // PathValue gives "" for a name the route does not have, so only the values of the chosen
      // route show up in the text.
      if (!r.PathValue(key).empty()) text += " " + std::string(key) + "=" + r.PathValue(key);
    }
    (void)w.Reply(200, text);
  };
}

TEST(Router, ChoosesTheMostLiteralRouteAndAnswers404And405) {
  Router router;
  router.Handle("GET /v1/issues", Named("issues"));
  router.Handle("GET /v1/issues/{id}", Named("issue"));
  router.Handle("POST /v1/issues/{id}", Named("post-issue"));
  // Added after "{id}", which also takes "/v1/issues/mine": a router that stopped at the first
  // match would answer "issue id=mine" here.
  router.Handle("GET /v1/issues/mine", Named("mine"));
  router.Handle("DELETE /v1/queue/{id}", Named("discard"));
  router.Handle("/v1/server/", Named("proxy"));
  router.Handle("GET /v1/server/me", Named("server-me"));
  router.Handle("GET /files/{rest...}", Named("files"));
  // The handler holds a pointer to the router. The router is declared first and so destroyed last,
  // after the server has joined its threads.
  auto server = StartLoopback(router.AsHandler());
  const std::string base = "http://" + server->address();
  httpc::Client client;

  // The less obvious rows: "a%2Fb" is split before it is unescaped, so "{id}" takes it whole. PUT
  // fits the path of two routes but neither method, hence 405 with both in sorted order.
  // "/v1/server" lacks the slash that the subtree route asks for. POST to "/v1/server/me" fails
  // the method of the literal route and falls through to the proxy route, which takes every
  // method, so it is no 405.
  struct Case {
    std::string method, path;
    int status;
    std::string body, allow;
  } cases[] = {
      {"GET", "/v1/issues", 200, "issues", ""},
      {"GET", "/v1/issues/KAV-7", 200, "issue id=KAV-7", ""},
      {"GET", "/v1/issues/a%2Fb", 200, "issue id=a/b", ""},
      {"GET", "/v1/issues/mine", 200, "mine", ""},
      {"POST", "/v1/issues/9", 200, "post-issue id=9", ""},
      {"PUT", "/v1/issues/9", 405, "Method Not Allowed\n", "GET, POST"},
      {"GET", "/v1/queue/c1", 405, "Method Not Allowed\n", "DELETE"},
      {"GET", "/v1/issues/9/extra", 404, "404 page not found\n", ""},
      {"GET", "/v1/issues/", 404, "404 page not found\n", ""},
      {"GET", "/v1/nothing", 404, "404 page not found\n", ""},
      {"PATCH", "/v1/server/a/b?x=1", 200, "proxy", ""},
      {"GET", "/v1/server/", 200, "proxy", ""},
      {"GET", "/v1/server", 404, "404 page not found\n", ""},
      {"GET", "/v1/server/me", 200, "server-me", ""},
      {"POST", "/v1/server/me", 200, "proxy", ""},
      {"GET", "/files/a/b/c.txt", 200, "files rest=a/b/c.txt", ""},
  };
  for (const Case& c : cases) {
    Answer a = Fetch(client, c.method, base + c.path);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(a.body, c.body) << c.method << " " << c.path;
    EXPECT_EQ(a.allow, c.allow) << c.method << " " << c.path;
  }
}

TEST(Server, KeepsConnectionsAliveAndReadsBodiesThroughTheHandlersLimit) {
  // Written on the connection's thread and read here, hence atomic. The server numbers each
  // connection it admits, so equal values mean the same connection.
  std::atomic<uint64_t> last_connection{0};
  auto server = StartLoopback([&](Request& r, ResponseWriter& w) {
    last_connection = r.connection();
    // The limit itself still passes: "0123456789" is 10 bytes and is echoed, while the extra "x"
    // makes 11 and gives kBodyTooLarge.
    auto body = r.ReadBody(10);
    if (!body) {
      EXPECT_TRUE(base::Is(body.error(), kBodyTooLarge)) << body.error().message;
      (void)w.Reply(413, body.error().message);
      return;
    }
    (void)w.Reply(200, "got " + *body + " q=" + r.Query().Get("q"));
  });
  const std::string url = "http://" + server->address() + "/echo?q=a+b";
  httpc::Client client;

  Answer first = Fetch(client, "POST", url, "0123456789");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "got 0123456789 q=a b");
  const uint64_t connection = last_connection;

  Answer again = Fetch(client, "GET", url);
  // A request without a body reads as an empty string, not an error, which leaves two blanks
  // between "got" and "q=".
  EXPECT_EQ(again.body, "got  q=a b");
  EXPECT_EQ(last_connection, connection) << "keep-alive: the same connection serves both";

  Answer big = Fetch(client, "POST", url, "0123456789x");
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, "http: request body too large");
  // The unread rest of a refused body leaves the connection unusable: the next request gets a
  // new one and is still answered.
  Answer after = Fetch(client, "POST", url, "ok");
  EXPECT_EQ(after.body, "got ok q=a b");
  EXPECT_NE(last_connection, connection);
}

TEST(Server, FlushesEveryWriteOfAStreamedAnswer) {
  std::mutex mu;
  std::condition_variable cv;
  bool first_read = false;
  auto server = StartLoopback([&](Request& r, ResponseWriter& w) {
    w.headers().Set("Content-Type", "text/event-stream");
    // A failed ASSERT in here returns from the handler only, not from the test.
    ASSERT_TRUE(w.Write("first\n"));
    // The second part goes out only after the client has read the first, which it can only do
    // when the first was sent on its own.
    std::unique_lock<std::mutex> lock(mu);
    // The predicate is checked before sleeping, so a client that was faster than this line is not
    // missed. Were the first part held back, the client could not raise the flag and this wait
    // would run its full 30 seconds.
    cv.wait_for(lock, seconds(30), [&] { return first_read; });
    ASSERT_TRUE(w.Write("second\n"));
  });
  httpc::Client client;
  httpc::Request req;
  req.url = "http://" + server->address() + "/stream";
  auto res = client.Do(base::Cancel(), req);
  ASSERT_TRUE(res) << res.error().message;
  // The handler gives no length and writes in parts, so the end of the body has to be marked by
  // chunks.
  EXPECT_EQ(res->headers().Get("Transfer-Encoding"), "chunked");
  char buf[64];
  auto n = res->Read(buf, sizeof buf);
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(std::string(buf, *n), "first\n");
  {
    // Set under the mutex, so the handler cannot check the flag, find it false and then miss the
    // wake-up that follows.
    std::lock_guard<std::mutex> lock(mu);
    first_read = true;
  }
  cv.notify_all();
  auto rest = res->ReadAll(1024);
  ASSERT_TRUE(rest) << rest.error().message;
  EXPECT_EQ(*rest, "second\n");
}

// Connects a raw socket to a loopback port.
base::UniqueFd Connect(uint16_t port) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

// Reads what the server sends until it closes the connection, giving up after a long wait.
std::string ReadUntilClosed(int fd) {
  std::string out;
  char buf[4096];
  const auto until = base::Clock::now() + seconds(30);
  while (base::Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    // Waits in slices of a second so that the deadline is looked at again even when nothing
    // arrives.
    if (::poll(&p, 1, 1000) <= 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // The end of the stream and a read error, such as a reset, both count as closed.
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
  // The mark makes a comparison with "" fail, so a connection left open is not taken for one
  // closed without an answer.
  return out + "<still open>";
}

TEST(Server, RefusesSlowAndBadHeaders) {
  Options options;
  // Long enough that the cases which send at once are read in time on a loaded machine.
  options.header_timeout = milliseconds(1000);
  // Small enough that the 2000 bytes of the "header too long" case go over it.
  options.header_limit = 1024;
  auto server =
      StartLoopback([](Request&, ResponseWriter& w) { (void)w.Reply(200, "ok"); }, options);
  // The first two cases never send the blank line that ends a header, so they run into the
  // one-second timeout and are closed in silence. The other two are refused on what they sent and
  // get a status first.
  struct Case {
    std::string name;
    std::string sent;
    std::string answer_prefix;  // empty: closed without an answer
  } cases[] = {
      {"nothing sent", "", ""},
      {"header never ends", "GET / HTTP/1.1\r\nHost: x\r\n", ""},
      {"header too long", "GET / HTTP/1.1\r\nX-Big: " + std::string(2000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431"},
      {"not HTTP", "HELLO THERE\r\n\r\n", "HTTP/1.1 400"},
  };
  for (const Case& c : cases) {
    base::UniqueFd fd = Connect(server->port());
    ASSERT_TRUE(base::WriteAll(fd.get(), c.sent));
    const std::string got = ReadUntilClosed(fd.get());
    if (c.answer_prefix.empty()) {
      EXPECT_EQ(got, "") << c.name;
    } else {
      EXPECT_TRUE(got.starts_with(c.answer_prefix)) << c.name << ": " << got;
    }
  }
}

// The parser holds a field of at most 64 KiB whatever the header limit, and throws on a longer
// one: that must be a 431 for this connection, not the end of the process.
TEST(Server, AFieldTooLongForTheParserIsRefusedAndTheServerGoesOn) {
  // Declared before the server, so the directory goes only after the server that listens in it.
  testsupport::TempDir tmp;
  const std::string path = tmp.Join("big.sock");
  auto listener = Listener::Unix(path);
  ASSERT_TRUE(listener) << listener.error().message;
  Options options;
  // At 1 MiB this limit is far above the fields sent below, so the refusal has to come from the
  // parser's own limit.
  options.header_limit = 1 << 20;
  auto server = Server::Start(
      std::move(*listener),
      [](Request& r, ResponseWriter& w) {
        auto body = r.ReadBody(1 << 20);
        // A failed read is left unanswered here, so the 400 expected for the long trailer is the
        // server's own.
        if (body) (void)w.Reply(200, "got " + *body);
      },
      options);
  ASSERT_TRUE(server) << server.error().message;
  const std::string big(65534, 'a');
  // A long field in the header is found before any handler runs and gives 431. The trailer comes
  // after the body's last chunk, when the header has long been accepted and the handler is reading
  // the body, so there it is a broken body and gives 400.
  struct Case {
    std::string name;
    std::string sent;
    int status;
  } cases[] = {
      {"long value", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n", 431},
      {"long name", "GET / HTTP/1.1\r\nHost: x\r\n" + big + ": 1\r\n\r\n", 431},
      {"long trailer",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nb\r\n0\r\nX-Big: " +
           big + "\r\n\r\n",
       400},
  };
  for (const Case& c : cases) {
    auto conn = testsupport::HTTPConn::DialUnix(path);
    ASSERT_TRUE(conn) << conn.error().message;
    ASSERT_TRUE(conn->Send(c.sent)) << c.name;
    auto answer = conn->Read();
    ASSERT_TRUE(answer) << c.name << ": " << answer.error().message;
    EXPECT_EQ(answer->status, c.status) << c.name;
    EXPECT_TRUE(conn->WaitClosed()) << c.name;
  }
  // A new connection, as each case above ended with its own closed: the server itself must still
  // be serving.
  auto conn = testsupport::HTTPConn::DialUnix(path);
  ASSERT_TRUE(conn) << conn.error().message;
  ASSERT_TRUE(conn->Send(testsupport::HTTPRequestText("POST", "/", {}, "after")));
  auto answer = conn->Read();
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->body, "got after");
}

// A handler's exception is the 500 of its request and a line of the server's log; one that is not
// a std::exception ends its connection and is logged by the connection thread's owner.
TEST(Server, AHandlersExceptionIsLoggedAndServingGoesOn) {
  // The log function refers to both the mutex and the lines and is called from the server's
  // threads, so they have to outlive the server.
  std::mutex mu;
  std::vector<std::string> lines;
  Options options;
  options.log = [&](std::string_view line) {
    std::lock_guard<std::mutex> lock(mu);
    lines.emplace_back(line);
  };
  auto server = StartLoopback(
      [](Request& r, ResponseWriter& w) {
        if (r.path() == "/std") throw std::runtime_error("no such row");
        // An int is not a std::exception, so a handler for that type does not catch it and it ends
        // the connection's thread function.
        if (r.path() == "/other") throw 42;
        (void)w.Reply(200, "ok");
      },
      options);
  struct Case {
    std::string path;
    int status;  // 0: closed without an answer
    std::string line;
  } cases[] = {
      {"/std", 500, "http: GET /std: no such row"},
      {"/other", 0, "thread http-conn: unknown exception"},
  };
  for (const Case& c : cases) {
    auto conn = testsupport::HTTPConn::DialTCP(server->port());
    ASSERT_TRUE(conn) << conn.error().message;
    ASSERT_TRUE(conn->Send(testsupport::HTTPRequestText("GET", c.path)));
    if (c.status == 0) {
      EXPECT_TRUE(conn->WaitClosed()) << c.path;
    } else {
      auto answer = conn->Read();
      ASSERT_TRUE(answer) << c.path << ": " << answer.error().message;
      EXPECT_EQ(answer->status, c.status) << c.path;
    }
  }
  auto conn = testsupport::HTTPConn::DialTCP(server->port());
  ASSERT_TRUE(conn) << conn.error().message;
  ASSERT_TRUE(conn->Send(testsupport::HTTPRequestText("GET", "/")));
  auto answer = conn->Read();
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->body, "ok");
  // Stop joins the connection threads, so their lines are in and can be read below without the
  // mutex.
  server->Stop();
  // The whole list is compared, so a line for the last, ordinary request would fail the test too.
  EXPECT_EQ(lines, (std::vector<std::string>{cases[0].line, cases[1].line}));
}

// Holds connections that the server serves, each after one answered request.
std::vector<testsupport::HTTPConn> OpenServed(const std::string& path, int n) {
  std::vector<testsupport::HTTPConn> open;
  for (int i = 0; i < n; ++i) {
    auto conn = testsupport::HTTPConn::DialUnix(path);
    EXPECT_TRUE(conn) << conn.error().message;
    // The caller checks how many connections it got, so stopping short here does not pass
    // unnoticed.
    if (!conn) break;
    EXPECT_TRUE(conn->Send(testsupport::HTTPRequestText("GET", "/")));
    // Connecting alone proves little, since the kernel completes it before the server accepts. An
    // answer shows that the connection has its thread and counts towards the cap.
    auto answer = conn->Read();
    EXPECT_TRUE(answer && answer->status == 200) << i;
    open.push_back(std::move(*conn));
  }
  return open;
}

// One request on a new connection: its status, 0 when none came.
int StatusOfNewConnection(const std::string& path) {
  auto conn = testsupport::HTTPConn::DialUnix(path);
  if (!conn) return 0;
  (void)conn->Send(testsupport::HTTPRequestText("GET", "/"));
  // Read whatever became of the send: a refused connection may have its answer waiting although
  // the request was not taken.
  auto answer = conn->Read();
  return answer ? answer->status : 0;
}

TEST(Server, AConnectionOverTheCapIsAnswered503UntilAServedOneEnds) {
  testsupport::TempDir tmp;
  const std::string path = tmp.Join("cap.sock");
  auto listener = Listener::Unix(path);
  ASSERT_TRUE(listener) << listener.error().message;
  Options options;
  // Two served connections fill the cap: Admit refuses the next one because serving, at 2, is no
  // longer below max_connections.
  options.max_connections = 2;
  auto server = Server::Start(
      std::move(*listener), [](Request&, ResponseWriter& w) { (void)w.Reply(200, "ok"); }, options);
  ASSERT_TRUE(server) << server.error().message;
  std::vector<testsupport::HTTPConn> open = OpenServed(path, 2);
  ASSERT_EQ(open.size(), 2u);

  auto over = testsupport::HTTPConn::DialUnix(path);
  ASSERT_TRUE(over) << over.error().message;
  (void)over->Send(testsupport::HTTPRequestText("GET", "/"));
  auto answer = over->Read();
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, 503);
  // The refusal announces the close, so a client does not try to use the connection again.
  EXPECT_EQ(answer->headers.Get("Connection"), "close");
  EXPECT_TRUE(over->WaitClosed());

  // A served connection that ends makes room; its thread notices the end a moment later.
  open.front().Close();
  // The server's count falls only when the thread of the closed connection finishes, so the first
  // tries may still get 503. The loop repeats until one is served; the deadline keeps it from
  // going on for ever.
  int status = 0;
  const auto until = base::Clock::now() + seconds(30);
  while (status != 200 && base::Clock::now() < until) status = StatusOfNewConnection(path);
  EXPECT_EQ(status, 200);
}

TEST(Server, APeerNotAdmittedGetsTheRefusalAndNoHandlerRuns) {
  testsupport::TempDir tmp;
  const std::string path = tmp.Join("admit.sock");
  auto listener = Listener::Unix(path);
  ASSERT_TRUE(listener) << listener.error().message;
  std::atomic<int> handled{0};
  std::optional<base::PeerCred> seen;
  Options options;
  options.admit = [&seen](const std::optional<base::PeerCred>& peer) {
    // Runs on the accepting thread, before a connection thread is made, and writes seen without a
    // lock.
    seen = peer;
    return false;
  };
  // Has to be set before Start, which turns the refusal into the bytes sent to every peer turned
  // away.
  options.refusal = {.status = 401, .body = "not you\n"};
  auto server = Server::Start(
      std::move(*listener),
      [&handled](Request&, ResponseWriter& w) {
        ++handled;
        (void)w.Reply(200, "ok");
      },
      options);
  ASSERT_TRUE(server) << server.error().message;
  auto conn = testsupport::HTTPConn::DialUnix(path);
  ASSERT_TRUE(conn) << conn.error().message;
  (void)conn->Send(testsupport::HTTPRequestText("GET", "/"));
  auto answer = conn->Read();
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, 401);
  EXPECT_EQ(answer->body, "not you\n");
  EXPECT_TRUE(conn->WaitClosed());
  (*server)->Stop();
  EXPECT_EQ(handled.load(), 0);
  // Stop has joined the accepting thread, so its write to seen came before this read.
  ASSERT_TRUE(seen.has_value());
  // Both ends of the socket are in this process, so the peer's user is our own.
  EXPECT_EQ(seen->uid, ::getuid());
}

TEST(Server, StopEndsStreamingHandlersAndJoinsTheirThreads) {
  std::atomic<int> running{0};
  std::atomic<int> saw_cancel{0};
  auto server = StartLoopback([&](Request& r, ResponseWriter& w) {
    // Counted before the header goes out: once the client has all three responses, running must be
    // 3 without any further wait.
    ++running;
    (void)w.WriteHeader(200);
    // The sleep ends early when the token does; otherwise Stop would wait an hour to join the
    // thread.
    r.cancel().SleepFor(std::chrono::hours(1));
    saw_cancel += r.cancel().Done();
    --running;
  });
  httpc::Client client;
  // Kept until the end of the test, since dropping a response could hang up and end the handler's
  // token before Stop does.
  std::vector<httpc::Response> open;
  for (int i = 0; i < 3; ++i) {
    httpc::Request req;
    req.url = "http://" + server->address() + "/wait";
    auto res = client.Do(base::Cancel(), req);
    ASSERT_TRUE(res) << res.error().message;
    open.push_back(std::move(*res));
  }
  EXPECT_EQ(running.load(), 3);
  server->Stop();
  EXPECT_EQ(running.load(), 0) << "Stop returned before the handlers ended";
  EXPECT_EQ(saw_cancel.load(), 3);
  char buf[16];
  auto n = open[0].Read(buf, sizeof buf);
  // Without the last chunk the client must see an error here, not an ordinary end of the body.
  EXPECT_FALSE(n) << "a stopped stream ends without its last chunk";
}

TEST(Server, ServesAUnixSocket) {
  testsupport::TempDir tmp;
  const std::string path = tmp.Join("app.sock");
  auto listener = Listener::Unix(path);
  ASSERT_TRUE(listener) << listener.error().message;
  EXPECT_EQ(listener->address(), path);
  auto server = Server::Start(std::move(*listener), [](Request& r, ResponseWriter& w) {
    w.headers().Set("Content-Type", "application/json");
    (void)w.Reply(201, "{\"path\":\"" + r.path() + "\"}\n");
  });
  ASSERT_TRUE(server) << server.error().message;
  // An independent client checks the bytes on the wire. The socket path decides where curl
  // connects; the host in the URL only fills the Host header.
  base::Command curl{{"curl", "-sS", "-i", "--unix-socket", path, "http://localhost/v1/status"},
                     base::CurrentEnvironment(),
                     ""};
  auto run = base::RunCommand(curl, {.timeout = seconds(30)});
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(run->exit_code, 0) << run->err;
  EXPECT_TRUE(run->out.starts_with("HTTP/1.1 201 Created\r\n")) << run->out;
  // The body is {"path":"/v1/status"} and a line feed: 8 bytes up to the colon, 12 for the quoted
  // path, then the brace and the line feed, 22 in all.
  EXPECT_NE(run->out.find("Content-Length: 22\r\n"), std::string::npos) << run->out;
  EXPECT_TRUE(run->out.ends_with("\r\n\r\n{\"path\":\"/v1/status\"}\n")) << run->out;
}

// A flag that one thread raises and another waits for, with a generous deadline.
class Latch {
 public:
  void Open() {
    {
      // Under the mutex, so a waiter that has just found the flag down is already asleep when the
      // notification comes.
      std::lock_guard<std::mutex> lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  bool Wait(std::chrono::milliseconds timeout = seconds(30)) {
    std::unique_lock<std::mutex> lock(mu_);
    // The flag is looked at first, so an Open that came before Wait is not lost. False means that
    // the time ran out with the flag still down.
    return cv_.wait_for(lock, timeout, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Nothing lowers it again: one Open lets every later Wait through, so each case needs new
  // latches.
  bool open_ = false;
};

TEST(Server, ARequestsTokenEndsWhenThePeerHangsUpOrTheParentTokenEnds) {
  struct Case {
    std::string name;
    bool hang_up;  // else the parent token ends
  } cases[] = {{"peer hangs up", true}, {"parent ends", false}};
  for (const Case& c : cases) {
    Options options;
    options.parent = base::Cancel();
    // Made anew for each case and before the server, whose handler refers to them until its thread
    // is joined.
    Latch started, ended;
    auto server = StartLoopback(
        [&](Request& r, ResponseWriter& w) {
          started.Open();
          r.cancel().SleepFor(std::chrono::hours(1));
          // Asked again because SleepFor also returns when its time is up; only a token that has
          // ended may raise the latch.
          if (r.cancel().Done()) ended.Open();
          (void)w.Reply(200, "late");
        },
        options);
    auto conn = testsupport::HTTPConn::DialTCP(server->port());
    ASSERT_TRUE(conn) << conn.error().message;
    ASSERT_TRUE(conn->Send(testsupport::HTTPRequestText("GET", "/wait")));
    // The handler must be running before the token is ended, or the case would test a connection
    // that has no request yet.
    ASSERT_TRUE(started.Wait()) << c.name;
    if (c.hang_up) {
      // Closing makes the server's socket report EPOLLRDHUP, on which the hang-up watch stops the
      // token of this request.
      conn->Close();
    } else {
      // The server was given a copy of these options and made its root token a child of this
      // parent. Stopping it here therefore has to reach the request through that copy.
      options.parent.Stop();
    }
    EXPECT_TRUE(ended.Wait()) << c.name << ": the handler's token did not end";
  }
}

TEST(Server, ShutdownFinishesRequestsInFlightAndClosesIdleConnectionsAtOnce) {
  Latch slow_started, release;
  auto server = StartLoopback([&](Request& r, ResponseWriter& w) {
    if (r.path() == "/slow") {
      slow_started.Open();
      release.Wait();  // ignores the token: only the grace period bounds it
    }
    (void)w.Reply(200, "done " + r.path());
  });
  const uint16_t port = server->port();
  auto idle = testsupport::HTTPConn::DialTCP(port);
  ASSERT_TRUE(idle) << idle.error().message;
  ASSERT_TRUE(idle->Send(testsupport::HTTPRequestText("GET", "/fast")));
  // Once its answer is read, this connection has no request in flight and only waits for a next
  // one: the idle case that Shutdown closes at once.
  auto first = idle->Read();
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->body, "done /fast");
  auto busy = testsupport::HTTPConn::DialTCP(port);
  ASSERT_TRUE(busy) << busy.error().message;
  ASSERT_TRUE(busy->Send(testsupport::HTTPRequestText("GET", "/slow")));
  // Without this wait the shutdown could begin before the request was read, and the connection
  // would then count as idle.
  ASSERT_TRUE(slow_started.Wait());

  std::atomic<bool> returned{false};
  // Shutdown blocks until the slow request ends, and that request is released only further down,
  // so it needs a thread of its own.
  std::thread stopper([&] {
    server->Shutdown(seconds(60));
    returned = true;
  });
  EXPECT_TRUE(idle->WaitClosed()) << "an idle connection stays open during the shutdown";
  // New connections are refused once the listener is closed, while the slow request still runs.
  bool refused = false;
  for (auto until = base::Clock::now() + seconds(30); !refused && base::Clock::now() < until;) {
    // A dial can still succeed for a moment, as the kernel takes connections until the listening
    // socket is closed, so one success proves nothing and the loop tries again.
    refused = !testsupport::HTTPConn::DialTCP(port).has_value();
    if (!refused) std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_TRUE(refused) << "the listener still takes connections";
  // Checked before release is opened, so the slow handler is certainly still waiting at this
  // point.
  EXPECT_FALSE(returned.load()) << "Shutdown did not wait for the request in flight";

  release.Open();
  auto slow = busy->Read();
  ASSERT_TRUE(slow) << slow.error().message;
  EXPECT_EQ(slow->body, "done /slow");
  // The answer must arrive whole, unlike that of a stream broken off at the end of the grace
  // period.
  EXPECT_TRUE(slow->complete);
  EXPECT_TRUE(busy->WaitClosed()) << "a drained connection is closed after its answer";
  stopper.join();
  EXPECT_TRUE(returned.load());
}

TEST(Server, ShutdownBreaksOffWhatOutlastsTheGracePeriod) {
  std::atomic<bool> saw_cancel{false};
  Latch started;
  auto server = StartLoopback([&](Request& r, ResponseWriter& w) {
    (void)w.WriteHeader(200);
    // Raised after the header is sent, so the client has a status to read even though the body is
    // broken off.
    started.Open();
    r.cancel().SleepFor(std::chrono::hours(1));
    saw_cancel = r.cancel().Done();
  });
  auto conn = testsupport::HTTPConn::DialTCP(server->port());
  ASSERT_TRUE(conn) << conn.error().message;
  ASSERT_TRUE(conn->Send(testsupport::HTTPRequestText("GET", "/stream")));
  ASSERT_TRUE(started.Wait());
  // The handler would sleep for an hour, so the 200 ms run out; Shutdown then goes on to Stop,
  // which ends the token and joins the thread.
  server->Shutdown(milliseconds(200));
  EXPECT_TRUE(saw_cancel.load()) << "Shutdown returned before the handler was ended and joined";
  auto answer = conn->Read();
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_FALSE(answer->complete) << "a broken-off stream must not look finished";
}

TEST(Server, ReadsABodyUpToTheHandlersLimitAndRefusesBrokenChunks) {
  std::atomic<int> answered{0};
  auto server = StartLoopback([&](Request& r, ResponseWriter& w) {
    auto body = r.ReadBodyUpTo(8);
    if (!body) {
      EXPECT_TRUE(base::Is(body.error(), kMalformedBody)) << body.error().message;
      // After a malformed body the handler's own answer must fail: the client gets the server's
      // 400 and never sees this 422.
      EXPECT_FALSE(w.Reply(422, "handler"));
      return;
    }
    ++answered;
    (void)w.Reply(200, "got " + body->data + (body->more ? " and more" : ""));
  });
  const std::string chunked = "POST /b HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  // With a limit of 8, "12345678" just fits, while "123456789abc" is cut after the 8 and reported
  // as longer. The limit counts across chunks: "hello " gives 6 bytes and "there!" adds 2, hence
  // "hello th". A connection stays open only when its body was read to the end; unread bytes would
  // otherwise be taken for the next request.
  struct Case {
    std::string name, sent;
    int status;
    std::string body;
    bool stays_open;
  } cases[] = {
      {"short", testsupport::HTTPRequestText("POST", "/b", {}, "12345"), 200, "got 12345", true},
      {"exactly the limit", testsupport::HTTPRequestText("POST", "/b", {}, "12345678"), 200,
       "got 12345678", true},
      {"longer", testsupport::HTTPRequestText("POST", "/b", {}, "123456789abc"), 200,
       "got 12345678 and more", false},
      {"chunked", chunked + "5\r\nhello\r\n0\r\n\r\n", 200, "got hello", true},
      {"chunked, longer", chunked + "6\r\nhello \r\n6\r\nthere!\r\n0\r\n\r\n", 200,
       "got hello th and more", false},
      {"bad chunk size", chunked + "zz\r\nhello\r\n0\r\n\r\n", 400, "400 Bad Request\n", false},
      {"chunk without its line end", chunked + "5\r\nhelloXX0\r\n\r\n", 400, "400 Bad Request\n",
       false},
  };
  for (const Case& c : cases) {
    auto conn = testsupport::HTTPConn::DialTCP(server->port());
    ASSERT_TRUE(conn) << conn.error().message;
    ASSERT_TRUE(conn->Send(c.sent));
    auto answer = conn->Read();
    ASSERT_TRUE(answer) << c.name << ": " << answer.error().message;
    EXPECT_EQ(answer->status, c.status) << c.name;
    EXPECT_EQ(answer->body, c.body) << c.name;
    if (c.stays_open) {
      // Staying open is not enough: the second request shows that the first body was consumed
      // exactly, with no byte left in front of this one.
      ASSERT_TRUE(conn->Send(testsupport::HTTPRequestText("POST", "/b", {}, "again")));
      auto again = conn->Read();
      ASSERT_TRUE(again) << c.name << ": " << again.error().message;
      EXPECT_EQ(again->body, "got again") << c.name;
    } else {
      EXPECT_TRUE(conn->WaitClosed()) << c.name << ": the connection stayed open";
    }
  }
}

// A body is cut only when its bytes stop coming: one that keeps coming, slowly, for longer than
// the stall limit in all is read whole, while another beside it that stopped halfway is cut and its
// connection closed.
TEST(Server, ABodyIsCutOnlyWhenItsBytesStopComing) {
  constexpr milliseconds kStall{2000};
  auto server = StartLoopback(
      [](Request& r, ResponseWriter& w) {
        auto body = r.ReadBody(1 << 20);
        if (!body) {
          (void)w.Reply(422, body.error().message);
          return;
        }
        (void)w.Reply(200, "got " + std::to_string(body->size()) + " bytes");
      },
      Options{.body_stall = kStall});
  // Sent one byte at a time by the steady connection; the stalled one announces the same length.
  constexpr size_t kPieces = 30;
  const std::string head =
      "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kPieces) + "\r\n\r\n";
  auto stalled = testsupport::HTTPConn::DialTCP(server->port());
  ASSERT_TRUE(stalled) << stalled.error().message;
  // Sends 15 of the 30 announced bytes and then nothing, so the server is left waiting for the
  // rest.
  ASSERT_TRUE(stalled->Send(head + std::string(kPieces / 2, 'x')));
  // Opened while the other one is stalled, so the test also shows that one stuck body does not
  // hold up another.
  auto steady = testsupport::HTTPConn::DialTCP(server->port());
  ASSERT_TRUE(steady) << steady.error().message;
  ASSERT_TRUE(steady->Send(head));
  // The pace of the sender, not a wait for the server: in all, the body takes longer than the
  // stall limit.
  const milliseconds gap = kStall * 3 / (2 * kPieces);
  // The gap comes to 2000 * 3 / 60 = 100 ms, so the 30 bytes take at least 3 seconds. That is over
  // the limit of 2 seconds in all, while each single wait stays far below it.
  for (size_t i = 0; i < kPieces; ++i) {
    std::this_thread::sleep_for(gap);
    ASSERT_TRUE(steady->Send("x"));
  }

  auto whole = steady->Read();
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body, "got 30 bytes");
  // Cut while the steady body was still being sent; the answer has been waiting in the socket
  // since.
  auto cut = stalled->Read();
  ASSERT_TRUE(cut) << cut.error().message;
  // Unlike a malformed body, a stalled one leaves the answer to the handler, so its 422 does reach
  // the client.
  EXPECT_EQ(cut->status, 422);
  EXPECT_EQ(cut->body, "read request body: Connection timed out");
  EXPECT_TRUE(stalled->WaitClosed());
}

TEST(Server, ReadsThePeerOfAUnixSocketOnly) {
  testsupport::TempDir tmp;
  const std::string path = tmp.Join("peer.sock");
  auto handler = [](Request& r, ResponseWriter& w) {
    const auto& peer = r.peer();
    (void)w.Reply(200, peer ? std::to_string(peer->pid) + " " + std::to_string(peer->uid)
                            : std::string("none"));
  };
  auto unix_listener = Listener::Unix(path);
  ASSERT_TRUE(unix_listener) << unix_listener.error().message;
  auto on_unix = Server::Start(std::move(*unix_listener), handler);
  ASSERT_TRUE(on_unix) << on_unix.error().message;
  auto on_tcp = StartLoopback(handler);

  struct Case {
    std::string name;
    // Dialled while the table is built, so both connections are open before the first is used.
    base::Result<testsupport::HTTPConn> conn;
    std::string want;
  } cases[] = {
      {"unix", testsupport::HTTPConn::DialUnix(path),
       std::to_string(::getpid()) + " " + std::to_string(::getuid())},
      {"tcp", testsupport::HTTPConn::DialTCP(on_tcp->port()), "none"},
  };
  for (Case& c : cases) {
    ASSERT_TRUE(c.conn) << c.conn.error().message;
    ASSERT_TRUE(c.conn->Send(testsupport::HTTPRequestText("GET", "/")));
    auto answer = c.conn->Read();
    ASSERT_TRUE(answer) << answer.error().message;
    // The unix case connects from this process and so sees its own pid and uid. The accepting
    // thread asks for credentials only on a Unix listener, so over TCP the peer stays empty and
    // the handler says "none".
    EXPECT_EQ(answer->body, c.want) << c.name;
  }
}

}  // namespace
}  // namespace kavro::httpserver
