// The person's password sign-in: login and password, then a one-time code or a new password
// when the server asks for one. The one sign-in in progress lives in memory between the steps
// (SignInState).
// Passwords, codes and tokens reach the server only: no answer or log line here carries them.
#include "localapi/internal/signin.h"

#include "base/timefmt.h"
#include "base/unicode.h"
#include "httpc/httpc.h"
#include "localapi/internal/accounts.h"
#include "localapi/internal/api.h"
#include "localapi/internal/status.h"
#include "serverapi/client.h"

namespace kavro::localapi {

namespace {

using Type = Field::Type;

// These limits are compared with std::string::size(), so they count bytes.
constexpr size_t kMaxLogin = 100;
constexpr size_t kMaxPassword = 1024;
constexpr size_t kMaxMachineName = 200;
// The length of a code is measured after its white space is removed, so "123 456" counts as 6.
constexpr size_t kMinCode = 6;
constexpr size_t kMaxCode = 10;

// SafeText cuts from this exact text on. It has to match the parser's wording, or nothing is cut
// and the token stays in the message.
constexpr std::string_view kLastRead = "; last read: ";

// SignInBody decodes a sign-in route's body into out; on failure it answers and returns false.
bool SignInBody(httpserver::Request& r, httpserver::ResponseWriter& w,
                const std::vector<Field>& declared, std::optional<base::json::Value>& out) {
  auto body = DecodeBody(r, declared);
  if (!body) {
    Problem(w, 422, "validation_failed", "Invalid request",
            "The body must be the JSON object of this request (contract/local).");
    return false;
  }
  out = std::move(*body);
  return true;
}

// Answers a later step that finds no sign-in in progress, and a step that failed with
// auth::kSignInExpired. Both give the app the same way out, which is to start again from the
// password.
void SignInExpired(httpserver::ResponseWriter& w) {
  Problem(w, 401, "sign_in_expired", "The sign-in has expired",
          "Sign in again with the login and password.");
}

void Invalid(httpserver::ResponseWriter& w, std::string_view hint) {
  Problem(w, 422, "validation_failed", "Invalid request", hint);
}

// WithoutWhiteSpace joins the runs of the text between white space.
std::string WithoutWhiteSpace(std::string_view text) {
  std::string out;
  for (std::string_view part : base::FieldsFunc(text, base::IsWhiteSpace)) out += part;
  return out;
}

// Expiry arrives in two forms: as the auth library's own error, or as a refusal of the server that
// carries the code. SignInErrorOf gives null for an error that is no refusal, hence the check
// before the code is read.
bool ExpiredStep(const base::Error& err) {
  if (base::Is(err, auth::kSignInExpired)) return true;
  const auth::SignInError* refused = auth::SignInErrorOf(err);
  return refused != nullptr && refused->code == "sign_in_expired";
}

}  // namespace

// Decides between the 503 "offline" answer and the 502 for an unexpected one, so a timeout and a
// failed transport count as offline too.
bool Unreachable(const base::Error& err) {
  return serverapi::IsOffline(err) || base::Is(err, base::kDeadlineExceeded) ||
         base::Is(err, httpc::kTransport);
}

std::string SafeText(const base::Error& err) {
  std::string text = err.message;
  // A parser's message ends with the last token it read, which may be a token of the answer;
  // only the texts of joined errors follow it, on lines of their own.
  for (size_t at = text.find(kLastRead); at != std::string::npos; at = text.find(kLastRead, at)) {
    // Without a newline find returns npos, and erase then clamps the huge count to the end of the
    // text. For example "bad; last read: 'x'\nnext" becomes "bad\nnext". The next search starts at
    // the same position because the rest has moved up to it.
    text.erase(at, text.find('\n', at) - at);
  }
  return text;
}

// The first route begins a sign-in; the other two continue the one in progress and answer 401 when
// there is none.
void PasswordSignIn::Register(httpserver::Router& router) {
  Route(router, "POST /v1/auth/human/sign-in", this, &PasswordSignIn::HandleSignIn);
  Route(router, "POST /v1/auth/human/totp", this, &PasswordSignIn::HandleSignInTOTP);
  Route(router, "POST /v1/auth/human/password", this, &PasswordSignIn::HandleSignInPassword);
}

// The server named in the request wins over the configured one, and the one already known comes
// last. A value of white space alone counts as not given. The result is empty when all three are,
// which HandleSignIn answers with 400.
std::string PasswordSignIn::SignInServer(std::string_view requested) const {
  for (std::string_view server : {requested, std::string_view(ctx_.options.config_server)}) {
    if (std::string_view trimmed = base::TrimWhiteSpace(server); !trimmed.empty()) {
      return std::string(trimmed);
    }
  }
  const std::string known = ctx_.KnownServer();
  return std::string(base::TrimWhiteSpace(known));
}

void PasswordSignIn::HandleSignIn(httpserver::Request& r, httpserver::ResponseWriter& w) {
  std::optional<base::json::Value> body;
  if (!SignInBody(r, w,
                  {{"login", Type::kString},
                   {"password", Type::kString},
                   {"server", Type::kString},
                   {"machine_name", Type::kString}},
                  body)) {
    return;
  }
  // The login is trimmed but the password is taken as typed, since white space may be part of it.
  const std::string login(base::TrimWhiteSpace(TextOf(body, "login")));
  const std::string password = TextOf(body, "password");
  const std::string machine_name = TextOf(body, "machine_name");
  if (login.empty() || login.size() > kMaxLogin || password.empty() ||
      password.size() > kMaxPassword || machine_name.size() > kMaxMachineName) {
    return Invalid(w, "login (1–100) and password (1–1024 characters) are required.");
  }
  const std::string server = SignInServer(TextOf(body, "server"));
  if (server.empty()) {
    return Problem(w, 400, "server_unknown", "No Kavro server",
                   "The app passes the server built into it (`server`); the daemon knows none.");
  }

  // The generation is taken before the first network call and travels in Pending, so that the
  // later Keep or End says which sign-in it acts for.
  const uint64_t generation = sign_ins_.Begin();
  auto started = auth::StartAppSignIn(r.cancel(), *ctx_.options.http, server);
  if (!started) return SignInFailed(w, started.error());
  SignInState::Pending pending{std::move(*started), machine_name, generation};
  // The step runs on the flow inside pending, because SignInStep reads the next step and the
  // expiry from that same flow and keeps it for the following request.
  auto step = pending.flow.SignIn(r.cancel(), *ctx_.options.http, login, password, ctx_.Now());
  SignInStep(r, w, pending, step);
}

void PasswordSignIn::HandleSignInTOTP(httpserver::Request& r, httpserver::ResponseWriter& w) {
  std::optional<base::json::Value> body;
  if (!SignInBody(r, w, {{"code", Type::kString}}, body)) return;
  const std::string code = WithoutWhiteSpace(TextOf(body, "code"));
  // The length is checked before the pending sign-in is looked up, so a mistyped code costs no
  // request to the server.
  if (code.size() < kMinCode || code.size() > kMaxCode) {
    return Invalid(w, "The code has 6 digits.");
  }
  std::optional<SignInState::Pending> pending = sign_ins_.Current();
  if (!pending) return SignInExpired(w);
  // The flow advanced here belongs to this handler's own Pending. It goes back to the shared state
  // only through Keep in SignInStep.
  auto step = pending->flow.TOTP(r.cancel(), *ctx_.options.http, code, ctx_.Now());
  SignInStep(r, w, *pending, step);
}

void PasswordSignIn::HandleSignInPassword(httpserver::Request& r, httpserver::ResponseWriter& w) {
  std::optional<base::json::Value> body;
  if (!SignInBody(r, w, {{"new_password", Type::kString}}, body)) return;
  const std::string fresh = TextOf(body, "new_password");
  // Only an empty or overlong password is refused here. The server's minimum length is not
  // checked; the app got it with the previous answer if the server gave one.
  if (fresh.empty() || fresh.size() > kMaxPassword) {
    return Invalid(w, "new_password (1–1024 characters) is required.");
  }
  std::optional<SignInState::Pending> pending = sign_ins_.Current();
  if (!pending) return SignInExpired(w);
  auto step = pending->flow.NewPassword(r.cancel(), *ctx_.options.http, fresh, ctx_.Now());
  SignInStep(r, w, *pending, step);
}

// The common end of the three handlers. The result has three cases: an error, a success without
// tokens, which means the server wants another step, and a success with tokens, which completes
// the sign-in.
void PasswordSignIn::SignInStep(httpserver::Request& r, httpserver::ResponseWriter& w,
                                const SignInState::Pending& pending,
                                const base::Result<std::optional<auth::TokenResponse>>& step) {
  if (!step) {
    // Any other refusal, a wrong code among them, leaves the sign-in pending for another try.
    if (ExpiredStep(step.error())) {
      sign_ins_.End(pending.generation);
    } else {
      sign_ins_.Keep(pending);
    }
    return SignInFailed(w, step.error());
  }
  const auth::AppSignIn& flow = pending.flow;
  if (!step->has_value()) {
    sign_ins_.Keep(pending);
    base::json::Value answer = {{"status", flow.next},
                                {"expires_at", base::FormatRFC3339(flow.expires)}};
    // The minimum is sent only when a new password is the next step and the server named a
    // positive length.
    if (flow.next == "password_change_required" && flow.password_min_length > 0) {
      answer["password_min_length"] = flow.password_min_length;
    }
    return WriteJSON(w, 200, answer);
  }
  // The sign-in ends before the tokens are saved, so after a failed save the person starts again
  // with login and password.
  sign_ins_.End(pending.generation);
  // Without a token manager for the person the same error path is taken as for a failed save, and
  // the tokens are not stored.
  auto saved = ctx_.options.human
                   ? ctx_.options.human->SaveAppSignIn(r.cancel(), flow, **step,
                                                       ctx_.options.credential_store)
                   : base::Result<auth::Session>(base::Fail("no token manager for the person"));
  if (!saved) return InternalError(w, saved.error());
  // This runs after the save, and the account is read last, so the answer describes the session
  // just stored.
  Accounts(ctx_).HumanSignedInNow(r.cancel(), pending.machine);
  WriteJSON(
      w, 200,
      {{"status", "signed_in"}, {"account", StatusDocument(ctx_).AccountOf(r.cancel(), "human")}});
}

// The order of the checks matters: a refusal by the server is passed on with its own status, code,
// hint and extra members, before the general cases are tried. What is left over is logged and
// answered with a fixed text.
void PasswordSignIn::SignInFailed(httpserver::ResponseWriter& w, const base::Error& err) const {
  if (const auth::SignInError* refused = auth::SignInErrorOf(err)) {
    base::json::Value extra = base::json::Value::object();
    for (const auto& [name, value] : refused->extra) extra[name] = value;
    return Problem(w, refused->status, refused->code, refused->title, refused->hint, extra);
  }
  if (base::Is(err, auth::kSignInExpired)) return SignInExpired(w);
  if (Unreachable(err)) {
    return Problem(w, 503, "offline", "Offline",
                   "The Kavro server is unreachable; check the network and try again.");
  }
  // The error may quote part of the server's answer, so it goes through SafeText before it reaches
  // the log, and the app does not get its text at all.
  ctx_.Log("app: sign-in: " + SafeText(err));
  Problem(w, 502, "sign_in_failed", "Sign-in failed",
          "The server answered something unexpected; try again later.");
}

}  // namespace kavro::localapi
