// The tracker write tools through the built program: `kavro daemon run` with its agent signed in
// at the fake server, which numbers new issues and takes main-session claims.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "base/base64.h"
#include "base/json.h"
#include "base/process.h"
#include "daemon/daemon.h"
#include "daemon/daemon_process_testutil.h"
#include "daemon/daemon_testutil.h"
#include "daemon/sync_testutil.h"
#include "daemonclient/daemonclient.h"
#include "fakeserver/fakeserver_testutil.h"
#include "fsutil/fsutil.h"
#include "home/home.h"
#include "protected/protected.h"
#include "serverapi/serverapi_testutil.h"
#include "testsupport/appclient.h"
#include "testsupport/eventually.h"
#include "testsupport/mcplines.h"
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

// The daemon takes an agent's issue_create without an idempotency key and is killed before it
// answers: the agent's answer names the key the write went with, and the call repeated with that
// key once a daemon runs again is answered with the same issue, which reaches the server once.
TEST_F(TrackerDaemonTest, AWriteWhoseAnswerWasLostIsRepeatedOnceWithTheKeyItsAnswerNames) {
  fakeserver::Answer held = fakeserver::JSONAnswer(200, R"({"results":[]})");
  held.delay = seconds(60);
  fake_->ScriptOnce("POST /v1/sync/mutate", held);
  const Json create = {{"project", "KAV"}, {"title", "Once"}};
  testutil::Lines lost;
  auto first = ServeMCP(lost, [&](base::StdinWriter& in) -> base::Status {
    if (auto st = in.Write(testsupport::ToolCallLine(2, "issue_create", create)); !st) return st;
    // The daemon answers once the write wait is over: it dies before that.
    if (!fake_->WaitForRequests("/v1/sync/mutate", 1, seconds(60))) {
      return base::Fail("the write did not reach the server");
    }
    daemon_->Signal(SIGKILL);
    if (lost.WaitFor(2).is_null()) return base::Fail("no answer to issue_create");
    return {};
  });
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(daemon_->Wait(), -1);
  const Json answer = lost.WaitFor(2)["result"];
  ASSERT_EQ(answer["isError"], true) << answer;
  const Json problem = Json::parse(answer["content"][0]["text"].get<std::string>())["error"];
  EXPECT_EQ(problem["code"], "internal_error") << problem;
  ASSERT_TRUE(problem.contains("idempotency_key")) << problem;
  const std::string key = problem["idempotency_key"];
  EXPECT_NE(problem["detail"].get<std::string>().find("repeat it with the idempotency_key \"" +
                                                      key + "\" to learn its state"),
            std::string::npos)
      << problem;
  const Json posted = Sent();
  ASSERT_EQ(posted.size(), 1u) << posted;

  ASSERT_NO_FATAL_FAILURE(StartOnline());
  Json again = create;
  again["idempotency_key"] = key;
  testutil::Lines repeated;
  auto second = ServeMCP(repeated, [&](base::StdinWriter& in) -> base::Status {
    if (auto st = in.Write(testsupport::ToolCallLine(2, "issue_create", again)); !st) return st;
    if (repeated.WaitFor(2).is_null()) return base::Fail("no answer to the repeated issue_create");
    return {};
  });
  ASSERT_TRUE(second) << second.error().message;
  const Json result = repeated.WaitFor(2)["result"];
  ASSERT_EQ(result["isError"], false) << result;
  EXPECT_EQ(result["structuredContent"]["issue"]["id"], posted[0]["id"]) << result;
  std::set<std::string> inserts;
  for (const Json& m : Sent()) {
    if (m["model"] == "issue" && m["op"] == "insert") inserts.insert(m["client_mutation_id"]);
  }
  EXPECT_EQ(inserts.size(), 1u) << Sent();
}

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

// An upload the server refuses for good is never sent again: the agent, issue_get, the app's issue
// view, the sync status and the log say so with the server's reason, until its issue is deleted.
// Its staged file stays, shown, for as long as its record: it goes at once only where the server
// said the issue is gone, and with the record when the issue's deletion arrives.
TEST_F(TrackerDaemonTest, AnUploadRefusedForGoodSaysSoAndKeepsItsFileUntilItsIssueIsDeleted) {
  const Json kept = Tool("issue_create", {{"project", "KAV"}, {"title", "Kept"}});
  const Json doomed = Tool("issue_create", {{"project", "KAV"}, {"title", "Deleted"}});
  ASSERT_TRUE(Answered(kept) && Answered(doomed)) << kept << doomed;
  const std::string doomed_id = doomed["structured"]["issue"]["id"];
  const std::string too_large =
      R"({"type":"about:blank","title":"Too large","status":413,"code":"attachment_too_large",)"
      R"("hint":"This server takes files of at most 1 MB."})";
  const std::string not_found = R"({"status":404,"code":"issue_not_found"})";
  const auto add = [&](const std::string& issue, const std::string& name) {
    return Tool("attachment_add", {{"issue", issue},
                                   {"content_base64", base::base64::Encode("bytes of " + name)},
                                   {"name", name},
                                   {"idempotency_key", name}});
  };
  const auto failed_uploads = [&] {
    auto status = Call(home::SocketPath(home_), Request{.op = "sync_status"}, seconds(5));
    if (!status || !status->sync) return Json();
    return Json::parse(base::json::Marshal(*status->sync).value())["queue"]["agent"].value(
        "failed_uploads", Json());
  };

  fake_->ScriptOnce("POST /v1/attachments", fakeserver::JSONAnswer(413, too_large));
  const Json refused = add("KAV-1", "big.log");
  ASSERT_TRUE(Answered(refused)) << refused;
  EXPECT_EQ(refused["structured"]["status"], "failed") << refused;
  EXPECT_EQ(refused["structured"]["attachment"].value("upload_error", Json()), too_large)
      << refused;
  const std::string id = refused["structured"]["attachment"]["id"];
  const std::string staged = home_ + "/files/outbox/" + id;
  // Asked again, the agent hears the same, and nothing is sent again.
  const Json again = add("KAV-1", "big.log");
  EXPECT_EQ(again["structured"]["status"], "failed") << again;
  EXPECT_EQ(again["structured"]["attachment"].value("upload_error", Json()), too_large) << again;
  EXPECT_EQ(fake_->RequestsTo("/v1/attachments").size(), 1u);

  const Json issue = Tool("issue_get", {{"issue", "KAV-1"}});
  ASSERT_EQ(issue["structured"]["issue"]["attachments"].size(), 1u) << issue;
  EXPECT_EQ(issue["structured"]["issue"]["attachments"][0].value("upload_error", Json()), too_large)
      << issue;
  EXPECT_EQ(issue["structured"]["issue"]["attachments"][0]["local_path"], staged) << issue;
  EXPECT_NE(issue["text"].get<std::string>().find(staged + " ("), std::string::npos) << issue;
  EXPECT_NE(issue["text"].get<std::string>().find(too_large), std::string::npos) << issue;

  const std::string socket = home_ + "/app.sock";
  auto paired =
      testsupport::AppClient(socket, "").Do("POST", "/v1/pair", R"({"app":{"name":"T"}})");
  ASSERT_TRUE(paired && paired->status == 200) << (paired ? paired->body : paired.error().message);
  testsupport::AppClient app(socket, Json::parse(paired->body).value("app_key", ""));
  auto view = app.Do("GET", "/v1/issues/KAV-1");
  ASSERT_TRUE(view && view->status == 200) << (view ? view->body : view.error().message);
  const Json entry = Json::parse(view->body)["attachments"][0];
  EXPECT_EQ(entry.value("upload_error", Json()), too_large) << entry;
  EXPECT_EQ(entry["row"]["id"], id) << entry;

  EXPECT_EQ(failed_uploads(), 1) << tmp_.Read("daemon.log");
  const std::string logged =
      "attachment " + id + ": refused for good: HTTP 413 attachment_too_large";
  const std::string log = tmp_.Read("daemon.log");
  EXPECT_NE(log.find(logged), std::string::npos) << log;
  EXPECT_EQ(log.find(logged), log.rfind(logged)) << "logged more than once: " << log;
  EXPECT_EQ(tmp_.Read("home/files/outbox/" + id), "bytes of big.log");

  // Refused because its issue was deleted meanwhile, and another refused for another reason; the
  // deletion then arrives, in the group the server put the new issue in.
  fake_->ScriptOnce("POST /v1/attachments", fakeserver::JSONAnswer(404, not_found));
  const Json orphan = add("KAV-2", "trace.txt");
  EXPECT_EQ(orphan["structured"]["status"], "failed") << orphan;
  EXPECT_EQ(orphan["structured"]["attachment"].value("upload_error", Json()), not_found) << orphan;
  EXPECT_TRUE(orphan["structured"]["attachment"]["local_path"].is_null()) << orphan;
  EXPECT_FALSE(std::filesystem::exists(
      home_ + "/files/outbox/" + orphan["structured"]["attachment"]["id"].get<std::string>()));
  fake_->ScriptOnce("POST /v1/attachments",
                    fakeserver::JSONAnswer(403, R"({"status":403,"code":"forbidden"})"));
  const Json forbidden = add("KAV-2", "notes.txt");
  EXPECT_EQ(forbidden["structured"]["status"], "failed") << forbidden;
  const std::string forbidden_file =
      home_ + "/files/outbox/" + forbidden["structured"]["attachment"]["id"].get<std::string>();
  EXPECT_EQ(forbidden["structured"]["attachment"]["local_path"], forbidden_file) << forbidden;
  EXPECT_TRUE(std::filesystem::exists(forbidden_file));
  EXPECT_EQ(failed_uploads(), 3);
  fake_->sync().AddChange("oP",
                          {.group = "org:oP", .op = "delete", .model = "issue", .id = doomed_id});
  fake_->push().AnnounceSync("oP");
  EXPECT_TRUE(testsupport::Eventually([&] { return failed_uploads() == 1; }))
      << "the records of the deleted issue's uploads stayed: " << tmp_.Read("daemon.log");
  EXPECT_TRUE(testsupport::Eventually([&] { return !std::filesystem::exists(forbidden_file); }))
      << "the staged file of the deleted issue's upload stayed";
  EXPECT_EQ(Tool("issue_get", {{"issue", "KAV-2"}})["is_error"], true);
  const Json live = Tool("issue_get", {{"issue", "KAV-1"}});
  ASSERT_EQ(live["structured"]["issue"]["attachments"].size(), 1u) << live;
  EXPECT_EQ(live["structured"]["issue"]["attachments"][0].value("upload_error", Json()), too_large)
      << "the refused upload of the live issue stays listed: " << live;
  EXPECT_EQ(live["structured"]["issue"]["attachments"][0]["local_path"], staged) << live;
  std::vector<std::string> outbox;
  for (const auto& e : std::filesystem::directory_iterator(home_ + "/files/outbox")) {
    outbox.push_back(e.path().filename());
  }
  EXPECT_EQ(outbox, std::vector<std::string>{id}) << "only the live issue's refused upload's file";
}

// What an upload refused for good was made of stays readable for as long as it is listed: an
// attachment given as content has no other copy, and a file given by path may have been a
// temporary one. issue_get shows its staged file, the app's file route serves it, and both still
// do once the daemon started again.
TEST_F(TrackerDaemonTest, AnUploadRefusedForGoodKeepsItsBytesReadableWhileItIsListed) {
  ASSERT_TRUE(Answered(Tool("issue_create", {{"project", "KAV"}, {"title", "Kept"}})));
  const struct {
    int status;
    const char* code;
  } refusals[] = {{400, "validation_failed"}, {403, "forbidden"}, {413, "attachment_too_large"}};
  std::map<std::string, std::string> added;  // attachment id -> its bytes
  for (const auto& refusal : refusals) {
    for (const bool by_path : {false, true}) {
      const std::string name =
          std::string(refusal.code) + (by_path ? "-path" : "-content") + ".txt";
      SCOPED_TRACE(name);
      const std::string bytes = "bytes of " + name;
      Json args = {{"issue", "KAV-1"}, {"name", name}};
      const std::string path = tmp_.Join("project/" + name);
      if (by_path) {
        tmp_.Write("project/" + name, bytes);
        args["path"] = path;
      } else {
        args["content_base64"] = base::base64::Encode(bytes);
      }
      const Json problem = {{"status", refusal.status}, {"code", refusal.code}};
      fake_->ScriptOnce("POST /v1/attachments",
                        fakeserver::JSONAnswer(refusal.status, problem.dump()));
      const Json answer = Tool("attachment_add", args);
      ASSERT_EQ(answer["structured"]["status"], "failed") << answer;
      // The file given was a temporary one: the staged copy is all that is left of it.
      if (by_path) std::filesystem::remove(path);
      added[answer["structured"]["attachment"]["id"]] = bytes;
    }
  }

  const std::string socket = home_ + "/app.sock";
  auto paired =
      testsupport::AppClient(socket, "").Do("POST", "/v1/pair", R"({"app":{"name":"T"}})");
  ASSERT_TRUE(paired && paired->status == 200) << (paired ? paired->body : paired.error().message);
  const std::string key = Json::parse(paired->body).value("app_key", "");
  const auto readable = [&](const char* when) {
    SCOPED_TRACE(when);
    const Json issue = Tool("issue_get", {{"issue", "KAV-1"}});
    const std::string text = issue.value("text", "");
    std::map<std::string, std::string> shown;
    for (const Json& a : issue["structured"]["issue"]["attachments"]) {
      if (!a.contains("upload_error")) continue;
      const std::string local = a["local_path"].is_string() ? a["local_path"] : "";
      EXPECT_EQ(local, home_ + "/files/outbox/" + a["id"].get<std::string>()) << a;
      EXPECT_NE(text.find(local + " ("), std::string::npos) << text;
      auto read = fsutil::ReadIfExists(local);
      shown[a["id"]] = read && *read ? **read : "";
    }
    EXPECT_EQ(shown, added) << issue;
    testsupport::AppClient app(socket, key);
    for (const auto& [id, bytes] : added) {
      auto file = app.Do("GET", "/v1/attachments/" + id + "/file");
      ASSERT_TRUE(file) << file.error().message;
      EXPECT_EQ(file->status, 200) << file->body;
      EXPECT_EQ(file->body, bytes);
    }
  };
  ASSERT_NO_FATAL_FAILURE(readable("after the refusals"));

  daemon_->Signal(SIGTERM);
  ASSERT_EQ(daemon_->Wait(), 0) << tmp_.Read("daemon.log");
  ASSERT_NO_FATAL_FAILURE(StartOnline());
  // An upload sent after the start: the uploader is past what it does as it starts.
  const Json sent = Tool(
      "attachment_add",
      {{"issue", "KAV-1"}, {"content_base64", base::base64::Encode("sent")}, {"name", "sent.txt"}});
  const std::string sent_id = sent["structured"]["attachment"]["id"];
  ASSERT_TRUE(testsupport::Eventually([&] {
    return fake_->store().GetAttachment(sent_id).has_value();
  })) << tmp_.Read("daemon.log");
  ASSERT_NO_FATAL_FAILURE(readable("after the daemon started again"));
}

}  // namespace
}  // namespace kavro::daemon
