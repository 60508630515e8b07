/*
 * Starts the app API on a temporary home folder and gives tests short ways to call it, in-process
 * or through curl. Construction runs Listen and then Start; each request dials the socket anew, so
 * no connection state carries over between calls. Failures are recorded as test failures and yield
 * empty results, so a test goes on to its own checks.
 */
#include "localapi/localapi_testutil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "testsupport/otheruser.h"

namespace kavro::localapi {

Served::Served(Options options,
               const std::function<void(const std::string& home, Options&)>& setup) {
  // The home is always replaced, while a given user home is kept. Setup runs last and can override
  // both, but must finish before the options move into the API.
  options.home = Home();
  if (options.user_home.empty()) options.user_home = UserHome();
  if (setup) setup(options.home, options);
  api_ = std::make_unique<API>(std::move(options));
  auto listener = api_->Listen();
  EXPECT_TRUE(listener) << listener.error().message;
  if (!listener) return;
  auto server = api_->Start(cancel_, std::move(*listener));
  if (!server) {
    // server_ stays null here, which Stop checks.
    served_ = base::Fail(server.error());
    return;
  }
  server_ = std::move(*server);
}

void Served::Stop() {
  // The token ends first, so requests that watch it can finish while the server stops. The
  // destructor calls this again after an explicit Stop.
  cancel_.Stop();
  if (server_) server_->Stop();
}

testsupport::HTTPAnswer Served::Request(std::string_view method, std::string_view target,
                                        const Fields& fields, std::string_view body) const {
  auto conn = testsupport::HTTPConn::DialUnix(Socket());
  EXPECT_TRUE(conn) << conn.error().message;
  if (!conn) return {};
  EXPECT_TRUE(conn->Send(testsupport::HTTPRequestText(method, target, fields, body)));
  auto answer = conn->Read();
  EXPECT_TRUE(answer) << method << " " << target << ": " << answer.error().message;
  return answer ? *answer : testsupport::HTTPAnswer{};
}

std::string Served::Pair() const {
  auto answer = Request("POST", "/v1/pair");
  EXPECT_EQ(answer.status, 200) << answer.body;
  auto doc = base::json::Parse(answer.body);
  return doc ? doc->value("app_key", "") : "";
}

base::json::Value JSONOf(const testsupport::HTTPAnswer& a) {
  auto doc = base::json::Parse(a.body);
  EXPECT_TRUE(doc) << a.body;
  return doc ? *doc : base::json::Value();
}

base::RunResult Curl(const std::string& socket, std::vector<std::string> args, bool as_nobody) {
  base::Command cmd{{"curl", "-sS", "-i", "--max-time", "30", "--unix-socket", socket},
                    base::CurrentEnvironment(),
                    ""};
  for (std::string& a : args) cmd.argv.push_back(std::move(a));
  // Declared outside the branch so that it outlives the run of the wrapped command.
  std::optional<testsupport::OtherUser> nobody;
  if (as_nobody) cmd = nobody.emplace().Wrap(std::move(cmd));
  // Longer than curl's own 30 seconds, so curl gets to report its time-out itself.
  auto run = base::RunCommand(cmd, {.timeout = std::chrono::seconds(60)});
  EXPECT_TRUE(run) << run.error().message;
  return run ? *run : base::RunResult{};
}

std::string BodyOf(const std::string& out) {
  const size_t end = out.find("\r\n\r\n");
  // Skips the four bytes of the blank line: a separator found at 12 puts the body at 16.
  return end == std::string::npos ? "" : out.substr(end + 4);
}

Fields Bearer(const std::string& key) { return {{"Authorization", "Bearer " + key}}; }

}  // namespace kavro::localapi
