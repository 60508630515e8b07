// The desktop app's sign-in through the built program: `kavro daemon run` on a temporary home
// whose config.toml names the fake server, and curl on app.sock as the app's stand-in.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "fakeserver/fakeserver_testutil.h"
#include "localapi/localapi.h"
#include "localapi/localapi_testutil.h"
#include "localapi/status_testutil.h"
#include "testsupport/program.h"
#include "testsupport/tempdir.h"

namespace kavro::localapi {
namespace {

using base::json::Value;
using std::chrono::seconds;

struct CurlAnswer {
  int status = 0;
  Value doc;
};

struct Frame {
  std::string event;
  Value data;
};

bool SignedOutReset(const Frame& f) {
  return f.event == "reset" && f.data["reason"] == "signed_out";
}

// The frames curl -N printed so far, for a test that waits for one of them.
class Printed {
 public:
  // Add takes one line of curl's output; true until a frame matched `last`.
  bool Add(std::string_view line, const std::function<bool(const Frame&)>& last) {
    std::lock_guard lock(mu_);
    if (line.starts_with("event: ")) event_ = line.substr(7);
    if (!line.starts_with("data: ")) return true;
    frames_.push_back({event_, Value::parse(line.substr(6), nullptr, false)});
    cv_.notify_all();
    return !last(frames_.back());
  }
  // Waits up to 60 s for a frame that matches.
  bool WaitFor(const std::function<bool(const Frame&)>& match) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, seconds(60),
                        [&] { return std::any_of(frames_.begin(), frames_.end(), match); });
  }
  // The event names so far, to show what came.
  std::string Events() {
    std::lock_guard lock(mu_);
    std::string out;
    for (const Frame& f : frames_) out += f.event + " " + f.data.dump() + "\n";
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string event_;
  std::vector<Frame> frames_;
};

// Within polls done every 20 ms until it holds; false after the time.
bool Within(std::chrono::seconds time, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + time;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class AppThroughTheDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = testsupport::KavroProgram();
    ASSERT_FALSE(program_.empty()) << "the built kavro was not found: set KAVRO_BINARY";
    fake_ = fakeserver::StartForTest();
    ASSERT_TRUE(fake_);
    fake_->auth().AddAppUser({.login = "ann", .password = "pw-1", .totp_code = "123456"});
    // Both participants' runners read their identity here.
    fake_->Script("GET /v1/me", fakeserver::JSONAnswer(200, AgentMe()));
    tmp_.Write("home/config.toml",
               "server = \"" + fake_->URL() + "\"\ncredential_store = \"file\"\n");
    std::vector<std::string> env = {"KAVRO_HOME=" + home_, "HOME=" + tmp_.path(), "KAVRO_LANG=en",
                                    "PATH=/usr/bin:/bin"};
    if (const char* asan = std::getenv("ASAN_OPTIONS")) {
      env.push_back(std::string("ASAN_OPTIONS=") + asan);
    }
    base::RunOptions opts;
    opts.cancel = stop_daemon_;
    opts.kill_grace = seconds(30);  // it ends by itself on SIGTERM
    daemon_ = std::async(std::launch::async,
                         [argv = std::vector<std::string>{program_, "daemon", "run"}, env, opts] {
                           return base::RunCommand({.argv = argv, .env = env}, opts);
                         });
    ASSERT_TRUE(Within(seconds(60), [&] { return ::access(socket_.c_str(), F_OK) == 0; }))
        << "no app socket";
  }

  void TearDown() override {
    if (!daemon_.valid()) return;
    stop_daemon_.Stop();
    auto ended = daemon_.get();
    ASSERT_TRUE(ended) << ended.error().message;
    EXPECT_EQ(ended->exit_code, 0);
    // The daemon's log, to see why.
    if (HasFailure()) std::cerr << ended->err;
  }

  // Call sends one request with curl, with the app key once paired and a JSON body when given.
  CurlAnswer Call(const std::string& method, const std::string& path,
                  const std::string& body = "") const {
    std::vector<std::string> args = {"-X", method};
    if (!key_.empty()) args.insert(args.end(), {"-H", "Authorization: Bearer " + key_});
    if (!body.empty())
      args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
    args.push_back("http://app" + path);
    const base::RunResult run = Curl(socket_, args);
    CurlAnswer answer;
    if (std::sscanf(run.out.c_str(), "HTTP/1.1 %d", &answer.status) != 1) answer.status = 0;
    answer.doc = Value::parse(BodyOf(run.out), nullptr, false);
    return answer;
  }

  testsupport::TempDir tmp_;
  const std::string home_ = tmp_.Join("home");
  const std::string socket_ = SocketPath(home_);
  std::string program_;
  std::unique_ptr<fakeserver::Server> fake_;
  base::Cancel stop_daemon_;
  std::future<base::Result<base::RunResult>> daemon_;
  std::string key_;
};

TEST_F(AppThroughTheDaemon, PairsSignsInWithPasswordAndCodeAndShowsBothParticipants) {
  const CurlAnswer paired = Call("POST", "/v1/pair", R"({"app":{"name":"curl","version":"1"}})");
  ASSERT_EQ(paired.status, 200) << paired.doc;
  key_ = paired.doc.value("app_key", "");
  ASSERT_TRUE(key_.starts_with(kKeyPrefix)) << paired.doc;

  const CurlAnswer password =
      Call("POST", "/v1/auth/human/sign-in", R"({"login":"ann","password":"pw-1"})");
  ASSERT_EQ(password.status, 200) << password.doc;
  EXPECT_EQ(password.doc["status"], "totp_required");
  const CurlAnswer code = Call("POST", "/v1/auth/human/totp", R"({"code":"123456"})");
  ASSERT_EQ(code.status, 200) << code.doc;
  EXPECT_EQ(code.doc["status"], "signed_in");
  EXPECT_EQ(code.doc["account"]["server"], fake_->URL()) << "the server of config.toml";

  // The machine registered as what it runs on.
  const auto registrations = fake_->RequestsTo("/v1/machines");
  ASSERT_EQ(registrations.size(), 1u);
  EXPECT_EQ(Value::parse(registrations[0].body)["os"], "linux");

  // The engine picks both participants up; the agent's stream of "o1" is listed.
  Value status;
  const bool listed = Within(seconds(30), [&] {
    status = Call("GET", "/v1/status").doc;
    if (!status.is_object()) return false;
    for (const Value& stream : status["sync"]) {
      if (stream["principal"] == "agent" && stream["org_id"] == "o1") return true;
    }
    return false;
  });
  EXPECT_TRUE(listed) << status;
  EXPECT_EQ(status["machine"]["signed_in"], true) << status;
  EXPECT_EQ(status["human"]["signed_in"], true) << status;
  EXPECT_EQ(status["machine"]["server"], fake_->URL());
}

TEST_F(AppThroughTheDaemon, ALogoutShowsASignedOutResetOnTheOpenEventStream) {
  key_ = Call("POST", "/v1/pair").doc.value("app_key", "");
  ASSERT_FALSE(key_.empty());
  ASSERT_EQ(Call("POST", "/v1/auth/human/sign-in", R"({"login":"ann","password":"pw-1"})").status,
            200);
  ASSERT_EQ(Call("POST", "/v1/auth/human/totp", R"({"code":"123456"})").doc["status"], "signed_in");

  Printed printed;
  auto following = std::async(std::launch::async, [&] {
    base::RunOptions opts;
    opts.stdout_lines = true;
    // Read until the reset of the sign-out.
    opts.on_stdout = [&](std::string_view line) { return printed.Add(line, SignedOutReset); };
    opts.timeout = seconds(90);
    return base::RunCommand({.argv = {"curl", "-sS", "-N", "--unix-socket", socket_, "-H",
                                      "Authorization: Bearer " + key_, "http://app/v1/events"},
                             .env = base::CurrentEnvironment()},
                            opts);
  });
  ASSERT_TRUE(printed.WaitFor([](const Frame& f) { return f.event == "hello"; }));

  const CurlAnswer out = Call("POST", "/v1/auth/human/logout", R"({"force":true})");
  ASSERT_EQ(out.status, 200) << out.doc;
  EXPECT_EQ(out.doc["signed_out"], true);

  EXPECT_TRUE(printed.WaitFor(SignedOutReset)) << printed.Events();
  auto ended = following.get();
  ASSERT_TRUE(ended) << ended.error().message;
  EXPECT_TRUE(ended->stopped_early) << ended->err;
  EXPECT_EQ(Call("GET", "/v1/status").doc["human"], Value({{"signed_in", false}}));
}

}  // namespace
}  // namespace kavro::localapi
