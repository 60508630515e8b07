// Token sessions: one manager per participant and home folder owns the participant's session file
// and its token set in the credential store. It hands out valid access tokens, refreshing them
// shortly before they expire or after the server refused one, and signs out. Nothing is kept in
// memory between calls: every operation reads the session file again, so sign-ins and sign-outs
// of other processes are seen at once.
//
// Refreshes of both participants, in every process of the home folder, take the lock file
// `auth.lock` (waiting at most 30 s) and read the session and its token set again under it, so
// one refresh of a rotating refresh token serves every caller that found the token expired or
// refused. A sign-in stores its tokens under the same lock, and revokes the tokens it replaced only
// after: whatever a refresh, a refusal or an end of the replaced sign-in records, it records under
// that lock while its own sign-in is the one stored, never over the newer one. A sign-out removes
// the sign-in under the lock too, and revokes what it removed after: a refresh in flight stores
// its answer before, and the sign-out revokes that; a refresh answered once its sign-in is gone
// (taken away beside the lock) keeps nothing and revokes what it got.
//
// One thing is kept in memory: a token set that a refresh got and the credential store would not
// take (a full disk). The server has rotated the refresh token, so the set is the session; the
// manager uses it and saves it again at each refresh and now and then when a token is asked for,
// until the store takes it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/oauth.h"
#include "base/cancel.h"
#include "base/error.h"
#include "base/json.h"
#include "base/thread.h"
#include "base/timefmt.h"
#include "credstore/credstore.h"
#include "filelock/filelock.h"
#include "httpc/httpc.h"

namespace kavro::auth {

inline constexpr base::Kind kNotLoggedIn{"not logged in"};
inline constexpr base::Kind kSessionEnded{"session ended"};
inline constexpr base::Kind kMachineRevoked{"machine revoked"};
inline constexpr base::Kind kSessionReplaced{"session replaced"};

// ErrNotLoggedIn: "not logged in": no session file, or no token set for it in the store.
base::Error ErrNotLoggedIn();
// ErrSessionEnded: "session ended": no refresh token, or the server refused it.
base::Error ErrSessionEnded();
// ErrMachineRevoked: "machine revoked: session ended"; it wraps ErrSessionEnded, so a test for
// kSessionEnded matches it too.
base::Error ErrMachineRevoked();
// ErrSessionReplaced: "the sign-in was replaced": a sign-in or a sign-out took the place of the
// session that a token was asked for.
base::Error ErrSessionReplaced();

// Why the server ended a session, as the token set records it (the codes of the problems that the
// server API client makes of the same refusals).
inline constexpr std::string_view kEndedSession = "session_ended";
inline constexpr std::string_view kEndedMachineRevoked = "machine_revoked";

// EndedError is the error of a session ended for `reason`: ErrMachineRevoked for
// kEndedMachineRevoked, else ErrSessionEnded.
base::Error EndedError(std::string_view reason);

// The account claims of an access token.
struct Account {
  std::string subject;  // "sub"
  std::string email;
  std::string name;
  std::string login;
  std::string org;

  // "Name <Email>" when both are set, else the e-mail, the name or the subject.
  std::string Label() const;
  base::json::Value ToJSON() const;
};

// The session file (auth.json, auth-human.json).
struct Session {
  std::string server;
  std::string issuer;
  std::string client_id;
  std::string token_endpoint;
  std::string revocation_endpoint;
  std::string scope;
  Account account;
  std::string store;          // credential_store: "keyring" or "file"
  std::string store_account;  // credential_account
  base::SysTime logged_in_at = base::ZeroTime();
  bool refresh_token_issued = false;
  std::string device_authorization_endpoint;

  // The file's members in order, optional ones left out when empty.
  base::json::Value ToJSON() const;
};

// SignInMark names one sign-in among all of a participant: its issuer, "|" and its sign-in time
// in UTC with nanoseconds. A new sign-in, to the same account or another, has another mark.
std::string SignInMark(const Session& session);

// The token set kept in the credential store, as compact JSON.
struct Tokens {
  std::string access_token;
  std::string refresh_token;
  std::string token_type;
  std::string scope;
  base::SysTime expires_at = base::ZeroTime();          // zero: the server gave no lifetime
  base::SysTime refresh_expires_at = base::ZeroTime();  // zero: not said
  base::SysTime updated_at = base::ZeroTime();
  // Set once the server refused the refresh token (kEndedSession, kEndedMachineRevoked): the set
  // is kept, so that whoever looks sees the session is over and why, until a new sign-in.
  std::string ended;

  base::json::Value ToJSON() const;
};

// What a sign-out did.
struct LogoutResult {
  std::string server;
  bool revoked = false;      // every revocation request made succeeded (false when none was made)
  bool no_endpoint = false;  // the session had no revocation endpoint
  std::string revoke_error;  // the failed revocations' texts, joined with "; "
  bool local_removed = false;
  bool was_logged_out = false;  // there was no session to begin with
  std::string store_location;

  base::json::Value ToJSON() const;
};

namespace internal {
struct HeldTokens;
class TokenHold;
}  // namespace internal

struct CodeFlow;
class AppSignIn;
struct LoginOptions;
struct LoginResult;

using ClockFn = std::function<base::SysTime()>;
using StoreOpener = std::function<std::unique_ptr<credstore::Store>(std::string_view kind)>;

class Manager {
 public:
  Manager();

  std::string home;
  // Carries every request of the manager and of the sign-ins.
  std::shared_ptr<const httpc::Client> http;
  ClockFn now;        // null: the system clock
  StoreOpener store;  // null: credstore::ByKind on home
  // What the default stores and the sign-ins' credstore::Open read (environment, keychain tool).
  credstore::Env store_env;
  std::string session_name;  // "": "auth.json"
  std::string store_prefix;  // "": "session:"
  // Where the manager tells what fails no call: a refreshed token set that the store did not
  // take, and its later save. Null: standard error.
  base::LogSink log;
  // Tests: told the steps where a sign-in and a refusal of a token meet. A sign-in that replaces
  // the participant's session: "storing" before it takes the refresh lock to store its tokens,
  // "stored" once they are stored and the lock is let go, "revoked" once the replaced refresh
  // token was revoked (or needed no revocation). Any caller: "locking" before it takes the
  // refresh lock; "ending" under the lock, once a refusal was found to speak for the stored
  // sign-in, before its end is recorded. A refresh: "refreshed" under the lock, once the server
  // answered, before the answer is stored.
  std::function<void(std::string_view step)> on_step;

  std::string SessionPath() const;

  // Load reads the session file: ErrNotLoggedIn when it is missing, "<path>: <error>" when it
  // does not parse.
  base::Result<Session> Load() const;
  // LoadTokens reads the session's token set: the one held in memory while the store does not
  // take it, else the stored one. ErrNotLoggedIn when the store has none, "stored tokens are
  // damaged: ..." when it does not parse.
  base::Result<Tokens> LoadTokens(const Session& session) const;
  // Save stores the token set made from the answer in store and then writes the session file
  // (never the other way round). Every sign-in ends in it, under the refresh lock (Replace, Login).
  base::Status Save(Session session, credstore::Store& store, const TokenResponse& answer) const;

  // Expired: no access token, or one that ends within 5 minutes; a set without a lifetime never
  // expires.
  bool Expired(const Tokens& tokens) const;

  // SignInMark is the mark of the session signed in now; "" when there is none or its file
  // cannot be read.
  std::string SignInMark() const;

  // Ended is why the server ended the session (kEndedSession, kEndedMachineRevoked); "" while it
  // holds, and when there is no session or its token set cannot be read.
  std::string Ended() const;

  // AccessToken returns a valid access token, refreshing first when the stored one expired; a
  // session the server ended fails at once with EndedError, asking nothing of the server.
  base::Result<std::string> AccessToken(const base::Cancel& cancel) const;
  // Refresh refreshes unless the stored set is valid (always when forced). A new set that the
  // store does not take is held, used and logged once, not failed: the server has already
  // rotated the refresh token.
  base::Result<Tokens> Refresh(const base::Cancel& cancel, bool force) const;
  // Rejected refreshes after the server refused `refused`, unless the stored token already
  // differs from it (another thread or process refreshed meanwhile, or a sign-in stored its own).
  base::Result<Tokens> Rejected(const base::Cancel& cancel, std::string_view refused) const;

  // RefusalStands is whether the server's refusal of the access token `refused` (the one last
  // handed out to the sign-in's client; empty when none was) speaks for the sign-in `session`,
  // read under the refresh lock: the sign-in still stands, and its token set still holds that
  // token or records an end (a refresh this manager saw refused). False when a sign-in or a
  // sign-out took its place, or newer tokens are stored, which are to be used instead. Fails when
  // the lock or the store fails.
  base::Result<bool> RefusalStands(const Session& session, std::string_view refused) const;
  // EndSession ends the sign-in `session` for `reason` (kEndedSession, kEndedMachineRevoked) on
  // the server's refusal of `refused` that no refresh follows (a revoked machine is never asked to
  // refresh), when the refusal stands for it (RefusalStands): it runs `record` (the caller's own
  // record of the end; may be null), then records the end in the sign-in's token set as a refused
  // refresh does, so that whoever looks sees the end and why. The judgement and both records
  // happen under the refresh lock that sign-ins store under: no sign-in takes the place of the
  // ended one in between. Returns whether the refusal stood. Fails when the lock or the store
  // fails (record has run when the refusal was found to stand before the store failed).
  base::Result<bool> EndSession(const Session& session, std::string_view reason,
                                std::string_view refused,
                                const std::function<void()>& record) const;

  // Logout removes the secret and the session file under the refresh lock, then revokes the
  // tokens they held on the server when it can. result is filled as far as the sign-out got, also
  // when an error is returned; a failure to delete the secret leaves the sign-in as it was, and
  // nothing revoked.
  base::Status Logout(const base::Cancel& cancel, LogoutResult& result) const;

  // Replace stores a new sign-in over the participant's current one: the store of kind is
  // opened first (its error leaves everything as it was); then, under the refresh lock, Save with
  // a cleared credential account and, when zero, logged_in_at set to the clock, and the old secret
  // deleted when it lay under another account or store; only then is the old refresh token revoked
  // when the new answer brings another. Neither the deletion nor the revocation is looked at; a
  // failed save leaves the old sign-in as it was.
  base::Status Replace(const base::Cancel& cancel, Session session, const TokenResponse& answer,
                       std::string_view kind) const;
  // SaveCodeLogin replaces the session with the finished code flow's (codeflow.h).
  base::Result<Session> SaveCodeLogin(const base::Cancel& cancel, const CodeFlow& flow,
                                      const TokenResponse& answer, std::string_view kind) const;
  // SaveAppSignIn replaces the session with the finished password sign-in's (appsignin.h).
  base::Result<Session> SaveAppSignIn(const base::Cancel& cancel, const AppSignIn& signin,
                                      const TokenResponse& answer, std::string_view kind) const;
  // Login signs the agent in with the device flow (login.h); nothing is written before the
  // person confirmed.
  base::Result<LoginResult> Login(const base::Cancel& cancel, const LoginOptions& options) const;

  // The manager's clock in UTC, the store of a kind, and its HTTP client (one with a 20 s limit
  // when http is null).
  base::SysTime Now() const;
  std::unique_ptr<credstore::Store> StoreFor(std::string_view kind) const;
  const httpc::Client& HTTP() const;

 private:
  // SaveSignIn replaces the session with a sign-in at server whose tokens came from metadata's
  // token endpoint.
  base::Result<Session> SaveSignIn(const base::Cancel& cancel, const std::string& server,
                                   const Metadata& metadata, const std::string& client_id,
                                   const TokenResponse& answer, std::string_view kind) const;
  // RefreshLocked refreshes the session stored when it has the refresh lock.
  base::Result<Tokens> RefreshLocked(const base::Cancel& cancel, bool force,
                                     const std::string* refused) const;
  // The sign-in that a new one took the place of.
  struct Replaced {
    Session session;
    std::optional<Tokens> tokens;  // none when its set could not be read
  };
  // SignInOver stores the new sign-in over the participant's current one (Save), then revokes the
  // refresh token of the one it replaced when it has one, an endpoint for it, and the new answer
  // brings another; returns whether a sign-in was replaced (its session file could be read).
  base::Result<bool> SignInOver(const base::Cancel& cancel, Session session,
                                credstore::Store& store, const TokenResponse& answer) const;
  // StoreOver is SignInOver's part under the refresh lock: it reads the current sign-in, saves
  // the new one, and deletes the old secret when it lay under another account or store.
  base::Result<std::optional<Replaced>> StoreOver(Session session, credstore::Store& store,
                                                  const TokenResponse& answer) const;
  // The session's credential account, else the one Save gives it: the prefix and the issuer.
  std::string CredentialAccount(const Session& session) const;
  // The refresh lock of the home folder's sign-ins.
  base::Result<filelock::Locked> LockRefreshes() const;
  // Tells on_step, when set.
  void Step(std::string_view step) const;
  // StoredTokens reads the set in the store, as LoadTokens describes.
  base::Result<Tokens> StoredTokens(const Session& session) const;
  // The held set when it is the session's and the store still has the set it replaces.
  std::optional<internal::HeldTokens> HeldFor(const Session& session, const Tokens& stored) const;
  // Whether a held set is due for another attempt to save it outside a refresh.
  bool SaveDue(const Session& session) const;
  // Saves the held set again (under the refresh lock); false when the store still refuses it.
  bool SaveHeld(const Session& session, internal::HeldTokens held) const;
  // Lets the held set go once the store took the session's set, and says so.
  void Released() const;
  // Holds a refreshed set that the store refused; the first refusal is logged.
  void Hold(const Session& session, const Tokens& stored, const Tokens& next,
            const base::Error& refused) const;
  // SaveTokens stores the set under the session's credential account.
  base::Status SaveTokens(const Session& session, const Tokens& tokens) const;
  // A token set that a refusal speaks for, and the held set it is when it is one.
  struct Refused;
  // The token set of the sign-in `session` while the refusal of `refused` stands for it
  // (RefusalStands); none otherwise. The refresh lock is held.
  base::Result<std::optional<Refused>> RefusedLocked(const Session& session,
                                                     std::string_view refused) const;
  // Taken is why the sign-in `session`, whose store held `stored` when its refresh began, is no
  // longer the one stored, read under the refresh lock: ErrNotLoggedIn when it was signed out,
  // ErrSessionReplaced when another sign-in or token set took its place; none while it stands,
  // or when the files cannot be read to tell.
  std::optional<base::Error> Taken(const Session& session, const Tokens& stored) const;
  // RevokeTokens revokes the refresh token (when there is one), then the access token, at the
  // session's revocation endpoint; returns the texts of the revocations that failed.
  std::vector<std::string> RevokeTokens(const base::Cancel& cancel, const Session& session,
                                        const std::string& refresh_token,
                                        const std::string& access_token) const;
  // The sign-in that a sign-out took off this machine.
  struct Removed;
  // RemoveSignIn deletes the participant's secret, then its session file, under the refresh lock,
  // and returns the sign-in removed with the token set it held; none when nobody was signed in.
  // result gets the session's server and store. Fails, leaving the sign-in whole, when the lock,
  // the session file or the deletion of the secret fails.
  base::Result<std::optional<Removed>> RemoveSignIn(LogoutResult& result) const;
  // MarkEnded records in the stored set why the server refused its refresh token, unless the set
  // holds another refresh token by now.
  void MarkEnded(const Session& session, const Tokens& refused, std::string_view reason) const;

  // Shared by the copies of the manager.
  std::shared_ptr<internal::TokenHold> hold_;
};

// NewManager is the agent's manager (auth.json, "session:"); NewHumanManager the person's
// (auth-human.json, "human:"). Both use a client with a time limit of 20 s per request.
Manager NewManager(std::string home);
Manager NewHumanManager(std::string home);

// NewHTTPClient gives a client whose every request, reading the answer included, must finish
// within limit.
std::shared_ptr<httpc::Client> NewHTTPClient(base::Clock::duration limit);

// Claims reads the payload of a JWT (not verifying its signature); nothing when the token is not
// three dot-separated parts whose middle is base64url JSON of an object.
std::optional<base::json::Value> Claims(std::string_view token);
// AccountFromJWT takes sub, email, name, login and org, falling back to preferred_username for
// login and name and to org_id for org; an empty account for a token without claims.
Account AccountFromJWT(std::string_view token);

}  // namespace kavro::auth
