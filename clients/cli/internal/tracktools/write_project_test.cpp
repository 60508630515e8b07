/*
 * Checks how keys and slugs are derived from names, and how the two project tools create, link and
 * refuse. The name tests are plain tables of input and result. The tool tests run against a local
 * store with the writer offline, so each write stays in a queue that the test compares as JSON.
 * Most of them look at three things: the answer, the queued mutations and the folders remembered
 * on this machine. Within a test the calls build on each other, so their order matters.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "gitread/gitread_testutil.h"
#include "tracktools/write_testutil.h"
#include "trackview/folders.h"

namespace kavro::tracktools {
namespace {

using Value = nlohmann::json;
using Set = std::set<std::string, std::less<>>;

// The rows cover initials, the fall back to letters, the cuts to three and five, the padding with
// X and the variants. The Cyrillic name yields PS because KeyFrom reads the slug, which is in
// Latin letters by then.
TEST(KeyFromTest, InitialsElseLettersThenVariants) {
  struct Case {
    std::string name;
    Set taken;
    std::optional<std::string> key;
  } cases[] = {
      {"Memory Sync Daemon", {}, "MSD"},
      {"Payments", {}, "PAY"},
      {"Payments", {"PAY"}, "PAYA"},
      {"Payments", {"PAY", "PAYA"}, "PAYB"},
      {"2024 plan", {}, "PLAN"},
      {"a b c d e f", {}, "ABCDE"},
      {"a b c d e f", {"ABCDE"}, "ABCDA"},
      {"x", {}, "XX"},
      {"!!!", {}, "XX"},
      {"Платёжный шлюз", {}, "PS"},
  };
  for (const Case& tc : cases) EXPECT_EQ(KeyFrom(tc.name, tc.taken), tc.key) << tc.name;

  // Every variant taken: the search ends.
  Set all = {"XX"};
  // XX and XXA to XXZ make 27 taken keys, one more than the number of variants, so no candidate is
  // left.
  for (char ch = 'A'; ch <= 'Z'; ++ch) all.insert(std::string("XX") + ch);
  EXPECT_EQ(KeyFrom("x", all), std::nullopt);
}

// The last row shows that only the exact slug matters: my-app-2 being taken does not push my-app
// on to a number.
TEST(SlugForTest, FreeSlugs) {
  struct Case {
    std::string name, key;
    Set taken;
    std::string slug;
  } cases[] = {
      {"Personal", "PER", {}, "personal-project"},
      {"Payments", "PAY", {"payments"}, "payments-2"},
      {"Payments", "PAY", {"payments", "payments-2"}, "payments-3"},
      {"x", "XX", {}, "xx"},
      {"  My App  ", "MA", {"my-app-2"}, "my-app"},
  };
  for (const Case& tc : cases) EXPECT_EQ(SlugFor(tc.name, tc.key, tc.taken), tc.slug) << tc.name;
}

// The personal organisation oP with PAY; acme's APP (memory space sA) listing the remote
// github.com/acme/app, and acme's LIB (space sL) listing github.com/acme/lib. This machine is m1.
class ProjectToolsTest : public testutil::TrackerWriteTest {
 protected:
  // The base fixture goes first, since the store and writer used here come from it. The wrapping
  // assertion is needed because a fatal failure inside a called function would otherwise not stop
  // this one.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TrackerWriteTest::SetUp());
    ASSERT_TRUE(store_->UpdateIdentity(c_, [](replica::Identity& id) {
      id.personal_org_id = "oP";
      id.machine_id = "m1";
    }));
    Put("project", "oP", R"({"id":"pP","key":"PAY","slug":"payments","name":"Payments"})");
    PutProject("pA", "APP", R"(,"memory_space_id":"sA","git_remotes":["github.com/acme/app"])");
    PutProject("pL", "LIB", R"(,"memory_space_id":"sL","git_remotes":["github.com/acme/lib"])");
    // Offline, a write ends up in the queue, which is why the tests expect "queued" and why a new
    // project has no memory space yet.
    writer_->SetOnline(false);
    folder_ = dir_.Join("work");
    std::filesystem::create_directories(folder_);
    // Calls that pass no `cwd` work on this folder until a test points the session elsewhere.
    env_.cwd = folder_;
  }

  // Ok is for calls expected to succeed and Refused for calls expected to return a problem; each
  // hands back the parsed JSON for field checks.
  Value Ok(std::string_view tool, const Value& args) { return AnswerOf(Run(tool, args.dump())); }
  Value Refused(std::string_view tool, const Value& args) {
    return ProblemOf(Run(tool, args.dump()));
  }

  // The queued mutations as {model, org, data}.
  Value Queued() {
    Value all = Value::array();
    for (const replica::NewMutation& m : writer_->Mutations()) {
      all.push_back({{"model", m.model}, {"org", m.org_id}, {"data", Plain(*m.data)}});
    }
    return all;
  }

  std::map<std::string, std::string> Remembered() { return trackview::LocalFolders(c_, *store_); }

  std::string folder_;
};

// Three routes through project_create: a repository whose remote APP lists, the same place with
// linking off, and a folder remembered for LIB.
TEST_F(ProjectToolsTest, AFolderThatLeadsToAProjectExists) {
  gitread::testutil::TestRepo repo;
  // The SSH form with capitals has to normalize to github.com/acme/app to meet the remote that APP
  // lists.
  repo.Git({"remote", "add", "origin", "git@github.com:Acme/App.git"});
  env_.cwd = repo.dir();
  const Value exists = Ok("project_create", {{"name", "Something"}});
  EXPECT_EQ(exists["status"], "exists");
  EXPECT_EQ(exists["created"], false);
  EXPECT_EQ(exists["project"]["key"], "APP");
  EXPECT_EQ(exists["bound"], Value::parse(R"(["github.com/acme/app"])"));
  EXPECT_EQ(Queued(), Value::array());

  // Not linking the folder, the same call creates.
  const Value created = Ok("project_create", {{"name", "Something"}, {"link_folder", false}});
  EXPECT_EQ(created["status"], "queued");
  EXPECT_EQ(created["created"], true);
  EXPECT_EQ(created["bound"], Value::array());
  // One word gives the three-letter key SOM, and the row goes to the personal organisation, not to
  // acme, whose repository the session is in.
  EXPECT_EQ(Queued(), Value::parse(R"([{"model":"project","org":"oP",
    "data":{"key":"SOM","slug":"something","name":"Something"}}])"));

  // A folder this machine remembered for a project.
  ASSERT_TRUE(trackview::RememberFolder(c_, *store_, folder_, "pL"));
  // The trailing slash must not hide the remembered folder, and the answer below shows the path
  // cleaned.
  env_.cwd = folder_ + "/";
  const Value here = Ok("project_create", {{"name", "Other"}});
  EXPECT_EQ(here["status"], "exists");
  EXPECT_EQ(here["project"]["key"], "LIB");
  EXPECT_EQ(here["bound"], Value::array({folder_}));
}

// PAY and payments exist in oP, so the name moves on to PAYA and payments-2. The spaces around the
// name are gone from both the answer and the queued row.
TEST_F(ProjectToolsTest, AQueuedProjectIsOnlyRememberedForTheFolder) {
  const Value created =
      Ok("project_create",
         {{"name", "  Payments  "}, {"description", "Money"}, {"idempotency_key", "k"}});
  EXPECT_EQ(created["status"], "queued");
  EXPECT_EQ(created["project"]["key"], "PAYA");
  EXPECT_EQ(created["project"]["name"], "Payments");
  EXPECT_EQ(created["bound"], Value::array({folder_}));
  // No memory space yet: no binding.
  EXPECT_EQ(Queued(), Value::parse(R"([{"model":"project","org":"oP",
    "data":{"key":"PAYA","slug":"payments-2","name":"Payments","description":"Money"}}])"));
  // The expected key is "project_create", a zero byte and "k": 14 + 1 + 1 = 16 characters. The
  // length must be spelled out, because a plain C string would end at the zero byte.
  EXPECT_EQ(writer_->Mutations()[0].idempotency_key, std::string("project_create\0k", 16));
  const std::string id = created["project"]["id"];
  EXPECT_EQ(Remembered(), (std::map<std::string, std::string>{{folder_, id}}));
}

// The refusals run from the cheapest to set up to the one that spoils the identity, which has to
// come last because the earlier cases need the personal organisation.
TEST_F(ProjectToolsTest, CreateRefusals) {
  EXPECT_EQ(Refused("project_create", {{"name", " \t"}})["hint"], "Pass the name of the project.");
  // The key of another organisation is free; one of the personal organisation is not.
  EXPECT_EQ(Ok("project_create",
               {{"name", "A"}, {"key", "APP"}, {"link_folder", false}})["project"]["key"],
            "APP");
  EXPECT_EQ(Refused("project_create", {{"name", "Anything"}, {"key", "PAY"}}),
            Value::parse(R"({"type":"about:blank","title":"Key taken","status":409,
              "code":"already_exists","hint":"Use that project (project_get) or pass another key.",
              "what":"project","field":"key","current":"PAY"})"));
  // Every variant of the name's key taken.
  for (char ch = 'A'; ch <= 'Z'; ++ch) {
    // Adds PAYA to PAYZ beside the PAY from SetUp, so the derived key and all 26 variants are
    // gone.
    Put("project", "oP",
        std::string(R"({"id":"v)") + ch + R"(","key":"PAY)" + ch + R"(","slug":"p)" + ch + "\"}");
  }
  EXPECT_EQ(Refused("project_create", {{"name", "Payments"}})["current"], "PAY");
  ASSERT_TRUE(store_->UpdateIdentity(c_, [](replica::Identity& id) { id.personal_org_id = ""; }));
  EXPECT_EQ(Refused("project_create", {{"name", "New"}})["title"], "Not signed in");
  // The single mutation is the APP project created above; none of the refused calls left anything
  // in the queue.
  EXPECT_EQ(writer_->Mutations().size(), 1u);
}

// Goes through the outcomes in turn: remotes given with a folder, the same folder again, then a
// folder alone. Each step counts on the queue left by the one before.
TEST_F(ProjectToolsTest, LinkingBindsRemotesOrTheFolder) {
  // Remotes with a folder: the remotes are bound, the folder only remembered.
  const Value linked = Ok("project_link_folder",
                          {{"project", "LIB"},
                           {"cwd", folder_},
                           {"git_remotes", {"https://github.com/me/new.git", "/local/path"}}});
  // /local/path normalizes to nothing and is dropped without an error, so a single remote is
  // reported and queued.
  EXPECT_EQ(linked["status"], "queued");
  EXPECT_EQ(linked["bound"], Value::parse(R"(["github.com/me/new"])"));
  EXPECT_EQ(Queued(), Value::parse(R"([{"model":"memory_binding","org":"oA",
    "data":{"space_id":"sL","kind":"git_remote","pattern":"github.com/me/new"}}])"));
  EXPECT_EQ(Remembered(), (std::map<std::string, std::string>{{folder_, "pL"}}));

  // Now the folder leads to LIB: unchanged, nothing queued.
  const Value again = Ok("project_link_folder", {{"project", "LIB"}});
  EXPECT_EQ(again["status"], "unchanged");
  EXPECT_EQ(again["bound"], Value::array({folder_}));
  EXPECT_EQ(writer_->Mutations().size(), 1u);

  // A folder alone is bound on this machine, cleaned.
  const std::string other = dir_.Join("other");
  std::filesystem::create_directories(other);
  const Value folder = Ok("project_link_folder", {{"project", "APP"}, {"cwd", other + "//"}});
  // The answer repeats the folder as it was passed, slashes included, while the queued pattern
  // below holds the cleaned path.
  EXPECT_EQ(folder["bound"], Value::array({other + "//"}));
  EXPECT_EQ(Queued().back(), Value::parse(R"({"model":"memory_binding","org":"oA",
    "data":{"space_id":"sA","kind":"folder","pattern":")" +
                                          other + R"(","machine_id":"m1"}})"));
}

// A match by remote is enough for "unchanged", even though this folder was never linked before;
// the last check shows that it is remembered all the same.
TEST_F(ProjectToolsTest, ARepositoryOfTheProjectIsUnchanged) {
  gitread::testutil::TestRepo repo;
  repo.Git({"remote", "add", "origin", "https://github.com/acme/app.git"});
  env_.cwd = repo.dir();
  const Value unchanged = Ok("project_link_folder", {{"project", "APP"}});
  EXPECT_EQ(unchanged["status"], "unchanged");
  EXPECT_EQ(unchanged["bound"], Value::parse(R"(["github.com/acme/app"])"));
  EXPECT_EQ(Queued(), Value::array());
  EXPECT_EQ(Remembered(), (std::map<std::string, std::string>{{repo.dir(), "pA"}}));
}

// The free remote is placed first on purpose: remotes are handled in order, so it is already
// queued when the second one turns out to belong to APP.
TEST_F(ProjectToolsTest, ARemoteOfAnotherProjectEndsTheBinding) {
  const Value problem =
      Refused("project_link_folder",
              {{"project", "LIB"},
               {"git_remotes", {"git@github.com:me/first.git", "git@github.com:acme/app.git"}}});
  EXPECT_EQ(problem, Value::parse(R"({"type":"about:blank","title":"Bound to another project",
    "status":409,"code":"already_exists","hint":"Tell the person which project it is bound to.",
    "what":"binding","project":")" +
                                  Snap().ProjectByID("pA")->Qualified() + R"("})"));
  // The remote before it stays queued.
  EXPECT_EQ(Queued(), Value::parse(R"([{"model":"memory_binding","org":"oA",
    "data":{"space_id":"sL","kind":"git_remote","pattern":"github.com/me/first"}}])"));
}

// Eight threads link a folder each to the same project. If remembering read the whole map and
// wrote it back without guarding the steps between, one call could drop another's folder, and the
// count below would be 0 for it.
TEST_F(ProjectToolsTest, TwoLinkCallsAtTheSameMomentKeepBothFolders) {
  std::vector<std::string> folders;
  for (int i = 0; i < 8; ++i) {
    folders.push_back(dir_.Join("f" + std::to_string(i)));
    std::filesystem::create_directories(folders.back());
  }
  std::vector<std::thread> calls;
  for (const std::string& folder : folders) {
    // The folder is captured by value, since the loop variable moves on while the thread runs.
    calls.emplace_back([&, folder] {
      const ToolResult r =
          Call(c_, env_, "project_link_folder", Value{{"project", "LIB"}, {"cwd", folder}}.dump());
      EXPECT_FALSE(r.is_error) << r.text;
    });
  }
  // All threads must be done before the map is read, or a folder could be missing merely because
  // its call is still running.
  for (std::thread& t : calls) t.join();
  const std::map<std::string, std::string> remembered = Remembered();
  for (const std::string& folder : folders) {
    EXPECT_EQ(remembered.count(folder), 1u) << folder;
  }
}

TEST_F(ProjectToolsTest, EachRemoteIsQueuedOncePerCall) {
  trackview::Snapshot snap = Snap();
  // Calls BindFolder directly with an empty folder, so nothing is remembered and only the handling
  // of remotes is tested.
  OrProblem<Bound> bound =
      tracktools::BindFolder(c_, env_, snap, *snap.ProjectByID("pL"), "",
                             {"github.com/me/x", "github.com/acme/lib", "github.com/me/x"});
  ASSERT_TRUE(bound) << bound.error().dump();
  EXPECT_EQ(Plain(bound->bound),
            Value::parse(R"(["github.com/me/x","github.com/acme/lib","github.com/me/x"])"));
  EXPECT_TRUE(bound->queued);
  // The remote the project lists queues nothing; the repeated one is queued once.
  EXPECT_EQ(Queued(), Value::parse(R"([{"model":"memory_binding","org":"oA",
    "data":{"space_id":"sL","kind":"git_remote","pattern":"github.com/me/x"}}])"));
}

}  // namespace
}  // namespace kavro::tracktools
