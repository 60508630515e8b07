/*
 * Sets up what the sign-in tests share: an engine that only records its calls, and a served app
 * API with real session managers, a file credential store and a replica store in one home. The
 * constructor wires these into the options, starts serving and pairs, so the key is ready before
 * Post sends its first request. Recorded calls and log lines sit behind mutexes and are handed out
 * as copies, so a test can read them while the API still runs.
 */
#include "localapi/signin_testutil.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "credstore/credstore.h"

namespace kavro::localapi {

void RecordingEngine::Reload() {
  std::lock_guard<std::mutex> lock(mu_);
  ++reloads_;
}

void RecordingEngine::Stop(std::string_view participant) {
  std::lock_guard<std::mutex> lock(mu_);
  stopped_.emplace_back(participant);
}

int RecordingEngine::reloads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return reloads_;
}

std::vector<std::string> RecordingEngine::stopped() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stopped_;
}

SignInFixture::SignInFixture(const std::function<void(Options&)>& tweak) {
  Options options;
  options.engine = engine;
  options.credential_store = "file";
  options.time_zone = [] { return std::string("Europe/Paris"); };
  options.log = [this](std::string_view line) {
    std::lock_guard<std::mutex> lock(log_mu_);
    log_.emplace_back(line);
  };
  // The managers and the store need the home's path, which is known only inside this callback, so
  // they are set here and not above.
  served = std::make_unique<Served>(options, [&](const std::string& h, Options& o) {
    home = h;
    std::filesystem::create_directories(h);
    human = std::make_shared<auth::Manager>(auth::NewHumanManager(h));
    agent = std::make_shared<auth::Manager>(auth::NewManager(h));
    o.human = human;
    o.agent = agent;
    auto opened = replica::Open(h + "/cache.db");
    EXPECT_TRUE(opened) << opened.error().message;
    if (opened) store = std::move(*opened);
    o.store = store.get();
    // Runs last, so a test can override whatever was set before it.
    if (tweak) tweak(o);
  });
  key = served->Pair();
}

testsupport::HTTPAnswer SignInFixture::Post(std::string_view path, std::string_view body) const {
  Fields fields = Bearer(key);
  if (!body.empty()) fields.emplace_back("Content-Type", "application/json");
  return served->Request("POST", path, fields, body);
}

void SignInFixture::SignInPerson() const {
  auth::Session session;
  session.server = fake->URL();
  session.issuer = fake->URL();
  session.client_id = "kavro-app";
  session.token_endpoint = fake->URL() + std::string(fakeserver::kTokenPath);
  session.revocation_endpoint = fake->URL() + std::string(fakeserver::kRevokePath);
  auto issued = fake->auth().IssueTokens({.subject = "person-1", .login = "ann"});
  credstore::FileStore secrets(credstore::FilePath(home));
  auto saved = human->Save(session, secrets,
                           {issued.access_token, "Bearer", 3600, issued.refresh_token, "", 0});
  // ASSERT leaves only this method; the calling test goes on with the failure recorded.
  ASSERT_TRUE(saved) << saved.error().message;
}

std::vector<base::json::Value> SignInFixture::BodiesTo(std::string_view path) const {
  std::vector<base::json::Value> out;
  for (const auto& request : fake->RequestsTo(path)) {
    auto doc = base::json::Parse(request.body);
    // A body that does not parse becomes a null value, so positions still match the order of the
    // requests.
    out.push_back(doc ? *doc : base::json::Value());
  }
  return out;
}

std::vector<std::string> SignInFixture::Log() const {
  std::lock_guard<std::mutex> lock(log_mu_);
  return log_;
}

}  // namespace kavro::localapi
