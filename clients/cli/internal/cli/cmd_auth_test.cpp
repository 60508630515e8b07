#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "auth/manager.h"
#include "base/format.h"
#include "base/json.h"
#include "base/process.h"
#include "base/sqlite.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "cli/execute_testutil.h"
#include "cli/signin.h"
#include "fakeserver/fakeserver.h"
#include "protected/protected.h"
#include "replica/outbox.h"
#include "replica/store.h"
#include "replica/tx.h"
#include "testsupport/program.h"
#include "testsupport/tempdir.h"

namespace kavro::cli {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

const fakeserver::TokenClaims kAnn{
    .subject = "u-1", .email = "ann@example.com", .name = "Ann", .login = "ann"};

// A machine signing in to the fake server: a home folder with the file credential store, and
// the person in the browser played by a thread that approves (or refuses) each device code.
class SignInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = fakeserver::Server::Start();
    ASSERT_TRUE(started) << started.error().message;
    fake_ = std::move(*started);
    fake_->auth().SetDeviceInterval(seconds(1));
  }

  std::map<std::string, std::string> Environment() const {
    return {{"HOME", tmp_.path()},
            {"KAVRO_HOME", Home()},
            {"KAVRO_LANG", "en"},
            {"KAVRO_CREDENTIAL_STORE", "file"}};
  }
  std::string Home() const { return tmp_.Join("kavro-home"); }

  testutil::Ran Run(const std::vector<std::string>& args,
                    std::map<std::string, std::string> env = {}) {
    env.merge(Environment());
    return testutil::Execute(args, env, tmp_.path());
  }

  // DecideNextCode starts the person, who approves the next device code with the claims, or
  // refuses it when there are none, as soon as the server has handed it out; its user code is
  // put into code.
  std::thread DecideNextCode(std::optional<fakeserver::TokenClaims> approve, std::string& code) {
    code = "CODE-" + std::to_string(++device_codes_);
    return std::thread([this, approve, code] {
      const auto deadline = std::chrono::steady_clock::now() + minutes(2);
      while (!(approve ? fake_->auth().ApproveDevice(code, *approve)
                       : fake_->auth().DenyDevice(code)) &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }

  // Login runs `kavro login` with args while the person decides the device code.
  testutil::Ran Login(std::vector<std::string> args,
                      std::optional<fakeserver::TokenClaims> approve = kAnn,
                      std::map<std::string, std::string> env = {}) {
    std::string code;
    std::thread person = DecideNextCode(approve, code);
    args.insert(args.begin(), "login");
    testutil::Ran ran = Run(args, std::move(env));
    person.join();
    return ran;
  }

  // The stored token set, as the credentials file holds it under the session's account.
  base::json::Value StoredTokens() {
    auto session = base::json::Parse(tmp_.Read("kavro-home/auth.json"));
    auto creds = base::json::Parse(tmp_.Read("kavro-home/credentials"));
    if (!session || !creds) return nullptr;
    const std::string account = (*session)["credential_account"];
    auto tokens = base::json::Parse((*creds)["secrets"][account].get<std::string>());
    return tokens ? *tokens : nullptr;
  }

  // SetStoredTokens replaces members of the stored token set.
  void SetStoredTokens(const base::json::Value& changes) {
    auto session = base::json::Parse(tmp_.Read("kavro-home/auth.json"));
    auto creds = base::json::Parse(tmp_.Read("kavro-home/credentials"));
    ASSERT_TRUE(session && creds);
    const std::string account = (*session)["credential_account"];
    base::json::Value tokens = StoredTokens();
    for (const auto& [k, v] : changes.items()) tokens[k] = v;
    (*creds)["secrets"][account] = *base::json::Marshal(tokens);
    tmp_.Write("kavro-home/credentials", *base::json::Marshal(*creds));
  }

  testsupport::TempDir tmp_;
  std::unique_ptr<fakeserver::Server> fake_;
  size_t device_codes_ = 0;
};

// Lines splits output into its lines.
std::vector<std::string> Lines(const std::string& out) {
  std::vector<std::string> lines = base::Split(out, "\n");
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// The sign-in from login to the second logout, with every output checked.
TEST_F(SignInTest, LoginStatusRefreshLogoutTwice) {
  fake_->auth().SetTokenLifetime(hours(2));
  const std::string url = fake_->URL();
  const std::string creds = Home() + "/credentials";

  testutil::Ran login = Login({"--server", "  " + url + "/  ", "--no-browser"});
  ASSERT_EQ(login.code, 0) << login.out << login.err;
  EXPECT_EQ(login.err, "");
  EXPECT_EQ(login.out, "Signing in to Kavro: " + url + "/\n" + "Open in a browser: " + url +
                           "/device\n" +
                           "and enter the code: CODE-1\n"
                           "(not opening a browser: --no-browser)\n"
                           "Waiting for confirmation… (Ctrl+C to cancel)\n"
                           "Done: signed in as Ann <ann@example.com>. Tokens are in: " +
                           creds + ".\n");
  struct stat st {};
  ASSERT_EQ(::stat(creds.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(fake_->RequestsTo(fakeserver::kDevicePath).size(), 1u);
  EXPECT_EQ(fake_->RequestsTo(fakeserver::kDevicePath)[0].Form().Get("client_id"), "kavro-cli");

  base::json::Value tokens = StoredTokens();
  auto expiry = base::ParseRFC3339(tokens["expires_at"].get<std::string>());
  ASSERT_TRUE(expiry);
  testutil::Ran status = Run({"status"});
  EXPECT_EQ(status.code, 0) << status.err;
  std::vector<std::string> lines = Lines(status.out);
  ASSERT_EQ(lines.size(), 7u) << status.out;
  EXPECT_EQ(lines[0], "Server: " + url);
  EXPECT_EQ(lines[1], "Account: Ann <ann@example.com>");
  EXPECT_EQ(lines[2], "Tokens are kept in: " + creds);
  EXPECT_TRUE(lines[3].starts_with("Scopes: issues:read issues:write")) << lines[3];
  // Two hours less the seconds since the sign-in: the minute may have rounded down once.
  const std::string until = "Access token: valid until " + base::FormatLocalMinute(expiry->instant);
  EXPECT_TRUE(lines[4] == until + " (2h00m left)" || lines[4] == until + " (1h59m left)")
      << lines[4];
  EXPECT_EQ(lines[5], "Refresh: yes (refresh token, rotated on every refresh)");
  EXPECT_TRUE(lines[6].starts_with("Signed in: 20")) << lines[6];

  testutil::Ran json = Run({"status", "--json"});
  EXPECT_EQ(json.code, 0) << json.err;
  auto doc = base::json::Parse(json.out);
  ASSERT_TRUE(doc) << json.out;
  std::vector<std::string> names;
  for (const auto& [k, v] : doc->items()) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"access_expires_at", "access_valid", "account",
                                             "credential_location", "credential_store", "issuer",
                                             "logged_in", "logged_in_at", "refresh_token", "scope",
                                             "server"}));
  EXPECT_EQ((*doc)["access_expires_at"], tokens["expires_at"]);
  EXPECT_EQ((*doc)["access_valid"], true);
  EXPECT_EQ((*doc)["account"],
            base::json::Value::parse(
                R"({"sub":"u-1","email":"ann@example.com","name":"Ann","login":"ann"})"));
  EXPECT_EQ((*doc)["credential_location"], creds);
  EXPECT_EQ((*doc)["credential_store"], "file");
  EXPECT_EQ((*doc)["issuer"], url);
  EXPECT_EQ((*doc)["refresh_token"], true);
  EXPECT_EQ((*doc)["server"], url);
  EXPECT_TRUE(json.out.starts_with("{\n  \"access_expires_at\": \"")) << json.out;
  EXPECT_EQ(json.out.find(tokens["access_token"].get<std::string>()), std::string::npos);

  // The refresh rotates the pair; the new expiry is what status then shows.
  fake_->auth().SetTokenLifetime(hours(5));
  testutil::Ran refreshed = Run({"status", "--refresh", "--json"});
  EXPECT_EQ(refreshed.code, 0) << refreshed.err;
  EXPECT_EQ(fake_->auth().RefreshCount(), 1);
  auto after = base::json::Parse(refreshed.out);
  ASSERT_TRUE(after) << refreshed.out;
  EXPECT_NE((*after)["access_expires_at"], (*doc)["access_expires_at"]);
  EXPECT_EQ((*after)["access_expires_at"], StoredTokens()["expires_at"]);
  EXPECT_FALSE(after->contains("refresh_error"));

  const std::string refresh_token = StoredTokens()["refresh_token"];
  testutil::Ran logout = Run({"logout"});
  EXPECT_EQ(logout.code, 0) << logout.err;
  EXPECT_EQ(logout.out,
            "Signed out: tokens revoked on " + url + " and removed from this machine.\n");
  std::vector<fakeserver::LoggedRequest> revoked = fake_->RequestsTo(fakeserver::kRevokePath);
  ASSERT_EQ(revoked.size(), 2u);
  EXPECT_EQ(revoked[0].Form().Get("token"), refresh_token);
  EXPECT_FALSE(std::filesystem::exists(Home() + "/auth.json"));

  testutil::Ran again = Run({"logout"});
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out, "Not signed in.\n");
  testutil::Ran again_json = Run({"logout", "--json"});
  EXPECT_EQ(again_json.code, 0);
  EXPECT_EQ(again_json.out,
            "{\n  \"server\": \"\",\n  \"revoked\": false,\n  \"local_removed\": false,\n"
            "  \"was_logged_out\": true\n}\n");
  EXPECT_EQ(fake_->RequestsTo(fakeserver::kRevokePath).size(), 2u);

  testutil::Ran none = Run({"status"});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.out, "Not signed in: kavro login --server <url>\n");
  EXPECT_EQ(none.err, "");
  testutil::Ran none_json = Run({"status", "--json"});
  EXPECT_EQ(none_json.code, 1);
  EXPECT_EQ(none_json.out, "{\n  \"logged_in\": false\n}\n");
  EXPECT_EQ(none_json.err, "");
}

// A sign-out with writes of the account still unsent says how many and that they wait for the
// account's next sign-in; the writes that named no account (queued before writes recorded theirs)
// are kept for this account too, and another account's writes are not counted.
TEST_F(SignInTest, LogoutSaysHowManyWritesWaitForTheAccount) {
  ASSERT_EQ(Login({"--server", fake_->URL(), "--no-browser"}).code, 0);
  const std::string ann = fake_->URL() + " acc-ann";
  {
    auto store = replica::Open(Home() + "/cache.db");
    ASSERT_TRUE(store) << store.error().message;
    auto write = [&](const std::string& title) {
      auto st =
          (*store)->outbox().Enqueue(base::Cancel(), {.principal = "agent",
                                                      .org_id = "o1",
                                                      .model = "issue",
                                                      .op = "insert",
                                                      .data = base::json::Value{{"title", title}},
                                                      .via = "mcp"});
      EXPECT_TRUE(st) << st.error().message;
      return st ? st->client_mutation_id : "";
    };
    const std::string unnamed = write("before any account was known");
    ASSERT_TRUE((*store)->UpdateIdentity(base::Cancel(), [&](replica::Identity& id) {
      id.server = fake_->URL();
      id.account_id = "acc-ann";
    }));
    write("one");
    write("two");
    const std::string other = write("another account's");
    auto pool = base::sqlite::Pool::OpenWriter(Home() + "/cache.db");
    ASSERT_TRUE(pool);
    ASSERT_TRUE((*pool)->Exec(base::Cancel(),
                              "UPDATE queue SET account = 'https://b.example bob' "
                              "WHERE cmid = ?",
                              {other}));
    ASSERT_TRUE((*store)->Close());

    testutil::Ran logout = Run({"logout"});
    EXPECT_EQ(logout.code, 0) << logout.err;
    EXPECT_EQ(logout.out,
              "Signed out: tokens revoked on " + fake_->URL() +
                  " and removed from this machine.\n"
                  "Writes of this account not sent yet: 3 — they stay on this machine and go to "
                  "the server when this account signs in again (kavro login); a sign-in to "
                  "another account does not send them.\n");
    std::string recorded;
    ASSERT_TRUE((*pool)->QueryRow(base::Cancel(), "SELECT account FROM queue WHERE cmid = ?",
                                  {unnamed},
                                  [&](const base::sqlite::Row& row) { recorded = row.Text(0); }));
    EXPECT_EQ(recorded, ann);
  }
  // The writes still wait after a new sign-in; the JSON form of its sign-out counts them too.
  ASSERT_EQ(Login({"--server", fake_->URL(), "--no-browser"}).code, 0);
  testutil::Ran json = Run({"logout", "--json"});
  EXPECT_EQ(json.code, 0) << json.err;
  EXPECT_NE(json.out.find("\"unsent_writes\": 3"), std::string::npos) << json.out;
}

// A sign-out counts the writes of its own sign-in only. Ann's copy holds two of her writes; Bob
// signs in while no daemon runs, so the copy is still Ann's sign-in's: his sign-out counts none
// of her writes as his, and leaves them hers.
TEST_F(SignInTest, ALogoutCountsNoWritesOfTheSignInBefore) {
  ASSERT_EQ(Login({"--server", fake_->URL(), "--no-browser"}).code, 0);
  const std::string ann = fake_->URL() + " acc-ann";
  {
    auto session = auth::NewManager(Home()).Load();
    ASSERT_TRUE(session) << session.error().message;
    auto store = replica::Open(Home() + "/cache.db");
    ASSERT_TRUE(store) << store.error().message;
    ASSERT_TRUE((*store)->UpdateIdentity(base::Cancel(), [&](replica::Identity& id) {
      id.server = fake_->URL();
      id.account_id = "acc-ann";
      id.agent_signin = auth::SignInMark(*session);
    }));
    for (const char* title : {"one", "two"}) {
      ASSERT_TRUE(
          (*store)->outbox().Enqueue(base::Cancel(), {.principal = "agent",
                                                      .org_id = "o1",
                                                      .model = "issue",
                                                      .op = "insert",
                                                      .data = base::json::Value{{"title", title}},
                                                      .via = "mcp"}));
    }
    ASSERT_TRUE((*store)->Close());
  }
  ASSERT_EQ(Run({"logout"}).code, 0);
  const fakeserver::TokenClaims bob{.subject = "u-2", .email = "bob@example.com", .name = "Bob"};
  ASSERT_EQ(Login({"--server", fake_->URL(), "--no-browser"}, bob).code, 0);

  testutil::Ran logout = Run({"logout"});
  EXPECT_EQ(logout.code, 0) << logout.err;
  EXPECT_EQ(logout.out,
            "Signed out: tokens revoked on " + fake_->URL() + " and removed from this machine.\n");
  auto pool = base::sqlite::Pool::OpenReader(Home() + "/cache.db");
  ASSERT_TRUE(pool) << pool.error().message;
  std::string accounts;
  ASSERT_TRUE((*pool)->QueryRow(base::Cancel(), "SELECT group_concat(account, ',') FROM queue", {},
                                [&](const base::sqlite::Row& row) { accounts = row.Text(0); }));
  EXPECT_EQ(accounts, ann + "," + ann);
}

// Signed in again with no daemon running, the copy the replica holds becomes the new sign-in's
// when the server names the same account as the copy's, so that the tools need not wait for a
// daemon; the copy of another account stays the sign-in's before.
TEST_F(SignInTest, ASignInAgainToTheCopysAccountTakesTheCopyAtOnce) {
  struct Case {
    const char* name;
    const char* me_account;  // the account GET /v1/me names for the new sign-in
    bool taken;
  } const cases[] = {
      {"the same account", "acc-ann", true},
      {"another account", "acc-bob", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_EQ(Login({"--server", fake_->URL(), "--no-browser"}).code, 0);
    {
      auto store = replica::Open(Home() + "/cache.db");
      ASSERT_TRUE(store) << store.error().message;
      ASSERT_TRUE((*store)->UpdateIdentity(base::Cancel(), [&](replica::Identity& id) {
        id.server = fake_->URL();
        id.account_id = "acc-ann";
        id.agent_signin = "the sign-in before";
      }));
      ASSERT_TRUE((*store)->Close());
    }
    fake_->Script("GET /v1/me",
                  fakeserver::JSONAnswer(200, std::string(R"({"account_id":")") + tc.me_account +
                                                  R"(","org_id":"o1"})"));
    ASSERT_EQ(Login({"--server", fake_->URL(), "--no-browser"}).code, 0);
    auto session = auth::NewManager(Home()).Load();
    ASSERT_TRUE(session) << session.error().message;
    auto store = replica::Open(Home() + "/cache.db");
    ASSERT_TRUE(store) << store.error().message;
    EXPECT_EQ((*store)->Identity(base::Cancel()).agent_signin,
              tc.taken ? auth::SignInMark(*session) : "the sign-in before");
    ASSERT_TRUE((*store)->Close());
    ASSERT_EQ(Run({"logout"}).code, 0);
  }
}

// `memory bind` right after `kavro logout` and `kavro login` to another account, with no daemon
// running: the replica still holds the copy of the account before, whose personal space
// "personal" names there. Neither a remote nor a folder is bound, and the command says why. Once
// the copy is the new sign-in's, the binding goes to its personal space, under its account.
TEST_F(SignInTest, AMemoryBindRightAfterASignInToAnotherAccountBindsNothingForTheOneBefore) {
  // The replica holds the copy of the sign-in now, of the account with its personal space.
  auto copy_of = [&](const std::string& account, const std::string& org) {
    auto session = auth::NewManager(Home()).Load();
    ASSERT_TRUE(session) << session.error().message;
    auto store = replica::Open(Home() + "/cache.db");
    ASSERT_TRUE(store) << store.error().message;
    const base::Cancel c;
    ASSERT_TRUE((*store)->UpdateIdentity(c, [&](replica::Identity& id) {
      id.server = fake_->URL();
      id.account_id = account;
      id.machine_id = "m1";
      id.agent_signin = auth::SignInMark(*session);
    }));
    ASSERT_TRUE((*store)->SetOrgs(c, {{.id = org, .slug = account, .name = account}}));
    ASSERT_TRUE((*store)->Update(c, [&](replica::Tx& tx) {
      const base::json::Value space = {{"id", "s-" + account},
                                       {"slug", "home"},
                                       {"kind", "personal"},
                                       {"status", "active"},
                                       {"owner_account_id", account}};
      return tx.PutServerRow("agent", org, "memory:s-" + account, "memory_space", space, 1);
    }));
    ASSERT_TRUE((*store)->Close());
  };
  auto queue = [&] {
    auto pool = base::sqlite::Pool::OpenReader(Home() + "/cache.db");
    std::string entries;
    if (pool) {
      (void)(*pool)->QueryRow(
          base::Cancel(),
          "SELECT coalesce(group_concat(org_id || ' ' || json_extract(data, '$.space_id') || ' ' "
          "|| account, ','), '') FROM queue",
          {}, [&](const base::sqlite::Row& row) { entries = row.Text(0); });
    }
    return entries;
  };
  ASSERT_EQ(Login({"--server", fake_->URL(), "--no-browser"}).code, 0);
  ASSERT_NO_FATAL_FAILURE(copy_of("acc-ann", "oA"));
  // The account's protected folders (none) are known, so the working folder may be bound.
  ASSERT_TRUE(protected_::WriteAccountFile(
      Home(), {.format = 1, .server = fake_->URL(), .account_id = "acc-ann"}));
  ASSERT_EQ(Run({"logout"}).code, 0);
  const fakeserver::TokenClaims bob{.subject = "u-2", .email = "bob@example.com", .name = "Bob"};
  ASSERT_EQ(Login({"--server", fake_->URL(), "--no-browser"}, bob).code, 0);

  const std::vector<std::vector<std::string>> binds = {
      {"memory", "bind", "personal", "--remote", "git@github.com:me/proj.git"},
      {"memory", "bind", "personal"}};
  for (const std::vector<std::string>& bind : binds) {
    SCOPED_TRACE(bind.size() == 5 ? "a remote" : "a folder");
    testutil::Ran refused = Run(bind);
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err,
              "kavro: nothing was bound: the copy of the account just signed in is not on this "
              "machine yet; the daemon brings it — check that it runs (kavro daemon status) and "
              "try again in a few seconds\n");
    EXPECT_EQ(queue(), "");
  }

  ASSERT_NO_FATAL_FAILURE(copy_of("acc-bob", "oB"));
  testutil::Ran bound = Run(binds[0]);
  EXPECT_EQ(bound.code, 0) << bound.err;
  EXPECT_NE(bound.out.find("(now: pending)"), std::string::npos) << bound.out;
  EXPECT_EQ(queue(), "oB s-acc-bob " + fake_->URL() + " acc-bob");
}

// A sign-out that cannot keep the account's unsent writes for it (here its cache.db does not
// open) says so and fails, and the sign-in stays: signed out, the writes would go under whichever
// account signs in next.
TEST_F(SignInTest, ALogoutThatCannotKeepTheWritesSignsNothingOut) {
  ASSERT_EQ(Login({"--server", fake_->URL(), "--no-browser"}).code, 0);
  tmp_.Write("kavro-home/cache.db", "not a database");
  testutil::Ran logout = Run({"logout"});
  EXPECT_EQ(logout.code, 1);
  EXPECT_TRUE(logout.err.starts_with("kavro: could not keep this account's unsent writes for it ("))
      << logout.err;
  EXPECT_TRUE(logout.err.ends_with("): still signed in — run kavro logout again\n")) << logout.err;
  EXPECT_EQ(logout.out, "");
  EXPECT_EQ(Run({"status"}).code, 0);
}

// Where the server comes from, and how a sign-in that does not finish ends.
TEST_F(SignInTest, ServerChoiceAndFailedSignIns) {
  const std::string url = fake_->URL();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    const char* config;  // config.toml, or null
    std::optional<fakeserver::TokenClaims> approve;
    const char* token_error;  // the token endpoint's scripted OAuth error, or null
    bool asks_code;           // a device code is asked for
    int code;
    std::string err;
    bool home_created;
  } cases[] = {
      {"no server anywhere",
       {"--server", "   "},
       {},
       nullptr,
       kAnn,
       nullptr,
       false,
       1,
       "kavro: no server to sign in to: pass --server URL (or KAVRO_API_URL, or server in "
       "$KAVRO_HOME/config.toml)\n",
       false},
      {"blank flag, then the environment",
       {"--server", " "},
       {{"KAVRO_API_URL", url}},
       nullptr,
       kAnn,
       nullptr,
       true,
       0,
       "",
       true},
      {"the configuration", {}, {}, "server = \"{URL}\"\n", kAnn, nullptr, true, 0, "", true},
      {"refused in the browser",
       {"--server", url},
       {},
       nullptr,
       std::nullopt,
       nullptr,
       true,
       1,
       "kavro: sign-in was denied in the browser\n",
       true},
      {"the code expired",
       {"--server", url},
       {},
       nullptr,
       kAnn,
       "expired_token",
       true,
       1,
       "kavro: the code expired before the sign-in was confirmed — run kavro login again\n",
       true},
      {"another error as it is",
       {"--server", "ftp://example.com"},
       {},
       nullptr,
       kAnn,
       nullptr,
       false,
       1,
       "",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(Home());
    if (c.config) {
      std::string config = c.config;
      config.replace(config.find("{URL}"), 5, url);
      tmp_.Write("kavro-home/config.toml", config);
    }
    if (c.token_error) {
      fake_->Script("POST /oauth/token", fakeserver::JSONAnswer(400, std::string(R"({"error":")") +
                                                                         c.token_error + "\"}"));
    }
    std::vector<std::string> args = c.args;
    args.push_back("--no-browser");
    const size_t devices_before = fake_->RequestsTo(fakeserver::kDevicePath).size();
    testutil::Ran ran;
    if (c.asks_code) {
      ran = Login(args, c.approve, c.env);
    } else {
      // No device code is asked for: nobody needs to approve one.
      args.insert(args.begin(), "login");
      ran = Run(args, c.env);
    }
    fake_->Unscript("POST /oauth/token");
    EXPECT_EQ(ran.code, c.code) << ran.out << ran.err;
    if (c.code == 0) {
      EXPECT_TRUE(ran.out.starts_with("Signing in to Kavro: " + url + "\n")) << ran.out;
      EXPECT_TRUE(std::filesystem::exists(Home() + "/auth.json"));
    } else {
      EXPECT_FALSE(std::filesystem::exists(Home() + "/auth.json"));
    }
    if (!c.err.empty()) {
      EXPECT_EQ(ran.err, c.err);
    } else if (c.code != 0) {
      EXPECT_TRUE(ran.err.starts_with("kavro: ") && ran.err.size() > 8) << ran.err;
      EXPECT_EQ(fake_->RequestsTo(fakeserver::kDevicePath).size(), devices_before);
    }
    EXPECT_EQ(std::filesystem::exists(Home()), c.home_created);
  }
}

// A server's text reaches the terminal only when it is plain printable text: a user code or an
// address with a line break or a direction override could draw a line of its own ("[ok] ..."),
// so the sign-in is refused before anything of it is shown or opened; an error's or an
// account's words are shown quoted.
TEST_F(SignInTest, ServerTextsThatAreNotPlainAreNeverShownRaw) {
  const std::string url = fake_->URL();
  const std::string fake_line = "\n[ok] Signed in\u202e";
  struct Case {
    const char* field;
    std::string value;
  } cases[] = {
      {"user_code", "WDJB" + fake_line},
      {"verification_uri", url + "/device" + fake_line},
      {"verification_uri_complete", url + "/device?x=\u202e"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    base::json::Value answer = {{"device_code", "dc"},
                                {"user_code", "WDJB-MJHT"},
                                {"verification_uri", url + "/device"},
                                {"expires_in", 600},
                                {"interval", 1}};
    answer[c.field] = c.value;
    fake_->Script("POST " + std::string(fakeserver::kDevicePath),
                  fakeserver::JSONAnswer(200, *base::json::Marshal(answer)));
    testutil::Ran ran = Run({"login", "--server", url, "--no-browser"});
    EXPECT_EQ(ran.code, 1);
    EXPECT_EQ(ran.out, "Signing in to Kavro: " + url + "\n");
    EXPECT_EQ(ran.err, "kavro: the server's sign-in answer has a " + std::string(c.field) +
                           " that is not plain printable text: " + base::Quote(c.value) +
                           " — sign-in refused\n");
    EXPECT_FALSE(std::filesystem::exists(Home() + "/auth.json"));
    EXPECT_TRUE(fake_->RequestsTo(fakeserver::kTokenPath).empty());
  }
  fake_->Unscript("POST " + std::string(fakeserver::kDevicePath));

  fake_->Script("POST " + std::string(fakeserver::kTokenPath),
                fakeserver::JSONAnswer(400, R"({"error":"server_error","error_description":)"
                                            R"("busy\n[ok] Signed in"})"));
  testutil::Ran refused = Login({"--server", url, "--no-browser"});
  fake_->Unscript("POST " + std::string(fakeserver::kTokenPath));
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("server_error: \"busy\\n[ok] Signed in\" (HTTP 400)\n"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(base::Split(refused.err, "\n").size(), 2u) << refused.err;

  fakeserver::TokenClaims odd = kAnn;
  odd.name = "Ann" + fake_line;
  odd.scope = "issues:read" + fake_line;
  testutil::Ran signed_in = Login({"--server", url, "--no-browser"}, odd);
  EXPECT_EQ(signed_in.code, 0) << signed_in.err;
  EXPECT_NE(signed_in.out.find("Done: signed in as \"Ann\\n[ok] Signed in\\u202e "
                               "<ann@example.com>\". Tokens are in: "),
            std::string::npos)
      << signed_in.out;
  testutil::Ran status = Run({"status"});
  EXPECT_EQ(status.code, 0) << status.err;
  EXPECT_NE(status.out.find("\nScopes: \"issues:read\\n[ok] Signed in\\u202e\"\n"),
            std::string::npos)
      << status.out;
  EXPECT_EQ(status.out.find("\n[ok]"), std::string::npos) << status.out;
}

// After signing in, login brings the account's protected folders in with the new token; when
// that fails the sign-in still stands and a notice says why.
TEST_F(SignInTest, LoginFetchesTheAccountsProtectedFolders) {
  fake_->account().SetSettings(R"({"id":"s1","account_id":"u-1","version":3,
      "updated_at":"2026-01-02T03:04:05Z","protected":[{"path":"~/clients","note":"NDA"},
      {"remote":"git@github.com:acme/secret.git"}]})");
  testutil::Ran login = Login({"--server", fake_->URL(), "--no-browser"});
  ASSERT_EQ(login.code, 0) << login.err;
  EXPECT_EQ(login.err, "");
  std::vector<fakeserver::LoggedRequest> asked = fake_->RequestsTo("/v1/me/settings");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].headers.Get("Authorization"),
            "Bearer " + StoredTokens()["access_token"].get<std::string>());
  EXPECT_EQ(asked[0].headers.Get("X-Kavro-Via"), "cli");
  auto file = base::json::Parse(tmp_.Read("kavro-home/account-protected.json"));
  ASSERT_TRUE(file) << tmp_.Read("kavro-home/account-protected.json");
  EXPECT_EQ((*file)["server"], fake_->URL());
  EXPECT_EQ((*file)["account_id"], "u-1");
  EXPECT_EQ((*file)["settings_version"], 3);
  EXPECT_EQ((*file)["rules"],
            base::json::Value::parse(R"([{"path":"~/clients","note":"NDA","source":"account"},
                {"remote":"github.com/acme/secret","source":"account"}])"));
  // The tools' checks now know the account's folders instead of waiting for them.
  EXPECT_EQ(protected_::LoadDir(Home()).account_state, protected_::kStateKnown);

  fake_->Script("GET /v1/me/settings",
                fakeserver::JSONAnswer(503, R"({"code":"maintenance","title":"Down"})"));
  testutil::Ran failed = Login({"--no-browser"});
  EXPECT_EQ(failed.code, 0) << failed.err;
  EXPECT_EQ(failed.err,
            "the protected folders of the account are not received yet (HTTP 503 maintenance): "
            "until they are, the Kavro MCP stays silent everywhere; the daemon will fetch them "
            "(kavro service install)\n");
  EXPECT_NE(failed.out.find("Done: signed in as Ann <ann@example.com>."), std::string::npos)
      << failed.out;
  // The file of the first sign-in is left as it was.
  auto kept = base::json::Parse(tmp_.Read("kavro-home/account-protected.json"));
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, *file);
}

// A second `kavro login` with no server anywhere signs in again to the session's server, and
// the first session's refresh token is revoked.
TEST_F(SignInTest, SecondLoginReusesTheSessionsServer) {
  ASSERT_EQ(Login({"--server", fake_->URL(), "--no-browser"}).code, 0);
  const std::string first_refresh = StoredTokens()["refresh_token"];
  testutil::Ran again = Login({"--no-browser"}, fakeserver::TokenClaims{.subject = "u-2"});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_TRUE(again.out.starts_with("Signing in to Kavro: " + fake_->URL() + "\n")) << again.out;
  // An account with only a subject is named by it.
  EXPECT_NE(again.out.find("Done: signed in as u-2. "), std::string::npos) << again.out;
  std::vector<fakeserver::LoggedRequest> revoked = fake_->RequestsTo(fakeserver::kRevokePath);
  ASSERT_EQ(revoked.size(), 1u);
  EXPECT_EQ(revoked[0].Form().Get("token"), first_refresh);
}

// Token sets that status reports on without a server: each line and document member, and the
// exit code.
TEST_F(SignInTest, StatusOfEachTokenState) {
  ASSERT_EQ(Login({"--server", fake_->URL(), "--no-browser"}).code, 0);
  const std::string past = "2020-01-02T03:04:05Z";
  struct Case {
    const char* name;
    const char* tokens;  // members replacing the stored ones; null: the set is damaged
    std::string access_line;
    const char* refresh_line;  // null: no such line
    int code;
    std::vector<std::pair<std::string, base::json::Value>> members;
  } cases[] = {
      {"no expiry given",
       R"({"expires_at":"0001-01-01T00:00:00Z"})",
       "Access token: the server gave no expiry",
       "Refresh: yes (refresh token, rotated on every refresh)",
       0,
       {{"access_expires_at", "0001-01-01T00:00:00Z"}, {"access_valid", true}}},
      {"expired, refreshable",
       R"({"expires_at":"2020-01-02T03:04:05Z"})",
       "Access token: expired — it refreshes itself on the next server call",
       "Refresh: yes (refresh token, rotated on every refresh)",
       0,
       {{"access_expires_at", past}, {"access_valid", false}, {"refresh_token", true}}},
      {"expired, no refresh token",
       R"({"expires_at":"2020-01-02T03:04:05Z","refresh_token":"",
           "refresh_expires_at":"2031-01-02T03:04:05.5Z"})",
       "Access token: expired, no refresh token — run kavro login",
       "Refresh: no — sign in again after expiry",
       0,
       {{"refresh_expires_at", "2031-01-02T03:04:05.5Z"}, {"refresh_token", false}}},
      {"damaged", nullptr, "Access token: ", nullptr, 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.tokens) {
      SetStoredTokens(base::json::Value::parse(c.tokens));
    } else {
      auto session = base::json::Parse(tmp_.Read("kavro-home/auth.json"));
      const std::string account = (*session)["credential_account"];
      tmp_.Write("kavro-home/credentials",
                 R"({"version":1,"secrets":{")" + account + R"(":"not json"}})");
    }
    testutil::Ran text = Run({"status"});
    EXPECT_EQ(text.code, c.code) << text.err;
    std::vector<std::string> lines = Lines(text.out);
    ASSERT_GE(lines.size(), 6u) << text.out;
    if (c.tokens) {
      EXPECT_EQ(lines[4], c.access_line);
      EXPECT_EQ(lines[5], c.refresh_line);
    } else {
      EXPECT_TRUE(lines[4].starts_with("Tokens: unreadable (stored tokens are damaged: "))
          << lines[4];
      EXPECT_TRUE(lines[4].ends_with(") — run kavro login")) << lines[4];
      EXPECT_TRUE(lines[5].starts_with("Signed in: ")) << "no refresh line: " << lines[5];
      EXPECT_EQ(lines.size(), 6u);
    }
    testutil::Ran json = Run({"status", "--json"});
    EXPECT_EQ(json.code, c.code);
    auto doc = base::json::Parse(json.out);
    ASSERT_TRUE(doc) << json.out;
    for (const auto& [name, want] : c.members) EXPECT_EQ((*doc)[name], want) << name;
    if (!c.tokens) {
      EXPECT_TRUE(doc->begin().key() == "account") << json.out;
      EXPECT_FALSE(doc->contains("access_valid"));
      EXPECT_FALSE(doc->contains("refresh_token"));
      EXPECT_TRUE(
          (*doc)["tokens_error"].get<std::string>().starts_with("stored tokens are damaged: "));
    }
  }
}

// Refreshes that fail: no refresh token ends the session; the server refusing the refresh
// token too; another failure is shown as it is. Each exits 1 after the session's lines.
TEST_F(SignInTest, FailedRefreshes) {
  ASSERT_EQ(Login({"--server", fake_->URL(), "--no-browser"}).code, 0);
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string last_line;
    std::string refresh_error;
  } cases[] = {
      {"the server refuses the refresh token",
       [&] { SetStoredTokens(base::json::Value::parse(R"({"refresh_token":"spent"})")); },
       "The session has ended (the refresh token was rejected) — run kavro login", "session ended"},
      {"the token endpoint fails",
       [&] {
         // The refusal before ended the session for good: a set the server never refused.
         SetStoredTokens(base::json::Value::parse(R"({"ended":""})"));
         fake_->Script("POST /oauth/token",
                       fakeserver::JSONAnswer(400, R"({"error":"invalid_client"})"));
       },
       "Refresh failed: ", "invalid_client"},
      {"no refresh token",
       [&] {
         fake_->Unscript("POST /oauth/token");
         SetStoredTokens(base::json::Value::parse(R"({"refresh_token":""})"));
       },
       "The session has ended (the refresh token was rejected) — run kavro login", "session ended"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    testutil::Ran text = Run({"status", "--refresh"});
    EXPECT_EQ(text.code, 1) << text.err;
    EXPECT_EQ(text.err, "");
    std::vector<std::string> lines = Lines(text.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "Server: " + fake_->URL());
    EXPECT_TRUE(lines.back().starts_with(c.last_line)) << lines.back();
    testutil::Ran json = Run({"status", "--refresh", "--json"});
    EXPECT_EQ(json.code, 1);
    auto doc = base::json::Parse(json.out);
    ASSERT_TRUE(doc) << json.out;
    EXPECT_NE((*doc)["refresh_error"].get<std::string>().find(c.refresh_error), std::string::npos)
        << json.out;
  }
}

// Once the server refused the refresh token, every later look says the session is over and why,
// whatever the access token's expiry says, and the server is not asked again; a new sign-in
// starts afresh.
TEST_F(SignInTest, ASessionTheServerEndedStaysEndedUntilTheNextSignIn) {
  struct Case {
    const char* name;
    std::string refusal;  // the token endpoint's answer to the refresh
    std::string ended;
    std::string last_line;
  } cases[] = {
      {"refresh token refused", R"({"error":"invalid_grant"})", "session_ended",
       "The session has ended (the refresh token was rejected) — run kavro login"},
      {"machine revoked", R"({"error":"invalid_grant","error_description":" machine_revoked"})",
       "machine_revoked",
       "The session has ended: the server revoked this machine — sign in again (kavro login)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->Unscript("POST /oauth/token");
    ASSERT_EQ(Login({"--server", fake_->URL(), "--no-browser"}).code, 0);
    SetStoredTokens(base::json::Value::parse(R"({"expires_at":"2099-01-01T00:00:00Z"})"));
    fake_->Script("POST /oauth/token", fakeserver::JSONAnswer(400, c.refusal));
    EXPECT_EQ(Run({"status", "--refresh"}).code, 1);
    const int asked = fake_->auth().RefreshCount();

    testutil::Ran text = Run({"status"});
    EXPECT_EQ(text.code, 1) << text.err;
    std::vector<std::string> lines = Lines(text.out);
    ASSERT_EQ(lines.size(), 7u) << text.out;
    EXPECT_EQ(lines[4], "Access token: not valid — the server ended the session");
    EXPECT_TRUE(lines[5].starts_with("Signed in: ")) << "no refresh line: " << lines[5];
    EXPECT_EQ(lines[6], c.last_line);
    testutil::Ran json = Run({"status", "--json"});
    EXPECT_EQ(json.code, 1);
    auto doc = base::json::Parse(json.out);
    ASSERT_TRUE(doc) << json.out;
    EXPECT_EQ((*doc)["access_valid"], false) << json.out;
    EXPECT_EQ((*doc)["ended"], c.ended) << json.out;
    testutil::Ran again = Run({"status", "--refresh"});
    EXPECT_EQ(Lines(again.out).back(), c.last_line);
    EXPECT_EQ(fake_->auth().RefreshCount(), asked) << "an ended session asked the server again";
  }
  fake_->Unscript("POST /oauth/token");
  ASSERT_EQ(Login({"--server", fake_->URL(), "--no-browser"}).code, 0);
  testutil::Ran fresh = Run({"status", "--json"});
  EXPECT_EQ(fresh.code, 0) << fresh.out;
  auto doc = base::json::Parse(fresh.out);
  ASSERT_TRUE(doc) << fresh.out;
  EXPECT_EQ((*doc)["access_valid"], true);
  EXPECT_FALSE(doc->contains("ended")) << fresh.out;
}

// A server that issues no refresh token and no lifetime: the sign-in succeeds with a notice, and
// status --refresh reports the session as ended.
TEST_F(SignInTest, SignInWithoutRefreshToken) {
  fake_->Script("POST /oauth/token",
                fakeserver::JSONAnswer(200, R"({"access_token":"a.b.c","token_type":"Bearer"})"));
  testutil::Ran login = Login({"--server", fake_->URL(), "--no-browser"});
  ASSERT_EQ(login.code, 0) << login.err;
  // The access token is not a JWT: no account is known.
  EXPECT_NE(login.out.find("Done: signed in as unknown (the token is not a JWT). "),
            std::string::npos)
      << login.out;
  EXPECT_EQ(login.err,
            "The server issued no refresh token (no offline_access consent): sign in again when "
            "the access token expires.\n");
  testutil::Ran status = Run({"status", "--refresh"});
  EXPECT_EQ(status.code, 1);
  std::vector<std::string> lines = Lines(status.out);
  // No scope was granted: no scope line.
  ASSERT_EQ(lines.size(), 7u) << status.out;
  EXPECT_EQ(lines[3], "Access token: the server gave no expiry");
  EXPECT_EQ(lines[4], "Refresh: no — sign in again after expiry");
  EXPECT_EQ(lines[6], "The session has ended (the refresh token was rejected) — run kavro login");
}

// The browser: the complete address is opened while the plain one is printed; a browser that
// cannot start is a notice and the sign-in goes on. The built program runs as a child, with an
// opener of the test's own on PATH.
TEST_F(SignInTest, BrowserOpensTheCompleteAddress) {
  const std::string built = testsupport::KavroProgram();
  ASSERT_NE(built, "") << "the built kavro was not found";
  const std::string opened = tmp_.Join("opened");
  const std::string opener =
      tmp_.Write("bin/xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > " + opened + "\n");
  ::chmod(opener.c_str(), 0755);
  std::filesystem::create_directories(tmp_.Join("empty"));
  for (bool with_opener : {true, false}) {
    SCOPED_TRACE(with_opener ? "an opener on PATH" : "no opener");
    std::filesystem::remove_all(Home());
    std::filesystem::remove(opened);
    std::string code;
    std::thread person = DecideNextCode(kAnn, code);
    base::Command cmd;
    cmd.argv = {built, "login", "--server", fake_->URL()};
    cmd.env = {"HOME=" + tmp_.path(), "KAVRO_HOME=" + Home(), "KAVRO_LANG=en",
               "KAVRO_CREDENTIAL_STORE=file", "PATH=" + tmp_.Join(with_opener ? "bin" : "empty")};
    base::RunOptions opts;
    opts.timeout = minutes(2);
    auto ran = base::RunCommand(cmd, opts);
    person.join();
    ASSERT_TRUE(ran) << ran.error().message;
    EXPECT_EQ(ran->exit_code, 0) << ran->out << ran->err;
    EXPECT_NE(ran->out.find("Open in a browser: " + fake_->URL() +
                            "/device\n"
                            "and enter the code: " +
                            code +
                            "\n"
                            "(the browser opens by itself; --no-browser to skip)\n"),
              std::string::npos)
        << ran->out;
    if (with_opener) {
      EXPECT_EQ(ran->err, "");
      // The opener runs detached: wait for what it wrote.
      for (int i = 0; i < 600 && tmp_.Read("opened").empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      EXPECT_EQ(tmp_.Read("opened"), fake_->URL() + "/device?user_code=" + code);
    } else {
      EXPECT_TRUE(ran->err.starts_with("Could not open a browser (")) << ran->err;
      EXPECT_TRUE(ran->err.ends_with(") — open the address by hand.\n")) << ran->err;
      EXPECT_FALSE(std::filesystem::exists(opened));
    }
  }
}

// Ctrl+C while the confirmation is awaited: the sign-in ends with its message, the process is
// not killed by the signal, and no session is left. The built program runs as a child; a shell
// prints the child's process id before it replaces itself with the program.
TEST_F(SignInTest, InterruptCancelsTheSignIn) {
  const std::string built = testsupport::KavroProgram();
  ASSERT_NE(built, "") << "the built kavro was not found";
  base::Command cmd;
  cmd.argv = {"/bin/sh",    "-c",          "echo $$; exec \"$0\" \"$@\"",
              built,        "login",       "--server",
              fake_->URL(), "--no-browser"};
  cmd.env = {"HOME=" + tmp_.path(), "KAVRO_HOME=" + Home(), "KAVRO_LANG=en",
             "KAVRO_CREDENTIAL_STORE=file", "PATH=" + testutil::ProcessPath()};
  pid_t pid = 0;
  std::vector<std::string> lines;
  base::RunOptions opts;
  opts.timeout = minutes(2);
  opts.stdout_lines = true;
  opts.on_stdout = [&](std::string_view line) {
    if (pid == 0) {
      pid = std::stoi(std::string(line));
      return true;
    }
    lines.emplace_back(line);
    if (line.starts_with("Waiting for confirmation")) ::kill(pid, SIGINT);
    return true;
  };
  auto ran = base::RunCommand(cmd, opts);
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_FALSE(ran->timed_out);
  EXPECT_EQ(ran->signal, 0);
  EXPECT_EQ(ran->exit_code, 1) << ran->err;
  EXPECT_EQ(ran->err, "kavro: sign-in canceled\n");
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().starts_with("Waiting for confirmation")) << lines.back();
  EXPECT_FALSE(std::filesystem::exists(Home() + "/auth.json"));
}

TEST(HumanDuration, RoundsToMinutes) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {seconds(29), "0m"},
      {seconds(30), "1m"},
      {seconds(90), "2m"},
      {minutes(59) + seconds(29), "59m"},
      {minutes(59) + seconds(40), "1h00m"},
      {hours(3) + minutes(7) + seconds(31), "3h08m"},
      {hours(25), "25h00m"},
      {std::chrono::nanoseconds(29'999'999'999), "0m"},
  };
  for (const Case& c : cases) EXPECT_EQ(HumanDuration(c.d), c.want) << c.d.count();
}

TEST(FirstNonEmpty, CutsAndSkipsBlanks) {
  EXPECT_EQ(FirstNonEmpty({"", " \t", "  https://a  ", "b"}), "https://a");
  EXPECT_EQ(FirstNonEmpty({" ", ""}), "");
  EXPECT_EQ(FirstNonEmpty({}), "");
}

}  // namespace
}  // namespace kavro::cli
