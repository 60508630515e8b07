// The fake Kavro server for tests: an HTTP server on 127.0.0.1 that a test starts on threads of
// its own process, reachable by in-process clients and by `kavro` child processes alike. It
// answers from a script of canned answers per route, keeps a log of every request, streams
// events that the test pushes, and issues JWT-shaped tokens whose refreshes it counts. It keeps
// everything in memory. See README.md beside this file.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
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
  // Above zero: the body goes out in kTricklePieces pieces, with this wait before each, so that
  // the answer is slow without ever stalling.
  std::chrono::milliseconds trickle{0};
};

inline constexpr int kTricklePieces = 10;

// JSONAnswer is an answer with a JSON body and its content type.
Answer JSONAnswer(int status, std::string body);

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

// An attachment the server holds.
struct Attachment {
  std::string id;
  std::string org;  // X-Kavro-Org of the upload
  std::string issue;
  std::string comment_id;
  std::string name;
  std::string content_type;
  std::string via;  // X-Kavro-Via of the upload
  std::string data;
};

// The claims put into an issued access token.
struct TokenClaims {
  std::string subject;
  std::string email;
  std::string name;
  std::string login;
  std::string org;
  std::string scope;
};

// A device authorization that a client asked for.
struct DeviceGrant {
  std::string device_code;
  std::string user_code;
  std::string client_id;
  std::string scope;
};

// A person who can sign in to the desktop app with a password.
struct AppUser {
  std::string login;
  std::string password;
  std::string totp_code;  // the one-time code asked after the password; empty: none asked
  bool must_change_password = false;
  int64_t password_min_length = 12;
};

struct IssuedTokens {
  std::string access_token;
  std::string refresh_token;
  int64_t expires_in = 0;
  std::string scope;
};

// The OAuth endpoints that the fake's metadata names.
inline constexpr std::string_view kTokenPath = "/oauth/token";
inline constexpr std::string_view kDevicePath = "/oauth/device";
inline constexpr std::string_view kRevokePath = "/oauth/revoke";
inline constexpr std::string_view kAuthorizePath = "/oauth/authorize";
// The event stream's path.
inline constexpr std::string_view kEventsPath = "/v1/sync/events";
// The WebSocket's path.
inline constexpr std::string_view kWebSocketPath = "/v1/sync/ws";
// Where memory packages are sent.
inline constexpr std::string_view kMemoryImportPath = "/v1/memory/import";

// A change of an organisation's sync log.
struct SyncChange {
  std::string group;
  std::string op = "update";  // insert, update, archive, delete, group_added, group_removed, ...
  std::string model;
  std::string id;
  std::string row;  // the row's server data as a JSON object; empty: none sent
  std::string target_group;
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
  // ScriptOnce answers only the next request to route; several queue up and go before Script's.
  void ScriptOnce(std::string_view route, Answer answer);
  void Unscript(std::string_view route);

  // The request log, oldest first.
  std::vector<LoggedRequest> Requests() const;
  std::vector<LoggedRequest> RequestsTo(std::string_view path) const;
  // WaitForRequests waits until at least n requests to path (any path when empty) were logged;
  // false after timeout.
  bool WaitForRequests(std::string_view path, size_t n, std::chrono::milliseconds timeout) const;

  // PushEvents writes raw to every open event stream (GET /v1/sync/events), exactly as given.
  void PushEvents(std::string_view raw);
  // WaitForEventStreams waits until at least n event streams are open; false after timeout.
  bool WaitForEventStreams(size_t n, std::chrono::milliseconds timeout) const;

  // PushWebSocket sends a message (text, or binary) to every open WebSocket (GET /v1/sync/ws).
  void PushWebSocket(std::string_view message, bool binary = false);
  // WaitForWebSockets waits until at least n WebSockets were opened since the start (each is
  // ready for PushWebSocket then); false after timeout.
  bool WaitForWebSockets(size_t n, std::chrono::milliseconds timeout) const;
  // WaitForWebSocketCloses waits until clients closed at least n WebSockets with a close frame,
  // and gives the codes of those received, in order (fewer after timeout).
  std::vector<int> WaitForWebSocketCloses(size_t n, std::chrono::milliseconds timeout) const;
  // With reading off, WebSockets opened from now on read nothing from their clients, so that
  // pings go unanswered (on by default).
  void SetWebSocketReading(bool on);
  // The pings received on all WebSockets so far.
  int WebSocketPings() const;

  // AddSyncChange appends a change to the organisation's sync log under its next sync id, which it
  // returns. Row changes keep the rows that bootstraps send ("delete" drops the row) and list
  // their group; "group_added" and "group_removed" list and unlist their target group.
  // Delta pages (GET /v1/sync/delta) send the log after the caller's cursor.
  int64_t AddSyncChange(std::string_view org, SyncChange change);
  // The organisation's current sync id (0 before its first change).
  int64_t SyncID(std::string_view org) const;
  // The schema hashes that delta pages and bootstraps of the organisation send.
  void SetSchemaHashes(std::string_view org, std::map<std::string, std::string> hashes);
  // A fault: bootstraps of the organisation send their header and then their row lines over and
  // over, never an end line, until the client goes away.
  void SetEndlessBootstrap(std::string_view org);
  // The memory spaces that GET /v1/memory/spaces lists for the organisation, with the caller's
  // access ("my_access").
  void SetSpaces(std::string_view org, std::map<std::string, std::string> access);
  // SayBye sends {"type":"bye","reason":reason,"retry_after_seconds":wait} to every open
  // WebSocket and, as an event named "bye", to every open event stream; the wait goes out as
  // given, however large or negative.
  void SayBye(std::string_view reason, int64_t retry_after_seconds);
  // FloodEvents writes `bytes` of "data:" lines of 512 KiB each to every open event stream, and
  // never the blank line that would end the event.
  void FloodEvents(size_t bytes);

  // AnnounceSync sends {"type":"sync","org_id":org,"sync_id":<current>} to every open WebSocket
  // and, as an event named "sync", to every open event stream.
  void AnnounceSync(std::string_view org);

  // IssueTokens makes a JWT-shaped access token with the claims (and "iss", "iat", "exp",
  // "jti") and a refresh token that the token endpoint accepts once.
  IssuedTokens IssueTokens(const TokenClaims& claims);
  // The lifetime of tokens issued from now on (default one hour).
  void SetTokenLifetime(std::chrono::seconds lifetime);
  // How many refresh-token requests the token endpoint received, accepted or not.
  int RefreshCount() const;
  // HoldRefreshAnswers(true): a refresh the token endpoint accepts rotates the refresh token as
  // always, but its answer never leaves (until the server stops), as when the connection is lost
  // after the server rotated. Refusals are answered at once.
  void HoldRefreshAnswers(bool hold);

  // The device authorizations asked for and not yet exchanged, oldest first.
  std::vector<DeviceGrant> DeviceGrants() const;
  // ApproveDevice lets the device code of user_code be exchanged for tokens with the claims (and
  // the scope asked for when the claims name none); DenyDevice makes its exchange fail with
  // access_denied. False when no such authorization waits.
  bool ApproveDevice(std::string_view user_code, const TokenClaims& claims);
  bool DenyDevice(std::string_view user_code);
  // The polling interval that later device authorizations name (default 5 s).
  void SetDeviceInterval(std::chrono::seconds interval);

  // The claims of tokens issued for authorization codes (the browser and the password sign-in);
  // by default {"sub": "person-1"}, with the scope asked for when the claims name none.
  void SetSignInClaims(const TokenClaims& claims);
  // AddAppUser adds or replaces a person of the password sign-in under /v1/auth/app/.
  void AddAppUser(AppUser user);

  // The account settings (a JSON text) that GET /v1/me/settings answers from now on; until they
  // are set it answers 404, as a server without account settings does.
  void SetAccountSettings(std::string json);

  // SetMemoryImportReport makes POST /v1/memory/import apply every part from now on: 200 with
  // "status" "applied" and the report (a JSON object such as {"notes_created": 2}) instead of 202
  // "pending".
  void SetMemoryImportReport(std::string report);

  // The attachment with the id, uploaded through POST /v1/attachments or added; none when the
  // server has none.
  std::optional<Attachment> GetAttachment(std::string_view id) const;
  // AddAttachment makes the server hold an attachment, as if it had been uploaded.
  void AddAttachment(Attachment attachment);

  // ForgetMachines makes POST /v1/machines answer 404 for every machine id registered so far.
  void ForgetMachines();
  // With tokenless on, POST /v1/machines answers without an access token.
  void SetMachineAnswersWithoutToken(bool tokenless);
  // The account's time zone as PATCH /v1/me left it ("" when none).
  std::string TimeZone() const;

  struct State;

 private:
  explicit Server(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace kavro::fakeserver
