// The person's password sign-in: login and password, then a one-time code or a new password
// when the server asks for one. The one sign-in in progress lives in memory between the steps.
// Passwords, codes and tokens reach the server only: no answer or log line here carries them.
#include "base/timefmt.h"
#include "base/unicode.h"
#include "httpc/httpc.h"
#include "localapi/internal/api.h"
#include "serverapi/client.h"

namespace kavro::localapi {

namespace {

using Type = Field::Type;

constexpr size_t kMaxLogin = 100;
constexpr size_t kMaxPassword = 1024;
constexpr size_t kMaxMachineName = 200;
constexpr size_t kMinCode = 6;
constexpr size_t kMaxCode = 10;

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

bool ExpiredStep(const base::Error& err) {
  if (base::Is(err, auth::kSignInExpired)) return true;
  const auth::SignInError* refused = auth::SignInErrorOf(err);
  return refused != nullptr && refused->code == "sign_in_expired";
}

}  // namespace

bool Unreachable(const base::Error& err) {
  return serverapi::IsOffline(err) || base::Is(err, base::kDeadlineExceeded) ||
         base::Is(err, httpc::kTransport);
}

std::string SafeText(const base::Error& err) {
  std::string text = err.message;
  // A parser's message ends with the last token it read, which may be a token of the answer;
  // only the texts of joined errors follow it, on lines of their own.
  for (size_t at = text.find(kLastRead); at != std::string::npos; at = text.find(kLastRead, at)) {
    text.erase(at, text.find('\n', at) - at);
  }
  return text;
}

std::string API::Impl::SignInServer(std::string_view requested) const {
  for (std::string_view server : {requested, std::string_view(options.config_server)}) {
    if (std::string_view trimmed = base::TrimWhiteSpace(server); !trimmed.empty()) {
      return std::string(trimmed);
    }
  }
  const std::string known = KnownServer();
  return std::string(base::TrimWhiteSpace(known));
}

void API::Impl::HandleSignIn(httpserver::Request& r, httpserver::ResponseWriter& w) {
  std::optional<base::json::Value> body;
  if (!SignInBody(r, w,
                  {{"login", Type::kString},
                   {"password", Type::kString},
                   {"server", Type::kString},
                   {"machine_name", Type::kString}},
                  body)) {
    return;
  }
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

  std::lock_guard<std::mutex> lock(sign_in_mu);
  sign_in.reset();
  auto started = auth::StartAppSignIn(r.cancel(), *options.http, server);
  if (!started) return SignInFailed(w, started.error());
  sign_in = std::move(*started);
  sign_in_machine = machine_name;
  SignInStep(r, w, sign_in->SignIn(r.cancel(), *options.http, login, password, Now()));
}

void API::Impl::HandleSignInTOTP(httpserver::Request& r, httpserver::ResponseWriter& w) {
  std::optional<base::json::Value> body;
  if (!SignInBody(r, w, {{"code", Type::kString}}, body)) return;
  const std::string code = WithoutWhiteSpace(TextOf(body, "code"));
  if (code.size() < kMinCode || code.size() > kMaxCode) {
    return Invalid(w, "The code has 6 digits.");
  }
  std::lock_guard<std::mutex> lock(sign_in_mu);
  if (!sign_in) return SignInExpired(w);
  SignInStep(r, w, sign_in->TOTP(r.cancel(), *options.http, code, Now()));
}

void API::Impl::HandleSignInPassword(httpserver::Request& r, httpserver::ResponseWriter& w) {
  std::optional<base::json::Value> body;
  if (!SignInBody(r, w, {{"new_password", Type::kString}}, body)) return;
  const std::string fresh = TextOf(body, "new_password");
  if (fresh.empty() || fresh.size() > kMaxPassword) {
    return Invalid(w, "new_password (1–1024 characters) is required.");
  }
  std::lock_guard<std::mutex> lock(sign_in_mu);
  if (!sign_in) return SignInExpired(w);
  SignInStep(r, w, sign_in->NewPassword(r.cancel(), *options.http, fresh, Now()));
}

void API::Impl::SignInStep(httpserver::Request& r, httpserver::ResponseWriter& w,
                           const base::Result<std::optional<auth::TokenResponse>>& step) {
  if (!step) {
    // Any other refusal, a wrong code among them, leaves the sign-in pending for another try.
    if (ExpiredStep(step.error())) sign_in.reset();
    return SignInFailed(w, step.error());
  }
  if (!step->has_value()) {
    base::json::Value answer = {{"status", sign_in->next},
                                {"expires_at", base::FormatRFC3339(sign_in->expires)}};
    if (sign_in->next == "password_change_required" && sign_in->password_min_length > 0) {
      answer["password_min_length"] = sign_in->password_min_length;
    }
    return WriteJSON(w, 200, answer);
  }
  const auth::AppSignIn finished = std::move(*sign_in);
  sign_in.reset();
  auto saved =
      options.human
          ? options.human->SaveAppSignIn(r.cancel(), finished, **step, options.credential_store)
          : base::Result<auth::Session>(base::Fail("no token manager for the person"));
  if (!saved) return InternalError(w, saved.error());
  HumanSignedInNow(r.cancel(), sign_in_machine);
  WriteJSON(w, 200, {{"status", "signed_in"}, {"account", AccountOf(r.cancel(), "human")}});
}

void API::Impl::SignInFailed(httpserver::ResponseWriter& w, const base::Error& err) const {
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
  Log("app: sign-in: " + SafeText(err));
  Problem(w, 502, "sign_in_failed", "Sign-in failed",
          "The server answered something unexpected; try again later.");
}

}  // namespace kavro::localapi
