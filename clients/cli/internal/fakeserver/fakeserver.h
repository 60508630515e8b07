// The fake Kavro server for tests: an HTTP server on 127.0.0.1 that a test starts on threads of
// its own process, reachable by in-process clients and by `kavro` child processes alike. It
// answers from a script of canned answers per route, keeps a log of every request, streams
// events that the test pushes, and issues JWT-shaped tokens whose refreshes it counts. It keeps
// everything in memory. See README.md beside this file.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "fakeserver/account.h"
#include "fakeserver/auth.h"
#include "fakeserver/push.h"
#include "fakeserver/store.h"
#include "fakeserver/sync.h"
#include "web/headers.h"
#include "web/url.h"

namespace kavro::fakeserver {

// A canned answer.
struct Answer {
  int status = 200;
  web::Headers headers;
  std::string body;
  // Waited before answering; the wait ends early when the server stops.
  std::chrono::milliseconds delay{0};
  // Set: the answer also waits until this token ends (or the server stops), so that a test lets
  // it go once what it orders the answer after has happened.
  std::optional<base::Cancel> gate;
  // Break the connection after the status line (after the delay): the answer is cut short.
  bool drop = false;
  // Reset the connection once the request is read (after the delay), with nothing answered: a
  // network that cut the connection after the request went out.
  bool reset = false;
  // Above zero: the body goes out in kTricklePieces pieces, with this wait before each, so that
  // the answer is slow without ever stalling.
  std::chrono::milliseconds trickle{0};
  // Above zero: only this many bytes of the body go out before the connection breaks off, its
  // Content-Length promising the whole: a transfer the network cut.
  size_t cut_after = 0;
};

inline constexpr int kTricklePieces = 10;

// JSONAnswer is an answer with a JSON body and its content type.
Answer JSONAnswer(int status, std::string body);
// ProxyErrorPage is the HTML page of a proxy in front of a server that is down (502, 503, 504).
Answer ProxyErrorPage(int status);

// One request as the server received it.
struct LoggedRequest {
  uint64_t seq = 0;         // 1 for the server's first request
  uint64_t connection = 0;  // the same number for requests on one connection
  std::string method;
  std::string target;
  std::string path;  // the target up to "?", still escaped
  std::string raw_query;
  web::Headers headers;
  std::string body;

  web::Values Query() const { return web::ParseQuery(raw_query).values; }
  // The form values of an application/x-www-form-urlencoded body.
  web::Values Form() const { return web::ParseQuery(body).values; }
};

class Server {
 public:
  // Start listens on 127.0.0.1 at port (0: a free one) and serves until Stop or destruction.
  static base::Result<std::unique_ptr<Server>> Start(uint16_t port = 0);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "http://127.0.0.1:PORT", without a final "/".
  std::string URL() const;
  uint16_t port() const;
  // Stop ends open streams and connections and joins every thread. Idempotent.
  void Stop();

  // Script answers every request to route ("METHOD /path", the path without query) with answer,
  // in place of the built-in endpoint, until it is scripted again or Unscript.
  void Script(std::string_view route, Answer answer);
  // ScriptFor answers the requests to route whose access token the fake issued for `subject`
  // with answer, in place of Script's, until the route is unscripted: two accounts at one server.
  void ScriptFor(std::string_view route, std::string_view subject, Answer answer);
  // ScriptOnce answers only the next request to route; several queue up and go before Script's.
  void ScriptOnce(std::string_view route, Answer answer);
  void Unscript(std::string_view route);
  // Outage answers every request, of every route, with `answer` (a problem of status 500, a
  // proxy's error page) in place of everything else, as a server that is down, until
  // Outage(std::nullopt). The requests are logged as ever.
  void Outage(std::optional<Answer> answer);
  // OutageOf answers every request that names the organisation (X-Kavro-Org) with `answer`, in
  // place of everything but an Outage, as a server whose data of that organisation is down,
  // until OutageOf(org, std::nullopt).
  void OutageOf(std::string_view org, std::optional<Answer> answer);

  // The request log, oldest first.
  std::vector<LoggedRequest> Requests() const;
  std::vector<LoggedRequest> RequestsTo(std::string_view path) const;
  // WaitForRequests waits until at least n requests to path (any path when empty) were logged;
  // false after timeout.
  bool WaitForRequests(std::string_view path, size_t n, std::chrono::milliseconds timeout) const;

  // The server's parts that a test drives, one concern each.
  Push& push() { return push_; }
  Sync& sync() { return sync_; }
  Auth& auth() { return auth_; }
  Account& account() { return account_; }
  Store& store() { return store_; }

 private:
  explicit Server(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
  Push push_;
  Sync sync_;
  Auth auth_;
  Account account_;
  Store store_;
};

}  // namespace kavro::fakeserver
