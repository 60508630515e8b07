/*
 * Answers a test's HTTP requests from canned answers first and from the registered routes last.
 * Serve reads a request, logs it and wakes waiters, then tries an outage, a scripted answer and
 * the router, in that order. A test holds a Server, whose methods change or read the State that
 * the handlers use at the same time, so scripts, outages and the log are guarded by State's mutex.
 * Canned answers are taken out under the mutex and sent after it is released, so that a slow or
 * gated one blocks neither scripting nor other requests.
 */
#include "fakeserver/fakeserver.h"

#include <sys/socket.h>

#include <nlohmann/json.hpp>

#include "base/uuid.h"
#include "fakeserver/internal/state.h"

namespace kavro::fakeserver {

namespace {

// A gate nobody opens holds its answer at most this long.
constexpr std::chrono::hours kGateBound{24};

}  // namespace

void Reset(ResponseWriter& w) {
  auto conn = w.Hijack();
  if (!conn) {
    w.Abort();
    return;
  }
  // Closed with a linger of none, the last descriptor of the connection resets it.
  const linger hard{.l_onoff = 1, .l_linger = 0};
  (void)::setsockopt(conn->get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
}

Answer ProxyErrorPage(int status) {
  Answer a;
  a.status = status;
  a.headers.Set("Content-Type", "text/html");
  const std::string code = std::to_string(status);
  a.body = "<html><head><title>" + code + "</title></head><body><center><h1>" + code +
           "</h1></center><hr><center>proxy</center></body></html>";
  return a;
}

Answer JSONAnswer(int status, std::string body) {
  Answer a;
  a.status = status;
  a.headers.Set("Content-Type", "application/json");
  a.body = std::move(body);
  return a;
}

std::string Marshal(const base::json::Value& v) { return base::json::Marshal(v).value_or(""); }

Answer ProblemAnswer(int status, std::string code) {
  const base::json::Value v = {
      {"type", "about:blank"}, {"status", status}, {"code", std::move(code)}};
  return JSONAnswer(status, Marshal(v));
}

std::string BodyText(const base::json::Value& body, const char* name) {
  auto it = body.find(name);
  return it != body.end() && it->is_string() ? it->get<std::string>() : "";
}

std::optional<Answer> State::TakeScripted(const std::string& route,
                                          std::string_view authorization) {
  std::lock_guard<std::mutex> lock(mu);
  auto it = scripts.find(route);
  if (it == scripts.end()) return std::nullopt;
  Scripted& scripted = it->second;
  // One-off answers go before the subject's and the route's, in the order they were queued. Taking
  // one off under the lock keeps two requests at once from getting the same one.
  if (!scripted.once.empty()) {
    Answer a = std::move(scripted.once.front());
    scripted.once.pop_front();
    return a;
  }
  constexpr std::string_view kBearer = "Bearer ";
  if (authorization.starts_with(kBearer)) {
    auto subject = token_subjects.find(authorization.substr(kBearer.size()));
    if (subject != token_subjects.end()) {
      auto answer = scripted.by_subject.find(subject->second);
      if (answer != scripted.by_subject.end()) return answer->second;
    }
  }
  return scripted.always;
}

// Applies the answer's settings in a fixed order: delay, gate, reset, drop, cut_after, trickle.
// The two waits add up, while of the rest the first that is set decides, so an answer with both
// reset and cut_after is reset.
void State::Reply(Request& req, ResponseWriter& w, const Answer& answer) {
  if (answer.delay.count() > 0 && !req.cancel().SleepFor(answer.delay)) {
    w.Abort();
    return;
  }
  if (answer.gate) {
    // held ends with the request, with the gate or after kGateBound, whichever is first. The
    // request's own token is asked afterwards, because held alone cannot tell a stopped server
    // from an opened gate.
    const base::Cancel held = req.cancel().Child();
    const base::Cancel::Registration opened = answer.gate->OnStop([held] { held.Stop(); });
    (void)held.SleepFor(kGateBound);
    if (req.cancel().Done()) {
      w.Abort();
      return;
    }
  }
  if (answer.reset) {
    Reset(w);
    return;
  }
  if (answer.drop) {
    // The answer breaks off after its status line: a client sees a broken answer, never an
    // unanswered request on a kept-alive connection, which it would send again.
    w.headers().Set("Content-Length", "1");
    (void)w.WriteHeader(answer.status);
    w.Abort();
    return;
  }
  w.headers() = answer.headers;
  // With a body of 10 bytes and cut_after 4, the client is promised 10 and sent 4. A cut_after
  // beyond the body sends it whole and still breaks the connection off.
  if (answer.cut_after > 0) {
    w.headers().Set("Content-Length", std::to_string(answer.body.size()));
    if (w.WriteHeader(answer.status)) {
      (void)w.Write(std::string_view(answer.body).substr(0, answer.cut_after));
    }
    w.Abort();
    return;
  }
  if (answer.trickle.count() > 0) {
    Trickle(req, w, answer);
    return;
  }
  (void)w.Reply(answer.status, answer.body);
}

std::optional<Answer> State::DownFor(const Request& req) {
  std::lock_guard<std::mutex> lock(mu);
  if (outage) return outage;
  auto down = org_outages.find(req.headers().Get("X-Kavro-Org"));
  if (down == org_outages.end()) return std::nullopt;
  return down->second;
}

void State::Serve(Request& req, ResponseWriter& w) {
  auto body = req.ReadBody(kMaxBody);
  // A request whose body is refused here is not logged, so Requests and WaitForRequests do not
  // show it.
  if (!body) {
    httpserver::PlainError(w, 413, "request body too large");
    return;
  }
  LoggedRequest entry;
  entry.connection = req.connection();
  entry.method = req.method();
  entry.target = req.target();
  entry.path = req.path();
  entry.raw_query = req.raw_query();
  entry.headers = req.headers();
  entry.body = *body;
  {
    // Numbering and appending under one lock keeps seq equal to the entry's place in the log, from
    // 1. It happens before answering, so a test can wait for a request whose answer is still held.
    std::lock_guard<std::mutex> lock(mu);
    entry.seq = log.size() + 1;
    log.push_back(entry);
  }
  changed.notify_all();

  // Checked ahead of the scripts, so that an outage uses up no one-off answer.
  if (auto down = DownFor(req)) {
    Reply(req, w, *down);
    return;
  }
  if (auto answer =
          TakeScripted(req.method() + " " + req.path(), req.headers().Get("Authorization"))) {
    Reply(req, w, *answer);
    return;
  }
  // The endpoints read the body again from what was logged.
  Request replay(
      Request::Head{req.method(), req.target(), req.headers(), req.connection()},
      [b = std::move(*body)](size_t limit, bool,
                             const Request::BodyKeeper&) -> base::Result<Request::BodyPrefix> {
        // For a limit of 3, a body of 5 bytes gives its first 3 and true, for cut short. b stays
        // in place, so a second read gets the same bytes.
        if (b.size() > limit) return Request::BodyPrefix{b.substr(0, limit), true};
        return Request::BodyPrefix{b, false};
      },
      req.cancel());
  router.Serve(replay, w);
}

base::Result<std::unique_ptr<Server>> Server::Start(uint16_t port) {
  auto state = std::make_unique<State>();
  auto key = base::uuid::NewV4();
  if (!key) return base::Fail(key.error());
  state->signing_key = *key;
  // The handlers keep this plain pointer. It stays valid when the unique_ptr moves into Server,
  // since the State itself does not move.
  State* s = state.get();
  s->router.Handle("GET " + std::string(kEventsPath),
                   [s](Request& req, ResponseWriter& w) { s->ServeEvents(req, w); });
  s->router.Handle("GET " + std::string(kWebSocketPath),
                   [s](Request& req, ResponseWriter& w) { s->ServeWebSocket(req, w); });
  s->AddSyncRoutes();
  s->AddOAuthRoutes();
  s->AddSignInRoutes();
  s->AddSettingsRoutes();
  s->AddAttachmentRoutes();
  s->AddMachineRoutes();
  s->AddMemoryImportRoutes();
  s->AddTrackerRoutes();

  auto listener = httpserver::Listener::TCP("127.0.0.1", port);
  if (!listener) return base::Fail(base::Wrap("fake server", listener.error()));
  // Set before serving starts, so that the first request already finds it; with port 0 the number
  // is known only from the open listener.
  s->url = "http://" + listener->address();
  auto http = httpserver::Server::Start(std::move(*listener),
                                        [s](Request& req, ResponseWriter& w) { s->Serve(req, w); });
  if (!http) return base::Fail(base::Wrap("fake server", http.error()));
  s->http = std::move(*http);
  return std::unique_ptr<Server>(new Server(std::move(state)));
}

// The parts take *state_, so state_ has to stay declared before them: members are initialised in
// the order of declaration.
Server::Server(std::unique_ptr<State> state)
    : state_(std::move(state)),
      push_(*state_),
      sync_(*state_),
      auth_(*state_),
      account_(*state_),
      store_(*state_) {}
// Serving ends before the members go, because the handlers use State.
Server::~Server() { Stop(); }

std::string Server::URL() const { return state_->url; }

void Server::Outage(std::optional<Answer> answer) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->outage = std::move(answer);
}
void Server::OutageOf(std::string_view org, std::optional<Answer> answer) {
  std::lock_guard<std::mutex> lock(state_->mu);
  if (answer) {
    state_->org_outages.insert_or_assign(std::string(org), std::move(*answer));
  } else {
    state_->org_outages.erase(std::string(org));
  }
}

uint16_t Server::port() const { return state_->http->port(); }
void Server::Stop() { state_->http->Stop(); }

void Server::Script(std::string_view route, Answer answer) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->scripts[std::string(route)].always = std::move(answer);
}

void Server::ScriptFor(std::string_view route, std::string_view subject, Answer answer) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->scripts[std::string(route)].by_subject[std::string(subject)] = std::move(answer);
}

void Server::ScriptOnce(std::string_view route, Answer answer) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->scripts[std::string(route)].once.push_back(std::move(answer));
}

// Erases the whole entry, queued one-off answers and those of subjects included.
void Server::Unscript(std::string_view route) {
  std::lock_guard<std::mutex> lock(state_->mu);
  if (auto it = state_->scripts.find(route); it != state_->scripts.end()) {
    state_->scripts.erase(it);
  }
}

std::vector<LoggedRequest> Server::Requests() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->log;
}

std::vector<LoggedRequest> Server::RequestsTo(std::string_view path) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  std::vector<LoggedRequest> out;
  for (const LoggedRequest& r : state_->log) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

// n counts from the server's start, not from this call: after one request to path, waiting for the
// next takes n = 2. The condition is tested under the lock before any wait, so requests already
// logged count.
bool Server::WaitForRequests(std::string_view path, size_t n,
                             std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(state_->mu);
  return state_->changed.wait_for(lock, timeout, [&] {
    size_t seen = 0;
    for (const LoggedRequest& r : state_->log) seen += path.empty() || r.path == path;
    return seen >= n;
  });
}

}  // namespace kavro::fakeserver
