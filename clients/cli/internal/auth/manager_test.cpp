#include "auth/manager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "auth/heldrefresh_testutil.h"
#include "auth/internal/session_json.h"
#include "base/base64.h"
#include "base/process.h"
#include "credstore/refusing_testutil.h"
#include "fakeserver/fakeserver.h"
#include "fakeserver/fakeserver_testutil.h"
#include "fsutil/fsutil.h"
#include "testsupport/rerun.h"
#include "testsupport/tempdir.h"

namespace kavro::auth {
namespace {

using std::chrono::seconds;
using testsupport::TempDir;

// 2025-03-04T05:06:07.5Z
const base::SysTime kNow = base::ParseRFC3339("2025-03-04T05:06:07.5Z").value().instant;

std::string JWT(const std::string& claims_json) {
  auto part = [](std::string_view s) {
    return base::base64::Encode(s, base::base64::Alphabet::kURL, false);
  };
  return part(R"({"alg":"none"})") + "." + part(claims_json) + ".sig";
}

// A manager on a home folder with the file store and a fixed clock.
Manager FileManager(const TempDir& home, base::SysTime* now, bool human = false) {
  Manager m = human ? NewHumanManager(home.path()) : NewManager(home.path());
  m.now = [now] { return *now; };
  return m;
}

Session FakeSession(const fakeserver::Server& fake) {
  Session s;
  s.server = fake.URL();
  s.issuer = fake.URL();
  s.client_id = "kavro-cli";
  s.token_endpoint = fake.URL() + std::string(fakeserver::kTokenPath);
  s.revocation_endpoint = fake.URL() + std::string(fakeserver::kRevokePath);
  s.logged_in_at = kNow;
  return s;
}

TEST(Manager, SavesTheTokenSetBeforeTheSessionFile) {
  TempDir home;
  base::SysTime now = kNow;
  Manager m = FileManager(home, &now);
  credstore::FileStore store(credstore::FilePath(home.path()));
  Session s;
  s.server = "https://kavro.example";
  s.issuer = "https://kavro.example/";
  s.client_id = "kavro-cli";
  s.token_endpoint = "https://kavro.example/oauth/token";
  s.logged_in_at = kNow;
  s.device_authorization_endpoint = "https://kavro.example/oauth/device";
  const std::string access =
      JWT(R"({"sub":"u1","email":"ann@example.org","preferred_username":"ann","org_id":"o1"})");
  ASSERT_TRUE(m.Save(s, store, {access, "Bearer", 3600, "rt-1", "memory:read", 7200}));

  EXPECT_EQ(home.Read("auth.json"),
            "{\n"
            "  \"server\": \"https://kavro.example\",\n"
            "  \"issuer\": \"https://kavro.example/\",\n"
            "  \"client_id\": \"kavro-cli\",\n"
            "  \"token_endpoint\": \"https://kavro.example/oauth/token\",\n"
            "  \"scope\": \"memory:read\",\n"
            "  \"account\": {\n"
            "    \"sub\": \"u1\",\n"
            "    \"email\": \"ann@example.org\",\n"
            "    \"name\": \"ann\",\n"
            "    \"login\": \"ann\",\n"
            "    \"org\": \"o1\"\n"
            "  },\n"
            "  \"credential_store\": \"file\",\n"
            "  \"credential_account\": \"session:https://kavro.example/\",\n"
            "  \"logged_in_at\": \"2025-03-04T05:06:07.5Z\",\n"
            "  \"refresh_token_issued\": true,\n"
            "  \"device_authorization_endpoint\": \"https://kavro.example/oauth/device\"\n"
            "}\n");
  EXPECT_EQ(store.Get("session:https://kavro.example/").value_or("?"),
            "{\"access_token\":\"" + access +
                "\",\"refresh_token\":\"rt-1\",\"token_type\":\"Bearer\",\"scope\":\"memory:read\","
                "\"expires_at\":\"2025-03-04T06:06:07.5Z\",\"refresh_expires_at\":"
                "\"2025-03-04T07:06:07.5Z\",\"updated_at\":\"2025-03-04T05:06:07.5Z\"}");
  auto loaded = m.Load();
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(loaded->account.Label(), "ann <ann@example.org>");
  EXPECT_EQ(loaded->logged_in_at, kNow);
  auto tokens = m.LoadTokens(*loaded);
  ASSERT_TRUE(tokens) << tokens.error().message;
  EXPECT_EQ(tokens->refresh_token, "rt-1");

  // The person's manager: its own file and account name, in the same store.
  Manager human = FileManager(home, &now, true);
  ASSERT_TRUE(human.Save(s, store, {"opaque", "", 0, "", "", 0}));
  auto person = human.Load();
  ASSERT_TRUE(person);
  EXPECT_EQ(human.SessionPath(), home.Join("auth-human.json"));
  EXPECT_EQ(person->store_account, "human:https://kavro.example/");
  EXPECT_EQ(person->account.Label(), "");
  EXPECT_FALSE(person->refresh_token_issued);
  auto person_tokens = human.LoadTokens(*person);
  ASSERT_TRUE(person_tokens);
  EXPECT_TRUE(base::IsZero(person_tokens->expires_at)) << "no lifetime: the zero time";
  EXPECT_NE(store.Get("human:https://kavro.example/")
                .value_or("")
                .find("\"expires_at\":\"0001-01-01T00:00:00Z\""),
            std::string::npos);
  EXPECT_TRUE(m.LoadTokens(*loaded)) << "the agent's secret is still there";
}

TEST(Manager, ReportsMissingAndDamagedSessions) {
  TempDir home;
  base::SysTime now = kNow;
  Manager m = FileManager(home, &now);
  EXPECT_TRUE(base::Is(m.Load().error(), kNotLoggedIn));
  EXPECT_TRUE(base::Is(m.AccessToken(base::Cancel()).error(), kNotLoggedIn));
  EXPECT_TRUE(base::Is(m.Refresh(base::Cancel(), true).error(), kNotLoggedIn));

  home.Write("auth.json", "{\"server\": 1}");
  auto bad = m.Load();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with(home.Join("auth.json") + ": json: "))
      << bad.error().message;

  home.Write("auth.json",
             R"({"server":"s","credential_store":"file","credential_account":"session:x"})");
  EXPECT_TRUE(base::Is(m.AccessToken(base::Cancel()).error(), kNotLoggedIn))
      << "no token set in the store";
  credstore::FileStore store(credstore::FilePath(home.path()));
  ASSERT_TRUE(store.Set("session:x", "not json"));
  auto damaged = m.AccessToken(base::Cancel());
  ASSERT_FALSE(damaged);
  EXPECT_TRUE(damaged.error().message.starts_with("stored tokens are damaged: json: "))
      << damaged.error().message;
}

TEST(Manager, RefreshesOnlyWhatIsAboutToExpire) {
  struct Case {
    int64_t expires_in;  // the lifetime the server gave; 0: none
    int64_t later;       // seconds between the sign-in and the call
    bool refreshed;
  } cases[] = {{3600, 3600 - 299, true},
               {3600, 3600 - 301, false},
               {0, 10000000, false},
               {3600, 3610, true}};
  for (const Case& c : cases) {
    TempDir home;
    auto fake = fakeserver::StartForTest();
    base::SysTime now = kNow;
    Manager m = FileManager(home, &now);
    auto issued = fake->auth().IssueTokens({.subject = "acct-1"});
    credstore::FileStore store(credstore::FilePath(home.path()));
    ASSERT_TRUE(m.Save(FakeSession(*fake), store,
                       {issued.access_token, "Bearer", c.expires_in, issued.refresh_token, "", 0}));
    now += seconds(c.later);
    auto token = m.AccessToken(base::Cancel());
    ASSERT_TRUE(token) << token.error().message;
    EXPECT_EQ(fake->auth().RefreshCount(), c.refreshed ? 1 : 0) << c.later;
    EXPECT_EQ(*token != issued.access_token, c.refreshed) << c.later;
  }
}

TEST(Manager, RefreshOutcomes) {
  const auto refused = [](std::string description) {
    return fakeserver::JSONAnswer(
        400, R"({"error":"invalid_grant","error_description":")" + description + "\"}");
  };
  struct Case {
    std::string name;
    std::optional<fakeserver::Answer> answer;  // absent: the fake refreshes
    bool no_refresh_token = false;
    std::string outcome;  // "refreshed", "ended", "revoked" or an error text
  } cases[] = {
      {"rotated", std::nullopt, false, "refreshed"},
      {"machine revoked", refused(" machine_revoked by an admin"), false, "revoked"},
      {"refused otherwise", refused("expired; machine_revoked later"), false, "ended"},
      {"no refresh token", std::nullopt, true, "ended"},
      {"network failure", fakeserver::Answer{.status = 0, .drop = true}, false, "transport"},
      {"another OAuth error", fakeserver::JSONAnswer(400, R"({"error":"invalid_client"})"), false,
       "invalid_client (HTTP 400)"},
  };
  for (const Case& c : cases) {
    TempDir home;
    auto fake = fakeserver::StartForTest();
    base::SysTime now = kNow;
    Manager m = FileManager(home, &now);
    auto issued = fake->auth().IssueTokens({.subject = "acct-1", .scope = "memory:read"});
    credstore::FileStore store(credstore::FilePath(home.path()));
    ASSERT_TRUE(m.Save(FakeSession(*fake), store,
                       {issued.access_token, "", 60, c.no_refresh_token ? "" : issued.refresh_token,
                        "memory:read", 0}));
    if (c.answer) fake->Script("POST /oauth/token", *c.answer);
    auto before = store.Get("session:" + fake->URL());
    auto got = m.Refresh(base::Cancel(), true);
    if (c.outcome == "refreshed") {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message;
      EXPECT_NE(got->refresh_token, issued.refresh_token);
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    // A failed refresh keeps the stored set; a refusal by the server records why, once.
    base::json::Value stored =
        base::json::Value::parse(store.Get("session:" + fake->URL()).value_or("{}"));
    const std::string ended = stored.value("ended", "");
    EXPECT_EQ(ended, c.answer && c.outcome == "revoked" ? "machine_revoked"
                     : c.answer && c.outcome == "ended" ? "session_ended"
                                                        : "")
        << c.name;
    stored.erase("ended");
    EXPECT_EQ(stored, base::json::Value::parse(before.value_or("!"))) << c.name;
    const int asked = fake->auth().RefreshCount();
    auto again = m.AccessToken(base::Cancel());
    ASSERT_FALSE(again) << c.name;
    if (!ended.empty()) {
      EXPECT_EQ(again.error().message, got.error().message) << c.name;
      EXPECT_EQ(fake->auth().RefreshCount(), asked) << c.name << ": an ended session asked again";
    }
    const base::Error& err = got.error();
    if (c.outcome == "revoked") {
      EXPECT_TRUE(base::Is(err, kMachineRevoked)) << c.name;
      EXPECT_TRUE(base::Is(err, kSessionEnded)) << c.name;
      EXPECT_EQ(err.message, "machine revoked: session ended");
    } else if (c.outcome == "ended") {
      EXPECT_TRUE(base::Is(err, kSessionEnded)) << c.name;
      EXPECT_FALSE(base::Is(err, kMachineRevoked)) << c.name;
      EXPECT_EQ(err.message, "session ended");
    } else if (c.outcome == "transport") {
      EXPECT_TRUE(base::Is(err, httpc::kTransport)) << c.name << ": " << err.message;
    } else {
      EXPECT_EQ(err.message, c.outcome) << c.name;
    }
  }
}

TEST(Manager, KeepsWhatARefreshAnswerLeavesOut) {
  TempDir home;
  auto fake = fakeserver::StartForTest();
  base::SysTime now = kNow;
  Manager m = FileManager(home, &now);
  credstore::FileStore store(credstore::FilePath(home.path()));
  ASSERT_TRUE(m.Save(FakeSession(*fake), store, {"at-1", "", 0, "rt-1", "memory:read", 86400}));
  fake->Script("POST /oauth/token",
               fakeserver::JSONAnswer(200, R"({"access_token":"at-2","expires_in":60})"));
  now += seconds(10);
  auto got = m.Rejected(base::Cancel(), "at-1");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->access_token, "at-2");
  EXPECT_EQ(got->refresh_token, "rt-1");
  EXPECT_EQ(got->scope, "memory:read");
  EXPECT_EQ(base::FormatRFC3339Nano(got->refresh_expires_at), "2025-03-05T05:06:07.5Z");
  EXPECT_EQ(base::FormatRFC3339Nano(got->expires_at), "2025-03-04T05:07:17.5Z");
  EXPECT_EQ(fake->RequestsTo("/oauth/token")[0].Form().Get("refresh_token"), "rt-1");

  // A refused token that is no longer the stored one: someone refreshed already.
  auto again = m.Rejected(base::Cancel(), "at-1");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->access_token, "at-2");
  EXPECT_EQ(fake->RequestsTo("/oauth/token").size(), 1u);
  // The session file is not touched by a refresh.
  EXPECT_EQ(m.Load()->logged_in_at, kNow);
}

// Lifetimes beyond what a clock can hold (2^53+1, 2^63-1 seconds) are cut to 400 days before
// they become times, so a fresh token never reads as expired.
TEST(Manager, ATokenAnswersLifetimeIsBoundedBeforeItBecomesATime) {
  struct Case {
    const char* expires_in;
    const char* refresh_expires_in;
    const char* want_expires_at;  // "" for none
    const char* want_refresh_expires_at;
  } cases[] = {
      {"0", "0", "", ""},
      {"-5", "-5", "", ""},
      {"600", "86400", "2025-03-04T05:16:17.5Z", "2025-03-05T05:06:17.5Z"},
      {"7200", "86400", "2025-03-04T07:06:17.5Z", "2025-03-05T05:06:17.5Z"},
      {"9007199254740993", "9007199254740993", "2026-04-08T05:06:17.5Z", "2026-04-08T05:06:17.5Z"},
      {"9223372036854775807", "9223372036854775807", "2026-04-08T05:06:17.5Z",
       "2026-04-08T05:06:17.5Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expires_in);
    TempDir home;
    auto fake = fakeserver::StartForTest();
    base::SysTime now = kNow;
    Manager m = FileManager(home, &now);
    credstore::FileStore store(credstore::FilePath(home.path()));
    ASSERT_TRUE(m.Save(FakeSession(*fake), store, {"at-1", "", 0, "rt-1", "", 0}));
    fake->Script("POST /oauth/token",
                 fakeserver::JSONAnswer(
                     200, std::string(R"({"access_token":"at-2","expires_in":)") + c.expires_in +
                              R"(,"refresh_token":"rt-2",)" + R"("refresh_token_expires_in":)" +
                              c.refresh_expires_in + "}"));
    now += seconds(10);
    auto got = m.Rejected(base::Cancel(), "at-1");
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(base::IsZero(got->expires_at) ? "" : base::FormatRFC3339Nano(got->expires_at),
              std::string(c.want_expires_at));
    EXPECT_EQ(base::IsZero(got->refresh_expires_at)
                  ? ""
                  : base::FormatRFC3339Nano(got->refresh_expires_at),
              std::string(c.want_refresh_expires_at));
    // The new token counts as fresh: asking for it sends nothing more.
    auto token = m.AccessToken(base::Cancel());
    ASSERT_TRUE(token) << token.error().message;
    EXPECT_EQ(*token, "at-2");
    EXPECT_EQ(fake->RequestsTo("/oauth/token").size(), 1u);
  }
}

constexpr char kChildHome[] = "KAVRO_AUTH_TEST_HOME";

// Two processes find the same token expired at once: one refresh request serves both. Each
// child waits for the other before asking for a token, and the token endpoint holds its answer
// back, so the second asks while the first refreshes.
TEST(Manager, TwoProcessesShareOneRefresh) {
  if (const char* child_home = std::getenv(kChildHome)) {
    const std::string home = child_home;
    (void)fsutil::WriteFileAtomic(home + "/ready-" + std::to_string(::getpid()), "", 0600);
    for (int i = 0; i < 6000; ++i) {
      int ready = 0;
      for (const auto& e : std::filesystem::directory_iterator(home)) {
        ready += e.path().filename().string().starts_with("ready-");
      }
      if (ready >= 2) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Manager m = NewManager(home);
    auto token = m.AccessToken(base::Cancel());
    std::printf("\ntoken=%s\n", token ? token->c_str() : token.error().message.c_str());
    std::fflush(stdout);
    std::_Exit(token ? 0 : 1);
  }
  TempDir home;
  auto fake = fakeserver::StartForTest();
  base::SysTime now = base::Now();
  Manager m = FileManager(home, &now);
  auto issued = fake->auth().IssueTokens({.subject = "acct-1"});
  credstore::FileStore store(credstore::FilePath(home.path()));
  // Within the 5 minutes before its end: expired for both.
  ASSERT_TRUE(m.Save(FakeSession(*fake), store,
                     {issued.access_token, "Bearer", 60, issued.refresh_token, "", 0}));
  fakeserver::Answer answer = fakeserver::JSONAnswer(
      200,
      R"({"access_token":"at-new","token_type":"Bearer","expires_in":3600,"refresh_token":"rt-new"})");
  answer.delay = std::chrono::milliseconds(1500);
  fake->Script("POST /oauth/token", answer);

  auto run_child = [&] {
    return testsupport::RerunCurrentTest({std::string(kChildHome) + "=" + home.path()});
  };
  base::Result<base::RunResult> a = base::Fail("not run"), b = base::Fail("not run");
  std::thread ta([&] { a = run_child(); });
  std::thread tb([&] { b = run_child(); });
  ta.join();
  tb.join();
  ASSERT_TRUE(a && a->exit_code == 0) << (a ? a->out : a.error().message);
  ASSERT_TRUE(b && b->exit_code == 0) << (b ? b->out : b.error().message);
  for (const auto* run : {&a, &b}) {
    EXPECT_NE((*run)->out.find("\ntoken=at-new\n"), std::string::npos) << (*run)->out;
  }
  EXPECT_EQ(fake->RequestsTo("/oauth/token").size(), 1u);
  EXPECT_EQ(store.Get("session:" + fake->URL()).value_or("").find("rt-new") != std::string::npos,
            true);
}

// A caller that gives up while the refresh is with the server (a daemon stopping) does not lose
// the answer: the server has rotated the refresh token, and only the stored answer keeps the
// session.
TEST(Manager, ARefreshOnceSentIsStoredEvenWhenItsCallerGivesUp) {
  TempDir home;
  auto fake = fakeserver::StartForTest();
  base::SysTime now = base::Now();
  Manager m = FileManager(home, &now);
  auto issued = fake->auth().IssueTokens({.subject = "acct-1"});
  credstore::FileStore store(credstore::FilePath(home.path()));
  ASSERT_TRUE(m.Save(FakeSession(*fake), store,
                     {issued.access_token, "Bearer", 60, issued.refresh_token, "", 0}));
  // The caller gives up once the request arrived, and only then does the answer leave.
  const base::Cancel caller = base::Cancel().Child();
  fakeserver::Answer answer = fakeserver::JSONAnswer(
      200,
      R"({"access_token":"at-new","token_type":"Bearer","expires_in":3600,"refresh_token":"rt-new"})");
  answer.gate = caller;
  fake->Script("POST /oauth/token", answer);

  std::thread stopper([&] {
    if (fake->WaitForRequests(fakeserver::kTokenPath, 1, std::chrono::milliseconds(30000))) {
      caller.Stop();
    }
  });
  auto got = m.AccessToken(caller);
  stopper.join();
  ASSERT_TRUE(caller.Done());
  auto stored = m.LoadTokens(*m.Load());
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_EQ(stored->refresh_token, "rt-new");
  EXPECT_EQ(stored->access_token, "at-new");
  EXPECT_EQ(got.value_or("?"), "at-new") << (got ? "" : got.error().message);
}

// A token set saved beside the refresh lock (Save alone, as sign-ins of earlier versions did)
// while a refresh of the old set was being refused keeps its set, unmarked.
TEST(Manager, ASignInDuringARefusedRefreshIsNotMarkedEnded) {
  TempDir home;
  auto fake = fakeserver::StartForTest();
  base::SysTime now = base::Now();
  Manager m = FileManager(home, &now);
  credstore::FileStore store(credstore::FilePath(home.path()));
  ASSERT_TRUE(m.Save(FakeSession(*fake), store, {"at-old", "Bearer", 60, "rt-old", "", 0}));
  // The refusal leaves once the sign-in stored its set.
  const base::Cancel signed_in;
  fakeserver::Answer refusal = fakeserver::JSONAnswer(400, R"({"error":"invalid_grant"})");
  refusal.gate = signed_in;
  fake->Script("POST /oauth/token", refusal);

  std::thread signin([&] {
    if (fake->WaitForRequests(fakeserver::kTokenPath, 1, std::chrono::milliseconds(30000))) {
      EXPECT_TRUE(m.Save(FakeSession(*fake), store, {"at-new", "Bearer", 3600, "rt-new", "", 0}));
    }
    signed_in.Stop();
  });
  auto refused = m.AccessToken(base::Cancel());
  signin.join();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), kSessionEnded));
  auto stored = m.LoadTokens(*m.Load());
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_EQ(stored->refresh_token, "rt-new");
  EXPECT_EQ(stored->ended, "");
  EXPECT_EQ(m.Ended(), "");
}

// The agent signed in at the fake server, its manager on a store that refuses to save while
// *refuse holds (as a full disk would), with the manager's log lines.
struct RefusingSignIn {
  RefusingSignIn() {
    m.store = [path = credstore::FilePath(home.path()), refuse = refuse](std::string_view) {
      return std::make_unique<credstore::RefusingStore>(path, refuse);
    };
    m.log = [lines = lines](std::string_view line) { lines->emplace_back(line); };
    issued = fake->auth().IssueTokens({.subject = "acct-1"});
    EXPECT_TRUE(m.Save(FakeSession(*fake), store,
                       {issued.access_token, "Bearer", 3600, issued.refresh_token, "", 0}));
  }

  TempDir home;
  std::unique_ptr<fakeserver::Server> fake = fakeserver::StartForTest();
  base::SysTime now = kNow;
  Manager m = FileManager(home, &now);
  credstore::FileStore store{credstore::FilePath(home.path())};
  std::shared_ptr<std::atomic<bool>> refuse = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  fakeserver::IssuedTokens issued;
};

// The server rotates the refresh token at each refresh: a new set that the store cannot take
// (a full disk) is the session from then on. It is used from memory, told once, refreshed with,
// and saved when the store takes it again, whatever another process that still had the old set
// recorded meanwhile.
TEST(Manager, ARotatedTokenSetTheStoreRefusesIsUsedFromMemoryUntilItIsSaved) {
  RefusingSignIn r;
  const Manager& m = r.m;
  const std::string account = "session:" + r.fake->URL();
  const std::string before = r.store.Get(account).value_or("?");

  r.refuse->store(true);
  auto first = m.Refresh(base::Cancel(), true);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_NE(first->refresh_token, r.issued.refresh_token);
  EXPECT_EQ(r.store.Get(account).value_or("?"), before);
  EXPECT_EQ(m.AccessToken(base::Cancel()).value_or("?"), first->access_token);
  // The fake accepts a refresh token once: only the held one can refresh now.
  auto second = m.Refresh(base::Cancel(), true);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(*r.lines, std::vector<std::string>{
                          "the server rotated the refresh token but it could not be saved: write " +
                          r.store.path() +
                          ": no space left on device (this process keeps it and saves it once "
                          "the store takes it; should the process end first, a new kavro login "
                          "will be needed)"});

  // Another process, which has only the stored set, is refused and marks it ended.
  Manager other = FileManager(r.home, &r.now);
  auto refused = other.Refresh(base::Cancel(), true);
  ASSERT_FALSE(refused);
  ASSERT_EQ(other.Ended(), "session_ended");
  EXPECT_EQ(m.Ended(), "");
  EXPECT_EQ(m.AccessToken(base::Cancel()).value_or("?"), second->access_token);

  // Once the store takes sets again, the next token asked for saves the held one.
  r.refuse->store(false);
  r.now += seconds(11);
  EXPECT_EQ(m.AccessToken(base::Cancel()).value_or("?"), second->access_token);
  EXPECT_EQ(r.lines->back(), "the refreshed tokens are saved now");
  auto saved = other.LoadTokens(*other.Load());
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(saved->refresh_token, second->refresh_token);
  EXPECT_EQ(saved->ended, "");
  auto third = other.Refresh(base::Cancel(), true);
  EXPECT_TRUE(third) << third.error().message;
  EXPECT_EQ(r.lines->size(), 2u);
}

// The session ends only when the server refuses the refresh token that this process holds.
TEST(Manager, AHeldTokenSetThatTheServerRefusesEndsTheSession) {
  RefusingSignIn r;
  const Manager& m = r.m;
  r.refuse->store(true);
  auto held = m.Refresh(base::Cancel(), true);
  ASSERT_TRUE(held) << held.error().message;
  r.fake->Script("POST /oauth/token", fakeserver::JSONAnswer(400, R"({"error":"invalid_grant"})"));
  auto refused = m.Refresh(base::Cancel(), true);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), kSessionEnded)) << refused.error().message;
  EXPECT_EQ(m.Ended(), "session_ended");
  const int asked = r.fake->auth().RefreshCount();
  auto again = m.AccessToken(base::Cancel());
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), kSessionEnded)) << again.error().message;
  EXPECT_EQ(r.fake->auth().RefreshCount(), asked);
}

TEST(Manager, LogoutRevokesAndRemoves) {
  struct Case {
    std::string name;
    bool signed_in = true;
    bool revocation_endpoint = true;
    std::optional<fakeserver::Answer> access_answer;  // how the access token's revocation ends
    std::string want;  // the result as JSON, "URL" standing for the fake's URL, "FILE" the store
  } cases[] = {
      {"not signed in", false, true, std::nullopt,
       R"({"server":"","revoked":false,"local_removed":false,"was_logged_out":true})"},
      {"revokes both tokens", true, true, std::nullopt,
       R"({"server":"URL","revoked":true,"local_removed":true,"credential_store":"FILE"})"},
      {"no revocation endpoint", true, false, std::nullopt,
       R"({"server":"URL","revoked":false,"no_revocation_endpoint":true,"local_removed":true,"credential_store":"FILE"})"},
      {"access tokens cannot be revoked alone", true, true,
       fakeserver::JSONAnswer(400, R"({"error":"unsupported_token_type"})"),
       R"({"server":"URL","revoked":true,"local_removed":true,"credential_store":"FILE"})"},
      {"revocation fails", true, true, fakeserver::JSONAnswer(503, "{}"),
       R"J({"server":"URL","revoked":false,"revoke_error":"http_error (HTTP 503)","local_removed":true,"credential_store":"FILE"})J"},
  };
  for (const Case& c : cases) {
    TempDir home;
    auto fake = fakeserver::StartForTest();
    base::SysTime now = kNow;
    Manager m = FileManager(home, &now);
    std::string refresh;
    if (c.signed_in) {
      auto issued = fake->auth().IssueTokens({.subject = "acct-1"});
      refresh = issued.refresh_token;
      Session s = FakeSession(*fake);
      if (!c.revocation_endpoint) s.revocation_endpoint.clear();
      credstore::FileStore store(credstore::FilePath(home.path()));
      ASSERT_TRUE(m.Save(s, store, {issued.access_token, "", 3600, issued.refresh_token, "", 0}));
    }
    if (c.access_answer) {
      fake->ScriptOnce("POST /oauth/revoke", fakeserver::JSONAnswer(200, ""));
      fake->ScriptOnce("POST /oauth/revoke", *c.access_answer);
    }
    LogoutResult result;
    ASSERT_TRUE(m.Logout(base::Cancel(), result)) << c.name;
    std::string want = c.want;
    for (auto [from, to] : {std::pair<std::string, std::string>{"URL", fake->URL()},
                            {"FILE", credstore::FilePath(home.path())}}) {
      for (size_t at; (at = want.find(from)) != std::string::npos;)
        want.replace(at, from.size(), to);
    }
    EXPECT_EQ(base::json::Marshal(result.ToJSON()).value(), want) << c.name;
    EXPECT_FALSE(fsutil::ReadIfExists(m.SessionPath()).value()) << c.name;
    EXPECT_FALSE(fsutil::ReadIfExists(credstore::FilePath(home.path())).value()) << c.name;
    const auto revoked = fake->RequestsTo(fakeserver::kRevokePath);
    if (c.signed_in && c.revocation_endpoint) {
      ASSERT_EQ(revoked.size(), 2u) << c.name;
      EXPECT_EQ(revoked[0].Form().Get("token"), refresh);
      EXPECT_EQ(revoked[0].Form().Get("token_type_hint"), "refresh_token");
      EXPECT_EQ(revoked[0].Form().Get("client_id"), "kavro-cli");
      EXPECT_EQ(revoked[1].Form().Get("token_type_hint"), "access_token");
    } else {
      EXPECT_TRUE(revoked.empty()) << c.name;
    }
  }
}

// The tokens that the fake was asked to revoke, in the order asked.
std::vector<std::string> Revoked(const fakeserver::Server& fake) {
  std::vector<std::string> tokens;
  for (const auto& request : fake.RequestsTo(fakeserver::kRevokePath)) {
    tokens.push_back(request.Form().Get("token"));
  }
  return tokens;
}

const std::vector<std::string> kRotated = {std::string(kRotatedRefreshToken),
                                           std::string(kRotatedAccessToken)};

// A participant signed in at the fake server with the token set "at-old", "rt-old" in the file
// store.
struct OldSignIn {
  explicit OldSignIn(bool human = false) : m(FileManager(home, &now, human)) {
    EXPECT_TRUE(m.Save(FakeSession(*fake), store, {"at-old", "Bearer", 3600, "rt-old", "", 0}));
  }

  TempDir home;
  std::unique_ptr<fakeserver::Server> fake = fakeserver::StartForTest();
  base::SysTime now = kNow;
  Manager m;
  credstore::FileStore store{credstore::FilePath(home.path())};
};

// A sign-out while a refresh of the same sign-in is in flight, held before the server answers or
// before its answer is stored: the refresh stores first, and the sign-out removes what it stored
// and revokes the rotated tokens. No token set is left behind.
TEST(Manager, ASignOutLeavesNoTokenSetOfARefreshInFlight) {
  for (const bool human : {false, true}) {
    for (const HeldAt at : {HeldAt::kBeforeTheAnswer, HeldAt::kBeforeTheStore}) {
      SCOPED_TRACE(std::string(human ? "the person, " : "the agent, ") + std::string(Name(at)));
      OldSignIn s(human);
      HeldRefresh held(*s.fake, at);
      Manager signing_out = s.m;
      signing_out.on_step = held.OtherSteps();
      LogoutResult result;
      base::Status signed_out;
      (void)held.Run(s.m, [&] { signed_out = signing_out.Logout(base::Cancel(), result); });
      ASSERT_TRUE(signed_out) << signed_out.error().message;
      EXPECT_TRUE(result.local_removed);
      EXPECT_TRUE(result.revoked) << result.revoke_error;
      EXPECT_FALSE(fsutil::ReadIfExists(s.m.SessionPath()).value());
      EXPECT_EQ(fsutil::ReadIfExists(credstore::FilePath(s.home.path())).value(), std::nullopt)
          << "a token set is left";
      EXPECT_EQ(Revoked(*s.fake), kRotated);
    }
  }
}

// A refresh whose sign-in was taken away beside the refresh lock while the server answered (by a
// process that does not take it, or by hand) keeps nothing of the answer: the sign-out stays
// done, the sign-in that took its place keeps its tokens, and the tokens the server issued, which
// nobody else knows, are revoked.
TEST(Manager, ARefreshAnsweredOnceItsSignInWasTakenAwayStoresNothing) {
  struct Case {
    std::string name;
    std::function<void(const Manager&, credstore::FileStore&, const Session&)> beside;
    const base::Kind* refused;
    std::optional<std::string> left;  // the access token stored afterwards
  } cases[] = {
      {"signed out",
       [](const Manager& m, credstore::FileStore& store, const Session& s) {
         EXPECT_TRUE(store.Delete(s.store_account));
         EXPECT_TRUE(std::filesystem::remove(m.SessionPath()));
       },
       &kNotLoggedIn, std::nullopt},
      {"signed in anew",
       [](const Manager& m, credstore::FileStore& store, Session s) {
         s.logged_in_at += seconds(1);
         EXPECT_TRUE(m.Save(s, store, {"at-other", "Bearer", 3600, "rt-other", "", 0}));
       },
       &kSessionReplaced, "at-other"},
  };
  for (const Case& c : cases) {
    for (const HeldAt at : {HeldAt::kBeforeTheAnswer, HeldAt::kBeforeTheStore}) {
      SCOPED_TRACE(c.name + ", " + std::string(Name(at)));
      OldSignIn s;
      const Session session = s.m.Load().value();
      HeldRefresh held(*s.fake, at);
      auto refreshed = held.Run(s.m, [&] { c.beside(s.m, s.store, session); });
      ASSERT_FALSE(refreshed) << "the refresh handed out " << refreshed->access_token;
      EXPECT_TRUE(base::Is(refreshed.error(), *c.refused)) << refreshed.error().message;
      auto left = s.store.Get(session.store_account);
      EXPECT_EQ(
          left ? std::optional(internal::ParseTokens(*left).value().access_token) : std::nullopt,
          c.left);
      EXPECT_EQ(Revoked(*s.fake), kRotated);
    }
  }
}

TEST(Claims, ReadTheAccountFromAnAccessToken) {
  struct Case {
    std::string token;
    std::string account;  // as JSON
    std::string label;
  } cases[] = {
      {JWT(R"({"sub":"u1","email":"e@x","name":"Ann","login":"ann","org":"o1"})"),
       R"({"sub":"u1","email":"e@x","name":"Ann","login":"ann","org":"o1"})", "Ann <e@x>"},
      {JWT(R"({"sub":"u1","preferred_username":"ann","org_id":"o2","email":7})"),
       R"({"sub":"u1","name":"ann","login":"ann","org":"o2"})", "ann"},
      {JWT(R"({"sub":"u1"})"), R"({"sub":"u1"})", "u1"},
      {"not-a-jwt", "{}", ""},
      {"a.b.c.d", "{}", ""},
      {"x." + base::base64::Encode("{\"sub\":\"u\"}") + ".y", "{}", ""},  // padded: not base64url
      {JWT("[1]"), "{}", ""},
  };
  for (const Case& c : cases) {
    const Account a = AccountFromJWT(c.token);
    EXPECT_EQ(base::json::Marshal(a.ToJSON()).value(), c.account) << c.token;
    EXPECT_EQ(a.Label(), c.label) << c.token;
  }
  EXPECT_FALSE(Claims("x.y"));
  ASSERT_TRUE(Claims(JWT(R"({"scope":"a b"})")));
  EXPECT_EQ((*Claims(JWT(R"({"scope":"a b"})")))["scope"], "a b");
}

}  // namespace
}  // namespace kavro::auth
