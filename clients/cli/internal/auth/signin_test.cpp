/*
 * Tests signing in from end to end against a fake server, with a temporary home directory and a
 * fake keychain for storage. The code flow, the device flow and the app's step-by-step sign-in are
 * each driven through their public calls, and the tests then look at both sides: what was stored
 * and which requests the server received. Time is passed in or comes from a fixed clock, so expiry
 * limits can be checked to the second. The Replace tests cover the order that matters most, which
 * is new tokens stored first and old ones revoked after.
 */
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "auth/appsignin.h"
#include "auth/codeflow.h"
#include "auth/login.h"
#include "auth/manager.h"
#include "base/strings.h"
#include "credstore/keychain_testutil.h"
#include "fakeserver/fakeserver.h"
#include "fakeserver/fakeserver_testutil.h"
#include "fsutil/fsutil.h"
#include "testsupport/tempdir.h"
#include "web/urlparse.h"

namespace kavro::auth {
namespace {

using std::chrono::seconds;
using testsupport::TempDir;

// The moment the tests count from. Expected times are written as kStart plus a number of seconds,
// which makes them exact.
const base::SysTime kStart = base::ParseRFC3339("2025-05-06T07:08:09Z").value().instant;

// One client shared by the tests, built on first use. The timeout keeps a request that is not
// answered from hanging the run.
httpc::Client& Http() {
  static httpc::Client client({.timeout = seconds(30)});
  return client;
}

// The browser's half: open the authorize URL and return where it redirects to.
std::string Authorize(const std::string& url) {
  httpc::Request req;
  req.url = url;
  auto res = Http().Do(base::Cancel(), req);
  EXPECT_TRUE(res) << res.error().message;
  if (!res) return "";
  // The client has to hand back the redirect itself and not follow it, because its Location is the
  // callback URL the tests need.
  EXPECT_EQ(res->status(), 302);
  return res->headers().Get("Location");
}

// The search resumes after the inserted text, so a replacement that contains from is not replaced
// again: "a&a" with "a" turned into "aa" gives "aa&aa". An empty from would match at each position
// and the loop would not end.
std::string Replaced(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) {
    s.replace(at, from.size(), to);
  }
  return s;
}

TEST(CodeFlow, BuildsTheAuthorizeURLAndExchangesTheCode) {
  auto fake = fakeserver::StartForTest();
  auto flow =
      StartCodeFlow(base::Cancel(), Http(), fake->URL() + "/", "kavro-app", {}, nullptr, kStart);
  ASSERT_TRUE(flow) << flow.error().message;
  // The server was given with a trailing slash. It is gone here, which also keeps the resource
  // below from containing a double slash.
  EXPECT_EQ(flow->server, fake->URL());
  EXPECT_EQ(flow->resource, fake->URL() + "/v1");
  // 43 characters is the shortest verifier that PKCE (RFC 7636) allows.
  EXPECT_EQ(flow->verifier.size(), 43u);
  EXPECT_EQ(flow->state.size(), 22u);
  EXPECT_EQ(flow->expires, kStart + seconds(600));
  auto redirect = web::ParseURL(flow->redirect_uri);
  ASSERT_TRUE(redirect);
  EXPECT_EQ(redirect->Hostname(), "127.0.0.1");
  EXPECT_EQ(redirect->path, "/callback");
  const int port = std::stoi(redirect->Port());
  // These bounds are the dynamic port range, which is not assigned to fixed services.
  EXPECT_GE(port, 49152);
  EXPECT_LE(port, 65535);

  auto url = web::ParseURL(flow->authorize_url);
  ASSERT_TRUE(url);
  const web::Values q = web::ParseQuery(url->raw_query).values;
  EXPECT_EQ(url->path, "/oauth/authorize");
  EXPECT_EQ(q.Get("response_type"), "code");
  EXPECT_EQ(q.Get("client_id"), "kavro-app");
  EXPECT_EQ(q.Get("redirect_uri"), flow->redirect_uri);
  // The authorize URL carries only the challenge. The verifier stays in the flow until the token
  // request, where the server can match the two.
  EXPECT_EQ(q.Get("code_challenge"), PKCEChallenge(flow->verifier));
  EXPECT_EQ(q.Get("code_challenge_method"), "S256");
  EXPECT_EQ(q.Get("state"), flow->state);
  EXPECT_EQ(q.Get("resource"), flow->resource);
  // The flow was started with an empty scope list, so the parameter is left out altogether and not
  // sent empty.
  EXPECT_FALSE(q.Has("scope"));

  const std::string callback = Authorize(flow->authorize_url);
  ASSERT_TRUE(callback.starts_with(flow->redirect_uri + "?")) << callback;
  // Finishing exactly at the expiry, 600 seconds after the start, still counts as in time. The
  // refusal test below uses 601 seconds and is turned away.
  auto tokens = FinishCodeFlow(base::Cancel(), Http(), *flow, callback, kStart + seconds(600));
  ASSERT_TRUE(tokens) << tokens.error().message;
  const auto exchange = fake->RequestsTo("/oauth/token").back().Form();
  EXPECT_EQ(exchange.Get("grant_type"), "authorization_code");
  EXPECT_EQ(exchange.Get("code_verifier"), flow->verifier);
  EXPECT_EQ(exchange.Get("redirect_uri"), flow->redirect_uri);
  EXPECT_EQ(exchange.Get("resource"), fake->URL() + "/v1");

  // The same callback again: the code was used.
  auto again = FinishCodeFlow(base::Cancel(), Http(), *flow, callback, kStart);
  ASSERT_FALSE(again);
  EXPECT_TRUE(IsOAuthError(again.error(), "invalid_grant"));
}

// The server's authorize URL already has a query, so the flow has to join its own parameters with
// an ampersand; a second question mark would spoil them.
TEST(CodeFlow, AddsToAnAuthorizeURLThatHasAQuery) {
  auto fake = fakeserver::StartForTest();
  base::json::Value md = base::json::Value::object();
  md["issuer"] = fake->URL();
  md["token_endpoint"] = fake->URL() + "/oauth/token";
  md["authorization_endpoint"] = fake->URL() + "/oauth/authorize?tenant=a";
  md["scopes_supported"] = {"memory:read", "issues:read"};
  fake->Script("GET /.well-known/oauth-authorization-server",
               fakeserver::JSONAnswer(200, base::json::Marshal(md).value()));
  web::Values extra;
  extra.Add("prompt", "login");
  extra.Add("scope", "extra");
  auto flow = StartCodeFlow(base::Cancel(), Http(), fake->URL(), "kavro-app",
                            {"issues:read", "git:write", "memory:read"}, &extra, kStart);
  ASSERT_TRUE(flow) << flow.error().message;
  // git:write is not among the supported scopes and is dropped. The two that remain keep the order
  // of the request, not the order of the metadata.
  EXPECT_EQ(flow->scopes, (std::vector<std::string>{"issues:read", "memory:read"}));
  EXPECT_TRUE(flow->authorize_url.starts_with(fake->URL() + "/oauth/authorize?tenant=a&"))
      << flow->authorize_url;
  // Parses from after the first ampersand, so q holds the added parameters without tenant=a.
  const web::Values q =
      web::ParseQuery(flow->authorize_url.substr(flow->authorize_url.find('&') + 1)).values;
  // An extra parameter is added beside one of the same name and does not replace it, so scope
  // appears twice with the flow's own value first.
  EXPECT_EQ(q.All("scope"), (std::vector<std::string>{"issues:read memory:read", "extra"}));
  EXPECT_EQ(q.Get("prompt"), "login");
}

// Goes through the checks made on a callback before its code is exchanged: time, state, issuer, a
// reported error and a missing code. An error in the callback wins even when a code comes with it.
TEST(CodeFlow, RefusesCallbacksThatDoNotBelong) {
  auto fake = fakeserver::StartForTest();
  auto flow = StartCodeFlow(base::Cancel(), Http(), fake->URL(), "kavro-app", {}, nullptr, kStart);
  ASSERT_TRUE(flow) << flow.error().message;
  struct Case {
    std::string name;
    std::string query;  // STATE and ISS stand for the right values
    // Whether the metadata promises the iss parameter. A missing iss is refused when it was
    // promised and accepted when it was not, while a wrong one is refused.
    bool promises_iss = true;
    base::SysTime at = kStart;
    std::string error;  // empty: the exchange is reached (and the made-up code refused)
  } cases[] = {
      {"too late", "code=c&state=STATE&iss=ISS", true, kStart + seconds(601),
       "the login took too long; start again"},
      {"another state", "code=c&state=other&iss=ISS", true, kStart,
       "the login answer does not belong to this login (state)"},
      {"no state", "code=c&iss=ISS", true, kStart,
       "the login answer does not belong to this login (state)"},
      {"another issuer", "code=c&state=STATE&iss=https%3A%2F%2Fevil.example", true, kStart,
       "the login answer came from another server (iss, RFC 9207)"},
      {"iss promised but missing", "code=c&state=STATE", true, kStart,
       "the login answer came from another server (iss, RFC 9207)"},
      {"iss neither sent nor promised", "code=c&state=STATE", false, kStart, ""},
      {"iss with a trailing slash", "code=c&state=STATE&iss=ISS%2F", true, kStart, ""},
      {"an error with a code",
       "error=access_denied&error_description=no&code=c&state=STATE&iss=ISS", true, kStart,
       "access_denied: no (HTTP 400)"},
      {"no code", "state=STATE&iss=ISS", true, kStart, "the login answer has no code"},
  };
  for (const Case& c : cases) {
    // Each case works on its own copy, so changing the iss promise does not leak into later cases
    // or into the checks after the loop.
    CodeFlow f = *flow;
    f.metadata.iss_parameter_supported = c.promises_iss;
    // The issuer is a URL, so it is escaped before it goes into the query. Its colon and slashes
    // would otherwise stand there raw.
    const std::string query =
        Replaced(Replaced(c.query, "STATE", f.state), "ISS", web::QueryEscape(fake->URL()));
    auto tokens = FinishCodeFlow(base::Cancel(), Http(), f, f.redirect_uri + "?" + query, c.at);
    ASSERT_FALSE(tokens) << c.name;
    if (c.error.empty()) {
      EXPECT_TRUE(IsOAuthError(tokens.error(), "invalid_grant"))
          << c.name << ": " << tokens.error().message;
    } else {
      EXPECT_EQ(tokens.error().message, c.error) << c.name;
    }
  }
  // %zz is not a valid percent escape, so the callback URL already fails to parse and its wrong
  // state is not what gets reported.
  auto bad =
      FinishCodeFlow(base::Cancel(), Http(), *flow, "http://127.0.0.1:1/c%zz?state=x", kStart);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("bad callback URL: parse ")) << bad.error().message;
  // A wrong state can also be recognised by kind, so code that reacts to it need not compare
  // message text.
  auto error_kind =
      FinishCodeFlow(base::Cancel(), Http(), *flow, flow->redirect_uri + "?state=x", kStart);
  EXPECT_TRUE(base::Is(error_kind.error(), kStateMismatch));
}

// A manager on home with a fixed clock, the credentials file and keychain for the stores.
Manager TestManager(const TempDir& home, credstore::FakeKeychain& keychain, bool human = false) {
  // The two managers keep separate sessions: the human one uses auth-human.json and store accounts
  // that start with "human:", the other one store accounts that start with "session:".
  Manager m = human ? NewHumanManager(home.path()) : NewManager(home.path());
  m.now = [] { return kStart; };
  // The environment stays tied to this keychain object. Tests set unusable after the manager is
  // built and the manager notices, so the keychain has to outlive it.
  m.store_env = keychain.MakeEnv();
  return m;
}

// Signs in twice on the same home and checks what happens to the first session's tokens, once when
// the store kind changes and once when the refresh token stays the same.
TEST(Replace, RevokesAndDeletesTheOldSessionAcrossStoreKinds) {
  struct Case {
    std::string name;
    std::string old_kind, new_kind;
    bool same_refresh_token;
  } cases[] = {
      {"file before, keychain now", "file", "keyring", false},
      {"the same refresh token", "file", "file", true},
  };
  for (const Case& c : cases) {
    TempDir home;
    auto fake = fakeserver::StartForTest();
    credstore::FakeKeychain keychain;
    Manager m = TestManager(home, keychain);
    auto md = DiscoverCode(base::Cancel(), Http(), fake->URL());
    ASSERT_TRUE(md);
    // logged_in_at is left at zero on purpose, so that Replace has to fill it from the manager's
    // clock.
    Session old;
    old.server = fake->URL();
    old.issuer = md->issuer;
    old.client_id = "kavro-cli";
    old.token_endpoint = md->token_endpoint;
    old.revocation_endpoint = md->revocation_endpoint;
    auto first = fake->auth().IssueTokens({.subject = "machine-1"});
    auto opened = credstore::Open(c.old_kind, home.path(), m.store_env);
    ASSERT_TRUE(opened);
    ASSERT_TRUE(m.Replace(base::Cancel(), old,
                          {first.access_token, "Bearer", 3600, first.refresh_token, "", 0},
                          c.old_kind));
    EXPECT_EQ(m.Load()->logged_in_at, kStart) << "a zero time becomes the clock's";

    const std::string new_refresh = c.same_refresh_token ? first.refresh_token : "rt-new";
    ASSERT_TRUE(
        m.Replace(base::Cancel(), old, {"at-new", "Bearer", 60, new_refresh, "", 0}, c.new_kind));
    const auto revoked = fake->RequestsTo(fakeserver::kRevokePath);
    // Both sessions share one refresh token in this case, and revoking it would end the session
    // that was just stored. No request may go out.
    if (c.same_refresh_token) {
      EXPECT_TRUE(revoked.empty()) << c.name;
    } else {
      ASSERT_EQ(revoked.size(), 1u) << c.name;
      EXPECT_EQ(revoked[0].Form().Get("token"), first.refresh_token);
      EXPECT_EQ(revoked[0].Form().Get("token_type_hint"), "refresh_token");
    }
    auto session = m.Load();
    ASSERT_TRUE(session);
    EXPECT_EQ(session->store, c.new_kind);
    EXPECT_EQ(session->store_account, "session:" + fake->URL());
    // Both cases must end with the second access token, including the file case, where the old and
    // new entry are the same and must not be deleted after the save.
    EXPECT_EQ(m.LoadTokens(*session)->access_token, "at-new");
    if (c.new_kind == "keyring") {
      EXPECT_FALSE(fsutil::ReadIfExists(credstore::FilePath(home.path())).value())
          << "the old secret is gone from the credentials file";
      // The fake keychain lists its items under "kavro/" followed by the store account.
      EXPECT_EQ(keychain.items.count("kavro/session:" + fake->URL()), 1u);
    }
  }
}

// Replace opens the requested store before it changes anything, so a failure there must leave the
// first session and its token usable.
TEST(Replace, AStoreThatCannotOpenLeavesTheOldSession) {
  TempDir home;
  auto fake = fakeserver::StartForTest();
  credstore::FakeKeychain keychain;
  Manager m = TestManager(home, keychain);
  Session s;
  s.server = fake->URL();
  s.issuer = fake->URL();
  ASSERT_TRUE(m.Replace(base::Cancel(), s, {"at-1", "", 0, "", "", 0}, "file"));
  // Set only now, so that the failure hits the second sign-in. The first one went to the file.
  keychain.unusable = true;
  auto refused = m.Replace(base::Cancel(), s, {"at-2", "", 0, "", "", 0}, "keyring");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("OS keyring is unavailable: "));
  EXPECT_EQ(m.LoadTokens(*m.Load())->access_token, "at-1");
}

// A sign-in stores its tokens before it revokes the ones it replaces, so that a refusal of the old
// tokens that the revocation brings about finds the new ones stored. Both ways of signing in
// anew: a replacement (the code flow, the app's password sign-in, the machine registration) and
// the command line's device flow.
TEST(Replace, StoresTheNewTokensBeforeItRevokesTheOldOnes) {
  struct Case {
    std::string name;
    // Runs on the signer thread and reports through its status, which the test checks after
    // joining.
    std::function<base::Status(const Manager&, fakeserver::Server&)> sign_in;
  } cases[] = {
      {"a replacement",
       [](const Manager& m, fakeserver::Server& fake) {
         Session s;
         s.server = fake.URL();
         s.issuer = fake.URL();
         s.client_id = "kavro-cli";
         s.revocation_endpoint = fake.URL() + std::string(fakeserver::kRevokePath);
         return m.Replace(base::Cancel(), s, {"at-new", "Bearer", 3600, "rt-new", "", 0}, "file");
       }},
      {"a device-flow login",
       [](const Manager& m, fakeserver::Server& fake) -> base::Status {
         LoginOptions options;
         options.server = fake.URL();
         options.store = "file";
         // Takes the place of the wait between polls. Approving the device here lets the following
         // poll succeed without real time passing.
         options.sleep = [&](const base::Cancel&, base::Clock::duration) -> base::Status {
           fake.auth().ApproveDevice("CODE-1", {.subject = "machine-1"});
           return {};
         };
         auto result = m.Login(base::Cancel(), options);
         if (!result) return base::Fail(result.error());
         return {};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    auto fake = fakeserver::StartForTest();
    credstore::FakeKeychain keychain;
    Manager m = TestManager(home, keychain);
    const fakeserver::IssuedTokens before = fake->auth().IssueTokens({.subject = "old"});
    Session old;
    old.server = fake->URL();
    old.issuer = fake->URL();
    old.client_id = "kavro-cli";
    old.revocation_endpoint = fake->URL() + std::string(fakeserver::kRevokePath);
    // Nothing was stored before this, so it sends no revocation. The one request awaited below
    // therefore belongs to the sign-in under test.
    ASSERT_TRUE(m.Replace(base::Cancel(), old,
                          {before.access_token, "Bearer", 3600, before.refresh_token, "", 0},
                          "file"));
    // The revocation is answered once the test has read what was stored when it was asked.
    const base::Cancel answered;
    fakeserver::Answer revoked = fakeserver::JSONAnswer(200, "");
    revoked.gate = answered;
    fake->ScriptOnce("POST /oauth/revoke", revoked);
    base::Status signed_in;
    // The sign-in blocks until its revocation is answered, so it needs its own thread while this
    // one looks at the store.
    std::thread signer([&] { signed_in = c.sign_in(m, *fake); });
    // The outcome is kept and asserted only after the join. A failed ASSERT returns from the test
    // at once, and destroying a thread that was not joined ends the whole program.
    const bool asked = fake->WaitForRequests(fakeserver::kRevokePath, 1, seconds(60));
    std::string stored_when_asked;
    if (auto session = m.Load(); asked && session) {
      // Tokens that cannot be loaded become an empty access token, which then fails the comparison
      // at the end.
      stored_when_asked = m.LoadTokens(*session).value_or(Tokens()).access_token;
    }
    // Must come before the join: the signer is waiting for the gated answer, and joining first
    // would leave both threads stuck.
    answered.Stop();
    signer.join();
    ASSERT_TRUE(asked) << "nothing was revoked";
    ASSERT_TRUE(signed_in) << signed_in.error().message;
    EXPECT_EQ(fake->RequestsTo(fakeserver::kRevokePath)[0].Form().Get("token"),
              before.refresh_token);
    auto stored = m.LoadTokens(*m.Load());
    ASSERT_TRUE(stored) << stored.error().message;
    // Without this check, a sign-in that stored nothing new would pass the next one, since the old
    // token would match itself.
    EXPECT_NE(stored->access_token, before.access_token);
    EXPECT_EQ(stored_when_asked, stored->access_token) << "the old tokens were revoked first";
  }
}

TEST(CodeFlow, SavesTheSignInAsTheParticipantsSession) {
  TempDir home;
  auto fake = fakeserver::StartForTest();
  fake->auth().SetSignInClaims({.subject = "person-9", .email = "ann@example.org", .name = "Ann"});
  credstore::FakeKeychain keychain;
  Manager human = TestManager(home, keychain, true);
  auto flow = StartCodeFlow(base::Cancel(), Http(), fake->URL(), "kavro-app", {}, nullptr, kStart);
  ASSERT_TRUE(flow);
  auto tokens =
      FinishCodeFlow(base::Cancel(), Http(), *flow, Authorize(flow->authorize_url), kStart);
  ASSERT_TRUE(tokens) << tokens.error().message;
  auto session = human.SaveCodeLogin(base::Cancel(), *flow, *tokens, "file");
  ASSERT_TRUE(session) << session.error().message;
  EXPECT_EQ(session->client_id, "kavro-app");
  EXPECT_EQ(session->issuer, fake->URL());
  EXPECT_EQ(session->revocation_endpoint, fake->URL() + "/oauth/revoke");
  // SaveSignIn does not copy a device endpoint into the session, so a code login leaves it empty.
  EXPECT_EQ(session->device_authorization_endpoint, "");
  EXPECT_EQ(session->store_account, "human:" + fake->URL());
  // The label is built from the name and email claims set on the fake server, which shows that the
  // person's details reached the stored session.
  EXPECT_EQ(session->account.Label(), "Ann <ann@example.org>");
  EXPECT_EQ(session->logged_in_at, kStart);
  EXPECT_EQ(human.SessionPath(), home.Join("auth-human.json"));
}

// Replaces an existing session through the device flow and records each hook as it fires, so one
// comparison checks both which hooks ran and in what order.
TEST(Login, RunsTheDeviceFlowWithItsHooksInOrder) {
  TempDir home;
  auto fake = fakeserver::StartForTest();
  base::json::Value md = base::json::Value::object();
  md["issuer"] = fake->URL();
  md["token_endpoint"] = fake->URL() + "/oauth/token";
  md["device_authorization_endpoint"] = fake->URL() + "/oauth/device";
  md["revocation_endpoint"] = fake->URL() + "/oauth/revoke";
  std::vector<std::string> supported = DefaultScopes();
  // With git:write missing from the server's list, the test can tell whether Login asks for its
  // default scopes or only for the supported ones.
  std::erase(supported, "git:write");
  md["scopes_supported"] = supported;
  fake->Script("GET /.well-known/oauth-authorization-server",
               fakeserver::JSONAnswer(200, base::json::Marshal(md).value()));
  credstore::FakeKeychain keychain;
  Manager m = TestManager(home, keychain);

  // A previous session, to be replaced.
  auto before = fake->auth().IssueTokens({.subject = "old"});
  Session old;
  old.server = fake->URL();
  old.issuer = fake->URL();
  old.client_id = "kavro-cli";
  old.revocation_endpoint = fake->URL() + "/oauth/revoke";
  ASSERT_TRUE(m.Replace(base::Cancel(), old,
                        {before.access_token, "", 0, before.refresh_token, "", 0}, "file"));

  std::vector<std::string> hooks;
  LoginOptions options;
  options.server = fake->URL();
  options.store = "auto";
  options.on_store = [&](credstore::Store& store, bool fell_back) {
    hooks.push_back("store " + store.Kind() + (fell_back ? " fell back" : ""));
  };
  options.on_code = [&](const DeviceAuthorization& da) { hooks.push_back("code " + da.user_code); };
  // Opening the browser fails on purpose. The login has to report that and carry on, since the
  // person can still enter the code by hand.
  options.open = [&](const std::string& url) -> base::Status {
    hooks.push_back("open " + url);
    return base::Fail("no browser here");
  };
  options.on_open_error = [&](const base::Error& e) {
    hooks.push_back("open failed: " + e.message);
  };
  // Approval happens during the first wait, so the next poll gets the tokens and the list holds a
  // single "wait".
  options.sleep = [&](const base::Cancel&, base::Clock::duration) -> base::Status {
    hooks.push_back("wait");
    fake->auth().ApproveDevice("CODE-1", {.subject = "machine-1"});
    return {};
  };
  keychain.unusable = true;  // "auto" falls back to the file
  auto result = m.Login(base::Cancel(), options);
  ASSERT_TRUE(result) << result.error().message;
  // The store hook comes before the code hook: where the tokens will go is settled before a device
  // code is requested.
  EXPECT_EQ(hooks, (std::vector<std::string>{"store file fell back", "code CODE-1",
                                             "open " + fake->URL() + "/device?user_code=CODE-1",
                                             "open failed: no browser here", "wait"}));
  EXPECT_TRUE(result->fell_back);
  EXPECT_TRUE(result->replaced);
  // The lifetime of 3600 seconds counts from the manager's fixed clock.
  EXPECT_EQ(result->expires, kStart + seconds(3600));
  EXPECT_EQ(result->session.client_id, "kavro-cli");
  EXPECT_EQ(result->session.device_authorization_endpoint, fake->URL() + "/oauth/device");
  EXPECT_EQ(result->session.account.subject, "machine-1");
  std::vector<std::string> asked = supported;
  EXPECT_EQ(fake->RequestsTo("/oauth/device")[0].Form().Get("scope"),
            base::JoinStrings(asked, " "));
  const auto revoked = fake->RequestsTo(fakeserver::kRevokePath);
  // The earlier session's refresh token is the only one revoked, and only once.
  ASSERT_EQ(revoked.size(), 1u);
  EXPECT_EQ(revoked[0].Form().Get("token"), before.refresh_token);
  EXPECT_EQ(m.LoadTokens(*m.Load())->scope, base::JoinStrings(asked, " "));
}

// The person turns the request down during the first wait. The login must end as access denied and
// leave no session behind.
TEST(Login, WritesNothingUntilThePersonConfirms) {
  TempDir home;
  auto fake = fakeserver::StartForTest();
  credstore::FakeKeychain keychain;
  Manager m = TestManager(home, keychain);
  LoginOptions options;
  options.server = fake->URL();
  options.store = "file";
  options.sleep = [&](const base::Cancel&, base::Clock::duration) -> base::Status {
    fake->auth().DenyDevice("CODE-1");
    return {};
  };
  auto result = m.Login(base::Cancel(), options);
  ASSERT_FALSE(result);
  EXPECT_TRUE(base::Is(result.error(), kAccessDenied));
  EXPECT_TRUE(base::Is(m.Load().error(), kNotLoggedIn));

  // An unknown store kind has to fail before the server is asked for anything. The device request
  // count therefore stays at 1, the request of the login above.
  options.store = "vault";
  auto refused = m.Login(base::Cancel(), options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "unknown credential store \"vault\"");
  EXPECT_EQ(fake->RequestsTo("/oauth/device").size(), 1u) << "the store is settled first";
}

// Follows one person through password, one-time code and forced password change, with wrong turns
// along the way. A step that succeeds yields either an empty optional, with the following step
// named in next, or the tokens that finish the sign-in.
TEST(AppSignIn, WalksThroughTheStepsTheServerAsksFor) {
  auto fake = fakeserver::StartForTest();
  fake->auth().AddAppUser({.login = "ann",
                           .password = "old-secret-1",
                           .totp_code = "123456",
                           .must_change_password = true,
                           .password_min_length = 12});
  auto signin = StartAppSignIn(base::Cancel(), Http(), fake->URL());
  ASSERT_TRUE(signin) << signin.error().message;

  auto wrong = signin->SignIn(base::Cancel(), Http(), "ann", "nope", kStart);
  ASSERT_FALSE(wrong);
  ASSERT_NE(SignInErrorOf(wrong.error()), nullptr);
  EXPECT_EQ(wrong.error().message, "invalid_credentials: Wrong login or password (HTTP 401)");

  auto step = signin->SignIn(base::Cancel(), Http(), "ann", "old-secret-1", kStart);
  ASSERT_TRUE(step) << step.error().message;
  EXPECT_FALSE(*step);
  EXPECT_EQ(signin->next, "totp_required");
  EXPECT_EQ(signin->expires, kStart + seconds(300));

  // One second past the 300 second limit the step is refused locally. The pending step survives,
  // as the same code at exactly 300 seconds is accepted further down.
  auto late = signin->TOTP(base::Cancel(), Http(), "123456", kStart + seconds(301));
  ASSERT_FALSE(late);
  EXPECT_TRUE(base::Is(late.error(), kSignInExpired));
  EXPECT_EQ(fake->RequestsTo("/v1/auth/app/totp").size(), 0u) << "nothing sent";
  // The pending step is the one-time code, so a new password is out of turn and gets the same kind
  // of error as a late step.
  auto password_too_early = signin->NewPassword(base::Cancel(), Http(), "x", kStart);
  EXPECT_TRUE(base::Is(password_too_early.error(), kSignInExpired));

  step = signin->TOTP(base::Cancel(), Http(), "123456", kStart + seconds(300));
  ASSERT_TRUE(step) << step.error().message;
  EXPECT_EQ(signin->next, "password_change_required");
  EXPECT_EQ(signin->password_min_length, 12);

  auto short_password = signin->NewPassword(base::Cancel(), Http(), "short", kStart);
  ASSERT_FALSE(short_password);
  const SignInError* e = SignInErrorOf(short_password.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, "password_too_short");
  // "short" has 5 characters where 12 are needed, and the limit reaches the caller as a number in
  // extra.
  EXPECT_EQ(e->extra.at("min_length"), 12);
  // The ticket was spent: the server says the sign-in expired, which forgets the step.
  auto spent = signin->NewPassword(base::Cancel(), Http(), "a-long-new-password", kStart);
  ASSERT_FALSE(spent);
  EXPECT_EQ(SignInErrorOf(spent.error())->code, "sign_in_expired");
  EXPECT_EQ(signin->next, "");
  // Nothing is pending any more, so the next call must fail without a request. Comparing the count
  // before and after shows that none went out.
  const size_t sent = fake->RequestsTo("/v1/auth/app/password").size();
  EXPECT_TRUE(
      base::Is(signin->NewPassword(base::Cancel(), Http(), "x", kStart).error(), kSignInExpired));
  EXPECT_EQ(fake->RequestsTo("/v1/auth/app/password").size(), sent);

  // Start over: SignIn forgets the pending step.
  ASSERT_TRUE(signin->SignIn(base::Cancel(), Http(), "ann", "old-secret-1", kStart));
  ASSERT_TRUE(signin->TOTP(base::Cancel(), Http(), "123456", kStart));
  auto done = signin->NewPassword(base::Cancel(), Http(), "a-long-new-password", kStart);
  ASSERT_TRUE(done) << done.error().message;
  // The assertion before this one says the call worked; this one says it produced tokens and not
  // yet another step.
  ASSERT_TRUE(*done);
  EXPECT_EQ(signin->next, "");
  const auto last = fake->RequestsTo("/oauth/token").back().Form();
  EXPECT_EQ(last.Get("client_id"), "kavro-app");
  EXPECT_EQ(last.Get("resource"), fake->URL() + "/v1");
  // The code came in the answer to a sign-in step and not through a browser redirect, so the
  // exchange has no redirect_uri to repeat.
  EXPECT_FALSE(last.Has("redirect_uri"));
  auto body = base::json::Parse(fake->RequestsTo("/v1/auth/app/sign-in").back().body);
  ASSERT_TRUE(body);
  // The prefix {"client_id":" is 14 characters long, which is where the cut comes from.
  EXPECT_EQ(base::json::Marshal(*body).value().substr(0, 14), "{\"client_id\":\"");
  EXPECT_EQ((*body)["code_challenge_method"], "S256");

  TempDir home;
  credstore::FakeKeychain keychain;
  Manager human = TestManager(home, keychain, true);
  // The first star opens the result and the second the optional inside it, giving the token
  // response.
  auto session = human.SaveAppSignIn(base::Cancel(), *signin, **done, "file");
  ASSERT_TRUE(session) << session.error().message;
  EXPECT_EQ(session->client_id, "kavro-app");
  EXPECT_EQ(session->store_account, "human:" + fake->URL());
}

// The server's expires_in is held between 0 and 3600 seconds. Zero and -1 both expire at kStart,
// and the two huge values are cut to an hour; they are 2^53 + 1, which a double cannot hold
// exactly, and the largest signed 64-bit integer.
TEST(AppSignIn, AStepsLifetimeIsBoundedToAnHour) {
  struct Case {
    // Kept as text and pasted into the JSON, so the server's answer carries exactly these digits.
    const char* expires_in;
    seconds want;
  } cases[] = {{"0", seconds(0)},
               {"-1", seconds(0)},
               {"9007199254740993", seconds(3600)},
               {"9223372036854775807", seconds(3600)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expires_in);
    auto fake = fakeserver::StartForTest();
    fake->Script(
        "POST /v1/auth/app/sign-in",
        fakeserver::JSONAnswer(200, std::string(R"({"status":"totp_required",)") +
                                        R"("ticket":"t-1","expires_in":)" + c.expires_in + "}"));
    auto signin = StartAppSignIn(base::Cancel(), Http(), fake->URL());
    ASSERT_TRUE(signin) << signin.error().message;
    auto step = signin->SignIn(base::Cancel(), Http(), "ann", "secret", kStart);
    ASSERT_TRUE(step) << step.error().message;
    EXPECT_EQ(signin->next, "totp_required");
    EXPECT_EQ(signin->expires, kStart + c.want);
  }
}

// Covers answers that cannot be followed: error statuses with and without a JSON body, and
// successes that lack a code or ticket or name an unknown step. A body that is not JSON falls back
// to the status, and retry_after 30.7 is cut to 30, where rounding would give 31.
TEST(AppSignIn, ReadsErrorAnswers) {
  struct Case {
    fakeserver::Answer answer;
    std::string error;
    std::map<std::string, int64_t> extra;
  } cases[] = {
      {fakeserver::JSONAnswer(503, "<html>down</html>"), "http_error: HTTP 503 (HTTP 503)", {}},
      {fakeserver::JSONAnswer(429,
                              R"({"code":"rate_limited","title":"Slow down","retry_after":30.7})"),
       "rate_limited: Slow down (HTTP 429)",
       {{"retry_after", 30}}},
      {fakeserver::JSONAnswer(200, R"({"status":"signed_in","code":""})"),
       "the server signed in without a code",
       {}},
      {fakeserver::JSONAnswer(200, R"({"status":"totp_required"})"),
       "the server asked for totp_required without a ticket",
       {}},
      {fakeserver::JSONAnswer(200, R"({"status":"captcha"})"),
       "unknown sign-in step \"captcha\"",
       {}},
  };
  for (const Case& c : cases) {
    auto fake = fakeserver::StartForTest();
    auto signin = StartAppSignIn(base::Cancel(), Http(), fake->URL());
    ASSERT_TRUE(signin);
    fake->Script("POST /v1/auth/app/sign-in", c.answer);
    auto step = signin->SignIn(base::Cancel(), Http(), "ann", "pw", kStart);
    ASSERT_FALSE(step) << c.answer.body;
    EXPECT_EQ(step.error().message, c.error);
    // Only some of these failures are a SignInError. The others are plain errors without extra
    // values, so there is nothing to compare for them.
    if (const SignInError* e = SignInErrorOf(step.error())) {
      EXPECT_EQ(e->extra, c.extra);
    }
    // A failed sign-in must not leave a step pending, even when the answer named one, as
    // totp_required without a ticket does.
    EXPECT_EQ(signin->next, "");
  }
}

}  // namespace
}  // namespace kavro::auth
