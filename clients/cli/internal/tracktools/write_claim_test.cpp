/*
 * Runs project_main_session_claim against a scripted writer and a fake server, covering its two
 * routes. Online, the claim is posted to the server, and the work session id it returns is used.
 * If that leaves no id, a "main" work session is queued through the writer instead, while a
 * refusal by the server ends the call. Either successful route then links the session to the work
 * session in the store, so the tests compare requests, queued mutations and links together.
 */
#include <gtest/gtest.h>

#include "replica/worklinks.h"
#include "tracktools/write_testutil.h"
#include "trackview/folders.h"

namespace kavro::tracktools {
namespace {

using Value = nlohmann::json;
using toolrun::testutil::FakeServerAPI;

constexpr const char* kClaimPath = "/v1/projects/pK/main-session";

// A scripted writer that, like the daemon's, can be asked to sync.
class SyncingWriter : public testsupport::ScriptedWriter, public SyncRequester {
 public:
  using ScriptedWriter::ScriptedWriter;
  // ClaimOnServer finds this by a dynamic_cast of `env.writer` to SyncRequester; a writer without
  // that base is never asked to sync.
  void SyncNow() override { ++syncs; }
  int syncs = 0;
};

// KAV of acme, whose main session is Bob's; RO, where ann is a viewer. This machine is "m1".
class ClaimTest : public testutil::TrackerWriteTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TrackerWriteTest::SetUp());
    PutProject("pK", "KAV",
               R"(,"main_session":{"person":{"login":"bob","name":"Bob"},)"
               R"("claimed_at":"2026-02-01T00:00:00Z","last_seen_at":"2026-02-02T00:00:00Z"})");
    PutProject("pR", "RO");
    PutOf("project_member", "pR", R"("id":"mR","role":"viewer","person":{"account_id":"me"})");
    ASSERT_TRUE(store_->UpdateIdentity(c_, [](replica::Identity& id) { id.machine_id = "m1"; }));
    syncing_ = std::make_unique<SyncingWriter>(*store_);
    // The environment holds a plain pointer, so `syncing_` has to own the writer for the whole
    // test.
    env_.writer = syncing_.get();
    server_ = std::make_shared<FakeServerAPI>();
    env_.api_client = [this] { return server_; };
    env_.session = "s1";
    env_.client = "codex";
  }

  std::vector<replica::WorkLink> Links() {
    auto links = store_->work_links().SessionLinks(c_, "s1");
    EXPECT_TRUE(links);
    return links ? *links : std::vector<replica::WorkLink>{};
  }

  std::unique_ptr<SyncingWriter> syncing_;
  std::shared_ptr<FakeServerAPI> server_;
};

TEST_F(ClaimTest, OnlineTheServerClaimsAndNothingIsQueued) {
  syncing_->SetOnline(true);
  server_->answers[kClaimPath] = Value{{"main_session", {{"work_session_id", "ws9"}}}};
  const Value answer = AnswerOf(Run("project_main_session_claim", R"({"project":"KAV"})"));
  EXPECT_EQ(answer["state_note"], "project-state");
  EXPECT_EQ(answer["project"]["key"], "KAV");
  EXPECT_EQ(answer["previous"], Value::parse(R"({"person":{"login":"bob","name":"Bob"},
    "claimed_at":"2026-02-01T00:00:00Z","last_seen_at":"2026-02-02T00:00:00Z"})"));
  // The path carries the project's id, not the key that was passed, and the request names the
  // organisation that owns the project.
  EXPECT_EQ(server_->requests,
            std::vector<std::string>{"POST /v1/projects/pK/main-session {\"client\":\"codex\"} "
                                     "org=oA"});
  EXPECT_TRUE(syncing_->Mutations().empty());
  // A sync is requested only when the server named a work session; here that happens once.
  EXPECT_EQ(syncing_->syncs, 1);
  const std::vector<replica::WorkLink> links = Links();
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].ws_id, "ws9");
  EXPECT_EQ(links[0].role, "main");
  EXPECT_EQ(links[0].project_id, "pK");
  EXPECT_EQ(links[0].state, "working");
  EXPECT_FALSE(links[0].seen_sent_at.empty());
}

// Each case leaves the work session id empty in a different way: no request is made, the request
// finds the server offline, or the answer lacks the id. All three must end in the same queued
// insert.
TEST_F(ClaimTest, WithoutAWorkSessionFromTheServerOneIsQueued) {
  struct Case {
    std::string name;
    bool online;
    std::optional<Value> answer;  // none: the server cannot be reached
  } cases[] = {
      {"offline", false, Value{{"main_session", {{"work_session_id", "ws9"}}}}},
      {"unreachable", true, std::nullopt},
      {"no id in the answer", true, Value{{"main_session", Value::object()}}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    syncing_->SetOnline(tc.online);
    // Clears the previous case's answer; otherwise "unreachable" would still find the one set for
    // "offline".
    server_->answers.erase(kClaimPath);
    if (tc.answer) server_->answers[kClaimPath] = *tc.answer;
    // The writer keeps its mutations across cases, so each case is measured against the count
    // before it.
    const size_t before = syncing_->Mutations().size();
    const Value answer = AnswerOf(Run("project_main_session_claim", R"({"project":"KAV"})"));
    EXPECT_EQ(answer["state_note"], "project-state");
    const std::vector<replica::NewMutation> m = syncing_->Mutations();
    ASSERT_EQ(m.size(), before + 1);
    EXPECT_EQ(m.back().model, "work_session");
    EXPECT_EQ(m.back().op, "insert");
    EXPECT_EQ(Plain(*m.back().data), Value::parse(R"({"project_id":"pK","role":"main",
      "client":"codex","machine_id":"m1"})"));
    EXPECT_EQ(syncing_->syncs, 0);
  }
  // Every claim links this session to its work session.
  EXPECT_EQ(Links().size(), 3u);
}

TEST_F(ClaimTest, TheClientFallsBackToOtherAndNoSessionLinksNothing) {
  env_.client.clear();
  env_.session.clear();
  // With only `claimed_at` stored, the previous session is still reported: the missing person
  // becomes null and the missing time an empty string.
  PutProject("pN", "NOMAIN", R"(,"main_session":{"claimed_at":"x"})");
  const Value answer = AnswerOf(Run("project_main_session_claim", R"({"project":"NOMAIN"})"));
  EXPECT_EQ(answer["previous"],
            Value::parse(R"({"person":null,"claimed_at":"x","last_seen_at":""})"));
  EXPECT_EQ(Plain(*syncing_->Mutations().back().data)["client"], "other");
  EXPECT_TRUE(Links().empty());
}

TEST_F(ClaimTest, ServerRefusals) {
  syncing_->SetOnline(true);
  // The server's 404 is turned into the tool's own problem, which repeats the project as the
  // caller wrote it, "KAV", rather than its id.
  server_->answers[kClaimPath] = tl::unexpected(ServerFailure{
      .status = 404, .message = "HTTP 404 project_not_found", .code = "project_not_found"});
  EXPECT_EQ(ProblemOf(Run("project_main_session_claim", R"({"project":"KAV"})")),
            Value::parse(R"({"type":"about:blank","title":"Project not found","status":404,
              "code":"project_not_found","project":"KAV",
              "hint":"Check the key with project_list and pass it as `project`."})"));
  // The project of the session folder: the hint of a folder.
  const std::string folder = dir_.Join("work");
  // With no `project` argument, the remembered folder supplies the project. The reference is then
  // empty, which changes the hint.
  ASSERT_TRUE(trackview::RememberFolder(c_, *store_, folder, "pK"));
  env_.cwd = folder;
  EXPECT_EQ(ProblemOf(Run("project_main_session_claim", "{}"))["hint"],
            "This folder is not in Kavro: create nothing unless the person asked; ask them "
            "which project to use, then pass it as `project`.");
  // Being unreachable leads to the queue, but an error answer does not: the 500 is reported as a
  // 502, with the server's message in `detail`.
  server_->answers[kClaimPath] =
      tl::unexpected(ServerFailure{.status = 500, .message = "HTTP 500"});
  EXPECT_EQ(ProblemOf(Run("project_main_session_claim", R"({"project":"KAV"})")),
            Value::parse(R"({"type":"about:blank","title":"Server error","status":502,
              "code":"internal_error","hint":"Retry in a moment.","detail":"HTTP 500"})"));
  // The refused claims returned before the steps that queue a work session and link it.
  EXPECT_TRUE(syncing_->Mutations().empty());
  EXPECT_TRUE(Links().empty());

  // A viewer is refused before any request.
  const size_t sent = server_->requests.size();
  // The role is checked while the write is opened, ahead of the claim, so the request count must
  // not move.
  EXPECT_EQ(ProblemOf(Run("project_main_session_claim", R"({"project":"RO"})"))["code"],
            "project_access_denied");
  EXPECT_EQ(server_->requests.size(), sent);
}

}  // namespace
}  // namespace kavro::tracktools
