// The server proxy: /v1/server/ forwards the app's allowed server calls under the person's
// sign-in.
#pragma once

#include "localapi/internal/context.h"

namespace kavro::localapi {

class ProxyRoutes {
 public:
  explicit ProxyRoutes(const Context& ctx) : ctx_(ctx) {}
  void Register(httpserver::Router& router);

  void HandleProxy(httpserver::Request& r, httpserver::ResponseWriter& w);

 private:
  const Context& ctx_;
};

}  // namespace kavro::localapi
