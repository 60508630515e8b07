// The app API served with both participants' token managers, a replica and a recording engine,
// talking to the fake server: the fixture of the sign-in tests.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "auth/manager.h"
#include "base/json.h"
#include "fakeserver/fakeserver.h"
#include "localapi/localapi.h"
#include "localapi/localapi_testutil.h"
#include "replica/store.h"

namespace kavro::localapi {

// An engine that records what the API asks of it.
class RecordingEngine : public Engine {
 public:
  std::optional<serverapi::Client> APIClient(std::string_view) const override {
    return std::nullopt;
  }
  void SyncNow() override {}
  void Reload() override;
  void Stop(std::string_view participant) override;
  int reloads() const;
  std::vector<std::string> stopped() const;

 private:
  mutable std::mutex mu_;
  int reloads_ = 0;
  std::vector<std::string> stopped_;
};

struct SignInFixture {
  // tweak may change the options once the home folder is known.
  explicit SignInFixture(const std::function<void(Options&)>& tweak = nullptr);

  // Post sends a paired request with a JSON body.
  testsupport::HTTPAnswer Post(std::string_view path, std::string_view body = "") const;
  // SignInPerson stores a person's session at the fake server, as a finished sign-in leaves it.
  void SignInPerson() const;
  // The fake's requests to path, their bodies parsed.
  std::vector<base::json::Value> BodiesTo(std::string_view path) const;
  std::vector<std::string> Log() const;

  std::unique_ptr<fakeserver::Server> fake = fakeserver::Server::Start().value();
  std::shared_ptr<auth::Manager> human;
  std::shared_ptr<auth::Manager> agent;
  std::shared_ptr<RecordingEngine> engine = std::make_shared<RecordingEngine>();
  std::unique_ptr<replica::Store> store;
  std::string home;

 private:
  mutable std::mutex log_mu_;
  std::vector<std::string> log_;

 public:
  // Declared last: it stops serving before what it uses goes.
  std::unique_ptr<Served> served;
  std::string key;
};

}  // namespace kavro::localapi
