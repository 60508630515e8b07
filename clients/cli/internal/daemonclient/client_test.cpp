/*
 * Runs the client's calls against scripted daemons on real Unix sockets and checks what comes back
 * for good answers, refusals, broken answers, time-outs and requests that never left. A test puts
 * a peer on the fixture's socket path, runs Call or Status, then inspects the error kinds, the
 * message text or the bytes the peer got. Tests that start several peers in turn unlink the path
 * between them, since binding to an existing path fails.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "base/json.h"
#include "daemonclient/conn.h"
#include "daemonclient/daemonclient.h"
#include "daemonclient/daemonclient_testutil.h"
#include "home/home.h"
#include "testsupport/tempdir.h"

namespace kavro::daemonclient {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testutil::ScriptedPeer;

class ClientTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so nothing exists at this path until the test
  // itself binds it.
  std::string Socket() const { return tmp_.Join("kavrod.sock"); }
  testsupport::TempDir tmp_;
};

TEST_F(ClientTest, AnOkFalseAnswerIsAnErrorThatCarriesTheResponse) {
  ScriptedPeer peer(
      Socket(),
      "{\"ok\":false,\"code\":\"no_sync\",\"error\":\"this daemon runs without sync\"}\n");
  auto got = Call(Socket(), Request{.op = "features"}, seconds(10));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "daemon: this daemon runs without sync");
  EXPECT_TRUE(base::Is(got.error(), kRefusedOp));
  // The refusal carries the parsed answer as its payload, so a caller can branch on the code
  // instead of matching the message.
  const Response* response = base::As<Response>(got.error());
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->code, "no_sync");
  EXPECT_EQ(peer.Received(), "{\"op\":\"features\"}\n");
}

TEST_F(ClientTest, ReadsOneValueOfAtMostFourMebibytes) {
  // {"ok":true,"uptime":"xxx…"} padded to the exact size.
  auto answer = [](size_t size) {
    // The head is 21 bytes and the closing quote and brace are 2, so size - 23 filler bytes make
    // the value exactly size bytes long.
    std::string head = "{\"ok\":true,\"uptime\":\"";
    return head + std::string(size - head.size() - 2, 'x') + "\"}";
  };
  struct Case {
    const char* name;
    std::string reply;
    bool hold;
    bool ok;
  };
  // ReadAnswer stops at kMaxAnswer bytes. At the limit the value is complete with the last
  // permitted byte and the newline is never read; with one byte more the closing brace is missing
  // and the call fails. The held connection shows that a complete object ends the read without a
  // newline or end of input.
  const Case cases[] = {
      {"exactly the limit", answer(kMaxAnswer) + "\n", false, true},
      {"one byte over", answer(kMaxAnswer + 1) + "\n", false, false},
      {"no newline, connection held open", "{\"ok\":true,\"pid\":7}", true, true},
      {"something after the value", "{\"ok\":true,\"pid\":7} {\"ok\":false}\n", false, true},
      {"nothing", "", false, false},
      {"not an object", "[1]\n", false, false},
      {"a member of the wrong type", "{\"ok\":\"yes\"}\n", false, false},
  };
  for (const Case& c : cases) {
    ScriptedPeer peer(Socket(), c.reply, c.hold);
    auto got = Call(Socket(), Request{.op = "ping"}, seconds(20));
    EXPECT_EQ(got.has_value(), c.ok) << c.name << ": " << (got ? "" : got.error().message);
    if (!got) {
      // Too long, empty and malformed answers share one kind, because in these cases the request
      // may have reached the daemon.
      EXPECT_TRUE(base::Is(got.error(), kNoAnswer)) << c.name;
    }
    peer.Received();
    ::unlink(Socket().c_str());
  }
}

TEST_F(ClientTest, FailuresTellWhetherTheRequestWentOut) {
  // Nobody listening: not sent.
  auto none = Call(Socket(), Request{.op = "ping"}, seconds(2));
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), kNotSent)) << none.error().message;
  EXPECT_EQ(none.error().message, "dial unix " + Socket() + ": connect: no such file or directory");

  // A zero or negative time-out fails at once, without connecting.
  for (auto timeout : {milliseconds(0), milliseconds(-5)}) {
    ScriptedPeer peer(Socket(), "{\"ok\":true}\n");
    // Call gives Dial the current time as its deadline here, so Dial fails before it makes a
    // socket. Both kinds match below because the time-out stays the cause inside the kNotSent
    // error.
    auto got = Call(Socket(), Request{.op = "ping"}, timeout);
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), kNotSent)) << got.error().message;
    EXPECT_TRUE(base::Is(got.error(), kTimeout)) << got.error().message;
    EXPECT_FALSE(peer.Connected());
    ::unlink(Socket().c_str());
  }

  // Read, then silence until the deadline: the daemon may have acted.
  ScriptedPeer silent(Socket(), "", /*hold=*/true);
  auto late = Call(Socket(), Request{.op = "mcp_call"}, milliseconds(1000));
  ASSERT_FALSE(late);
  EXPECT_TRUE(base::Is(late.error(), kNoAnswer)) << late.error().message;
  EXPECT_TRUE(base::Is(late.error(), kTimeout)) << late.error().message;
  EXPECT_EQ(late.error().message, "read answer: read: i/o timeout");
  ::unlink(Socket().c_str());

  // Read, then closed without a word: the daemon may have acted, and the text says what happened.
  ScriptedPeer closed(Socket(), "");
  auto unanswered = Call(Socket(), Request{.op = "mcp_call"}, seconds(20));
  ASSERT_FALSE(unanswered);
  EXPECT_TRUE(base::Is(unanswered.error(), kNoAnswer)) << unanswered.error().message;
  EXPECT_EQ(unanswered.error().message,
            "read answer: the daemon closed the connection without answering");
}

// A daemon that serves as many connections as it may writes its "busy" line and closes without
// reading: the request's write fails, and the answer waiting behind it is what the call returns.
TEST_F(ClientTest, TheAnswerOfADaemonThatClosedBeforeTheRequestIsRead) {
  auto listener = ListenUnix(Socket());
  ASSERT_TRUE(listener) << listener.error().message;
  std::thread busy([fd = listener->get()] {
    // ListenUnix returns a non-blocking descriptor, so the thread polls first: accepting before
    // the client has connected would fail with EAGAIN. The 30-second bound keeps the join from
    // hanging if no client comes.
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 30000), 1);
    base::UniqueFd conn(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(conn);
    const std::string line = EncodeLine(Busy().ToJSON()).value();
    ASSERT_EQ(::send(conn.get(), line.data(), line.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(line.size()));
  });
  // Far more than the socket holds unread: the write cannot be over before the peer closes.
  const Request request{.op = "access", .paths = {std::string(8 << 20, 'p')}};
  auto got = Call(Socket(), request, seconds(30));
  // The join precedes the assertions on the result: a failed ASSERT returns from the test, and
  // destroying a joinable thread ends the process.
  busy.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), kRefusedOp)) << got.error().message;
  EXPECT_EQ(got.error().message, "daemon: the daemon serves too many connections; try again");
  EXPECT_TRUE(IsBusy(got.error()));
}

// Integers of a structured answer arrive exact, also beyond 2^53.
TEST_F(ClientTest, KeepsIntegersExact) {
  // 9007199254740993 is 2^53 + 1, which a double would round to 9007199254740992;
  // 18446744073709551615 is 2^64 - 1, which fits uint64_t but not int64_t.
  ScriptedPeer peer(Socket(),
                    "{\"ok\":true,\"mcp_result\":{\"structured\":{\"n\":9007199254740993,"
                    "\"big\":18446744073709551615,\"neg\":-9007199254740993,\"f\":1.5},"
                    "\"text\":\"t\",\"is_error\":false}}\n");
  auto got = Call(Socket(), Request{.op = "mcp_call"}, seconds(10));
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_TRUE(got->mcp_result);
  const base::json::Value& structured = (*got->mcp_result)["structured"];
  EXPECT_EQ(structured["n"].get<int64_t>(), 9007199254740993);
  EXPECT_EQ(structured["big"].get<uint64_t>(), 18446744073709551615u);
  EXPECT_EQ(structured["neg"].get<int64_t>(), -9007199254740993);
  // Member order must survive too: n stays ahead of big, which sorting by name would swap.
  EXPECT_EQ(*base::json::Marshal(*got->mcp_result),
            "{\"structured\":{\"n\":9007199254740993,\"big\":18446744073709551615,"
            "\"neg\":-9007199254740993,\"f\":1.5},\"text\":\"t\",\"is_error\":false}");
}

TEST_F(ClientTest, StatusSendsExactlyAPing) {
  auto env = [this](const std::string& name) {
    return name == "KAVRO_HOME" ? tmp_.path() : std::string();
  };
  ScriptedPeer peer(Socket(), "{\"ok\":true,\"version\":\"1.2.3\",\"pid\":42}\n");
  StatusAnswer status = Status(env, seconds(10));
  EXPECT_EQ(status.socket_path, Socket());
  ASSERT_TRUE(status.response) << status.response.error().message;
  EXPECT_EQ(status.response->version, "1.2.3");
  EXPECT_EQ(status.response->pid, 42);
  EXPECT_EQ(peer.Received(), "{\"op\":\"ping\"}\n");

  // No socket: the connection error, with the path it tried.
  ::unlink(Socket().c_str());
  StatusAnswer down = Status(env, milliseconds(200));
  EXPECT_EQ(down.socket_path, Socket());
  ASSERT_FALSE(down.response);
  EXPECT_TRUE(base::Is(down.response.error(), kNotSent));

  // A path over the limit is refused without a connection attempt.
  std::string long_home = "/" + std::string(92, 'h');
  // The home is 93 bytes and "/kavrod.sock" adds 12, which gives the 105 checked below. Status
  // still reports the path, but returns the error of CheckSocketPath before it reaches Call.
  StatusAnswer too_long = Status(
      [&](const std::string& name) { return name == "KAVRO_HOME" ? long_home : std::string(); },
      seconds(1));
  EXPECT_EQ(too_long.socket_path, long_home + "/kavrod.sock");
  ASSERT_FALSE(too_long.response);
  const auto* err = base::As<home::SocketPathError>(too_long.response.error());
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->len, 105);
}

}  // namespace
}  // namespace kavro::daemonclient
