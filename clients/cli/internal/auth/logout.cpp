#include <unistd.h>

#include <cerrno>

#include "auth/manager.h"
#include "base/strings.h"

namespace kavro::auth {

base::Status Manager::Logout(const base::Cancel& cancel, LogoutResult& result) const {
  result = LogoutResult();
  auto session = Load();
  if (!session) {
    if (base::Is(session.error(), kNotLoggedIn)) {
      result.was_logged_out = true;
      return {};
    }
    return base::Fail(session.error());
  }
  result.server = session->server;
  auto store = StoreFor(session->store);
  result.store_location = store->Location();

  if (auto tokens = LoadTokens(*session); tokens) {
    if (session->revocation_endpoint.empty()) {
      result.no_endpoint = true;
    } else {
      std::vector<std::string> failures;
      auto revoke = [&](const std::string& token, const char* hint) {
        auto st =
            Revoke(cancel, HTTP(), session->revocation_endpoint, session->client_id, token, hint);
        if (st) return true;
        // A server that revokes access tokens only with their refresh token says so this way.
        if (std::string_view(hint) == "access_token" &&
            IsOAuthError(st.error(), "unsupported_token_type")) {
          return true;
        }
        failures.push_back(st.error().message);
        return false;
      };
      if (!tokens->refresh_token.empty()) revoke(tokens->refresh_token, "refresh_token");
      revoke(tokens->access_token, "access_token");
      result.revoked = failures.empty();
      result.revoke_error = base::JoinStrings(failures, "; ");
    }
  }

  if (auto st = store->Delete(session->store_account); !st) return st;
  const std::string path = SessionPath();
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::Fail(base::Errno("remove", path, errno));
  }
  result.local_removed = true;
  return {};
}

}  // namespace kavro::auth
