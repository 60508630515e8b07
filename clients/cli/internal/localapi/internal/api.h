// What the route files of the app API share: the record behind API, the answer functions, strict
// body decoding, the pairing and the peer check. Not for other packages.
#pragma once

#include <initializer_list>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/appsignin.h"
#include "auth/codeflow.h"
#include "base/json.h"
#include "gitinfo/gitinfo.h"
#include "httpserver/httpserver.h"
#include "httpserver/router.h"
#include "localapi/localapi.h"
#include "replica/mutation_state.h"
#include "serverapi/client.h"
#include "trackview/trackview.h"

namespace kavro::localapi {

// The most bytes of a request body that are read.
inline constexpr size_t kBodyLimit = 8 * 1024 * 1024;
// The most bytes of an attachment upload's body (a file of 25 MiB as base64 text, and the rest of
// the request); no route reads more.
inline constexpr size_t kUploadBodyLimit = 37748736;

struct API::Impl {
  Options options;
  // Held while a pairing is created or replaced and while flows is read or changed; never
  // across a server call.
  std::mutex mu;
  std::map<std::string, auth::CodeFlow, std::less<>> flows;  // browser sign-ins by their state

  // Held by the password sign-in routes for their whole run, server calls included; guards
  // sign_in and sign_in_machine.
  std::mutex sign_in_mu;
  std::optional<auth::AppSignIn> sign_in;  // the password sign-in in progress
  std::string sign_in_machine;             // the machine name given with its first step

  base::SysTime Now() const;
  std::string UserHome() const;
  void Log(std::string_view line) const;

  // The handler of every request: the gate, a share of the body budget, then the routes.
  void Gate(httpserver::Request& r, httpserver::ResponseWriter& w,
            const httpserver::Router& routes);
  void Routes(httpserver::Router& router);

  // Whether the person's session and its tokens load.
  bool HumanSignedIn() const;
  // The participant's server client: the engine's, else one made from the participant's
  // session; none when the participant is not signed in.
  std::optional<serverapi::Client> EngineClient(std::string_view participant) const;

  // The status document (BuildStatus) and its account records: {"signed_in": false} alone when
  // the participant's session or tokens do not load.
  base::json::Value BuildStatus(const base::Cancel& c) const;
  base::json::Value AccountOf(const base::Cancel& c, std::string_view participant) const;
  // {"agent": counts, "human": counts}; zeros when the queue cannot be read.
  base::json::Value QueueCounts(const base::Cancel& c) const;

  // The routes.
  void HandlePair(httpserver::Request& r, httpserver::ResponseWriter& w);
  void HandleStatus(httpserver::Request& r, httpserver::ResponseWriter& w);
  void HandleSyncNow(httpserver::Request& r, httpserver::ResponseWriter& w);
  void HandleEvents(httpserver::Request& r, httpserver::ResponseWriter& w);
  void HandleMutation(httpserver::Request& r, httpserver::ResponseWriter& w);
  void HandleMutationState(httpserver::Request& r, httpserver::ResponseWriter& w);
  void HandleQueue(httpserver::Request& r, httpserver::ResponseWriter& w);
  void HandleRetry(httpserver::Request& r, httpserver::ResponseWriter& w);
  void HandleDiscard(httpserver::Request& r, httpserver::ResponseWriter& w);
  // MutationOr404 answers a replica call on one mutation: its state, 404 for an unknown id, 409
  // "conflict" for a refusal, else 500.
  void MutationOr404(httpserver::ResponseWriter& w,
                     const base::Result<replica::MutationState>& result) const;
  void HandleProtected(httpserver::Request& r, httpserver::ResponseWriter& w);
  void HandleProxy(httpserver::Request& r, httpserver::ResponseWriter& w);

  // Organisations and memory from the replica (read.cpp).
  void HandleOrgs(httpserver::Request& r, httpserver::ResponseWriter& w);
  void HandleSpaces(httpserver::Request& r, httpserver::ResponseWriter& w);
  void HandleSpace(httpserver::Request& r, httpserver::ResponseWriter& w);
  void HandleNotes(httpserver::Request& r, httpserver::ResponseWriter& w);
  void HandleNote(httpserver::Request& r, httpserver::ResponseWriter& w);
  void HandleProposals(httpserver::Request& r, httpserver::ResponseWriter& w);
  void HandleProposal(httpserver::Request& r, httpserver::ResponseWriter& w);
  void HandleBindings(httpserver::Request& r, httpserver::ResponseWriter& w);
  // The participants whose access the spaces show, in order: "human" and "agent" while the
  // person's session loads, else "agent" alone.
  std::vector<std::string> Prefer() const;
  // The replica's spaces as Prefer's participants see them; counts says whether the spaces'
  // active notes are counted.
  base::Result<replica::SpaceIndex> Index(const base::Cancel& c, replica::NoteCounts counts) const;
  // Answers {"items": row views} of the model's rows under condition (fixed SQL text, every
  // outside value a "?" of args), in the order the fixed order clause gives.
  void RowViews(httpserver::Request& r, httpserver::ResponseWriter& w, std::string_view model,
                std::string_view condition, const base::sqlite::Args& args, std::string_view order);
  // Answers the row view of the model's row with the path's id, with the note's links when
  // with_links; 404 naming what when there is no such row.
  void OneRow(httpserver::Request& r, httpserver::ResponseWriter& w, std::string_view model,
              std::string_view what, bool with_links);

  // The memory package import (import.cpp): the checks, then SendImport forwards the package
  // (without its folder path) to the server and answers the counts or the server's refusal.
  void HandleMemoryImport(httpserver::Request& r, httpserver::ResponseWriter& w);
  void SendImport(httpserver::Request& r, httpserver::ResponseWriter& w,
                  const replica::Space& space, base::json::Value package, int64_t skipped);

  // Password sign-in of the person (signin.cpp).
  void HandleSignIn(httpserver::Request& r, httpserver::ResponseWriter& w);
  void HandleSignInTOTP(httpserver::Request& r, httpserver::ResponseWriter& w);
  void HandleSignInPassword(httpserver::Request& r, httpserver::ResponseWriter& w);
  // The server to sign in at: the request's, the configured one, a stored session's; trimmed.
  std::string SignInServer(std::string_view requested) const;
  // Answers one step's outcome; sign_in_mu is held.
  void SignInStep(httpserver::Request& r, httpserver::ResponseWriter& w,
                  const base::Result<std::optional<auth::TokenResponse>>& step);
  void SignInFailed(httpserver::ResponseWriter& w, const base::Error& err) const;

  // Browser sign-in, machine registration and sign-out (appsignin.cpp).
  void HandleLoginStart(httpserver::Request& r, httpserver::ResponseWriter& w);
  void HandleLoginFinish(httpserver::Request& r, httpserver::ResponseWriter& w);
  void HandleMachineRegister(httpserver::Request& r, httpserver::ResponseWriter& w);
  void HandleLogout(httpserver::Request& r, httpserver::ResponseWriter& w);
  // The server of the person's stored session, else of the agent's; empty when neither loads.
  std::string KnownServer() const;
  // What follows the person's sign-in: the replica resumed, the machine registered, the time
  // zone sent, the engine reloaded. Failures are only logged.
  void HumanSignedInNow(const base::Cancel& cancel, std::string_view machine_name);
  // Registers this machine under the person's session and signs the agent in with the answer.
  base::Status RegisterMachine(const base::Cancel& cancel, std::string_view machine_name,
                               bool new_machine);
  bool AgentSignedIn() const;
  // Lifts the replica's wipe fence and forgets the participant's revoke mark.
  void Resume(const base::Cancel& cancel, std::string_view participant) const;
  base::Status SignedOut(const base::Cancel& cancel, std::string_view participant) const;

  // Sends the machine's time zone to the person's account unless the account has one
  // (timezone.cpp); failures are only logged.
  void SendTimeZone(const base::Cancel& cancel) const;

  // RefuseProtectedGit answers 403 "folder_protected" and returns true when folder (with its
  // repository facts when known, else read from disk) is protected; otherwise writes nothing.
  bool RefuseProtectedGit(httpserver::ResponseWriter& w, std::string_view folder,
                          const std::optional<gitinfo::Info>& git) const;
  // SettingsSaved stores the account's protected folders from the server's answer to saved
  // account settings (unforced: a newer version from the server stays); an answer that is not
  // settings of an account is passed over, and a failure only logged.
  void SettingsSaved(std::string_view server, std::string_view body) const;

  // Route registers a handler of this record on the router.
  void Route(httpserver::Router& router, std::string_view pattern,
             void (Impl::*handler)(httpserver::Request&, httpserver::ResponseWriter&));

  // ---- Tracker (tracker*.cpp) ----
  // Every tracker route answers from a snapshot of the replica built for that one request.

  // The tracker routes, in their order; registered between the protected folders and the
  // server proxy.
  void TrackerRoutes(httpserver::Router& router);
  // A fresh snapshot of the replica; none after answering 500.
  std::optional<trackview::Snapshot> TrackerSnapshot(httpserver::Request& r,
                                                     httpserver::ResponseWriter& w) const;
  // The project or issue a reference names; none after answering 422 (ambiguous, with the
  // candidates) or 404.
  const trackview::Project* ProjectOr(httpserver::ResponseWriter& w, const trackview::Snapshot& s,
                                      std::string_view ref) const;
  const trackview::Issue* IssueOr(httpserver::ResponseWriter& w, const trackview::Snapshot& s,
                                  std::string_view ref) const;
  // The project screen: the project item, its states, labels, milestones with their progress
  // and members.
  base::json::Value ProjectScreen(const trackview::Snapshot& s,
                                  const trackview::Project& project) const;
  // {"project": item or null, "matched_by": "git_remote", "folder" or null} of the folder.
  base::json::Value FolderAnswer(const base::Cancel& c, const gitinfo::KnownFacts& known,
                                 const trackview::Snapshot& s, std::string_view folder) const;
  // Whether the downloaded file of an attachment is on this machine.
  bool Cached(std::string_view id, std::string_view name) const;
  // The person's send loop is woken, when there is an engine.
  void KickHuman() const;

  void HandleProjects(httpserver::Request& r, httpserver::ResponseWriter& w);
  void HandleProject(httpserver::Request& r, httpserver::ResponseWriter& w);
  void HandleProjectForFolder(httpserver::Request& r, httpserver::ResponseWriter& w);
  void HandleLinkFolder(httpserver::Request& r, httpserver::ResponseWriter& w);
  void HandleIssues(httpserver::Request& r, httpserver::ResponseWriter& w);
  void HandleIssue(httpserver::Request& r, httpserver::ResponseWriter& w);
  void HandleOpenInSession(httpserver::Request& r, httpserver::ResponseWriter& w);
  void HandleMainSessionPrompt(httpserver::Request& r, httpserver::ResponseWriter& w);

  // The tracker's views, inbox, people, preferences and search (tracker_views.cpp).
  void HandleViews(httpserver::Request& r, httpserver::ResponseWriter& w);
  void HandleInbox(httpserver::Request& r, httpserver::ResponseWriter& w);
  void HandlePeople(httpserver::Request& r, httpserver::ResponseWriter& w);
  void HandlePreferences(httpserver::Request& r, httpserver::ResponseWriter& w);
  void HandleSearch(httpserver::Request& r, httpserver::ResponseWriter& w);

  // Attachments of issues and comments (attachments.cpp): an upload staged as the person, and an
  // attachment's file from the cache, the outbox or the server.
  void HandleAttachmentUpload(httpserver::Request& r, httpserver::ResponseWriter& w);
  void HandleAttachmentFile(httpserver::Request& r, httpserver::ResponseWriter& w);
  // ReadUploadFile reads the file an upload names for the person; false once it has answered.
  bool ReadUploadFile(httpserver::ResponseWriter& w, std::string_view path,
                      std::string& data) const;
};

// ---- Answers ----

// WriteJSON answers status with value as one compact JSON line, "<", ">" and "&" as they are.
void WriteJSON(httpserver::ResponseWriter& w, int status, const base::json::Value& value);
// WriteJSONText answers status with a ready compact JSON text, as WriteJSON does.
void WriteJSONText(httpserver::ResponseWriter& w, int status, std::string_view text);
// Problem answers a problem document: "type" "about:blank", title, status, code, hint, then the
// extra members, which replace any of those five of the same name.
void Problem(httpserver::ResponseWriter& w, int status, std::string_view code,
             std::string_view title, std::string_view hint,
             const base::json::Value& extra = base::json::Value::object());
// WriteProblem answers a ready document, its members sorted, "<", ">" and "&" escaped.
void WriteProblem(httpserver::ResponseWriter& w, int status, const base::json::Value& document);
// 422 "validation_failed" "Invalid request" with the error's text.
void BadRequest(httpserver::ResponseWriter& w, const base::Error& err);
// 500 "internal_error" "Local error" with the error's text.
void InternalError(httpserver::ResponseWriter& w, const base::Error& err);
// 404 "not_found" "Not found": what, then " is not in the replica of this machine."
void NotFound(httpserver::ResponseWriter& w, std::string_view what);
// 401 "session_required" "Sign in".
void SessionRequired(httpserver::ResponseWriter& w);

// ---- Strict decoding ----

// One declared member of a body: its exact name, its type and, for an object, its members.
struct Field {
  enum class Type { kString, kBool, kInt, kObject, kObjects, kStrings, kAny };
  std::string name;
  Type type = Type::kString;
  std::vector<Field> members;  // kObject, and each object of kObjects
};

// DecodeBody reads at most 8 MiB of the body and decodes its first JSON value against the
// declared members: a member not declared (names compare exactly), at any level, or a value of
// another type fails; null stands for an absent member. A missing, empty or blank body gives
// none; so does a body of null. A body longer than the limit fails as truncated JSON, and the
// connection closes after the answer.
base::Result<std::optional<base::json::Value>> DecodeBody(httpserver::Request& r,
                                                          const std::vector<Field>& declared);
// DecodeLarge decodes as DecodeBody does, but reads at most limit bytes, refuses an empty or
// blank body ("EOF") and a body longer than the limit ("http: request body too large"), whatever
// it holds. For the few routes whose bodies may carry a file.
base::Result<std::optional<base::json::Value>> DecodeLarge(httpserver::Request& r, size_t limit,
                                                           const std::vector<Field>& declared);
// TextOf and FlagOf read a member of a decoded body; an absent body or member reads as empty.
std::string TextOf(const std::optional<base::json::Value>& body, std::string_view name);
bool FlagOf(const std::optional<base::json::Value>& body, std::string_view name);

// ---- Pairing ----

struct Pairing {
  std::string verifier_sha256;
  std::string paired_at;
  std::string app_name;
  std::string app_version;
};

// LoadPairing reads app-pairing.json: none when it is missing; a read error as it came; a
// decoding error as "<path>: <cause>".
base::Result<std::optional<Pairing>> LoadPairing(std::string_view home);
// SavePairing writes the file atomically, mode 0600, two-space indentation and a final newline.
base::Status SavePairing(std::string_view home, const Pairing& pairing);
// Verifier is the lower-case hexadecimal SHA-256 of the key.
std::string Verifier(std::string_view key);
// NewKey is the prefix and 32 random bytes in unpadded URL-safe base64.
base::Result<std::string> NewKey();
// KeyOK checks the request's "Authorization: Bearer <key>" against the pairing file.
bool KeyOK(std::string_view home, const httpserver::Request& r);

// ---- Server proxy ----

// A server path below /v1: as the allow-list reads it, and escaped again segment by segment.
struct ServerPath {
  std::string plain;
  std::string escaped;
};
// ProxiedPath maps an escaped app path below /v1/server/ to its server path; none for a
// segment that does not unescape, or that is "." or "..", or holds "/" or NUL once unescaped.
std::optional<ServerPath> ProxiedPath(std::string_view escaped);
// AllowedOnServer tells whether the app may send method to the server's path.
bool AllowedOnServer(std::string_view method, std::string_view path);

// ---- Peer ----

// PeerOK: the connection is a unix socket whose peer runs as this process's real user id.
bool PeerOK(const std::optional<base::PeerCred>& peer);

// ---- Sign-ins ----

// Unreachable: the error means the server could not be reached (a server client's NetError,
// a time limit that passed, a transport failure of the HTTP client).
bool Unreachable(const base::Error& err);
// SafeText is the error's text for a log line or an answer, without what a JSON parser quotes of
// the input it failed on: an answer cut short may hold a token there.
std::string SafeText(const base::Error& err);

// ---- Memory views ----

// SpaceView: {"row", "org", "space" (qualified), "my_access" (null when empty), "note_count",
// "local"}.
base::json::Value SpaceView(const replica::Space& space);
// Qualified names the space of a row: the space's qualified name in the index, else the space id
// itself (the row's own id for a space row, else its "space_id" member when that is text).
std::string Qualified(const replica::SpaceIndex& index, const replica::RowView& row);

// ---- Tracker ----

// Repository facts that the app sends for a folder (a query parameter or a body member "git").
struct FolderGit {
  gitinfo::Info info;  // the cleaned root and the remotes with their normalised URLs
  bool given = false;  // JSON null gives no facts that still count: outside any repository
};
// ParseFolderGit reads the JSON text {"root": absolute folder, "remotes": [{"name", "url"}, ...]}
// (at most 32 remotes; other members ignored); the empty text gives nothing given.
base::Result<FolderGit> ParseFolderGit(std::string_view raw);
// KnownFor makes the given facts the known facts of the cleaned folder for the rest of the
// request; without facts, none.
gitinfo::KnownFacts KnownFor(std::string_view folder, const FolderGit& git);
// Lang is the language of a session prompt: the requested "en" or "ru", else "en" when
// kavro_lang (KAVRO_LANG) begins with "en", letter case counting, else "ru".
std::string Lang(std::string_view requested, std::string_view kavro_lang);

// ---- Small helpers ----

// Optional is null for the empty text, else the text.
base::json::Value Optional(std::string_view text);
// DecimalOr0 reads a decimal integer with an optional sign; anything else is 0.
int64_t DecimalOr0(std::string_view text);

}  // namespace kavro::localapi
