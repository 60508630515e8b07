/*
 * Tests the HTTP client against servers started on the spot: a scripted fake server, bare
 * listeners and a TLS server run from the openssl command. A typical test scripts an answer, sends
 * a request through Client::Do and checks the Response or what the server logged. Where a second
 * thread stops, feeds or serves an exchange, it is joined before the assertions on the outcome.
 * The libcurl loading test reruns itself in a child process, and the last test feeds LineReader
 * from memory without a network.
 */
#include "httpc/httpc.h"

#include <dlfcn.h>
#include <gnu/libc-version.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <thread>
#include <vector>

#include "base/process.h"
#include "fakeserver/fakeserver.h"
#include "fakeserver/fakeserver_testutil.h"
#include "httpc/lines.h"
#include "httpserver/httpserver.h"
#include "testsupport/rerun.h"
#include "testsupport/tempdir.h"
#include "testsupport/wakeups.h"

namespace kavro::httpc {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The 30 seconds make a hung exchange fail its test instead of blocking the run; tests that need
// another limit overwrite it or build the Request themselves.
Request Get(const std::string& url) {
  Request r;
  r.url = url;
  r.timeout = seconds(30);
  return r;
}

fakeserver::Answer Text(int status, std::string body) {
  fakeserver::Answer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

TEST(Client, SendsHeadersAndBodyAndReusesItsConnection) {
  auto fake = fakeserver::StartForTest();
  fake->Script("POST /v1/sync/mutate", fakeserver::JSONAnswer(200, "{\"ok\":true}"));
  Client client;
  Request req = Get(fake->URL() + "/v1/sync/mutate?x=1");
  req.method = "POST";
  req.headers = {{"Authorization", "Bearer t1"}, {"Content-Type", "application/json"}};
  req.body = "{\"protocol\":1}";
  for (int i = 0; i < 2; ++i) {
    auto res = client.Do(base::Cancel(), req);
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->status(), 200);
    EXPECT_EQ(res->headers().Get("content-type"), "application/json");
    // Reading to the end matters here: ReadAll asks beyond the body's last byte, meets the end and
    // so returns the handle to the pool before the next round takes it.
    EXPECT_EQ(res->ReadAll(1024).value_or("?"), "{\"ok\":true}");
  }
  auto log = fake->RequestsTo("/v1/sync/mutate");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].connection, log[1].connection) << "the second request reuses the connection";
  EXPECT_EQ(log[0].raw_query, "x=1");
  EXPECT_EQ(log[0].body, "{\"protocol\":1}");
  EXPECT_EQ(log[0].headers.Get("Authorization"), "Bearer t1");
  EXPECT_EQ(log[0].headers.Get("User-Agent"), UserAgent());
  EXPECT_TRUE(UserAgent().starts_with("kavro/0.")) << UserAgent();
  EXPECT_FALSE(log[0].headers.Has("Expect"));
  EXPECT_NE(log[0].headers.Get("Accept-Encoding").find("gzip"), std::string::npos);
}

TEST(Client, AddsNoFormTypeToABodyWithoutOne) {
  // The PUT sends its body under a custom method, and the two POSTs tell an absent body from an
  // empty one. In these cases libcurl would add its form content type if Setup did not remove it.
  struct Case {
    std::string method;
    std::optional<std::string> body;
  } cases[] = {{"PUT", "raw bytes"}, {"POST", std::nullopt}, {"POST", ""}};
  for (const Case& c : cases) {
    auto fake = fakeserver::StartForTest();
    Client client;
    Request req = Get(fake->URL() + "/upload");
    req.method = c.method;
    req.body = c.body;
    auto res = client.Do(base::Cancel(), req);
    ASSERT_TRUE(res) << res.error().message;
    auto log = fake->RequestsTo("/upload");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, c.method);
    EXPECT_EQ(log[0].body, c.body.value_or(""));
    EXPECT_FALSE(log[0].headers.Has("Content-Type")) << c.method;
  }
}

TEST(Client, DecodesGzipAnswers) {
  auto fake = fakeserver::StartForTest();
  // This is 5012 bytes in clear: 9 before the spaces, 5000 spaces and 3 after. ReadAll's limit and
  // result refer to these decoded bytes, not to the compressed ones sent.
  const std::string text = "{\"rows\":[" + std::string(5000, ' ') + "]}\n";
  auto gz = base::RunCommand({{"gzip", "-c"}, base::CurrentEnvironment(), ""}, {.input = text});
  ASSERT_TRUE(gz && gz->exit_code == 0);
  fakeserver::Answer a = fakeserver::JSONAnswer(200, gz->out);
  a.headers.Set("Content-Encoding", "gzip");
  fake->Script("GET /v1/big", a);
  Client client;
  auto res = client.Do(base::Cancel(), Get(fake->URL() + "/v1/big"));
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->ReadAll(1 << 20).value_or("?"), text);
}

TEST(Client, ReturnsRedirectsWithoutFollowingThem) {
  auto fake = fakeserver::StartForTest();
  auto elsewhere = fakeserver::StartForTest();
  fakeserver::Answer moved = Text(302, "");
  moved.headers.Set("Location", elsewhere->URL() + "/v1/me");
  fake->Script("GET /v1/me", moved);
  Client client;
  Request req = Get(fake->URL() + "/v1/me");
  req.headers.Set("Authorization", "Bearer secret-token");
  auto res = client.Do(base::Cancel(), req);
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status(), 302);
  EXPECT_EQ(res->headers().Get("Location"), elsewhere->URL() + "/v1/me");
  EXPECT_TRUE(elsewhere->Requests().empty()) << "the bearer token went to another origin";
}

TEST(Client, TimeLimitEndsASlowExchange) {
  auto fake = fakeserver::StartForTest();
  fakeserver::Answer slow = Text(200, "late");
  slow.delay = seconds(60);
  fake->Script("GET /slow", slow);
  Client client({.timeout = milliseconds(300)});
  // Built without Get, whose own limit of 30 seconds would override the client's 300 ms that this
  // test is about.
  Request req;
  req.url = fake->URL() + "/slow";
  const auto start = base::Clock::now();
  auto res = client.Do(base::Cancel(), req);
  ASSERT_FALSE(res);
  // Wide enough for a loaded machine, yet half of the server's delay, so waiting for the late
  // answer would fail it.
  EXPECT_LT(base::Clock::now() - start, seconds(30));
  EXPECT_TRUE(base::Is(res.error(), kTransport)) << res.error().message;
  ASSERT_NE(TransportErrorOf(res.error()), nullptr);
  EXPECT_TRUE(TransportErrorOf(res.error())->timed_out);
  EXPECT_FALSE(TransportErrorOf(res.error())->not_sent);
  EXPECT_TRUE(res.error().message.starts_with("GET " + fake->URL() + "/slow: "))
      << res.error().message;
}

TEST(Client, ATimeOutTellsWhetherTheWholeRequestWentOut) {
  auto fake = fakeserver::StartForTest();
  fakeserver::Answer slow = Text(200, "late");
  slow.delay = seconds(60);
  fake->Script("POST /slow", slow);
  // Accepts no connection and so reads nothing: a large body cannot leave.
  auto deaf = httpserver::Listener::TCP("127.0.0.1", 0);
  ASSERT_TRUE(deaf) << deaf.error().message;
  // The kernel completes the connection although nobody accepts it, so both cases end by timeout
  // and not for lack of a connection. The 100 bytes go out whole; of 64 MiB (67,108,864 bytes) the
  // socket buffers take a part, and the upload count stays below the body's size.
  struct Case {
    std::string name;
    std::string url;
    size_t body_size;
    bool sent;
  } cases[] = {
      {"the server takes its time", fake->URL() + "/slow", 100, true},
      {"the server reads nothing", "http://127.0.0.1:" + std::to_string(deaf->port()) + "/x",
       size_t{64} << 20, false},
  };
  Client client({.timeout = milliseconds(500)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request req;
    req.method = "POST";
    req.url = c.url;
    req.body = std::string(c.body_size, 'x');
    auto res = client.Do(base::Cancel(), req);
    ASSERT_FALSE(res);
    const TransportError* t = TransportErrorOf(res.error());
    ASSERT_NE(t, nullptr) << res.error().message;
    EXPECT_TRUE(t->timed_out) << res.error().message;
    EXPECT_EQ(t->sent, c.sent);
  }
}

TEST(Client, TokenCancelsAWaitingRequestAndAStreamedRead) {
  auto fake = fakeserver::StartForTest();
  fakeserver::Answer slow = Text(200, "late");
  slow.delay = seconds(60);
  fake->Script("GET /slow", slow);
  Client client;

  base::Cancel cancel;
  std::thread stopper([&] {
    // Waits for the server to have the request, so that Stop hits Do while it waits for the
    // headers and not before it starts.
    fake->WaitForRequests("/slow", 1, seconds(30));
    cancel.Stop();
  });
  auto res = client.Do(cancel, Get(fake->URL() + "/slow"));
  // Joined ahead of the assertions: an ASSERT that fails returns from the test, and destroying a
  // joinable thread would end the process.
  stopper.join();
  ASSERT_FALSE(res);
  EXPECT_TRUE(base::Is(res.error(), base::kCanceled)) << res.error().message;

  base::Cancel stream_cancel;
  // Do returns with the stream's headers. The Read below then waits for an event that nobody
  // pushes, until the token stops it.
  auto stream = client.Do(stream_cancel, Get(fake->URL() + std::string(fakeserver::kEventsPath)));
  ASSERT_TRUE(stream) << stream.error().message;
  std::thread stream_stopper([&] {
    fake->push().WaitForEventStreams(1, seconds(30));
    stream_cancel.Stop();
  });
  char buf[16];
  auto n = stream->Read(buf, sizeof buf);
  stream_stopper.join();
  ASSERT_FALSE(n);
  EXPECT_TRUE(base::Is(n.error(), base::kCanceled)) << n.error().message;

  // The token's 200 ms pass long before the 30 seconds of Get, so the error is the token's
  // kDeadlineExceeded rather than a kTransport time-out.
  base::Cancel deadline = base::Cancel().WithTimeout(milliseconds(200));
  auto late = client.Do(deadline, Get(fake->URL() + "/slow"));
  ASSERT_FALSE(late);
  EXPECT_TRUE(base::Is(late.error(), base::kDeadlineExceeded)) << late.error().message;
}

TEST(Client, ReadsAStreamedBodyAsItArrives) {
  auto fake = fakeserver::StartForTest();
  Client client;
  Request req = Get(fake->URL() + std::string(fakeserver::kEventsPath));
  req.timeout = std::chrono::nanoseconds(0);  // a stream has no time limit
  auto res = client.Do(base::Cancel(), req);
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->headers().Get("Content-Type"), "text/event-stream");
  ASSERT_TRUE(fake->push().WaitForEventStreams(1, seconds(30)));
  LineReader lines([&](char* b, size_t n) { return res->Read(b, n); }, 1024);

  fake->push().Events(": keep-alive\r\n");
  auto first = lines.Next();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, ": keep-alive");
  // One event in two pushes, cut inside its data line: the reader must hold the first half back
  // until the rest arrives with its newline, and then return the line whole.
  fake->push().Events("event: hello\ndata: {\"sync_id\":");
  fake->push().Events("7}\n\n");
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) {
    auto line = lines.Next();
    ASSERT_TRUE(line && *line);
    got.push_back(**line);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"event: hello", "data: {\"sync_id\":7}", ""}));
}

// An event stream that is quiet between its events leaves the reading thread asleep until the
// next one comes, however long that takes.
TEST(Client, AQuietStreamedBodyWakesItsReaderOnlyWhenBytesCome) {
  auto fake = fakeserver::StartForTest();
  Client client;
  Request req = Get(fake->URL() + std::string(fakeserver::kEventsPath));
  req.timeout = std::chrono::nanoseconds(0);  // a stream has no time limit
  auto res = client.Do(base::Cancel(), req);
  ASSERT_TRUE(res) << res.error().message;
  ASSERT_TRUE(fake->push().WaitForEventStreams(1, seconds(30)));
  std::thread sender([&] {
    std::this_thread::sleep_for(seconds(5));
    fake->push().Events(": keep-alive\n");
  });
  // Counted around Read alone, so that opening the stream and joining the sender stay out of it.
  // With no time limit, read deadline or token deadline, the poll in Drive may sleep for up to an
  // hour.
  const int64_t before = testsupport::VoluntarySwitches();
  char buf[64];
  auto n = res->Read(buf, sizeof buf);
  const int64_t woke = testsupport::VoluntarySwitches() - before;
  sender.join();
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(std::string(buf, *n), ": keep-alive\n");
  // Once for the bytes, and a few times more at most for locks shared with a busy machine's
  // other threads; a wait of a second at a time would wake it once for each of the five.
  EXPECT_LE(woke, 3);
}

TEST(Client, BoundsWhatItReads) {
  auto fake = fakeserver::StartForTest();
  fake->Script("GET /big", Text(200, std::string(5000, 'x')));
  Client client;
  auto res = client.Do(base::Cancel(), Get(fake->URL() + "/big"));
  ASSERT_TRUE(res);
  // The limit is one byte under the body: ReadAll asks for 5000, gets them and fails, which closes
  // the answer.
  auto all = res->ReadAll(4999);
  ASSERT_FALSE(all);
  EXPECT_TRUE(base::Is(all.error(), kTooLarge)) << all.error().message;

  auto again = client.Do(base::Cancel(), Get(fake->URL() + "/big"));
  ASSERT_TRUE(again);
  // ReadUpTo leaves the other 4900 bytes in the transfer, and ReadAll applies its limit to what it
  // reads itself, so it returns 4900 against a limit of 5000.
  EXPECT_EQ(again->ReadUpTo(100).value_or("?"), std::string(100, 'x'));
  EXPECT_EQ(again->ReadAll(5000).value_or("?"), std::string(4900, 'x'));
}

TEST(Client, ReadingAClosedAnswerFails) {
  auto fake = fakeserver::StartForTest();
  fake->Script("GET /big", Text(200, std::string(300000, 'x')));
  Client client;
  // An unfinished stream and an unfinished whole answer, each closed after one read.
  for (const std::string& path : {std::string(fakeserver::kEventsPath), std::string("/big")}) {
    Request req = Get(fake->URL() + path);
    req.timeout = std::chrono::nanoseconds(0);
    auto res = client.Do(base::Cancel(), req);
    ASSERT_TRUE(res) << res.error().message;
    if (path == "/big") {
      // Takes ten of the 300000 bytes, so that Close meets a body whose rest may already be
      // buffered: Read has to fail rather than hand it out.
      auto some = res->ReadUpTo(10);
      ASSERT_TRUE(some);
      EXPECT_EQ(*some, std::string(10, 'x'));
    }
    res->Close();
    char buf[16];
    auto n = res->Read(buf, sizeof buf);
    ASSERT_FALSE(n) << path;
    EXPECT_NE(n.error().message.find("read of a closed answer"), std::string::npos)
        << n.error().message;
  }
}

TEST(Client, ReportsAConnectionThatNeverOpenedAsNotSent) {
  uint16_t port;
  {
    auto listener = httpserver::Listener::TCP("127.0.0.1", 0);
    ASSERT_TRUE(listener);
    port = listener->port();
  }  // closed again: nothing listens there now
  Client client;
  auto res = client.Do(base::Cancel(), Get("http://127.0.0.1:" + std::to_string(port) + "/v1/me"));
  ASSERT_FALSE(res);
  ASSERT_NE(TransportErrorOf(res.error()), nullptr) << res.error().message;
  // A refused connection gives CURLE_COULDNT_CONNECT, which sets not_sent, and that alone rules
  // out sent.
  EXPECT_TRUE(TransportErrorOf(res.error())->not_sent);
  EXPECT_FALSE(TransportErrorOf(res.error())->sent);

  // The list of allowed protocols in Setup makes libcurl refuse this URL instead of reading the
  // file.
  auto scheme = client.Do(base::Cancel(), Get("file:///etc/passwd"));
  ASSERT_FALSE(scheme);
  EXPECT_TRUE(base::Is(scheme.error(), kTransport)) << scheme.error().message;
}

TEST(Client, AnAnswerCutShortIsATransportFailure) {
  auto fake = fakeserver::StartForTest();
  fakeserver::Answer drop;
  drop.drop = true;
  fake->Script("GET /v1/me", drop);
  Client client;
  auto res = client.Do(base::Cancel(), Get(fake->URL() + "/v1/me"));
  // The status and headers do arrive, so Do succeeds; the break shows up in the body, and the
  // failure comes from ReadAll.
  ASSERT_TRUE(res) << res.error().message;
  auto body = res->ReadAll(1024);
  ASSERT_FALSE(body);
  EXPECT_TRUE(base::Is(body.error(), kTransport)) << body.error().message;
  EXPECT_FALSE(TransportErrorOf(body.error())->not_sent);
  EXPECT_EQ(fake->RequestsTo("/v1/me").size(), 1u) << "sent once, never again";
}

// A TLS server whose certificate no trusted authority signed: the client must refuse it.
TEST(Client, RefusesAnUntrustedCertificate) {
  testsupport::TempDir tmp;
  const std::string cert = tmp.Join("cert.pem"), key = tmp.Join("key.pem");
  // Self-signed, but valid for the address through its subjectAltName, so that the refusal comes
  // from the missing trust and not from a name that does not match.
  auto made = base::RunCommand(
      {{"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
        "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
       base::CurrentEnvironment(),
       ""},
      {.timeout = seconds(60)});
  ASSERT_TRUE(made && made->exit_code == 0) << (made ? made->err : made.error().message);
  uint16_t port;
  {
    auto listener = httpserver::Listener::TCP("127.0.0.1", 0);
    ASSERT_TRUE(listener);
    port = listener->port();
  }
  base::Cancel stop_server;
  std::thread server([&] {
    // The server runs until the test stops it; how it ends says nothing.
    (void)base::RunCommand(
        {{"openssl", "s_server", "-quiet", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
          cert, "-key", key, "-www"},
         base::CurrentEnvironment(),
         ""},
        {.cancel = stop_server});
  });
  Client client;
  Request req = Get("https://127.0.0.1:" + std::to_string(port) + "/");
  base::Result<Response> res = base::Fail("not tried");
  // The server needs a moment to listen; a refused connection is retried, nothing else.
  for (int i = 0; i < 300; ++i) {
    res = client.Do(base::Cancel(), req);
    // Stops at an answer, at a failure that is no transport failure and at one that got past
    // connecting, as a refused certificate does. 300 tries with pauses of 100 ms give the server
    // some 30 seconds to start listening.
    if (res || !TransportErrorOf(res.error()) || !TransportErrorOf(res.error())->not_sent) break;
    std::this_thread::sleep_for(milliseconds(100));
  }
  // Has to come before the assertions: a failing ASSERT would leave the test with the server
  // running and its thread not joined.
  stop_server.Stop();
  server.join();
  ASSERT_FALSE(res) << "an untrusted certificate was accepted";
  EXPECT_TRUE(base::Is(res.error(), kTransport)) << res.error().message;
  EXPECT_FALSE(TransportErrorOf(res.error())->not_sent) << res.error().message;
  // The text is checked as well, because a handshake broken for another reason would pass the
  // checks above.
  EXPECT_NE(res.error().message.find("certificate"), std::string::npos) << res.error().message;
}

// Set in a child run of the test below: its libcurl.so.4 (found through LD_LIBRARY_PATH) is not
// usable, and it prints what a request then fails with.
constexpr const char* kUnusableLibcurlChild = "KAVRO_TEST_UNUSABLE_LIBCURL";

// Runs in two roles: the parent prepares a bad libcurl.so.4 for each case and reruns this test;
// the child, marked by the environment variable, makes the request and prints the failure. It
// takes a new process because the dynamic loader reads LD_LIBRARY_PATH at program start, and the
// parent may have loaded the real library already.
TEST(Client, NamesALibcurlThatCannotBeUsed) {
  const std::string url = "http://127.0.0.1:9/v1/me";
  if (std::getenv(kUnusableLibcurlChild) != nullptr) {
    auto res = Client().Do(base::Cancel(), Get(url));
    ASSERT_FALSE(res);
    EXPECT_EQ(TransportErrorOf(res.error()), nullptr) << "not a network failure to retry";
    std::cout << "failure: " << res.error().message << "\n";
    return;
  }
  // The address of a glibc function leads dladdr to the path of the C library itself: a valid
  // shared library at hand that lacks libcurl's functions.
  Dl_info libc{};
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&gnu_get_libc_version), &libc), 0);
  struct Case {
    const char* name;
    std::function<bool(const std::string& path)> make;
    std::string why;
  };
  // The first file is created empty, too short to be a library; the second one loads but fails
  // when curl_global_init is looked up.
  const std::vector<Case> cases = {
      {"not a library", [](const std::string& path) { return std::ofstream(path).good(); },
       "file too short"},
      {"a library without libcurl's functions",
       [&](const std::string& path) { return symlink(libc.dli_fname, path.c_str()) == 0; },
       "no function curl_global_init in libcurl.so.4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    ASSERT_TRUE(c.make(dir.Join("libcurl.so.4")));
    auto child = testsupport::RerunCurrentTest(
        {std::string(kUnusableLibcurlChild) + "=1", "LD_LIBRARY_PATH=" + dir.path()});
    ASSERT_TRUE(child) << child.error().message;
    // A failed assertion in the child shows in its exit code. The printed message is checked apart
    // from that, the common text first and then the reason of the case.
    EXPECT_EQ(child->exit_code, 0) << child->out << child->err;
    EXPECT_NE(child->out.find("failure: GET " + url +
                              ": cannot load libcurl.so.4, which HTTP needs (is libcurl 4 "
                              "installed?): "),
              std::string::npos)
        << child->out;
    EXPECT_NE(child->out.find(c.why), std::string::npos) << child->out;
  }
}

TEST(LineReader, SplitsLinesWithinTheLimit) {
  // The source hands out its text in pieces of three bytes.
  auto source = [](std::string text) {
    auto at = std::make_shared<size_t>(0);
    return [text, at](char* buf, size_t size) -> base::Result<size_t> {
      // Zero at the end of the text stands for the end of input, as with Response::Read.
      // "a\nbb\r\n\ncc" comes as "a\nb", "b\r\n" and "\ncc", so lines and their ends straddle the
      // pieces.
      const size_t n = std::min({size, size_t{3}, text.size() - *at});
      std::copy_n(text.data() + *at, n, buf);
      *at += n;
      return n;
    };
  };
  struct Case {
    std::string text;
    // The newline does not count: eight characters pass a limit of 8 and nine fail. A line before
    // the one that is too long is still returned.
    size_t limit;
    std::vector<std::string> lines;
    bool too_long;
  } cases[] = {
      {"", 8, {}, false},
      {"a\nbb\r\n\ncc", 8, {"a", "bb", "", "cc"}, false},
      {"12345678\n", 8, {"12345678"}, false},
      {"ok\n123456789\nnever", 8, {"ok"}, true},
      {"tail-without-end\r", 17, {"tail-without-end"}, false},
  };
  for (const Case& c : cases) {
    LineReader reader(source(c.text), c.limit);
    std::vector<std::string> got;
    bool too_long = false;
    while (true) {
      auto line = reader.Next();
      // Next has three outcomes: an error, which ends the loop and is kept; an empty optional,
      // which is the end of input; and a string, which is a line and may itself be empty.
      if (!line) {
        too_long = base::Is(line.error(), kLineTooLong);
        break;
      }
      if (!*line) break;
      got.push_back(**line);
    }
    EXPECT_EQ(got, c.lines) << c.text;
    EXPECT_EQ(too_long, c.too_long) << c.text;
  }
}

}  // namespace
}  // namespace kavro::httpc
