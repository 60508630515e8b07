#include <gtest/gtest.h>
#include <unistd.h>

#include "localapi/internal/api.h"
#include "localapi/signin_testutil.h"
#include "testsupport/tempdir.h"
#include "tracker/match.h"

namespace kavro::localapi {
namespace {

using base::json::Value;

TEST(IANAName, AcceptsWhatTheTrackersZoneLookupLoads) {
  struct Case {
    std::string name;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"Europe/Paris", true},
      {"America/Argentina/Buenos_Aires", true},
      {"UTC", true},
      {"Etc/GMT+5", true},
      {"US/Eastern", true},  // a link to another zone
      {"", false},
      {"Local", false},
      {"/usr/share/zoneinfo/Europe/Paris", false},
      {"Europe/../Europe/Paris", false},
      {"Europe", false},  // a folder
      {"Nowhere/City", false},
      {"posix/Europe/Paris", false},
      {"right/UTC", false},
      {"Europe//Paris", false},
      {"Europe/./Paris", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IANAName(c.name), c.accepted);
    if (c.name.empty() || c.name.front() == '/' || c.name == "Local") continue;
    EXPECT_EQ(tracker::LocateZone(c.name).has_value(), c.accepted);
  }
}

TEST(IANAName, RefusesNamesOver64BytesEvenWhenTheZoneExists) {
  testsupport::TempDir zoneinfo;
  const std::string at_limit = "Region/" + std::string(57, 'x');
  const std::string over = "Region/" + std::string(58, 'x');
  ASSERT_EQ(over.size(), 65u);
  zoneinfo.Write(at_limit, "TZif2 zone data");
  zoneinfo.Write(over, "TZif2 zone data");
  zoneinfo.Write("Region/Text", "not zone data");
  EXPECT_TRUE(IANAName(at_limit, zoneinfo.path()));
  EXPECT_FALSE(IANAName(over, zoneinfo.path()));
  EXPECT_FALSE(IANAName("Region/Text", zoneinfo.path()));
}

TEST(MachineTimeZone, TakesTheFirstAcceptedSourceInOrder) {
  testsupport::TempDir tmp;
  auto link = [&](const std::string& name, const std::string& target) {
    const std::string path = tmp.Join(name);
    EXPECT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
    return path;
  };
  const std::string tokyo = link("tokyo", "/usr/share/zoneinfo/Asia/Tokyo");
  const std::string relative = link("relative", "../usr/share/zoneinfo/Asia/Tokyo");
  const std::string defaulted = link("defaulted", "/usr/share/zoneinfo.default/Europe/Berlin");
  const std::string outside = link("outside", tmp.Write("zones/Asia/Tokyo", "TZif"));
  const std::string unknown = link("unknown", "/usr/share/zoneinfo/Nowhere/City");
  const std::string oslo = tmp.Write("timezone", "\n  Europe/Oslo \n");
  const std::string junk = tmp.Write("junk", "Nowhere/City\n");
  const std::string missing = tmp.Join("missing");

  struct Case {
    const char* name;
    std::optional<std::string> tz;
    std::string localtime;
    std::string timezone_file;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"TZ with a colon", ":Europe/Paris", tokyo, oslo, "Europe/Paris"},
      {"TZ as a path", "/usr/share/zoneinfo/Europe/Paris", tokyo, oslo, "Asia/Tokyo"},
      {"TZ unknown", "Mars/Olympus", tokyo, oslo, "Asia/Tokyo"},
      {"TZ empty", "", tokyo, oslo, "Asia/Tokyo"},
      {"relative link", std::nullopt, relative, oslo, "Asia/Tokyo"},
      {"zoneinfo.default", std::nullopt, defaulted, oslo, "Europe/Berlin"},
      {"link outside zoneinfo", std::nullopt, outside, oslo, "Europe/Oslo"},
      {"link to an unknown zone", std::nullopt, unknown, oslo, "Europe/Oslo"},
      {"no link", std::nullopt, missing, oslo, "Europe/Oslo"},
      {"nothing known", std::nullopt, missing, junk, ""},
      {"nothing at all", std::nullopt, missing, missing, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MachineTimeZoneFrom({c.tz, c.localtime, c.timezone_file}), c.want);
  }
}

TEST(SendTimeZone, PatchesTheAccountOnlyWhenAZoneIsKnown) {
  SignInFixture f;
  f.SignInPerson();
  ASSERT_EQ(f.Post("/v1/auth/machine/register", "{}").status, 200);
  // The registration alone sends no zone; a sign-in does (PasswordSignIn tests).
  EXPECT_TRUE(f.fake->RequestsTo("/v1/me").empty());

  f.fake->AddAppUser({.login = "ann", .password = "pw-1"});
  auto signed_in =
      f.Post("/v1/auth/human/sign-in",
             Value{{"login", "ann"}, {"password", "pw-1"}, {"server", f.fake->URL()}}.dump());
  ASSERT_EQ(signed_in.status, 200) << signed_in.body;
  auto patches = f.fake->RequestsTo("/v1/me");
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0].method, "PATCH");
  EXPECT_EQ(patches[0].headers.Get("X-Kavro-Via"), "web");
  EXPECT_EQ(patches[0].body, R"({"timezone":"Europe/Paris","if_unset":true})");

  SignInFixture zoneless([](Options& o) { o.time_zone = [] { return std::string(); }; });
  zoneless.fake->AddAppUser({.login = "ann", .password = "pw-1"});
  auto quiet = zoneless.Post(
      "/v1/auth/human/sign-in",
      Value{{"login", "ann"}, {"password", "pw-1"}, {"server", zoneless.fake->URL()}}.dump());
  ASSERT_EQ(quiet.status, 200) << quiet.body;
  EXPECT_TRUE(zoneless.fake->RequestsTo("/v1/me").empty());
}

TEST(SendTimeZone, ARefusalIsOnlyLogged) {
  SignInFixture f;
  f.fake->AddAppUser({.login = "ann", .password = "pw-1"});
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
