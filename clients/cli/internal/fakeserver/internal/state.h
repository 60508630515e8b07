// The fake server's state, shared by the files of its endpoints.
#pragma once

#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/json.h"
#include "fakeserver/fakeserver.h"
#include "httpserver/httpserver.h"
#include "httpserver/router.h"

namespace kavro::fakeserver {

using httpserver::Request;
using httpserver::ResponseWriter;

// The largest request body the fake reads; larger ones are answered 413.
inline constexpr size_t kMaxBody = 64 << 20;

// An open WebSocket of the fake (websocket.cpp).
class WebSocketSession;

struct State {
  // An open event stream and the bytes pushed to it that it has not written yet.
  struct EventStream {
    std::deque<std::string> queue;
    bool ended = false;  // the server stops
  };
  struct Scripted {
    std::deque<Answer> once;
    std::map<std::string, Answer, std::less<>> by_subject;  // the token's subject -> its answer
    std::optional<Answer> always;
  };
  // A device authorization that waits for the person.
  struct PendingDevice {
    DeviceGrant grant;
    enum class Decision { kPending, kApproved, kDenied } decision = Decision::kPending;
    TokenClaims claims;
  };

  // An authorization code waiting to be exchanged.
  struct IssuedCode {
    std::string client_id;
    std::string redirect_uri;  // empty for the app's password sign-in
    std::string challenge;
    std::string resource;
    std::string scope;
    TokenClaims claims;
  };
  // A password sign-in waiting for its next step ("totp" or "password").
  struct Ticket {
    std::string login;
    std::string step;
  };

  std::unique_ptr<httpserver::Server> http;
  httpserver::Router router;
  std::string url;

  mutable std::mutex mu;  // guards everything below
  // Notified when a request was logged or a stream opened, closed or got data.
  mutable std::condition_variable changed;
  std::map<std::string, Scripted, std::less<>> scripts;
  std::vector<LoggedRequest> log;
  std::list<EventStream> streams;
  std::list<WebSocketSession*> websockets;  // open ones, registered by their threads
  size_t websockets_opened = 0;
  std::vector<int> websocket_closes;  // close codes received, in order
  bool websocket_reading = true;
  int websocket_pings = 0;                            // received on every WebSocket
  std::map<std::string, TokenClaims> refresh_tokens;  // unused refresh token -> its claims
  std::map<std::string, std::string, std::less<>> token_subjects;  // access token -> its subject
  std::vector<PendingDevice> devices;                              // in the order requested
  int device_count = 0;  // device authorizations ever asked for
  std::map<std::string, IssuedCode> codes;
  TokenClaims sign_in_claims{.subject = "person-1"};
  std::map<std::string, AppUser> app_users;  // by login
  std::map<std::string, Ticket> tickets;
  // An organisation's sync data (sync.cpp).
  using RowKey = std::pair<std::string, std::string>;  // (model, id)
  struct SyncOrg {
    int64_t sync_id = 0;
    std::vector<base::json::Value> changes;  // the log, oldest first, each with its sync_id
    // (model, id) -> the row's group and its server data.
    std::map<RowKey, std::pair<std::string, base::json::Value>> rows;
    std::set<std::string> groups;
    std::map<std::string, std::string> schema_hashes;
    std::map<std::string, std::string> spaces;     // space id -> the caller's access
    std::map<std::string, int64_t> issue_numbers;  // project id -> its last issue number
    // A fault: bootstraps repeat their rows, never ending.
    bool endless_bootstrap = false;
    // Set: mutate requests are refused with this problem (status, code).
    std::optional<std::pair<int, std::string>> refusal;
    // Set: an edit of a memory note based on a version older than the row's is refused as stale.
    bool stale_note_edits = false;
    // When the last whole bootstrap's end line was handed to the connection.
    std::optional<base::Clock::time_point> bootstrap_sent;
    // The final result ("applied" or "rejected") of each client mutation id, which a mutation
    // of the same id gets again, marked replayed, as a server that keeps them answers.
    std::map<std::string, base::json::Value, std::less<>> results;
  };
  std::map<std::string, SyncOrg, std::less<>> sync_orgs;
  size_t mutate_body_limit = 0;  // above zero: longer mutate bodies are answered 413
  // Row ids whose mutations make the mutate request that carries them fail with the status.
  std::map<std::string, int, std::less<>> failing_rows;
  // Row ids whose mutations make the connection of the mutate request that carries them reset,
  // before or after the request is applied (Sync::DropPostsOf).
  std::map<std::string, PostDrop, std::less<>> dropping_rows;
  // Row ids whose inserts fail on their own with a retryable result while the others of their
  // request are answered as ever.
  std::set<std::string, std::less<>> retried_inserts;
  // Mutations and attachments that name a row the organisation does not hold are refused.
  bool require_named_rows = false;
  // Set: every request gets this answer (Server::Outage).
  std::optional<Answer> outage;
  // Every request that names the organisation gets its answer (Server::OutageOf).
  std::map<std::string, Answer, std::less<>> org_outages;
  std::chrono::seconds token_lifetime{3600};
  std::chrono::seconds device_interval{5};
  int refresh_count = 0;
  bool hold_refresh_answers = false;
  int import_count = 0;                            // memory package parts taken
  std::optional<base::json::Value> import_report;  // set: parts are applied with this report
  std::string signing_key;
  std::optional<std::string> account_settings;    // GET /v1/me/settings
  std::map<std::string, Attachment> attachments;  // by id
  std::set<std::string> machines;                 // registered machine ids
  int machine_count = 0;                          // machines ever registered
  bool machine_tokenless = false;
  std::string time_zone;

  void Serve(Request& req, ResponseWriter& w);
  // The scripted answer of the route to a request with the Authorization header given.
  std::optional<Answer> TakeScripted(const std::string& route, std::string_view authorization);
  void Reply(Request& req, ResponseWriter& w, const Answer& answer);
  // The answer that stands in for every other to the request: an outage's, else that of an
  // outage of the organisation it names.
  std::optional<Answer> DownFor(const Request& req);
  bool RefreshAnswersHeld();
  // The answer's body in pieces with its trickle wait before each (faults.cpp).
  void Trickle(Request& req, ResponseWriter& w, const Answer& answer);

  // events.cpp
  void ServeEvents(Request& req, ResponseWriter& w);
  // websocket.cpp
  void ServeWebSocket(Request& req, ResponseWriter& w);
  // sync.cpp
  void AddSyncRoutes();
  // What a bootstrap asks for: the organisation, the groups it keeps and the models (none: all).
  struct BootstrapAsk {
    std::string org_id;
    std::vector<std::string> kept;
    std::vector<std::string> models;
  };
  // Appends the row lines of the asked rows after `after` (from the first when none) to out
  // until it holds `bytes` or the rows end, counting them in rows and moving `after` to the last
  // one appended; true while rows remain. mu is held.
  bool AppendBootstrapRows(const BootstrapAsk& ask, std::optional<RowKey>& after, size_t bytes,
                           std::string& out, int64_t& rows);
  // The header line, then the rows in parts, then the end line.
  void ServeBootstrap(ResponseWriter& w, const BootstrapAsk& ask, std::string header);
  // endless.cpp: after the header, the rows again and again until the client goes away.
  void ServeEndlessBootstrap(Request& req, ResponseWriter& w, const std::string& header,
                             const std::string& rows);
  // Appends a change to the organisation's log under its next sync id; mu is held.
  int64_t AppendChange(SyncOrg& org, base::json::Value change);
  // The result of one mutation of a mutate request: the result kept for its client mutation
  // id, replayed, else that of applying it (ApplyMutation), kept when final. mu is held.
  base::json::Value ResultOf(const std::string& org_id, SyncOrg& org, const base::json::Value& m);
  // Applies one mutation of a mutate request to the organisation and gives its result; mu is
  // held.
  base::json::Value ApplyMutation(const std::string& org_id, SyncOrg& org,
                                  const base::json::Value& m);
  // With require_named_rows, the code of the refusal of a mutation whose own row (but for an
  // insert) or a row its data names the organisation does not hold ("issue_not_found", ...);
  // empty when it holds them. mu is held.
  std::string MissingRow(const SyncOrg& org, const base::json::Value& m) const;
  // attachments.cpp: the same for an attachment's issue and comment. Takes mu.
  std::string MissingAttached(const Attachment& a);
  // oauth.cpp
  void AddOAuthRoutes();
  IssuedTokens Issue(const TokenClaims& claims);
  // memimport.cpp
  void AddMemoryImportRoutes();
  // What an import asks for: the space named by its slug, in the organisation (any when empty).
  struct ImportAsk {
    std::string org_id;
    std::string space;
    bool skip_existing = false;
    bool dry_run = false;
  };
  struct SpaceRef {
    std::string org_id, id;
  };
  // The active space of that slug; empty when none. mu is held.
  SpaceRef FindSpace(const std::string& org_id, const std::string& slug);
  // Applies a package part's notes to the space (nothing with a dry run) and answers with what
  // it did; `announce` is set to the organisation whose log grew. Takes mu.
  Answer ApplyImport(const ImportAsk& ask, const base::json::Value& package, std::string& announce);
  bool accept_imports = false;  // parts are applied to the spaces' notes
  // signin.cpp
  void AddSignInRoutes();
  std::string NewCode(IssuedCode code);
  // RedeemCode checks an authorization-code form and gives the code's claims, or the refusal.
  std::optional<Answer> RedeemCode(const web::Values& form, TokenClaims& claims);
  Answer AppStep(const std::string& step, const base::json::Value& body);
  // machines.cpp: POST /v1/machines and PATCH /v1/me
  void AddMachineRoutes();
  Answer RegisterMachine(const base::json::Value& body);
  // Decide settles the device authorization of user_code: approved with claims, or denied.
  bool Decide(std::string_view user_code, const TokenClaims* approve);
  // settings.cpp
  void AddSettingsRoutes();
  // tracker.cpp
  void AddTrackerRoutes();
  // NumberIssue gives a new issue without a key the next number of its project; mu is held.
  void NumberIssue(SyncOrg& org, const std::string& model, const std::string& op,
                   base::json::Value& row);
  // KeepIssueNumber raises its project's last number to that of an issue row the log receives,
  // so that issues numbered later follow it; mu is held.
  static void KeepIssueNumber(SyncOrg& org, const std::string& model, const base::json::Value& row);
  // The live milestone a milestone insert names again: one of the same project whose name equals
  // the insert's without regard to surrounding white space and letter case; none when the insert
  // makes a new one. mu is held.
  std::optional<RowKey> SameMilestone(const SyncOrg& org, const base::json::Value& mutation) const;
  int main_sessions = 0;  // main sessions claimed
  // attachments.cpp
  void AddAttachmentRoutes();
  // The attachment with the id, or none.
  std::optional<Attachment> FindAttachment(const std::string& id);
};

// Marshal writes a JSON value; the fake only builds values the writer takes.
std::string Marshal(const base::json::Value& v);

// BodyText is the body's member of that name when it is a string, else "".
std::string BodyText(const base::json::Value& body, const char* name);

// ProblemAnswer is a problem document {"type":"about:blank","status":..,"code":..} with that
// status.
Answer ProblemAnswer(int status, std::string code);

// Reset resets the request's connection with nothing answered.
void Reset(ResponseWriter& w);

// OAuthErrorAnswer is a 400 answer {"error": code, "error_description": description}.
Answer OAuthErrorAnswer(std::string code, std::string description);

}  // namespace kavro::fakeserver
