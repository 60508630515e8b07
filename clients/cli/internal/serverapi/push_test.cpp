/*
 * Runs both push transports of Client against a fake server and checks which messages reach the
 * handler and which error ends the call. A transport blocks until its connection ends, so Pushed
 * runs it on a second thread, gathers its messages under a mutex and keeps the returned error in a
 * future. Where a test pushes something, it first waits until the fake holds the open connection,
 * then compares the gathered messages and the final error with what was sent. The fake's request
 * log shows the headers and retries.
 */
#include "serverapi/push.h"

#include <gtest/gtest.h>

#include <future>
#include <limits>
#include <thread>

#include "fakeserver/fakeserver_testutil.h"
#include "serverapi/client.h"
#include "serverapi/serverapi_testutil.h"
#include "testsupport/tempdir.h"

namespace kavro::serverapi {
namespace {

using fakeserver::Answer;
using fakeserver::JSONAnswer;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Runs a transport on a thread of its own and collects what its handler got.
class Pushed {
 public:
  // The client is captured by reference, so the fixture that owns it must be declared before the
  // Pushed and outlive it. The thread starts in the constructor body, when all members it uses
  // already exist. PushWS takes no event id, so last_event_id matters only for PushSSE.
  Pushed(const Client& client, bool websocket, int64_t last_event_id = 0) {
    result_ = std::async(std::launch::async, [this, &client, websocket, last_event_id] {
      auto handler = [this](const PushMsg& m) {
        std::lock_guard<std::mutex> lock(mu_);
        got_.push_back(m);
        cv_.notify_all();
      };
      return websocket ? client.PushWS(cancel_, "o1", handler)
                       : client.PushSSE(cancel_, "o1", last_event_id, handler);
    });
  }
  // Stopping comes first, because a transport on a healthy connection would not return by itself
  // and the wait would hang. The thread uses the mutex and the vector, so it must be over before
  // they go. After End took the error the future is no longer valid, and waiting on it would be
  // undefined.
  ~Pushed() {
    cancel_.Stop();
    if (result_.valid()) result_.wait();
  }

  // Waits until n messages arrived; gives those that did.
  std::vector<PushMsg> Wait(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    // On a timeout the caller gets fewer than n messages, so tests assert the size before they
    // index.
    cv_.wait_for(lock, seconds(30), [&] { return got_.size() >= n; });
    return got_;
  }
  std::vector<PushMsg> Got() {
    std::lock_guard<std::mutex> lock(mu_);
    return got_;
  }
  // Waits for the transport's end.
  std::optional<base::Error> End(seconds limit = seconds(30)) {
    // A timeout leaves the future untouched, so End may be called again; once it has given the
    // error, it must not be.
    if (result_.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return result_.get();
  }
  void Stop() { cancel_.Stop(); }

 private:
  base::Cancel cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<PushMsg> got_;
  std::future<base::Error> result_;
};

TEST(PushWS, DeliversMessagesAndClosesCleanlyOnBye) {
  ClientFixture f;
  Pushed pushed(f.client, true);
  ASSERT_TRUE(f.fake->push().WaitForWebSockets(1, seconds(30)));
  // Messages arrive in order, so the two checked below also prove that these three were dropped
  // without ending the connection: had one been delivered, it would be got[0].
  f.fake->push().WebSocket("not json");
  f.fake->push().WebSocket(R"({"type":"hello","sync_id":5})", true);  // binary: skipped
  f.fake->push().WebSocket(R"({"type":"hello","sync_id":"x"})");      // undecodable: skipped
  // 9007199254740993 is 2^53 + 1, which a double cannot hold; a parser going through double would
  // give 9007199254740992.
  f.fake->push().WebSocket(R"({"type":"hello","sync_id":9007199254740993,
                            "schema_hashes":{"issue":"h"},"ping_seconds":20})");
  f.fake->push().WebSocket(R"({"type":"access","rights":true,"memberships":false})");
  auto got = pushed.Wait(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].type, "hello");
  EXPECT_EQ(got[0].sync_id, 9007199254740993);
  EXPECT_EQ(got[0].schema_hashes.at("issue"), "h");
  EXPECT_EQ(got[1].type, "access");
  EXPECT_TRUE(got[1].rights);

  f.fake->push().WebSocket(R"({"type":"bye","reason":"maintenance","retry_after_seconds":30})");
  auto end = pushed.End();
  ASSERT_TRUE(end);
  const ByeError* bye = ByeOf(*end);
  ASSERT_NE(bye, nullptr) << end->message;
  EXPECT_EQ(bye->reason, "maintenance");
  EXPECT_EQ(bye->retry_after, seconds(30));
  EXPECT_EQ(end->message, "server said bye: maintenance");
  EXPECT_EQ(f.fake->push().WaitForWebSocketCloses(1, seconds(30)), std::vector<int>{1000});
  // The bye ends the transport as an error and is not handed to the handler, so the count stays at
  // 2.
  EXPECT_EQ(pushed.Got().size(), 2u);

  auto log = f.fake->RequestsTo("/v1/sync/ws");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].raw_query, "org=o1");
  EXPECT_EQ(log[0].headers.Get("Authorization"), "Bearer " + f.signin.tokens.access_token);
  EXPECT_EQ(log[0].headers.Get("User-Agent"), httpc::UserAgent());
  EXPECT_EQ(log[0].headers.Get("X-Kavro-Via"), "cli");
  EXPECT_FALSE(log[0].headers.Has("X-Kavro-Org"));
}

TEST(PushWS, MapsHandshakeAnswers) {
  // The first 401 makes PushWS trade its token for a fresh one and dial again; a second 401 is
  // final. So two refusals give status 401 after one refresh, and a single refusal leads to an
  // open WebSocket.
  const Answer refused = JSONAnswer(401, R"({"code":"token_expired"})");
  struct Case {
    std::vector<Answer> answers;  // then the fake's WebSocket
    bool not_offered;
    int status;     // of the ProblemError; 0: none
    bool connects;  // the WebSocket opened after them
    int refreshes;
  } cases[] = {
      {{JSONAnswer(200, "{}")}, true, 0, false, 0},
      {{JSONAnswer(400, "{}")}, true, 0, false, 0},
      {{Answer{.status = 404}}, true, 0, false, 0},
      {{Answer{.status = 405}}, true, 0, false, 0},
      {{Answer{.status = 406}}, true, 0, false, 0},
      {{Answer{.status = 410}}, true, 0, false, 0},
      {{Answer{.status = 426}}, true, 0, false, 0},
      {{Answer{.status = 501}}, true, 0, false, 0},
      {{JSONAnswer(503, R"({"code":"busy"})")}, false, 503, false, 0},
      {{refused, refused}, false, 401, false, 1},
      {{refused}, false, 0, true, 1},
  };
  for (const Case& c : cases) {
    ClientFixture f;
    for (const Answer& a : c.answers) f.fake->ScriptOnce("GET /v1/sync/ws", a);
    Pushed pushed(f.client, true);
    if (c.connects) {
      ASSERT_TRUE(f.fake->push().WaitForWebSockets(1, seconds(30)));
      f.fake->push().WebSocket(R"({"type":"hello"})");
      EXPECT_EQ(pushed.Wait(1).size(), 1u);
      // The open connection would outlast End's 30 seconds; stopping it also shows that cancelling
      // is reported as such and not as a network error.
      pushed.Stop();
    }
    auto end = pushed.End();
    ASSERT_TRUE(end) << c.answers[0].status;
    EXPECT_EQ(base::Is(*end, kNotOffered), c.not_offered) << end->message;
    EXPECT_EQ(StatusOf(*end), c.status) << end->message;
    // PushWS builds this error from the handshake status alone, so the "busy" in the 503 body does
    // not come through.
    if (c.status != 0) {
      EXPECT_EQ(CodeOf(*end), "");
      EXPECT_FALSE(ProblemOf(*end)->problem.has_value());
    }
    if (c.connects) {
      EXPECT_TRUE(base::Is(*end, base::kCanceled)) << end->message;
    }
    EXPECT_EQ(f.fake->auth().RefreshCount(), c.refreshes) << end->message;
    auto log = f.fake->RequestsTo("/v1/sync/ws");
    if (c.refreshes == 1) {
      ASSERT_EQ(log.size(), 2u);
      // A different header on the second request proves that the retry used the refreshed token.
      EXPECT_NE(log[0].headers.Get("Authorization"), log[1].headers.Get("Authorization"));
    }
  }
}

TEST(PushWS, AMissedPongOrALostServerIsANetError) {
  ClientFixture f;
  // With these times a missing pong is noticed after about 1.1 seconds, where the defaults would
  // need 45.
  f.client.push_times.ping_interval = milliseconds(100);
  f.client.push_times.ping_timeout = milliseconds(1000);
  f.fake->push().SetWebSocketReading(false);
  {
    Pushed pushed(f.client, true);
    auto end = pushed.End();
    ASSERT_TRUE(end);
    EXPECT_TRUE(IsOffline(*end)) << end->message;
    EXPECT_TRUE(end->message.starts_with("server unreachable: websocket: no answer to a ping"))
        << end->message;
  }
  f.fake->push().SetWebSocketReading(true);
  {
    Pushed pushed(f.client, true);
    // The count is 2 because the connection of the block above is included.
    ASSERT_TRUE(f.fake->push().WaitForWebSockets(2, seconds(30)));
    // One byte more than kMaxPushMessage, so the read fails instead of delivering or skipping the
    // message.
    f.fake->push().WebSocket(std::string((1 << 20) + 1, 'x'));
    auto end = pushed.End();
    ASSERT_TRUE(end);
    EXPECT_TRUE(IsOffline(*end)) << end->message;
  }
  f.fake->Stop();
  Pushed nowhere(f.client, true);
  auto end = nowhere.End();
  ASSERT_TRUE(end);
  EXPECT_TRUE(IsOffline(*end)) << end->message;
}

TEST(PushSSE, ReadsEventsWithTheirNamesAndDataLines) {
  ClientFixture f;
  Pushed pushed(f.client, false, 42);
  ASSERT_TRUE(f.fake->push().WaitForEventStreams(1, seconds(30)));
  // The blank line finds no data gathered, so no message is made of it.
  f.fake->push().Events(": keep-alive\n\n");
  // The two data lines are joined with a newline into one JSON text, and the space after "data:"
  // is optional. The id and retry lines are ignored. The data names no type, so the event name
  // "hello" becomes the type.
  f.fake->push().Events("event: hello\nid: 7\nretry: 100\ndata: {\"sync_id\":\ndata:7}\n\n");
  f.fake->push().Events("data: not json\n\n");
  // A type inside the data wins over the event name, hence "other" and not "access". The lines end
  // in CRLF, and the last one must still count as blank or the event would not be delivered.
  f.fake->push().Events("event: access\r\ndata: {\"type\":\"other\",\"rights\":true}\r\n\r\n");
  auto got = pushed.Wait(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].type, "hello");
  EXPECT_EQ(got[0].sync_id, 7);
  EXPECT_EQ(got[1].type, "other");
  EXPECT_TRUE(got[1].rights);

  // The name says bye; the data has no type.
  f.fake->push().Events("event: bye\ndata: {\"reason\":\"revoked\",\n");
  // The event continues across two writes, since only a blank line ends it.
  f.fake->push().Events("data: \"retry_after_seconds\":5}\n\n");
  auto end = pushed.End();
  ASSERT_TRUE(end);
  const ByeError* bye = ByeOf(*end);
  ASSERT_NE(bye, nullptr) << end->message;
  EXPECT_EQ(bye->reason, "revoked");
  EXPECT_EQ(bye->retry_after, seconds(5));

  auto log = f.fake->RequestsTo("/v1/sync/events");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].raw_query, "org=o1");
  EXPECT_EQ(log[0].headers.Values("Accept"), std::vector<std::string>{"text/event-stream"});
  EXPECT_EQ(log[0].headers.Get("Cache-Control"), "no-cache");
  EXPECT_EQ(log[0].headers.Get("Last-Event-ID"), "42");
  EXPECT_EQ(log[0].headers.Get("X-Kavro-Via"), "cli");
  EXPECT_FALSE(log[0].headers.Has("X-Kavro-Org"));

  // An id of 0 means there is nothing to resume from, so the header is left out.
  Pushed first(f.client, false, 0);
  ASSERT_TRUE(f.fake->WaitForRequests("/v1/sync/events", 2, milliseconds(30000)));
  EXPECT_FALSE(f.fake->RequestsTo("/v1/sync/events").at(1).headers.Has("Last-Event-ID"));
}

// An event that never ends must not grow the reader: past a few MiB of data the connection is
// dropped as broken.
TEST(PushSSE, AnEventWhoseDataNeverEndsDropsTheConnection) {
  ClientFixture f;
  Pushed pushed(f.client, false);
  ASSERT_TRUE(f.fake->push().WaitForEventStreams(1, seconds(30)));
  // Eight times kMaxEventData, so the check made before each append trips long before the flood is
  // through.
  f.fake->push().FloodEvents(size_t{32} << 20);
  auto end = pushed.End();
  ASSERT_TRUE(end) << "the stream read 32 MiB of one event";
  EXPECT_EQ(end->message, "server unreachable: push event larger than 4 MiB");
  EXPECT_TRUE(IsOffline(*end));
  EXPECT_TRUE(pushed.Got().empty());
}

// Waits a server may name that no clock can hold are cut to an hour.
TEST(PushSSE, AByesWaitIsHeldToAnHour) {
  // The limits apply at both ends: -7 becomes 0 and 2^53 + 1 becomes 3600.
  struct Case {
    int64_t sent;
    seconds want;
  } cases[] = {{0, seconds(0)},
               {-7, seconds(0)},
               {(int64_t{1} << 53) + 1, seconds(3600)},
               {std::numeric_limits<int64_t>::max(), seconds(3600)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    // Each transport builds its ByeError in its own code, so both are checked.
    for (const bool websocket : {false, true}) {
      ClientFixture f;
      Pushed pushed(f.client, websocket);
      ASSERT_TRUE(websocket ? f.fake->push().WaitForWebSockets(1, seconds(30))
                            : f.fake->push().WaitForEventStreams(1, seconds(30)));
      f.fake->push().Bye("maintenance", c.sent);
      auto end = pushed.End();
      ASSERT_TRUE(end);
      const ByeError* bye = ByeOf(*end);
      ASSERT_NE(bye, nullptr) << end->message;
      EXPECT_EQ(bye->retry_after, c.want);
    }
  }
}

// A 200 without the event stream content type counts as not offered. Unlike PushWS, PushSSE reads
// the problem from the response, so the codes "busy" and "not_a_member" survive.
TEST(PushSSE, MapsAnswersThatAreNoEventStream) {
  struct Case {
    Answer answer;
    bool not_offered;
    std::string code;
  } cases[] = {
      {JSONAnswer(200, "{}"), true, ""},
      {Answer{.status = 404}, true, ""},
      {Answer{.status = 426}, true, ""},
      {JSONAnswer(503, R"({"code":"busy"})"), false, "busy"},
      {JSONAnswer(403, R"({"code":"not_a_member"})"), false, "not_a_member"},
  };
  for (const Case& c : cases) {
    ClientFixture f;
    f.fake->Script("GET /v1/sync/events", c.answer);
    Pushed pushed(f.client, false);
    auto end = pushed.End();
    ASSERT_TRUE(end);
    EXPECT_EQ(base::Is(*end, kNotOffered), c.not_offered) << end->message;
    EXPECT_EQ(CodeOf(*end), c.code) << end->message;
  }
}

TEST(PushSSE, CommentsKeepTheStreamAliveUntilItIdlesOrCloses) {
  ClientFixture f;
  f.client.push_times.event_stream_idle = milliseconds(2000);
  Pushed pushed(f.client, false);
  ASSERT_TRUE(f.fake->push().WaitForEventStreams(1, seconds(30)));
  const auto start = base::Clock::now();
  // Comments flow for 3 seconds, longer than the 2 second idle limit, so the stream lasts only if
  // every line starts the wait anew.
  while (base::Clock::now() - start < milliseconds(3000)) {
    f.fake->push().Events(": ping\n");
    // A limit of zero just polls: no value means the transport is still running.
    ASSERT_FALSE(pushed.End(seconds(0))) << "ended while comments arrived";
    std::this_thread::sleep_for(milliseconds(200));
  }
  auto end = pushed.End();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->message, "server unreachable: push stream idle");
  EXPECT_TRUE(IsOffline(*end));

  Pushed closed(f.client, false);
  ASSERT_TRUE(f.fake->push().WaitForEventStreams(1, seconds(30)));
  f.fake->Stop();
  auto gone = closed.End();
  ASSERT_TRUE(gone);
  EXPECT_TRUE(IsOffline(*gone)) << gone->message;
}

}  // namespace
}  // namespace kavro::serverapi
