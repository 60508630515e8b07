// Signed-in participants and API clients for tests, against the fake server.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "auth/manager.h"
#include "fakeserver/fakeserver.h"
#include "serverapi/client.h"
#include "testsupport/tempdir.h"

namespace kavro::serverapi {

struct TestSignIn {
  std::shared_ptr<auth::Manager> manager;
  auth::Session session;
  fakeserver::IssuedTokens tokens;
};

// SignInForTest stores a session at the fake server for the agent (or the person) of the home
// folder, its tokens issued by the fake with the claims and in the file store; expires_in 0
// gives a token set without a lifetime.
TestSignIn SignInForTest(fakeserver::Server& fake, const std::string& home, bool human = false,
                         int64_t expires_in = 3600,
                         const fakeserver::TokenClaims& claims = {.subject = "acct-1"});

// ClientForTest is the participant's API client with a 20 s limit per request.
Client ClientForTest(const fakeserver::Server& fake, const TestSignIn& signin,
                     std::string via = "cli");

// A fake server with the agent of a temporary home folder signed in, and its API client.
struct ClientFixture {
  testsupport::TempDir home;
  std::unique_ptr<fakeserver::Server> fake = StartFake();
  TestSignIn signin = SignInForTest(*fake, home.path());
  Client client = ClientForTest(*fake, signin);

  static std::unique_ptr<fakeserver::Server> StartFake();
};

// The answer of GET /v1/me naming the agent "ag1", the machine "m1" and the organisation "o1".
std::string MeAnswer();

}  // namespace kavro::serverapi
