#include "auth/manager.h"

#include <nlohmann/json.hpp>

#include "auth/internal/session_json.h"
#include "auth/internal/tokenhold.h"
#include "base/path.h"
#include "base/peertime.h"
#include "base/strings.h"
#include "filelock/filelock.h"
#include "fsutil/fsutil.h"

namespace kavro::auth {

namespace {

constexpr std::chrono::milliseconds kRefreshLockWait{30000};
// How often a held token set is offered to the store again between refreshes: each attempt
// writes the store (for the keychain, a run of its tool).
constexpr std::chrono::seconds kHeldSaveEvery{10};
constexpr std::chrono::seconds kExpiryMargin{300};
constexpr auto kRequestLimit = std::chrono::seconds(20);

// MakeTokens builds the token set from a token answer; when refreshing, what the answer leaves
// out (refresh token, scope) is kept from the previous set.
Tokens MakeTokens(const TokenResponse& answer, base::SysTime now, const Tokens* previous) {
  Tokens t;
  t.access_token = answer.access_token;
  t.refresh_token = answer.refresh_token;
  t.token_type = answer.token_type;
  t.scope = answer.scope;
  t.updated_at = now;
  if (answer.expires_in > 0) {
    t.expires_at = now + base::PeerSeconds(answer.expires_in, base::kMaxPeerLifetime);
  }
  if (answer.refresh_expires_in > 0) {
    t.refresh_expires_at =
        now + base::PeerSeconds(answer.refresh_expires_in, base::kMaxPeerLifetime);
  }
  if (previous != nullptr) {
    if (t.refresh_token.empty()) {
      t.refresh_token = previous->refresh_token;
      t.refresh_expires_at = previous->refresh_expires_at;
    }
    if (t.scope.empty()) t.scope = previous->scope;
  }
  return t;
}

std::string CompactJSON(const base::json::Value& v) {
  // Texts and whole numbers only: the writer cannot fail on them.
  return base::json::Marshal(v).value_or("{}");
}

}  // namespace

base::Error ErrNotLoggedIn() { return base::Error(kNotLoggedIn, "not logged in"); }
base::Error ErrSessionEnded() { return base::Error(kSessionEnded, "session ended"); }
base::Error ErrMachineRevoked() {
  base::Error e = base::WrapAs("machine revoked: session ended", ErrSessionEnded());
  e.kind = &kMachineRevoked;
  return e;
}

base::Error ErrSessionReplaced() {
  return base::Error(kSessionReplaced, "the sign-in was replaced");
}

base::Error EndedError(std::string_view reason) {
  return reason == kEndedMachineRevoked ? ErrMachineRevoked() : ErrSessionEnded();
}

std::shared_ptr<httpc::Client> NewHTTPClient(base::Clock::duration limit) {
  return std::make_shared<httpc::Client>(httpc::ClientOptions{.timeout = limit});
}

Manager::Manager() : hold_(std::make_shared<internal::TokenHold>()) {}

Manager NewManager(std::string home) {
  Manager m;
  m.home = std::move(home);
  m.http = NewHTTPClient(kRequestLimit);
  return m;
}

Manager NewHumanManager(std::string home) {
  Manager m = NewManager(std::move(home));
  m.session_name = "auth-human.json";
  m.store_prefix = "human:";
  return m;
}

std::string Manager::SessionPath() const {
  return base::path::Join(home, session_name.empty() ? "auth.json" : session_name);
}

base::SysTime Manager::Now() const { return now ? now() : base::Now(); }

const httpc::Client& Manager::HTTP() const {
  static const std::shared_ptr<httpc::Client> fallback = NewHTTPClient(kRequestLimit);
  return http ? *http : *fallback;
}

std::unique_ptr<credstore::Store> Manager::StoreFor(std::string_view kind) const {
  return store ? store(kind) : credstore::ByKind(kind, home, store_env);
}

base::Result<Session> Manager::Load() const {
  const std::string path = SessionPath();
  auto text = fsutil::ReadIfExists(path);
  if (!text) return base::Fail(text.error());
  if (!*text) return base::Fail(ErrNotLoggedIn());
  auto session = internal::ParseSession(**text);
  if (!session) return base::Fail(base::Wrap(path, session.error()));
  return session;
}

base::Result<Tokens> Manager::LoadTokens(const Session& session) const {
  auto stored = StoredTokens(session);
  if (!stored) return stored;
  if (auto held = HeldFor(session, *stored)) return std::move(held->tokens);
  return stored;
}

std::optional<internal::HeldTokens> Manager::HeldFor(const Session& session,
                                                     const Tokens& stored) const {
  std::optional<internal::HeldTokens> held = hold_->Get();
  // The stored set may carry an end mark made by another process that refreshed with the set
  // this one replaces: the server refused only what it had rotated away.
  if (held && held->account == session.store_account && stored.refresh_token == held->replaces &&
      stored.access_token != held->tokens.access_token) {
    return held;
  }
  return std::nullopt;
}

base::Result<Tokens> Manager::StoredTokens(const Session& session) const {
  auto secret = StoreFor(session.store)->Get(session.store_account);
  if (!secret) {
    if (base::Is(secret.error(), credstore::kNotFound)) return base::Fail(ErrNotLoggedIn());
    return base::Fail(secret.error());
  }
  auto tokens = internal::ParseTokens(*secret);
  if (!tokens) return base::Fail(base::Wrap("stored tokens are damaged", tokens.error()));
  return tokens;
}

std::string Manager::CredentialAccount(const Session& session) const {
  if (!session.store_account.empty()) return session.store_account;
  return (store_prefix.empty() ? "session:" : store_prefix) + session.issuer;
}

base::Result<filelock::Locked> Manager::LockRefreshes() const {
  Step("locking");
  return filelock::Lock(base::path::Join(home, "auth.lock"), kRefreshLockWait);
}

void Manager::Step(std::string_view step) const {
  if (on_step) on_step(step);
}

base::Status Manager::Save(Session session, credstore::Store& store,
                           const TokenResponse& answer) const {
  if (auto st = fsutil::MkdirAll(home, 0700); !st) return st;
  session.store = store.Kind();
  session.store_account = CredentialAccount(session);
  session.account = AccountFromJWT(answer.access_token);
  session.refresh_token_issued = !answer.refresh_token.empty();
  if (session.scope.empty()) session.scope = answer.scope;
  const Tokens tokens = MakeTokens(answer, Now(), nullptr);
  if (auto st = store.Set(session.store_account, CompactJSON(tokens.ToJSON())); !st) return st;
  auto text = base::json::Encode(session.ToJSON(), {.indent = true});
  if (!text) return base::Fail(text.error());
  return fsutil::WriteFileAtomic(SessionPath(), *text, 0600);
}

bool Manager::Expired(const Tokens& tokens) const {
  if (tokens.access_token.empty()) return true;
  if (base::IsZero(tokens.expires_at)) return false;
  return !(Now() + kExpiryMargin < tokens.expires_at);
}

base::Result<std::string> Manager::AccessToken(const base::Cancel& cancel) const {
  auto session = Load();
  if (!session) return base::Fail(session.error());
  auto tokens = LoadTokens(*session);
  if (!tokens) return base::Fail(tokens.error());
  if (!tokens->ended.empty()) return base::Fail(EndedError(tokens->ended));
  if (!Expired(*tokens)) {
    // A refresh that finds the set valid only saves what is held.
    if (SaveDue(*session)) {
      if (auto fresh = RefreshLocked(cancel, false, nullptr)) return fresh->access_token;
    }
    return tokens->access_token;
  }
  auto fresh = RefreshLocked(cancel, false, nullptr);
  if (!fresh) return base::Fail(fresh.error());
  return fresh->access_token;
}

bool Manager::SaveDue(const Session& session) const {
  std::optional<internal::HeldTokens> held = hold_->Get();
  return held && held->account == session.store_account && Now() >= held->tried + kHeldSaveEvery;
}

std::string SignInMark(const Session& session) {
  return session.issuer + "|" + base::FormatRFC3339Nano(session.logged_in_at);
}

std::string Manager::SignInMark() const {
  auto session = Load();
  return session ? auth::SignInMark(*session) : "";
}

std::string Manager::Ended() const {
  auto session = Load();
  if (!session) return "";
  auto tokens = LoadTokens(*session);
  return tokens ? tokens->ended : "";
}

base::Result<Tokens> Manager::Refresh(const base::Cancel& cancel, bool force) const {
  return RefreshLocked(cancel, force, nullptr);
}

base::Result<Tokens> Manager::Rejected(const base::Cancel& cancel, std::string_view refused) const {
  const std::string token(refused);
  return RefreshLocked(cancel, false, &token);
}

base::Result<Tokens> Manager::RefreshLocked(const base::Cancel& cancel, bool force,
                                            const std::string* refused) const {
  auto lock = LockRefreshes();
  if (!lock) return base::Fail(lock.error());
  // Read under the lock: another thread or process may have refreshed meanwhile, or signed in
  // anew, in which case the refresh is the new sign-in's and a refused token is not its own.
  auto loaded = Load();
  if (!loaded) return base::Fail(loaded.error());
  const Session& session = *loaded;
  auto stored = StoredTokens(session);
  if (!stored) return base::Fail(stored.error());
  // Only here, under the lock, is what the store holds known to stay: a held set that the store
  // has taken meanwhile, or that a sign-in replaced, is let go.
  std::optional<internal::HeldTokens> held = HeldFor(session, *stored);
  if (!held) hold_->Clear();
  if (held && SaveHeld(session, *held)) {
    *stored = std::move(held->tokens);
    held.reset();
  }
  const Tokens& current = held ? held->tokens : *stored;
  // The server refused this refresh token before: asking again would only be refused again.
  if (!current.ended.empty()) return base::Fail(EndedError(current.ended));
  if (refused != nullptr ? current.access_token != *refused : !force && !Expired(current)) {
    return current;
  }
  if (current.refresh_token.empty()) return base::Fail(ErrSessionEnded());
  if (std::optional<base::Error> ended = cancel.Err()) return base::Fail(std::move(*ended));
  // Once sent, the request is not given up for the caller's sake (a daemon stopping): the server
  // may rotate the refresh token at any moment, and only the stored answer keeps the session.
  // The request limit alone bounds it.
  const base::Cancel until_answered = base::Cancel().WithTimeout(kRequestLimit);
  auto answer = RefreshToken(until_answered, HTTP(), session.token_endpoint, session.client_id,
                             current.refresh_token);
  if (!answer) {
    if (const OAuthError* e = OAuthErrorOf(answer.error()); e && e->code == "invalid_grant") {
      const bool revoked = base::TrimSpace(e->description).starts_with("machine_revoked");
      const std::string_view reason = revoked ? kEndedMachineRevoked : kEndedSession;
      if (held) {
        // The refused token is the one this process held: the session is over, whether or not
        // the store takes the mark.
        Step("ending");
        held->tokens.ended = reason;
        (void)SaveHeld(session, *held);
      } else {
        MarkEnded(session, *stored, reason);
      }
      return base::Fail(EndedError(reason));
    }
    return base::Fail(answer.error());
  }
  Step("refreshed");
  // Sign-outs and sign-ins take this lock, but one of an earlier version, or a hand that removes
  // the files, does not: a sign-in taken away while the server answered keeps nothing of its
  // refresh, and the tokens just issued, which nobody else knows, are revoked.
  if (std::optional<base::Error> taken = Taken(session, *stored)) {
    lock->Release();
    if (!session.revocation_endpoint.empty()) {
      (void)RevokeTokens(base::Cancel().WithTimeout(kRequestLimit), session, answer->refresh_token,
                         answer->access_token);
    }
    return base::Fail(std::move(*taken));
  }
  // The server has rotated the refresh token: until the new set is stored, a crash signs the
  // participant out for good. So it is stored (durably: an atomic write that is flushed, or the
  // keychain) before anyone is given any of it; a store that refuses it leaves it held here.
  Tokens next = MakeTokens(*answer, Now(), &current);
  if (auto st = SaveTokens(session, next); !st) {
    Hold(session, *stored, next, st.error());
  } else if (held) {
    Released();
  }
  return next;
}

std::optional<base::Error> Manager::Taken(const Session& session, const Tokens& stored) const {
  auto current = Load();
  if (!current) {
    if (base::Is(current.error(), kNotLoggedIn)) return ErrNotLoggedIn();
    return std::nullopt;
  }
  if (auth::SignInMark(*current) != auth::SignInMark(session) || current->store != session.store ||
      current->store_account != session.store_account) {
    return ErrSessionReplaced();
  }
  auto now_stored = StoredTokens(*current);
  if (!now_stored) {
    if (base::Is(now_stored.error(), kNotLoggedIn)) return ErrNotLoggedIn();
    return std::nullopt;
  }
  if (now_stored->access_token != stored.access_token ||
      now_stored->refresh_token != stored.refresh_token) {
    return ErrSessionReplaced();
  }
  return std::nullopt;
}

bool Manager::SaveHeld(const Session& session, internal::HeldTokens held) const {
  held.tried = Now();
  if (!SaveTokens(session, held.tokens)) {
    hold_->Set(std::move(held));
    return false;
  }
  if (held.tokens.ended.empty()) {
    Released();
  } else {
    hold_->Clear();
  }
  return true;
}

void Manager::Released() const {
  hold_->Clear();
  base::Log(log, "the refreshed tokens are saved now");
}

void Manager::Hold(const Session& session, const Tokens& stored, const Tokens& next,
                   const base::Error& refused) const {
  const bool first = hold_->Set({.account = session.store_account,
                                 .replaces = stored.refresh_token,
                                 .tokens = next,
                                 .tried = Now()});
  if (!first) return;
  base::Log(log, next.refresh_token != stored.refresh_token
                     ? "the server rotated the refresh token but it could not be saved: " +
                           refused.message +
                           " (this process keeps it and saves it once the store takes it; should "
                           "the process end first, a new kavro login will be needed)"
                     : "the refreshed access token could not be saved: " + refused.message);
}

base::Status Manager::SaveTokens(const Session& session, const Tokens& tokens) const {
  return StoreFor(session.store)->Set(session.store_account, CompactJSON(tokens.ToJSON()));
}

struct Manager::Refused {
  Session session;
  Tokens tokens;
  std::optional<internal::HeldTokens> held;
};

base::Result<std::optional<Manager::Refused>> Manager::RefusedLocked(
    const Session& session, std::string_view refused) const {
  auto current = Load();
  if (!current) {
    if (base::Is(current.error(), kNotLoggedIn)) return std::nullopt;
    return base::Fail(current.error());
  }
  if (current->issuer != session.issuer || current->logged_in_at != session.logged_in_at) {
    return std::nullopt;
  }
  auto stored = StoredTokens(*current);
  if (!stored) {
    if (base::Is(stored.error(), kNotLoggedIn)) return std::nullopt;
    return base::Fail(stored.error());
  }
  Refused out{.session = std::move(*current), .tokens = std::move(*stored)};
  out.held = HeldFor(out.session, out.tokens);
  if (out.held) out.tokens = out.held->tokens;
  // A set refreshed since the refusal (by another thread or process) is the sign-in's now; one
  // that records an end is this manager's own refusal of it.
  if (out.tokens.access_token != refused && out.tokens.ended.empty()) return std::nullopt;
  return out;
}

base::Result<bool> Manager::RefusalStands(const Session& session, std::string_view refused) const {
  auto lock = LockRefreshes();
  if (!lock) return base::Fail(lock.error());
  auto found = RefusedLocked(session, refused);
  if (!found) return base::Fail(found.error());
  return found->has_value();
}

base::Result<bool> Manager::EndSession(const Session& session, std::string_view reason,
                                       std::string_view refused,
                                       const std::function<void()>& record) const {
  // Under the refresh lock, so that no refresh in flight stores a set without the mark after it,
  // and no sign-in stores its own between the judgement and the records, which would then end it.
  auto lock = LockRefreshes();
  if (!lock) return base::Fail(lock.error());
  auto found = RefusedLocked(session, refused);
  if (!found) return base::Fail(found.error());
  if (!*found) return false;
  Step("ending");
  if (record) record();
  Refused& ended = **found;
  if (!ended.tokens.ended.empty()) return true;
  if (ended.held) {
    ended.held->tokens.ended = reason;
    (void)SaveHeld(ended.session, *ended.held);
    return true;
  }
  ended.tokens.ended = reason;
  if (auto st = SaveTokens(ended.session, ended.tokens); !st) return base::Fail(st.error());
  return true;
}

void Manager::MarkEnded(const Session& session, const Tokens& refused,
                        std::string_view reason) const {
  // Sign-ins and sign-outs take the lock, but a set saved or removed beside it (Save alone, a
  // process that does not take it) must not be marked ended, nor brought back.
  auto current = StoredTokens(session);
  if (!current || current->refresh_token != refused.refresh_token) return;
  Step("ending");
  Tokens ended = *current;
  ended.ended = reason;
  // Not recorded, the next refresh is refused the same way and tries again.
  (void)SaveTokens(session, ended);
}

}  // namespace kavro::auth
