#include <unistd.h>

#include <cerrno>

#include "auth/manager.h"
#include "base/strings.h"

namespace kavro::auth {

struct Manager::Removed {
  Session session;
  std::optional<Tokens> tokens;  // none when its set could not be read
  base::Status file_removed;     // the session file's removal, once the secret was deleted
};

base::Status Manager::Logout(const base::Cancel& cancel, LogoutResult& result) const {
  result = LogoutResult();
  auto removed = RemoveSignIn(result);
  if (!removed) return base::Fail(removed.error());
  if (!*removed) {
    result.was_logged_out = true;
    return {};
  }
  const Removed& gone = **removed;
  // Revoked only once gone from here, outside the lock: no refresh can rotate them any more, and
  // none waits for the server's answer.
  if (gone.tokens) {
    if (gone.session.revocation_endpoint.empty()) {
      result.no_endpoint = true;
    } else {
      const std::vector<std::string> failures =
          RevokeTokens(cancel, gone.session, gone.tokens->refresh_token, gone.tokens->access_token);
      result.revoked = failures.empty();
      result.revoke_error = base::JoinStrings(failures, "; ");
    }
  }
  if (!gone.file_removed) return gone.file_removed;
  result.local_removed = true;
  return {};
}

base::Result<std::optional<Manager::Removed>> Manager::RemoveSignIn(LogoutResult& result) const {
  // Under the refresh lock: a refresh in flight stores its answer first, and the set read here
  // is the one to revoke; none stores one after it.
  auto lock = LockRefreshes();
  if (!lock) return base::Fail(lock.error());
  auto session = Load();
  if (!session) {
    if (base::Is(session.error(), kNotLoggedIn)) return std::nullopt;
    return base::Fail(session.error());
  }
  result.server = session->server;
  auto store = StoreFor(session->store);
  result.store_location = store->Location();
  Removed removed{.session = std::move(*session)};
  if (auto tokens = LoadTokens(removed.session)) removed.tokens = std::move(*tokens);
  // The secret goes first: a sign-out that fails here leaves the sign-in whole, to be tried again.
  if (auto st = store->Delete(removed.session.store_account); !st) return base::Fail(st.error());
  const std::string path = SessionPath();
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    removed.file_removed = base::Fail(base::Errno("remove", path, errno));
  }
  return removed;
}

std::vector<std::string> Manager::RevokeTokens(const base::Cancel& cancel, const Session& session,
                                               const std::string& refresh_token,
                                               const std::string& access_token) const {
  std::vector<std::string> failures;
  auto revoke = [&](const std::string& token, std::string_view hint) {
    auto st = Revoke(cancel, HTTP(), session.revocation_endpoint, session.client_id, token, hint);
    if (st) return;
    // A server that revokes access tokens only with their refresh token says so this way.
    if (hint == "access_token" && IsOAuthError(st.error(), "unsupported_token_type")) return;
    failures.push_back(st.error().message);
  };
  if (!refresh_token.empty()) revoke(refresh_token, "refresh_token");
  revoke(access_token, "access_token");
  return failures;
}

}  // namespace kavro::auth
