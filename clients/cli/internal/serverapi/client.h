// The client of the server API under /v1: every request of a participant goes through
// Client::Do, which adds the bearer token, the program's name and version and the channel and
// organisation headers, retries once with a refreshed token after a 401, and turns transport
// failures, refused or unrefreshable tokens and server problem answers into typed errors
// (NetError, kNoAnswer and ProblemError; only auth's "not logged in" passes through unchanged).
//
// A client is built by its user and then only read: any number of threads may use it at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/manager.h"
#include "base/cancel.h"
#include "base/error.h"
#include "base/json.h"
#include "base/limits.h"
#include "httpc/httpc.h"
#include "replica/account.h"
#include "replica/batch.h"
#include "serverapi/push.h"
#include "serverapi/wire.h"
#include "web/headers.h"
#include "web/url.h"

namespace kavro::serverapi {

// A server answer that is not a success, or a refused token; the payload is a ProblemError.
inline constexpr base::Kind kProblem{"server problem"};
// The server could not be reached or its answer could not be read; the error's cause says why.
inline constexpr base::Kind kNet{"server unreachable"};
// The request went out whole but its answer did not come in time; unlike kNet the server was
// reached, and it may have applied the request.
inline constexpr base::Kind kNoAnswer{"no answer in time; the server may have applied it"};
// A bootstrap stream that ended without its end line, or whose row count did not match.
inline constexpr base::Kind kBootstrapBroken{"bootstrap stream broke before its end line"};

// A bootstrap given up at its ceiling (BootCeiling); the error's text names the ceiling.
inline constexpr base::Kind kBootCeiling{"bootstrap ceiling reached"};

// The most one bootstrap may take before it is given up: bytes of its lines' text, as decoded,
// and time from its request on: `time`, and a second more for each `row_rate` bytes of the text
// of its rows (none when it is 0), so that one that keeps bringing rows goes on. Neither bytes nor
// time may be zero.
struct BootCeiling {
  uint64_t bytes = 0;
  base::Clock::duration time{};
  uint64_t row_rate = 0;
};
// A whole bootstrap, kept in the replica as it arrives, and a refetch of a group or model, held
// in memory.
inline constexpr BootCeiling kBootstrapCeiling{base::kMaxBootstrapBytes, base::kMaxBootstrapTime,
                                               base::kMinBootstrapRate};
inline constexpr BootCeiling kRefetchCeiling{base::kMaxRefetchBytes, base::kMaxBootstrapTime,
                                             base::kMinBootstrapRate};

// The most row lines, and bytes of their text, that a streamed bootstrap holds at once.
inline constexpr size_t kBootBatchRows = 1000;
inline constexpr size_t kBootBatchBytes = 4 << 20;

// How far a streamed bootstrap has come.
struct BootProgress {
  int64_t rows = 0;    // row lines read
  uint64_t bytes = 0;  // bytes of the body read, as sent (compressed when it is)
};

// What a streamed bootstrap is handed to.
class BootSink {
 public:
  virtual ~BootSink() = default;
  // The header line; a later header replaces an earlier one.
  virtual base::Status Header(BootLine header) = 0;
  // The next row lines in stream order; the sink may take them.
  virtual base::Status Rows(std::vector<BootLine>& rows, const BootProgress& progress) = 0;
};

struct ProblemError {
  int status = 0;
  std::string code;                          // the problem's "code" when it is a string
  std::optional<base::json::Value> problem;  // the body when it is a JSON object
  std::string raw;                           // the body as received, at most 1 MiB
  std::chrono::seconds retry_after{0};       // from Retry-After, at most 3600 s
};

// MakeProblemError gives the error "HTTP <status> <code>" (or "HTTP <status>").
base::Error MakeProblemError(ProblemError problem);
// MakeNetError gives "server unreachable: <cause>", wrapping the cause.
base::Error MakeNetError(base::Error cause);
// MakeNoAnswerError gives "no answer in time; the server may have applied it: <cause>".
base::Error MakeNoAnswerError(base::Error cause);
base::Error ErrBootstrapBroken();

// The ProblemError along the chain, or nullptr.
const ProblemError* ProblemOf(const base::Error& err);
// The status of the chain's ProblemError, else 0.
int StatusOf(const base::Error& err);
// The code of the chain's ProblemError, else "".
std::string CodeOf(const base::Error& err);
// The chain holds a NetError.
bool IsOffline(const base::Error& err);
// The chain holds a kNoAnswer error.
bool NoAnswer(const base::Error& err);
// The request surely never left: the name could not be resolved or no connection was opened.
bool IsNotSent(const base::Error& err);
// StatusOf gives 401.
bool SessionEnded(const base::Error& err);
// A 401 problem with code "machine_revoked".
bool MachineRevoked(const base::Error& err);

// Where access tokens come from.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  // A new access token after the server refused `refused`.
  virtual base::Result<std::string> Rejected(const base::Cancel& cancel,
                                             std::string_view refused) const = 0;
  // A currently valid access token.
  virtual base::Result<std::string> Token(const base::Cancel& cancel) const = 0;
};

// The tokens of a participant's token manager.
class ManagerTokens : public TokenSource {
 public:
  explicit ManagerTokens(std::shared_ptr<const auth::Manager> manager)
      : manager_(std::move(manager)) {}
  base::Result<std::string> Rejected(const base::Cancel& cancel,
                                     std::string_view refused) const override;
  base::Result<std::string> Token(const base::Cancel& cancel) const override;
  const auth::Manager& manager() const { return *manager_; }

 private:
  std::shared_ptr<const auth::Manager> manager_;
};

// The tokens of one sign-in of a participant: once a sign-in or a sign-out has taken its place,
// every request fails with auth::kSessionReplaced before anything is sent, so that a runner of
// the old sign-in never acts under the new one (its queue may hold another account's writes).
class SessionTokens : public TokenSource {
 public:
  SessionTokens(std::shared_ptr<const auth::Manager> manager, auth::Session session)
      : manager_(std::move(manager)), session_(std::move(session)) {}
  base::Result<std::string> Rejected(const base::Cancel& cancel,
                                     std::string_view refused) const override;
  base::Result<std::string> Token(const base::Cancel& cancel) const override;
  const auth::Session& session() const { return session_; }
  // The access token handed out last, which a refusal that follows is of; empty before the first.
  std::string Last() const;

 private:
  // Fails with auth::ErrSessionReplaced unless the session file still holds session_.
  base::Status Current() const;
  // The token, unless its subject is not the session's (auth::ErrSessionReplaced); kept as Last.
  base::Result<std::string> Owned(base::Result<std::string> token) const;

  std::shared_ptr<const auth::Manager> manager_;
  auth::Session session_;
  ManagerTokens tokens_{manager_};
  mutable std::mutex last_mu_;  // guards last_
  mutable std::string last_;
};

// MapTokenError turns a token source's failure into the error a request reports: the
// machine-revoked and session-ended problems, the token's own error when it ended, "not logged
// in" and a replaced sign-in unchanged, an OAuth answer as a problem of its status and code,
// anything else a NetError.
base::Error MapTokenError(const base::Cancel& cancel, base::Error err);

// One request of Client::Do.
struct Call {
  std::string method = "GET";
  std::string path;  // begins with "/"
  web::Values query;
  std::string org;                  // X-Kavro-Org; empty: not sent
  std::optional<std::string> body;  // sent as application/json
  // Each name given here replaces the default fields of that name.
  web::Headers headers;
  // In place of the HTTP client's whole-exchange limit (zero: none), and a low-speed limit.
  std::optional<base::Clock::duration> timeout;
  long low_speed_bytes = 0;
  std::chrono::seconds low_speed_time{0};

  // For a large body or answer, which a slow link may take long to carry: no limit on the whole
  // exchange, but on a stalled one (httpc::kStallBytes, kStallTime; the server's own work on the
  // request included).
  void LimitStallsOnly();
};

class Client {
 public:
  std::string base;  // the server's base URL; trailing "/" are cut when a URL is built
  std::shared_ptr<const TokenSource> tokens;
  std::shared_ptr<const httpc::Client> http;
  std::string via;  // X-Kavro-Via; empty: not sent
  PushTimes push_times;

  // URL is the base without trailing "/", the path, and "?" with the encoded query when it has
  // members.
  std::string URL(std::string_view path, const web::Values& query) const;

  // Do sends the request and returns the answer, body unread, whatever its status, except a
  // first 401: its problem is read and, unless its code is "machine_revoked", the token is
  // refreshed and the request sent once more. A transport failure is a NetError, except a time-out
  // after the whole request went out, which is a kNoAnswer error.
  // The call's body is lent to each attempt, never copied (it may be megabytes), and is back in
  // the call when Do returns.
  base::Result<httpc::Response> Do(const base::Cancel& cancel, Call& call) const;

  // JSON sends `request` (absent: no body) and decodes the answer into `answer` (absent: the
  // body is not read). Returns the status; an answer outside 200..299 fails with its problem, an
  // undecodable one with "<method> <path>: bad answer: <cause>".
  base::Result<int> JSON(const base::Cancel& cancel, std::string_view method, std::string_view path,
                         const web::Values& query, std::string_view org,
                         const base::json::Value* request, base::json::Value* answer) const;

  // GET /v1/me. An identity that names no organisation at all is a bad answer: storing it would
  // drop every organisation of the replica and the unsent work in them.
  base::Result<Me> GetMe(const base::Cancel& cancel) const;
  // The organisations of the identity; GET /v1/orgs/{id} when it lists none but has an org_id.
  // Never fails.
  std::vector<replica::Org> Orgs(const base::Cancel& cancel, const Me& me) const;
  // The participant's access to the organisation's memory spaces, space id -> access ("" for
  // none). On failure `out` keeps the pages read so far, except after a repeated cursor.
  base::Status SpaceAccess(const base::Cancel& cancel, std::string_view org,
                           std::map<std::string, std::string>& out) const;
  // One delta page after `cursor`; groups are sent only when there are 1 to 300.
  base::Result<Delta> GetDelta(const base::Cancel& cancel, std::string_view org, int64_t cursor,
                               int limit, const std::vector<std::string>& groups) const;
  // The NDJSON bootstrap of the organisation (gzip recognised by its first bytes), held whole. It
  // has no whole-exchange limit but fails when the answer stalls, and at its ceiling with a
  // kBootCeiling error.
  base::Result<Snapshot> Bootstrap(const base::Cancel& cancel, std::string_view org,
                                   const std::vector<std::string>& groups,
                                   const std::vector<std::string>& models,
                                   const BootCeiling& ceiling = kRefetchCeiling) const;
  // The same bootstrap handed to `sink` while it arrives, so that memory does not grow with the
  // organisation: the header, then the row lines in batches of at most kBootBatchRows lines or
  // kBootBatchBytes of text (the last one once the body ended whole). An error of the sink ends
  // the reading with it.
  base::Status StreamBootstrap(const base::Cancel& cancel, std::string_view org,
                               const std::vector<std::string>& groups,
                               const std::vector<std::string>& models, BootSink& sink,
                               const BootCeiling& ceiling = kBootstrapCeiling) const;
  // Posts a batch to /v1/sync/mutate: its device id and its wire items (Batch::Mutations, or
  // Batch::TakeMutations for a batch that need not keep its data); schema hashes are sent when
  // there are any.
  base::Result<MutateResponse> Mutate(const base::Cancel& cancel, std::string_view org,
                                      std::string_view device_id, base::json::Value mutations,
                                      const std::map<std::string, std::string>& hashes) const;

  // PushWS holds the WebSocket /v1/sync/ws?org=<org> open and hands its messages to the handler
  // until the connection ends; it always returns why: the token's error, the mapped token error,
  // ErrNotOffered, a ProblemError with the handshake's status, a ByeError (after closing with
  // 1000) or a NetError.
  base::Error PushWS(const base::Cancel& cancel, std::string_view org,
                     const PushHandler& handler) const;
  // PushSSE does the same over the event stream GET /v1/sync/events?org=<org>, sending
  // Last-Event-ID when last_event_id is above 0. No line for push_times.event_stream_idle ends it
  // with a NetError ("push stream idle"), as does its end ("push stream closed").
  base::Error PushSSE(const base::Cancel& cancel, std::string_view org, int64_t last_event_id,
                      const PushHandler& handler) const;

 private:
  // JSON for a call built by the caller; a request value replaces the call's body.
  base::Result<int> CallJSON(const base::Cancel& cancel, Call& call,
                             const base::json::Value* request, base::json::Value* answer) const;
  // CallJSON, then read into a typed value; a reader's error is a bad answer too.
  template <class T>
  base::Result<T> Fetch(const base::Cancel& cancel, Call call, const base::json::Value* request,
                        base::Result<T> (*read)(const base::json::Value&)) const;
};

// A sign-in's client with the account the server named for it (replica::Identity::Account): what
// was made under that account goes with this client only.
struct AccountClient {
  Client client;
  std::string account;
};

// The problem of an answer outside 200..299: at most 1 MiB of its body is read (a failed read
// keeps what came), the body closed.
ProblemError ProblemFrom(httpc::Response& res);
// BackoffDelay is the wait after `failures` consecutive failures (counting the current one):
// 1 s shifted left by min(failures, 8), at most the cap, which a positive max_backoff lowers.
std::chrono::milliseconds BackoffDelay(int failures, std::chrono::milliseconds cap,
                                       std::chrono::milliseconds max_backoff);

// RetryAfter reads a Retry-After value: whole seconds of 0 or more, at most 3600; anything else
// (absent, negative, a date) zero.
std::chrono::seconds RetryAfter(std::string_view value);

}  // namespace kavro::serverapi
