#include "localapi/internal/api.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstring>

#include "base/fd.h"
#include "base/heap.h"
#include "base/limits.h"
#include "base/path.h"
#include "home/home.h"

namespace kavro::localapi {

namespace {

constexpr std::chrono::milliseconds kProbeTimeout{200};
constexpr std::chrono::milliseconds kShutdownGrace{2000};
constexpr base::json::WriteOptions kProblemJSON{.escape_html = true, .sort_keys = true};

// Answers reports whether something accepts a connection at path within 200 ms.
bool Answers(const std::string& path) {
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  // On a unix socket the send time-out bounds connect as well.
  timeval limit{0, static_cast<suseconds_t>(kProbeTimeout.count() * 1000)};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return base::RetryEintr([&] {
           return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
         }) == 0;
}

base::json::Value ProblemDocument(int status, std::string_view code, std::string_view title,
                                  std::string_view hint) {
  return {{"type", "about:blank"},
          {"title", std::string(title)},
          {"status", status},
          {"code", std::string(code)},
          {"hint", std::string(hint)}};
}

// What a process of another user gets, from the accepting thread: nothing of its request is read.
httpserver::Refusal OtherUserRefusal() {
  httpserver::Refusal refusal{
      .status = 401,
      .body =
          base::json::Encode(ProblemDocument(401, "app_unauthorized", "Unauthorized",
                                             "Only processes of this user may call the daemon."),
                             kProblemJSON)
              .value()};
  refusal.headers.Set("Content-Type", "application/problem+json");
  refusal.headers.Set("Cache-Control", "no-store");
  return refusal;
}

// BodyBytes is what a request's body may make the daemon hold: its length (declared, or for a
// body of unknown length the most any route reads) times kBodyCopies.
size_t BodyBytes(const httpserver::Request& r) {
  const web::Headers& headers = r.headers();
  size_t length = 0;
  if (headers.Has("Content-Length")) {
    const int64_t declared = DecimalOr0(headers.Get("Content-Length"));
    length = static_cast<size_t>(std::clamp<int64_t>(declared, 0, kUploadBodyLimit));
  } else if (headers.Has("Transfer-Encoding")) {
    length = kUploadBodyLimit;
  }
  return base::kBodyCopies * length;
}

}  // namespace

std::string SocketPath(std::string_view home) { return base::path::Join(home, "app.sock"); }
std::string PairingPath(std::string_view home) {
  return base::path::Join(home, "app-pairing.json");
}

API::API(Options options) : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
  if (base::IsZero(impl_->options.started)) impl_->options.started = impl_->Now();
  if (!impl_->options.http) impl_->options.http = auth::NewHTTPClient(std::chrono::seconds(20));
  if (!impl_->options.bodies) {
    impl_->options.bodies = std::make_shared<base::ByteBudget>(
        base::kBodyBudgetBytes, base::kTrimAfterBurstBytes, base::TrimHeap);
  }
}

base::Result<httpserver::Listener> API::Listen() const {
  const std::string& home = impl_->options.home;
  if (auto made = home::Ensure(home); !made) return base::Fail(made.error());
  const std::string path = SocketPath(home);
  if (auto fits = home::CheckSocketFile(path, "app"); !fits) return base::Fail(fits.error());
  if (Answers(path)) return base::Fail("another daemon serves " + path);
  ::unlink(path.c_str());
  auto listener = httpserver::Listener::Unix(path);
  if (!listener) return base::Fail(listener.error());
  ::chmod(path.c_str(), 0600);
  return listener;
}

base::Status API::Serve(const base::Cancel& cancel, httpserver::Listener listener) {
  const std::string path = listener.address();
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->flows.clear();
  }
  auto routes = std::make_shared<httpserver::Router>();
  impl_->Routes(*routes);
  httpserver::Options options;
  options.header_timeout = impl_->options.header_timeout;
  options.header_limit = base::kAppHeaderBytes;
  options.max_connections = base::kMaxAppConnections;
  if (!impl_->options.skip_peer_check) {
    options.admit = PeerOK;
    options.refusal = OtherUserRefusal();
  }
  options.log = impl_->options.log;
  options.parent = cancel;
  auto server = httpserver::Server::Start(
      std::move(listener),
      [impl = impl_, routes](httpserver::Request& r, httpserver::ResponseWriter& w) {
        impl->Gate(r, w, *routes);
      },
      options);
  if (!server) {
    ::unlink(path.c_str());
    return base::Fail(server.error());
  }
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lock(mu);
  cancel.WaitUntil(lock, cv, base::Clock::time_point::max(), [] { return false; });
  lock.unlock();
  (*server)->Shutdown(kShutdownGrace);
  ::unlink(path.c_str());
  return {};
}

base::SysTime API::Impl::Now() const { return options.now ? options.now() : base::Now(); }

std::string API::Impl::UserHome() const {
  if (!options.user_home.empty()) return options.user_home;
  auto os = home::SystemUserHome();
  return os ? *os : std::string();
}

void API::Impl::Log(std::string_view line) const {
  if (options.log) options.log(line);
}

bool API::Impl::HumanSignedIn() const {
  if (!options.human) return false;
  auto session = options.human->Load();
  return session && options.human->LoadTokens(*session).has_value();
}

std::optional<serverapi::Client> API::Impl::EngineClient(std::string_view participant) const {
  if (options.engine) {
    if (auto client = options.engine->APIClient(participant)) return client;
  }
  const bool human = participant == "human";
  const std::shared_ptr<const auth::Manager>& manager = human ? options.human : options.agent;
  if (!manager) return std::nullopt;
  auto session = manager->Load();
  if (!session) return std::nullopt;
  serverapi::Client client;
  client.base = session->server;
  client.tokens = std::make_shared<serverapi::ManagerTokens>(manager);
  client.http = options.http;
  client.via = human ? "web" : "cli";
  return client;
}

void API::Impl::Gate(httpserver::Request& r, httpserver::ResponseWriter& w,
                     const httpserver::Router& routes) {
  if (!(r.method() == "POST" && r.path() == "/v1/pair") && !KeyOK(options.home, r)) {
    Problem(w, 401, "app_unauthorized", "Unauthorized",
            "Pair the app with the daemon (POST /v1/pair) and send Authorization: Bearer <app "
            "key>.");
    return;
  }
  // A body takes its share of the budget before any of it is read, and holds it until the
  // answer is sent: the route's copies of it live that long.
  const size_t bytes = BodyBytes(r);
  const std::optional<base::ByteBudget::Lease> body =
      bytes > 0 ? options.bodies->Take(bytes, r.cancel(), base::Clock::now() + options.body_wait)
                : std::nullopt;
  if (bytes > 0 && !body) {
    Problem(w, 503, "busy", "Busy",
            "Too many request bodies are being read at once; send the request again shortly.");
    return;
  }
  routes.Serve(r, w);
}

void API::Impl::Route(httpserver::Router& router, std::string_view pattern,
                      void (Impl::*handler)(httpserver::Request&, httpserver::ResponseWriter&)) {
  router.Handle(pattern, [this, handler](httpserver::Request& r, httpserver::ResponseWriter& w) {
    (this->*handler)(r, w);
  });
}

void API::Impl::Routes(httpserver::Router& router) {
  auto route = [this, &router](std::string_view pattern, auto handler) {
    Route(router, pattern, handler);
  };
  route("POST /v1/pair", &Impl::HandlePair);
  route("GET /v1/status", &Impl::HandleStatus);
  route("GET /v1/events", &Impl::HandleEvents);
  route("POST /v1/mutations", &Impl::HandleMutation);
  route("GET /v1/mutations/{cmid}", &Impl::HandleMutationState);
  route("GET /v1/queue", &Impl::HandleQueue);
  route("POST /v1/queue/{cmid}/retry", &Impl::HandleRetry);
  route("DELETE /v1/queue/{cmid}", &Impl::HandleDiscard);
  route("POST /v1/sync/now", &Impl::HandleSyncNow);
  route("GET /v1/protected", &Impl::HandleProtected);
  TrackerRoutes(router);
  route("/v1/server/", &Impl::HandleProxy);
  route("POST /v1/auth/human/sign-in", &Impl::HandleSignIn);
  route("POST /v1/auth/human/totp", &Impl::HandleSignInTOTP);
  route("POST /v1/auth/human/password", &Impl::HandleSignInPassword);
  route("POST /v1/auth/human/start", &Impl::HandleLoginStart);
  route("POST /v1/auth/human/finish", &Impl::HandleLoginFinish);
  route("POST /v1/auth/machine/register", &Impl::HandleMachineRegister);
  route("POST /v1/auth/{who}/logout", &Impl::HandleLogout);
  route("GET /v1/orgs", &Impl::HandleOrgs);
  route("GET /v1/spaces", &Impl::HandleSpaces);
  route("GET /v1/spaces/{id}", &Impl::HandleSpace);
  route("POST /v1/memory/import", &Impl::HandleMemoryImport);
  route("GET /v1/notes", &Impl::HandleNotes);
  route("GET /v1/notes/{id}", &Impl::HandleNote);
  route("GET /v1/proposals", &Impl::HandleProposals);
  route("GET /v1/proposals/{id}", &Impl::HandleProposal);
  route("GET /v1/bindings", &Impl::HandleBindings);
}

// ---- Answers ----

namespace {

void SendText(httpserver::ResponseWriter& w, int status, std::string_view type,
              std::string_view text) {
  w.headers().Set("Content-Type", std::string(type));
  w.headers().Set("Cache-Control", "no-store");
  (void)w.Reply(status, text);
}

void Send(httpserver::ResponseWriter& w, int status, std::string_view type,
          const base::json::Value& value, base::json::WriteOptions how) {
  auto text = base::json::Encode(value, how);
  if (!text) {
    // Only a value the writer cannot express lands here: a fault of the route, not of the peer.
    httpserver::PlainError(w, 500, "500 Internal Server Error");
    return;
  }
  SendText(w, status, type, *text);
}

}  // namespace

void WriteJSON(httpserver::ResponseWriter& w, int status, const base::json::Value& value) {
  Send(w, status, "application/json", value, {});
}

void WriteJSONText(httpserver::ResponseWriter& w, int status, std::string_view text) {
  SendText(w, status, "application/json", std::string(text) + "\n");
}

void WriteProblem(httpserver::ResponseWriter& w, int status, const base::json::Value& document) {
  Send(w, status, "application/problem+json", document, kProblemJSON);
}

void Problem(httpserver::ResponseWriter& w, int status, std::string_view code,
             std::string_view title, std::string_view hint, const base::json::Value& extra) {
  base::json::Value doc = ProblemDocument(status, code, title, hint);
  for (const auto& [name, value] : extra.items()) doc[name] = value;
  WriteProblem(w, status, doc);
}

void BadRequest(httpserver::ResponseWriter& w, const base::Error& err) {
  Problem(w, 422, "validation_failed", "Invalid request", err.message);
}

void InternalError(httpserver::ResponseWriter& w, const base::Error& err) {
  Problem(w, 500, "internal_error", "Local error", err.message);
}

void NotFound(httpserver::ResponseWriter& w, std::string_view what) {
  Problem(w, 404, "not_found", "Not found",
          std::string(what) + " is not in the replica of this machine.");
}

void SessionRequired(httpserver::ResponseWriter& w) {
  Problem(w, 401, "session_required", "Sign in",
          "Sign in to the app (POST /v1/auth/human/start) first.");
}

base::json::Value Optional(std::string_view text) {
  if (text.empty()) return nullptr;
  return std::string(text);
}

int64_t DecimalOr0(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t n = 0;
  auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), n);
  return err == std::errc() && end == text.data() + text.size() && !text.empty() ? n : 0;
}

}  // namespace kavro::localapi
