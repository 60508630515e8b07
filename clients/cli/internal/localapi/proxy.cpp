/*
 * Forwards a fixed list of the app's requests to the server under the signed-in person's session
 * and relays the answers. A request is first turned into a decoded path for the checks and a newly
 * escaped one for sending, then matched against the list; session, body and headers are looked at
 * only after that. The answer is streamed piece by piece under a size cap. Two side effects follow
 * it: a saved settings answer is stored locally, and any method other than GET wakes the sync
 * engine, in that order.
 */
#include "localapi/internal/proxy.h"

#include "base/strings.h"
#include "localapi/internal/api.h"
#include "localapi/internal/protected.h"
#include "re2/re2.h"
#include "serverapi/client.h"
#include "web/url.h"

namespace kavro::localapi {

namespace {

constexpr size_t kAnswerLimit = 64 * 1024 * 1024;
// Settings answers have the lower cap of 8,388,608 bytes because their body is also held in memory
// as a whole, while other answers are only streamed through.
constexpr size_t kSettingsLimit = 8 * 1024 * 1024;
constexpr std::string_view kPrefix = "/v1/server/";

struct Allowed {
  std::string methods;  // " GET PATCH ", blanks around every word
  std::unique_ptr<RE2> pattern;
};

// The server routes the app may reach, compiled once.
const std::vector<Allowed>& AllowList() {
  // A function-local static is initialised once even when several threads arrive together, and the
  // list is only read afterwards.
  static const std::vector<Allowed> list = [] {
    const std::pair<const char*, const char*> table[] = {
        {"GET PATCH", "^/v1/me$"},
        {"GET PUT", "^/v1/me/settings$"},
        {"POST", "^/v1/me/password$"},
        {"GET", "^/v1/me/totp$"},
        {"POST", "^/v1/me/totp/(setup|enable|disable)$"},
        {"GET", "^/v1/me/machines$"},
        {"POST", "^/v1/me/machines/[^/]+/revoke$"},
        {"GET POST", "^/v1/admin/accounts$"},
        {"GET", "^/v1/admin/accounts/[^/]+$"},
        {"POST", "^/v1/admin/accounts/[^/]+/(disable|enable|reset-password)$"},
        {"POST", "^/v1/memory/spaces$"},
        {"PATCH", "^/v1/memory/spaces/[^/]+$"},
        {"GET", "^/v1/memory/spaces/[^/]+/access$"},
        {"PUT DELETE", "^/v1/memory/spaces/[^/]+/access/[^/]+$"},
        {"GET", "^/v1/memory/imports(/[^/]+)?$"},
        {"POST", "^/v1/memory/imports/[^/]+/(accept|reject)$"},
        {"GET", "^/v1/memory/proposals(/[^/]+)?$"},
        {"POST", "^/v1/memory/proposals/[^/]+/(accept|reject)$"},
        {"GET", "^/v1/memory/spaces/[^/]+/notes/[^/]+/versions(/[^/]+)?$"},
        {"DELETE", "^/v1/memory/spaces/[^/]+/notes/[^/]+$"},
        {"POST", "^/v1/memory/spaces/[^/]+/notes/[^/]+/(move|rollback|restore)$"},
        {"PUT DELETE", "^/v1/projects/[^/]+/members/[^/]+$"},
        {"DELETE", "^/v1/projects/[^/]+$"},
        {"POST", "^/v1/projects/[^/]+/states$"},
        {"POST", "^/v1/states/[^/]+/archive$"},
        {"PATCH", "^/v1/states/[^/]+$"},
        {"DELETE", "^/v1/labels/[^/]+$"},
        {"DELETE", "^/v1/projects/[^/]+/bindings/[^/]+$"},
        {"GET", "^/v1/issues$"},
        {"GET", "^/v1/issues/[^/]+/activity$"},
        {"POST", "^/v1/issues/[^/]+/restore$"},
        {"GET PUT", "^/v1/field-policies$"},
    };
    std::vector<Allowed> out;
    for (const auto& [methods, pattern] : table) {
      // An RE2 object can be neither copied nor moved, so each one lives behind a pointer that the
      // vector may move as it grows.
      out.push_back({" " + std::string(methods) + " ", std::make_unique<RE2>(pattern)});
    }
    return out;
  }();
  return list;
}

}  // namespace

// The blanks make the search match whole words: " GE " is not found in " GET PATCH ", while "
// PATCH " is. The comparison is case-sensitive, so "get" matches nothing. The path must be the
// decoded one and match a pattern from end to end.
bool AllowedOnServer(std::string_view method, std::string_view path) {
  const std::string word = " " + std::string(method) + " ";
  for (const Allowed& entry : AllowList()) {
    if (entry.methods.find(word) != std::string::npos &&
        RE2::FullMatch(re2::StringPiece(path.data(), path.size()), *entry.pattern)) {
      return true;
    }
  }
  return false;
}

// Splits before unescaping, so an escaped slash cannot create a new segment.
// "/v1/server/memory/spaces/a%20b/access" gives the plain "/v1/memory/spaces/a b/access" for the
// checks and the escaped "/v1/memory/spaces/a%20b/access" for sending. A bad escape in any segment
// refuses the whole path.
std::optional<ServerPath> ProxiedPath(std::string_view escaped) {
  if (!escaped.starts_with(kPrefix)) return std::nullopt;
  ServerPath out{"/v1", "/v1"};
  for (const std::string& raw : base::Split(escaped.substr(kPrefix.size()), "/")) {
    auto segment = web::PathUnescape(raw);
    // The explicit length 2 keeps the NUL in the search set; built from the bare literal, the view
    // would end after the slash.
    if (!segment || *segment == "." || *segment == ".." ||
        segment->find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
      return std::nullopt;
    }
    out.plain += "/" + *segment;
    out.escaped += "/" + web::PathEscape(*segment);
  }
  return out;
}

namespace {

void NotAllowed(httpserver::ResponseWriter& w) {
  Problem(w, 403, "not_allowed", "Not allowed",
          "The app may not send this request to the server through kavro.");
}

// Relay copies the server's answer to the app: at most limit bytes of the body; a longer body
// breaks the answer off, so that it never arrives looking complete. With kept, the body is also
// kept there. Returns whether the whole body was read and handed on.
bool Relay(httpc::Response& res, httpserver::ResponseWriter& w, size_t limit,
           std::string* kept = nullptr) {
  // Only these three headers are taken over from the server's answer.
  for (const char* name : {"Content-Type", "ETag", "Location"}) {
    if (std::string value = res.headers().Get(name); !value.empty()) w.headers().Set(name, value);
  }
  if (!w.WriteHeader(res.status())) return false;
  size_t total = 0;
  char piece[64 * 1024];
  while (true) {
    auto n = res.Read(piece, sizeof piece);
    // The status line is already out when a read fails, so breaking the connection off is the only
    // way left to tell the app.
    if (!n) {
      w.Abort();
      return false;
    }
    if (*n == 0) return true;
    // The total never exceeds the limit here, so the subtraction cannot wrap. With a limit of 100,
    // 90 bytes sent and 20 just read, 10 more go out before the abort; a body of exactly 100
    // passes whole.
    if (total + *n > limit) {
      (void)w.Write(std::string_view(piece, limit - total));
      w.Abort();
      return false;
    }
    total += *n;
    if (kept) kept->append(piece, *n);
    if (!w.Write(std::string_view(piece, *n))) return false;
  }
}

}  // namespace

void ProxyRoutes::Register(httpserver::Router& router) {
  Route(router, "/v1/server/", this, &ProxyRoutes::HandleProxy);
}

void ProxyRoutes::HandleProxy(httpserver::Request& r, httpserver::ResponseWriter& w) {
  const auto path = ProxiedPath(r.path());
  // This also refuses two dots inside a longer segment, such as "a..b", which the segment check
  // lets through. As the list is checked before the session, an unlisted request gets 403 even
  // when nobody is signed in.
  if (!path || path->plain.find("..") != std::string::npos ||
      !AllowedOnServer(r.method(), path->plain)) {
    return NotAllowed(w);
  }
  const web::Values query = r.Query();
  if (path->plain == "/v1/issues") {
    const auto& q = query.All("q");
    // Two filters could be read differently here and on the server: only one is taken.
    if (q.size() != 1 || q.front().find("is:trashed") == std::string::npos) return NotAllowed(w);
  }
  if (!ctx_.HumanSignedIn()) return SessionRequired(w);
  auto client = ctx_.EngineClient("human");
  if (!client) return SessionRequired(w);

  auto body = r.ReadBodyUpTo(kBodyLimit);
  if (!body) return BadRequest(w, body.error());
  if (body->more) {
    return BadRequest(w, base::Error("request body over " + std::to_string(kBodyLimit) +
                                     " bytes: nothing was sent"));
  }
  serverapi::Call call;
  call.method = r.method();
  // The path goes out as it was checked; the query exactly as it came.
  call.path = path->escaped;
  if (!r.raw_query().empty()) call.path += "?" + r.raw_query();
  call.org = r.headers().Get("X-Kavro-Org");
  if (!body->data.empty()) call.body = std::move(body->data);
  // Besides the organisation above, only these two request headers are passed on. The app's own
  // Authorization header holds the pairing key and is not copied.
  for (const char* name : {"If-Match", "Idempotency-Key"}) {
    if (std::string value = r.headers().Get(name); !value.empty()) call.headers.Set(name, value);
  }

  auto res = client->Do(r.cancel(), call);
  if (!res) {
    // The order of these cases decides what the app may conclude: offline is reported as an
    // unreachable server, while no answer warns that the request may have taken effect, so
    // repeating it blindly could apply it twice.
    if (serverapi::IsOffline(res.error())) {
      return Problem(w, 503, "offline", "Offline",
                     "The server is unreachable; this action needs the network.");
    }
    if (serverapi::NoAnswer(res.error())) {
      return Problem(w, 504, "no_answer", "No answer in time",
                     "The server did not answer in time and may have applied the request.");
    }
    if (const serverapi::ProblemError* problem = serverapi::ProblemOf(res.error())) {
      return Problem(w, problem->status,
                     problem->code.empty() ? std::string("session_required") : problem->code,
                     "Sign in again", "The session ended; sign in to the app again.");
    }
    return InternalError(w, res.error());
  }
  const bool settings = r.method() == "PUT" && path->plain == "/v1/me/settings" &&
                        res->status() >= 200 && res->status() <= 299;
  std::string saved;
  const bool whole =
      Relay(*res, w, settings ? kSettingsLimit : kAnswerLimit, settings ? &saved : nullptr);
  res->Close();
  // A body cut at its cap or by a failed write is not saved. This comes before the wake-up below,
  // so the stored rules are in place when the engine starts.
  if (settings && whole) SettingsSaved(ctx_, client->base, saved);
  // The server's status plays no part here: a refused POST wakes the engine as well.
  if (ctx_.options.engine && r.method() != "GET") ctx_.options.engine->SyncNow();
}

}  // namespace kavro::localapi
