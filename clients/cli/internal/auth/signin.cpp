/*
 * Stores a new sign-in over whatever session was there before, then revokes the old refresh token.
 * SaveCodeLogin and SaveSignIn build the session and go through Replace, which opens the
 * credential store and hands over to SignInOver. StoreOver does the swap under the refresh lock
 * and returns what it replaced, and the revocation follows once that lock's scope has ended.
 */
#include "auth/codeflow.h"
#include "auth/manager.h"

namespace kavro::auth {

// The store is opened first, so a kind that cannot be opened fails while the current session is
// still in place.
base::Status Manager::Replace(const base::Cancel& cancel, Session session,
                              const TokenResponse& answer, std::string_view kind) const {
  auto opened = credstore::Open(kind, home, store_env);
  if (!opened) return base::Fail(opened.error());
  if (base::IsZero(session.logged_in_at)) session.logged_in_at = Now();
  session.store_account.clear();
  auto replaced = SignInOver(cancel, std::move(session), *opened->store, answer);
  if (!replaced) return base::Fail(replaced.error());
  return {};
}

base::Result<bool> Manager::SignInOver(const base::Cancel& cancel, Session session,
                                       credstore::Store& store, const TokenResponse& answer) const {
  Step("storing");
  auto replaced = StoreOver(std::move(session), store, answer);
  if (!replaced) return base::Fail(replaced.error());
  Step("stored");
  // Revoked only now: a refusal of the old tokens that the revocation brings about finds the new
  // ones stored, and ends nothing.
  if (const std::optional<Replaced>& old = *replaced;
      old && old->tokens && !old->tokens->refresh_token.empty() &&
      !old->session.revocation_endpoint.empty() &&
      old->tokens->refresh_token != answer.refresh_token) {
    (void)Revoke(cancel, HTTP(), old->session.revocation_endpoint, old->session.client_id,
                 old->tokens->refresh_token, "refresh_token");
  }
  Step("revoked");
  return replaced->has_value();
}

base::Result<std::optional<Manager::Replaced>> Manager::StoreOver(
    Session session, credstore::Store& store, const TokenResponse& answer) const {
  auto lock = LockRefreshes();
  if (!lock) return base::Fail(lock.error());
  std::optional<Replaced> replaced;
  // A session that cannot be loaded counts as none. If only its tokens cannot be loaded, the
  // revocation is skipped but the old entry can still be deleted.
  if (auto old = Load(); old) {
    replaced = Replaced{.session = std::move(*old)};
    if (auto tokens = LoadTokens(replaced->session)) replaced->tokens = std::move(*tokens);
  }
  // Taken before session is moved into Save.
  const std::string account = CredentialAccount(session);
  if (auto st = Save(std::move(session), store, answer); !st) return base::Fail(st.error());
  // With the same kind and account, Save has just written the new tokens to that entry, and
  // deleting it would lose them. Going from file to keyring, the file's entry is deleted, and only
  // after the save worked.
  if (replaced &&
      (replaced->session.store != store.Kind() || replaced->session.store_account != account)) {
    (void)StoreFor(replaced->session.store)->Delete(replaced->session.store_account);
  }
  return replaced;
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
  // Replace received a copy, so s lacks what saving fills in, such as the store account; the
  // stored session is read back instead.
  return Load();
}

base::Result<Session> Manager::SaveCodeLogin(const base::Cancel& cancel, const CodeFlow& flow,
                                             const TokenResponse& answer,
                                             std::string_view kind) const {
  return SaveSignIn(cancel, flow.server, flow.metadata, flow.client_id, answer, kind);
}

}  // namespace kavro::auth
