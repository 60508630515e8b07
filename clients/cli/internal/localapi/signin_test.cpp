/*
 * Exercises the password, code and new-password steps of the app's sign-in against a fake server,
 * and checks the answer the app gets, the requests that reached the fake, and what was stored or
 * logged. A test usually registers a user with the fake, posts the sign-in, then posts the step
 * that its answer names; the later steps work only on the pending sign-in that the first one left.
 * ScriptOnce replaces a single answer of the fake to reach a failure path. The last two tests call
 * SignInState and Unreachable directly, without a server.
 */
#include "localapi/internal/signin.h"

#include <gtest/gtest.h>

#include "base/wake.h"
#include "credstore/credstore.h"
#include "httpserver/httpserver.h"
#include "localapi/internal/api.h"
#include "localapi/signin_testutil.h"
#include "replica/store.h"
#include "web/url.h"

namespace kavro::localapi {
namespace {

using base::json::Value;

constexpr std::string_view kSignIn = "/v1/auth/human/sign-in";
constexpr std::string_view kTOTP = "/v1/auth/human/totp";
constexpr std::string_view kPassword = "/v1/auth/human/password";

// machine_name is left out when empty, while login, password and server go in even when blank, so
// that a test can send blank values on purpose.
std::string SignInBody(std::string_view server, std::string_view login = "ann",
                       std::string_view password = "pw-1", std::string_view machine = "") {
  Value body = {{"login", login}, {"password", password}, {"server", server}};
  if (!machine.empty()) body["machine_name"] = machine;
  return body.dump();
}

TEST(PasswordSignIn, CodeStepThenSignedInRegistersTheMachineAndSignsTheAgentIn) {
  SignInFixture f;
  f.fake->auth().AddAppUser({.login = "ann", .password = "pw-1", .totp_code = "123456"});

  // The login is sent with blanks and a tab around it and must reach the server as "ann", which
  // the check of the forwarded body below holds.
  auto first = f.Post(kSignIn, SignInBody(f.fake->URL(), "  ann\t", "pw-1", "Ann's laptop"));
  ASSERT_EQ(first.status, 200) << first.body;
  Value step = JSONOf(first);
  EXPECT_EQ(step["status"], "totp_required");
  EXPECT_TRUE(step["expires_at"].get<std::string>().ends_with("Z")) << step;
  // The minimum length belongs to the password change step, so a code step must not carry it.
  EXPECT_FALSE(step.contains("password_min_length"));
  EXPECT_EQ(f.BodiesTo("/v1/auth/app/sign-in").at(0)["login"], "ann");

  // The blank inside the code is dropped on the way: "123 456" has to match the 123456 that the
  // fake expects.
  auto second = f.Post(kTOTP, R"({"code":"123 456"})");
  ASSERT_EQ(second.status, 200) << second.body;
  Value done = JSONOf(second);
  EXPECT_EQ(done["status"], "signed_in");
  EXPECT_EQ(done["account"]["signed_in"], true);
  EXPECT_EQ(done["account"]["server"], f.fake->URL());

  // The machine registered under the person's tokens, as this system names itself.
  auto registrations = f.BodiesTo("/v1/machines");
  ASSERT_EQ(registrations.size(), 1u);
  // The whole object is compared, so a first registration must carry no machine_id: none is stored
  // yet.
  EXPECT_EQ(registrations[0], (Value{{"name", "Ann's laptop"}, {"os", "linux"}}));
  // The agent's session installed from the answer.
  auto agent = f.agent->Load();
  ASSERT_TRUE(agent) << agent.error().message;
  // The agent's session has its own client id; the person's, as SignInPerson saves it, is
  // kavro-app.
  EXPECT_EQ(agent->client_id, "kavro-cli");
  EXPECT_EQ(agent->server, f.fake->URL());
  EXPECT_TRUE(f.agent->LoadTokens(*agent));
  const replica::Identity id = f.store->Identity(base::Cancel());
  EXPECT_EQ(id.machine_id, "machine-1");
  EXPECT_EQ(id.machine_name, "Ann's laptop");
  EXPECT_EQ(id.agent_id, "agent-machine-1");
  EXPECT_EQ(id.agent_name, "Ann's laptop agent");
  // The machine id is filed under the server's URL, so ids given by different servers stay apart.
  credstore::FileStore secrets(credstore::FilePath(f.home));
  EXPECT_EQ(secrets.Get("machine:" + f.fake->URL()).value_or(""), "machine-1");
  // The time zone sent, the engine asked to pick both participants up.
  EXPECT_EQ(f.fake->account().TimeZone(), "Europe/Paris");
  EXPECT_GE(f.engine->reloads(), 1);

  // The next registration names the stored machine again.
  auto again = f.Post("/v1/auth/machine/register", "{}");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(JSONOf(again)["machine_id"], "machine-1");
  EXPECT_EQ(f.BodiesTo("/v1/machines").at(1)["machine_id"], "machine-1");
}

TEST(PasswordSignIn, PasswordChangeStepShowsItsMinimumOnlyWhenGiven) {
  // One round for each side of the rule: 14 must show up as a password_min_length of 14, while
  // with 0 the member has to be absent, not sent as 0.
  for (int64_t minimum : {int64_t{14}, int64_t{0}}) {
    SCOPED_TRACE(minimum);
    SignInFixture f;
    f.fake->auth().AddAppUser({.login = "ann",
                               .password = "pw-1",
                               .must_change_password = true,
                               .password_min_length = minimum});
    auto first = f.Post(kSignIn, SignInBody(f.fake->URL()));
    ASSERT_EQ(first.status, 200) << first.body;
    Value step = JSONOf(first);
    EXPECT_EQ(step["status"], "password_change_required");
    EXPECT_EQ(step.contains("password_min_length"), minimum > 0) << step;
    if (minimum > 0) {
      EXPECT_EQ(step["password_min_length"], minimum);
    }

    // The new password has 19 characters, above the minimum of 14, so both rounds accept it.
    auto second = f.Post(kPassword, R"({"new_password":"a long new password"})");
    ASSERT_EQ(second.status, 200) << second.body;
    EXPECT_EQ(JSONOf(second)["status"], "signed_in");
  }
}

TEST(PasswordSignIn, BodiesOutOfBoundsAreRefusedBeforeAnyServerCall) {
  SignInFixture f;
  const std::string login_msg = "login (1–100) and password (1–1024 characters) are required.";
  struct Case {
    const char* name;
    std::string_view path;
    std::string body;
    std::string hint;
  };
  // The lengths sit one past their limits: 101 for the login, 1025 for a password, 201 for the
  // machine name. The blank login mixes spaces with a no-break space, so trimming ASCII blanks
  // alone would let it pass. Codes are counted without their blanks: "12 345" is 6 bytes long but
  // has 5 digits. An unknown member gets a hint of its own, since the body then fails as a whole
  // and not by one value.
  const std::vector<Case> cases = {
      {"login of 101 bytes", kSignIn, SignInBody(f.fake->URL(), std::string(101, 'a')), login_msg},
      {"blank login", kSignIn, SignInBody(f.fake->URL(), " \u00a0 "), login_msg},
      {"empty password", kSignIn, SignInBody(f.fake->URL(), "ann", ""), login_msg},
      {"password of 1025 bytes", kSignIn, SignInBody(f.fake->URL(), "ann", std::string(1025, 'p')),
       login_msg},
      {"machine name of 201 bytes", kSignIn,
       SignInBody(f.fake->URL(), "ann", "pw", std::string(201, 'm')), login_msg},
      {"empty sign-in body", kSignIn, "", login_msg},
      {"unknown member", kSignIn, R"({"login":"ann","pasword":"x"})",
       "The body must be the JSON object of this request (contract/local)."},
      {"code of 5", kTOTP, R"({"code":"12 345"})", "The code has 6 digits."},
      {"code of 11", kTOTP, R"({"code":"12345678901"})", "The code has 6 digits."},
      {"empty code body", kTOTP, "", "The code has 6 digits."},
      {"empty new password", kPassword, R"({"new_password":""})",
       "new_password (1–1024 characters) is required."},
      {"new password of 1025 bytes", kPassword,
       Value{{"new_password", std::string(1025, 'n')}}.dump(),
       "new_password (1–1024 characters) is required."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = f.Post(c.path, c.body);
    EXPECT_EQ(answer.status, 422) << answer.body;
    EXPECT_EQ(JSONOf(answer)["hint"], c.hint);
  }
  // An empty list proves the order: the body is checked before any request goes out, whatever its
  // path.
  EXPECT_TRUE(f.fake->Requests().empty());

  // Nothing pending: the code and the new password are refused without a server call.
  for (auto [path, body] : {std::pair{kTOTP, R"({"code":"123456"})"},
                            std::pair{kPassword, R"({"new_password":"fresh"})"}}) {
    // Both bodies are well formed and pass the bounds, so the refusal is a 401 for the missing
    // sign-in and not a 422.
    auto answer = f.Post(path, body);
    EXPECT_EQ(answer.status, 401) << answer.body;
    EXPECT_EQ(JSONOf(answer)["code"], "sign_in_expired");
  }
  EXPECT_TRUE(f.fake->Requests().empty());

  // A login of exactly 100 bytes goes to the server, which does not know it.
  auto hundred = f.Post(kSignIn, SignInBody(f.fake->URL(), std::string(100, 'a')));
  EXPECT_EQ(hundred.status, 401) << hundred.body;
  EXPECT_EQ(JSONOf(hundred)["code"], "invalid_credentials");
}

TEST(PasswordSignIn, WrongCodeLeavesTheSignInPendingAndAnExpiredOneEndsIt) {
  SignInFixture f;
  f.fake->auth().AddAppUser({.login = "ann", .password = "pw-1", .totp_code = "123456"});
  ASSERT_EQ(f.Post(kSignIn, SignInBody(f.fake->URL())).status, 200);

  // The fake ends a ticket on a wrong code; a server that keeps it lets the app try again.
  f.fake->ScriptOnce("POST /v1/auth/app/totp",
                     fakeserver::JSONAnswer(401, R"({"code":"invalid_code","title":"Wrong code",)"
                                                 R"("hint":"Try again.","retry_after":30})"));
  auto wrong = f.Post(kTOTP, R"({"code":"654321"})");
  EXPECT_EQ(wrong.status, 401);
  Value refusal = JSONOf(wrong);
  EXPECT_EQ(refusal["code"], "invalid_code");
  EXPECT_EQ(refusal["title"], "Wrong code");
  EXPECT_EQ(refusal["hint"], "Try again.");
  EXPECT_EQ(refusal["retry_after"], 30);
  // This works without a new sign-in, so the 401 above left the pending step in place. The
  // scripted answer was used up by the wrong code, and the fake now checks the code itself.
  auto right = f.Post(kTOTP, R"({"code":"123456"})");
  ASSERT_EQ(right.status, 200) << right.body;
  EXPECT_EQ(JSONOf(right)["status"], "signed_in");
  EXPECT_EQ(f.fake->RequestsTo("/v1/auth/app/totp").size(), 2u);

  // An expired step clears the sign-in: the next code is refused here.
  ASSERT_EQ(f.Post(kSignIn, SignInBody(f.fake->URL())).status, 200);
  f.fake->ScriptOnce("POST /v1/auth/app/totp",
                     fakeserver::JSONAnswer(401, R"({"code":"sign_in_expired","title":"Again"})"));
  EXPECT_EQ(f.Post(kTOTP, R"({"code":"123456"})").status, 401);
  auto after = f.Post(kTOTP, R"({"code":"123456"})");
  EXPECT_EQ(after.status, 401);
  EXPECT_EQ(JSONOf(after)["hint"], "Sign in again with the login and password.");
  // Two codes of the first sign-in and the expired one make three, so the last code never left.
  // Its hint shows the same, as the scripted refusal held none.
  EXPECT_EQ(f.fake->RequestsTo("/v1/auth/app/totp").size(), 3u);
}

TEST(PasswordSignIn, ServerOfTheRequestWinsOverTheConfiguredOneOverAStoredSession) {
  // This one server lives through all the rows below, while each row builds a fixture of its own.
  auto other = fakeserver::Server::Start().value();
  struct Case {
    const char* name;
    bool request;  // the request names the fixture's fake
    bool config;   // config.toml names the other fake
    bool stored;   // a session of the person at the fixture's fake
    bool to_other;
  };
  // The rows trace the precedence. With request and configuration both set, the fixture's fake
  // gets the call; with configuration and a stored session, the other fake does; with the session
  // alone, it is the fixture's fake again.
  for (const Case& c : {Case{"request first", true, true, false, false},
                        Case{"then the configuration", false, true, true, true},
                        Case{"then a stored session", false, false, true, false}}) {
    SCOPED_TRACE(c.name);
    SignInFixture f([&](Options& o) {
      // The blanks around the URL must not matter: the second row still has to reach the other
      // fake.
      if (c.config) o.config_server = " " + other->URL() + " ";
    });
    // SignInPerson takes its tokens from the fake by a direct call, so it adds nothing to the
    // sign-in requests counted below.
    if (c.stored) f.SignInPerson();
    // Requests of earlier rows stay on this server's list, so the row is judged by the difference.
    const size_t before = other->RequestsTo("/v1/auth/app/sign-in").size();
    // A server of two blanks counts as not given, which hands the choice to the next source.
    auto answer = f.Post(kSignIn, SignInBody(c.request ? f.fake->URL() : "  "));
    EXPECT_EQ(answer.status, 401) << answer.body;  // nobody of that login on either
    EXPECT_EQ(other->RequestsTo("/v1/auth/app/sign-in").size() - before, c.to_other ? 1u : 0u);
    EXPECT_EQ(f.fake->RequestsTo("/v1/auth/app/sign-in").size(), c.to_other ? 0u : 1u);
  }

  // No request, configuration or session names a server here, so there is nowhere to send the
  // password and the answer is a 400.
  SignInFixture none;
  auto unknown = none.Post(kSignIn, SignInBody(""));
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(JSONOf(unknown)["code"], "server_unknown");
}

TEST(PasswordSignIn, UnreachableServerAnswersOfflineAndAnOddAnswerSignInFailed) {
  SignInFixture f;
  f.fake->auth().AddAppUser({.login = "ann", .password = "pw-1"});
  // A 200 whose status is no known step must not pass as progress: the app gets a 502 and the
  // reason goes to the log.
  f.fake->ScriptOnce("POST /v1/auth/app/sign-in",
                     fakeserver::JSONAnswer(200, R"({"status":"dance"})"));
  auto odd = f.Post(kSignIn, SignInBody(f.fake->URL()));
  EXPECT_EQ(odd.status, 502) << odd.body;
  EXPECT_EQ(JSONOf(odd)["code"], "sign_in_failed");
  auto log = f.Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].starts_with("app: sign-in: ")) << log[0];

  const std::string url = f.fake->URL();
  // With the fake stopped, the transport itself fails. That gives 503 and offline, apart from the
  // 502 above, where a server did answer.
  f.fake->Stop();
  auto offline = f.Post(kSignIn, SignInBody(url));
  EXPECT_EQ(offline.status, 503) << offline.body;
  EXPECT_EQ(JSONOf(offline)["code"], "offline");
}

// Every failure path with distinctive secrets: neither an answer nor a log line shows them.
TEST(PasswordSignIn, NoAnswerOrLogLineCarriesAPasswordCodeOrToken) {
  const std::vector<std::string> secrets = {"PW-SECRET-1", "246813", "NEWPW-SECRET-3",
                                            "TOKEN-SECRET-4", "CODE-SECRET-5"};
  SignInFixture f;
  // This user needs both a code and a new password, so one account leads through every step. The
  // minimum of 40 is well above the 14 characters of NEWPW-SECRET-3, which brings the 422 below.
  f.fake->auth().AddAppUser({.login = "ann",
                             .password = "PW-SECRET-1",
                             .totp_code = "999999",
                             .must_change_password = true,
                             .password_min_length = 40});
  std::vector<std::string> answers;
  // Keeps each body for the search at the end and returns just the status, so that one line can
  // post and check.
  auto post = [&](std::string_view path, std::string body) {
    auto answer = f.Post(path, body);
    answers.push_back(answer.body);
    return answer.status;
  };
  const std::string sign_in = SignInBody(f.fake->URL(), "ann", "PW-SECRET-1");
  // The JSON stops inside the token's string, so parsing fails while the secret is in the text. An
  // error message that quoted its input would leak it.
  const auto cut_token = fakeserver::JSONAnswer(200, R"({"access_token":"TOKEN-SECRET-4)");

  // A wrong password, a wrong code, a refused new password.
  EXPECT_EQ(post(kSignIn, SignInBody(f.fake->URL(), "ann", "PW-SECRET-0")), 401);
  EXPECT_EQ(post(kSignIn, sign_in), 200);
  EXPECT_EQ(post(kTOTP, R"({"code":"246 813"})"), 401);
  // The fake ends its ticket on a wrong code, so the right code needs a fresh sign-in first.
  EXPECT_EQ(post(kSignIn, sign_in), 200);
  EXPECT_EQ(post(kTOTP, R"({"code":"999999"})"), 200);
  EXPECT_EQ(post(kPassword, R"({"new_password":"NEWPW-SECRET-3"})"), 422);
  // Token answers cut short inside the token, at the end of a sign-in and of a browser sign-in.
  f.fake->auth().AddAppUser({.login = "ann", .password = "PW-SECRET-1"});
  f.fake->ScriptOnce("POST /oauth/token", cut_token);
  EXPECT_EQ(post(kSignIn, sign_in), 502);
  auto start = f.Post("/v1/auth/human/start", Value{{"server", f.fake->URL()}}.dump());
  ASSERT_EQ(start.status, 200) << start.body;
  f.fake->ScriptOnce("POST /oauth/token", cut_token);
  web::Values query;
  query.Set("code", "CODE-SECRET-5");
  // The state has to be the one that the start gave out, so that the finish gets as far as the
  // token request and meets the cut answer.
  query.Set("state", JSONOf(start)["state"]);
  query.Set("iss", f.fake->URL());
  const std::string redirect = JSONOf(start)["redirect_uri"];
  const std::string callback = redirect + "?" + query.Encode();
  EXPECT_EQ(post("/v1/auth/human/finish", Value{{"callback_url", callback}}.dump()), 400);
  // 9x is no port number, so this callback is refused for its form, with a 422, while it still
  // carries the code.
  EXPECT_EQ(post("/v1/auth/human/finish",
                 Value{{"callback_url", "http://127.0.0.1:9x/callback?" + query.Encode()}}.dump()),
            422);
  // A registration answer cut short after a sign-in, and as asked for by the app.
  f.fake->Script("POST /v1/machines", cut_token);
  f.fake->Script("PATCH /v1/me", cut_token);
  EXPECT_EQ(post(kSignIn, sign_in), 200);
  EXPECT_EQ(post("/v1/auth/machine/register", "{}"), 500);

  std::vector<std::string> log = f.Log();
  // The count makes sure that the failures did write log lines, so that the search below has some
  // to look through.
  ASSERT_EQ(log.size(), 3u);
  for (const std::string& text : answers) log.push_back(text);
  for (const std::string& text : log) {
    for (const std::string& secret : secrets) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
    }
  }
}

// A server that holds every request until released, for a sign-in that waits on the network.
class HeldServer {
 public:
  HeldServer() {
    // Port 0 lets the system pick a free port. The address is read before the listener is moved
    // into the server.
    auto listener = httpserver::Listener::TCP("127.0.0.1", 0).value();
    url_ = "http://" + listener.address();
    server_ = httpserver::Server::Start(std::move(listener), [this](httpserver::Request& r,
                                                                    httpserver::ResponseWriter& w) {
                // Arrival is told before the wait, so WaitArrived returns while the request is
                // still held.
                arrived_.Notify();
                // The wait also takes the request's own cancel, so Release is not the only thing
                // that can end it.
                release_.Wait(r.cancel());
                httpserver::PlainError(w, 503, "held");
              }).value();
  }
  // Runs before the members are destroyed, so a handler still held is let go before the server
  // stops; a test that fails early could otherwise hang here.
  ~HeldServer() { Release(); }
  const std::string& URL() const { return url_; }
  void WaitArrived() { arrived_.Wait(base::Cancel()); }
  void Release() { release_.Notify(); }

 private:
  std::string url_;
  base::Wake arrived_;
  base::Wake release_;

 public:
  // Declared last: it stops serving before the wakes go.
  std::unique_ptr<httpserver::Server> server_;
};

TEST(PasswordSignIn, SignInAtASlowServerStallsNoOtherSignIn) {
  SignInFixture f;
  f.fake->auth().AddAppUser({.login = "ann", .password = "pw-1", .totp_code = "123456"});
  HeldServer slow;
  // A raw connection is used because Post returns only with the answer, and this request has to
  // stay open while others run.
  auto first = testsupport::HTTPConn::DialUnix(f.served->Socket()).value();
  Fields fields = Bearer(f.key);
  fields.emplace_back("Content-Type", "application/json");
  ASSERT_TRUE(first.Send(testsupport::HTTPRequestText("POST", kSignIn, fields,
                                                      SignInBody(slow.URL(), "bob", "pw-2"))));
  // Fixes the order: the slow sign-in is already waiting at its server when the second one starts,
  // which makes the second the newer.
  slow.WaitArrived();

  auto second = f.Post(kSignIn, SignInBody(f.fake->URL()));
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(JSONOf(second)["status"], "totp_required");
  // The first sign-in still waits on its server: it has not been answered.
  EXPECT_FALSE(first.Read(std::chrono::milliseconds(0)));

  slow.Release();
  auto late = first.Read();
  ASSERT_TRUE(late) << late.error().message;
  // The held server's 503 is an answer, though no usable one, so the app gets 502 and not the 503
  // of an unreachable server.
  EXPECT_EQ(late->status, 502) << late->body;
  // The one that began first and ended last left the newer sign-in pending.
  auto code = f.Post(kTOTP, R"({"code":"123456"})");
  ASSERT_EQ(code.status, 200) << code.body;
  EXPECT_EQ(JSONOf(code)["status"], "signed_in");
}

TEST(SignInState, AStepThatEndsAfterANewerBeginOrAnEndIsNotKept) {
  SignInState state;
  // With old as n, newer is n + 1. Keep with n is dropped and Keep with n + 1 is stored.
  // End(newer) matches, clears it and moves the counter to n + 2, so the late step with n + 1 is
  // dropped as well, and End(old) returns without a change.
  const uint64_t old = state.Begin();
  const uint64_t newer = state.Begin();
  state.Keep({.machine = "old", .generation = old});
  EXPECT_FALSE(state.Current());
  state.Keep({.machine = "newer", .generation = newer});
  ASSERT_TRUE(state.Current());
  EXPECT_EQ(state.Current()->machine, "newer");

  // Two steps of one sign-in: the one that finished it wins over one that answered later.
  state.End(newer);
  state.Keep({.machine = "late step", .generation = newer});
  EXPECT_FALSE(state.Current());
  state.End(old);
  EXPECT_FALSE(state.Current());
}

TEST(Unreachable, TellsTransportFailuresFromOtherErrors) {
  const base::Error transport =
      base::WithPayload("POST x: connection refused", httpc::TransportError{}, &httpc::kTransport);
  EXPECT_TRUE(Unreachable(transport));
  // Context added on the way up must not hide the transport failure beneath it.
  EXPECT_TRUE(Unreachable(base::Wrap("discover", transport)));
  EXPECT_TRUE(Unreachable(serverapi::MakeNetError(base::Error("reset"))));
  // A timeout counts as unreachable too, although it carries no transport payload.
  EXPECT_TRUE(Unreachable(base::Error(base::kDeadlineExceeded, "timed out")));
  EXPECT_FALSE(Unreachable(base::Error("unknown sign-in step")));
  // A 500 comes from a server that was reached, so it must not be shown as offline.
  EXPECT_FALSE(Unreachable(serverapi::MakeProblemError({.status = 500})));
}

}  // namespace
}  // namespace kavro::localapi
