// The app API served for a test, on a temporary home folder, and small readers of
// its answers.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "localapi/localapi.h"
#include "testsupport/httpconn.h"
#include "testsupport/tempdir.h"

namespace kavro::localapi {

using Fields = std::vector<std::pair<std::string, std::string>>;

class Served {
 public:
  // setup may fill in more options once the home folder is known.
  explicit Served(Options options = {},
                  const std::function<void(const std::string& home, Options&)>& setup = nullptr);
  ~Served() { Stop(); }

  // Stop ends the requests' token and stops the app API (AppServer::Stop).
  void Stop();

  std::string Home() const { return tmp_.Join("home"); }
  std::string UserHome() const { return tmp_.Join("user"); }
  const std::string& Root() const { return tmp_.path(); }
  std::string Socket() const { return SocketPath(Home()); }
  std::string Pairing() const { return tmp_.Read("home/app-pairing.json"); }
  void WritePairing(std::string_view text) const { tmp_.Write("home/app-pairing.json", text); }
  const base::Status& served() const { return served_; }

  // Request sends one request on a new connection and reads the answer.
  testsupport::HTTPAnswer Request(std::string_view method, std::string_view target,
                                  const Fields& fields = {}, std::string_view body = "") const;
  // Pair pairs without a key and returns the new key.
  std::string Pair() const;

 private:
  testsupport::TempDir tmp_;
  std::unique_ptr<API> api_;
  base::Cancel cancel_;
  std::unique_ptr<AppServer> server_;
  base::Status served_;  // of API::Start
};

// A writer that keeps the answer, for helpers that routes call.
class RecordingWriter : public httpserver::ResponseWriter {
 public:
  base::Status WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
    return {};
  }
  base::Status Write(std::string_view data) override {
    (void)WriteHeader(200);
    body_ += data;
    return {};
  }
  base::Status Reply(int status, std::string_view body) override {
    (void)WriteHeader(status);
    body_ += body;
    return {};
  }
  void Abort() override {}
  void CloseAfter() override {}
  bool started() const override { return status_ != 0; }
  int status_ = 0;
  std::string body_;
};

base::json::Value JSONOf(const testsupport::HTTPAnswer& a);

// Curl runs curl -i on the API's socket as this user, or as uid 65534 when as_nobody.
base::RunResult Curl(const std::string& socket, std::vector<std::string> args,
                     bool as_nobody = false);
// BodyOf is the body after the header of curl -i's output.
std::string BodyOf(const std::string& out);
Fields Bearer(const std::string& key);

}  // namespace kavro::localapi
