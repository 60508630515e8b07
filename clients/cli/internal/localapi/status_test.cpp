/*
 * Checks the status document and the event stream through a served API, mostly as a client on the
 * socket sees them. AppRig supplies the store, the managers, the fake server and the serving API;
 * most tests change one of these and read the status again. The stream tests publish on the
 * store's bus and read frames back in order. Engine states come from a ReportingEngine with fixed
 * streams, except in one test that runs the real sync engine against scripted server answers and
 * has to wait for its background work.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/json.h"
#include "localapi/localapi.h"
#include "localapi/status_testutil.h"
#include "replica/tx.h"
#include "syncer/engine.h"
#include "testsupport/appclient.h"

namespace kavro::localapi {
namespace {

using base::json::Value;
using std::chrono::milliseconds;
using testsupport::EventFrame;
using testsupport::EventStream;

// Lists the names in the order the document holds them, so comparing the result checks the order
// of the members as well as their presence.
std::vector<std::string> Keys(const Value& object) {
  std::vector<std::string> keys;
  for (const auto& [name, _] : object.items()) keys.push_back(name);
  return keys;
}

const Value kSignedOut = {{"signed_in", false}};
const Value kZeroCounts = {{"unsent", 0}, {"stuck", 0}, {"rejected", 0}};

TEST(AppStatus, WithoutAnEngineOrSignInShowsTheDaemonAndBothQueues) {
  AppRig rig;
  rig.Queue("agent");
  const Value status = rig.Status();
  EXPECT_EQ(Keys(status),
            (std::vector<std::string>{"daemon", "online", "machine", "human", "sync", "queue"}));
  const Value& daemon = status["daemon"];
  EXPECT_EQ(Keys(daemon), (std::vector<std::string>{"version", "pid", "started_at",
                                                    "uptime_seconds", "heap_bytes"}));
  // The API is served inside the test process, so the daemon's pid is the test's own.
  EXPECT_EQ(daemon["pid"], ::getpid());
  EXPECT_TRUE(base::ParseRFC3339(daemon["started_at"].get<std::string>()));
  EXPECT_EQ(daemon["started_at"].get<std::string>().size(), 20u);  // whole seconds, UTC
  // The allocator's count; the sanitizers' allocator reports none.
  EXPECT_TRUE(daemon["heap_bytes"].is_number_unsigned());
  EXPECT_EQ(status["online"], false);
  EXPECT_EQ(status["machine"], kSignedOut);
  EXPECT_EQ(status["human"], kSignedOut);
  // Without an engine the list is empty, not null, so a client can loop over it without a check.
  EXPECT_EQ(status["sync"], Value::array());
  // The one mutation queued above counts for the agent alone; the human's counts are present
  // although nothing was queued.
  EXPECT_EQ(status["queue"], Value({{"agent", {{"unsent", 1}, {"stuck", 0}, {"rejected", 0}}},
                                    {"human", kZeroCounts}}));
}

TEST(AppStatus, AccountsComeFromTheIdentityThenTheTokenClaims) {
  AppRig rig;
  // The two blanks in the scope are deliberate: the empty piece between them must not show up as a
  // scope.
  rig.SignIn(false, {.subject = "acct-1", .name = "Claim Agent"}, "memory  tracker");
  rig.SignIn(true, {.subject = "sub-9", .name = "Claim Ann", .login = "claim-ann"});
  Value status = rig.Status();
  // Nothing in the identity yet: the claims fill in what they can.
  Value machine = status["machine"];
  ASSERT_TRUE(machine.contains("expires_at"));
  EXPECT_EQ(machine["expires_at"].get<std::string>().size(), 20u);
  // The expiry depends on the clock, so its length is checked and the member is removed before the
  // exact comparison.
  machine.erase("expires_at");
  // No account_id here although the token has the subject "acct-1": the agent's id comes from the
  // identity only. The human below does get "sub-9" from the claims.
  EXPECT_EQ(machine, Value({{"signed_in", true},
                            {"server", rig.fake->URL()},
                            {"name", "Claim Agent"},
                            {"scopes", {"memory", "tracker"}}}));
  Value human = status["human"];
  human.erase("expires_at");
  EXPECT_EQ(human, Value({{"signed_in", true},
                          {"server", rig.fake->URL()},
                          {"account_id", "sub-9"},
                          {"login", "claim-ann"},
                          {"name", "Claim Ann"}}));

  // Every field now differs from the claims, so a value still taken from a token would show in the
  // comparisons below.
  ASSERT_TRUE(rig.store->UpdateIdentity(rig.c, [](replica::Identity& id) {
    id.account_id = "acc-1";
    id.agent_id = "ag-1";
    id.agent_name = "Agent One";
    id.machine_id = "m-1";
    id.human_id = "h-1";
    id.human_name = "Ann";
    id.human_login = "ann";
  }));
  status = rig.Status();
  machine = status["machine"];
  machine.erase("expires_at");
  // The machine's login is "ann", the human's login in the identity, while its name and actor are
  // the agent's.
  EXPECT_EQ(machine, Value({{"signed_in", true},
                            {"server", rig.fake->URL()},
                            {"account_id", "acc-1"},
                            {"actor", {{"type", "agent"}, {"id", "ag-1"}, {"name", "Agent One"}}},
                            {"login", "ann"},
                            {"name", "Agent One"},
                            {"machine_id", "m-1"},
                            {"scopes", {"memory", "tracker"}}}));
  human = status["human"];
  human.erase("expires_at");
  EXPECT_EQ(human, Value({{"signed_in", true},
                          {"server", rig.fake->URL()},
                          {"account_id", "h-1"},
                          {"actor", {{"type", "human"}, {"id", "h-1"}, {"name", "Ann"}}},
                          {"login", "ann"},
                          {"name", "Ann"}}));
}

// The three marks are written one after another to the same store, and the status is read after
// each. Only the mark equal to that of the current sign-in may end the session.
TEST(AppStatus, ASessionMarkedRevokedIsSignedOutWithItsMembers) {
  AppRig rig;
  const auth::Session session = rig.SignIn(false, {.subject = "acct-1", .name = "A"});
  struct Case {
    std::string name, mark;
    bool signed_in;
  } cases[] = {
      {"no mark", "", true},
      {"the mark of this sign-in", auth::SignInMark(session), false},
      {"the mark of an earlier sign-in", session.issuer + "|2020-01-02T03:04:05.5Z", true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(rig.store->SetMeta(rig.c, "revoked:agent", tc.mark));
    const Value machine = rig.Status()["machine"];
    EXPECT_EQ(machine["signed_in"], tc.signed_in);
    // value() gives "" when "ended" is missing, so the signed-in cases also check that no reason
    // is shown.
    EXPECT_EQ(machine.value("ended", ""), tc.signed_in ? "" : "session_ended");
    // Server and name must stay in all three cases, also when the session counts as ended.
    EXPECT_EQ(machine["server"], rig.fake->URL());
    EXPECT_EQ(machine["name"], "A");
  }
}

// A refresh token the server refused ends the session for the app too, at once and with the
// reason, before any sync engine has looked.
TEST(AppStatus, ASessionTheServerEndedIsSignedOutWithTheReason) {
  struct Case {
    std::string name, refusal, ended;
  } cases[] = {
      {"refresh token refused", R"({"error":"invalid_grant"})", "session_ended"},
      {"machine revoked", R"({"error":"invalid_grant","error_description":"machine_revoked"})",
       "machine_revoked"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new rig for each case, because a refused refresh leaves its reason in the token set and
    // would carry over to the next one.
    AppRig rig;
    rig.SignIn(false, {.subject = "acct-1", .name = "A"});
    rig.fake->Script("POST /oauth/token", fakeserver::JSONAnswer(400, tc.refusal));
    // The forced refresh has to fail here: the scripted 400 is what ends the session, and the
    // status below only reads what that left behind.
    ASSERT_FALSE(rig.agent->Refresh(rig.c, true));
    const Value machine = rig.Status()["machine"];
    EXPECT_EQ(machine["signed_in"], false) << machine;
    // The plain refusal gives "session_ended", while the description "machine_revoked" is passed
    // on as the more exact reason.
    EXPECT_EQ(machine["ended"], tc.ended) << machine;
    EXPECT_EQ(machine["server"], rig.fake->URL());
  }
}

TEST(AppStatus, ListsTheEnginesStreamsWithTheirStoredState) {
  auto engine = std::make_shared<ReportingEngine>();
  AppRig rig(Options{.engine = engine});
  ASSERT_TRUE(rig.store->SetOrgs(rig.c, {{.id = "o1", .slug = "one", .name = "One"}}));
  const std::string problem = R"({"code":"server_error","status":500,"title":"Boom"})";
  // The two streams are opposites: the first has a transport but no error or time, the second an
  // error and a time but no transport. Only o1 is in the store, so the slug for o2 must come out
  // null.
  engine->Set(true, "agent",
              {{"agent", "o1", "live", "ws", "", ""},
               {"human", "o2", "backoff", "", problem, "2026-01-02T03:04:05Z"}});
  Value sync = rig.Status()["sync"];
  ASSERT_EQ(sync.size(), 2u);
  EXPECT_EQ(Keys(sync[0]),
            (std::vector<std::string>{"principal", "org_id", "org_slug", "state", "cursor",
                                      "transport", "groups", "last_sync_at", "last_error"}));
  // Nothing is stored for this stream yet, so the cursor and the time are null and the group count
  // is 0.
  EXPECT_EQ(sync[0], Value({{"principal", "agent"},
                            {"org_id", "o1"},
                            {"org_slug", "one"},
                            {"state", "live"},
                            {"cursor", nullptr},
                            {"transport", "ws"},
                            {"groups", 0},
                            {"last_sync_at", nullptr},
                            {"last_error", nullptr}}));
  // The error was given as text and must come back as a nested object, and the stream's own time
  // must appear unchanged.
  EXPECT_EQ(sync[1], Value({{"principal", "human"},
                            {"org_id", "o2"},
                            {"org_slug", nullptr},
                            {"state", "backoff"},
                            {"cursor", nullptr},
                            {"transport", nullptr},
                            {"groups", 0},
                            {"last_sync_at", "2026-01-02T03:04:05Z"},
                            {"last_error", Value::parse(problem)}}));

  // After the first sync: the stored cursor, groups and, as the stream has none, its time.
  ASSERT_TRUE(rig.store->Update(rig.c, [](replica::Tx& tx) -> base::Status {
    // Group and cursor are written in one transaction; an error from the first step is returned
    // before the second is tried.
    if (auto st = tx.AddGroup("agent", "o1", "g1"); !st) return st;
    return tx.SetCursor("agent", "o1", 42);
  }));
  sync = rig.Status()["sync"];
  EXPECT_EQ(sync[0]["cursor"], 42);
  EXPECT_EQ(sync[0]["groups"], 1);
  ASSERT_TRUE(sync[0]["last_sync_at"].is_string()) << sync[0];
  const std::string stored = sync[0]["last_sync_at"];
  EXPECT_TRUE(base::ParseRFC3339(stored));
  // Twenty characters is the length of a UTC time with whole seconds, such as
  // 2026-01-02T03:04:05Z, so a fraction in the stored time would be noticed.
  EXPECT_EQ(stored.size(), 20u);
  EXPECT_EQ(rig.Status()["online"], true);
}

// The agent's one stream as the status lists it, once `done` holds for it; the last one read
// otherwise.
Value AgentStream(const AppRig& rig, const std::function<bool(const Value&)>& done) {
  Value last;
  // Reads the status again until the condition holds or the wait gives up. As long as there is not
  // exactly one stream, the engine has not set it up yet and the condition is not asked.
  WaitUntil([&] {
    const Value sync = rig.Status()["sync"];
    if (sync.size() != 1) return false;
    last = sync[0];
    return done(last);
  });
  return last;
}

TEST(AppStatus, ShowsTheSyncEnginesStreamWithItsCursorAndTheServersRefusals) {
  // Here the rig runs the real sync engine, which works in the background. The checks on its
  // stream therefore go through AgentStream, which waits for a state.
  AppRig rig({}, true);
  rig.fake->Script("GET /v1/me", fakeserver::JSONAnswer(200, AgentMe()));
  // A memory space, so that every reading of the memory access asks the server.
  rig.fake->sync().SetSpaces("o1", {{"s1", "write"}});
  rig.fake->sync().AddChange("o1", {.group = "memory:s1",
                                    .op = "insert",
                                    .model = "memory_space",
                                    .id = "s1",
                                    .row = R"({"id":"s1","slug":"team","status":"active"})"});
  ASSERT_TRUE(
      rig.store->UpdateIdentity(rig.c, [](replica::Identity& id) { id.machine_id = "m1"; }));
  const std::string bootstrap_refused = R"({"code":"maintenance","status":500,"title":"Later"})";
  // Scripted before the sign-in, so that the very first sync attempt already meets the refusal.
  rig.fake->Script("GET /v1/sync/bootstrap", fakeserver::JSONAnswer(500, bootstrap_refused));
  rig.SignIn(false, {.subject = "acct-1"});
  // Tells the running engine to look at the participants again, since the sign-in came after it
  // was started.
  rig.running->engine->Reload();

  // No first sync yet: no cursor, no sync time, the refusal as the server wrote it.
  Value stream = AgentStream(rig, [](const Value& s) { return s["state"] == "error"; });
  // The push connection runs on its own: whether it is up yet is not the point here.
  ASSERT_TRUE(stream.contains("transport"));
  stream.erase("transport");
  EXPECT_EQ(stream, Value({{"principal", "agent"},
                           {"org_id", "o1"},
                           {"org_slug", "one"},
                           {"state", "error"},
                           {"cursor", nullptr},
                           {"groups", 0},
                           {"last_sync_at", nullptr},
                           {"last_error", Value::parse(bootstrap_refused)}}));

  // POST /v1/sync/now wakes the stream at once instead of after its back-off.
  rig.fake->Unscript("GET /v1/sync/bootstrap");
  ASSERT_TRUE(rig.Client().Do("POST", "/v1/sync/now"));
  // Waits for a cursor and a working state together. Both "live" and "polling" are accepted,
  // because the push connection may or may not be up by then.
  stream = AgentStream(rig, [](const Value& s) {
    return s["cursor"].is_number() && (s["state"] == "live" || s["state"] == "polling");
  });
  ASSERT_TRUE(stream["cursor"].is_number()) << stream;
  EXPECT_TRUE(stream["state"] == "live" || stream["state"] == "polling") << stream;
  EXPECT_EQ(stream["cursor"], rig.fake->sync().ID("o1"));
  // The refusal from before must be gone once a sync has succeeded.
  EXPECT_EQ(stream["last_error"], nullptr);
  EXPECT_TRUE(stream["last_sync_at"].is_string()) << stream;
  EXPECT_EQ(stream["groups"], 1);
  EXPECT_EQ(rig.Status()["online"], true);

  // It also has the memory access read again, which a plain wake-up leaves for later.
  const size_t reads = rig.fake->RequestsTo("/v1/memory/spaces").size();
  // At least one reading has to be on record, so that the count below stands for a repeated
  // reading and not for the first.
  ASSERT_GE(reads, 1u);
  ASSERT_TRUE(rig.Client().Do("POST", "/v1/sync/now"));
  // Waits for one request more than were counted before the call: with 1 reading so far, a second
  // must arrive within 20 seconds.
  EXPECT_TRUE(rig.fake->WaitForRequests("/v1/memory/spaces", reads + 1, milliseconds(20000)));

  // A refused pull: its problem document, the cursor kept.
  const std::string pull_refused = R"({"code":"bad_groups","status":422,"title":"Bad groups"})";
  rig.fake->Script("GET /v1/sync/delta", fakeserver::JSONAnswer(422, pull_refused));
  ASSERT_TRUE(rig.Client().Do("POST", "/v1/sync/now"));
  // The last error was null after the successful sync, so any value here comes from the refused
  // pull.
  stream = AgentStream(rig, [](const Value& s) { return !s["last_error"].is_null(); });
  EXPECT_EQ(stream["last_error"], Value::parse(pull_refused));
  EXPECT_EQ(stream["state"], "error");
  // The cursor still equals the server's latest number: a refused pull must not reset what was
  // already synced.
  EXPECT_EQ(stream["cursor"], rig.fake->sync().ID("o1"));
}

TEST(AppStatus, SyncNowRefreshesTheEngineAndAnswersTheStatus) {
  auto engine = std::make_shared<ReportingEngine>();
  AppRig rig(Options{.engine = engine});
  // The body is not JSON on purpose: the route takes no input and must answer 200 all the same.
  auto answer = rig.Client().Do("POST", "/v1/sync/now", "not even JSON");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->headers.Get("Cache-Control"), "no-store");
  EXPECT_TRUE(JSONOf(*answer).contains("daemon"));
  // Exactly one call, and it is the refresh; a plain sync request would be recorded differently
  // and fail the comparison.
  EXPECT_EQ(engine->Calls(), std::vector<std::string>{"refresh"});
}

// ---- The event stream ----

EventStream OpenEvents(const AppRig& rig, std::optional<std::string> last = std::nullopt) {
  // The checks on status and headers live here, so every test that opens a stream this way repeats
  // them.
  auto stream = EventStream::Open(rig.served->Socket(), rig.key, std::move(last));
  EXPECT_TRUE(stream) << stream.error().message;
  EXPECT_EQ(stream->status(), 200);
  EXPECT_EQ(stream->head().headers.Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(stream->head().headers.Get("Cache-Control"), "no-store");
  return std::move(*stream);
}

EventFrame NextFrame(EventStream& stream) {
  auto frame = stream.Next();
  EXPECT_TRUE(frame) << frame.error().message;
  // On a failed read an empty frame is returned, so the caller's comparisons fail and the test
  // goes on.
  return frame ? *frame : EventFrame{};
}

// Publish puts an event of the type on the bus and returns its number.
int64_t Publish(AppRig& rig, std::string type) {
  replica::Event event;
  event.type = std::move(type);
  // The bus assigns the number, so it is taken from the published event that Publish returns.
  return rig.store->bus().Publish(std::move(event)).seq;
}

TEST(AppEvents, ResumesAfterLastEventIDOrSaysWhatWasLost) {
  AppRig rig;
  struct Case {
    std::string name;
    // The header: a text, or a number counted back from the current one ("-1": one behind).
    std::optional<std::string> last;
    bool relative;
    std::vector<std::string> after_hello;  // the frames before the live marker
  } cases[] = {
      {"no header", std::nullopt, false, {}},
      {"not a number", "abc", false, {}},
      {"the current number", "0", true, {}},
      {"one behind", "-1", true, {"two"}},
      {"two behind", "-2", true, {"one", "two"}},
      {"a number this bus never gave", "50", true, {"reset"}},
      {"beyond 64 bits", "99999999999999999999", false, {"reset"}},
  };
  // All cases share one bus, so the numbers keep rising and older events pile up. Each case
  // publishes its own "one" and "two" and works from their numbers.
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const int64_t first = Publish(rig, "one");
    const int64_t current = Publish(rig, "two");
    std::optional<std::string> last = tc.last;
    // With "one" at 1001 and "two" at 1002, "-2" gives 1000 and replays both, while "-1" gives
    // 1001 and replays only "two".
    if (tc.relative) last = std::to_string(current + std::stoll(*tc.last));
    EventStream stream = OpenEvents(rig, last);
    EventFrame hello = NextFrame(stream);
    EXPECT_EQ(hello.event, "hello");
    // The hello carries the current number whatever the client asked for, even when older events
    // follow it.
    EXPECT_EQ(hello.id, std::to_string(current));
    const Value data = Value::parse(hello.data);
    EXPECT_EQ(Keys(data), (std::vector<std::string>{"seq", "status", "type"}));
    EXPECT_TRUE(data["status"].contains("daemon"));
    std::vector<std::string> got, want;
    for (const std::string& type : tc.after_hello) {
      // A replayed "one" keeps its first number. "two" and "reset" both carry the current one, so
      // a client that reconnects after a reset continues from there.
      want.push_back(type + " " + std::to_string(type == "one" ? first : current));
      EventFrame f = NextFrame(stream);
      got.push_back(f.event + " " + f.id);
      if (f.event == "reset") {
        EXPECT_EQ(Value::parse(f.data), Value({{"org_id", nullptr},
                                               {"reason", "events_lost"},
                                               {"seq", current},
                                               {"type", "reset"}}));
      }
    }
    EXPECT_EQ(got, want);
    // Then only what is published from now on.
    const int64_t marker = Publish(rig, "marker");
    EventFrame live = NextFrame(stream);
    EXPECT_EQ(live.event + " " + live.id, "marker " + std::to_string(marker));
  }
}

TEST(AppEvents, AnIDFromBeforeARestartGivesAReset) {
  // A fresh bus continues 1000 above the stored number with nothing retained.
  AppRig rig;
  // The number 5 lies far below where the new bus starts, and the events in between are not held,
  // so they cannot be replayed.
  EventStream stream = OpenEvents(rig, "5");
  EXPECT_EQ(NextFrame(stream).event, "hello");
  const EventFrame reset = NextFrame(stream);
  EXPECT_EQ(reset.event, "reset");
  EXPECT_EQ(Value::parse(reset.data)["reason"], "events_lost");
}

TEST(AppEvents, PingsAnIdleStreamAndEndsWhenTheClientLeaves) {
  // A ping every 20 milliseconds instead of the default 25 seconds keeps the test short.
  AppRig rig(Options{.ping_every = milliseconds(20)});
  {
    // The stream lives only inside this block; leaving it closes the connection, which stands for
    // the client going away.
    EventStream stream = OpenEvents(rig);
    EXPECT_EQ(NextFrame(stream).event, "hello");
    for (int i = 0; i < 3; ++i) {
      const EventFrame ping = NextFrame(stream);
      EXPECT_EQ(ping.comment, "ping");
      // A ping has no event name, so clients that act on named events are not disturbed by it.
      EXPECT_EQ(ping.event, "");
    }
    EXPECT_EQ(rig.store->bus().Subscribers(), 1u);
  }
  // The next ping fails to reach the client that left, and its subscription goes.
  for (int i = 0; i < 500 && rig.store->bus().Subscribers() != 0; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_EQ(rig.store->bus().Subscribers(), 0u);
}

TEST(AppEvents, EndsWhenServingStops) {
  AppRig rig;
  EventStream stream = OpenEvents(rig);
  EXPECT_EQ(NextFrame(stream).event, "hello");
  rig.served->Stop();
  // Stopping must end an open stream by itself. The limit of 10 seconds keeps the test from
  // hanging if it does not.
  auto next = stream.Next(milliseconds(10000));
  EXPECT_FALSE(next) << next->event;
  // Checked once without waiting: by now the handler has to have returned and given up its
  // subscription.
  EXPECT_EQ(rig.store->bus().Subscribers(), 0u);
}

TEST(AppEvents, StatusEventsCarryAFreshStatusEscaped) {
  AppRig rig;
  rig.SignIn(false, {.subject = "acct-1"});
  ASSERT_TRUE(rig.store->UpdateIdentity(rig.c, [](replica::Identity& id) {
    id.agent_id = "ag-1";
    // The name holds the three characters that must be escaped in the frames: less-than, ampersand
    // and greater-than.
    id.agent_name = "R<&>D";
  }));
  EventStream stream = OpenEvents(rig);
  const EventFrame hello = NextFrame(stream);
  EXPECT_NE(hello.data.find(R"("name":"R\u003c\u0026\u003eD")"), std::string::npos) << hello.data;

  // This second API serves nothing. It shares the rig's store, and with it the bus, which is how
  // its status event reaches a stream opened on the first one.
  API api(Options{.home = rig.served->Home(), .store = rig.store.get(), .agent = rig.agent});
  api.PublishStatus();
  const EventFrame status = NextFrame(stream);
  EXPECT_EQ(status.event, "status");
  // Nothing else was published after it, so the frame's number is the latest the bus has given.
  EXPECT_EQ(status.id, std::to_string(rig.store->bus().Seq()));
  EXPECT_EQ(status.data.find('<'), std::string::npos) << status.data;
  const Value data = Value::parse(status.data);
  EXPECT_EQ(data["type"], "status");
  // The escapes are only another spelling within JSON: after parsing, the name reads as it was
  // stored.
  EXPECT_EQ(data["status"]["machine"]["name"], "R<&>D");
  EXPECT_EQ(data["status"]["machine"]["signed_in"], true);
}

TEST(AppEvents, PublishStatusWithoutAReplicaDoesNothing) {
  // No store, engine or manager is set and the home does not exist; building the status must still
  // work and give an empty sync list.
  API api(Options{.home = "/nonexistent"});
  api.PublishStatus();
  EXPECT_EQ(api.BuildStatus(base::Cancel())["sync"], Value::array());
}

}  // namespace
}  // namespace kavro::localapi
