// The sync parts in this process, on a temporary home folder and the fake server.
#include "daemon/internal/sync.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "daemon/daemon.h"
#include "daemon/sync_testutil.h"
#include "fakeserver/fakeserver_testutil.h"
#include "replica/bus.h"
#include "replica/outbox.h"
#include "syncer/syncer_testutil.h"
#include "testsupport/tempdir.h"

namespace kavro::daemon::internal {
namespace {

using base::json::Value;
using fakeserver::JSONAnswer;
using std::chrono::milliseconds;
using std::chrono::seconds;

class SyncPartsTest : public ::testing::Test {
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

  void SignIn() { syncer::SignInForTest(*fake_, home_); }

  void Start() {
    auto parts = SyncParts::Start(
        root_, {.home = home_,
                .logger = std::make_shared<Logger>([this](std::string_view text) {
                  std::lock_guard lock(log_mu_);
                  log_ += text;
                }),
                .user_home = tmp_.path(),
                .options = {.max_backoff = milliseconds(200), .no_app_socket = true}});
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

  testsupport::TempDir tmp_;
  std::string home_ = tmp_.Join("home");
  std::unique_ptr<fakeserver::Server> fake_;
  base::Cancel root_;
  std::shared_ptr<SyncParts> parts_;
  std::mutex log_mu_;
  std::string log_;
};

TEST_F(SyncPartsTest, RetiredFilesAreGoneAfterTheStart) {
  for (const char* name : kRetiredFiles) tmp_.Write(std::string("home/") + name, "{}");
  Start();
  for (const char* name : kRetiredFiles) {
    struct stat st;
    EXPECT_NE(::lstat((home_ + "/" + name).c_str(), &st), 0) << name;
  }
}

TEST_F(SyncPartsTest, TheSmallOperationsAnswerAtOnce) {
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

TEST_F(SyncPartsTest, FeaturesAreTheStoredIdentitys) {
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
TEST_F(SyncPartsTest, AnEnqueueThatCannotWaitAnswersPendingAtOnce) {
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
    EXPECT_LT(base::Clock::now() - began, seconds(3));
    EXPECT_EQ(answer["ok"], true) << answer;
    EXPECT_EQ(answer["mutation"]["state"], "pending") << answer;
    EXPECT_EQ(answer["mutation"]["principal"], "agent");
    EXPECT_EQ(answer["mutation"]["via"], "cli");
    parts_->Stop();
    parts_.reset();
    fake_.reset();
  }
}

TEST_F(SyncPartsTest, AnEnqueueWaitsAtMostTwentySeconds) {
  StartOnlineHoldingBatches();
  const auto began = base::Clock::now();
  const Value answer = Ask(EnqueueNote("held", 60000));
  const auto took = base::Clock::now() - began;
  EXPECT_GE(took, seconds(19));
  EXPECT_LT(took, seconds(28));
  EXPECT_EQ(answer["mutation"]["state"], "sending") << "the batch is still with the server";
}

TEST_F(SyncPartsTest, AWaitEndsSoonAfterTheServerGoesAway) {
  StartOnlineHoldingBatches();
  auto answer = std::async(std::launch::async, [&] { return Ask(EnqueueNote("gone", 20000)); });
  ASSERT_TRUE(fake_->WaitForRequests("/v1/sync/mutate", 1, seconds(60)));
  fake_->Stop();
  const auto stopped = base::Clock::now();
  ASSERT_EQ(answer.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_LT(base::Clock::now() - stopped, milliseconds(1000));
  const Value got = answer.get();
  EXPECT_EQ(got["ok"], true) << got;
  EXPECT_NE(got["mutation"]["state"], "applied") << got;
}

TEST_F(SyncPartsTest, ARefusedMutationQueuesNothing) {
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

TEST_F(SyncPartsTest, AToolCallInAProtectedFolderIsRefusedWithoutRunning) {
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
  const auto deadline = base::Clock::now() + seconds(60);
  while (Exists(path)) {
    if (base::Clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return true;
}

// A reset that took rows away cleans the attachment files nothing refers to; one that revoked
// the machine removes them all.
TEST_F(SyncPartsTest, ResetsCleanTheAttachmentFiles) {
  tmp_.Write("home/files/stray/inner/file", "bytes");
  tmp_.Write("home/files/plain.txt", "bytes");
  Start();
  replica::Bus& bus = parts_->store().bus();
  bus.Publish({.type = std::string(replica::kEventReset), .reason = "revoked"});
  EXPECT_TRUE(WaitGone(home_ + "/files/stray"));
  EXPECT_TRUE(Exists(home_ + "/files/plain.txt")) << "a plain file stays";
  bus.Publish({.type = std::string(replica::kEventReset), .reason = "machine_revoked"});
  EXPECT_TRUE(WaitGone(home_ + "/files"));
}

}  // namespace
}  // namespace kavro::daemon::internal
