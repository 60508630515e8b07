// The app API served on a thread of a benchmark, paired, for timing requests over its socket.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "base/json.h"
#include "localapi/localapi.h"
#include "testsupport/appclient.h"

namespace kavro::localapi {

class PairedAPI {
 public:
  // Serves an API made of `options` (its home set) until destroyed, and pairs with it.
  explicit PairedAPI(Options options)
      : socket_(SocketPath(options.home)), api_(std::make_unique<API>(std::move(options))) {
    auto listener = api_->Listen();
    if (!listener) return;
    auto server = api_->Start(cancel_, std::move(*listener));
    if (!server) return;
    server_ = std::move(*server);
    testsupport::AppClient pairing(socket_, "");
    key_ = base::json::Parse(pairing.Do("POST", "/v1/pair")->body)->value("app_key", "");
  }
  ~PairedAPI() {
    cancel_.Stop();
    if (server_) server_->Stop();
  }
  PairedAPI(const PairedAPI&) = delete;
  PairedAPI& operator=(const PairedAPI&) = delete;

  const std::string& socket() const { return socket_; }
  const std::string& key() const { return key_; }

 private:
  std::string socket_;
  std::unique_ptr<API> api_;
  base::Cancel cancel_;
  std::unique_ptr<AppServer> server_;
  std::string key_;
};

// The median of the samples; 0 when there are none.
inline double Median(std::vector<double> samples) {
  if (samples.empty()) return 0;
  std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
  return samples[samples.size() / 2];
}

}  // namespace kavro::localapi
