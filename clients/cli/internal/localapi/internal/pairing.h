// POST /v1/pair: hands the app its key.
#pragma once

#include <mutex>

#include "localapi/internal/context.h"

namespace kavro::localapi {

class PairingRoutes {
 public:
  explicit PairingRoutes(const Context& ctx) : ctx_(ctx) {}
  void Register(httpserver::Router& router);

  void HandlePair(httpserver::Request& r, httpserver::ResponseWriter& w);

 private:
  const Context& ctx_;
  // Held while the pairing file is read and created or replaced, so two pairings cannot both
  // find none; never across a server call.
  std::mutex pairing_mu_;
};

}  // namespace kavro::localapi
