/*
 * Runs password sign-ins through the app API against the fake server and checks the account
 * request that carries the time zone: its channel header and exact body, its absence when the zone
 * is empty, and the log line left when it is refused.
 */
#include <gtest/gtest.h>

#include "localapi/internal/api.h"
#include "localapi/signin_testutil.h"

namespace kavro::localapi {
namespace {

using base::json::Value;

TEST(SendTimeZone, PatchesTheAccountOnlyWhenAZoneIsKnown) {
  SignInFixture f;
  f.SignInPerson();
  ASSERT_EQ(f.Post("/v1/auth/machine/register", "{}").status, 200);
  // The registration alone sends no zone; a sign-in does (PasswordSignIn tests).
  EXPECT_TRUE(f.fake->RequestsTo("/v1/me").empty());

  f.fake->auth().AddAppUser({.login = "ann", .password = "pw-1"});
  auto signed_in =
      f.Post("/v1/auth/human/sign-in",
             Value{{"login", "ann"}, {"password", "pw-1"}, {"server", f.fake->URL()}}.dump());
  ASSERT_EQ(signed_in.status, 200) << signed_in.body;
  auto patches = f.fake->RequestsTo("/v1/me");
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0].method, "PATCH");
  EXPECT_EQ(patches[0].headers.Get("X-Kavro-Via"), "web");
  // Compared as text, so changing the order of the members in SendTimeZone breaks this check too.
  EXPECT_EQ(patches[0].body, R"({"timezone":"Europe/Paris","if_unset":true})");

  // The option is set but yields an empty zone; SendTimeZone uses that result and does not fall
  // back to the machine's zone.
  SignInFixture zoneless([](Options& o) { o.time_zone = [] { return std::string(); }; });
  zoneless.fake->auth().AddAppUser({.login = "ann", .password = "pw-1"});
  auto quiet = zoneless.Post(
      "/v1/auth/human/sign-in",
      Value{{"login", "ann"}, {"password", "pw-1"}, {"server", zoneless.fake->URL()}}.dump());
  ASSERT_EQ(quiet.status, 200) << quiet.body;
  EXPECT_TRUE(zoneless.fake->RequestsTo("/v1/me").empty());
}

TEST(SendTimeZone, ARefusalIsOnlyLogged) {
  SignInFixture f;
  f.fake->auth().AddAppUser({.login = "ann", .password = "pw-1"});
  // Scripted before the sign-in, because the sign-in itself triggers the request.
  f.fake->Script("PATCH /v1/me", fakeserver::JSONAnswer(500, R"({"code":"boom"})"));
  auto answer =
      f.Post("/v1/auth/human/sign-in",
             Value{{"login", "ann"}, {"password", "pw-1"}, {"server", f.fake->URL()}}.dump());
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(JSONOf(answer)["status"], "signed_in");
  EXPECT_EQ(f.Log(), std::vector<std::string>{"app: time zone of the account: HTTP 500 boom"});
}

}  // namespace
}  // namespace kavro::localapi
