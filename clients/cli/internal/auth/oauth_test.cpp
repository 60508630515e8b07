/*
 * Drives the OAuth client functions against a fake HTTP server and compares results, request
 * paths, bodies and error texts with tables of cases. The device flow runs in its real order:
 * Discover gives the metadata, StartDevice turns it into a device authorization, and PollDevice
 * takes both. Answers are scripted on the fake before the call that will meet them, and its
 * request log is read afterwards. Tables write "URL" where the fake's address belongs, because
 * that address is known only once the fake has started. Waits between polls are mostly replaced by
 * a recording function, so that minutes of polling take no time.
 */
#include "auth/oauth.h"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "fakeserver/fakeserver.h"
#include "fakeserver/fakeserver_testutil.h"

namespace kavro::auth {
namespace {

using base::json::Value;
using std::chrono::seconds;

// Built on first use and then shared by the tests, so one HTTP client serves fakes at different
// addresses.
httpc::Client& Client() {
  static httpc::Client client({.timeout = seconds(30)});
  return client;
}

// The rows fix what is kept as well as what is changed: the host keeps its upper case and a base
// path stays, while several trailing slashes all go. Loopback is judged on the whole host without
// regard to case, so LOCALHOST passes and localhost.evil.example does not.
TEST(NormalizeServer, MakesOneBaseURL) {
  struct Case {
    std::string raw, want, error;
  } cases[] = {
      {"kavro.example/", "https://kavro.example", ""},
      {"  https://Kavro.example//  ", "https://Kavro.example", ""},
      {"http://127.0.0.1:8080/base/", "http://127.0.0.1:8080/base", ""},
      {"http://LOCALHOST:3000", "http://LOCALHOST:3000", ""},
      {"http://127.0.0.2", "http://127.0.0.2", ""},
      {"http://[::1]:9/", "http://[::1]:9", ""},
      {"", "", "empty server URL"},
      {"   ", "", "empty server URL"},
      {"http://kavro.example", "",
       "http://kavro.example: HTTPS is required (plain HTTP only on localhost)"},
      {"http://localhost.evil.example", "",
       "http://localhost.evil.example: HTTPS is required (plain HTTP only on localhost)"},
      {"https://kavro.example/?x=1", "",
       "server URL \"https://kavro.example/?x=1\" must not have a query or fragment"},
      {"kavro.example#top", "",
       "server URL \"kavro.example#top\" must not have a query or fragment"},
      {"ftp://kavro.example", "", "ftp://kavro.example: unsupported scheme \"ftp\""},
      {"https://kav ro.example", "",
       "parse \"https://kav ro.example\": invalid character \" \" in host name"},
      {"https://kavro.example:x1", "",
       "parse \"https://kavro.example:x1\": invalid port \":x1\" after host"},
  };
  // An empty error marks a row that must be accepted. Messages are compared whole, so a change of
  // wording in oauth.h's functions has to be made here too.
  for (const Case& c : cases) {
    auto got = NormalizeServer(c.raw);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.raw << ": " << got.error().message;
      EXPECT_EQ(*got, c.want) << c.raw;
    } else {
      ASSERT_FALSE(got) << c.raw << " gave " << *got;
      EXPECT_EQ(got.error().message, c.error) << c.raw;
    }
  }
  // CheckEndpoint called directly puts "bad URL" and the address before the parse error, while
  // NormalizeServer gives the bare parse error, as in the table above.
  EXPECT_EQ(CheckEndpoint("https:///x").error().message, "bad URL \"https:///x\": no host");
  EXPECT_EQ(CheckEndpoint("https://a b/").error().message,
            "bad URL \"https://a b/\": parse \"https://a b/\": invalid character \" \" in host "
            "name");
}

// Metadata as the fake would serve it for issuer, changed by edit.
std::string Meta(const std::string& issuer, const std::function<void(Value&)>& edit = nullptr) {
  // The issuer may hold the placeholder "URL", which the caller replaces later. The endpoints are
  // plain concatenations, so the issuer "URL/tenant/" gives "URL/tenant//oauth/token". No grant
  // list, scope list or revocation endpoint is set, and edit runs last so that it can overwrite,
  // add or erase members.
  Value md = Value::object();
  md["issuer"] = issuer;
  md["token_endpoint"] = issuer + "/oauth/token";
  md["device_authorization_endpoint"] = issuer + "/oauth/device";
  md["authorization_endpoint"] = issuer + "/oauth/authorize";
  if (edit) edit(md);
  return base::json::Marshal(md).value();
}

// Discovery goes on to the next address after a 404 but stops at a 500 and returns it. A grant
// list that lacks the device grant is refused, while an absent list is accepted. Issuers are
// compared without their trailing slash: the server "URL/tenant" accepts the issuer "URL/tenant/",
// and the metadata keeps the slash as sent.
TEST(Discover, FollowsTheFallbacksAndChecksWhatItFinds) {
  struct Case {
    std::string name;
    std::string path;  // appended to the fake's URL to make the server address
    std::vector<std::pair<std::string, fakeserver::Answer>> scripts;
    std::string want_issuer;  // appended to the URL; empty: an error
    std::string error;        // with "URL" standing for the fake's URL
    bool code_flow = false;
  };
  const auto json = fakeserver::JSONAnswer;
  // Scripted over the fake's built-in metadata, which would otherwise answer at the root address
  // and end discovery before the fallback under test.
  const auto not_found = fakeserver::JSONAnswer(404, "{}");
  std::vector<Case> cases = {
      {"served at the well-known address", "", {}, "", ""},
      {"issuer with a path, second address",
       "/tenant",
       {{"GET /tenant/.well-known/oauth-authorization-server", json(200, Meta("URL/tenant/"))}},
       "/tenant/",
       ""},
      {"protected resource names the server",
       "",
       {{"GET /.well-known/oauth-authorization-server", not_found},
        {"GET /.well-known/oauth-protected-resource",
         json(200, R"({"resource":"URL","authorization_servers":["URL/as"]})")},
        {"GET /.well-known/oauth-authorization-server/as", json(200, Meta("URL/as"))}},
       "/as",
       ""},
      {"nothing anywhere",
       "",
       {{"GET /.well-known/oauth-authorization-server", not_found}},
       "",
       "no OAuth metadata at URL: URL/.well-known/oauth-authorization-server: not found"},
      {"protected resource names no server",
       "",
       {{"GET /.well-known/oauth-authorization-server", not_found},
        {"GET /.well-known/oauth-protected-resource",
         json(200, R"({"authorization_servers":[]})")}},
       "",
       "URL: protected resource metadata names no authorization server"},
      {"another issuer",
       "",
       {{"GET /.well-known/oauth-authorization-server",
         json(200, Meta("URL", [](Value& m) { m["issuer"] = "https://other.example"; }))}},
       "",
       "metadata issuer \"https://other.example\" differs from \"URL\" (RFC 8414 §3.3)"},
      {"grant list without the device grant",
       "",
       {{"GET /.well-known/oauth-authorization-server",
         json(200, Meta("URL", [](Value& m) { m["grant_types_supported"] = {"refresh_token"}; }))}},
       "",
       "URL does not list the device_code grant"},
      {"no grant list",
       "",
       {{"GET /.well-known/oauth-authorization-server", json(200, Meta("URL"))}},
       "",
       ""},
      {"no device endpoint",
       "",
       {{"GET /.well-known/oauth-authorization-server",
         json(200, Meta("URL", [](Value& m) { m.erase("device_authorization_endpoint"); }))}},
       "",
       "URL does not support the device flow (no device_authorization_endpoint)"},
      {"plain http endpoint elsewhere",
       "",
       {{"GET /.well-known/oauth-authorization-server",
         json(200,
              Meta("URL", [](Value& m) { m["revocation_endpoint"] = "http://kavro.example/r"; }))}},
       "",
       "http://kavro.example/r: HTTPS is required (plain HTTP only on localhost)"},
      {"server failure",
       "",
       {{"GET /.well-known/oauth-authorization-server", json(500, "{}")}},
       "",
       "GET URL/.well-known/oauth-authorization-server: HTTP 500"},
      {"code flow without an authorization endpoint",
       "",
       {{"GET /.well-known/oauth-authorization-server",
         json(200, Meta("URL", [](Value& m) { m.erase("authorization_endpoint"); }))}},
       "",
       "URL does not support the authorization code flow (no authorization_endpoint)",
       true},
  };
  // The cases are taken by mutable reference because their answer bodies are rewritten in place. A
  // new fake for each case keeps scripts from reaching the next one.
  for (Case& c : cases) {
    auto fake = fakeserver::StartForTest();
    auto with_url = [&](std::string s) {
      // Searches from the start after each replacement, so it ends only because the fake's address
      // does not itself contain "URL". The 3 is the length of that word: "URL/as" becomes the
      // address followed by "/as".
      for (size_t at; (at = s.find("URL")) != std::string::npos;) s.replace(at, 3, fake->URL());
      return s;
    };
    for (auto& [route, answer] : c.scripts) {
      // The placeholder has to be replaced before the answer is handed to the fake; otherwise the
      // issuer in the metadata could not match the server address asked for.
      answer.body = with_url(answer.body);
      fake->Script(route, answer);
    }
    const std::string server = fake->URL() + c.path;
    auto md = c.code_flow ? DiscoverCode(base::Cancel(), Client(), server)
                          : Discover(base::Cancel(), Client(), server);
    // The error text decides the branch, not want_issuer, which is also empty for accepted servers
    // at the root address.
    if (c.error.empty()) {
      ASSERT_TRUE(md) << c.name << ": " << md.error().message;
      EXPECT_EQ(md->issuer, fake->URL() + c.want_issuer) << c.name;
      // Only the start is compared, since the rest of the path differs between cases and can hold
      // a double slash.
      EXPECT_TRUE(md->token_endpoint.starts_with(fake->URL())) << c.name;
    } else {
      ASSERT_FALSE(md) << c.name;
      EXPECT_EQ(md.error().message, with_url(c.error)) << c.name;
    }
  }
}

// For the server address ending in "/tenant", the path goes after the well-known part first, and
// only then before it. Only the second address is scripted, so discovery succeeds only if it goes
// on from the first.
TEST(Discover, AsksTheIssuersOwnPathFirst) {
  auto fake = fakeserver::StartForTest();
  fake->Script("GET /tenant/.well-known/oauth-authorization-server",
               fakeserver::JSONAnswer(200, Meta(fake->URL() + "/tenant")));
  ASSERT_TRUE(Discover(base::Cancel(), Client(), fake->URL() + "/tenant"));
  std::vector<std::string> paths;
  for (const auto& r : fake->Requests()) paths.push_back(r.path);
  // The whole list is compared, which also shows that the protected resource metadata is not asked
  // for once the server's own metadata is found.
  EXPECT_EQ(paths, (std::vector<std::string>{"/.well-known/oauth-authorization-server/tenant",
                                             "/tenant/.well-known/oauth-authorization-server"}));
  for (const auto& r : fake->Requests()) {
    EXPECT_EQ(r.headers.Get("Accept"), "application/json");
    EXPECT_EQ(r.headers.Get("User-Agent"), httpc::UserAgent());
  }

  // Without a path both ways of building the address give the same one, and asking it again after
  // a 404 would be a wasted request. The count of 1 would become 2 if that happened.
  auto bare = fakeserver::StartForTest();
  bare->Script("GET /.well-known/oauth-authorization-server", fakeserver::JSONAnswer(404, "{}"));
  EXPECT_FALSE(Discover(base::Cancel(), Client(), bare->URL()));
  EXPECT_EQ(bare->RequestsTo("/.well-known/oauth-authorization-server").size(), 1u)
      << "an issuer without a path has no second address";
}

TEST(Scopes, KeepsTheRequestedOrder) {
  // Fresh metadata has an empty scopes_supported, which stands for a server that lists none, so
  // the request passes through unchanged.
  Metadata md;
  EXPECT_EQ(Scopes({"b", "a"}, md), (std::vector<std::string>{"b", "a"}));
  md.scopes_supported = {"a", "c", "b"};
  // The result follows the request and not the metadata: "x" is dropped, and "b" stays before "a"
  // although the server lists "a" first.
  EXPECT_EQ(Scopes({"b", "x", "a"}, md), (std::vector<std::string>{"b", "a"}));
  // A server that lists scopes but none of the requested ones gives an empty result; it does not
  // fall back to all of them.
  EXPECT_TRUE(Scopes({"x"}, md).empty());
}

// A wait operation that records the intervals and returns at once, running act before the n-th.
struct RecordingSleep {
  // Whole seconds, with any fraction cut off.
  std::vector<int64_t> waits;
  std::vector<base::Clock::duration> left;  // time left on the poll's token at each wait
  // Gets the number of the wait, counted from 1, after it is recorded and before the token request
  // that follows it. May be empty.
  std::function<void(size_t)> act;

  SleepFn Fn() {
    // The function keeps a pointer to this object, so the object must stay in place and outlive
    // the poll.
    return [this](const base::Cancel& cancel, base::Clock::duration d) -> base::Status {
      // Ends a poll that would otherwise go on forever, since these waits take no time and the
      // deadline would be slow to come.
      if (waits.size() >= 50) return base::Fail("the poll did not end");
      waits.push_back(std::chrono::duration_cast<seconds>(d).count());
      // A token without a deadline counts as the clock's zero, which gives a negative time left
      // and so fails the tests' lower bounds instead of passing unnoticed.
      left.push_back(cancel.Deadline().value_or(base::Clock::time_point()) - base::Clock::now());
      if (act) act(waits.size());
      return {};
    };
  }
};

// The poll waits before its first request. Each slow_down adds 5 s for good, and network failures
// leave the interval alone. In the first row the waits are 5, then 10 and 15 after the two
// slow_down answers, then 15 through three dropped connections and one pending answer, until the
// seventh request gets the tokens. Three failures in a row are borne and the fourth is returned; a
// pending answer sets that count back to zero.
TEST(PollDevice, WaitsOutPendingSlowDownAndNetworkFailures) {
  // The fake gives no HTTP answer for this one, which the client reports as httpc::kTransport.
  fakeserver::Answer drop;
  drop.drop = true;
  const fakeserver::Answer pending =
      fakeserver::JSONAnswer(400, R"({"error":"authorization_pending"})");
  const fakeserver::Answer slow = fakeserver::JSONAnswer(400, R"({"error":"slow_down"})");
  struct Case {
    std::string name;
    std::vector<fakeserver::Answer> answers;  // then the built-in endpoint
    bool approve;                             // the person approves at the last wait
    std::vector<int64_t> waits;
    std::string outcome;  // "tokens", or the error text
  } cases[] = {
      {"slow down twice, then network failures, then pending",
       {slow, slow, drop, drop, drop, pending},
       true,
       {5, 10, 15, 15, 15, 15, 15},
       "tokens"},
      {"a fourth network failure in a row is returned",
       {drop, drop, drop, drop},
       false,
       {5, 5, 5, 5},
       "transport"},
      {"pending starts a new count of network failures",
       {drop, drop, drop, pending, drop, drop, drop},
       true,
       {5, 5, 5, 5, 5, 5, 5, 5},
       "tokens"},
      {"refused",
       {fakeserver::JSONAnswer(400, R"({"error":"access_denied"})")},
       false,
       {5},
       "access_denied"},
      {"expired",
       {fakeserver::JSONAnswer(400, R"({"error":"expired_token"})")},
       false,
       {5},
       "expired_token"},
      {"another OAuth error is returned as it is",
       {fakeserver::JSONAnswer(400, R"({"error":"invalid_client","error_description":"who?"})")},
       false,
       {5},
       "invalid_client: who? (HTTP 400)"},
  };
  for (const Case& c : cases) {
    auto fake = fakeserver::StartForTest();
    auto md = Discover(base::Cancel(), Client(), fake->URL());
    ASSERT_TRUE(md) << md.error().message;
    auto da = StartDevice(base::Cancel(), Client(), *md, "kavro-cli", {"memory:read", "git:write"});
    ASSERT_TRUE(da) << da.error().message;
    EXPECT_EQ(da->interval, 5);
    // Read from the fake's own record of the grant, so this checks what arrived at the server: the
    // scopes joined by single spaces, in the order given.
    ASSERT_EQ(fake->auth().DeviceGrants().size(), 1u);
    EXPECT_EQ(fake->auth().DeviceGrants()[0].scope, "memory:read git:write");
    EXPECT_EQ(fake->auth().DeviceGrants()[0].client_id, "kavro-cli");
    // Queued in order and used up one per request; later requests reach the fake's own token
    // endpoint, which needs the approval below to give tokens.
    for (const auto& a : c.answers) fake->ScriptOnce("POST /oauth/token", a);

    RecordingSleep sleep;
    sleep.act = [&](size_t n) {
      // In the first row this is the seventh wait, after the six scripted answers are used up, so
      // the next request finds the grant approved.
      if (c.approve && n == c.waits.size()) {
        fake->auth().ApproveDevice(da->user_code, {.subject = "machine-1"});
      }
    };
    auto tokens = PollDevice(base::Cancel(), Client(), *md, "kavro-cli", *da, sleep.Fn());
    EXPECT_EQ(sleep.waits, c.waits) << c.name;
    // As many requests as waits: none is sent before the first wait, and none after the final
    // answer.
    EXPECT_EQ(fake->RequestsTo("/oauth/token").size(), c.waits.size()) << c.name;
    // The recorded waits return at once, so nearly the whole lifetime is left at each of them. The
    // 10 s of slack are for a slow machine.
    for (auto left : sleep.left) {
      EXPECT_GT(left, seconds(590)) << c.name << ": the poll ends with the code's 600 s";
      EXPECT_LE(left, seconds(600)) << c.name;
    }
    if (c.outcome == "tokens") {
      ASSERT_TRUE(tokens) << c.name << ": " << tokens.error().message;
      EXPECT_FALSE(tokens->access_token.empty());
      EXPECT_EQ(tokens->scope, "memory:read git:write");
      // The checks below read the error, which a successful result does not have.
      continue;
    }
    ASSERT_FALSE(tokens) << c.name;
    // Matched by kind, because "transport" is this table's own word and not the error's text.
    if (c.outcome == "transport") {
      EXPECT_TRUE(base::Is(tokens.error(), httpc::kTransport)) << tokens.error().message;
    } else if (c.outcome == "access_denied") {
      EXPECT_TRUE(base::Is(tokens.error(), kAccessDenied));
    } else if (c.outcome == "expired_token") {
      EXPECT_TRUE(base::Is(tokens.error(), kExpiredToken));
    } else {
      EXPECT_EQ(tokens.error().message, c.outcome) << c.name;
      EXPECT_TRUE(IsOAuthError(tokens.error(), "invalid_client"));
    }
  }
}

TEST(PollDevice, TheCodesLifetimeEndsThePoll) {
  auto fake = fakeserver::StartForTest();
  auto md = Discover(base::Cancel(), Client(), fake->URL());
  ASSERT_TRUE(md);
  // The last two numbers are expires_in and interval: the code lives 1 s and the first poll is due
  // after 5 s. No sleep function is passed, so this test really waits until the code expires.
  DeviceAuthorization da{"dc", "CODE", fake->URL() + "/device", "", 1, 5};
  auto tokens = PollDevice(base::Cancel(), Client(), *md, "kavro-cli", da);
  ASSERT_FALSE(tokens);
  EXPECT_TRUE(base::Is(tokens.error(), kExpiredToken)) << tokens.error().message;
  // The lifetime ran out during the first wait, so the token endpoint was not asked at all.
  EXPECT_TRUE(fake->RequestsTo("/oauth/token").empty());

  // A stop by the caller must be told apart from the code's own expiry, although both end the same
  // wait: here the error is kCanceled and not kExpiredToken.
  base::Cancel cancel;
  cancel.Stop();
  auto canceled = PollDevice(cancel, Client(), *md, "kavro-cli", da);
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(base::Is(canceled.error(), base::kCanceled)) << canceled.error().message;
}

// A code handed to PollDevice as it is, with lifetimes no clock can hold: the poll waits at most
// an hour per attempt and ends within an hour.
TEST(PollDevice, AServersLifetimeAndIntervalAreBoundedToAnHour) {
  auto fake = fakeserver::StartForTest();
  auto md = Discover(base::Cancel(), Client(), fake->URL());
  ASSERT_TRUE(md);
  // The first value is the smallest positive integer that a double cannot hold exactly, so a
  // detour through floating point would change it. The second is the largest int64_t, where adding
  // anything, or converting it to a finer clock unit, would overflow.
  for (int64_t huge : {(int64_t{1} << 53) + 1, std::numeric_limits<int64_t>::max()}) {
    SCOPED_TRACE(huge);
    DeviceAuthorization da{"dc", "CODE", fake->URL() + "/device", "", huge, huge};
    // slow_down makes the poll raise an interval that is already at its limit, so the second wait
    // shows that the limit still holds after the increase.
    fake->ScriptOnce("POST /oauth/token", fakeserver::JSONAnswer(400, R"({"error":"slow_down"})"));
    fake->ScriptOnce("POST /oauth/token",
                     fakeserver::JSONAnswer(400, R"({"error":"access_denied"})"));
    RecordingSleep sleep;
    auto tokens = PollDevice(base::Cancel(), Client(), *md, "kavro-cli", da, sleep.Fn());
    ASSERT_FALSE(tokens);
    EXPECT_TRUE(base::Is(tokens.error(), kAccessDenied)) << tokens.error().message;
    // Both waits are exactly an hour: the first is cut down from the huge interval, and the second
    // is not 3605.
    EXPECT_EQ(sleep.waits, (std::vector<int64_t>{3600, 3600}));
    ASSERT_EQ(sleep.left.size(), 2u);
    // The deadline is bounded separately from the interval. An overflow in computing it would put
    // it in the past or far in the future, outside these bounds.
    EXPECT_GT(sleep.left[0], seconds(3500));
    EXPECT_LE(sleep.left[0], seconds(3600));
  }
}

// An absent or negative interval becomes 5 and an absent expires_in becomes 600, while a plain
// value such as 30 is kept. Values over an hour are cut to 3600, also those too large for a double
// to hold exactly. The complete address is checked even when verification_uri itself is good.
TEST(StartDevice, ChecksTheAnswer) {
  struct Case {
    std::string answer;
    std::string error;  // empty: accepted; "URL" stands for the fake's URL
    // Compared only for accepted answers, so the refused rows hold zeros.
    int64_t interval, expires_in;
  } cases[] = {
      {R"({"device_code":"d","user_code":"u","verification_uri":"URL/device"})", "", 5, 600},
      {R"({"device_code":"d","user_code":"u","verification_uri":"URL/d","interval":-1,"expires_in":30})",
       "", 5, 30},
      {R"({"device_code":"d","user_code":"u","verification_uri":"URL/d","interval":9007199254740993,"expires_in":9223372036854775807})",
       "", 3600, 3600},
      {R"({"device_code":"d","user_code":"u","verification_uri":"URL/d","interval":9223372036854775807,"expires_in":9007199254740993})",
       "", 3600, 3600},
      {R"({"device_code":"d","verification_uri":"URL/device"})",
       "device authorization answer lacks device_code, user_code or verification_uri", 0, 0},
      {R"({"device_code":"d","user_code":"u","verification_uri":"URL/d","verification_uri_complete":"http://kavro.example/d"})",
       "verification URI: http://kavro.example/d: HTTPS is required (plain HTTP only on "
       "localhost)",
       0, 0},
  };
  for (const Case& c : cases) {
    auto fake = fakeserver::StartForTest();
    auto with_url = [&](std::string s) {
      for (size_t at; (at = s.find("URL")) != std::string::npos;) s.replace(at, 3, fake->URL());
      return s;
    };
    // Only the device endpoint is scripted; the metadata that leads to it comes from the fake's
    // built-in answer.
    fake->Script("POST /oauth/device", fakeserver::JSONAnswer(200, with_url(c.answer)));
    auto md = Discover(base::Cancel(), Client(), fake->URL());
    ASSERT_TRUE(md);
    auto da = StartDevice(base::Cancel(), Client(), *md, "kavro-cli", {});
    // An empty scope list leaves the parameter out instead of sending it empty. This is checked
    // before the outcome because the request is the same for accepted and refused answers.
    EXPECT_FALSE(fake->RequestsTo("/oauth/device")[0].Form().Has("scope"));
    if (c.error.empty()) {
      ASSERT_TRUE(da) << c.answer << ": " << da.error().message;
      EXPECT_EQ(da->interval, c.interval);
      EXPECT_EQ(da->expires_in, c.expires_in);
    } else {
      ASSERT_FALSE(da) << c.answer;
      EXPECT_EQ(da.error().message, c.error);
    }
  }
}

// Both DPoP and Bearer are accepted as token types. An error answer that is not OAuth JSON still
// becomes an OAuthError, with the code "http_error" and no description, so callers can read the
// HTTP status the same way in both cases.
TEST(TokenRequests, ReadAnswersAndErrors) {
  auto fake = fakeserver::StartForTest();
  const std::string token_url = fake->URL() + "/oauth/token";
  struct Case {
    fakeserver::Answer answer;
    std::string error;  // empty: accepted
  } cases[] = {
      {fakeserver::JSONAnswer(200, R"({"access_token":"a","token_type":"DPoP"})"), ""},
      {fakeserver::JSONAnswer(200, R"({"access_token":"a","token_type":"Bearer","expires_in":60})"),
       ""},
      {fakeserver::JSONAnswer(200, R"({"access_token":"a","token_type":"mac"})"),
       "unsupported token_type \"mac\""},
      {fakeserver::JSONAnswer(200, R"({"token_type":"bearer"})"),
       "token answer has no access_token"},
      {fakeserver::JSONAnswer(502, "<html>bad gateway</html>"), "http_error (HTTP 502)"},
      {fakeserver::JSONAnswer(400,
                              R"({"error":"invalid_grant","error_description":"machine_revoked"})"),
       "invalid_grant: machine_revoked (HTTP 400)"},
  };
  for (const Case& c : cases) {
    // One fake serves all the rows, so each answer is scripted for a single request and is gone
    // before the next row.
    fake->ScriptOnce("POST /oauth/token", c.answer);
    auto t = RefreshToken(base::Cancel(), Client(), token_url, "kavro-cli", "rt-1");
    if (c.error.empty()) {
      ASSERT_TRUE(t) << c.answer.body << ": " << t.error().message;
      EXPECT_EQ(t->access_token, "a");
    } else {
      ASSERT_FALSE(t) << c.answer.body;
      EXPECT_EQ(t.error().message, c.error);
    }
  }
  const auto last = fake->RequestsTo("/oauth/token").back();
  // The body is compared as text, so the order of the parameters matters here; they come sorted by
  // name, as in the revocation body below.
  EXPECT_EQ(last.body, "client_id=kavro-cli&grant_type=refresh_token&refresh_token=rt-1");
  EXPECT_EQ(last.headers.Get("Content-Type"), "application/x-www-form-urlencoded");
  auto missing = RefreshToken(base::Cancel(), Client(), fake->URL() + "/x", "kavro-cli", "rt");
  ASSERT_FALSE(missing);
  // Points into the error held by missing, so it is valid only as long as that result is.
  const OAuthError* e = OAuthErrorOf(missing.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->status, 404);
  EXPECT_EQ(e->code, "http_error");

  // The empty body shows that revocation goes by the status alone and does not try to read JSON
  // from a 200 answer.
  fake->ScriptOnce("POST /oauth/revoke", fakeserver::JSONAnswer(200, ""));
  EXPECT_TRUE(Revoke(base::Cancel(), Client(), fake->URL() + "/oauth/revoke", "kavro-cli", "t",
                     "refresh_token"));
  EXPECT_EQ(fake->RequestsTo("/oauth/revoke")[0].body,
            "client_id=kavro-cli&token=t&token_type_hint=refresh_token");
  // Plain HTTP to a host that is not loopback is refused for revocation too, as the request would
  // carry the token unencrypted. Only the end of the message is compared, which leaves the words
  // before it open.
  auto refused = Revoke(base::Cancel(), Client(), "http://kavro.example/revoke", "c", "t", "");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(
      refused.error().message.ends_with("HTTPS is required (plain HTTP only on localhost)"));
}

}  // namespace
}  // namespace kavro::auth
