// The tracker write tools through the built program: `kavro daemon run` with its agent signed in
// at the fake server, which numbers new issues and takes main-session claims.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "base/json.h"
#include "base/process.h"
#include "daemon/daemon.h"
#include "daemon/daemon_process_testutil.h"
#include "daemon/daemon_testutil.h"
#include "daemon/sync_testutil.h"
#include "daemonclient/daemonclient.h"
#include "fakeserver/fakeserver_testutil.h"
#include "home/home.h"
#include "protected/protected.h"
#include "serverapi/serverapi_testutil.h"
#include "testsupport/program.h"
#include "testsupport/tempdir.h"

namespace kavro::daemon {
namespace {

using daemonclient::Call;
using daemonclient::MCPCall;
using daemonclient::Request;

using Json = nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A daemon child whose agent may write the tracker of its personal organisation oP, where the
// fake server holds the project KAV.
class TrackerDaemonTest : public testutil::DaemonProcessTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DaemonProcessTest::SetUp());
    Json me = Json::parse(testutil::AgentMe({"memory", "tracker"}));
    me["scopes"] = {"memory:read", "memory:write", "issues:read", "issues:write"};
    fake_->Script("GET /v1/me", fakeserver::JSONAnswer(200, me.dump()));
    fake_->sync().AddChange("oP", {.group = "project:pK",
                                   .op = "insert",
                                   .model = "project",
                                   .id = "pK",
                                   .row = R"({"id":"pK","key":"KAV","slug":"kav","name":"Kav"})"});
    ASSERT_TRUE(home::Ensure(home_));
    serverapi::SignInForTest(*fake_, home_);
    ASSERT_TRUE(protected_::WriteAccountFile(
        home_, {.format = 1, .server = fake_->URL(), .account_id = "me"}));
    tmp_.Write("project/.keep", "");
    StartOnline();
  }

  // Starts the daemon and waits until its replica holds the project KAV.
  void StartOnline() {
    StartDaemon();
    const auto deadline = base::Clock::now() + seconds(60);
    while (!Answered(Tool("project_get", {{"project", "KAV"}}))) {
      if (base::Clock::now() > deadline) {
        FAIL() << "the project did not arrive: " << tmp_.Read("daemon.log");
      }
      std::this_thread::sleep_for(milliseconds(50));
    }
  }

  static bool Answered(const Json& result) {
    return !result.value("is_error", false) && result.contains("structured");
  }

  // The daemon's answer to one tool call of the session s1: {"is_error", "structured", "text"}.
  Json Tool(const std::string& tool, const Json& args) {
    auto got = Call(home::SocketPath(home_),
                    Request{.op = "mcp_call",
                            .mcp = MCPCall{.tool = tool,
                                           .arguments = base::json::Parse(args.dump()).value(),
                                           .client = "codex",
                                           .cwd = tmp_.Join("project"),
                                           .session = "s1"}},
                    seconds(30));
    if (!got || !got->mcp_result) return Json{{"is_error", true}};
    return Json::parse(base::json::Marshal(*got->mcp_result).value());
  }

  // The mutations the daemon sent, in order.
  Json Sent() {
    Json all = Json::array();
    for (const auto& request : fake_->RequestsTo("/v1/sync/mutate")) {
      const Json body = Json::parse(request.body);
      for (const Json& m : body["mutations"]) all.push_back(m);
    }
    return all;
  }
};

TEST_F(TrackerDaemonTest, ANewIssueComesBackWithTheServersKey) {
  const Json created = Tool("issue_create", {{"project", "KAV"}, {"title", "First"}});
  ASSERT_TRUE(Answered(created)) << created;
  EXPECT_EQ(created["structured"]["status"], "created") << created;
  EXPECT_EQ(created["structured"]["issue"]["key"], "KAV-1") << created;
  const Json second = Tool("issue_create", {{"project", "KAV"}, {"title", "Second"}});
  EXPECT_EQ(second["structured"]["issue"]["key"], "KAV-2") << second;
}

// The server takes a milestone of a live milestone's name, blanks around it, for that milestone:
// the tool answers the milestone the server resolved the insert to.
TEST_F(TrackerDaemonTest, AMilestoneTheServerResolvesIsAnsweredAsThatOne) {
  fake_->sync().AddChange(
      "oP", {.group = "project:pK",
             .op = "insert",
             .model = "milestone",
             .id = "m1",
             .row = R"({"id":"m1","project_id":"pK","name":"Beta Gate","sort_order":1})"});
  const auto deadline = base::Clock::now() + seconds(60);
  fake_->push().AnnounceSync("oP");
  while (Tool("milestone_list", {{"project", "KAV"}})["structured"]["milestones"].empty()) {
    ASSERT_LT(base::Clock::now(), deadline) << "the milestone did not arrive";
    std::this_thread::sleep_for(milliseconds(50));
  }
  const Json created = Tool("milestone_create", {{"project", "KAV"}, {"name", "  Beta Gate "}});
  ASSERT_TRUE(Answered(created)) << created;
  EXPECT_EQ(created["structured"]["status"], "unchanged") << created;
  EXPECT_EQ(created["structured"]["created"], true);
  EXPECT_EQ(created["structured"]["milestone"]["id"], "m1") << created;
  ASSERT_EQ(Sent().size(), 1u) << "one insert, resolved by the server";
  EXPECT_EQ(Sent()[0]["data"]["name"], "Beta Gate");
}

TEST_F(TrackerDaemonTest, TheMainSessionIsClaimedAtTheServer) {
  const Json claimed = Tool("project_main_session_claim", {{"project", "KAV"}});
  ASSERT_TRUE(Answered(claimed)) << claimed;
  EXPECT_EQ(claimed["structured"]["state_note"], "project-state");
  EXPECT_EQ(claimed["structured"]["previous"], nullptr);
  const auto posted = fake_->RequestsTo("/v1/projects/pK/main-session");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(Json::parse(posted[0].body), Json::parse(R"({"client":"codex"})"));
  EXPECT_EQ(posted[0].headers.Get("X-Kavro-Org"), "oP");
  // The server's work session needs no queued one, and the claim's report stays fresh.
  EXPECT_EQ(Sent(), Json::array());
  Tool("project_get", {{"project", "KAV"}});
  EXPECT_EQ(Sent(), Json::array());

  fake_->ScriptOnce("POST /v1/projects/pK/main-session",
                    fakeserver::JSONAnswer(404, R"({"status":404,"code":"project_not_found"})"));
  const Json missing = Tool("project_main_session_claim", {{"project", "KAV"}});
  EXPECT_EQ(Json::parse(missing["text"].get<std::string>())["error"]["code"], "project_not_found");
  fake_->ScriptOnce("POST /v1/projects/pK/main-session",
                    fakeserver::JSONAnswer(500, R"({"status":500,"code":"oops"})"));
  const Json failed = Tool("project_main_session_claim", {{"project", "KAV"}});
  const Json problem = Json::parse(failed["text"].get<std::string>())["error"];
  EXPECT_EQ(problem["status"], 502);
  EXPECT_NE(problem["detail"].get<std::string>().find("500"), std::string::npos) << problem;
}

// attachment_add through `kavro mcp serve`: the MCP server reads the file on the session's side,
// the daemon stages it and its uploader sends it to the server within the call's wait.
TEST_F(TrackerDaemonTest, AnAttachmentIsAttachedThroughTheMCPServer) {
  ASSERT_TRUE(Answered(Tool("issue_create", {{"project", "KAV"}, {"title", "First"}})));
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  const std::string path = tmp_.Write("project/shot.png", png);
  base::Command cmd{{program_, "mcp", "serve", "--client", "claude-code"}, Env()};
  cmd.env.push_back("CLAUDE_PROJECT_DIR=" + tmp_.Join("project"));
  const Json call = {
      {"jsonrpc", "2.0"},
      {"id", 2},
      {"method", "tools/call"},
      {"params",
       {{"name", "attachment_add"}, {"arguments", {{"issue", "KAV-1"}, {"path", path}}}}}};
  const std::string input =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":)"
      R"("2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n" +
      call.dump() + "\n";
  auto run = base::RunCommand(cmd, {.input = input, .timeout = std::chrono::minutes(2)});
  ASSERT_TRUE(run) << run.error().message;
  Json result;
  for (size_t from = 0, nl; (nl = run->out.find('\n', from)) != std::string::npos; from = nl + 1) {
    Json line = Json::parse(run->out.substr(from, nl - from), nullptr, false);
    if (line.is_object() && line.value("id", 0) == 2) result = line["result"];
  }
  ASSERT_EQ(result.value("isError", true), false) << run->out << run->err;
  const Json& attachment = result["structuredContent"]["attachment"];
  EXPECT_EQ(result["structuredContent"]["status"], "attached") << tmp_.Read("daemon.log");
  EXPECT_EQ(attachment["markdown"],
            "![shot.png](kavro://attachment/" + attachment["id"].get<std::string>() + ")");
  std::optional<fakeserver::Attachment> got =
      fake_->store().GetAttachment(attachment["id"].get<std::string>());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, png);
  EXPECT_EQ(got->name, "shot.png");
}

}  // namespace
}  // namespace kavro::daemon
