/*
 * Drives a password sign-in as a chain of JSON POSTs over one AppSignIn. StartAppSignIn comes
 * first, since it sets the server, metadata and verifier that Send relies on. SignIn, TOTP and
 * NewPassword supply the path and members of their step, and Send reads the answer: it either
 * trades a code for tokens or stores the next step with its ticket and expiry. CheckPending holds
 * the later steps to what was stored.
 */
#include "auth/appsignin.h"

#include <nlohmann/json.hpp>
#include <optional>

#include "auth/codeflow.h"
#include "auth/internal/form.h"
#include "auth/manager.h"
#include "base/format.h"
#include "base/json.h"
#include "base/jsonread.h"
#include "base/peertime.h"

namespace kavro::auth {

namespace {

using base::json::Value;

// One client id serves the steps, the code exchange and the saved session, because an
// authorization code can be redeemed only by the client it was issued to.
constexpr char kAppClient[] = "kavro-app";

// Takes from the body what can be read and keeps the defaults for the rest, so a 502 whose body is
// not JSON gives "http_error: HTTP 502 (HTTP 502)".
base::Error StepRefused(int status, std::string_view body) {
  SignInError e{status, "http_error", base::Sprintf("HTTP %d", status), "", {}};
  if (auto doc = base::json::Parse(body); doc && doc->is_object()) {
    if (auto it = doc->find("code");
        it != doc->end() && it->is_string() && !it->get<std::string>().empty()) {
      e.code = it->get<std::string>();
    }
    if (auto it = doc->find("title");
        it != doc->end() && it->is_string() && !it->get<std::string>().empty()) {
      e.title = it->get<std::string>();
    }
    if (auto it = doc->find("hint"); it != doc->end() && it->is_string()) {
      e.hint = it->get<std::string>();
    }
    for (const char* name : {"retry_after", "min_length", "max_length"}) {
      auto it = doc->find(name);
      if (it == doc->end()) continue;
      // A member that is not an integer is left out of extra, just like one that was not sent.
      if (std::optional<int64_t> n = base::json::IntegerOf(*it)) e.extra[name] = *n;
    }
  }
  // The text is built first, because e is moved into the payload on the next line.
  std::string text = base::Sprintf("%s: %s (HTTP %d)", e.code, e.title, status);
  return base::WithPayload(std::move(text), std::move(e), &kSignInRefused);
}

}  // namespace

base::Error ErrSignInExpired() {
  return base::Error(kSignInExpired,
                     "the sign-in has expired; sign in again with the login and password");
}

const SignInError* SignInErrorOf(const base::Error& err) { return base::As<SignInError>(err); }

base::Result<AppSignIn> StartAppSignIn(const base::Cancel& cancel, const httpc::Client& http,
                                       std::string_view server) {
  AppSignIn s;
  auto normal = NormalizeServer(server);
  if (!normal) return base::Fail(normal.error());
  s.server = *normal;
  auto md = DiscoverCode(cancel, http, s.server);
  if (!md) return base::Fail(md.error());
  s.metadata = std::move(*md);
  // 32 random bytes become 43 characters, the shortest verifier PKCE allows. It stays the same for
  // the whole sign-in, as each step's challenge and the final exchange must match.
  auto verifier = RandomURLText(32);
  if (!verifier) return base::Fail(verifier.error());
  s.verifier_ = *verifier;
  return s;
}

// Posts one step and moves the sign-in on by its answer. An empty optional is a success that waits
// for a further step, not a failure.
base::Result<std::optional<TokenResponse>> AppSignIn::Send(const base::Cancel& cancel,
                                                           const httpc::Client& http,
                                                           const std::string& step,
                                                           const Value& members,
                                                           base::SysTime now) {
  Value body = Value::object();
  body["client_id"] = kAppClient;
  // The steps carry only the hash of the verifier; the verifier itself first leaves with the code
  // exchange.
  body["code_challenge"] = PKCEChallenge(verifier_);
  body["code_challenge_method"] = "S256";
  // Written after the fixed members, so a step's member of the same name would replace one of
  // them.
  for (const auto& [name, value] : members.items()) body[name] = value;
  const std::string url = server + "/v1/auth/app/" + step;
  // Checked before anything is sent, since the body can hold the password.
  if (auto st = CheckEndpoint(url); !st) return base::Fail(st.error());
  auto text = base::json::Marshal(body, {.sort_keys = true});
  if (!text) return base::Fail(text.error());

  httpc::Request req;
  req.method = "POST";
  req.url = url;
  req.headers.Set("Accept", "application/json");
  req.headers.Set("Content-Type", "application/json");
  req.body = *text;
  auto res = http.Do(cancel, req);
  if (!res) return base::Fail(res.error());
  auto answer = res->ReadUpTo(internal::kMaxAnswer);
  if (!answer) return base::Fail(answer.error());
  if (res->status() < 200 || res->status() > 299) {
    base::Error err = StepRefused(res->status(), *answer);
    // StepRefused always attaches the payload, so it is read without a null check. Only an expired
    // sign-in drops the pending step; after any other refusal next and ticket_ stay as they were,
    // and the same step can be tried again.
    if (SignInErrorOf(err)->code == "sign_in_expired") {
      next.clear();
      ticket_.clear();
    }
    return base::Fail(std::move(err));
  }
  std::string status, code, ticket;
  int64_t expires_in = 0, min_length = 0;
  auto doc = base::json::Parse(*answer);
  base::Status read = doc ? base::json::ObjectReader(*doc)
                                .Text("status", status)
                                .Text("code", code)
                                .Text("ticket", ticket)
                                .Int("expires_in", expires_in)
                                .Int("password_min_length", min_length)
                                .status()
                          : base::Status(base::Fail(doc.error()));
  if (!read) return base::Fail(base::Wrap("POST " + url, read.error()));

  if (status == "signed_in") {
    // Cleared before the exchange, so that a failed exchange leaves no step to repeat: TOTP and
    // NewPassword then report an expired sign-in, and the person starts again with SignIn.
    next.clear();
    ticket_.clear();
    if (code.empty()) return base::Fail("the server signed in without a code");
    web::Values form;
    form.Set("grant_type", "authorization_code");
    form.Set("code", code);
    form.Set("client_id", kAppClient);
    // The server hashes this and compares it with the challenge sent in the steps.
    form.Set("code_verifier", verifier_);
    form.Set("resource", server + "/v1");
    auto tokens = internal::RequestTokens(cancel, http, metadata.token_endpoint, form);
    if (!tokens) return base::Fail(tokens.error());
    return std::optional<TokenResponse>(std::move(*tokens));
  }
  if (status == "totp_required" || status == "password_change_required") {
    // Without a ticket CheckPending would call the next step expired, which would hide the real
    // cause, so it is reported here.
    if (ticket.empty()) {
      return base::Fail(base::Sprintf("the server asked for %s without a ticket", status));
    }
    next = status;
    ticket_ = ticket;
    // Counted from the time the caller passed in, which was taken before the request went out, so
    // the deadline falls early rather than late.
    expires = now + base::PeerSeconds(expires_in);
    password_min_length = min_length;
    return std::optional<TokenResponse>();
  }
  // A step with no method to answer it is a failure; returned as an empty optional it would leave
  // the caller waiting for nothing.
  return base::Fail(base::Sprintf("unknown sign-in step %q", status));
}

// Another step pending, no step pending and a passed deadline all give the same error. The moment
// of expires itself still counts as in time.
base::Status AppSignIn::CheckPending(std::string_view step, base::SysTime now) const {
  if (next != step || ticket_.empty() || now > expires) return base::Fail(ErrSignInExpired());
  return {};
}

base::Result<std::optional<TokenResponse>> AppSignIn::SignIn(const base::Cancel& cancel,
                                                             const httpc::Client& http,
                                                             std::string_view login,
                                                             std::string_view password,
                                                             base::SysTime now) {
  // A new attempt drops the ticket of an earlier one, even if this attempt then fails on the way.
  next.clear();
  ticket_.clear();
  Value members = Value::object();
  members["login"] = std::string(login);
  members["password"] = std::string(password);
  return Send(cancel, http, "sign-in", members, now);
}

base::Result<std::optional<TokenResponse>> AppSignIn::TOTP(const base::Cancel& cancel,
                                                           const httpc::Client& http,
                                                           std::string_view code,
                                                           base::SysTime now) {
  // The answer to this step may ask for a new password; Send then puts the new ticket in place of
  // the one used here.
  if (auto st = CheckPending("totp_required", now); !st) return base::Fail(st.error());
  Value members = Value::object();
  members["ticket"] = ticket_;
  members["code"] = std::string(code);
  return Send(cancel, http, "totp", members, now);
}

base::Result<std::optional<TokenResponse>> AppSignIn::NewPassword(const base::Cancel& cancel,
                                                                  const httpc::Client& http,
                                                                  std::string_view new_password,
                                                                  base::SysTime now) {
  // password_min_length is not applied here; it is kept for the caller to read.
  if (auto st = CheckPending("password_change_required", now); !st) return base::Fail(st.error());
  Value members = Value::object();
  members["ticket"] = ticket_;
  members["new_password"] = std::string(new_password);
  return Send(cancel, http, "password", members, now);
}

// The server and metadata come from signin, so it has to be the object whose step returned this
// answer.
base::Result<Session> Manager::SaveAppSignIn(const base::Cancel& cancel, const AppSignIn& signin,
                                             const TokenResponse& answer,
                                             std::string_view kind) const {
  return SaveSignIn(cancel, signin.server, signin.metadata, kAppClient, answer, kind);
}

}  // namespace kavro::auth
