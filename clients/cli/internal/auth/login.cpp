/*
 * Runs the whole device login: discovery, opening the store, getting a code, showing it, polling,
 * then storing the session with its tokens. Each step needs the one before, and the first failure
 * ends the login, except that a browser which does not open is merely reported. Nothing is handed
 * to SignInOver until the server has given tokens.
 */
#include "auth/login.h"

#include "base/peertime.h"

namespace kavro::auth {

const std::vector<std::string>& DefaultScopes() {
  static const std::vector<std::string> scopes = {
      "issues:read", "issues:write",   "sessions:write", "questions:write", "git:write",
      "memory:read", "memory:propose", "memory:write",   "rules:read",      "offline_access"};
  return scopes;
}

base::Result<LoginResult> Manager::Login(const base::Cancel& cancel,
                                         const LoginOptions& options) const {
  auto server = NormalizeServer(options.server);
  if (!server) return base::Fail(server.error());
  const std::string client_id = options.client_id.empty() ? "kavro-cli" : options.client_id;
  const std::vector<std::string>& requested =
      options.scopes.empty() ? DefaultScopes() : options.scopes;

  auto md = Discover(cancel, HTTP(), *server);
  if (!md) return base::Fail(md.error());
  // Opened before a code is asked for, so that an unusable store fails the login before the
  // participant has approved anything.
  auto opened = credstore::Open(options.store, home, store_env);
  if (!opened) return base::Fail(opened.error());
  if (options.on_store) options.on_store(*opened->store, opened->fell_back);

  auto da = StartDevice(cancel, HTTP(), *md, client_id, Scopes(requested, *md));
  if (!da) return base::Fail(da.error());
  if (options.on_code) options.on_code(*da);
  if (options.open) {
    // The complete address is preferred when the server gave one; otherwise the plain one is
    // opened.
    const std::string& uri = da->verification_uri_complete.empty() ? da->verification_uri
                                                                   : da->verification_uri_complete;
    if (auto st = options.open(uri); !st && options.on_open_error)
      options.on_open_error(st.error());
  }
  auto answer = PollDevice(cancel, HTTP(), *md, client_id, *da, options.sleep);
  if (!answer) return base::Fail(answer.error());

  Session s;
  s.server = *server;
  s.issuer = md->issuer;
  s.client_id = client_id;
  s.token_endpoint = md->token_endpoint;
  s.revocation_endpoint = md->revocation_endpoint;
  s.device_authorization_endpoint = md->device_authorization_endpoint;
  // One reading of the clock serves both the sign-in time and the expiry below.
  const base::SysTime now = Now();
  s.logged_in_at = now;
  LoginResult result;
  result.fell_back = opened->fell_back;
  auto replaced = SignInOver(cancel, std::move(s), *opened->store, *answer);
  if (!replaced) return base::Fail(replaced.error());
  result.replaced = *replaced;
  // The session was moved into SignInOver, so the result takes it from the session file as saved.
  auto saved = Load();
  if (!saved) return base::Fail(saved.error());
  result.session = std::move(*saved);
  // Without a positive lifetime, expires stays at the zero time.
  if (answer->expires_in > 0) {
    result.expires = now + base::PeerSeconds(answer->expires_in, base::kMaxPeerLifetime);
  }
  return result;
}

}  // namespace kavro::auth
