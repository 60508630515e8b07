#include "auth/codeflow.h"
#include "auth/manager.h"

namespace kavro::auth {

base::Status Manager::Replace(const base::Cancel& cancel, Session session,
                              const TokenResponse& answer, std::string_view kind) const {
  auto opened = credstore::Open(kind, home, store_env);
  if (!opened) return base::Fail(opened.error());
  if (auto old = Load(); old) {
    auto tokens = LoadTokens(*old);
    if (tokens && !tokens->refresh_token.empty() && !old->revocation_endpoint.empty() &&
        tokens->refresh_token != answer.refresh_token) {
      (void)Revoke(cancel, HTTP(), old->revocation_endpoint, old->client_id, tokens->refresh_token,
                   "refresh_token");
    }
    (void)StoreFor(old->store)->Delete(old->store_account);
  }
  if (base::IsZero(session.logged_in_at)) session.logged_in_at = Now();
  session.store_account.clear();
  return Save(std::move(session), *opened->store, answer);
}

base::Result<Session> Manager::SaveSignIn(const base::Cancel& cancel, const std::string& server,
                                          const Metadata& metadata, const std::string& client_id,
                                          const TokenResponse& answer,
                                          std::string_view kind) const {
  Session s;
  s.server = server;
  s.issuer = metadata.issuer;
  s.client_id = client_id;
  s.token_endpoint = metadata.token_endpoint;
  s.revocation_endpoint = metadata.revocation_endpoint;
  s.logged_in_at = Now();
  if (auto st = Replace(cancel, s, answer, kind); !st) return base::Fail(st.error());
  return Load();
}

base::Result<Session> Manager::SaveCodeLogin(const base::Cancel& cancel, const CodeFlow& flow,
                                             const TokenResponse& answer,
                                             std::string_view kind) const {
  return SaveSignIn(cancel, flow.server, flow.metadata, flow.client_id, answer, kind);
}

}  // namespace kavro::auth
