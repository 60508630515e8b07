/*
 * Serves the app's HTTP interface on a unix socket in the home directory and holds the answer
 * helpers its routes share. Listen claims the socket file, and Start then builds a fresh set of
 * route groups with one router and hands the listener to the HTTP server. A request passes the key
 * check and the body budget in Gate before the router picks its route. Answers leave through
 * SendText, which forbids caching, or as a plain 500 when a value cannot be encoded. Stopping the
 * AppServer, or destroying it, shuts the server down and removes the socket file.
 */
#include "localapi/internal/api.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <cstring>

#include "base/fd.h"
#include "base/heap.h"
#include "base/limits.h"
#include "base/path.h"
#include "home/home.h"
#include "localapi/internal/accounts.h"
#include "localapi/internal/memory.h"
#include "localapi/internal/pairing.h"
#include "localapi/internal/protected.h"
#include "localapi/internal/proxy.h"
#include "localapi/internal/queue.h"
#include "localapi/internal/signin.h"
#include "localapi/internal/status.h"
#include "localapi/internal/tracker.h"

namespace kavro::localapi {

namespace {

// Answers turns this into microseconds for tv_usec alone: 200 * 1000 = 200000. A value of one
// second or more would have to fill tv_sec too.
constexpr std::chrono::milliseconds kProbeTimeout{200};
// Used when the options give a shutdown grace of zero or less.
constexpr std::chrono::milliseconds kShutdownGrace{2000};
constexpr base::json::WriteOptions kProblemJSON{.escape_html = true, .sort_keys = true};

// Answers reports whether something accepts a connection at path within 200 ms.
bool Answers(const std::string& path) {
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  // On a unix socket the send time-out bounds connect as well.
  timeval limit{0, static_cast<suseconds_t>(kProbeTimeout.count() * 1000)};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  // The structure is zeroed and the path copied without its terminator, so the zero after it ends
  // the name. The caller must pass a path shorter than sun_path.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  // A connect broken off by a signal is tried again; any other failure, the time-out included,
  // counts as nobody answering.
  return base::RetryEintr([&] {
           return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
         }) == 0;
}

// The one shape of a problem answer, used for the refusal at accept time and for those of the
// routes.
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
  // The body is encoded once, when the serving starts. The document holds only fixed text and a
  // number, so value() has an encoding to take.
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

// The handler of every request: the gate, then the routes, with the request's body held within
// the budget.
void Gate(const Options& options, httpserver::Request& r, httpserver::ResponseWriter& w,
          const httpserver::Router& routes) {
  // Pairing is how the app comes by its key, so that single method and path pass without one.
  // Another method on /v1/pair still needs the key.
  if (!(r.method() == "POST" && r.path() == "/v1/pair") && !KeyOK(options.home, r)) {
    // Nothing is served to a peer without the key: its connection keeps no place.
    w.CloseAfter();
    Problem(w, 401, "app_unauthorized", "Unauthorized",
            "Pair the app with the daemon (POST /v1/pair) and send Authorization: Bearer <app "
            "key>.");
    return;
  }
  // A body takes its share of the budget as its bytes arrive, and holds it until the answer is
  // sent: the route's copies of it live that long. Bytes that find no room in time are answered
  // 503 at once, in place of the route's answer to its failed read.
  base::ByteBudget::Lease body(*options.bodies, options.body_wait);
  // Called with a count of arrived bytes, it asks the budget for kBodyCopies times as many. It
  // refers to the lease, the writer and the request by reference, so it must not run once Gate has
  // returned. The 503 is written before the failure is returned, which puts it ahead of whatever
  // the route says about its failed read.
  r.KeepBodyWith([&](size_t bytes) -> base::Status {
    if (body.Grow(base::kBodyCopies * bytes, r.cancel())) return {};
    Problem(w, 503, "busy", "Busy",
            "Too many request bodies are being read at once; send the request again shortly.");
    return base::Fail("http: no room for the request body");
  });
  routes.Serve(r, w);
}

// The route groups of one serving, each with its own state, and the router over them.
struct Serving {
  // The constructor body runs after the members are built, so each group exists before it adds its
  // routes to the router.
  explicit Serving(const Context& ctx)
      : pairing(ctx),
        status(ctx),
        queue(ctx),
        protected_folders(ctx),
        tracker(ctx),
        attachments(ctx),
        proxy(ctx),
        password_sign_in(ctx),
        accounts(ctx),
        memory(ctx),
        import(ctx) {
    pairing.Register(router);
    status.Register(router);
    queue.Register(router);
    protected_folders.Register(router);
    tracker.Register(router);
    attachments.Register(router);
    proxy.Register(router);
    password_sign_in.Register(router);
    accounts.Register(router);
    memory.Register(router);
    import.Register(router);
  }
  // A group may register handlers that point to itself, as AccountRoutes does; a copied router
  // would still call into the object it was copied from.
  Serving(const Serving&) = delete;
  Serving& operator=(const Serving&) = delete;

  PairingRoutes pairing;
  StatusRoutes status;
  QueueRoutes queue;
  ProtectedRoutes protected_folders;
  TrackerRoutes tracker;
  AttachmentRoutes attachments;
  ProxyRoutes proxy;
  PasswordSignIn password_sign_in;
  AccountRoutes accounts;
  MemoryRoutes memory;
  ImportRoutes import;
  // Declared last and therefore destroyed first, so the routes go before the groups they point to.
  httpserver::Router router;
};

}  // namespace

std::string SocketPath(std::string_view home) { return base::path::Join(home, "app.sock"); }
std::string PairingPath(std::string_view home) {
  return base::path::Join(home, "app-pairing.json");
}

API::API(Options options) : impl_(std::make_shared<Impl>()) {
  // The defaults are filled in on the kept copy, after the move; the options passed in are not to
  // be read from here on.
  Options& kept = impl_->ctx.options;
  kept = std::move(options);
  if (base::IsZero(kept.started)) kept.started = impl_->ctx.Now();
  if (!kept.http) kept.http = auth::NewHTTPClient(std::chrono::seconds(20));
  if (!kept.bodies) {
    // The replica's page cache took its share of the burst's writes too.
    kept.bodies = std::make_shared<base::ByteBudget>(
        base::kBodyBudgetBytes, base::kTrimAfterBurstBytes, [store = kept.store] {
          if (store != nullptr) store->ReleaseMemory();
          base::TrimHeap();
        });
  }
}

base::Result<httpserver::Listener> API::Listen() const {
  const std::string& home = impl_->ctx.options.home;
  // The order of steps matters: the directory must exist and the path pass its check before
  // Answers copies that path into a fixed-size address.
  if (auto made = home::Ensure(home); !made) return base::Fail(made.error());
  const std::string path = SocketPath(home);
  if (auto fits = home::CheckSocketFile(path, "app"); !fits) return base::Fail(fits.error());
  // Only a socket nobody accepts on is removed below, so a running daemon keeps its file. The
  // removal is needed because binding fails while a file of that name exists, as one does after a
  // daemon that ended without Stop.
  if (Answers(path)) return base::Fail("another daemon serves " + path);
  ::unlink(path.c_str());
  auto listener = httpserver::Listener::Unix(path);
  if (!listener) return base::Fail(listener.error());
  ::chmod(path.c_str(), 0600);
  return listener;
}

base::Result<std::unique_ptr<AppServer>> API::Start(const base::Cancel& cancel,
                                                    httpserver::Listener listener) {
  // Taken before the listener is moved into the server, since the path is needed afterwards for
  // removing the file.
  const std::string path = listener.address();
  // Each serving starts with no sign-in in progress.
  auto served = std::make_shared<Serving>(impl_->ctx);
  httpserver::Options options;
  options.header_timeout = impl_->ctx.options.header_timeout;
  options.idle_timeout = impl_->ctx.options.idle_timeout;
  options.body_stall = impl_->ctx.options.body_stall;
  options.header_limit = base::kAppHeaderBytes;
  options.max_connections = base::kMaxAppConnections;
  // With the check on, a connection that PeerOK does not admit gets the ready-made 401 and never
  // reaches Gate.
  if (!impl_->ctx.options.skip_peer_check) {
    options.admit = PeerOK;
    options.refusal = OtherUserRefusal();
  }
  options.log = impl_->ctx.options.log;
  options.parent = cancel;
  options.start_thread = impl_->ctx.options.start_thread;
  auto server = httpserver::Server::Start(
      std::move(listener),
      [impl = impl_, served](httpserver::Request& r, httpserver::ResponseWriter& w) {
        Gate(impl->ctx.options, r, w, served->router);
      },
      options);
  // No AppServer exists yet to clean up, so the socket file made by Listen is removed here.
  if (!server) {
    ::unlink(path.c_str());
    return base::Fail(server.error());
  }
  const std::chrono::milliseconds grace = impl_->ctx.options.shutdown_grace;
  return std::unique_ptr<AppServer>(
      new AppServer(std::move(*server), path,
                    grace > std::chrono::milliseconds::zero() ? grace : kShutdownGrace));
}

AppServer::AppServer(std::unique_ptr<httpserver::Server> server, std::string path,
                     std::chrono::milliseconds grace)
    : server_(std::move(server)), path_(std::move(path)), grace_(grace) {}

AppServer::~AppServer() { Stop(); }

void AppServer::Stop() {
  // server_ is empty after the first call, which makes a second Stop, or the destructor after
  // Stop, do nothing. Without this the path would be unlinked again, perhaps when another daemon
  // already has its socket there.
  if (!server_) return;
  server_->Shutdown(grace_);
  server_.reset();
  ::unlink(path_.c_str());
}

// ---- Answers ----

namespace {

void SendText(httpserver::ResponseWriter& w, int status, std::string_view type,
              std::string_view text) {
  // Headers are set before Reply, which sends them with the status.
  w.headers().Set("Content-Type", std::string(type));
  w.headers().Set("Cache-Control", "no-store");
  (void)w.Reply(status, text);
}

void Send(httpserver::ResponseWriter& w, int status, std::string_view type,
          const base::json::Value& value, base::json::WriteOptions how) {
  // Encoding comes before any header is set, so a failure can still become a clean 500.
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

// One item that could not be encoded spoils the whole list: Write then answers 500 instead of a
// list with a silent gap.
void ListAnswer::Add(const base::Result<std::string>& item) {
  if (!item) {
    unwritable_ = true;
    return;
  }
  // items_ carries the opening bracket from the start, so a size above 1 means an item is already
  // there and a comma is due.
  if (items_.size() > 1) items_ += ',';
  items_ += *item;
}

void ListAnswer::Write(httpserver::ResponseWriter& w, int status, const base::json::Value& rest) {
  // With items 1 and 2 and a rest of {"next":3} the text becomes {"items":[1,2],"next":3} and a
  // newline.
  std::string text = "{\"items\":";
  text.reserve(items_.size() + 64);
  text += items_;
  text += ']';
  for (const auto& [name, value] : rest.items()) {
    base::Result<std::string> member = base::json::Marshal(value);
    if (!member) unwritable_ = true;
    // Stops also when Add has already met a bad item, as the text built so far will not be sent.
    if (unwritable_) break;
    text += ',';
    base::json::AppendString(text, name, false);
    text += ':' + *member;
  }
  if (unwritable_) {
    // As Send answers a value the writer cannot express.
    httpserver::PlainError(w, 500, "500 Internal Server Error");
    return;
  }
  text += "}\n";
  SendText(w, status, "application/json", text);
}

void WriteProblem(httpserver::ResponseWriter& w, int status, const base::json::Value& document) {
  Send(w, status, "application/problem+json", document, kProblemJSON);
}

void Problem(httpserver::ResponseWriter& w, int status, std::string_view code,
             std::string_view title, std::string_view hint, const base::json::Value& extra) {
  base::json::Value doc = ProblemDocument(status, code, title, hint);
  // A member of extra replaces a standard one of the same name. The sign-out with a full queue
  // adds its count this way, as "unsent": 3.
  for (const auto& [name, value] : extra.items()) doc[name] = value;
  WriteProblem(w, status, doc);
}

void BadRequest(httpserver::ResponseWriter& w, const base::Error& err) {
  // The error's message goes out unchanged as the hint, so text that may hold a secret has to be
  // cleaned by the caller, as CallbackError does.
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
  // An empty text becomes JSON null, not "".
  if (text.empty()) return nullptr;
  return std::string(text);
}

int64_t DecimalOr0(std::string_view text) {
  // from_chars takes a minus sign but no plus, so one leading plus is dropped here: "+12" gives
  // 12.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t n = 0;
  auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The whole text must be a number within int64_t: "12a", "" and a value that overflows each give
  // 0, which the caller cannot tell from a real "0".
  return err == std::errc() && end == text.data() + text.size() && !text.empty() ? n : 0;
}

}  // namespace kavro::localapi
