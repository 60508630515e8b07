// The road of an agent's note through the built program: `kavro daemon run` with its agent
// signed in at the fake server, and `kavro mcp serve` handing tool calls to it.
#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>

#include "attach/attach.h"
#include "base/process.h"
#include "base/sqlite.h"
#include "daemon/daemon.h"
#include "daemon/daemon_process_testutil.h"
#include "daemon/daemon_testutil.h"
#include "daemon/sync_testutil.h"
#include "daemonclient/conn.h"
#include "daemonclient/daemonclient.h"
#include "fakeserver/fakeserver_testutil.h"
#include "home/home.h"
#include "protected/protected.h"
#include "replica/identity.h"
#include "replica/outbox.h"
#include "replica/store.h"
#include "serverapi/serverapi_testutil.h"
#include "testsupport/appclient.h"
#include "testsupport/eventually.h"
#include "testsupport/mcplines.h"
#include "testsupport/mcpsession.h"
#include "testsupport/program.h"
#include "testsupport/slowlogsync.h"
#include "testsupport/tempdir.h"

namespace kavro::daemon {
namespace {

using daemonclient::Call;
using daemonclient::ListenUnix;
using daemonclient::MCPCall;
using daemonclient::Request;
using testutil::Lines;

using Json = nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

const Json kNote = {{"idempotency_key", "note-tests"},
                    {"slug", "tests"},
                    {"name", "Tests"},
                    {"description", "How we test"},
                    {"type", "project"},
                    {"body", "Run the sanitizer build before landing."}};

// A daemon child on a temporary home folder whose agent is signed in at the fake server.
class SignedInDaemonTest : public testutil::DaemonProcessTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DaemonProcessTest::SetUp());
    fake_->Script("GET /v1/me", fakeserver::JSONAnswer(200, testutil::AgentMe({"memory"})));
    fake_->Script("POST /v1/sync/mutate",
                  fakeserver::JSONAnswer(200, testutil::NoteCreatedAnswer("note-tests")));
    testutil::SeedPersonalSpace(home_);
    testutil::KeepSeededRows(*fake_);
    serverapi::SignInForTest(*fake_, home_);
    // The account's protected folders (none) arrived, so the session folder is not silent.
    ASSERT_TRUE(protected_::WriteAccountFile(
        home_, {.format = 1, .server = fake_->URL(), .account_id = "me"}));
    tmp_.Write("project/.keep", "");
  }

  // Starts the daemon and waits until its engine reached the fake server.
  void StartOnline() {
    StartDaemon();
    const auto deadline = base::Clock::now() + seconds(60);
    for (;;) {
      auto status = Call(home::SocketPath(home_), Request{.op = "sync_status"}, seconds(2));
      if (status && status->sync && (*status->sync)["online"] == true) return;
      if (base::Clock::now() > deadline) {
        FAIL() << "the daemon did not come online: " << tmp_.Read("daemon.log");
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
  }

  // Serves MCP with the memory_write of kNote as call 2, then what `then` writes.
  base::Result<base::RunResult> WriteNoteByMCP(
      Lines& lines, std::function<base::Status(base::StdinWriter&)> then) {
    return ServeMCP(lines, [then = std::move(then)](base::StdinWriter& in) -> base::Status {
      if (auto st = in.Write(testsupport::ToolCallLine(2, "memory_write", kNote)); !st) return st;
      return then(in);
    });
  }

  // Runs the built kavro with the arguments on the test's home folder.
  base::RunResult Kavro(std::vector<std::string> args) {
    args.insert(args.begin(), program_);
    auto ran = base::RunCommand({args, Env()}, {.timeout = std::chrono::minutes(2)});
    EXPECT_TRUE(ran) << ran.error().message;
    return ran.value_or(base::RunResult{});
  }

  // The daemon's sync_status; null when it does not answer.
  Json SyncStatus() {
    auto status = Call(home::SocketPath(home_), Request{.op = "sync_status"}, seconds(10));
    if (!status || !status->sync) return nullptr;
    return Json::parse(status->sync->dump());
  }
};

TEST_F(SignedInDaemonTest, ANoteWrittenThroughTheMCPServerIsCreatedAtTheServerAndFound) {
  StartOnline();
  Lines lines;
  auto run = WriteNoteByMCP(lines, [&](base::StdinWriter& in) -> base::Status {
    if (lines.WaitFor(2).is_null()) return base::Fail("no answer to memory_write");
    return in.Write(testsupport::ToolCallLine(3, "memory_search", {{"query", "sanitizer build"}}));
  });
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(run->exit_code, 0) << run->err;

  const Json write = lines.WaitFor(2)["result"];
  ASSERT_EQ(write["isError"], false) << write;
  EXPECT_EQ(write["structuredContent"]["status"], "created") << write;
  EXPECT_EQ(write["structuredContent"]["version"], 1) << "the fake server's version";
  EXPECT_EQ(write["structuredContent"]["space"], "me/home");
  auto posted = fake_->RequestsTo("/v1/sync/mutate");
  ASSERT_EQ(posted.size(), 1u);
  const Json batch = Json::parse(posted[0].body);
  EXPECT_EQ(batch["mutations"][0]["model"], "memory_note");
  EXPECT_EQ(batch["mutations"][0]["via"], "mcp");
  EXPECT_EQ(batch["mutations"][0]["data"]["body"], kNote["body"]);

  const Json search = lines.WaitFor(3)["result"];
  ASSERT_EQ(search["isError"], false) << search;
  EXPECT_NE(search["structuredContent"].dump().find("\"tests\""), std::string::npos) << search;
}

// The MCP client library for TypeScript (tests/node/mcp-session.mjs) against the daemon-backed
// home: the library's own checks and every answer's outputSchema hold.
TEST_F(SignedInDaemonTest, TheMCPClientLibraryWritesAndFindsANoteThroughTheDaemon) {
  fake_->Script("GET /v1/me",
                fakeserver::JSONAnswer(200, testutil::AgentMe({"memory", "tracker"})));
  StartOnline();
  const Json plan = {
      {"command", program_},
      {"args", {"mcp", "serve", "--client", "claude-code"}},
      {"env",
       {{"KAVRO_HOME", home_},
        {"HOME", tmp_.path()},
        {"CLAUDE_PROJECT_DIR", tmp_.Join("project")}}},
      {"calls",
       {{{"tool", "memory_write"}, {"arguments", kNote}},
        {{"tool", "memory_search"}, {"arguments", {{"query", "sanitizer build"}}}}}},
  };
  const Json report = testsupport::RunMCPSession(plan);
  ASSERT_TRUE(report.is_object());
  EXPECT_EQ(report["tools"].size(), 28u) << "the daemon's features hold \"tracker\"";
  ASSERT_EQ(report["calls"].size(), 2u);
  for (const Json& call : report["calls"]) {
    EXPECT_EQ(call["result"]["isError"], false) << call;
    EXPECT_EQ(call["schemaErrors"], Json::array()) << call;
  }
  const Json& write = report["calls"][0]["result"]["structuredContent"];
  EXPECT_EQ(write["status"], "created") << write;
  EXPECT_EQ(write["version"], 1);
  const Json& search = report["calls"][1]["result"]["structuredContent"];
  EXPECT_NE(search.dump().find("\"tests\""), std::string::npos) << search;
}

// A first sync that has not ended (the fake's bootstrap never does) shows in `kavro daemon status`
// and its progress in the daemon's log.
TEST_F(SignedInDaemonTest, AFirstSyncInProgressShowsInTheStatusAndTheLog) {
  for (const char* route : {"GET /v1/sync/bootstrap", "GET /v1/memory/spaces"}) {
    fake_->Unscript(route);
  }
  fake_->sync().SetSpaces("oP", {{"sP", "write"}});
  fake_->sync().AddChange("oP", {.group = "memory:sP",
                                 .op = "insert",
                                 .model = "memory_note",
                                 .id = "n1",
                                 .row = R"({"id":"n1","space_id":"sP","slug":"n1"})"});
  fake_->sync().SetEndlessBootstrap("oP");
  StartOnline();
  std::string out;
  const auto deadline = base::Clock::now() + seconds(60);
  while (out.find("First sync in progress for the organisations: oP") == std::string::npos) {
    ASSERT_LT(base::Clock::now(), deadline) << out;
    auto run = base::RunCommand(base::Command{{program_, "daemon", "status"}, Env()});
    ASSERT_TRUE(run) << run.error().message;
    out = run->out;
    std::this_thread::sleep_for(milliseconds(50));
  }
  EXPECT_TRUE(out.starts_with("Daemon is running: kavro ")) << out;
  while (tmp_.Read("daemon.log").find("sync agent oP: bootstrap: ") == std::string::npos) {
    ASSERT_LT(base::Clock::now(), deadline) << tmp_.Read("daemon.log");
    std::this_thread::sleep_for(milliseconds(50));
  }
}

// A daemon whose account has no features makes the MCP server offer the memory set, and a tool
// failure reaches the agent as the daemon answered it.
TEST_F(SignedInDaemonTest, AnEmptyFeatureListAndAToolFailurePassThrough) {
  fake_->Script("GET /v1/me", fakeserver::JSONAnswer(200, testutil::AgentMe({})));
  StartOnline();
  Json elsewhere = kNote;
  elsewhere["space"] = "nowhere";
  auto direct =
      Call(home::SocketPath(home_),
           Request{.op = "mcp_call",
                   .mcp = MCPCall{.tool = "memory_write",
                                  .arguments = base::json::Parse(elsewhere.dump()).value(),
                                  .cwd = tmp_.Join("project")}},
           seconds(30));
  ASSERT_TRUE(direct) << direct.error().message;
  const Json daemon_result = Json::parse(base::json::Marshal(*direct->mcp_result).value());
  ASSERT_EQ(daemon_result["is_error"], true) << daemon_result;

  base::Command cmd{{program_, "mcp", "serve"}, Env()};
  cmd.env.push_back("CLAUDE_PROJECT_DIR=" + tmp_.Join("project"));
  const std::string input = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"
                            "\n" +
                            testsupport::ToolCallLine(2, "memory_write", elsewhere);
  auto run = base::RunCommand(cmd, {.input = input, .timeout = std::chrono::minutes(2)});
  ASSERT_TRUE(run) << run.error().message;
  Lines lines;
  size_t from = 0;
  for (size_t nl; (nl = run->out.find('\n', from)) != std::string::npos; from = nl + 1) {
    lines.Add(std::string_view(run->out).substr(from, nl - from));
  }
  EXPECT_EQ(lines.WaitFor(1)["result"]["tools"].size(), 11u) << "the set of 11";
  const Json got = lines.WaitFor(2)["result"];
  EXPECT_EQ(got["isError"], true) << got;
  EXPECT_EQ(got["content"], Json::array({{{"type", "text"}, {"text", daemon_result["text"]}}}));
  EXPECT_FALSE(got.contains("structuredContent"));
}

// The answer of GET /v1/me for the agent of another account, "you", that shares the organisation
// "oP" with the account "me".
std::string OtherAccountMe() {
  Json me = Json::parse(testutil::AgentMe({"memory"}));
  me["account_id"] = "you";
  me["actor"]["id"] = "ag2";
  me["orgs"][0]["role"] = "member";
  return me.dump();
}

// Two writes queued while the server is out of reach, `kavro logout`, then a sign-in to another
// account that shares their organisation: the daemon sends the second account's write under its
// sign-in but not the first account's, which wait, neither rejected nor counted as the second
// account's unsent writes in sync_status, until the first account signs in again and they go
// under its sign-in.
TEST_F(SignedInDaemonTest, WritesOfOneAccountWaitThroughAnotherAccountsSignInForTheirOwn) {
  fakeserver::Answer cut;
  cut.drop = true;
  fake_->Script("POST /v1/sync/mutate", cut);
  StartOnline();
  // Queues an issue in "oP" and waits up to wait_ms for its outcome; the mutation's state.
  auto enqueue = [&](const std::string& title, int64_t wait_ms) -> Json {
    daemonclient::EnqueueRequest e{.org_id = "oP",
                                   .model = "issue",
                                   .op = "insert",
                                   .data = base::json::Value{{"title", title}},
                                   .via = "cli",
                                   .wait_ms = wait_ms};
    auto answer =
        Call(home::SocketPath(home_), Request{.op = "enqueue", .enqueue = e}, seconds(90));
    EXPECT_TRUE(answer && answer->mutation) << (answer ? answer->error : answer.error().message);
    return answer && answer->mutation ? Json::parse(answer->mutation->dump()) : Json();
  };
  std::vector<std::string> first;
  for (const char* title : {"one", "two"}) {
    first.push_back(enqueue(title, 0).value("client_mutation_id", ""));
  }

  const base::RunResult logout = Kavro({"logout"});
  EXPECT_EQ(logout.exit_code, 0) << logout.err;
  EXPECT_NE(logout.out.find("Writes of this account not sent yet: 2 — they stay on this machine "
                            "and go to the server when this account signs in again"),
            std::string::npos)
      << logout.out;

  fake_->Script("GET /v1/me", fakeserver::JSONAnswer(200, OtherAccountMe()));
  const serverapi::TestSignIn other =
      serverapi::SignInForTest(*fake_, home_, false, 3600, {.subject = "acct-2"});
  fake_->Unscript("POST /v1/sync/mutate");
  ASSERT_TRUE(Call(home::SocketPath(home_), Request{.op = "reload"}, seconds(10)));
  auto reader = base::sqlite::Pool::OpenReader(home::CachePath(home_));
  ASSERT_TRUE(reader) << reader.error().message;
  auto account = [&] {
    std::string text;
    (void)(*reader)->QueryRow(base::Cancel(),
                              "SELECT value FROM replica_meta WHERE key = 'identity'", {},
                              [&](const base::sqlite::Row& row) { text = row.Text(0); });
    return replica::ParseIdentity(text).account_id;
  };
  ASSERT_TRUE(testsupport::Eventually([&] { return account() == "you"; }))
      << tmp_.Read("daemon.log");
  // The agent's queue counts in sync_status; -1 when the daemon does not answer.
  auto queue = [&](const char* count) -> int64_t {
    const Json q = SyncStatus().value("queue", Json()).value("agent", Json());
    return q.is_object() ? q.value(count, int64_t{-1}) : -1;
  };
  auto state_of = [&](const std::string& cmid) {
    std::string state;
    (void)(*reader)->QueryRow(base::Cancel(), "SELECT state FROM queue WHERE cmid = ?", {cmid},
                              [&](const base::sqlite::Row& row) { state = row.Text(0); });
    return state;
  };
  // Once the second account's own write is through, its send loop has passed over the
  // organisation that holds the first account's writes.
  const std::string third = enqueue("three", 0).value("client_mutation_id", "");
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return state_of(third) == "applied" || state_of(third) == "done"; }));
  EXPECT_EQ(queue("unsent"), 0);
  EXPECT_EQ(queue("rejected"), 0);
  for (const std::string& cmid : first) EXPECT_EQ(state_of(cmid), "pending") << cmid;
  auto posted_under = [&](const std::string& cmid, const serverapi::TestSignIn& signin) {
    for (const fakeserver::LoggedRequest& post : fake_->RequestsTo("/v1/sync/mutate")) {
      if (post.body.find(cmid) != std::string::npos &&
          post.headers.Get("Authorization") == "Bearer " + signin.tokens.access_token) {
        return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(posted_under(third, other));
  for (const std::string& cmid : first) EXPECT_FALSE(posted_under(cmid, other)) << cmid;

  fake_->Script("GET /v1/me", fakeserver::JSONAnswer(200, testutil::AgentMe({"memory"})));
  const serverapi::TestSignIn again = serverapi::SignInForTest(*fake_, home_);
  ASSERT_TRUE(Call(home::SocketPath(home_), Request{.op = "reload"}, seconds(10)));
  ASSERT_TRUE(testsupport::Eventually([&] {
    return posted_under(first[0], again) && posted_under(first[1], again);
  })) << tmp_.Read("daemon.log");
  ASSERT_TRUE(testsupport::Eventually([&] { return queue("unsent") == 0; }))
      << tmp_.Read("daemon.log");
  EXPECT_EQ(queue("rejected"), 0);
}

// `kavro logout`, then a sign-in to another account, while the daemon runs: an "enqueue" right
// after is never queued for the account before. While the new account's copy cannot come (the
// server holds its identity back) it is refused as not ready and nothing is queued; once the copy
// is in, it is queued for the new account.
TEST_F(SignedInDaemonTest, AnEnqueueRightAfterASignInToAnotherAccountIsNeverTheOneBefores) {
  StartOnline();
  auto reader = base::sqlite::Pool::OpenReader(home::CachePath(home_));
  ASSERT_TRUE(reader) << reader.error().message;
  auto query = [&](const std::string& sql, const base::sqlite::Args& args = {}) {
    std::string text;
    (void)(*reader)->QueryRow(base::Cancel(), sql, args,
                              [&](const base::sqlite::Row& row) { text = row.Text(0); });
    return text;
  };
  auto copy_of_a_sign_in = [&] {
    return !replica::ParseIdentity(query("SELECT value FROM replica_meta WHERE key = 'identity'"))
                .agent_signin.empty();
  };
  const auto deadline = base::Clock::now() + seconds(60);
  while (!copy_of_a_sign_in() && base::Clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  ASSERT_TRUE(copy_of_a_sign_in()) << tmp_.Read("daemon.log");

  const base::RunResult logout = Kavro({"logout"});
  ASSERT_EQ(logout.exit_code, 0) << logout.err;
  const base::Cancel identity_held;
  fakeserver::Answer held = fakeserver::JSONAnswer(200, OtherAccountMe());
  held.gate = identity_held;
  fake_->Script("GET /v1/me", held);
  serverapi::SignInForTest(*fake_, home_, false, 3600, {.subject = "acct-2"});
  auto enqueue = [&] {
    daemonclient::EnqueueRequest e{.org_id = "oP",
                                   .model = "issue",
                                   .op = "insert",
                                   .data = base::json::Value{{"title", "right after"}},
                                   .via = "cli"};
    return Call(home::SocketPath(home_), Request{.op = "enqueue", .enqueue = e}, seconds(90));
  };
  auto refused = enqueue();
  ASSERT_FALSE(refused) << refused->mutation.value_or(nullptr).dump();
  const auto* answer = base::As<daemonclient::Response>(refused.error());
  ASSERT_NE(answer, nullptr) << refused.error().message;
  EXPECT_EQ(answer->code, "sign_in_pending");
  EXPECT_EQ(query("SELECT count(*) FROM queue"), "0");

  identity_held.Stop();
  base::Result<daemonclient::Response> queued = enqueue();
  while (!queued && base::Clock::now() < deadline + seconds(60)) {
    const auto* again = base::As<daemonclient::Response>(queued.error());
    ASSERT_TRUE(again && again->code == "sign_in_pending") << queued.error().message;
    queued = enqueue();
  }
  ASSERT_TRUE(queued && queued->mutation) << tmp_.Read("daemon.log");
  const std::string cmid = (*queued->mutation)["client_mutation_id"];
  EXPECT_EQ(query("SELECT account FROM queue WHERE cmid = ?", {cmid}), fake_->URL() + " you");
  EXPECT_EQ(query("SELECT count(*) FROM queue"), "1");
}

// Makes the fake's organisation hold the personal memory space of the account, writable.
void ServePersonalSpace(fakeserver::Server& fake, const std::string& org, const std::string& space,
                        const std::string& owner) {
  fake.sync().SetSpaces(org, {{space, "write"}});
  fake.sync().AddChange(org, {.group = "memory:" + space,
                              .op = "insert",
                              .model = "memory_space",
                              .id = space,
                              .row = Json{{"id", space},
                                          {"slug", "home"},
                                          {"name", "Home"},
                                          {"kind", "personal"},
                                          {"status", "active"},
                                          {"owner_account_id", owner}}
                                         .dump()});
}

// The text of a tool result parsed, an empty object when it is no object.
Json ToolText(const Json& result) {
  Json text = nullptr;
  if (result.is_object() && result.contains("content")) {
    text = Json::parse(result["content"][0].value("text", ""), nullptr, false);
  }
  return text.is_object() ? text : Json::object();
}

// `kavro logout`, then `kavro login` to another account while the daemon runs and an MCP session
// stays open, and back again. A write made right after each sign-in is the new account's: queued
// for it, into its personal space, and sent to its organisation, never to the account signed in
// before; until the new account's copy is in, the write is answered as not ready (or, while its
// spaces are still coming, as having no space). kavro_whoami names the new account's organisation.
TEST_F(SignedInDaemonTest, AWriteRightAfterASignInToAnotherAccountIsThatAccounts) {
  for (const char* route : {"GET /v1/sync/bootstrap", "GET /v1/sync/delta", "GET /v1/memory/spaces",
                            "POST /v1/sync/mutate"}) {
    fake_->Unscript(route);
  }
  ServePersonalSpace(*fake_, "oP", "sP", "me");
  ServePersonalSpace(*fake_, "oQ", "sQ", "you");
  fake_->auth().SetDeviceInterval(seconds(1));
  StartOnline();

  int device_codes = 0;
  // `kavro login`, which the person approves in the browser.
  auto login = [&]() -> base::RunResult {
    const std::string code = "CODE-" + std::to_string(++device_codes);
    std::thread person([&] {
      const auto deadline = base::Clock::now() + seconds(120);
      while (!fake_->auth().ApproveDevice(code, {.subject = code}) &&
             base::Clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(20));
      }
    });
    base::Command cmd{{program_, "login", "--server", fake_->URL(), "--no-browser"}, Env()};
    cmd.env.push_back("KAVRO_CREDENTIAL_STORE=file");
    auto ran = base::RunCommand(cmd, {.timeout = std::chrono::minutes(2)});
    person.join();
    EXPECT_TRUE(ran) << ran.error().message;
    return ran.value_or(base::RunResult{});
  };
  auto reader = base::sqlite::Pool::OpenReader(home::CachePath(home_));
  ASSERT_TRUE(reader) << reader.error().message;
  // The organisation and the account of the queued write of the note.
  auto queued = [&](const std::string& slug) {
    std::string where;
    (void)(*reader)->QueryRow(
        base::Cancel(),
        "SELECT org_id || ' ' || account FROM queue WHERE json_extract(data, '$.slug') = ?", {slug},
        [&](const base::sqlite::Row& row) { where = row.Text(0); });
    return where;
  };
  // The organisations the note was sent to.
  auto sent_to = [&](const std::string& slug) {
    std::set<std::string> orgs;
    for (const fakeserver::LoggedRequest& post : fake_->RequestsTo("/v1/sync/mutate")) {
      if (post.body.find("\"" + slug + "\"") != std::string::npos) {
        orgs.insert(post.headers.Get("X-Kavro-Org"));
      }
    }
    return orgs;
  };

  Lines lines;
  int next_id = 3;
  int switched = 0;  // the sign-ins gone through
  auto mcp = WriteNoteByMCP(lines, [&](base::StdinWriter& in) -> base::Status {
    auto call = [&](const std::string& tool, const Json& args) -> Json {
      const int id = next_id++;
      if (!in.Write(testsupport::ToolCallLine(id, tool, args))) return nullptr;
      return lines.WaitFor(id)["result"];
    };
    auto whoami = [&] {
      return ToolText(call("kavro_whoami", Json::object())).value("org_id", "");
    };
    // Writes the note, again while the answer is that the new sign-in's copy, or its personal
    // space, is not there yet; the last answer.
    auto write = [&](const std::string& slug) -> Json {
      Json note = kNote;
      note["idempotency_key"] = "note-" + slug;
      note["slug"] = slug;
      const auto deadline = base::Clock::now() + seconds(60);
      for (;;) {
        Json result = call("memory_write", note);
        const std::string code = ToolText(result).value("error", Json::object()).value("code", "");
        if ((code != "sign_in_pending" && code != "space_not_found") ||
            base::Clock::now() > deadline) {
          return result;
        }
        std::this_thread::sleep_for(milliseconds(100));
      }
    };
    EXPECT_EQ(lines.WaitFor(2)["result"]["isError"], false);
    EXPECT_EQ(whoami(), "oP");

    struct Account {
      std::string me, org, slug;
    } const accounts[] = {{testutil::YourOwnMe(), "oQ", "you-note"},
                          {testutil::AgentMe({"memory"}), "oP", "me-note"}};
    for (const Account& to : accounts) {
      SCOPED_TRACE(to.org);
      const base::RunResult logout = Kavro({"logout"});
      EXPECT_EQ(logout.exit_code, 0) << logout.err;
      EXPECT_EQ(logout.out.find("not sent yet"), std::string::npos) << logout.out;
      fake_->Script("GET /v1/me", fakeserver::JSONAnswer(200, to.me));
      const base::RunResult signed_in = login();
      EXPECT_EQ(signed_in.exit_code, 0) << signed_in.out << signed_in.err;

      const Json written = write(to.slug);
      EXPECT_EQ(written["isError"], false) << written;
      const std::string account = to.org == "oQ" ? "you" : "me";
      EXPECT_EQ(queued(to.slug), to.org + " " + fake_->URL() + " " + account);
      EXPECT_EQ(whoami(), to.org);
      EXPECT_TRUE(testsupport::Eventually([&] { return !sent_to(to.slug).empty(); }));
      EXPECT_EQ(sent_to(to.slug), std::set<std::string>{to.org});
      ++switched;
    }
    return base::Status();
  });
  ASSERT_TRUE(mcp) << mcp.error().message;
  EXPECT_EQ(switched, 2);
}

// Three writes queued while the server was away, then the server answers that it revoked this
// machine: the daemon wipes the copy with the writes, and from then on the status, the
// diagnostics and every tool say that the machine was revoked and that the user must sign in
// again, and the status says how many writes the wipe discarded.
TEST_F(SignedInDaemonTest, ARevokedMachineSaysSoInTheStatusTheDiagnosticsAndEveryToolAnswer) {
  {
    auto store = replica::Open(home::CachePath(home_));
    ASSERT_TRUE(store) << store.error().message;
    for (const char* slug : {"one", "two", "three"}) {
      auto data = base::json::Parse(testutil::NoteInsertData(slug));
      ASSERT_TRUE(data);
      ASSERT_TRUE((*store)->outbox().Enqueue(base::Cancel(), {.principal = "agent",
                                                              .org_id = "oP",
                                                              .model = "memory_note",
                                                              .op = "insert",
                                                              .data = *data,
                                                              .via = "mcp"}));
    }
    ASSERT_TRUE((*store)->Close());
  }
  const auto revoked = fakeserver::JSONAnswer(
      401, R"({"type":"about:blank","status":401,"code":"machine_revoked"})");
  fake_->Script("GET /v1/me", revoked);
  fake_->Script("POST /v1/sync/mutate", revoked);
  StartDaemon();
  const auto deadline = base::Clock::now() + seconds(60);
  while (tmp_.Read("daemon.log")
             .find("this machine was revoked; its copy is wiped, and 3 unsent "
                   "writes with it") == std::string::npos) {
    ASSERT_LT(base::Clock::now(), deadline) << tmp_.Read("daemon.log");
    std::this_thread::sleep_for(milliseconds(20));
  }

  const base::RunResult status = Kavro({"status"});
  EXPECT_EQ(status.exit_code, 1);
  EXPECT_EQ(status.out.find("Access token: valid"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("The session has ended: the server revoked this machine — sign in "
                            "again (kavro login)\nUnsent writes discarded with this machine's "
                            "wiped copy: 3\n"),
            std::string::npos)
      << status.out;
  const base::RunResult json = Kavro({"status", "--json"});
  EXPECT_EQ(json.exit_code, 1);
  const Json doc = Json::parse(json.out, nullptr, false);
  EXPECT_EQ(doc["access_valid"], false) << json.out;
  EXPECT_EQ(doc["ended"], "machine_revoked") << json.out;
  EXPECT_EQ(doc["discarded_writes"], 3) << json.out;
  const base::RunResult doctor = Kavro({"doctor"});
  EXPECT_EQ(doctor.exit_code, 1);
  EXPECT_NE(doctor.out.find("Sign-in to " + fake_->URL() +
                            ": the server revoked this machine — run kavro login"),
            std::string::npos)
      << doctor.out;
  EXPECT_EQ(doctor.out.find("[ok] Sign-in"), std::string::npos) << doctor.out;

  Lines lines;
  auto mcp = WriteNoteByMCP(lines, [&](base::StdinWriter& in) -> base::Status {
    return in.Write(testsupport::ToolCallLine(3, "memory_search", {{"query", "note"}}));
  });
  ASSERT_TRUE(mcp) << mcp.error().message;
  for (int id : {2, 3}) {
    const Json answer = lines.WaitFor(id)["result"];
    EXPECT_EQ(answer["isError"], true) << answer;
    const Json text = Json::parse(answer["content"][0]["text"].get<std::string>(), nullptr, false);
    EXPECT_EQ(text["error"]["code"], "machine_revoked") << answer;
    EXPECT_NE(text["error"]["hint"].get<std::string>().find("kavro login"), std::string::npos);
  }
}

// A stop during a tool call lets the call finish: its answer arrives, then the daemon closes
// the replica after every thread and exits with 0.
TEST_F(SignedInDaemonTest, SigtermDuringAToolCallFinishesItFirst) {
  fakeserver::Answer held = fakeserver::JSONAnswer(200, "{}");
  held.delay = seconds(60);
  fake_->Script("POST /v1/sync/mutate", held);
  StartOnline();
  auto answer = std::async(std::launch::async, [&] {
    return Call(home::SocketPath(home_),
                Request{.op = "mcp_call",
                        .mcp = MCPCall{.tool = "memory_write",
                                       .arguments = base::json::Parse(kNote.dump()).value(),
                                       .cwd = tmp_.Join("project")}},
                seconds(40));
  });
  ASSERT_TRUE(fake_->WaitForRequests("/v1/sync/mutate", 1, seconds(60)));
  daemon_->Signal(SIGTERM);
  auto got = answer.get();
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_TRUE(got->mcp_result) << "the call was answered";
  const Json result = Json::parse(base::json::Marshal(*got->mcp_result).value());
  EXPECT_EQ(result.value("is_error", false), false) << result;
  EXPECT_EQ(result["structured"]["status"], "queued") << "the stop cut the batch short";
  EXPECT_EQ(daemon_->Wait(), 0) << tmp_.Read("daemon.log");
  const std::string log = tmp_.Read("daemon.log");
  EXPECT_TRUE(log.ends_with(" stopped\n")) << log;
}

// The daemon dies while a note's write is with the server, so the agent never gets the answer.
// Its retry, with the same key or with the same slug and content, answers with the first write's
// state, not with "already_exists" for the note that write made.
TEST_F(SignedInDaemonTest, ARetryAfterTheDaemonDiedDuringAWriteAnswersWithTheFirstWrite) {
  fakeserver::Answer held = fakeserver::JSONAnswer(200, testutil::NoteCreatedAnswer("note-tests"));
  held.delay = seconds(60);
  fake_->ScriptOnce("POST /v1/sync/mutate", held);
  StartOnline();
  const auto write = [&](const Json& note) {
    return Call(home::SocketPath(home_),
                Request{.op = "mcp_call",
                        .mcp = MCPCall{.tool = "memory_write",
                                       .arguments = base::json::Parse(note.dump()).value(),
                                       .cwd = tmp_.Join("project")}},
                seconds(60));
  };
  auto lost = std::async(std::launch::async, [&] { return write(kNote); });
  ASSERT_TRUE(fake_->WaitForRequests("/v1/sync/mutate", 1, seconds(60)));
  daemon_->Signal(SIGKILL);
  EXPECT_EQ(daemon_->Wait(), -1);
  (void)lost.get();
  const Json batch = Json::parse(fake_->RequestsTo("/v1/sync/mutate")[0].body);
  const std::string note_id = batch["mutations"][0]["id"];

  StartOnline();
  Json same_content = kNote;
  same_content.erase("idempotency_key");
  for (const Json& retry : {kNote, same_content}) {
    auto answer = write(retry);
    ASSERT_TRUE(answer) << answer.error().message;
    const Json result = Json::parse(base::json::Marshal(*answer->mcp_result).value());
    ASSERT_FALSE(result.value("is_error", false)) << retry << result;
    const Json& got = result["structured"];
    EXPECT_EQ(got["note_id"], note_id) << got;
    EXPECT_TRUE(got["status"] == "created" || got["status"] == "queued") << got;
  }
}

// The daemon is killed while it holds an agent's write: the MCP server's answer names why no
// answer came, and still tells the agent how to learn the write's state.
TEST_F(SignedInDaemonTest, AWriteWhoseDaemonWasKilledNamesWhyNoAnswerCame) {
  fakeserver::Answer held = fakeserver::JSONAnswer(200, testutil::NoteCreatedAnswer("note-tests"));
  held.delay = seconds(60);
  fake_->ScriptOnce("POST /v1/sync/mutate", held);
  StartOnline();
  Lines lines;
  auto run = WriteNoteByMCP(lines, [&](base::StdinWriter&) -> base::Status {
    // The daemon answers once the write wait is over: it dies before that.
    if (!fake_->WaitForRequests("/v1/sync/mutate", 1, seconds(60))) {
      return base::Fail("the write did not reach the server");
    }
    daemon_->Signal(SIGKILL);
    if (lines.WaitFor(2).is_null()) return base::Fail("no answer to memory_write");
    return {};
  });
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(run->exit_code, 0) << run->err;
  EXPECT_EQ(daemon_->Wait(), -1);

  const Json result = lines.WaitFor(2)["result"];
  ASSERT_EQ(result["isError"], true) << result;
  const Json problem = Json::parse(result["content"][0]["text"].get<std::string>())["error"];
  EXPECT_EQ(problem["code"], "internal_error") << problem;
  EXPECT_EQ(problem["detail"],
            "the daemon took the call but gave no answer (read answer: the daemon closed the "
            "connection without answering); the write may already be queued: repeat it with the "
            "same idempotency_key to learn its state, or check before writing again");
}

TEST_F(SignedInDaemonTest, WithAppSockHeldElsewhereMCPStillWorks) {
  auto held = ListenUnix(home_ + "/app.sock");
  ASSERT_TRUE(held) << held.error().message;
  StartOnline();
  auto ping = Call(home::SocketPath(home_), Request{.op = "ping"}, seconds(2));
  ASSERT_TRUE(ping) << ping.error().message;
  const std::string log = tmp_.Read("daemon.log");
  EXPECT_NE(log.find(" app API: another daemon serves " + home_ +
                     "/app.sock (the app cannot connect; MCP works)\n"),
            std::string::npos)
      << log;
}

// The desktop app's side as curl plays it: pairing with the running daemon, then a request
// with the key.
TEST_F(SignedInDaemonTest, CurlPairsWithTheRunningDaemon) {
  StartOnline();
  const std::string socket = home_ + "/app.sock";
  auto curl = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {"curl", "-sS", "--unix-socket", socket};
    argv.insert(argv.end(), args.begin(), args.end());
    auto run = base::RunCommand(base::Command{argv, {"PATH=/usr/bin:/bin"}});
    EXPECT_TRUE(run) << run.error().message;
    EXPECT_EQ(run ? run->exit_code : -1, 0) << (run ? run->err : "");
    return Json::parse(run ? run->out : "", nullptr, false);
  };
  const Json paired =
      curl({"-X", "POST", "-d", R"({"app":{"name":"Test"}})", "http://kavro/v1/pair"});
  ASSERT_TRUE(paired.contains("app_key")) << paired;
  const Json rules = curl({"-H", "Authorization: Bearer " + paired["app_key"].get<std::string>(),
                           "http://kavro/v1/protected"});
  EXPECT_TRUE(rules.is_object()) << rules;
  EXPECT_FALSE(rules.contains("code")) << rules;
  const Json refused = curl({"http://kavro/v1/protected"});
  EXPECT_EQ(refused["code"], "app_unauthorized");
  const Json status = curl({"-H", "Authorization: Bearer " + paired["app_key"].get<std::string>(),
                            "http://kavro/v1/status"});
  EXPECT_EQ(status["daemon"]["pid"], daemon_->pid()) << status;
  EXPECT_EQ(status["online"], true) << status;
  EXPECT_EQ(status["machine"]["signed_in"], true) << status;
  EXPECT_EQ(status["machine"]["account_id"], "me") << status;
}

// The app follows the daemon through its event stream: the person signing in (a command wrote
// the session, then asked for a reload) arrives as a "status" event.
TEST_F(SignedInDaemonTest, TheAppSeesAStatusEventWhenThePersonSignsIn) {
  StartOnline();
  const std::string socket = home_ + "/app.sock";
  auto paired =
      testsupport::AppClient(socket, "").Do("POST", "/v1/pair", R"({"app":{"name":"T"}})");
  ASSERT_TRUE(paired && paired->status == 200) << (paired ? paired->body : paired.error().message);
  const std::string key = Json::parse(paired->body).value("app_key", "");
  auto events = testsupport::EventStream::Open(socket, key);
  ASSERT_TRUE(events) << events.error().message;
  ASSERT_EQ(events->status(), 200);

  serverapi::SignInForTest(*fake_, home_, /*human=*/true);
  ASSERT_TRUE(Call(home::SocketPath(home_), Request{.op = "reload"}, seconds(2)));
  const auto deadline = base::Clock::now() + seconds(60);
  Json status;
  while (base::Clock::now() < deadline) {
    auto frame = events->Next(seconds(60));
    ASSERT_TRUE(frame) << frame.error().message << "\n" << tmp_.Read("daemon.log");
    if (frame->event != "status") continue;
    status = Json::parse(frame->data)["status"];
    if (status["human"]["signed_in"] == true) break;
  }
  EXPECT_EQ(status["human"]["signed_in"], true) << status;
  EXPECT_EQ(status["daemon"]["pid"], daemon_->pid()) << status;
}

// An attachment staged by another process of the home folder (the MCP server without a daemon,
// say) reaches the server through the daemon's uploader.
TEST_F(SignedInDaemonTest, AStagedAttachmentReachesTheServer) {
  StartOnline();
  auto store = replica::Open(home::CachePath(home_));
  ASSERT_TRUE(store) << store.error().message;
  auto staged = attach::Stage(base::Cancel(), **store, home_, "diagram bytes",
                              {.org_id = "oP",
                               .issue_id = "i1",
                               .name = "diagram.png",
                               .principal = "agent",
                               .via = "mcp"});
  ASSERT_TRUE(staged) << staged.error().message;
  const auto deadline = base::Clock::now() + seconds(60);
  std::optional<fakeserver::Attachment> got;
  while (!(got = fake_->store().GetAttachment(staged->id)) && base::Clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(50));
  }
  ASSERT_TRUE(got) << "not uploaded: " << tmp_.Read("daemon.log");
  EXPECT_EQ(got->data, "diagram bytes");
  EXPECT_EQ(got->name, "diagram.png");
}

// Writes that another process queues in the replica's file while the daemon idles (a `kavro mcp
// serve` that ran the call itself, the daemon being busy or still starting; a command) wake no
// send loop of their own: each reaches the server within seconds all the same, not after the send
// loop's pass at rest or the daemon's next write, however the word of the commit falls: also when
// the commit can be read only well after its log was written, and among the daemon's own writes.
TEST_F(SignedInDaemonTest, EveryWriteQueuedByAnotherProcessReachesTheServerWhileTheDaemonIdles) {
  struct Case {
    const char* name;
    int writes;
    // How long each commit's log sync is held, beyond the watch's pause after each wake-up;
    // zero: not at all.
    milliseconds seen_after;
    bool daemon_writes;  // the daemon queues writes of its own meanwhile
  };
  const Case cases[] = {{"as they come", 30, milliseconds(0), false},
                        {"seen late", 10, milliseconds(1000), false},
                        {"among the daemon's writes", 30, milliseconds(0), true}};
  fake_->Unscript("POST /v1/sync/mutate");
  StartOnline();
  const auto posted = [&](const std::string& cmid) {
    for (const fakeserver::LoggedRequest& r : fake_->RequestsTo("/v1/sync/mutate")) {
      if (r.body.find(cmid) != std::string::npos) return true;
    }
    return false;
  };
  const auto note = [](const std::string& slug) {
    return replica::NewMutation{.principal = "agent",
                                .org_id = "oP",
                                .model = "memory_note",
                                .op = "insert",
                                .data = base::json::Value{{"space_id", "sP"},
                                                          {"slug", slug},
                                                          {"name", slug},
                                                          {"type", "project"},
                                                          {"body", "Queued by another process."}},
                                .via = "mcp"};
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::optional<testsupport::SlowLogSync> slow;
    if (tc.seen_after > milliseconds(0)) slow.emplace(tc.seen_after);
    std::jthread daemon_writes;
    if (tc.daemon_writes) {
      daemon_writes = std::jthread([&](std::stop_token stop) {
        for (int i = 0; !stop.stop_requested(); ++i) {
          daemonclient::EnqueueRequest e{.org_id = "oP",
                                         .model = "issue",
                                         .op = "insert",
                                         .data = base::json::Value{{"title", std::to_string(i)}},
                                         .via = "cli"};
          (void)Call(home::SocketPath(home_), Request{.op = "enqueue", .enqueue = e}, seconds(10));
          std::this_thread::sleep_for(milliseconds(100));
        }
      });
    }
    auto store = replica::Open(home::CachePath(home_));
    ASSERT_TRUE(store) << store.error().message;
    for (int i = 0; i < tc.writes; ++i) {
      auto queued = (*store)->outbox().Enqueue(
          base::Cancel(), note(std::string(tc.name) + " " + std::to_string(i)));
      ASSERT_TRUE(queued) << queued.error().message;
      ASSERT_TRUE(
          testsupport::Eventually([&] { return posted(queued->client_mutation_id); }, seconds(5)))
          << "write " << i << " not sent: " << tmp_.Read("daemon.log");
    }
    ASSERT_TRUE((*store)->Close());
  }
}

// What an agent may be talked into attaching never leaves the machine: the program's own
// credentials, the process's environment, a private key.
TEST_F(SignedInDaemonTest, AttachmentsOfSecretsAreRefusedAndNothingIsUploaded) {
  Json me = Json::parse(testutil::AgentMe({"memory", "tracker"}));
  me["scopes"] = {"memory:read", "memory:write", "issues:read", "issues:write"};
  fake_->Script("GET /v1/me", fakeserver::JSONAnswer(200, me.dump()));
  StartOnline();
  const std::string dash = "-----";
  tmp_.Write("project/id_rsa", dash + "BEGIN OPENSSH PRIVATE" + " KEY" + dash + "\nAAAA\n");
  const struct {
    std::string path, code;
  } cases[] = {
      {home_ + "/credentials", "file_not_allowed"},
      {"/proc/self/environ", "file_not_allowed"},
      {"id_rsa", "secret_detected"},
  };
  for (const auto& c : cases) {
    const Json args = {{"issue", "KAV-1"}, {"path", c.path}};
    auto answer = Call(home::SocketPath(home_),
                       Request{.op = "mcp_call",
                               .mcp = MCPCall{.tool = "attachment_add",
                                              .arguments = base::json::Parse(args.dump()).value(),
                                              .cwd = tmp_.Join("project")}},
                       seconds(60));
    ASSERT_TRUE(answer) << answer.error().message;
    const Json result = Json::parse(base::json::Marshal(*answer->mcp_result).value());
    EXPECT_TRUE(result.value("is_error", false)) << c.path << result;
    EXPECT_NE(result.value("text", "").find("\"code\":\"" + c.code + "\""), std::string::npos)
        << c.path << result;
  }
  EXPECT_TRUE(fake_->RequestsTo("/v1/attachments").empty());
}

}  // namespace
}  // namespace kavro::daemon
