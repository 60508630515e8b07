/*
 * Signs a participant in at the fake server and builds the API client that acts for it. Tokens are
 * issued, saved through an auth manager with a session pointing at the fake, and the same manager
 * then supplies the client's tokens, so the sign-in has to come first.
 */
#include "serverapi/serverapi_testutil.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/timefmt.h"
#include "credstore/credstore.h"
#include "fakeserver/fakeserver_testutil.h"

namespace kavro::serverapi {

using nlohmann::json;

TestSignIn SignInForTest(fakeserver::Server& fake, const std::string& home, bool human,
                         int64_t expires_in, const fakeserver::TokenClaims& claims) {
  TestSignIn s;
  s.manager =
      std::make_shared<auth::Manager>(human ? auth::NewHumanManager(home) : auth::NewManager(home));
  s.tokens = fake.auth().IssueTokens(claims);
  s.session.server = fake.URL();
  s.session.issuer = fake.URL();
  s.session.client_id = human ? "kavro-app" : "kavro-cli";
  s.session.token_endpoint = fake.URL() + std::string(fakeserver::kTokenPath);
  s.session.revocation_endpoint = fake.URL() + std::string(fakeserver::kRevokePath);
  s.session.logged_in_at = base::Now();
  credstore::FileStore store(credstore::FilePath(home));
  auto saved = s.manager->Save(
      s.session, store,
      {s.tokens.access_token, "Bearer", expires_in, s.tokens.refresh_token, s.tokens.scope, 0});
  if (!saved) ADD_FAILURE() << "sign-in for the test: " << saved.error().message;
  // The session as the manager reads it back replaces the one built by hand, which stays only when
  // loading fails.
  if (auto loaded = s.manager->Load()) s.session = *loaded;
  return s;
}

Client ClientForTest(const fakeserver::Server& fake, const TestSignIn& signin, std::string via) {
  Client c;
  c.base = fake.URL();
  c.tokens = std::make_shared<ManagerTokens>(signin.manager);
  c.http = auth::NewHTTPClient(std::chrono::seconds(20));
  c.via = std::move(via);
  return c;
}

std::unique_ptr<fakeserver::Server> ClientFixture::StartFake() {
  auto fake = fakeserver::StartForTest();
  // ClientFixture dereferences the result while initialising its next member, so a null server
  // cannot be passed on.
  if (!fake) std::abort();  // every test of the fixture needs it
  return fake;
}

std::string MeAnswer() {
  // orgs needs the extra braces to become an array of one object; without them its four pairs
  // would form the object itself.
  return json{{"actor", {{"type", "agent"}, {"id", "ag1"}, {"name", "Agent One"}}},
              {"org_id", "o1"},
              {"account_id", "acc1"},
              {"machine_id", "m1"},
              {"scopes", {"memory"}},
              {"orgs", {{{"id", "o1"}, {"slug", "one"}, {"name", "One"}, {"kind", "personal"}}}}}
      .dump();
}

}  // namespace kavro::serverapi
