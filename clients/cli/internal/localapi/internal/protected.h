// The protected folders: GET /v1/protected, the refusal of a route's folder under a rule, and the
// account's rules kept from the server's answer to saved settings.
#pragma once

#include <optional>
#include <string_view>

#include "gitinfo/gitinfo.h"
#include "localapi/internal/context.h"

namespace kavro::localapi {

class ProtectedRoutes {
 public:
  explicit ProtectedRoutes(const Context& ctx) : ctx_(ctx) {}
  void Register(httpserver::Router& router);

  void HandleProtected(httpserver::Request& r, httpserver::ResponseWriter& w);

 private:
  const Context& ctx_;
};

// RefuseProtectedGit answers 403 "folder_protected" and returns true when folder (with its
// repository facts when known, else read from disk) is protected; otherwise writes nothing.
bool RefuseProtectedGit(const Context& ctx, httpserver::ResponseWriter& w, std::string_view folder,
                        const std::optional<gitinfo::Info>& git);
// SettingsSaved stores the account's protected folders from the server's answer to saved
// account settings (unforced: a newer version from the server stays); an answer that is not
// settings of an account is passed over, and a failure only logged.
void SettingsSaved(const Context& ctx, std::string_view server, std::string_view body);

}  // namespace kavro::localapi
