/*
 * Drives the sign-in, machine registration and sign-out routes over the app's socket against a
 * fake server, then checks both the answers and what was left behind in the sessions, the
 * credential store, the replica and the queue. Each test builds its own SignInFixture, so no state
 * passes between tests. The bodies the fake server recorded show what the daemon sent, and in
 * which order. Several tests run one route repeatedly, since the outcome depends on what the
 * earlier call stored or used up.
 */
#include <gtest/gtest.h>

#include "auth/heldrefresh_testutil.h"
#include "auth/manager.h"
#include "credstore/credstore.h"
#include "httpc/httpc.h"
#include "localapi/signin_testutil.h"
#include "replica/bus.h"
#include "replica/outbox.h"
#include "replica/store.h"
#include "replica/tx.h"
#include "testsupport/appclient.h"

namespace kavro::localapi {
namespace {

using base::json::Value;

constexpr std::string_view kStart = "/v1/auth/human/start";
constexpr std::string_view kFinish = "/v1/auth/human/finish";
constexpr std::string_view kRegister = "/v1/auth/machine/register";

// Approve follows the authorize URL as the browser would and gives the loopback URL it is sent
// back to.
std::string Approve(const std::string& authorize_url) {
  // The 302 is taken as the answer itself and not followed: its Location is the callback URL,
  // which the tests pass to the finish route by hand, so nothing has to listen on the loopback
  // port.
  auto http = auth::NewHTTPClient(std::chrono::seconds(20));
  httpc::Request req;
  req.url = authorize_url;
  auto res = http->Do(base::Cancel(), req);
  EXPECT_TRUE(res) << res.error().message;
  if (!res) return "";
  EXPECT_EQ(res->status(), 302);
  return res->headers().Get("Location");
}

std::string FinishBody(std::string_view callback, std::string_view machine = "") {
  // Without a machine name the member is still sent, as "", which the daemon treats like a missing
  // one.
  return Value{{"callback_url", callback}, {"machine_name", machine}}.dump();
}

TEST(BrowserSignIn, FinishSignsThePersonInOnceAndTheFlowServesOneAttempt) {
  SignInFixture f;
  auto start = f.Post(kStart, Value{{"server", f.fake->URL()}}.dump());
  ASSERT_EQ(start.status, 200) << start.body;
  Value flow = JSONOf(start);
  EXPECT_TRUE(flow["redirect_uri"].get<std::string>().starts_with("http://127.0.0.1:"));
  EXPECT_TRUE(flow["expires_at"].get<std::string>().ends_with("Z"));
  const std::string callback = Approve(flow["authorize_url"]);
  // Asserted rather than expected, because the finish route finds its flow by this state and the
  // rest of the test would mean nothing without it.
  ASSERT_NE(callback.find("state=" + flow["state"].get<std::string>()), std::string::npos);

  auto finish = f.Post(kFinish, FinishBody(callback, "Desk"));
  ASSERT_EQ(finish.status, 200) << finish.body;
  Value account = JSONOf(finish);
  EXPECT_EQ(account["signed_in"], true);
  EXPECT_EQ(account["account_id"], "person-1");
  // The name given at finish reaches the server's registration request, which shows that finishing
  // also registers the machine.
  EXPECT_EQ(f.BodiesTo("/v1/machines").at(0)["name"], "Desk");
  // The agent has a session too, though only the person went through the browser.
  EXPECT_TRUE(f.agent->Load());

  // The same callback again: the first attempt removed the flow, so the answer is the one for an
  // unknown state and not a second exchange.
  auto twice = f.Post(kFinish, FinishBody(callback));
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(JSONOf(twice)["title"], "Unknown sign-in");
}

TEST(BrowserSignIn, AFailedExchangeUsesTheFlowUp) {
  SignInFixture f;
  auto start = f.Post(kStart, Value{{"server", f.fake->URL()}}.dump());
  ASSERT_EQ(start.status, 200) << start.body;
  const std::string state = JSONOf(start)["state"];
  const std::string redirect = JSONOf(start)["redirect_uri"];
  // The state is real and the code is not, so the flow is found and the exchange itself fails. The
  // title tells the two cases apart: "Sign-in failed" here, "Unknown sign-in" once the flow is
  // gone.
  auto failed = f.Post(kFinish, FinishBody(redirect + "?code=forged&state=" + state));
  EXPECT_EQ(failed.status, 400) << failed.body;
  EXPECT_EQ(JSONOf(failed)["title"], "Sign-in failed");
  // A failed exchange must leave no session of the person.
  EXPECT_FALSE(f.human->Load());

  auto retried = f.Post(kFinish, FinishBody(redirect + "?code=forged&state=" + state));
  EXPECT_EQ(JSONOf(retried)["title"], "Unknown sign-in");
  // Without a state the lookup is made with an empty text, which matches no flow.
  auto stateless = f.Post(kFinish, FinishBody(redirect + "?code=x"));
  EXPECT_EQ(JSONOf(stateless)["title"], "Unknown sign-in");
  // The parse error leaves out the URL and with it the code.
  auto unparsable = f.Post(kFinish, FinishBody("http://127.0.0.1:9x/callback?code=secret-code"));
  EXPECT_EQ(unparsable.status, 422) << unparsable.body;
  // The whole hint is compared, so any part of the URL or its code slipping in would fail the
  // test.
  EXPECT_EQ(JSONOf(unparsable)["hint"], "callback_url: invalid port \":9x\" after host");
}

TEST(BrowserSignIn, StartWithoutAnyServerAsksForOne) {
  SignInFixture f;
  auto answer = f.Post(kStart, "{}");
  EXPECT_EQ(answer.status, 422);
  EXPECT_EQ(JSONOf(answer)["hint"], "pass `server`: the daemon knows no Kavro server yet");
  // Once the person is signed in the daemon knows a server, and even an empty body is enough to
  // start.
  f.SignInPerson();
  EXPECT_EQ(f.Post(kStart, "").status, 200);
}

TEST(MachineRegistration, NeedsThePersonAndReusesTheMachineUnlessANewOneIsAsked) {
  SignInFixture f;
  // Nobody is signed in yet, so the route refuses before any request goes to the server.
  auto refused = f.Post(kRegister, "{}");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(JSONOf(refused)["code"], "session_required");

  f.SignInPerson();
  ASSERT_EQ(f.Post(kRegister, R"({"machine_name":"one"})").status, 200);
  // The account's protected folders fetched with the agent's new session.
  auto settings = f.fake->RequestsTo("/v1/me/settings");
  // Exactly one fetch, so RegisterMachine asks for the settings once per registration.
  ASSERT_EQ(settings.size(), 1u);
  EXPECT_EQ(settings[0].headers.Get("X-Kavro-Via"), "cli");
  auto agent = f.agent->Load();
  ASSERT_TRUE(agent);
  // Compared with the agent's own token: the person's would also be a valid bearer, but the wrong
  // participant.
  EXPECT_EQ(settings[0].headers.Get("Authorization"),
            "Bearer " + f.agent->LoadTokens(*agent).value().access_token);
  // The first call has stored machine-1's successor data, so only new_machine keeps the id out of
  // the second body.
  ASSERT_EQ(f.Post(kRegister, R"({"new_machine":true})").status, 200);
  auto bodies = f.BodiesTo("/v1/machines");
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_FALSE(bodies[1].contains("machine_id"));
  EXPECT_EQ(f.store->Identity(base::Cancel()).machine_id, "machine-2");

  // A machine the server forgot: asked once with its id, then as a new one.
  f.fake->account().ForgetMachines();
  // This single call makes two requests, which takes the count from 2 to 4: bodies[2] carries
  // machine-2 and gets a 404, bodies[3] goes without an id and yields machine-3.
  auto again = f.Post(kRegister, "{}");
  ASSERT_EQ(again.status, 200) << again.body;
  bodies = f.BodiesTo("/v1/machines");
  ASSERT_EQ(bodies.size(), 4u);
  EXPECT_EQ(bodies[2]["machine_id"], "machine-2");
  EXPECT_FALSE(bodies[3].contains("machine_id"));
  EXPECT_EQ(JSONOf(again)["machine_id"], "machine-3");
  // One reload for each of the three registrations that succeeded; the refused first call made
  // none.
  EXPECT_EQ(f.engine->reloads(), 3);
}

TEST(MachineRegistration, TheMachineNameFallsBackToTheHostName) {
  SignInFixture f;
  f.SignInPerson();
  ASSERT_EQ(f.Post(kRegister, "").status, 200);
  // Read the same way as the daemon's own HostName, so a long name is cut at the same length.
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(f.BodiesTo("/v1/machines").at(0)["name"], host);

  SignInFixture named([](Options& o) {
    o.machine_name = "configured";
    o.machine_os = "darwin";
  });
  named.SignInPerson();
  ASSERT_EQ(named.Post(kRegister, "").status, 200);
  // The whole body is compared, which also shows that a first registration sends no machine_id.
  EXPECT_EQ(named.BodiesTo("/v1/machines").at(0),
            (Value{{"name", "configured"}, {"os", "darwin"}}));
}

TEST(MachineRegistration, AnAnswerWithoutTokenChangesNothing) {
  SignInFixture f;
  f.SignInPerson();
  // The server accepts the registration but leaves the token out, the case RegisterMachine catches
  // before its first write.
  f.fake->account().SetMachineAnswersWithoutToken(true);
  auto answer = f.Post(kRegister, "{}");
  EXPECT_EQ(answer.status, 500) << answer.body;
  EXPECT_EQ(JSONOf(answer)["hint"], "POST /v1/machines returned no token");
  EXPECT_FALSE(f.agent->Load());
  // Together with the check above and the one below this covers the three places a registration
  // writes to: the agent's session, the replica's identity and the credential store.
  EXPECT_EQ(f.store->Identity(base::Cancel()), replica::Identity{});
  credstore::FileStore secrets(credstore::FilePath(f.home));
  // The key is the one MachineAccount builds from the issuer.
  EXPECT_FALSE(secrets.Get("machine:" + f.fake->URL()));
}

TEST(MachineRegistration, RefusalsAndAnUnreachableServerAreMapped) {
  SignInFixture f;
  f.SignInPerson();
  // The script serves a single request, so the next registration needs one of its own.
  f.fake->ScriptOnce("POST /v1/machines",
                     fakeserver::JSONAnswer(403, R"({"code":"machine_limit","title":"Too many"})"));
  auto limited = f.Post(kRegister, "{}");
  EXPECT_EQ(limited.status, 403);
  EXPECT_EQ(JSONOf(limited)["code"], "machine_limit");
  EXPECT_EQ(JSONOf(limited)["title"], "Machine registration refused");
  // The refusal has no code, so the daemon puts in its own while keeping the server's status.
  f.fake->ScriptOnce("POST /v1/machines", fakeserver::JSONAnswer(409, "{}"));
  EXPECT_EQ(JSONOf(f.Post(kRegister, "{}"))["code"], "machine_register_failed");

  // With the server gone the error is no refusal, and the answer must be 503 offline and not the
  // general 500.
  f.fake->Stop();
  auto offline = f.Post(kRegister, "{}");
  EXPECT_EQ(offline.status, 503) << offline.body;
  EXPECT_EQ(JSONOf(offline)["code"], "offline");
}

// Puts a server row of the participant and queues `unsent` changes of it.
void SyncedRowWithUnsent(replica::Store& store, std::string_view participant, int unsent) {
  base::Cancel c;
  // The org must be listed in the store, since the sign-out purges the participant's rows org by
  // org.
  ASSERT_TRUE(store.SetOrgs(c, {{.id = "o1", .slug = "acme", .name = "Acme"}}));
  ASSERT_TRUE(store.Update(c, [&](replica::Tx& tx) {
    return tx.PutServerRow(participant, "o1", "org:o1", "label",
                           Value{{"id", "l1"}, {"org_id", "o1"}, {"name", "bug"}, {"version", 1}},
                           1);
  }));
  // The updates all go to the one row but differ in name ("bug 0", "bug 1" and so on), and each
  // counts as a mutation of its own.
  for (int i = 0; i < unsent; ++i) {
    auto queued = store.outbox().Enqueue(c, {.principal = replica::Principal(participant),
                                             .org_id = "o1",
                                             .model = "label",
                                             .op = "update",
                                             .id = "l1",
                                             .data = Value{{"name", "bug " + std::to_string(i)}},
                                             .via = participant == "human" ? "web" : "cli"});
    ASSERT_TRUE(queued) << queued.error().message;
  }
}

TEST(Logout, UnsentChangesNeedForceAndTheParticipantsRowsGoWithAReset) {
  SignInFixture f;
  f.SignInPerson();
  SyncedRowWithUnsent(*f.store, "human", 3);

  // An empty body means no force, so the three unsent changes block the sign-out.
  auto refused = f.Post("/v1/auth/human/logout", "");
  EXPECT_EQ(refused.status, 409);
  Value problem = JSONOf(refused);
  EXPECT_EQ(problem["unsent"], 3);
  EXPECT_EQ(problem["hint"],
            "3 mutations of this participant are not sent yet; sign out with force: true to "
            "discard them.");
  // The refusal comes before the session is touched: the person is still signed in.
  EXPECT_TRUE(f.human->Load());

  // Subscribed from the current sequence number, after the setup, so only events of the sign-out
  // arrive.
  auto sub = f.store->bus().Subscribe(f.store->bus().Seq());
  // The app's open event stream, past its hello.
  auto events = testsupport::EventStream::Open(f.served->Socket(), f.key);
  ASSERT_TRUE(events) << events.error().message;
  ASSERT_EQ(events->status(), 200);
  // The hello is read before signing out, which proves the stream is open by then and cannot miss
  // the reset.
  auto hello = events->Next();
  ASSERT_TRUE(hello && hello->event == "hello");
  auto out = f.Post("/v1/auth/human/logout", R"({"force":true})");
  ASSERT_EQ(out.status, 200) << out.body;
  Value answer = JSONOf(out);
  EXPECT_EQ(answer["signed_out"], true);
  EXPECT_EQ(answer["discarded"], 3);
  EXPECT_EQ(answer["revoked"], true);
  EXPECT_FALSE(f.human->Load());
  EXPECT_EQ(f.engine->stopped(), std::vector<std::string>{"human"});
  auto rows = f.store->Rows(base::Cancel(), "label", "");
  ASSERT_TRUE(rows) << rows.error().message;
  EXPECT_TRUE(rows->empty());
  bool reset = false;
  // Drained without waiting: the reset is published before the sign-out answers. Other events of
  // the purge may come in between, so the loop looks for one match and expects no order.
  while (auto event = sub.ch->TryRecv()) {
    reset = reset || (event->type == "reset" && event->reason == "signed_out");
  }
  EXPECT_TRUE(reset);
  // The stream shows the reset too, among the frames of the purge.
  std::optional<Value> shown;
  // Frames other than the reset are skipped. Each wait ends after ten seconds, so a missing reset
  // fails the test instead of hanging it.
  while (!shown) {
    auto frame = events->Next(std::chrono::seconds(10));
    ASSERT_TRUE(frame) << frame.error().message;
    if (frame->event == "reset") shown = Value::parse(frame->data);
  }
  EXPECT_EQ((*shown)["reason"], "signed_out") << *shown;
}

// Account "ann" signed out on the command line, which kept her unsent write for her; "bob" signed
// in since. The app's sign-out of the machine, its count and its forced discard, and the queue's
// counts are bob's alone: ann's write is neither counted, nor refuses the sign-out, nor discarded.
TEST(Logout, CountsAndDiscardsOnlyTheSignedInAccountsWrites) {
  SignInFixture f;
  const base::Cancel c;
  // Switches the account in the replica's identity alone. No tokens are needed, as the queue's
  // counts follow that identity.
  auto signed_in = [&](const char* account) {
    ASSERT_TRUE(f.store->UpdateIdentity(c, [&](replica::Identity& id) {
      id.server = "https://k.example";
      id.account_id = account;
    }));
  };
  auto write = [&](const char* title) {
    auto queued = f.store->outbox().Enqueue(c, {.principal = "agent",
                                                .org_id = "o1",
                                                .model = "issue",
                                                .op = "insert",
                                                .data = Value{{"title", title}},
                                                .via = "mcp"});
    EXPECT_TRUE(queued) << queued.error().message;
    // The id of the mutation, by which state_of finds it later whichever account is signed in.
    return queued ? queued->client_mutation_id : "";
  };
  auto unsent_in_queue = [&] {
    auto answer = f.served->Request("GET", "/v1/queue", Bearer(f.key), "");
    EXPECT_EQ(answer.status, 200) << answer.body;
    return JSONOf(answer)["counts"]["agent"]["unsent"];
  };
  auto state_of = [&](const std::string& cmid) {
    auto state = f.store->outbox().StateOf(c, cmid);
    // A failed lookup gives its error text, which matches none of the expected states and shows up
    // in the test's output.
    return state ? state->state : state.error().message;
  };
  signed_in("acc-ann");
  const std::string anns = write("ann's");
  // Stands for the sign-out on the command line: it keeps the write for its account instead of
  // discarding it.
  ASSERT_TRUE(f.store->outbox().KeepForSignOut(c, "agent", ""));
  signed_in("acc-bob");

  // Ann's write is still in the store, yet bob's count is 0, and the sign-out below passes without
  // force.
  EXPECT_EQ(unsent_in_queue(), 0);
  auto plain = f.Post("/v1/auth/machine/logout", "");
  ASSERT_EQ(plain.status, 200) << plain.body;
  EXPECT_EQ(JSONOf(plain)["discarded"], 0);

  // Now two unsent writes exist and one is bob's. The count, the refusal's number and the discard
  // must each say 1, not 2.
  const std::string bobs = write("bob's");
  EXPECT_EQ(unsent_in_queue(), 1);
  auto refused = f.Post("/v1/auth/machine/logout", "");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(JSONOf(refused)["unsent"], 1) << refused.body;
  auto forced = f.Post("/v1/auth/machine/logout", R"({"force":true})");
  ASSERT_EQ(forced.status, 200) << forced.body;
  EXPECT_EQ(JSONOf(forced)["discarded"], 1);
  EXPECT_EQ(state_of(bobs), "discarded");
  // Still pending after the forced discard, so ann's write can be sent once she signs in again.
  EXPECT_EQ(state_of(anns), "pending");
}

// The app's sign-out of the person while a refresh of the person's tokens is in flight, held
// before the server answers or before its answer is stored: no token set of the person is left,
// and the rotated tokens are revoked.
TEST(Logout, ThePersonsSignOutLeavesNoTokenSetOfARefreshInFlight) {
  for (const auth::HeldAt at : {auth::HeldAt::kBeforeTheAnswer, auth::HeldAt::kBeforeTheStore}) {
    SCOPED_TRACE(auth::Name(at));
    SignInFixture f;
    f.SignInPerson();
    auth::HeldRefresh held(*f.fake, at);
    // Copied before on_step is set below, so the refresh in flight runs without that hook and only
    // the sign-out's manager has it.
    const auth::Manager refresher = *f.human;
    f.human->on_step = held.OtherSteps();
    testsupport::HTTPAnswer out;
    (void)held.Run(refresher, [&] { out = f.Post("/v1/auth/human/logout", ""); });
    ASSERT_EQ(out.status, 200) << out.body;
    EXPECT_EQ(JSONOf(out)["revoked"], true);
    // The error is checked by kind: the session must be gone, not merely unreadable.
    EXPECT_TRUE(base::Is(f.human->Load().error(), auth::kNotLoggedIn));
    credstore::FileStore secrets(credstore::FilePath(f.home));
    auto left = secrets.Get("human:" + f.fake->URL());
    // The credential store is read directly, since a token set written late by the refresh could
    // remain there without any session pointing to it.
    EXPECT_TRUE(!left && base::Is(left.error(), credstore::kNotFound)) << "a token set is left";
    std::vector<std::string> revoked;
    for (const auto& request : f.fake->RequestsTo(fakeserver::kRevokePath)) {
      revoked.push_back(request.Form().Get("token"));
    }
    // An exact list: the rotated refresh token first, then the rotated access token, and no
    // request for the tokens they replaced.
    EXPECT_EQ(revoked, (std::vector<std::string>{std::string(auth::kRotatedRefreshToken),
                                                 std::string(auth::kRotatedAccessToken)}));
  }
}

TEST(Logout, NamesTheMachineAndTakesAnEmptyBody) {
  SignInFixture f;
  // "agent" is the internal name and no valid path value, so the request ends in 404 before
  // anything is stopped.
  auto agent = f.Post("/v1/auth/agent/logout", "{}");
  EXPECT_EQ(agent.status, 404);
  EXPECT_EQ(JSONOf(agent)["hint"], "This participant is not in the replica of this machine.");

  auto machine = f.Post("/v1/auth/machine/logout", "");
  ASSERT_EQ(machine.status, 200) << machine.body;
  // Signing out a machine that never signed in is no error: nothing was revoked and nothing
  // discarded.
  EXPECT_EQ(JSONOf(machine), (Value{{"signed_out", true}, {"revoked", false}, {"discarded", 0}}));
  // A single entry, under the internal name: the refused request above did not reach the engine.
  EXPECT_EQ(f.engine->stopped(), std::vector<std::string>{"agent"});
}

}  // namespace
}  // namespace kavro::localapi
