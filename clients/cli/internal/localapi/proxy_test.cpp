/*
 * Drives the proxy from end to end: a served API on a Unix socket, a scripted fake server behind
 * it and an engine that counts how often it is woken. The fixture signs a person in, starts the
 * API and pairs, so each test can send requests with a valid key at once. The tests then compare
 * what the app received with what the fake server logged, and use the wake-up count both as a
 * check and as a signal that a handler has got past the relay. Tests that expect a broken-off
 * answer or a closed connection use a raw connection instead of the request helper.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include "auth/manager.h"
#include "base/json.h"
#include "credstore/credstore.h"
#include "fakeserver/fakeserver.h"
#include "localapi/internal/api.h"
#include "localapi/localapi.h"
#include "localapi/localapi_testutil.h"
#include "protected/protected.h"
#include "testsupport/httpconn.h"
#include "testsupport/tempdir.h"

namespace kavro::localapi {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testsupport::HTTPConn;
using testsupport::HTTPRequestText;
using testsupport::TempDir;

// An engine that only counts its wake-ups.
class CountingEngine : public Engine {
 public:
  // Having no client to offer means that proxied requests in these tests cannot depend on the
  // engine for one.
  std::optional<serverapi::Client> APIClient(std::string_view) const override {
    return std::nullopt;
  }
  // The count changes under the mutex, so a waiter cannot miss it between testing the condition
  // and going to sleep. Notifying after the unlock spares the woken thread a wait for the lock.
  void SyncNow() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++wakes_;
    }
    cv_.notify_all();
  }
  // WaitFor waits until n wake-ups happened; false after a generous deadline.
  bool WaitFor(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, seconds(30), [&] { return wakes_ >= n; });
  }
  int wakes() {
    std::lock_guard<std::mutex> lock(mu_);
    return wakes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int wakes_ = 0;
};

// The API with a person signed in at the fake server.
struct ProxyFixture {
  // Members are destroyed in reverse order, so the served API goes away before the fake server it
  // talks to.
  std::unique_ptr<fakeserver::Server> fake = fakeserver::Server::Start().value();
  TempDir person_home;
  std::shared_ptr<auth::Manager> human;
  std::shared_ptr<CountingEngine> engine = std::make_shared<CountingEngine>();
  std::string token;
  std::unique_ptr<Served> served;
  std::string key;

  // With signed_in false the manager exists but has no saved session, which is the state of a
  // daemon nobody has signed in to. Pairing comes last because it needs the running API.
  explicit ProxyFixture(bool signed_in = true,
                        std::shared_ptr<const httpc::Client> http = nullptr) {
    Options options;
    options.engine = engine;
    options.http = std::move(http);
    served = std::make_unique<Served>(options, [&](const std::string& home, Options& o) {
      human = std::make_shared<auth::Manager>(auth::NewHumanManager(home));
      if (signed_in) {
        auth::Session session;
        session.server = fake->URL();
        session.issuer = fake->URL();
        session.client_id = "kavro-app";
        session.token_endpoint = fake->URL() + std::string(fakeserver::kTokenPath);
        auto issued = fake->auth().IssueTokens({.subject = "acct-1"});
        // Kept so that a test can tell the person's token from the app's pairing key in the
        // forwarded Authorization header.
        token = issued.access_token;
        credstore::FileStore store(credstore::FilePath(home));
        // EXPECT is used because the ASSERT macros return from the function, which a constructor
        // does not allow.
        EXPECT_TRUE(human->Save(
            session, store, {issued.access_token, "Bearer", 3600, issued.refresh_token, "", 0}));
      }
      o.human = human;
    });
    key = served->Pair();
  }
};

TEST(AppProxy, ForwardsListedRequestsAsThePerson) {
  ProxyFixture f;
  f.fake->Script("PATCH /v1/me", fakeserver::JSONAnswer(200, R"({"ok":true})"));
  f.fake->Script("GET /v1/issues", fakeserver::JSONAnswer(200, "[]"));
  f.fake->Script("GET /v1/memory/spaces/a%20b/access", fakeserver::JSONAnswer(200, "[]"));
  struct Case {
    std::string name, method, target;
    Fields fields;
    std::string body;
    std::string path, query;  // as the server received them
  } cases[] = {
      {"a change with its headers",
       "PATCH",
       "/v1/server/me",
       {{"If-Match", "\"v3\""}, {"Idempotency-Key", "k-1"}, {"X-Kavro-Org", "org-9"}},
       R"({"name":"Ann"})",
       "/v1/me",
       ""},
      {"the trash with its query as sent",
       "GET",
       "/v1/server/issues?q=is%3Atrashed+x&limit=5&a=%2B",
       {},
       "",
       "/v1/issues",
       "q=is%3Atrashed+x&limit=5&a=%2B"},
      {"an escaped segment",
       "GET",
       "/v1/server/memory/spaces/a%20b/access",
       {},
       "",
       "/v1/memory/spaces/a%20b/access",
       ""},
  };
  // The cases are taken by mutable reference because each one gets the pairing key added to its
  // fields; the key exists only once the fixture has run.
  for (Case& c : cases) {
    c.fields.emplace_back("Authorization", "Bearer " + f.key);
    const size_t before = f.fake->Requests().size();
    auto a = f.served->Request(c.method, c.target, c.fields, c.body);
    EXPECT_EQ(a.status, 200) << c.name << ": " << a.body;
    auto log = f.fake->Requests();
    // Exactly one more logged request shows that the proxy neither dropped the call nor sent it
    // twice.
    ASSERT_EQ(log.size(), before + 1) << c.name;
    const fakeserver::LoggedRequest& got = log.back();
    EXPECT_EQ(got.method, c.method) << c.name;
    EXPECT_EQ(got.path, c.path) << c.name;
    EXPECT_EQ(got.raw_query, c.query) << c.name;
    EXPECT_EQ(got.body, c.body) << c.name;
    // The app sent its pairing key in this header; the server must see the person's access token
    // in its place.
    EXPECT_EQ(got.headers.Get("Authorization"), "Bearer " + f.token) << c.name;
    // A header that the case did not send has an empty expected value, so the loop also catches a
    // header the proxy made up.
    for (const char* name : {"If-Match", "Idempotency-Key", "X-Kavro-Org"}) {
      std::string want;
      for (const auto& [n, v] : c.fields) {
        if (n == name) want = v;
      }
      EXPECT_EQ(got.headers.Get(name), want) << c.name << ": " << name;
    }
  }
  f.fake->Script("GET /v1/me", fakeserver::JSONAnswer(200, R"({"login":"ann"})"));
  // Repeats the exchange with curl, a client that shares no code with the test's own HTTP helper.
  auto curl =
      Curl(f.served->Socket(), {"-H", "Authorization: Bearer " + f.key, "http://app/v1/server/me"});
  EXPECT_TRUE(curl.out.starts_with("HTTP/1.1 200")) << curl.out << curl.err;
  EXPECT_EQ(BodyOf(curl.out), R"({"login":"ann"})");
  EXPECT_EQ(f.fake->Requests().back().method, "GET");
  EXPECT_EQ(f.fake->Requests().back().path, "/v1/me");

  // The handler wakes the engine after relaying the body, so the app can hold the answer before
  // the count moves; reading the count without waiting would race.
  EXPECT_TRUE(f.engine->WaitFor(1)) << "the PATCH did not wake the engine";
  EXPECT_EQ(f.engine->wakes(), 1) << "a GET woke the engine";
}

TEST(AppProxy, RelaysTheServersAnswersAndFailures) {
  ProxyFixture f;
  // The 404 is a complete answer from the server and must come through with its own body, type and
  // tag, not as an error worded by the proxy.
  fakeserver::Answer missing = fakeserver::JSONAnswer(404, R"({"code":"not_found","status":404})");
  missing.headers.Set("Content-Type", "application/problem+json");
  missing.headers.Set("ETag", "\"e1\"");
  f.fake->Script("POST /v1/me/machines/m1/revoke", missing);
  auto relayed = f.served->Request("POST", "/v1/server/me/machines/m1/revoke", Bearer(f.key));
  EXPECT_EQ(relayed.status, 404);
  EXPECT_EQ(relayed.body, R"({"code":"not_found","status":404})");
  EXPECT_EQ(relayed.headers.Get("Content-Type"), "application/problem+json");
  EXPECT_EQ(relayed.headers.Get("ETag"), "\"e1\"");
  EXPECT_TRUE(f.engine->WaitFor(1)) << "a refused POST must wake the engine too";

  // A settings answer over its cap is broken off, never handed on as if whole.
  f.fake->Script("PUT /v1/me/settings",
                 fakeserver::JSONAnswer(200, "\"" + std::string(9 << 20, 's') + "\""));
  // The scripted body is over 9 << 20 = 9,437,184 bytes, above the settings cap of 8,388,608,
  // though well under the cap for other answers. The raw connection can report an incomplete body.
  auto conn = HTTPConn::DialUnix(f.served->Socket());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Send(HTTPRequestText("PUT", "/v1/server/me/settings", Bearer(f.key), "{}")));
  auto cut = conn->Read();
  ASSERT_TRUE(cut) << cut.error().message;
  // The status is still 200 because it was sent before the body ran over the cap; only the missing
  // end of the body reveals the cut.
  EXPECT_EQ(cut->status, 200);
  EXPECT_FALSE(cut->complete) << "an answer over its cap arrived looking complete";

  // With the fake server stopped, the same signed-in person gets the offline answer and is not
  // asked to sign in again.
  f.fake->Stop();
  auto offline = f.served->Request("GET", "/v1/server/me", Bearer(f.key));
  EXPECT_EQ(offline.status, 503);
  EXPECT_EQ(JSONOf(offline).value("code", ""), "offline");
}

// The client gives up after 500 ms while the server holds its answer for 3 s. The request has been
// sent by then, so the app must get 504 rather than the 503 for an unreachable server.
TEST(AppProxy, AnAnswerTooLateSaysTheServerMayHaveActed) {
  ProxyFixture f(/*signed_in=*/true, auth::NewHTTPClient(std::chrono::milliseconds(500)));
  f.fake->Script("POST /v1/me/machines/m1/revoke",
                 fakeserver::Answer{.status = 200, .delay = std::chrono::seconds(3)});
  auto late = f.served->Request("POST", "/v1/server/me/machines/m1/revoke", Bearer(f.key));
  EXPECT_EQ(late.status, 504) << late.body;
  EXPECT_EQ(JSONOf(late).value("code", ""), "no_answer");
}

// The path is on the list, so the refusal comes from the missing session, and it must come before
// anything is sent.
TEST(AppProxy, APersonNotSignedInIsAskedToSignIn) {
  ProxyFixture f(/*signed_in=*/false);
  auto a = f.served->Request("PATCH", "/v1/server/me", Bearer(f.key), R"({"name":"x"})");
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(JSONOf(a).value("code", ""), "session_required");
  EXPECT_TRUE(f.fake->Requests().empty());
}

TEST(AppReliability, ProxyRefusesWhatIsNotListedAndSendsNothing) {
  ProxyFixture f;
  // Compared after each case to show that a refused request leaves the pairing record as it was.
  const std::string paired = f.served->Pairing();
  struct Case {
    std::string name, method, target, body;
    int status;
    std::string code;
  } cases[] = {
      {"dot-dot", "GET", "/v1/server/me/../admin/accounts", "", 403, "not_allowed"},
      {"escaped dot-dot", "GET", "/v1/server/me/%2e%2e/admin/accounts", "", 403, "not_allowed"},
      {"escaped dot-dot, mixed case", "GET", "/v1/server/me/%2E%2e/admin/accounts", "", 403,
       "not_allowed"},
      {"an escaped slash in a segment", "GET", "/v1/server/admin/accounts/a%2fdisable", "", 403,
       "not_allowed"},
      {"an escaped NUL", "GET", "/v1/server/admin/accounts/a%00", "", 403, "not_allowed"},
      {"a bad escape", "GET", "/v1/server/admin/accounts/a%zz", "", 403, "not_allowed"},
      {"a lower-case method", "get", "/v1/server/me", "", 403, "not_allowed"},
      {"a method not listed", "DELETE", "/v1/server/me", "", 403, "not_allowed"},
      {"imports take no POST", "POST", "/v1/server/memory/imports", "", 403, "not_allowed"},
      {"the issue list without the trash", "GET", "/v1/server/issues?q=open", "", 403,
       "not_allowed"},
      {"the issue list without a filter", "GET", "/v1/server/issues", "", 403, "not_allowed"},
      {"a second filter", "GET", "/v1/server/issues?q=is%3Atrashed&q=x", "", 403, "not_allowed"},
      {"a body over 8 MiB", "PATCH", "/v1/server/me", std::string((8 << 20) + 1, ' '), 422,
       "validation_failed"},
  };
  // The oversized body is (8 << 20) + 1 = 8,388,609 bytes, one over the limit. It fails as a bad
  // request with 422, not as a forbidden one, because its path and method are on the list.
  for (const Case& c : cases) {
    auto conn = HTTPConn::DialUnix(f.served->Socket());
    ASSERT_TRUE(conn);
    // Sending runs in the background so that the test can read an answer that comes before the
    // large body has been taken in; a blocking send could leave both sides waiting.
    conn->SendInBackground(HTTPRequestText(c.method, c.target, Bearer(f.key), c.body));
    auto a = conn->Read();
    ASSERT_TRUE(a) << c.name << ": " << a.error().message;
    EXPECT_EQ(a->status, c.status) << c.name << ": " << a->body;
    EXPECT_EQ(JSONOf(*a).value("code", ""), c.code) << c.name;
    // The hint ties the 403 to the proxy's own refusal, since other parts of the API answer 403
    // too.
    if (c.code == "not_allowed") {
      EXPECT_EQ(JSONOf(*a).value("hint", ""),
                "The app may not send this request to the server through kavro.")
          << c.name;
    }
    EXPECT_TRUE(f.fake->Requests().empty()) << c.name << ": the server was called";
    EXPECT_EQ(f.served->Pairing(), paired) << c.name;
  }
  EXPECT_EQ(f.engine->wakes(), 0);
}

TEST(AppServe, StopsWithASlowProxiedRequestInFlight) {
  ProxyFixture f;
  fakeserver::Answer slow = fakeserver::JSONAnswer(200, "{}");
  slow.delay = seconds(60);
  f.fake->Script("GET /v1/me", slow);
  auto conn = HTTPConn::DialUnix(f.served->Socket());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Send(HTTPRequestText("GET", "/v1/server/me", Bearer(f.key))));
  // Stopping earlier could catch the request before it was forwarded, and the test would then
  // prove nothing about one in flight.
  ASSERT_TRUE(f.fake->WaitForRequests("/v1/me", 1, milliseconds(30000)));
  const auto started = base::Clock::now();
  f.served->Stop();
  // Ten seconds is far below the scripted delay of 60, so the test passes only if stopping cuts
  // the request short instead of waiting for its answer.
  EXPECT_LT(base::Clock::now() - started, seconds(10));
  EXPECT_FALSE(std::filesystem::exists(f.served->Socket()));
  EXPECT_TRUE(conn->WaitClosed(seconds(5)));
}

// Saved account settings bring the account's protected folders in at once: only from a whole
// 2xx answer that names the account, and never over a newer version of the same server.
TEST(AppProxy, SavedSettingsStoreTheAccountsProtectedFolders) {
  ProxyFixture f;
  int puts = 0;
  // Sends one settings change and returns after the engine was woken. The raw connection is needed
  // because one case is cut off before its end. An ASSERT that fails in here leaves only the
  // lambda, not the test around it.
  const auto put = [&](const fakeserver::Answer& answer) {
    f.fake->ScriptOnce("PUT /v1/me/settings", answer);
    auto conn = HTTPConn::DialUnix(f.served->Socket());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->Send(
        HTTPRequestText("PUT", "/v1/server/me/settings", Bearer(f.key), R"({"protected":[]})")));
    auto answered = conn->Read();
    ASSERT_TRUE(answered) << answered.error().message;
    EXPECT_EQ(answered->status, answer.status);
    // The hook runs before the engine is woken.
    ASSERT_TRUE(f.engine->WaitFor(++puts));
  };
  // A missing or unreadable file reads as -1, a version that no case uses, so it cannot pass for a
  // stored one.
  const auto stored_version = [&]() -> int64_t {
    auto stored = protected_::ReadAccountFile(f.served->Home());
    return stored && *stored ? (*stored)->settings_version : -1;
  };

  put(fakeserver::JSONAnswer(200, R"({"id":"s1","account_id":"acct-1","version":4,
      "protected":[{"path":"/secret","note":"n"},{"remote":"https://github.com/acme/x.git"}]})"));
  auto stored = protected_::ReadAccountFile(f.served->Home());
  ASSERT_TRUE(stored && *stored) << "no account file";
  EXPECT_EQ((*stored)->server, f.fake->URL());
  EXPECT_EQ((*stored)->account_id, "acct-1");
  EXPECT_EQ((*stored)->settings_version, 4);
  EXPECT_EQ((*stored)->rules,
            (std::vector<protected_::Rule>{{"/secret", "", "n", "account"},
                                           {"", "github.com/acme/x", "", "account"}}));

  struct Case {
    std::string name;
    fakeserver::Answer answer;
  } cases[] = {
      {"an older version", fakeserver::JSONAnswer(200, R"({"account_id":"acct-1","version":3})")},
      {"no account", fakeserver::JSONAnswer(200, R"({"version":9,"protected":[{"path":"/x"}]})")},
      {"not settings", fakeserver::JSONAnswer(200, R"({"account_id":"acct-1","version":"9"})")},
      {"a refusal", fakeserver::JSONAnswer(409, R"({"account_id":"acct-1","version":9})")},
      {"cut at its cap", fakeserver::JSONAnswer(200, R"({"account_id":"acct-1","version":9,"x":")" +
                                                         std::string(9 << 20, 'x') + "\"}")},
  };
  // Version 4 is stored by now. The first case offers 3; the others offer 9, which would replace 4
  // if the missing account, the text in place of a number, the 409 or the cut body were
  // overlooked.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put(c.answer);
    EXPECT_EQ(stored_version(), 4);
  }

  // A 201 counts as success like a 200, and the higher version replaces the stored one even though
  // its list of rules is empty. It also shows that the refused answers before it did not block
  // later ones.
  put(fakeserver::JSONAnswer(201, R"({"account_id":"acct-1","version":5,"protected":[]})"));
  EXPECT_EQ(stored_version(), 5);
}

}  // namespace
}  // namespace kavro::localapi
