// The sync service in this process, on a temporary home folder and the fake server.
#include "daemon/internal/sync.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "attach/attach.h"
#include "daemon/daemon.h"
#include "daemon/sync_testutil.h"
#include "fakeserver/fakeserver_testutil.h"
#include "home/home.h"
#include "localapi/localapi.h"
#include "protected/protected.h"
#include "replica/bus.h"
#include "replica/outbox.h"
#include "serverapi/serverapi_testutil.h"
#include "testsupport/eventually.h"
#include "testsupport/httpconn.h"
#include "testsupport/nothreads.h"
#include "testsupport/rerun.h"
#include "testsupport/tempdir.h"

namespace kavro::daemon::internal {
namespace {

using daemonclient::EncodeLine;
using daemonclient::EnqueueRequest;
using daemonclient::MCPCall;
using daemonclient::Request;

using base::json::Value;
using fakeserver::JSONAnswer;
using std::chrono::milliseconds;
using std::chrono::seconds;

class SyncServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = fakeserver::StartForTest();
    ASSERT_TRUE(fake_);
    fake_->Script("GET /v1/me", JSONAnswer(200, testutil::AgentMe({"memory"})));
    testutil::KeepSeededRows(*fake_);
  }
  void TearDown() override {
    if (parts_) parts_->Stop();
  }

  void SignIn() { serverapi::SignInForTest(*fake_, home_); }

  void Start() {
    auto parts = SyncService::Start(
        root_, {.home = home_,
                .logger = std::make_shared<Logger>([this](std::string_view text) {
                  std::lock_guard lock(log_mu_);
                  log_ += text;
                }),
                .user_home = tmp_.path(),
                .options = options_});
    ASSERT_TRUE(parts) << parts.error().message;
    parts_ = *parts;
  }

  // The agent signed in, the personal space in the replica, and the engine online at a fake that
  // holds every batch a minute.
  void StartOnlineHoldingBatches() {
    testutil::SeedPersonalSpace(home_);
    SignIn();
    HoldBatches();
    Start();
    WaitOnline();
  }
  void HoldBatches() {
    fakeserver::Answer held = JSONAnswer(200, "{}");
    held.delay = seconds(60);
    fake_->Script("POST /v1/sync/mutate", held);
  }

  // Waits until the engine reached the fake server.
  void WaitOnline() {
    const auto deadline = base::Clock::now() + seconds(60);
    while (!parts_->engine().Online()) {
      ASSERT_LT(base::Clock::now(), deadline) << "the engine did not come online";
      std::this_thread::sleep_for(milliseconds(10));
    }
  }

  // The answer as the socket writes it.
  Value Ask(const Request& request) {
    auto line = EncodeLine(parts_->Dispatch(request).ToJSON());
    EXPECT_TRUE(line) << line.error().message;
    auto v = base::json::Parse(line.value_or("null"));
    return v ? *v : Value();
  }

  Request EnqueueNote(std::string slug, int64_t wait_ms) {
    auto data = base::json::Parse(testutil::NoteInsertData(slug));
    return Request{.op = "enqueue",
                   .enqueue = EnqueueRequest{.org_id = "oP",
                                             .model = "memory_note",
                                             .op = "insert",
                                             .data = data.value_or(Value()),
                                             .via = "cli",
                                             .wait_ms = wait_ms}};
  }

  int64_t Unsent() {
    auto counts = parts_->store().outbox().CountsByPrincipal(base::Cancel());
    EXPECT_TRUE(counts) << counts.error().message;
    return counts ? (*counts)["agent"].unsent : -1;
  }

  // Waits until n subscribers follow the replica's bus.
  void WaitSubscribers(size_t n) {
    const auto deadline = base::Clock::now() + seconds(60);
    while (parts_->store().bus().Subscribers() < n) {
      ASSERT_LT(base::Clock::now(), deadline) << "nobody subscribed";
      std::this_thread::sleep_for(milliseconds(10));
    }
  }

  // Starts the threads of the service as the daemon's serving thread does, until all run.
  void StartThreadsUntilAllRun() {
    const auto deadline = base::Clock::now() + seconds(60);
    while (parts_->StartThreads()) {
      ASSERT_LT(base::Clock::now(), deadline) << log_;
      std::this_thread::sleep_for(milliseconds(10));
    }
  }

  bool Logged(std::string_view text) {
    std::lock_guard lock(log_mu_);
    return log_.find(text) != std::string::npos;
  }

  testsupport::TempDir tmp_;
  std::string home_ = tmp_.Join("home");
  SyncOptions options_{.max_backoff = milliseconds(200), .no_app_socket = true};
  std::unique_ptr<fakeserver::Server> fake_;
  base::Cancel root_;
  std::shared_ptr<SyncService> parts_;
  std::mutex log_mu_;
  std::string log_;
};

TEST_F(SyncServiceTest, RetiredFilesAreGoneAfterTheStart) {
  for (const char* name : kRetiredFiles) tmp_.Write(std::string("home/") + name, "{}");
  Start();
  for (const char* name : kRetiredFiles) {
    struct stat st;
    EXPECT_NE(::lstat((home_ + "/" + name).c_str(), &st), 0) << name;
  }
}

TEST_F(SyncServiceTest, TheSmallOperationsAnswerAtOnce) {
  Start();
  EXPECT_EQ(Ask({.op = "features"}), (Value{{"ok", true}})) << "no identity is stored";
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Ask({.op = "reload"}), (Value{{"ok", true}}));
  const Value zero = {{"unsent", 0}, {"stuck", 0}, {"rejected", 0}};
  EXPECT_EQ(Ask({.op = "sync_status"}), (Value{{"ok", true},
                                               {"sync",
                                                {{"online", false},
                                                 {"streams", Value::array()},
                                                 {"queue", {{"agent", zero}, {"human", zero}}}}}}));
  EXPECT_EQ(Ask({.op = "enqueue"}),
            (Value{{"ok", false}, {"code", "bad_request"}, {"error", "enqueue is required"}}));
  EXPECT_EQ(Ask({.op = "mcp_call"}),
            (Value{{"ok", false}, {"code", "bad_request"}, {"error", "mcp is required"}}));
}

TEST_F(SyncServiceTest, FeaturesAreTheStoredIdentitys) {
  testutil::SeedPersonalSpace(home_);
  SignIn();
  fake_->Script("GET /v1/me", JSONAnswer(200, testutil::AgentMe({"memory", "tracker"})));
  Start();
  WaitOnline();
  const auto deadline = base::Clock::now() + seconds(60);
  Value answer;
  do {
    answer = Ask({.op = "features"});
  } while (answer.size() == 1 && base::Clock::now() < deadline);
  EXPECT_EQ(answer, (Value{{"ok", true}, {"features", {"memory", "tracker"}}}));
}

// Without a wait, without the agent signed in, or with the engine offline, the queued state is
// the answer at once.
TEST_F(SyncServiceTest, AnEnqueueThatCannotWaitAnswersPendingAtOnce) {
  struct Case {
    const char* name;
    bool signed_in;
    bool offline;
    int64_t wait_ms;
  } cases[] = {
      {"no wait", true, false, 0},
      {"a negative wait", true, false, -5},
      {"not signed in", false, false, 20000},
      {"offline", true, true, 20000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    home_ = tmp_.Join(c.name);
    SetUp();
    testutil::SeedPersonalSpace(home_);
    if (c.signed_in) SignIn();
    // The fake holds every batch, so only the queue's own state can be the answer.
    HoldBatches();
    if (c.offline) {
      fakeserver::Answer cut;
      cut.drop = true;
      fake_->Script("GET /v1/me", cut);
    }
    Start();
    if (c.signed_in && !c.offline) WaitOnline();
    const auto began = base::Clock::now();
    const Value answer = Ask(EnqueueNote("n", c.wait_ms));
    // A wait would last the 20 s limit (the fake holds the batch longer); the bound leaves room
    // for a loaded machine.
    EXPECT_LT(base::Clock::now() - began, seconds(10));
    EXPECT_EQ(answer["ok"], true) << answer;
    EXPECT_EQ(answer["mutation"]["state"], "pending") << answer;
    EXPECT_EQ(answer["mutation"]["principal"], "agent");
    EXPECT_EQ(answer["mutation"]["via"], "cli");
    parts_->Stop();
    parts_.reset();
    fake_.reset();
  }
}

TEST_F(SyncServiceTest, AnEnqueueWaitsAtMostItsCap) {
  options_.max_enqueue_wait = milliseconds(500);
  StartOnlineHoldingBatches();
  const auto began = base::Clock::now();
  const Value answer = Ask(EnqueueNote("held", 60000));
  const auto took = base::Clock::now() - began;
  EXPECT_GE(took, milliseconds(500));
  // Without the cap the wait would last the default 20 s; the bound leaves room for a loaded
  // machine.
  EXPECT_LT(took, seconds(15));
  EXPECT_EQ(answer["mutation"]["state"], "sending") << "the batch is still with the server";
}

TEST_F(SyncServiceTest, AWaitEndsSoonAfterTheServerGoesAway) {
  StartOnlineHoldingBatches();
  auto answer = std::async(std::launch::async, [&] { return Ask(EnqueueNote("gone", 20000)); });
  ASSERT_TRUE(fake_->WaitForRequests("/v1/sync/mutate", 1, seconds(60)));
  fake_->Stop();
  const auto stopped = base::Clock::now();
  // Without the server's going away noticed, the wait would last its 20 s.
  ASSERT_EQ(answer.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_LT(base::Clock::now() - stopped, seconds(5));
  const Value got = answer.get();
  EXPECT_EQ(got["ok"], true) << got;
  EXPECT_NE(got["mutation"]["state"], "applied") << got;
}

// The offline watch can end a wait before its first read; the writer's answer is still the state
// of the entry it was asked about, never an empty one taken as settled.
TEST_F(SyncServiceTest, AWaitEndedBeforeItsFirstReadAnswersTheEntrysState) {
  StartOnlineHoldingBatches();
  const Value queued = Ask(EnqueueNote("early", 0));
  const std::string cmid = queued["mutation"]["client_mutation_id"].get<std::string>();
  ASSERT_FALSE(cmid.empty()) << queued;
  const auth::Manager agent = auth::NewManager(home_);
  DaemonWriter writer(parts_->store(), parts_->engine(), agent);
  const base::Cancel ended;
  ended.Stop();
  const toolrun::Writer::Outcome got = writer.Wait(ended, cmid);
  EXPECT_TRUE(got.settled);
  EXPECT_EQ(got.state.client_mutation_id, cmid);
  EXPECT_EQ(got.state.id, queued["mutation"]["id"]);
  EXPECT_NE(got.state.state, "");
}

// An exception on one of a runner's threads is logged with the thread's name and ends that runner;
// the daemon's process and the rest of the sync service go on.
TEST_F(SyncServiceTest, AnExceptionOnARunnersThreadIsLoggedAndTheDaemonGoesOn) {
  options_.retry_backoff = [](int) -> milliseconds { throw std::runtime_error("backoff broke"); };
  testutil::SeedPersonalSpace(home_);
  SignIn();
  fake_->Script("POST /v1/sync/mutate",
                JSONAnswer(503, R"({"type":"about:blank","status":503,"code":"unavailable"})"));
  Start();
  WaitOnline();
  EXPECT_EQ(Ask(EnqueueNote("kept", 0))["ok"], true);
  const auto deadline = base::Clock::now() + seconds(60);
  while (!Logged("thread sync-send: backoff broke") && base::Clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_TRUE(Logged("thread sync-send: backoff broke"));
  EXPECT_EQ(Ask(Request{.op = "features"})["ok"], true);
  EXPECT_EQ(Unsent(), 1);
}

TEST_F(SyncServiceTest, ARefusedMutationQueuesNothing) {
  testutil::SeedPersonalSpace(home_);
  Start();
  Request request = EnqueueNote("x", 0);
  request.enqueue->via = "web";  // the agent may not write through the person's channel
  const Value answer = Ask(request);
  auto direct = parts_->store().outbox().Enqueue(base::Cancel(), {.principal = "agent",
                                                                  .org_id = "oP",
                                                                  .model = "memory_note",
                                                                  .op = "insert",
                                                                  .data = request.enqueue->data,
                                                                  .via = "web"});
  ASSERT_FALSE(direct);
  EXPECT_EQ(answer,
            (Value{{"ok", false}, {"code", "bad_request"}, {"error", direct.error().message}}));
  EXPECT_EQ(Unsent(), 0);
}

TEST_F(SyncServiceTest, AToolCallInAProtectedFolderIsRefusedWithoutRunning) {
  const std::string secret = tmp_.Join("secret");
  tmp_.Write("secret/work/.keep", "");
  tmp_.Write("home/config.toml", "protected_paths = [\"" + secret + "\"]\n");
  Start();
  const Value answer = Ask(
      {.op = "mcp_call",
       .mcp = MCPCall{
           .tool = "memory_search", .arguments = Value{{"query", "x"}}, .cwd = secret + "/work"}});
  ASSERT_EQ(answer["ok"], true) << answer;
  const Value& result = answer["mcp_result"];
  EXPECT_EQ(result["is_error"], true) << result;
  EXPECT_FALSE(result.contains("structured")) << result;
  auto text = base::json::Parse(result["text"].get<std::string>());
  ASSERT_TRUE(text) << result;
  EXPECT_EQ((*text)["error"]["code"], "folder_protected");
  EXPECT_EQ((*text)["error"]["status"], 403);
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Waits until the path is gone; false after 60 s.
bool WaitGone(const std::string& path) {
  return testsupport::Eventually([&] { return !Exists(path); }, seconds(60), milliseconds(10));
}

// A reset that took rows away cleans the attachment files nothing refers to; one that revoked
// the machine removes them all.
TEST_F(SyncServiceTest, ResetsCleanTheAttachmentFiles) {
  tmp_.Write("home/files/stray/inner/file", "bytes");
  tmp_.Write("home/files/plain.txt", "bytes");
  Start();
  WaitSubscribers(1);  // the account-rules watcher
  replica::Bus& bus = parts_->store().bus();
  bus.Publish({.type = std::string(replica::kEventReset), .reason = "revoked"});
  EXPECT_TRUE(WaitGone(home_ + "/files/stray"));
  EXPECT_TRUE(Exists(home_ + "/files/plain.txt")) << "a plain file stays";
  bus.Publish({.type = std::string(replica::kEventReset), .reason = "machine_revoked"});
  EXPECT_TRUE(WaitGone(home_ + "/files"));
}

// A revocation drops the uploads the revoked account staged, waiting or refused for good, and
// their staged files go with them, however young: nothing lists them any more. The uploads of
// another account stay (Store:: WipeMachine), and so do their staged files, also when the daemon
// wipes the attachment files of a revoked machine's copy; the rest of those go.
TEST_F(SyncServiceTest, ARevocationTakesTheStagedFilesOfTheUploadsItDrops) {
  const std::string downloaded =
      tmp_.Write("home/files/0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b/a.txt", "x");
  const std::string orphan = tmp_.Write("home/files/outbox/orphan", "x");
  Start();
  WaitSubscribers(1);  // the account-rules watcher
  replica::Store& store = parts_->store();
  auto sign_in_as = [&](const std::string& account) {
    ASSERT_TRUE(store.UpdateIdentity(base::Cancel(), [&](replica::Identity& id) {
      id.server = "https://a.example";
      id.account_id = account;
    }));
  };
  auto stage = [&](const std::string& bytes) {
    auto staged = attach::Stage(base::Cancel(), store, home_, bytes,
                                {.org_id = "oB",
                                 .issue_id = "i1",
                                 .name = "shot.png",
                                 .principal = std::string(replica::kAgent),
                                 .via = "mcp"});
    EXPECT_TRUE(staged) << staged.error().message;
    return staged.value_or(replica::Upload{});
  };
  ASSERT_NO_FATAL_FAILURE(sign_in_as("bob"));
  const replica::Upload bobs = stage("bob's bytes");
  ASSERT_NO_FATAL_FAILURE(sign_in_as("me"));
  const struct {
    const char* reason;
    bool copy;  // the copy is the revoked account's, and is wiped
  } cases[] = {{"revoked", false}, {"machine_revoked", true}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.reason);
    const replica::Upload mine = stage("my bytes");
    const replica::Upload refused = stage("my refused bytes");
    ASSERT_TRUE(store.uploads().Failed(base::Cancel(), refused.id, "HTTP 403", true));
    ASSERT_TRUE(store.WipeMachine(tc.reason, replica::kAgent, tc.copy));
    for (const replica::Upload& u : {mine, refused}) {
      EXPECT_FALSE(store.uploads().Get(base::Cancel(), u.id)) << u.id;
      EXPECT_TRUE(WaitGone(home_ + "/files/outbox/" + u.id)) << u.id;
    }
    EXPECT_EQ(tmp_.Read("home/files/outbox/" + bobs.id), "bob's bytes");
  }
  EXPECT_TRUE(WaitGone(downloaded));
  EXPECT_TRUE(WaitGone(orphan));
}

// The answer of GET /v1/me for the person of the agent's account "me", as the app signs in the
// person and with it the agent.
std::string PersonMe() {
  return nlohmann::json{
      {"actor", {{"type", "user"}, {"id", "hu1"}, {"name", "Ann"}}},
      {"org_id", "oP"},
      {"account_id", "me"},
      {"login", "ann"},
      {"orgs",
       {{{"id", "oP"}, {"slug", "me"}, {"name", "Me"}, {"kind", "personal"}, {"role", "owner"}}}}}
      .dump();
}

// The person and the agent signed in to the account "me" each stage an attachment while its
// server takes none; the agent signs in to another account at the same server, and back. Neither
// upload is dropped when the organisations of "me" leave the copy: the person's goes under the
// person's sign-in, which is still "me", while the agent is the other account's; the agent's waits
// for the agent's sign-in to "me" again. Each arrives once, and no upload goes under the other
// account's sign-in.
TEST_F(SyncServiceTest, StagedUploadsGoOnceUnderTheAccountTheyWereMadeForAcrossASignInToAnother) {
  options_.upload_every = milliseconds(50);
  testutil::SeedPersonalSpace(home_);
  const serverapi::TestSignIn agent = serverapi::SignInForTest(*fake_, home_);
  const serverapi::TestSignIn person =
      serverapi::SignInForTest(*fake_, home_, true, 3600, {.subject = "person-1"});
  fake_->ScriptFor("GET /v1/me", "person-1", JSONAnswer(200, PersonMe()));
  fake_->ScriptFor("GET /v1/me", "acct-2", JSONAnswer(200, testutil::YourOwnMe()));
  fake_->Script("POST /v1/attachments", JSONAnswer(503, R"({"code":"unavailable"})"));
  Start();
  replica::Store& store = parts_->store();
  ASSERT_TRUE(testsupport::Eventually([&] {
    const replica::Identity id = store.Identity(base::Cancel());
    return !id.Account(replica::kAgent).empty() && !id.Account(replica::kHuman).empty();
  }));
  auto stage = [&](const std::string& bytes, replica::Principal who, std::string via) {
    auto staged = attach::Stage(base::Cancel(), store, home_, bytes,
                                {.org_id = "oP",
                                 .issue_id = "i1",
                                 .name = bytes + ".txt",
                                 .principal = std::move(who),
                                 .via = std::move(via)});
    EXPECT_TRUE(staged) << staged.error().message;
    return staged ? staged->id : "";
  };
  const std::string agents = stage("agent's", std::string(replica::kAgent), "mcp");
  const std::string persons = stage("person's", std::string(replica::kHuman), "web");
  // Both went to the server that took none, and wait.
  auto posts_of = [&](const std::string& id) {
    std::vector<std::string> tokens;
    for (const fakeserver::LoggedRequest& post : fake_->RequestsTo("/v1/attachments")) {
      if (post.Query().Get("id") == id) tokens.push_back(post.headers.Get("Authorization"));
    }
    return tokens;
  };
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return !posts_of(agents).empty() && !posts_of(persons).empty(); }));

  const serverapi::TestSignIn other =
      serverapi::SignInForTest(*fake_, home_, false, 3600, {.subject = "acct-2"});
  parts_->engine().Reload();
  ASSERT_TRUE(testsupport::Eventually([&] {
    auto orgs = store.Orgs(base::Cancel());
    return orgs && orgs->size() == 1 && (*orgs)[0].id == "oQ";
  }));
  fake_->Unscript("POST /v1/attachments");
  ASSERT_TRUE(testsupport::Eventually([&] {
    return fake_->store().GetAttachment(persons).has_value();
  })) << "the person's upload was not sent";
  auto record = store.uploads().Get(base::Cancel(), agents);
  ASSERT_TRUE(record) << "the agent's upload is kept for its account";
  EXPECT_EQ(record->state, replica::kUploadPending);

  const serverapi::TestSignIn again = serverapi::SignInForTest(*fake_, home_);
  parts_->engine().Reload();
  ASSERT_TRUE(testsupport::Eventually([&] {
    return fake_->store().GetAttachment(agents).has_value();
  })) << "the agent's upload was not sent";
  EXPECT_EQ(fake_->store().GetAttachment(agents)->data, "agent's");
  EXPECT_EQ(fake_->store().GetAttachment(persons)->data, "person's");

  // The agent's was posted under its first sign-in while the server took none, and once under
  // its sign-in again; the person's only ever under the person's.
  const std::string bearer = "Bearer ";
  for (const fakeserver::LoggedRequest& post : fake_->RequestsTo("/v1/attachments")) {
    EXPECT_NE(post.headers.Get("Authorization"), bearer + other.tokens.access_token)
        << "an upload went under the other account's sign-in";
  }
  const std::vector<std::string> agent_posts = posts_of(agents);
  EXPECT_EQ(agent_posts.back(), bearer + again.tokens.access_token);
  EXPECT_EQ(std::count(agent_posts.begin(), agent_posts.end(), agent_posts.back()), 1);
  for (const std::string& token : agent_posts) {
    EXPECT_TRUE(token == bearer + agent.tokens.access_token || token == agent_posts.back());
  }
  for (const std::string& token : posts_of(persons)) {
    EXPECT_EQ(token, bearer + person.tokens.access_token);
  }
  EXPECT_FALSE(store.uploads().Get(base::Cancel(), persons));
  EXPECT_FALSE(store.uploads().Get(base::Cancel(), agents));
}

// While the server takes no writes, the agent adds an attachment and a comment to an issue that
// then goes: another device deletes it on the server, or the agent's stuck create of it is
// discarded. Neither the deletion nor the copy's lack of the issue drops the upload: once the
// server takes writes again it answers both, and the attachment is shown failed with the reason
// the comment beside it is rejected with, counted and logged; its staged file goes, as the server
// said its issue is gone.
TEST_F(SyncServiceTest, AnAttachmentOfAGoneIssueIsShownFailedAsTheCommentBesideIt) {
  struct Case {
    const char* name;
    bool created_here;  // the issue is the agent's own create, discarded; else a server row
  } cases[] = {{"the issue deleted on the server", false},
               {"the issue's stuck create discarded", true}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    testsupport::TempDir tmp;
    home_ = tmp.Join("home");
    fake_ = fakeserver::StartForTest();
    ASSERT_TRUE(fake_);
    fake_->Script("GET /v1/me", JSONAnswer(200, testutil::AgentMe({"memory"})));
    fake_->sync().RequireNamedRows(true);
    fake_->sync().AddChange("oP", {.group = "org:oP",
                                   .op = "insert",
                                   .model = "project",
                                   .id = "pP",
                                   .row = R"({"id":"pP","key":"KAV","name":"Kavro"})"});
    if (!tc.created_here) {
      fake_->sync().AddChange("oP", {.group = "org:oP",
                                     .op = "insert",
                                     .model = "issue",
                                     .id = "iG",
                                     .row = R"({"id":"iG","project_id":"pP","title":"Gone"})"});
    }
    options_.upload_every = milliseconds(50);
    options_.poll_interval = milliseconds(50);
    serverapi::SignInForTest(*fake_, home_);
    const fakeserver::Answer down = JSONAnswer(503, R"({"code":"unavailable"})");
    fake_->Script("POST /v1/sync/mutate", down);
    fake_->Script("POST /v1/attachments", down);
    Start();
    replica::Store& store = parts_->store();
    ASSERT_TRUE(testsupport::Eventually(
        [&] { return store.Row(base::Cancel(), "project", "pP").has_value(); }));
    std::string issue = "iG", create;
    if (tc.created_here) {
      auto made = store.outbox().Enqueue(base::Cancel(),
                                         {.principal = "agent",
                                          .org_id = "oP",
                                          .model = "issue",
                                          .op = "insert",
                                          .data = Value{{"project_id", "pP"}, {"title", "Gone"}},
                                          .via = "mcp"});
      ASSERT_TRUE(made) << made.error().message;
      issue = made->id;
      create = made->client_mutation_id;
    }
    ASSERT_TRUE(testsupport::Eventually(
        [&] { return store.Row(base::Cancel(), "issue", issue).has_value(); }));
    auto comment = store.outbox().Enqueue(
        base::Cancel(), {.principal = "agent",
                         .org_id = "oP",
                         .model = "comment",
                         .op = "insert",
                         .data = Value{{"issue_id", issue}, {"body", "Beside it"}},
                         .via = "mcp"});
    ASSERT_TRUE(comment) << comment.error().message;
    auto staged = attach::Stage(base::Cancel(), store, home_, "bytes",
                                {.org_id = "oP",
                                 .issue_id = issue,
                                 .name = "shot.txt",
                                 .principal = std::string(replica::kAgent),
                                 .via = "mcp"});
    ASSERT_TRUE(staged) << staged.error().message;

    if (tc.created_here) {
      ASSERT_TRUE(testsupport::Eventually([&] {
        auto st = store.outbox().StateOf(base::Cancel(), create);
        return st && st->state != replica::kStateSending;
      }));
      ASSERT_TRUE(store.outbox().Discard(base::Cancel(), create));
    } else {
      fake_->sync().AddChange("oP",
                              {.group = "org:oP", .op = "delete", .model = "issue", .id = "iG"});
    }
    ASSERT_TRUE(testsupport::Eventually(
        [&] { return !store.Row(base::Cancel(), "issue", issue).has_value(); }));
    fake_->Unscript("POST /v1/sync/mutate");
    fake_->Unscript("POST /v1/attachments");
    parts_->engine().SyncNow();

    ASSERT_TRUE(testsupport::Eventually([&] {
      auto st = store.outbox().StateOf(base::Cancel(), comment->client_mutation_id);
      return st && st->state == replica::kStateRejected;
    })) << log_;
    ASSERT_TRUE(testsupport::Eventually([&] {
      auto u = store.uploads().Get(base::Cancel(), staged->id);
      return !u || u->state == replica::kUploadFailed;
    })) << log_;
    auto u = store.uploads().Get(base::Cancel(), staged->id);
    ASSERT_TRUE(u) << "the attachment vanished: " << log_;
    EXPECT_NE(u->error.find("issue_not_found"), std::string::npos) << u->error;
    EXPECT_EQ(store.uploads().FailedByPrincipal(base::Cancel())->at("agent"), 1);
    EXPECT_TRUE(WaitGone(home_ + "/files/outbox/" + staged->id));
    EXPECT_TRUE(testsupport::Eventually([&] {
      return Logged("attachment " + staged->id + ": refused for good: HTTP 404 issue_not_found");
    })) << log_;
    EXPECT_EQ(store.uploads().List(base::Cancel(), issue, replica::kUploadFailed)->size(), 1u);
    parts_->Stop();
    parts_.reset();
    std::lock_guard lock(log_mu_);
    log_.clear();
  }
}

// The status events published within `window`, oldest first.
std::vector<Value> StatusEvents(const replica::Subscription& sub, base::Clock::duration window) {
  std::vector<Value> got;
  const base::Cancel until = base::Cancel().WithTimeout(window);
  while (std::optional<replica::Event> event = sub.ch->Recv(until)) {
    if (event->type == replica::kEventStatus && event->status) got.push_back(*event->status);
  }
  return got;
}

TEST_F(SyncServiceTest, TenStatusChangesGiveOneEventAtOnceAndAtMostOneMore) {
  Start();
  replica::Bus& bus = parts_->store().bus();
  const replica::Subscription sub = bus.Subscribe(0);
  for (int i = 0; i < 10; ++i) parts_->OnStatus();
  const std::vector<Value> burst = StatusEvents(sub, seconds(2));
  ASSERT_GE(burst.size(), 1u);
  EXPECT_LE(burst.size(), 2u);
  EXPECT_EQ(burst[0]["daemon"]["pid"], static_cast<int64_t>(::getpid())) << burst[0];
  // A change after the pause is not lost, however late it arrives, and gives one event.
  parts_->OnStatus();
  std::optional<replica::Event> next;
  do {
    next = sub.ch->Recv(base::Cancel().WithTimeout(seconds(60)));
  } while (next && next->type != replica::kEventStatus);
  EXPECT_TRUE(next) << "the change after the pause was lost";
  EXPECT_EQ(StatusEvents(sub, seconds(1)).size(), 0u);
  bus.Unsubscribe(sub.ch);
}

// The engine's own changes reach the bus: here the server going away.
TEST_F(SyncServiceTest, TheEnginesStatusChangesArePublished) {
  options_.orgs_interval = milliseconds(200);
  testutil::SeedPersonalSpace(home_);
  SignIn();
  Start();
  WaitOnline();
  replica::Bus& bus = parts_->store().bus();
  const replica::Subscription sub = bus.Subscribe(0);
  fake_->Stop();
  const auto deadline = base::Clock::now() + seconds(60);
  bool offline = false;
  while (!offline && base::Clock::now() < deadline) {
    for (const Value& status : StatusEvents(sub, milliseconds(500))) {
      offline = offline || status["online"] == false;
    }
  }
  EXPECT_TRUE(offline) << "no status event told that the engine is offline";
  bus.Unsubscribe(sub.ch);
}

TEST_F(SyncServiceTest, EveryIdentityRefreshOfTheAgentFetchesTheAccountsProtectedFolders) {
  options_.orgs_interval = milliseconds(100);
  fake_->account().SetSettings(
      R"({"id":"s1","account_id":"me","version":3,"protected":[{"path":"/secret"}]})");
  testutil::SeedPersonalSpace(home_);
  SignIn();
  Start();
  ASSERT_TRUE(fake_->WaitForRequests("/v1/me/settings", 3, seconds(60)));
  auto file = protected_::ReadAccountFile(home_);
  ASSERT_TRUE(file && *file) << "no account-protected.json";
  ASSERT_EQ((*file)->rules.size(), 1u);
  EXPECT_EQ((*file)->rules[0].path, "/secret");

  fake_->Script("GET /v1/me/settings", JSONAnswer(500, R"({"code":"broken","status":500})"));
  const auto deadline = base::Clock::now() + seconds(60);
  while (!Logged("account protected folders: ") && base::Clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_TRUE(Logged("account protected folders: ")) << log_;
}

TEST_F(SyncServiceTest, ThePersonsIdentityRefreshesFetchNoAccountSettings) {
  options_.orgs_interval = milliseconds(100);
  fake_->account().SetSettings(R"({"id":"s1","account_id":"me","version":3,"protected":[]})");
  serverapi::SignInForTest(*fake_, home_, /*human=*/true);
  Start();
  WaitOnline();  // the person's identity was refreshed
  ASSERT_TRUE(fake_->WaitForRequests("/v1/me", 4, seconds(60)));
  EXPECT_TRUE(fake_->RequestsTo("/v1/me/settings").empty());
}

TEST_F(SyncServiceTest, SyncStatusListsTheStreams) {
  testutil::SeedPersonalSpace(home_);
  SignIn();
  Start();
  const auto deadline = base::Clock::now() + seconds(60);
  Value stream;
  while (base::Clock::now() < deadline) {
    const Value streams = Ask({.op = "sync_status"})["sync"]["streams"];
    if (!streams.empty() && streams[0]["last_error"].is_object()) {
      stream = streams[0];
      break;
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  ASSERT_TRUE(stream.is_object()) << "no stream reported the refused pull";
  EXPECT_EQ(stream["principal"], "agent");
  EXPECT_EQ(stream["org_id"], "oP");
  EXPECT_EQ(stream["last_error"]["code"], "unavailable") << "the fake's answer, as raw JSON";
  for (const char* member : {"state", "transport", "last_sync_at"}) {
    EXPECT_TRUE(stream[member].is_string()) << member << ": " << stream;
  }
}

constexpr char kThreadlessServiceChild[] = "KAVRO_SYNC_SERVICE_TEST_CHILD";

// The problem hints of the entries of "sync_status" that show a thread that cannot be made.
std::vector<std::string> ThreadProblemHints(const Value& status) {
  std::vector<std::string> hints;
  for (const Value& stream : status["sync"]["streams"]) {
    const Value& problem = stream["last_error"];
    if (problem.is_object() && problem.value("code", "") == "no_thread") {
      hints.push_back(stream.value("principal", "?") + ": " + problem.value("hint", ""));
    }
  }
  return hints;
}

// A system out of threads when the service starts does not stop the daemon: "sync_status" shows
// each thread that could not be made, and once threads can be made each starts as the daemon's
// serving thread asks again, and the sync comes online. Checked in a child under another user,
// which the thread limit binds (it never binds root).
TEST_F(SyncServiceTest, ThreadsThatCannotBeMadeAtTheStartAreShownAndStartedOnceTheyCanBe) {
  if (testsupport::RanAsNobody(kThreadlessServiceChild)) return;
  testutil::SeedPersonalSpace(home_);
  SignIn();
  options_.no_app_socket = false;
  {
    const testsupport::NoNewThreads limit;
    ASSERT_TRUE(limit.ok());
    Start();
    const std::string unavailable = ": resource temporarily unavailable";
    EXPECT_EQ(
        ThreadProblemHints(Ask({.op = "sync_status"})),
        (std::vector<std::string>{
            ": start thread uploader" + unavailable, ": start thread account-rules" + unavailable,
            ": start thread engine" + unavailable, ": start thread status" + unavailable,
            ": start thread queue-watch" + unavailable,
            ": app API: start thread http-hangups" + unavailable}));
    EXPECT_TRUE(parts_->StartThreads()) << "a next try is due";
  }
  StartThreadsUntilAllRun();
  WaitOnline();
  EXPECT_EQ(ThreadProblemHints(Ask({.op = "sync_status"})), std::vector<std::string>{});
  EXPECT_TRUE(Logged("thread engine started after")) << log_;
}

// The app API, whose start needs threads of its own (its server's hang-up watch and accepting
// thread, and the thread that serves it), is started again after the back-off when one of them
// cannot be made, as the service's other threads are: meanwhile app.sock is not there and
// "sync_status" says why the app cannot connect; once threads can be made the app is answered,
// without a restart.
TEST_F(SyncServiceTest, AnAppAPIThatCouldNotStartIsServedOnceItsThreadsCanBeMade) {
  options_.no_app_socket = false;
  for (const std::string thread : {"http-hangups", "http-accept", "app-api"}) {
    SCOPED_TRACE(thread);
    home_ = tmp_.Join("home-" + thread);
    const std::string socket = localapi::SocketPath(home_);
    testsupport::RefusingStarter starter(thread);
    options_.start_thread = starter.AsStarter();
    Start();
    const std::string why =
        "app API: start thread " + thread + ": resource temporarily unavailable";
    const Value refused = Ask({.op = "sync_status"})["sync"]["app_error"];
    ASSERT_TRUE(refused.is_object()) << refused;
    EXPECT_EQ(refused["code"], "no_thread");
    EXPECT_EQ(refused["hint"], why);
    EXPECT_NE(::access(socket.c_str(), F_OK), 0) << "a socket nobody answers";
    EXPECT_TRUE(Logged(why + " (tried again after a back-off)")) << log_;

    starter.refusing = false;
    StartThreadsUntilAllRun();
    auto conn = testsupport::HTTPConn::DialUnix(socket);
    ASSERT_TRUE(conn) << conn.error().message;
    ASSERT_TRUE(conn->Send(testsupport::HTTPRequestText("POST", "/v1/pair", {}, "")));
    auto paired = conn->Read();
    ASSERT_TRUE(paired) << paired.error().message;
    EXPECT_EQ(paired->status, 200) << paired->body;
    EXPECT_FALSE(Ask({.op = "sync_status"})["sync"].contains("app_error"));
    parts_->Stop();  // before the starter goes
    parts_.reset();
  }
}

TEST_F(SyncServiceTest, AStagedAttachmentIsUploaded) {
  options_.upload_every = milliseconds(100);
  testutil::SeedPersonalSpace(home_);
  SignIn();
  Start();
  auto staged = attach::Stage(base::Cancel(), parts_->store(), home_, "image bytes",
                              {.org_id = "oP",
                               .issue_id = "i1",
                               .name = "shot.png",
                               .principal = std::string(replica::kAgent),
                               .via = "mcp"});
  ASSERT_TRUE(staged) << staged.error().message;
  const auto deadline = base::Clock::now() + seconds(60);
  std::optional<fakeserver::Attachment> got;
  while (!(got = fake_->store().GetAttachment(staged->id)) && base::Clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  ASSERT_TRUE(got) << "the upload did not arrive";
  EXPECT_EQ(got->data, "image bytes");
  EXPECT_EQ(got->org, "oP");
  EXPECT_EQ(got->name, "shot.png");
}

// A daemon at rest makes no passes over the staged uploads: one staged by another process of the
// home folder still goes at once, without waiting for the next pass.
TEST_F(SyncServiceTest, AnAttachmentStagedByAnotherProcessGoesWithoutAPass) {
  options_.upload_every = std::chrono::hours(1);
  testutil::SeedPersonalSpace(home_);
  SignIn();
  Start();
  auto other = replica::Open(home::CachePath(home_));
  ASSERT_TRUE(other) << other.error().message;
  // The pass made at the start may find the first; the second goes only on word of its staging.
  for (const char* name : {"first.png", "second.png"}) {
    auto staged = attach::Stage(base::Cancel(), **other, home_, name,
                                {.org_id = "oP",
                                 .issue_id = "i1",
                                 .name = name,
                                 .principal = std::string(replica::kAgent),
                                 .via = "mcp"});
    ASSERT_TRUE(staged) << staged.error().message;
    const auto deadline = base::Clock::now() + seconds(60);
    std::optional<fakeserver::Attachment> got;
    while (!(got = fake_->store().GetAttachment(staged->id)) && base::Clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(20));
    }
    ASSERT_TRUE(got) << name << " was not uploaded";
    EXPECT_EQ(got->data, name);
  }
}

}  // namespace
}  // namespace kavro::daemon::internal
