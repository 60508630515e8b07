// The body budget of app.sock in the built program: a request that declares a body and never
// sends it keeps no other request from being served.
#include <gtest/gtest.h>

#include <thread>

#include "base/json.h"
#include "daemon/daemon_testutil.h"
#include "localapi/internal/api.h"
#include "localapi/localapi_testutil.h"
#include "testsupport/program.h"
#include "testsupport/tempdir.h"

namespace kavro::localapi {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(AppBudgetDaemon, ABodyThatNeverArrivesHoldsNothing) {
  const std::string program = testsupport::KavroProgram();
  ASSERT_FALSE(program.empty()) << "the built kavro was not found: set KAVRO_BINARY";
  testsupport::TempDir tmp;
  const std::string home = tmp.Join("home");
  std::vector<std::string> env = {"KAVRO_HOME=" + home, "HOME=" + tmp.path(), "KAVRO_LANG=en",
                                  "PATH=/usr/bin:/bin"};
  if (const char* asan = std::getenv("ASAN_OPTIONS")) {
    env.push_back(std::string("ASAN_OPTIONS=") + asan);
  }
  daemon::testutil::Child daemon({program, "daemon", "run"}, env, tmp.Join("daemon.log"));
  const std::string socket = SocketPath(home);
  const std::string pair_body = R"({"app":{"name":"Kavro for Mac"}})";
  const auto until = base::Clock::now() + seconds(60);
  while (Curl(socket, {"http://app/v1/status"}).out.find("HTTP/1.1 401") == std::string::npos) {
    ASSERT_LT(base::Clock::now(), until) << tmp.Read("daemon.log");
    std::this_thread::sleep_for(milliseconds(50));
  }

  // The largest body any route takes, declared and never sent. The go-ahead shows that the
  // route has begun to read it.
  auto held = testsupport::HTTPConn::DialUnix(socket);
  ASSERT_TRUE(held) << held.error().message;
  ASSERT_TRUE(
      held->Send("POST /v1/pair HTTP/1.1\r\nHost: localhost\r\n"
                 "Content-Type: application/json\r\nExpect: 100-continue\r\n"
                 "Content-Length: " +
                 std::to_string(kUploadBodyLimit) + "\r\n\r\n"));
  ASSERT_TRUE(held->ReadContinue());

  // Another client's body is served while that connection stays.
  auto other = testsupport::HTTPConn::DialUnix(socket);
  ASSERT_TRUE(other) << other.error().message;
  ASSERT_TRUE(other->Send(testsupport::HTTPRequestText(
      "POST", "/v1/pair", {{"Content-Type", "application/json"}}, pair_body)));
  auto paired = other->Read();
  ASSERT_TRUE(paired) << paired.error().message;
  EXPECT_EQ(paired->status, 200) << paired->body;
  EXPECT_NE(JSONOf(*paired).value("app_key", ""), "") << paired->body;
}

}  // namespace
}  // namespace kavro::localapi
