/*
 * Checks the path from settings text or replica row to the account rules file, using temporary
 * directories, a fake server and a real replica store. The first tests cover decoding and rule
 * building without files; the Save tests look at the version guard and the exact file text. The
 * Refresh tests go through a client to the fake server. The ReplicaRules tests fill a store, run
 * FromReplica or Watch, and read the file back. All saves use the fixed time kNow, so the files
 * are predictable.
 */
#include "accountrules/accountrules.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "fakeserver/fakeserver.h"
#include "replica/tx.h"
#include "serverapi/serverapi_testutil.h"
#include "testsupport/tempdir.h"

namespace kavro::accountrules {
namespace {

using base::json::Value;
using protected_::AccountFile;
using protected_::Rule;

const base::SysTime kNow = base::SysTime(std::chrono::seconds(1767225600));  // 2026-01-01
// Must stay the RFC 3339 form of kNow, as the tests compare it with synced_at.
const std::string kNowText = "2026-01-01T00:00:00Z";

// A missing file gives nothing without a failure, while a read error also fails the test. Callers
// assert on the result before they use it.
std::optional<AccountFile> Stored(const std::string& home) {
  auto f = protected_::ReadAccountFile(home);
  EXPECT_TRUE(f) << f.error().message;
  return f ? *f : std::nullopt;
}

// Spells the source out as "account" instead of using the package's constant, so a change of the
// stored word shows up in the tests.
Rule AccountRule(std::string path, std::string remote, std::string note = "") {
  return {std::move(path), std::move(remote), std::move(note), "account"};
}

TEST(Settings, RulesTrimPathsNormaliseRemotesAndDropEmptyEntries) {
  Settings s;
  s.entries = {{" \t~/work/secret \n", "", "client work"},
               {"   ", "", "only blanks"},
               {"", "git@GitHub.com:Acme/Private.git", ""},
               {"", "", "nothing at all"},
               {"\u00a0/srv/x\u00a0", "https://github.com/acme/x.git", ""}};
  // Five entries give three rules in their original order: the blank path and the wholly empty
  // entry go. The no-break spaces around /srv/x are trimmed too, and both the git@ and the https
  // forms end as lower-case host/path without ".git".
  EXPECT_EQ(s.Rules(), (std::vector<Rule>{AccountRule("~/work/secret", "", "client work"),
                                          AccountRule("", "github.com/acme/private"),
                                          AccountRule("/srv/x", "github.com/acme/x")}));
}

TEST(Settings, DecodingTakesNullAsAbsentAndRefusesWrongTypes) {
  auto s = ParseSettings(R"({"ID":"s1","org_id":"o1","account_id":"a1","version":7,
      "updated_at":null,"protected":[{"path":"/p","remote":null},{"note":"n"}],"extra":1})");
  ASSERT_TRUE(s) << s.error().message;
  // The text says "ID", so this shows that the case of member names is ignored.
  EXPECT_EQ(s->id, "s1");
  EXPECT_EQ(s->version, 7);
  EXPECT_EQ(s->updated_at, "");
  // The entry with a note alone is kept at this stage; dropping it is left to Rules.
  EXPECT_EQ(s->entries, (std::vector<Entry>{{"/p", "", ""}, {"", "", "n"}}));

  // In turn: a version given as text, a list that is an object, a path that is a number, a
  // document that is not an object, and JSON that is cut off.
  for (const char* bad : {R"({"version":"7"})", R"({"protected":{}})",
                          R"({"protected":[{"path":1}]})", R"([])", "{"}) {
    EXPECT_FALSE(ParseSettings(bad)) << bad;
  }
}

TEST(Settings, FromRowTakesOnlyMembersOfTheRightType) {
  const Value row = Value::parse(R"({"id":"s1","org_id":7,"account_id":"a1","version":12.9,
      "updated_at":"","protected":[{"path":"/p","remote":5,"note":""},"x",
      {"remote":"github.com/a/b","note":"kept"}]})");
  Settings s = FromRow(row);
  EXPECT_EQ(s.id, "s1");
  // The number 7 is not turned into the text "7"; a member of the wrong type counts as empty.
  EXPECT_EQ(s.org_id, "");
  EXPECT_EQ(s.account_id, "a1");
  EXPECT_EQ(s.version, 12);
  EXPECT_EQ(s.updated_at, "");
  // The bare "x" in the list is skipped and the entries around it survive; the remote 5 becomes
  // empty.
  EXPECT_EQ(s.entries, (std::vector<Entry>{{"/p", "", ""}, {"", "github.com/a/b", "kept"}}));
  // Wrong types throughout leave the same value as a default Settings, with version 0 and no
  // entries.
  EXPECT_EQ(FromRow(Value::parse(R"({"version":"3","protected":"x"})")), Settings{});
}

// The version guard: which save replaces the stored file of version 7.
TEST(Save, ANewerVersionOfTheSameServerIsKeptUnlessForced) {
  // The defaults describe the one save that must be refused: version 5 over a supported version 7
  // of the same server. Each case below changes what it is about, and written has to be set in
  // each.
  struct Case {
    std::string name;
    std::string stored_server = "https://kavro.example";
    bool stored_unsupported = false;
    // Differs from stored_server in letter case and trailing slashes, so the guard has to compare
    // servers by SameServer and not by plain equality.
    std::string server = "HTTPS://Kavro.Example//";
    int64_t version = 5;
    bool force = false;
    bool written;
  };
  const Case cases[] = {
      {.name = "older, same server in other letters and with trailing slashes", .written = false},
      {.name = "same version", .version = 7, .written = true},
      {.name = "newer", .version = 8, .written = true},
      {.name = "forced", .force = true, .written = true},
      {.name = "another server", .server = "https://other.example", .written = true},
      {.name = "stored unsupported", .stored_unsupported = true, .written = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir home;
    AccountFile stored;
    stored.server = c.stored_server;
    stored.settings_version = 7;
    stored.unsupported = c.stored_unsupported;
    stored.rules = {AccountRule("/old", "")};
    ASSERT_TRUE(protected_::WriteAccountFile(home.path(), stored));
    // Kept as raw text, so a refused save is shown to leave the whole file untouched, synced_at
    // included.
    const std::string before = home.Read("account-protected.json");

    Settings s{.account_id = "a1", .entries = {{"/new", "", ""}}, .version = c.version};
    auto written = Save(home.path(), c.server, &s, true, c.force, kNow);
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(*written, c.written);
    if (!c.written) {
      EXPECT_EQ(home.Read("account-protected.json"), before);
      continue;
    }
    auto f = Stored(home.path());
    ASSERT_TRUE(f);
    // The file takes the server as the caller spelled it; the normalised form serves comparison
    // alone.
    EXPECT_EQ(f->server, c.server);
    EXPECT_EQ(f->settings_version, c.version);
    EXPECT_EQ(f->rules, std::vector<Rule>{AccountRule("/new", "")});
    EXPECT_FALSE(f->unsupported);
  }
}

TEST(Save, WritesTheWholeFileAndAnEmptyRuleListWithoutSettings) {
  testsupport::TempDir home;
  Settings s{.account_id = "a1",
             .entries = {{"/p<&>", "", "n"}},
             .version = 3,
             .updated_at = "2025-12-31T10:00:00Z"};
  ASSERT_TRUE(Save(home.path(), "https://kavro.example", &s, true, false, kNow));
  EXPECT_EQ(home.Read("account-protected.json"),
            "{\n"
            "  \"format\": 1,\n"
            "  \"server\": \"https://kavro.example\",\n"
            "  \"account_id\": \"a1\",\n"
            "  \"settings_version\": 3,\n"
            "  \"updated_at\": \"2025-12-31T10:00:00Z\",\n"
            "  \"synced_at\": \"" +
                kNowText +
                "\",\n"
                "  \"rules\": [\n"
                "    {\n"
                "      \"path\": \"/p\\u003c\\u0026\\u003e\",\n"
                "      \"note\": \"n\",\n"
                "      \"source\": \"account\"\n"
                "    }\n"
                "  ]\n"
                "}\n");

  // Needed because the stored version 3 would beat the next save, which is unforced and has
  // version 0.
  std::filesystem::remove(home.Join("account-protected.json"));
  ASSERT_TRUE(Save(home.path(), "https://kavro.example", nullptr, false, false, kNow));
  auto f = Stored(home.path());
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->unsupported);
  EXPECT_EQ(f->settings_version, 0);
  EXPECT_EQ(f->account_id, "");
  EXPECT_TRUE(f->rules.empty());
  // The reader cannot tell an absent list from an empty one in this check, so the text itself is
  // searched for the empty list.
  EXPECT_NE(home.Read("account-protected.json").find("\"rules\": []"), std::string::npos);
}

TEST(Refresh, StoresTheServersSettings) {
  serverapi::ClientFixture f;
  // Has a path with blanks around it, an SSH remote and a blank path, so the rules below also show
  // that Refresh passes through Rules.
  f.fake->account().SetSettings(R"({"id":"s1","org_id":"o1","account_id":"acct-1","version":4,
      "updated_at":"2025-12-01T08:00:00Z","protected":[{"path":" /secret ","note":"n"},
      {"remote":"git@github.com:acme/hidden.git"},{"path":"  "}]})");
  ASSERT_TRUE(Refresh(base::Cancel(), f.home.path(), &f.client, kNow));

  auto requests = f.fake->RequestsTo("/v1/me/settings");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].headers.Get("Authorization"), "Bearer " + f.signin.tokens.access_token);
  // The settings are asked for without naming an organisation.
  EXPECT_FALSE(requests[0].headers.Has("X-Kavro-Org"));
  auto file = Stored(f.home.path());
  ASSERT_TRUE(file);
  EXPECT_EQ(file->server, f.client.base);
  EXPECT_EQ(file->account_id, "acct-1");
  EXPECT_EQ(file->settings_version, 4);
  EXPECT_EQ(file->updated_at, "2025-12-01T08:00:00Z");
  EXPECT_EQ(file->synced_at, kNowText);
  EXPECT_FALSE(file->unsupported);
  // The third entry has a blank path and no remote, so two rules remain.
  EXPECT_EQ(file->rules, (std::vector<Rule>{AccountRule("/secret", "", "n"),
                                            AccountRule("", "github.com/acme/hidden")}));
  // The protected rules now know the account's folders.
  EXPECT_EQ(protected_::LoadDir(f.home.path()).account_state, protected_::kStateKnown);
}

TEST(Refresh, AServerWithoutSettingsIsRecordedAndOtherFailuresChangeNothing) {
  serverapi::ClientFixture f;
  for (int status : {404, 405}) {
    SCOPED_TRACE(status);
    // Each status must write its own file; one left by the round before would hide a missing
    // write.
    std::filesystem::remove(f.home.Join("account-protected.json"));
    f.fake->Script("GET /v1/me/settings", fakeserver::JSONAnswer(status, "{}"));
    ASSERT_TRUE(Refresh(base::Cancel(), f.home.path(), &f.client, kNow));
    auto file = Stored(f.home.path());
    ASSERT_TRUE(file);
    EXPECT_TRUE(file->unsupported);
    EXPECT_TRUE(file->rules.empty());
  }
  // The file written in the 405 round is the baseline for the failures that follow.
  const std::string before = f.home.Read("account-protected.json");

  f.fake->Script("GET /v1/me/settings", fakeserver::JSONAnswer(500, R"({"code":"boom"})"));
  // The clock is an hour later from here on, so even a write with the same rules would show as a
  // different synced_at.
  auto failed = Refresh(base::Cancel(), f.home.path(), &f.client, kNow + std::chrono::hours(1));
  ASSERT_FALSE(failed);
  EXPECT_EQ(serverapi::StatusOf(failed.error()), 500);
  // The request succeeds this time and the decoding fails, because the version is a text.
  f.fake->Script("GET /v1/me/settings", fakeserver::JSONAnswer(200, R"({"version":"x"})"));
  failed = Refresh(base::Cancel(), f.home.path(), &f.client, kNow + std::chrono::hours(1));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message.starts_with("GET /v1/me/settings: bad answer: "))
      << failed.error().message;
  // With the server stopped there is no HTTP status at all, which must be told apart from an
  // answer of 500.
  f.fake->Stop();
  failed = Refresh(base::Cancel(), f.home.path(), &f.client, kNow + std::chrono::hours(1));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(serverapi::IsOffline(failed.error())) << failed.error().message;
  // One comparison covers the three failures above.
  EXPECT_EQ(f.home.Read("account-protected.json"), before);

  auto unsigned_in = Refresh(base::Cancel(), f.home.path(), nullptr, kNow);
  ASSERT_FALSE(unsigned_in);
  EXPECT_EQ(unsigned_in.error().message, "not signed in");
}

// A replica signed in as acct-1 with the personal organisation "p1".
class ReplicaRules : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = replica::Open(home_.Join("cache.db"));
    ASSERT_TRUE(opened) << opened.error().message;
    store_ = std::move(*opened);
    // FromReplica needs all three members and does nothing if one is empty.
    ASSERT_TRUE(store_->UpdateIdentity(base::Cancel(), [](replica::Identity& id) {
      id.server = "https://kavro.example";
      id.account_id = "acct-1";
      id.personal_org_id = "p1";
    }));
  }

  // Sync marks the personal organisation bootstrapped with the groups.
  void Sync(const std::vector<std::string>& groups) {
    // Groups and cursor are set in one transaction, so the organisation does not appear synced
    // while its groups are still missing.
    ASSERT_TRUE(store_->Update(base::Cancel(), [&](replica::Tx& tx) -> base::Status {
      for (const std::string& g : groups) {
        if (auto st = tx.AddGroup("agent", "p1", g); !st) return st;
      }
      return tx.SetCursor("agent", "p1", 10);
    }));
  }

  void PutSettings(const std::string& json) {
    ASSERT_TRUE(store_->Update(base::Cancel(), [&](replica::Tx& tx) {
      // Uses the organisation and account that SetUp stored in the identity, which is where
      // FromReplica looks for the row.
      return tx.PutServerRow("agent", "p1", "account:acct-1", "account_settings",
                             Value::parse(json), 11);
    }));
  }

  base::Status Rebuild() { return FromReplica(base::Cancel(), home_.path(), *store_, kNow); }

  bool HasFile() const { return std::filesystem::exists(home_.Join("account-protected.json")); }

  // Writes the file directly, past Save and its version guard. The trailing "/" makes the server
  // differ in spelling from the identity's, so the guard must still recognise it.
  void StoreVersion(int64_t version) {
    AccountFile f;
    f.server = "https://kavro.example/";
    f.settings_version = version;
    f.rules = {AccountRule("/stored", "")};
    ASSERT_TRUE(protected_::WriteAccountFile(home_.path(), f));
  }

  testsupport::TempDir home_;
  std::unique_ptr<replica::Store> store_;
};

TEST_F(ReplicaRules, NothingIsWrittenBeforeThePersonalOrganisationIsSynced) {
  // There is no cursor yet, so FromReplica succeeds without writing.
  ASSERT_TRUE(Rebuild());
  EXPECT_FALSE(HasFile());
  // Bootstrapped, but without the account's group: its settings are not known to be empty.
  Sync({"user:acct-1"});
  ASSERT_TRUE(Rebuild());
  EXPECT_FALSE(HasFile());
}

TEST_F(ReplicaRules, AnIncompleteIdentityWritesNothing) {
  Sync({"account:acct-1"});
  // The account's group is held, yet clearing a single member of the identity is enough to end
  // FromReplica before it looks for a row.
  ASSERT_TRUE(store_->UpdateIdentity(base::Cancel(),
                                     [](replica::Identity& id) { id.personal_org_id = ""; }));
  ASSERT_TRUE(Rebuild());
  EXPECT_FALSE(HasFile());
}

TEST_F(ReplicaRules, AHeldAccountGroupWithoutARowMeansNoRulesUnlessANewerVersionIsStored) {
  Sync({"account:acct-1"});
  // The empty settings carry version 0 and are saved unforced, so version 3 of the same server
  // wins and its rule stays.
  StoreVersion(3);
  ASSERT_TRUE(Rebuild());
  auto kept = Stored(home_.path());
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->rules, std::vector<Rule>{AccountRule("/stored", "")});

  // With no stored file to lose against, the same call now writes the empty rule list.
  std::filesystem::remove(home_.Join("account-protected.json"));
  ASSERT_TRUE(Rebuild());
  auto file = Stored(home_.path());
  ASSERT_TRUE(file);
  EXPECT_EQ(file->server, "https://kavro.example");
  EXPECT_EQ(file->account_id, "acct-1");
  EXPECT_EQ(file->settings_version, 0);
  EXPECT_TRUE(file->rules.empty());
  EXPECT_FALSE(file->unsupported);
}

TEST_F(ReplicaRules, TheRowIsWrittenEvenOverANewerVersion) {
  Sync({"account:acct-1"});
  // Version 9 against the row's 2 would be kept by an unforced save; the row is saved forced, so
  // the version goes down to 2.
  StoreVersion(9);
  PutSettings(R"({"id":"acct-1","account_id":"acct-1","version":2,
      "protected":[{"path":"/from-row"}]})");
  ASSERT_TRUE(Rebuild());
  auto file = Stored(home_.path());
  ASSERT_TRUE(file);
  EXPECT_EQ(file->settings_version, 2);
  EXPECT_EQ(file->rules, std::vector<Rule>{AccountRule("/from-row", "")});
}

TEST_F(ReplicaRules, TheWatcherFollowsSettingsChangesAndResets) {
  Sync({"account:acct-1"});
  PutSettings(R"({"id":"acct-1","account_id":"acct-1","version":1,
      "protected":[{"path":"/one"}]})");
  // The callbacks run on the watcher's thread while the test reads resets, so both sides take this
  // lock.
  std::mutex mu;
  std::vector<std::string> resets, lines;
  base::Cancel cancel;
  WatchOptions options{.home = home_.path(),
                       .store = store_.get(),
                       .log =
                           [&](std::string_view line) {
                             std::lock_guard<std::mutex> lock(mu);
                             lines.emplace_back(line);
                           },
                       .now = [] { return kNow; },
                       .on_reset =
                           [&](std::string_view reason) {
                             std::lock_guard<std::mutex> lock(mu);
                             resets.emplace_back(reason);
                           }};
  // The thread holds references to cancel and options, so both must live until the join below.
  std::thread watcher([&] { Watch(cancel, options); });
  // Polls up to 500 times with 10 ms between, about five seconds, and checks once more at the end.
  // A condition that is met early ends the wait at once.
  const auto wait_for = [&](const std::function<bool()>& done) {
    for (int i = 0; i < 500 && !done(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  };
  // Gives an empty text for a missing file, a failed read or a rule count other than one. Unlike
  // Stored it records no failure, since early polls may well find no file.
  const auto rule_path = [&] {
    auto f = protected_::ReadAccountFile(home_.path());
    return f && *f && (*f)->rules.size() == 1 ? (*f)->rules[0].path : std::string();
  };
  // Waiting here before the next change makes sure that the first file came from the watcher's
  // start, and that "/two" below must come from an event.
  EXPECT_TRUE(wait_for([&] { return rule_path() == "/one"; })) << "the start wrote no file";

  PutSettings(R"({"id":"acct-1","account_id":"acct-1","version":2,
      "protected":[{"path":"/two"}]})");
  EXPECT_TRUE(wait_for([&] { return rule_path() == "/two"; })) << "a change was not followed";

  // A reset is followed too, even when the file was changed behind the watcher's back.
  StoreVersion(50);
  // The file now says "/stored" at version 50 while the row is still version 2. Writing the file
  // changes nothing in the replica, so it takes the reset's forced save to bring "/two" back.
  ASSERT_TRUE(store_->Update(base::Cancel(), [](replica::Tx& tx) -> base::Status {
    tx.Reset("", "machine_revoked");
    return {};
  }));
  EXPECT_TRUE(wait_for([&] { return rule_path() == "/two"; })) << "a reset was not followed";
  // Waited for separately, because on_reset is called after the file is written: the rule can be
  // visible before the reason is recorded.
  EXPECT_TRUE(wait_for([&] {
    std::lock_guard<std::mutex> lock(mu);
    return resets == std::vector<std::string>{"machine_revoked"};
  }));
  // Stopping ends the watcher's wait for events, and the join must come before the locals it uses
  // are destroyed.
  cancel.Stop();
  watcher.join();
  // Read without the lock, as the watcher's thread has ended. No line may be logged, not even for
  // the stop itself.
  EXPECT_TRUE(lines.empty()) << lines.front();
}

}  // namespace
}  // namespace kavro::accountrules
