/*
 * Sends the client's authenticated requests to the server and turns each way they can fail into an
 * error that callers can test by kind, status or code. The endpoint methods build a Call, which
 * goes through CallJSON to Do; Do gets a bearer token, sends the request and tries once more with
 * a new token after a 401. Tokens come either from the manager directly or through a session check
 * that refuses them once another sign-in has taken over. Answers are parsed as JSON and handed to
 * a reader for their type, and an unreadable one becomes a "bad answer" error that names the
 * request.
 */
#include "serverapi/client.h"

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>
#include <set>

#include "auth/oauth.h"
#include "base/jsonread.h"
#include "base/peertime.h"
#include "base/strings.h"

namespace kavro::serverapi {

namespace {

// ProblemFrom stops reading here and keeps what it has. A JSON body cut at this size normally no
// longer parses, so the error then has its status and raw text but no code.
constexpr size_t kMaxProblem = 1 << 20;
constexpr size_t kMaxJSONAnswer = 64 << 20;
// Delta requests name their groups only while the list is short enough for a query.
constexpr size_t kMaxDeltaGroups = 300;

// A problem the client builds itself (a refused token): no body.
base::Error BuiltProblem(int status, std::string code, std::string title, std::string hint) {
  base::json::Value doc = base::json::Value::object();
  doc["type"] = "about:blank";
  doc["title"] = std::move(title);
  doc["status"] = status;
  // The code is copied here and moved only in the return below, so the document and the error's
  // own field both hold it.
  doc["code"] = code;
  doc["hint"] = std::move(hint);
  return MakeProblemError({.status = status, .code = std::move(code), .problem = std::move(doc)});
}

base::Error BadAnswer(std::string_view method, std::string_view path, base::Error cause) {
  // The text copies the cause's message before the cause is moved on the next statement.
  std::string text =
      std::string(method) + " " + std::string(path) + ": bad answer: " + cause.message;
  return base::WrapAs(std::move(text), std::move(cause));
}

}  // namespace

// The text must be built before the problem is moved into the payload. A 401 with code
// machine_revoked reads "HTTP 401 machine_revoked"; without a code it is just "HTTP 401".
// ProblemOf gets the payload back.
base::Error MakeProblemError(ProblemError problem) {
  std::string text = "HTTP " + std::to_string(problem.status);
  if (!problem.code.empty()) text += " " + problem.code;
  return base::WithPayload(std::move(text), std::move(problem), &kProblem);
}

// Sets the kind after wrapping, since that kind is what IsOffline looks for.
base::Error MakeNetError(base::Error cause) {
  base::Error e = base::Wrap("server unreachable", std::move(cause));
  e.kind = &kNet;
  return e;
}

base::Error ErrBootstrapBroken() {
  return base::Error(kBootstrapBroken, "bootstrap stream broke before its end line");
}

const ProblemError* ProblemOf(const base::Error& err) { return base::As<ProblemError>(err); }

// Returns 0 for an error that carries no problem, such as a network failure, so a comparison with
// a real HTTP status is then false.
int StatusOf(const base::Error& err) {
  const ProblemError* p = ProblemOf(err);
  return p ? p->status : 0;
}

std::string CodeOf(const base::Error& err) {
  const ProblemError* p = ProblemOf(err);
  return p ? p->code : "";
}

// Kept apart from MakeNetError because the request may have taken effect: a caller that repeats it
// blindly could apply it twice.
base::Error MakeNoAnswerError(base::Error cause) {
  base::Error e = base::Wrap("no answer in time; the server may have applied it", std::move(cause));
  e.kind = &kNoAnswer;
  return e;
}

bool IsOffline(const base::Error& err) { return base::Is(err, kNet); }

bool NoAnswer(const base::Error& err) { return base::Is(err, kNoAnswer); }

namespace {

// The transport failure as the client reports it: a time-out after the whole request went out
// reached the server.
base::Error TransportFailure(base::Error err) {
  const httpc::TransportError* t = httpc::TransportErrorOf(err);
  if (t != nullptr && t->timed_out && t->sent) return MakeNoAnswerError(std::move(err));
  return MakeNetError(std::move(err));
}

}  // namespace

// Replaces the limit on the whole call with one on its transfer speed. Do copies these three
// fields into the request, so this must run before the call is sent.
void Call::LimitStallsOnly() {
  timeout = base::Clock::duration::zero();
  low_speed_bytes = httpc::kStallBytes;
  low_speed_time = httpc::kStallTime;
}

// False also for an error that is no transport error at all, so false does not prove that the
// request was sent.
bool IsNotSent(const base::Error& err) {
  const httpc::TransportError* t = httpc::TransportErrorOf(err);
  return t != nullptr && t->not_sent;
}

// True for a revoked machine too, as that is also a 401. A caller that treats the two differently
// must ask MachineRevoked first.
bool SessionEnded(const base::Error& err) { return StatusOf(err) == 401; }

bool MachineRevoked(const base::Error& err) {
  const ProblemError* p = ProblemOf(err);
  return p != nullptr && p->status == 401 && p->code == "machine_revoked";
}

base::Result<std::string> ManagerTokens::Rejected(const base::Cancel& cancel,
                                                  std::string_view refused) const {
  auto tokens = manager_->Rejected(cancel, refused);
  if (!tokens) return base::Fail(tokens.error());
  return tokens->access_token;
}

base::Result<std::string> ManagerTokens::Token(const base::Cancel& cancel) const {
  return manager_->AccessToken(cancel);
}

// Compares the stored session with the one this object was made for. Both issuer and sign-in time
// must match, so signing in again to the same issuer also counts as a replacement.
base::Status SessionTokens::Current() const {
  auto current = manager_->Load();
  // A sign-out replaced it with none.
  const bool replaced =
      current ? current->issuer != session_.issuer || current->logged_in_at != session_.logged_in_at
              : base::Is(current.error(), auth::kNotLoggedIn);
  // Tested before the load error: a missing session is reported as replaced, while another load
  // failure is passed on as it is.
  if (replaced) return base::Fail(auth::ErrSessionReplaced());
  if (!current) return base::Fail(std::move(current.error()));
  return {};
}

base::Result<std::string> SessionTokens::Owned(base::Result<std::string> token) const {
  if (!token) return token;
  // A sign-in stores its tokens before its session file: one of another account read in between
  // is told by its subject.
  const std::string& subject = session_.account.subject;
  // A session without a recorded subject skips this test, as there is nothing to compare the token
  // with.
  if (!subject.empty() && auth::AccountFromJWT(*token).subject != subject) {
    return base::Fail(auth::ErrSessionReplaced());
  }
  // last_ changes inside const methods, so the mutex guards it against a concurrent Last(). Only a
  // token that passed the subject test is remembered.
  std::lock_guard<std::mutex> lock(last_mu_);
  last_ = *token;
  return token;
}

std::string SessionTokens::Last() const {
  std::lock_guard<std::mutex> lock(last_mu_);
  return last_;
}

base::Result<std::string> SessionTokens::Rejected(const base::Cancel& cancel,
                                                  std::string_view refused) const {
  // The session is checked before the refused token is passed on, so a replaced session does not
  // ask for a new token.
  if (auto st = Current(); !st) return base::Fail(std::move(st.error()));
  return Owned(tokens_.Rejected(cancel, refused));
}

base::Result<std::string> SessionTokens::Token(const base::Cancel& cancel) const {
  if (auto st = Current(); !st) return base::Fail(std::move(st.error()));
  return Owned(tokens_.Token(cancel));
}

base::Error MapTokenError(const base::Cancel& cancel, base::Error err) {
  // ErrMachineRevoked wraps ErrSessionEnded: it is looked for first.
  if (base::Is(err, auth::kMachineRevoked)) {
    return BuiltProblem(401, "machine_revoked", "This machine was revoked",
                        "This machine was disconnected from the account: its copy is wiped; sign "
                        "in again to use it (the Kavro app).");
  }
  if (base::Is(err, auth::kSessionEnded)) {
    return BuiltProblem(401, "session_ended", "Sign in again",
                        "The server no longer accepts this sign-in: sign in again (kavro login, "
                        "or the Kavro app).");
  }
  // Comes after the two ended-session cases, so these are reported even if the call was cancelled
  // meanwhile, and before the rest, so that a cancelled call does not look like an unreachable
  // server.
  if (auto ended = cancel.Err()) return *ended;
  if (base::Is(err, auth::kNotLoggedIn) || base::Is(err, auth::kSessionReplaced)) return err;
  if (const auth::OAuthError* o = auth::OAuthErrorOf(err)) {
    return MakeProblemError({.status = o->status, .code = o->code});
  }
  return MakeNetError(std::move(err));
}

// Doubles from one second: 0 failures give 1 s, 3 give 8 s, and 8 or more give 256 s, before the
// cap. The clamp keeps the shift in range for negative or large counts. A max_backoff of zero or
// less is ignored; a positive one can only lower the cap.
std::chrono::milliseconds BackoffDelay(int failures, std::chrono::milliseconds cap,
                                       std::chrono::milliseconds max_backoff) {
  if (max_backoff > std::chrono::milliseconds::zero() && max_backoff < cap) cap = max_backoff;
  const std::chrono::milliseconds delay =
      std::chrono::seconds(int64_t{1} << std::clamp(failures, 0, 8));
  return std::min(delay, cap);
}

std::chrono::seconds RetryAfter(std::string_view value) {
  value = base::TrimSpace(value);
  // from_chars accepts no plus sign, so one is removed first.
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  // The whole value must be a non-negative number. "120" passes, while "1.5", "-3", an HTTP date
  // and a number too large for 64 bits all give 0.
  if (value.empty() || ec != std::errc() || end != value.data() + value.size() || n < 0) {
    return std::chrono::seconds(0);
  }
  return base::PeerSeconds(n);
}

ProblemError ProblemFrom(httpc::Response& res) {
  ProblemError p;
  p.status = res.status();
  char buf[64 * 1024];
  while (p.raw.size() < kMaxProblem) {
    // The smaller of the buffer and the room left is asked for, so raw never grows past
    // kMaxProblem.
    auto n = res.Read(buf, std::min(sizeof buf, kMaxProblem - p.raw.size()));
    if (!n || *n == 0) break;  // a failed read keeps what came
    p.raw.append(buf, *n);
  }
  res.Close();
  p.retry_after = RetryAfter(res.headers().Get("Retry-After"));
  // A body that is not a JSON object is no failure here: the status, raw text and retry time are
  // still returned.
  if (auto doc = base::json::Parse(p.raw); doc && doc->is_object()) {
    if (const auto* code = base::json::Member(*doc, "code"); code && code->is_string()) {
      p.code = code->get<std::string>();
    }
    p.problem = std::move(*doc);
  }
  return p;
}

std::string Client::URL(std::string_view path, const web::Values& query) const {
  // Trailing slashes are dropped from the base, so a path that starts with a slash is joined with
  // exactly one.
  std::string_view b = base;
  while (!b.empty() && b.back() == '/') b.remove_suffix(1);
  std::string url = std::string(b) + std::string(path);
  if (!query.empty()) url += "?" + query.Encode();
  return url;
}

// Returns whatever status the server sent, except for a first 401, which is handled here; callers
// must check the status themselves. The call is taken by reference because its body is lent to the
// request and put back afterwards.
base::Result<httpc::Response> Client::Do(const base::Cancel& cancel, Call& call) const {
  auto token = tokens->Token(cancel);
  if (!token) return base::Fail(MapTokenError(cancel, token.error()));
  for (int attempt = 0;; ++attempt) {
    httpc::Request req;
    req.method = call.method;
    req.url = URL(call.path, call.query);
    req.headers.Add("Authorization", "Bearer " + *token);
    req.headers.Add("User-Agent", httpc::UserAgent());
    req.headers.Add("Accept", "application/json");
    if (!via.empty()) req.headers.Add("X-Kavro-Via", via);
    if (!call.org.empty()) req.headers.Add("X-Kavro-Org", call.org);
    if (call.body) req.headers.Add("Content-Type", "application/json");
    // The call's own headers replace the defaults, as the bootstrap does with Accept. Deleting
    // them all before adding lets a name that occurs twice keep both values; in one loop the
    // second would delete the first.
    for (const auto& [name, value] : call.headers.fields()) req.headers.Del(name);
    for (const auto& [name, value] : call.headers.fields()) req.headers.Add(name, value);
    req.body = std::move(call.body);
    req.timeout = call.timeout;
    req.low_speed_bytes = call.low_speed_bytes;
    req.low_speed_time = call.low_speed_time;

    auto res = http->Do(cancel, req);
    // Taken back before any return, so that the second attempt sends the same body without a copy
    // having been made.
    call.body = std::move(req.body);
    if (!res) {
      if (auto ended = cancel.Err()) return base::Fail(*ended);
      // A request the client refused to build (a bad URL) is no transport failure.
      if (!base::Is(res.error(), httpc::kTransport)) return base::Fail(res.error());
      return base::Fail(TransportFailure(res.error()));
    }
    // A 401 on the second attempt goes back to the caller as a response, which bounds the loop at
    // two requests.
    if (res->status() != 401 || attempt > 0) return res;
    // This reads and closes the response, so from here on the call ends in an error or a new
    // attempt.
    ProblemError problem = ProblemFrom(*res);
    if (problem.code == "machine_revoked") return base::Fail(MakeProblemError(std::move(problem)));
    // Passes on the very token that was refused, so the token source can tell which one the server
    // turned down.
    auto fresh = tokens->Rejected(cancel, *token);
    if (!fresh) return base::Fail(MapTokenError(cancel, fresh.error()));
    token = std::move(fresh);
  }
}

base::Result<int> Client::JSON(const base::Cancel& cancel, std::string_view method,
                               std::string_view path, const web::Values& query,
                               std::string_view org, const base::json::Value* request,
                               base::json::Value* answer) const {
  Call call{.method = std::string(method),
            .path = std::string(path),
            .query = query,
            .org = std::string(org)};
  return CallJSON(cancel, call, request, answer);
}

base::Result<int> Client::CallJSON(const base::Cancel& cancel, Call& call,
                                   const base::json::Value* request,
                                   base::json::Value* answer) const {
  // Without a request value, a body already set in the call is left alone; Mutate relies on this.
  if (request != nullptr) {
    auto body = base::json::Marshal(*request);
    if (!body) return base::Fail(body.error());
    call.body = std::move(*body);
  }
  auto res = Do(cancel, call);
  if (!res) return base::Fail(res.error());
  const int status = res->status();
  if (status < 200 || status > 299) return base::Fail(MakeProblemError(ProblemFrom(*res)));
  // A caller that wants no answer gets the status, and the body is closed unread.
  if (answer == nullptr) {
    res->Close();
    return status;
  }
  auto body = res->ReadUpTo(kMaxJSONAnswer);
  res->Close();
  if (!body) {
    if (auto ended = cancel.Err()) return base::Fail(*ended);
    // The request has already succeeded by status here, so a time-out may become a no-answer error
    // rather than an offline one.
    return base::Fail(TransportFailure(body.error()));
  }
  auto doc = base::json::Parse(*body);
  if (!doc) return base::Fail(BadAnswer(call.method, call.path, doc.error()));
  *answer = std::move(*doc);
  return status;
}

// Takes the call by value because sending needs one it can change. The path and method stay intact
// for the error text.
template <class T>
base::Result<T> Client::Fetch(const base::Cancel& cancel, Call call,
                              const base::json::Value* request,
                              base::Result<T> (*read)(const base::json::Value&)) const {
  base::json::Value doc;
  if (auto st = CallJSON(cancel, call, request, &doc); !st) return base::Fail(st.error());
  auto value = read(doc);
  if (!value) return base::Fail(BadAnswer(call.method, call.path, value.error()));
  return value;
}

base::Result<Me> Client::GetMe(const base::Cancel& cancel) const {
  auto me = Fetch<Me>(cancel, Call{.path = "/v1/me"}, nullptr, &ReadMe);
  // An identity must name an organization in one of two ways, which ensures that Orgs returns at
  // least one entry for it.
  if (me && me->orgs.empty() && me->org_id.empty()) {
    return base::Fail("GET /v1/me: bad answer: the identity names no organization");
  }
  return me;
}

std::vector<replica::Org> Client::Orgs(const base::Cancel& cancel, const Me& me) const {
  std::vector<replica::Org> out;
  for (const MeOrg& o : me.orgs) {
    out.push_back({.id = o.id,
                   .slug = o.slug,
                   .name = o.name,
                   .kind = o.kind,
                   .role = o.role,
                   .guest = o.guest || o.role == "guest"});
  }
  // The lookup below serves only an identity with no list but a single organization id.
  if (!out.empty() || me.org_id.empty()) return out;

  // A stand-by entry built from the id alone: "0123456789" gets the slug "01234567", and a shorter
  // id is used whole.
  replica::Org org{.id = me.org_id, .slug = me.org_id.substr(0, 8), .name = me.org_id};
  base::json::Value doc;
  // A failed lookup is not reported; the entry built from the id is then returned.
  if (JSON(cancel, "GET", "/v1/orgs/" + web::PathEscape(me.org_id), {}, me.org_id, nullptr, &doc) &&
      doc.is_object()) {
    // Read into a separate value, so that an answer failing halfway does not mix its fields into
    // the stand-by entry.
    replica::Org found;
    if (base::json::ObjectReader(doc)
            .Text("id", found.id)
            .Text("slug", found.slug)
            .Text("name", found.name)
            .Text("kind", found.kind)
            .status()) {
      if (found.id.empty()) found.id = me.org_id;
      org = std::move(found);
    }
  }
  out.push_back(std::move(org));
  return out;
}

// Adds to what the map already holds, page by page, and a later entry for the same id wins. After
// a failed request or a bad page, the entries of earlier pages are still there.
base::Status Client::SpaceAccess(const base::Cancel& cancel, std::string_view org,
                                 std::map<std::string, std::string>& out) const {
  std::set<std::string> seen;
  std::string cursor;
  for (;;) {
    web::Values query;
    query.Set("limit", "500");
    query.Set("include_archived", "true");
    if (!cursor.empty()) query.Set("cursor", cursor);
    base::json::Value doc;
    if (auto st = JSON(cancel, "GET", "/v1/memory/spaces", query, org, nullptr, &doc); !st) {
      return base::Fail(st.error());
    }
    std::string next;
    // Collected apart from the result, so one unreadable item keeps its whole page out.
    std::vector<std::pair<std::string, std::string>> page;
    auto read = base::json::ObjectReader(doc).Text("next_cursor", next).status();
    const base::json::Value* items = base::json::Member(doc, "items");
    // Missing or null items count as an empty page; another type that is not an array is an error.
    if (read && items != nullptr && !items->is_null() && !items->is_array()) {
      read = base::Fail("json: cannot unmarshal " + std::string(base::json::KindName(*items)) +
                        " into items of type array");
    } else if (read && items != nullptr && items->is_array()) {
      for (const base::json::Value& item : *items) {
        std::string id, access;
        read = base::json::ObjectReader(item).Text("id", id).Text("my_access", access).status();
        if (!read) break;
        page.emplace_back(std::move(id), std::move(access));
      }
    }
    if (!read) return base::Fail(BadAnswer("GET", "/v1/memory/spaces", read.error()));
    for (auto& [id, access] : page) out[id] = std::move(access);
    if (next.empty()) return {};
    // Stops a server whose cursors go round in a circle: after a, b, a the third is already in the
    // set, and the loop would otherwise never end.
    if (!seen.insert(next).second) {
      out.clear();
      return base::Fail("space access pagination repeated a cursor");
    }
    cursor = std::move(next);
  }
}

base::Result<Delta> Client::GetDelta(const base::Cancel& cancel, std::string_view org,
                                     int64_t cursor, int limit,
                                     const std::vector<std::string>& groups) const {
  web::Values query;
  query.Set("after", std::to_string(cursor));
  query.Set("limit", std::to_string(limit));
  // With 300 groups the list is sent; with 301 the parameter is left out altogether, not cut
  // short.
  if (!groups.empty() && groups.size() <= kMaxDeltaGroups) {
    query.Set("groups", base::JoinStrings(groups, ","));
  }
  Call call{.path = "/v1/sync/delta", .query = std::move(query), .org = std::string(org)};
  call.LimitStallsOnly();  // a page of up to `limit` rows
  return Fetch<Delta>(cancel, call, nullptr, &ReadDelta);
}

base::Result<MutateResponse> Client::Mutate(
    const base::Cancel& cancel, std::string_view org, std::string_view device_id,
    base::json::Value mutations, const std::map<std::string, std::string>& hashes) const {
  Call call{.method = "POST", .path = "/v1/sync/mutate", .org = std::string(org)};
  call.LimitStallsOnly();  // a batch of up to 8 MiB
  {
    // The value goes as soon as its text is written: only the text waits for the server.
    base::json::Value body = base::json::Value::object();
    body["protocol"] = 1;
    body["device_id"] = device_id;
    // The mutations are moved, not copied, so a large batch is not held twice.
    body["mutations"] = std::move(mutations);
    if (!hashes.empty()) {
      base::json::Value h = base::json::Value::object();
      for (const auto& [model, hash] : hashes) h[model] = hash;
      body["schema_hashes"] = std::move(h);
    }
    auto text = base::json::Marshal(body);
    if (!text) return base::Fail(text.error());
    call.body = std::move(*text);
  }
  // The request value is null because the body was already written into the call above.
  return Fetch<MutateResponse>(cancel, std::move(call), nullptr, &ReadMutateResponse);
}

}  // namespace kavro::serverapi
