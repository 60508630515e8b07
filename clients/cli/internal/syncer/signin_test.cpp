// A sign-in anew of the agent (the app's machine registration) while the daemon's calls with the
// tokens it replaces are refused.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/defer.h"
#include "fakeserver/fakeserver_testutil.h"
#include "replica/mutation.h"
#include "syncer/engine.h"
#include "syncer/syncer_testutil.h"

namespace kavro::syncer {
namespace {

using fakeserver::JSONAnswer;
using serverapi::SignInForTest;

// Where a sign-in meets the refusals of the tokens it replaces, as the agent's manager tells its
// steps: the sign-in stops at one of its steps, and the first end of a sign-in that a refusal is
// about to record waits, each until the test lets it go.
class Meeting {
 public:
  // The sign-in is the one run on the calling thread; it stops at the first of `stops` it reaches.
  void SignInHere(std::set<std::string, std::less<>> stops) {
    std::lock_guard<std::mutex> lock(mu_);
    signer_ = std::this_thread::get_id();
    stops_ = std::move(stops);
  }
  void SignInDone() { Signed("done"); }

  // The agent manager's on_step.
  void Step(std::string_view step) {
    if (std::unique_lock<std::mutex> lock(mu_); std::this_thread::get_id() != signer_) {
      if (step != "ending" || ending_seen_) return;
      ending_seen_ = ending_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return ending_go_; });
      ending_ = false;
      return;
    }
    Signed(step);
  }

  // Waits until the sign-in stopped.
  bool SignInStopped() {
    return Wait([&] { return stopped_; });
  }
  bool EndWaits() {
    std::lock_guard<std::mutex> lock(mu_);
    return ending_;
  }
  // Lets the sign-in go on, and a waiting end once the sign-in went as far as it can without it:
  // up to the refresh lock, or past storing its tokens.
  bool LetGo() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      signer_go_ = true;
      cv_.notify_all();
      if (!ending_) return true;
    }
    const bool far =
        Wait([&] { return last_ == "locking" || last_ == "stored" || last_ == "done"; });
    LetAllGo();
    return far;
  }
  void LetAllGo() {
    std::lock_guard<std::mutex> lock(mu_);
    signer_go_ = ending_go_ = true;
    cv_.notify_all();
  }

 private:
  void Signed(std::string_view step) {
    std::unique_lock<std::mutex> lock(mu_);
    last_ = step;
    cv_.notify_all();
    if (stopped_once_ || !stops_.contains(step)) return;
    stopped_once_ = stopped_ = true;
    cv_.wait(lock, [&] { return signer_go_; });
    stopped_ = false;
  }
  bool Wait(const std::function<bool()>& done) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, Rig::kWait, done);
  }

  std::mutex mu_;  // guards the members below
  std::condition_variable cv_;
  std::thread::id signer_;
  std::set<std::string, std::less<>> stops_;
  std::string last_;  // the sign-in's last step
  bool stopped_once_ = false, stopped_ = false, signer_go_ = false;
  bool ending_seen_ = false, ending_ = false, ending_go_ = false;
};

// A call of the daemon with the agent's first tokens that the server refuses.
struct RefusedCall {
  std::string name;
  std::string route;
  fakeserver::Answer refusal;
  // Whether the daemon has acted on the refusal while the new tokens are stored.
  std::function<bool(Rig&)> handled;
  // A refresh, which holds the refresh lock until it is answered.
  bool refresh = false;
  // The engine's options for the call; none: the rig's.
  std::function<void(Options&)> options;
};

std::function<bool(Rig&)> Logs(std::string text) {
  return [text = std::move(text)](Rig& r) { return r.Logged(text); };
}

// The app signs the agent in anew, as its machine registration does (a new session over the
// agent's, then the revoke mark cleared and the engine reloaded), while `call` of the daemon with
// the replaced tokens waits at the server. The server revokes the replaced sign-in, and its
// refusal of the call reaches the daemon at the sign-in's step `point`; where the daemon would
// record an end, the end waits until the sign-in went as far as it can, as when both run at once.
void SignInAnewWhileRefused(const RefusedCall& call, const std::string& point) {
  Meeting meeting;
  Rig r;
  // A refresh is the first thing the daemon does with tokens that expire within minutes.
  if (call.refresh) r.signin_ = SignInForTest(*r.fake_, r.home_.path(), false, 60);
  const std::shared_ptr<auth::Manager> agent = r.signin_.manager;
  agent->on_step = [&](std::string_view step) { meeting.Step(step); };
  const base::Cancel answered;
  fakeserver::Answer refusal = call.refusal;
  refusal.gate = answered;
  r.fake_->ScriptOnce(call.route, refusal);
  if (call.route == "POST /v1/sync/mutate") r.Enqueue();
  r.StartEngine(call.options);
  const std::string path = call.route.substr(call.route.find(' ') + 1);
  ASSERT_TRUE(r.fake_->WaitForRequests(path, 1, Rig::kWait));

  const auth::Session replaced = r.signin_.session;
  auth::Session anew;
  anew.server = replaced.server;
  anew.issuer = replaced.issuer;
  anew.client_id = "kavro-cli";
  anew.token_endpoint = replaced.token_endpoint;
  anew.revocation_endpoint = replaced.revocation_endpoint;
  anew.logged_in_at = replaced.logged_in_at + std::chrono::seconds(1);
  const fakeserver::IssuedTokens tokens = r.fake_->auth().IssueTokens({.subject = "acct-1"});
  base::Status signed_in;
  std::thread signer([&] {
    // The refused refresh holds the lock that the sign-in stores under: it stops there.
    meeting.SignInHere(call.refresh ? std::set<std::string, std::less<>>{point, "locking"}
                                    : std::set<std::string, std::less<>>{point});
    signed_in = agent->Replace(
        base::Cancel(), anew,
        {tokens.access_token, "Bearer", tokens.expires_in, tokens.refresh_token, "", 0}, "file");
    meeting.SignInDone();
  });
  const base::Defer let_go([&] {
    meeting.LetAllGo();
    answered.Stop();
    if (signer.joinable()) signer.join();
  });
  ASSERT_TRUE(meeting.SignInStopped());

  ASSERT_TRUE(auth::Revoke(base::Cancel(), agent->HTTP(), replaced.revocation_endpoint,
                           replaced.client_id, r.signin_.tokens.refresh_token, "refresh_token"));
  answered.Stop();
  ASSERT_TRUE(Rig::WaitFor([&] { return meeting.EndWaits() || call.handled(r); }))
      << "the daemon did not act on the refusal";
  ASSERT_TRUE(meeting.LetGo()) << "the sign-in did not go on";
  signer.join();
  ASSERT_TRUE(signed_in) << signed_in.error().message;
  r.store_->Resume();
  ASSERT_TRUE(r.store_->SetMeta(r.c_, "revoked:agent", ""));
  r.engine_->Reload();

  const auto uses_new_tokens = [&] {
    for (const fakeserver::LoggedRequest& req : r.fake_->RequestsTo("/v1/me")) {
      if (req.headers.Get("Authorization") == "Bearer " + tokens.access_token) return true;
    }
    return false;
  };
  ASSERT_TRUE(Rig::WaitFor([&] { return r.engine_->Active("agent") && uses_new_tokens(); }))
      << "the new sign-in does not sync; its token set records the end \"" << agent->Ended()
      << "\"";
  const std::string cmid = r.Enqueue();
  r.engine_->Kick("agent");
  r.WaitForState(cmid, replica::kStateApplied);
  EXPECT_EQ(r.fake_->RequestsTo("/v1/sync/mutate").back().headers.Get("Authorization"),
            "Bearer " + tokens.access_token);
  auto stored = agent->Load();
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_EQ(stored->logged_in_at, anew.logged_in_at);
  EXPECT_EQ(agent->LoadTokens(*stored).value_or(auth::Tokens()).access_token, tokens.access_token);
  EXPECT_EQ(agent->Ended(), "");
  EXPECT_NE(r.store_->Meta(r.c_, "revoked:agent").value_or(""), auth::SignInMark(*stored));
  EXPECT_TRUE(r.engine_->Active("agent"));
}

// Whichever call of the daemon is refused, and at whichever step of the sign-in (before the new
// tokens are stored, between storing them and revoking the old refresh token, or after), the
// agent stays signed in with the new tokens and syncs with them.
TEST(SignInAnew, TheRefusalOfAReplacedTokenNeverEndsTheSignInThatReplacedIt) {
  const fakeserver::Answer invalid_token = JSONAnswer(401, R"({"code":"invalid_token"})");
  const RefusedCall calls[] = {
      {"the identity request", "GET /v1/me", invalid_token,
       Logs("sync agent: who am I: the sign-in was replaced")},
      {"a batch", "POST /v1/sync/mutate", invalid_token, Logs("sync: agent stopped")},
      {"a stream's bootstrap", "GET /v1/sync/bootstrap", invalid_token,
       Logs("sync agent o1: the sign-in was replaced")},
      {"the event stream", "GET /v1/sync/events", invalid_token,
       [](Rig& r) {
         const std::vector<StreamStatus> streams = r.engine_->Streams();
         return !streams.empty() && streams[0].transport == "poll";
       },
       false, [](Options& o) { o.push = {"sse"}; }},
      {"a refresh", "POST /oauth/token", JSONAnswer(400, R"({"error":"invalid_grant"})"),
       Logs("a refused token was replaced meanwhile"), true},
  };
  for (const RefusedCall& call : calls) {
    for (const std::string point : {"storing", "stored", "revoked"}) {
      SCOPED_TRACE(call.name + ", refused at the sign-in's step \"" + point + "\"");
      SignInAnewWhileRefused(call, point);
    }
  }
}

}  // namespace
}  // namespace kavro::syncer
