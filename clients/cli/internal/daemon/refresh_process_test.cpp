// A daemon killed while its token refresh is in flight, at a server that had already rotated the
// refresh token: what the person sees once the daemon runs again.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "base/process.h"
#include "daemon/daemon_process_testutil.h"
#include "daemon/sync_testutil.h"
#include "daemonclient/conn.h"
#include "daemonclient/daemonclient.h"
#include "home/home.h"
#include "protected/protected.h"
#include "serverapi/serverapi_testutil.h"

namespace kavro::daemon {
namespace {

using daemonclient::Call;
using daemonclient::MCPCall;
using daemonclient::Request;

using Json = nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

class RefreshKillTest : public testutil::DaemonProcessTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DaemonProcessTest::SetUp());
    fake_->Script("GET /v1/me", fakeserver::JSONAnswer(200, testutil::AgentMe({"memory"})));
    testutil::SeedPersonalSpace(home_);
    testutil::KeepSeededRows(*fake_);
    // An access token in its last five minutes: the daemon refreshes before its first request.
    serverapi::SignInForTest(*fake_, home_, false, /*expires_in=*/60);
    ASSERT_TRUE(protected_::WriteAccountFile(
        home_, {.format = 1, .server = fake_->URL(), .account_id = "me"}));
    tmp_.Write("project/.keep", "");
  }

  base::RunResult Kavro(std::vector<std::string> args) {
    args.insert(args.begin(), program_);
    base::RunOptions opts;
    opts.timeout = seconds(120);
    auto ran = base::RunCommand(base::Command{std::move(args), Env()}, opts);
    EXPECT_TRUE(ran) << ran.error().message;
    return ran ? *ran : base::RunResult{};
  }

  // Waits until the fake server has taken n refresh requests (rotating or refusing each).
  void WaitForRefreshes(int n) {
    const auto deadline = base::Clock::now() + seconds(60);
    while (fake_->auth().RefreshCount() < n) {
      ASSERT_LT(base::Clock::now(), deadline)
          << "refreshes: " << fake_->auth().RefreshCount() << "\n"
          << tmp_.Read("daemon.log");
      std::this_thread::sleep_for(milliseconds(20));
    }
  }
};

TEST_F(RefreshKillTest, AKillAfterTheServerRotatedShowsTheEndedSessionWhereverThePersonLooks) {
  fake_->auth().HoldRefreshAnswers(true);
  StartDaemon();
  ASSERT_NO_FATAL_FAILURE(WaitForRefreshes(1));
  daemon_->Signal(SIGKILL);
  EXPECT_EQ(daemon_->Wait(), -1);

  // The restarted daemon's refresh token was rotated away: the server refuses it.
  StartDaemon();
  ASSERT_NO_FATAL_FAILURE(WaitForRefreshes(2));
  Json status;
  base::RunResult ran;
  for (const auto deadline = base::Clock::now() + seconds(60);;) {
    ran = Kavro({"status", "--json"});
    status = Json::parse(ran.out, nullptr, false);
    if (status.is_object() && status.contains("ended")) break;
    ASSERT_LT(base::Clock::now(), deadline) << ran.out << tmp_.Read("daemon.log");
    std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_EQ(ran.exit_code, 1);
  EXPECT_EQ(status["logged_in"], true) << status;
  EXPECT_EQ(status["access_valid"], false) << status;
  EXPECT_EQ(status["ended"], "session_ended") << status;

  base::RunResult text = Kavro({"status"});
  EXPECT_NE(
      text.out.find("The session has ended (the refresh token was rejected) — run kavro login\n"),
      std::string::npos)
      << text.out;

  base::RunResult doctor = Kavro({"doctor"});
  EXPECT_EQ(doctor.exit_code, 1) << doctor.out << doctor.err;
  EXPECT_NE(doctor.out.find("Sign-in to " + fake_->URL() +
                            ": the server ended the session (the refresh token was rejected) — "
                            "run kavro login"),
            std::string::npos)
      << doctor.out;

  // A note written now is kept for the next sign-in, and the agent is told why it waits.
  const Json note = {{"slug", "tests"},
                     {"name", "Tests"},
                     {"description", "How we test"},
                     {"type", "project"},
                     {"body", "Run the sanitizer build before landing."}};
  auto answer = Call(home::SocketPath(home_),
                     Request{.op = "mcp_call",
                             .mcp = MCPCall{.tool = "memory_write",
                                            .arguments = base::json::Parse(note.dump()).value(),
                                            .cwd = tmp_.Join("project")}},
                     seconds(60));
  ASSERT_TRUE(answer) << answer.error().message;
  const Json result = Json::parse(base::json::Marshal(*answer->mcp_result).value());
  ASSERT_FALSE(result.value("is_error", false)) << result;
  const Json& written = result["structured"];
  EXPECT_EQ(written["status"], "queued") << written;
  ASSERT_EQ(written["warnings"].size(), 1u) << written;
  EXPECT_EQ(written["warnings"][0]["code"], "session_ended") << written;
  EXPECT_TRUE(fake_->RequestsTo("/v1/sync/mutate").empty());

  // The next sign-in sends what waited, and the session is valid again everywhere.
  serverapi::SignInForTest(*fake_, home_);
  ASSERT_TRUE(Call(home::SocketPath(home_), Request{.op = "reload"}, seconds(30)));
  ASSERT_TRUE(fake_->WaitForRequests("/v1/sync/mutate", 1, milliseconds(60000)))
      << tmp_.Read("daemon.log");
  EXPECT_NE(fake_->RequestsTo("/v1/sync/mutate")[0].body.find(R"("slug":"tests")"),
            std::string::npos);
  base::RunResult after = Kavro({"status", "--json"});
  EXPECT_EQ(after.exit_code, 0) << after.out;
  EXPECT_EQ(after.out.find("\"ended\""), std::string::npos) << after.out;
}

}  // namespace
}  // namespace kavro::daemon
