#include "fakeserver/fakeserver.h"

#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/base64.h"
#include "base/json.h"
#include "base/sha256.h"
#include "base/uuid.h"
#include "httpserver/router.h"

namespace kavro::fakeserver {

namespace {

using base::json::Value;
using httpserver::Request;
using httpserver::ResponseWriter;

// The largest request body the fake reads; larger ones are answered 413.
constexpr size_t kMaxBody = 64 << 20;

std::string B64URL(std::string_view data) {
  return base::base64::Encode(data, base::base64::Alphabet::kURL, false);
}

std::string MarshalOrEmpty(const Value& v) {
  auto text = base::json::Marshal(v);
  return text ? *text : std::string();
}

}  // namespace

Answer JSONAnswer(int status, std::string body) {
  Answer a;
  a.status = status;
  a.headers.Set("Content-Type", "application/json");
  a.body = std::move(body);
  return a;
}

struct Server::State {
  // An open event stream and the bytes pushed to it that it has not written yet.
  struct EventStream {
    std::deque<std::string> queue;
    bool ended = false;  // the server stops
  };
  struct Scripted {
    std::deque<Answer> once;
    std::optional<Answer> always;
  };

  std::unique_ptr<httpserver::Server> http;
  httpserver::Router router;
  std::string url;

  mutable std::mutex mu;                    // guards everything below
  mutable std::condition_variable changed;  // a request was logged or a stream opened or closed
  std::map<std::string, Scripted, std::less<>> scripts;
  std::vector<LoggedRequest> log;
  std::list<EventStream> streams;
  std::map<std::string, TokenClaims> refresh_tokens;  // unused refresh token -> its claims
  std::chrono::seconds token_lifetime{3600};
  int refresh_count = 0;
  std::string signing_key;

  void Serve(Request& req, ResponseWriter& w);
  std::optional<Answer> TakeScripted(const std::string& route);
  void Reply(Request& req, ResponseWriter& w, const Answer& answer);
  void ServeEvents(Request& req, ResponseWriter& w);
  void ServeToken(Request& req, ResponseWriter& w, const web::Values& form);
  IssuedTokens Issue(const TokenClaims& claims);
};

std::optional<Answer> Server::State::TakeScripted(const std::string& route) {
  std::lock_guard<std::mutex> lock(mu);
  auto it = scripts.find(route);
  if (it == scripts.end()) return std::nullopt;
  if (!it->second.once.empty()) {
    Answer a = std::move(it->second.once.front());
    it->second.once.pop_front();
    return a;
  }
  return it->second.always;
}

void Server::State::Reply(Request& req, ResponseWriter& w, const Answer& answer) {
  if (answer.delay.count() > 0 && !req.cancel().SleepFor(answer.delay)) {
    w.Abort();
    return;
  }
  if (answer.drop) {
    w.Abort();
    return;
  }
  w.headers() = answer.headers;
  (void)w.Reply(answer.status, answer.body);
}

void Server::State::Serve(Request& req, ResponseWriter& w) {
  auto body = req.ReadBody(kMaxBody);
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
    std::lock_guard<std::mutex> lock(mu);
    entry.seq = log.size() + 1;
    log.push_back(entry);
  }
  changed.notify_all();

  if (auto answer = TakeScripted(req.method() + " " + req.path())) {
    Reply(req, w, *answer);
    return;
  }
  if (req.method() == "POST" && req.path() == kTokenPath) {
    ServeToken(req, w, entry.Form());
    return;
  }
  router.Serve(req, w);
}

void Server::State::ServeEvents(Request& req, ResponseWriter& w) {
  std::list<EventStream>::iterator me;
  {
    std::lock_guard<std::mutex> lock(mu);
    me = streams.emplace(streams.end());
  }
  changed.notify_all();
  // Registered without holding mu: a token that has already ended runs this at once.
  auto on_stop = req.cancel().OnStop([this, me] {
    std::lock_guard<std::mutex> lock(mu);
    me->ended = true;
    changed.notify_all();
  });
  w.headers().Set("Content-Type", "text/event-stream");
  w.headers().Set("Cache-Control", "no-cache");
  base::Status st = w.WriteHeader(200);
  while (st) {
    std::string chunk;
    {
      std::unique_lock<std::mutex> lock(mu);
      changed.wait(lock, [&] { return me->ended || !me->queue.empty(); });
      if (me->queue.empty()) break;
      chunk = std::move(me->queue.front());
      me->queue.pop_front();
    }
    st = w.Write(chunk);
  }
  on_stop.Reset();
  {
    std::lock_guard<std::mutex> lock(mu);
    streams.erase(me);
  }
  changed.notify_all();
  if (!st) w.Abort();
}

IssuedTokens Server::State::Issue(const TokenClaims& claims) {
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  std::lock_guard<std::mutex> lock(mu);
  Value payload = Value::object();
  payload["iss"] = url;
  base::json::PutIfNotEmpty(payload, "sub", claims.subject);
  base::json::PutIfNotEmpty(payload, "email", claims.email);
  base::json::PutIfNotEmpty(payload, "name", claims.name);
  base::json::PutIfNotEmpty(payload, "login", claims.login);
  base::json::PutIfNotEmpty(payload, "org", claims.org);
  base::json::PutIfNotEmpty(payload, "scope", claims.scope);
  payload["iat"] = now;
  payload["exp"] = now + token_lifetime.count();
  payload["jti"] = base::uuid::NewV4().value_or("jti-" + std::to_string(now));
  const std::string signing_input =
      B64URL(R"({"alg":"HS256","typ":"JWT"})") + "." + B64URL(MarshalOrEmpty(payload));

  IssuedTokens out;
  out.access_token = signing_input + "." + B64URL(base::HmacSha256(signing_key, signing_input));
  out.refresh_token = "rt-" + base::uuid::NewV4().value_or(std::to_string(refresh_tokens.size()));
  out.expires_in = token_lifetime.count();
  out.scope = claims.scope;
  refresh_tokens[out.refresh_token] = claims;
  return out;
}

void Server::State::ServeToken(Request& req, ResponseWriter& w, const web::Values& form) {
  auto oauth_error = [&](std::string code, std::string description) {
    Value v = Value::object();
    v["error"] = std::move(code);
    v["error_description"] = std::move(description);
    Reply(req, w, JSONAnswer(400, MarshalOrEmpty(v)));
  };
  if (form.Get("grant_type") != "refresh_token") {
    oauth_error("unsupported_grant_type", "the fake server only refreshes tokens");
    return;
  }
  std::optional<TokenClaims> claims;
  {
    std::lock_guard<std::mutex> lock(mu);
    ++refresh_count;
    auto it = refresh_tokens.find(form.Get("refresh_token"));
    if (it != refresh_tokens.end()) {
      claims = it->second;
      refresh_tokens.erase(it);  // rotation: each refresh token works once
    }
  }
  if (!claims) {
    oauth_error("invalid_grant", "the refresh token is unknown or was used");
    return;
  }
  const IssuedTokens t = Issue(*claims);
  Value v = Value::object();
  v["access_token"] = t.access_token;
  v["token_type"] = "Bearer";
  v["expires_in"] = t.expires_in;
  v["refresh_token"] = t.refresh_token;
  base::json::PutIfNotEmpty(v, "scope", t.scope);
  Answer a = JSONAnswer(200, MarshalOrEmpty(v));
  a.headers.Set("Cache-Control", "no-store");
  Reply(req, w, a);
}

base::Result<std::unique_ptr<Server>> Server::Start(uint16_t port) {
  auto state = std::make_unique<State>();
  auto key = base::uuid::NewV4();
  if (!key) return base::Fail(key.error());
  state->signing_key = *key;
  State* s = state.get();
  s->router.Handle("GET " + std::string(kEventsPath),
                   [s](Request& req, ResponseWriter& w) { s->ServeEvents(req, w); });

  auto listener = httpserver::Listener::TCP("127.0.0.1", port);
  if (!listener) return base::Fail(base::Wrap("fake server", listener.error()));
  s->url = "http://" + listener->address();
  auto http = httpserver::Server::Start(std::move(*listener),
                                        [s](Request& req, ResponseWriter& w) { s->Serve(req, w); });
  if (!http) return base::Fail(base::Wrap("fake server", http.error()));
  s->http = std::move(*http);
  return std::unique_ptr<Server>(new Server(std::move(state)));
}

Server::Server(std::unique_ptr<State> state) : state_(std::move(state)) {}
Server::~Server() { Stop(); }

std::string Server::URL() const { return state_->url; }
uint16_t Server::port() const { return state_->http->port(); }
void Server::Stop() { state_->http->Stop(); }

void Server::Script(std::string_view route, Answer answer) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->scripts[std::string(route)].always = std::move(answer);
}

void Server::ScriptOnce(std::string_view route, Answer answer) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->scripts[std::string(route)].once.push_back(std::move(answer));
}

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

bool Server::WaitForRequests(std::string_view path, size_t n,
                             std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(state_->mu);
  return state_->changed.wait_for(lock, timeout, [&] {
    size_t seen = 0;
    for (const LoggedRequest& r : state_->log) seen += path.empty() || r.path == path;
    return seen >= n;
  });
}

void Server::PushEvents(std::string_view raw) {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    for (State::EventStream& s : state_->streams) s.queue.emplace_back(raw);
  }
  state_->changed.notify_all();
}

bool Server::WaitForEventStreams(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(state_->mu);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->streams.size() >= n; });
}

IssuedTokens Server::IssueTokens(const TokenClaims& claims) { return state_->Issue(claims); }

void Server::SetTokenLifetime(std::chrono::seconds lifetime) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->token_lifetime = lifetime;
}

int Server::RefreshCount() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->refresh_count;
}

}  // namespace kavro::fakeserver
