/*
 * Tests the mutation and queue routes on a real replica, at three depths: over the served socket,
 * by calling QueueRoutes directly where a test must control cancelling or the stack, and with a
 * running engine against a scripted fake server. Entries are queued through the API or the rig,
 * pushed into states such as stuck by SQL where needed, and then read back from both the answer
 * and the outbox. With the fake server, the identity answer must be scripted before the sign-in
 * and Reload that start the send loop.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "base/json.h"
#include "base/limits.h"
#include "base/sqlite.h"
#include "localapi/internal/api.h"
#include "localapi/internal/queue.h"
#include "localapi/localapi.h"
#include "localapi/status_testutil.h"
#include "syncer/engine.h"
#include "testsupport/stack.h"

namespace kavro::localapi {
namespace {

using base::json::Value;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Joined from two halves, so this source never holds the line whole. The header alone is enough
// for the secret check to refuse a text.
std::string KeyLine() { return "-----BEGIN PRIVATE" + std::string(" KEY-----"); }

// Everything the replica holds of the queue and the notes, to show that nothing changed.
std::string QueueAndRows(AppRig& rig) {
  // Names the states one by one, so the result does not depend on which ones the outbox lists by
  // default. Two equal texts mean the same entries in the same states and the same number of rows
  // per model.
  std::string out;
  auto items = rig.store->outbox().List(
      rig.c, "", {"pending", "sending", "stuck", "rejected", "applied", "done", "discarded"}, 1000);
  EXPECT_TRUE(items);
  for (const auto& m : *items) out += m.client_mutation_id + " " + m.state + "\n";
  for (const char* model : {"memory_note", "memory_proposal", "issue"}) {
    auto rows = rig.store->Rows(rig.c, model, "");
    EXPECT_TRUE(rows);
    out += std::string(model) + " " + std::to_string(rows ? rows->size() : 0) + "\n";
  }
  return out;
}

// Puts entries into states that would take many failed sends to reach. It opens a second
// connection to the database the store is using, so it waits up to five seconds for a lock.
void Sql(AppRig& rig, const std::string& sql) {
  auto conn = base::sqlite::Conn::Open(rig.served->Home() + "/cache.db",
                                       base::sqlite::Mode::kReadWrite, {"busy_timeout = 5000"});
  ASSERT_TRUE(conn) << conn.error().message;
  auto done = (*conn)->Exec(rig.c, sql);
  ASSERT_TRUE(done) << done.error().message;
}

// Each case must give its exact problem and leave QueueAndRows unchanged. The cases go through the
// checks of HandleMutation: sign-in, decoding, the range of wait_ms, the secret scan and the
// outbox's own refusal.
TEST(AppMutations, RefusesBadRequestsAndLeavesTheReplicaAsItWas) {
  AppRig rig;
  struct Case {
    std::string name;
    bool signed_in;
    std::string body;
    int status;
    std::string code, title, hint;  // hint: a prefix
  } cases[] = {
      {"the person not signed in", false, "{", 401, "session_required", "Sign in",
       "Sign in to the app (POST /v1/auth/human/start) first."},
      {"an undeclared member", true, R"({"model":"issue","org":"o1"})", 422, "validation_failed",
       "Invalid request", "json: unknown field \"org\""},
      {"a body over 8 MiB", true,
       R"({"model":"issue","op":"insert","data":{"title":")" + std::string(kBodyLimit, 'x') +
           "\"}}",
       422, "validation_failed", "Invalid request", "unexpected EOF"},
      {"malformed JSON", true, R"({"model":)", 422, "validation_failed", "Invalid request", ""},
      {"a note holding a secret", true,
       R"({"org_id":"o1","model":"memory_note","op":"insert","data":{"name":"n","body":"x\n)" +
           KeyLine() + R"("}})",
       422, "secret_detected", "Secret detected", "Remove the secret"},
      {"a proposal's draft holding a secret", true,
       R"({"org_id":"o1","model":"memory_proposal","op":"insert","data":{"draft":{"description":")" +
           KeyLine() + R"("}}})",
       422, "secret_detected", "Secret detected", "Remove the secret"},
      {"wait_ms above its range", true, R"({"model":"issue","wait_ms":10001})", 422,
       "validation_failed", "Invalid request", "wait_ms must be 0..10000"},
      {"wait_ms below its range", true, R"({"model":"issue","wait_ms":-1})", 422,
       "validation_failed", "Invalid request", "wait_ms must be 0..10000"},
      {"wait_ms with a fraction", true, R"({"model":"issue","wait_ms":1.5})", 422,
       "validation_failed", "Invalid request", "json: cannot unmarshal number"},
      {"base_version with a fraction", true, R"({"model":"issue","base_version":2.5})", 422,
       "validation_failed", "Invalid request", "json: cannot unmarshal number"},
      {"a model the replica does not know", true,
       R"({"org_id":"o1","model":"nonsense","op":"insert","data":{}})", 422, "validation_failed",
       "Invalid mutation", "unknown model \"nonsense\""},
  };
  // One entry is there from the start, so the comparison would also notice a refused request that
  // changed or removed something.
  rig.Queue("agent");
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Nothing signs the person out again, so the case without a sign-in has to stay first in the
    // table.
    if (tc.signed_in && !rig.human->Load()) rig.SignIn(true, {.subject = "h"});
    // Taken after the sign-in, so that only the request lies between the two snapshots.
    const std::string before = QueueAndRows(rig);
    // Sent in the background: the server answers a body over the limit before reading it all.
    auto conn = testsupport::HTTPConn::DialUnix(rig.served->Socket());
    ASSERT_TRUE(conn);
    conn->SendInBackground(
        testsupport::HTTPRequestText("POST", "/v1/mutations", Bearer(rig.key), tc.body));
    auto answer = conn->Read();
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->status, tc.status) << answer->body;
    const Value problem = JSONOf(*answer);
    EXPECT_EQ(answer->headers.Get("Content-Type"), "application/problem+json");
    EXPECT_EQ(problem["code"], tc.code);
    EXPECT_EQ(problem["title"], tc.title);
    // An empty prefix fits any hint; the malformed JSON case uses that to leave the parser's
    // wording open.
    EXPECT_TRUE(problem["hint"].get<std::string>().starts_with(tc.hint)) << problem["hint"];
    // The refusal must not repeat the secret: no part of the key line may show up in the answer.
    EXPECT_EQ(answer->body.find("BEGIN"), std::string::npos);
    if (tc.code == "secret_detected") {
      EXPECT_TRUE(problem["findings"].is_array());
    }
    EXPECT_EQ(QueueAndRows(rig), before);
  }
}

// Both requests come back as pending at once. The first also shows that the secret scan is bound
// to the model: the key line in an issue title is accepted.
TEST(AppMutations, QueuesAsThePersonOnTheWebAndKicksItsSendLoop) {
  auto engine = std::make_shared<ReportingEngine>();
  AppRig rig(Options{.engine = engine});
  rig.SignIn(true, {.subject = "h"});
  struct Case {
    std::string name, body;
    std::string model;
  } cases[] = {
      {"a tracker text is not scanned",
       R"({"org_id":"o1","model":"issue","op":"insert","data":{"title":")" + KeyLine() +
           R"("},"wait_ms":0})",
       "issue"},
      {"wait_ms above zero without a runner of the person",
       R"({"org_id":"o1","model":"issue","op":"insert","data":{"title":"t"},"wait_ms":10000})",
       "issue"},
  };
  // Sets the engine up for the agent and not for the person, so the wait of 10000 ms in the second
  // case must be skipped.
  engine->Set(false, "agent", {});
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto answer = rig.Client().Do("POST", "/v1/mutations", tc.body);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 202) << answer->body;
    const Value state = JSONOf(*answer);
    EXPECT_EQ(state["state"], "pending");
    EXPECT_EQ(state["principal"], "human");
    EXPECT_EQ(state["via"], "web");
    EXPECT_EQ(state["model"], tc.model);
    EXPECT_EQ(state["attempts"], 0);
    // Read back from the outbox, so the participant is checked where it is stored and not just in
    // the answer.
    auto stored =
        rig.store->outbox().StateOf(rig.c, state["client_mutation_id"].get<std::string>());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->principal, "human");
  }
  // One kick for each request, including the one that asked for no wait.
  EXPECT_EQ(engine->Calls(), (std::vector<std::string>{"kick human", "kick human"}));
}

// Calls the handler directly, because the test has to hold the cancel that stands for the client's
// connection.
TEST(AppMutations, AClientThatHangsUpEndsItsWait) {
  auto engine = std::make_shared<ReportingEngine>();
  AppRig rig(Options{.engine = engine});
  rig.SignIn(true, {.subject = "h"});
  // The person counts as active here, so HandleMutation does enter the wait; nothing ever settles
  // the entry, and only the hang-up can end it early.
  engine->Set(true, "human", {});
  Context ctx;
  ctx.options = Options{
      .home = rig.served->Home(), .store = rig.store.get(), .human = rig.human, .engine = engine};
  // A second set of routes over the rig's own store and engine; the served one takes no part in
  // this test.
  QueueRoutes queue(ctx);
  const std::string body =
      R"({"org_id":"o1","model":"issue","op":"insert","data":{"title":"t"},"wait_ms":10000})";
  base::Cancel hang_up;
  httpserver::Request request(
      {.method = "POST", .target = "/v1/mutations"},
      [&](size_t, bool,
          const httpserver::Request::BodyKeeper&) -> base::Result<httpserver::Request::BodyPrefix> {
        return httpserver::Request::BodyPrefix{body, false};
      },
      hang_up);
  RecordingWriter w;
  // Runs on its own thread, since the handler blocks until the wait ends.
  auto handled = std::async(std::launch::async, [&] { queue.HandleMutation(request, w); });
  // The wait begins after the kick.
  for (int i = 0; i < 1000 && engine->Calls().empty(); ++i)
    std::this_thread::sleep_for(milliseconds(5));
  // The kick comes just before the wait, so a short pause lets the handler get there. The mutation
  // was stored before the kick, so the stop cannot undo it.
  std::this_thread::sleep_for(milliseconds(50));
  hang_up.Stop();
  // Five seconds is half the requested wait: being ready by then means the hang-up ended it and
  // not the time limit.
  ASSERT_EQ(handled.wait_for(seconds(5)), std::future_status::ready);
  // Hanging up does not turn the answer into an error, as the mutation stays queued.
  EXPECT_EQ(w.status_, 202);
  EXPECT_EQ(JSONOf({.status = 202, .body = w.body_})["state"], "pending");
}

// Data nested as deep as the reader takes is queued, walked on a worker's stack from the body to
// the replica and back; one level more is refused as any body that does not read, and nothing is
// queued.
TEST(AppMutations, DataAsDeepAsTheReaderTakesIsQueuedOnAWorkersStack) {
  AppRig rig;
  rig.SignIn(true, {.subject = "h"});
  Context ctx;
  ctx.options = Options{.home = rig.served->Home(), .store = rig.store.get(), .human = rig.human};
  QueueRoutes queue(ctx);
  // The body's own object and the data's hold two levels.
  auto body = [](size_t levels) {
    // Two levels are taken off for the enclosing objects: for a total of 10, NestedJSON is asked
    // for 8.
    return R"({"org_id":"o1","model":"issue","op":"insert","data":{"title":"t","deep":)" +
           testsupport::NestedJSON(levels - 2) + "}}";
  };
  auto handle = [&](const std::string& text) {
    httpserver::Request request(
        {.method = "POST", .target = "/v1/mutations"},
        [&](size_t, bool, const httpserver::Request::BodyKeeper&)
            -> base::Result<httpserver::Request::BodyPrefix> {
          return httpserver::Request::BodyPrefix{text, false};
        },
        base::Cancel());
    RecordingWriter w;
    // The test's own thread may have a larger stack than a worker, which would hide an overflow,
    // so the handler runs on the worker's size.
    testsupport::RunWithStack(base::kWorkerStackBytes, [&] { queue.HandleMutation(request, w); });
    return testsupport::HTTPAnswer{.status = w.status_, .body = w.body_};
  };

  // Exactly at the limit. These options hold no engine, so nothing tries to send the entry and it
  // must still be pending.
  const auto queued = handle(body(base::kMaxJSONDepth));
  ASSERT_EQ(queued.status, 202) << queued.body.substr(0, 300);
  auto items = rig.store->outbox().List(rig.c, "human", {"pending"}, 10);
  ASSERT_TRUE(items) << items.error().message;
  ASSERT_EQ(items->size(), 1u);
  const std::string before = QueueAndRows(rig);

  // One level more has to fail while the body is read, with the reader's own message and with the
  // replica unchanged.
  const auto refused = handle(body(base::kMaxJSONDepth + 1));
  EXPECT_EQ(refused.status, 422);
  const Value problem = JSONOf(refused);
  EXPECT_EQ(problem.value("code", ""), "validation_failed");
  EXPECT_EQ(problem.value("hint", ""), "json: exceeded max depth");
  EXPECT_EQ(QueueAndRows(rig), before);
}

// The identity answer of the fake server for the person, listing the organisation "o1".
std::string PersonMe() {
  return Value({{"actor", {{"type", "human"}, {"id", "h1"}, {"name", "Ann"}}},
                {"account_id", "acc1"},
                {"org_id", "o1"},
                {"orgs", {{{"id", "o1"}, {"slug", "one"}, {"name", "One"}, {"kind", "personal"}}}}})
      .dump();
}

// The server's answer to a batch of one, saying that this entry was applied. The id must be that
// of the queued entry for the result to be matched to it.
std::string Applied(const std::string& cmid) {
  return Value({{"protocol", 1},
                {"results",
                 {{{"client_mutation_id", cmid},
                   {"status", "applied"},
                   {"model", "issue"},
                   {"version", 1},
                   {"sync_id", 7}}}}})
      .dump();
}

// The whole way of a waiting request: queued, sent, left without a result, sent again, applied,
// and answered with the final state.
TEST(AppMutations, AWaitEndsWithTheStateTheServerGave) {
  // A fixed delay of 50 ms between attempts leaves room for many of them within the ten seconds
  // the request waits.
  AppRig rig({}, true, {.retry_backoff = [](int) { return milliseconds(50); }});
  rig.fake->Script("GET /v1/me", fakeserver::JSONAnswer(200, PersonMe()));
  // The first batch gets no result for the entry, so that it goes again after the retry delay,
  // as often as it takes until the server's answer below is scripted.
  rig.fake->Script("POST /v1/sync/mutate",
                   fakeserver::JSONAnswer(200, R"({"protocol":1,"results":[]})"));
  rig.SignIn(true, {.subject = "h"});
  rig.running->engine->Reload();
  // HandleMutation waits only while the person's send loop is active; posting earlier could bring
  // back a pending state at once.
  ASSERT_TRUE(WaitUntil([&] { return rig.running->engine->Active("human"); }));

  // Posted from another thread because the call returns only after the outcome, and the outcome
  // depends on the steps below.
  auto posted = std::async(std::launch::async, [&] {
    return rig.Client().Do("POST", "/v1/mutations",
                           R"({"org_id":"o1","model":"issue","op":"insert","data":{"title":"t"},)"
                           R"("wait_ms":10000})");
  });
  // Once the first batch has reached the server, the entry is surely in the outbox and its id can
  // be looked up.
  ASSERT_TRUE(rig.fake->WaitForRequests("/v1/sync/mutate", 1, seconds(10)));
  auto queued = rig.store->outbox().List(rig.c, "human", {}, 10);
  ASSERT_TRUE(queued && queued->size() == 1);
  // Can be scripted only now, since the answer must carry an id that did not exist before the
  // request was queued.
  rig.fake->Script("POST /v1/sync/mutate",
                   fakeserver::JSONAnswer(200, Applied(queued->front().client_mutation_id)));
  auto answer = posted.get();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 202);
  const Value state = JSONOf(*answer);
  // The entry may already have moved on from applied to done when the state is read, so both are
  // right.
  EXPECT_TRUE(state["state"] == "applied" || state["state"] == "done") << state;
  // 7 is the sync_id written by Applied, which shows that the result kept is the one from the
  // server.
  EXPECT_EQ(Value::parse(state["result"].dump())["sync_id"], 7);
}

TEST(AppQueue, ListsCountsAndFiltersTheQueue) {
  AppRig rig;
  // The agent's entry is queued first, and the expected lists rely on that order; the limit of 1
  // therefore returns the agent's.
  const auto agent = rig.Queue("agent");
  const auto human = rig.Queue("human");
  Sql(rig, "UPDATE queue SET state = 'stuck' WHERE cmid = '" + agent.client_mutation_id + "'");
  struct Case {
    std::string name, query;
    std::vector<std::string> ids;
  } cases[] = {
      {"the default states", "", {agent.client_mutation_id, human.client_mutation_id}},
      {"only stuck", "?state=stuck", {agent.client_mutation_id}},
      {"states split without trimming", "?state=pending,%20stuck", {human.client_mutation_id}},
      {"one participant", "?principal=human", {human.client_mutation_id}},
      {"a limit", "?limit=1", {agent.client_mutation_id}},
      {"a limit that is not a number",
       "?limit=x",
       {agent.client_mutation_id, human.client_mutation_id}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto answer = rig.Client().Do("GET", "/v1/queue" + tc.query);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    const Value doc = JSONOf(*answer);
    std::vector<std::string> ids;
    for (const Value& item : doc["items"]) ids.push_back(item["client_mutation_id"]);
    EXPECT_EQ(ids, tc.ids);
    // The same counts are expected in every case, whatever the filter. The stuck entry of the
    // agent counts under both "unsent" and "stuck".
    EXPECT_EQ(doc["counts"], Value({{"agent", {{"unsent", 1}, {"stuck", 1}, {"rejected", 0}}},
                                    {"human", {{"unsent", 1}, {"stuck", 0}, {"rejected", 0}}}}));
  }
  auto empty = rig.Client().Do("GET", "/v1/queue?state=rejected");
  ASSERT_TRUE(empty);
  // No match gives an empty array and not null.
  EXPECT_EQ(JSONOf(*empty)["items"], Value::array());
}

// Shows that a limit out of range is not cut down to 1000: 5000 is clamped to 1001, which the
// outbox reads as its default of 500.
TEST(AppQueue, ALimitAbove1000GivesAtMost500) {
  AppRig rig;
  // One entry more than the default, so that a list of 500 proves something was held back.
  for (int i = 0; i < 501; ++i) rig.Queue("agent");
  auto answer = rig.Client().Do("GET", "/v1/queue?limit=5000");
  ASSERT_TRUE(answer);
  EXPECT_EQ(JSONOf(*answer)["items"].size(), 500u);
}

// The cases build on each other and run in table order: the agent's entry is shown as stuck before
// its retry makes it pending, and the rejected one refuses a retry before it is discarded.
TEST(AppQueue, ShowsRetriesAndDiscardsEntriesOfEitherParticipant) {
  auto engine = std::make_shared<ReportingEngine>();
  AppRig rig(Options{.engine = engine});
  const auto agent = rig.Queue("agent");
  const auto human = rig.Queue("human");
  // The attempts are raised to 5 so that the check at the end can see the retry set them back.
  Sql(rig, "UPDATE queue SET state = 'stuck', attempts = 5 WHERE cmid = '" +
               agent.client_mutation_id + "'");
  Sql(rig, "UPDATE queue SET state = 'rejected' WHERE cmid = '" + human.client_mutation_id + "'");
  const std::string a = agent.client_mutation_id, h = human.client_mutation_id;
  struct Case {
    std::string name, method, target;
    int status;
    std::string state_or_code, hint;
  } cases[] = {
      {"one mutation", "GET", "/v1/mutations/" + a, 200, "stuck", ""},
      {"an unknown mutation", "GET", "/v1/mutations/nope", 404, "not_found",
       "The mutation is not in the replica of this machine."},
      {"retrying a stuck agent entry", "POST", "/v1/queue/" + a + "/retry", 200, "pending", ""},
      {"retrying a rejected entry", "POST", "/v1/queue/" + h + "/retry", 409, "conflict",
       "a rejected mutation cannot be retried"},
      {"retrying an unknown entry", "POST", "/v1/queue/nope/retry", 404, "not_found", ""},
      {"discarding a rejected entry", "DELETE", "/v1/queue/" + h, 200, "discarded", ""},
      {"discarding it again", "DELETE", "/v1/queue/" + h, 200, "discarded", ""},
      {"discarding an unknown entry", "DELETE", "/v1/queue/nope", 404, "not_found", ""},
  };
  // Discarding the same entry twice succeeds both times, so a client may safely repeat the call
  // after losing an answer.
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto answer = rig.Client().Do(tc.method, tc.target);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, tc.status) << answer->body;
    const Value doc = JSONOf(*answer);
    // A success carries the state of the mutation and a refusal the code of the problem; the table
    // keeps both in one column.
    if (tc.status == 200) {
      EXPECT_EQ(doc["state"], tc.state_or_code);
    } else {
      EXPECT_EQ(doc["code"], tc.state_or_code);
      if (!tc.hint.empty()) {
        EXPECT_EQ(doc["hint"], tc.hint);
      }
    }
  }
  // Only the successful retry woke a send loop: the entry's own participant's.
  EXPECT_EQ(engine->Calls(), std::vector<std::string>{"kick agent"});
  auto retried = rig.store->outbox().StateOf(rig.c, a);
  ASSERT_TRUE(retried);
  // Back from 5 to 0, so the entry starts over with its full number of attempts.
  EXPECT_EQ(retried->attempts, 0);
}

// Follows a retry through to the server, where the test before it only looks at the kick.
TEST(AppQueue, RetryingAnAgentEntrySendsItToTheServer) {
  AppRig rig({}, true);
  rig.fake->Script("GET /v1/me", fakeserver::JSONAnswer(200, AgentMe()));
  ASSERT_TRUE(
      rig.store->UpdateIdentity(rig.c, [](replica::Identity& id) { id.machine_id = "m1"; }));
  const auto entry = rig.Queue("agent");
  // Marked stuck before the sign-in and Reload, so the send loop never sees the entry as pending.
  Sql(rig, "UPDATE queue SET state = 'stuck', attempts = 5 WHERE cmid = '" +
               entry.client_mutation_id + "'");
  // Ready before the retry, so the first batch that arrives already gets its result.
  rig.fake->Script("POST /v1/sync/mutate",
                   fakeserver::JSONAnswer(200, Applied(entry.client_mutation_id)));
  rig.SignIn(false, {.subject = "acct-1"});
  rig.running->engine->Reload();
  // Without this, the silence checked next would prove nothing: no loop might be running yet.
  ASSERT_TRUE(WaitUntil([&] { return rig.running->engine->Active("agent"); }));
  // A stuck entry is never sent on its own.
  EXPECT_FALSE(rig.fake->WaitForRequests("/v1/sync/mutate", 1, milliseconds(300)));

  // The retry must be enough by itself to get the entry sent; Reload is not called again.
  auto answer = rig.Client().Do("POST", "/v1/queue/" + entry.client_mutation_id + "/retry");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  ASSERT_TRUE(rig.fake->WaitForRequests("/v1/sync/mutate", 1, seconds(10)));
  // The server sees the request before its answer is stored here, so the state is polled and not
  // read once.
  ASSERT_TRUE(WaitUntil([&] {
    auto st = rig.store->outbox().StateOf(rig.c, entry.client_mutation_id);
    return st && (st->state == "applied" || st->state == "done");
  }));
}

}  // namespace
}  // namespace kavro::localapi
