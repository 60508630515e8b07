// The status document (GET /v1/status, POST /v1/sync/now, the daemon's status events) and the
// event stream (GET /v1/events) that follows the replica's bus.
#include "localapi/internal/status.h"

#include <unistd.h>

#include <charconv>
#include <limits>
#include <map>

#include "base/format.h"
#include "base/heap.h"
#include "base/strings.h"
#include "localapi/internal/api.h"
#include "replica/outbox.h"
#include "replica/uploads.h"
#include "syncer/engine.h"
#include "version/version.h"

namespace kavro::localapi {

namespace {

// Used by HandleEvents when options.ping_every is zero or negative.
constexpr std::chrono::seconds kDefaultPingEvery{25};

base::json::Value CountsJSON(const replica::Counts& counts) {
  return {{"unsent", counts.unsent}, {"stuck", counts.stuck}, {"rejected", counts.rejected}};
}

// FirstNonEmpty is the first of the texts that is not empty, or "".
std::string FirstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    if (!t.empty()) return std::string(t);
  }
  return "";
}

// Scopes splits the scope text at blanks, leaving out empty pieces.
base::json::Value Scopes(std::string_view scope) {
  // Starts as an explicit array, so a blank scope gives [] and AccountOf can leave "scopes" out
  // with a plain empty() test.
  base::json::Value out = base::json::Value::array();
  for (std::string& piece : base::Split(scope, " ")) {
    // Two blanks in a row produce an empty piece: "memory  tracker" splits into "memory", "" and
    // "tracker", and two scopes remain.
    if (!piece.empty()) out.push_back(std::move(piece));
  }
  return out;
}

// The stored last sync time in UTC with whole seconds; null when it is empty or does not parse.
base::json::Value StoredSyncTime(std::string_view stored) {
  if (stored.empty()) return nullptr;
  auto t = base::ParseRFC3339(stored);
  if (!t) return nullptr;
  return base::FormatRFC3339(t->instant);
}

// A stream's last error arrives as JSON text. Parsing it nests the problem document in the status
// as an object instead of a quoted string; empty or unparsable text becomes null.
base::json::Value RawOrNull(std::string_view raw) {
  if (raw.empty()) return nullptr;
  auto v = base::json::Parse(raw);
  return v ? *v : base::json::Value(nullptr);
}

// The sync engine behind the API's seam.
class SyncerEngine : public Engine {
 public:
  explicit SyncerEngine(std::shared_ptr<syncer::Engine> engine) : engine_(std::move(engine)) {}
  std::optional<serverapi::Client> APIClient(std::string_view participant) const override {
    return engine_->APIClient(participant);
  }
  void SyncNow() override { engine_->SyncNow(); }
  void RefreshNow() override { engine_->RefreshNow(); }
  void Reload() override { engine_->Reload(); }
  void Stop(std::string_view participant) override { engine_->Stop(participant); }
  void Kick(std::string_view participant) override { engine_->Kick(participant); }
  bool Active(std::string_view participant) const override { return engine_->Active(participant); }
  bool Online() const override { return engine_->Online(); }
  std::vector<StreamStatus> Streams() const override { return engine_->Streams(); }

 private:
  std::shared_ptr<syncer::Engine> engine_;
};

}  // namespace

std::shared_ptr<Engine> SyncEngine(std::shared_ptr<syncer::Engine> engine) {
  return std::make_shared<SyncerEngine>(std::move(engine));
}

// Nothing is cached: each call reads the engine, the managers and the store again.
base::json::Value API::BuildStatus(const base::Cancel& cancel) const {
  return StatusDocument(impl_->ctx).Build(cancel);
}

// Sends a status event to whoever follows the bus. Without a store there is no bus, so the call
// does nothing.
void API::PublishStatus() const {
  replica::Store* store = impl_->ctx.options.store;
  if (store == nullptr) return;
  replica::Event event;
  event.type = std::string(replica::kEventStatus);
  // The build gets a Cancel of its own because no request stands behind it. The document is held
  // by a shared pointer to const, so copies of the event share it unchanged.
  event.status =
      std::make_shared<const base::json::Value>(StatusDocument(impl_->ctx).Build(base::Cancel()));
  store->bus().Publish(std::move(event));
}

// A failed read is not reported: the outbox counts then stay zero and the failed uploads are left
// out, so the rest of the status can still be shown.
base::json::Value StatusDocument::QueueCounts(const base::Cancel& c) const {
  std::map<std::string, replica::Counts> counts;
  if (ctx_.options.store != nullptr) {
    auto read = ctx_.options.store->outbox().CountsByPrincipal(c);
    if (read) counts = std::move(*read);
  }
  // operator[] adds a zeroed entry for a participant with nothing queued, so both "agent" and
  // "human" appear whatever the read returned.
  base::json::Value queue = {{"agent", CountsJSON(counts["agent"])},
                             {"human", CountsJSON(counts["human"])}};
  if (ctx_.options.store != nullptr) {
    if (auto failed = ctx_.options.store->uploads().FailedByPrincipal(c)) {
      replica::PutFailedUploads(queue, *failed);
    }
  }
  return queue;
}

// Builds one participant's account; any name but "human" is read as the agent. A missing manager,
// session or token set gives just signed_in false. Otherwise the stored identity comes first and
// the access token's claims fill some of the gaps.
base::json::Value StatusDocument::AccountOf(const base::Cancel& c,
                                            std::string_view participant) const {
  const bool human = participant == "human";
  const std::shared_ptr<const auth::Manager>& manager =
      human ? ctx_.options.human : ctx_.options.agent;
  const base::json::Value signed_out = {{"signed_in", false}};
  if (!manager) return signed_out;
  auto session = manager->Load();
  if (!session) return signed_out;
  auto tokens = manager->LoadTokens(*session);
  if (!tokens) return signed_out;

  const auth::Account claims = auth::AccountFromJWT(tokens->access_token);
  // Without a store the identity is empty, which leaves the claims as the only source of names.
  const replica::Identity id =
      ctx_.options.store != nullptr ? ctx_.options.store->Identity(c) : replica::Identity{};
  base::json::Value account = {{"signed_in", true}};
  base::json::PutIfNotEmpty(account, "server", session->server);
  if (human) {
    // Just the human's account_id falls back to the token's subject; the agent's is left out until
    // the identity has one.
    base::json::PutIfNotEmpty(account, "account_id", FirstNonEmpty({id.human_id, claims.subject}));
    // The actor is built from the stored identity alone, so it is missing as long as the replica
    // holds no human id, even when the claims supply an account_id.
    if (!id.human_id.empty()) {
      account["actor"] = {{"type", "human"}, {"id", id.human_id}};
      base::json::PutIfNotEmpty(account["actor"], "name", id.human_name);
    }
    base::json::PutIfNotEmpty(account, "login", FirstNonEmpty({id.human_login, claims.login}));
    base::json::PutIfNotEmpty(account, "name", FirstNonEmpty({id.human_name, claims.name}));
  } else {
    base::json::PutIfNotEmpty(account, "account_id", id.account_id);
    if (!id.agent_id.empty()) {
      account["actor"] = {{"type", "agent"}, {"id", id.agent_id}};
      base::json::PutIfNotEmpty(account["actor"], "name", id.agent_name);
    }
    // The machine's login is the human's login from the identity, with no fallback to the claims.
    base::json::PutIfNotEmpty(account, "login", id.human_login);
    base::json::PutIfNotEmpty(account, "name", FirstNonEmpty({id.agent_name, claims.name}));
    base::json::PutIfNotEmpty(account, "machine_id", id.machine_id);
  }
  // A zero time means no known expiry, and the member is left out rather than shown as a date.
  if (!base::IsZero(tokens->expires_at)) {
    account["expires_at"] = base::FormatRFC3339(tokens->expires_at);
  }
  if (base::json::Value scopes = Scopes(tokens->scope); !scopes.empty()) {
    account["scopes"] = std::move(scopes);
  }
  // Why the server ended the session: from the token set, which every process sees at once, else
  // from the sync engine's mark of a session it found refused.
  std::string ended = tokens->ended;
  if (ended.empty() && ctx_.options.store != nullptr) {
    auto mark = ctx_.options.store->Meta(c, "revoked:" + std::string(participant));
    // The mark names one particular sign-in. Comparing it with the current session's mark keeps a
    // leftover from an earlier sign-in from ending a newer one.
    if (mark && !mark->empty() && *mark == auth::SignInMark(*session)) {
      ended = auth::kEndedSession;
    }
  }
  // Overrides the signed_in set above but keeps the other members, so the app can still tell whose
  // session ended and on which server.
  if (!ended.empty()) {
    account["signed_in"] = false;
    account["ended"] = ended;
  }
  return account;
}

// Assembles the whole document. "queue" goes in as null first, which fixes its place among the
// keys, and is filled at the end. Without an engine, online is false and sync stays an empty
// array.
base::json::Value StatusDocument::Build(const base::Cancel& c) const {
  const base::SysTime now = ctx_.Now();
  // Cut down to whole seconds: 1.9 seconds of uptime shows as 1.
  const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(now - ctx_.options.started);
  base::json::Value status = {
      {"daemon",
       {{"version", version::Get().version},
        {"pid", static_cast<int64_t>(::getpid())},
        {"started_at", base::FormatRFC3339(ctx_.options.started)},
        {"uptime_seconds", static_cast<int64_t>(uptime.count())},
        {"heap_bytes", base::HeapInUse()}}},
      {"online", ctx_.options.engine ? ctx_.options.engine->Online() : false},
      {"machine", AccountOf(c, "agent")},
      {"human", AccountOf(c, "human")},
      {"sync", base::json::Value::array()},
      {"queue", nullptr}};
  if (ctx_.options.engine) {
    std::map<std::string, std::string> slugs;
    if (ctx_.options.store != nullptr) {
      if (auto orgs = ctx_.options.store->Orgs(c)) {
        for (const replica::Org& org : *orgs) slugs[org.id] = org.slug;
      }
    }
    for (const StreamStatus& stream : ctx_.options.engine->Streams()) {
      replica::SyncState stored;
      if (ctx_.options.store != nullptr) {
        if (auto read = ctx_.options.store->State(c, stream.principal, stream.org_id))
          stored = *read;
      }
      // The engine's own time wins and is passed on as it stands. The stored time is used when the
      // stream has none, for example before its first sync in this process.
      base::json::Value last_sync = stream.last_sync_at.empty()
                                        ? StoredSyncTime(stored.last_sync_at)
                                        : base::json::Value(stream.last_sync_at);
      // An organisation the store does not know yields an empty slug from the map, which is shown
      // as null; the cursor is null until one has been stored.
      status["sync"].push_back(
          {{"principal", stream.principal},
           {"org_id", stream.org_id},
           {"org_slug", Optional(slugs[stream.org_id])},
           {"state", stream.state},
           {"cursor", stored.cursor ? base::json::Value(*stored.cursor) : nullptr},
           {"transport", Optional(stream.transport)},
           {"groups", static_cast<int64_t>(stored.groups.size())},
           {"last_sync_at", std::move(last_sync)},
           {"last_error", RawOrNull(stream.last_error)}});
    }
  }
  status["queue"] = QueueCounts(c);
  return status;
}

void StatusRoutes::Register(httpserver::Router& router) {
  Route(router, "GET /v1/status", this, &StatusRoutes::HandleStatus);
  Route(router, "GET /v1/events", this, &StatusRoutes::HandleEvents);
  Route(router, "POST /v1/sync/now", this, &StatusRoutes::HandleSyncNow);
}

void StatusRoutes::HandleStatus(httpserver::Request& r, httpserver::ResponseWriter& w) {
  WriteJSON(w, 200, StatusDocument(ctx_).Build(r.cancel()));
}

// Asks the engine for a refresh, then answers with a status built afterwards. The request body is
// not looked at, and without an engine the answer is simply the status.
void StatusRoutes::HandleSyncNow(httpserver::Request& r, httpserver::ResponseWriter& w) {
  if (ctx_.options.engine) ctx_.options.engine->RefreshNow();
  WriteJSON(w, 200, StatusDocument(ctx_).Build(r.cancel()));
}

// ---- The event stream ----

namespace {

// LastEventID reads the header as a decimal number: 0 when missing or not a number, the largest
// (smallest) number when it is too large (too small) for 64 bits.
int64_t LastEventID(std::string_view text) {
  // from_chars takes no leading plus, so it is dropped first: "+7" reads as 7.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t n = 0;
  auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars leaves n untouched on overflow, so the limit is chosen here by the sign.
  // "99999999999999999999" becomes the largest number.
  if (err == std::errc::result_out_of_range) {
    return text.starts_with('-') ? std::numeric_limits<int64_t>::min()
                                 : std::numeric_limits<int64_t>::max();
  }
  // Checking the end rejects trailing text: "12abc" gives 0, not 12.
  if (err != std::errc() || end != text.data() + text.size() || text.empty()) return 0;
  return n;
}

// SendEvent writes one frame; false when the stream must end. An event that cannot be encoded is
// passed over.
bool SendEvent(httpserver::ResponseWriter& w, const replica::Event& event) {
  auto data = replica::EventJSON(event);
  // Returns true so that one bad event does not end the stream for the client.
  if (!data) return true;
  // The id is the event's bus number, the value a client sends back as Last-Event-ID when it
  // reconnects.
  return w.Write(base::Sprintf("event: %s\nid: %d\ndata: %s\n\n", event.type, event.seq, *data))
      .has_value();
}

// Unsubscribes when the stream ends, whichever way it ends.
class SubscriptionGuard {
 public:
  SubscriptionGuard(replica::Bus& bus, replica::Subscriber ch) : bus_(bus), ch_(std::move(ch)) {}
  ~SubscriptionGuard() { bus_.Unsubscribe(ch_); }
  // Not copyable: a copy would unsubscribe the same subscriber a second time. The bus is held by
  // reference and must outlive the guard.
  SubscriptionGuard(const SubscriptionGuard&) = delete;
  SubscriptionGuard& operator=(const SubscriptionGuard&) = delete;

 private:
  replica::Bus& bus_;
  replica::Subscriber ch_;
};

}  // namespace

void StatusRoutes::HandleEvents(httpserver::Request& r, httpserver::ResponseWriter& w) {
  if (ctx_.options.store == nullptr) return InternalError(w, base::Error("no replica"));
  replica::Bus& bus = ctx_.options.store->bus();
  // Subscribing comes before the hello is built, so an event published in the meantime waits in
  // the channel instead of being missed.
  replica::Subscription sub = bus.Subscribe(LastEventID(r.headers().Get("Last-Event-ID")));
  SubscriptionGuard guard(bus, sub.ch);

  w.headers().Set("Content-Type", "text/event-stream");
  w.headers().Set("Cache-Control", "no-store");
  if (!w.WriteHeader(200)) return;

  replica::Event hello;
  hello.seq = bus.Seq();
  hello.type = std::string(replica::kEventHello);
  hello.status = std::make_shared<const base::json::Value>(StatusDocument(ctx_).Build(r.cancel()));
  if (!SendEvent(w, hello)) return;
  // A complete backlog holds what followed the client's last number and is replayed in order.
  // Otherwise a reset with the bus's current number tells the client that events were lost.
  if (sub.complete) {
    for (const replica::Event& event : sub.backlog) {
      if (!SendEvent(w, event)) return;
    }
  } else {
    replica::Event reset;
    reset.seq = bus.Seq();
    reset.type = std::string(replica::kEventReset);
    reset.reason = "events_lost";
    if (!SendEvent(w, reset)) return;
  }

  const base::Clock::duration every = ctx_.options.ping_every > std::chrono::milliseconds::zero()
                                          ? base::Clock::duration(ctx_.options.ping_every)
                                          : base::Clock::duration(kDefaultPingEvery);
  // The deadline moves on only after a ping, not after an event, so pings are timed from the
  // previous ping.
  base::Clock::time_point next_ping = base::Clock::now() + every;
  while (true) {
    if (std::optional<replica::Event> event = sub.ch->Recv(r.cancel(), next_ping)) {
      if (!SendEvent(w, *event)) return;
      continue;
    }
    // Recv also comes back empty when the request is cancelled, so this is checked before anything
    // more is written.
    if (r.cancel().Done()) return;
    if (base::Clock::now() >= next_ping) {
      // A line starting with a colon is a comment in an event stream, which clients ignore. On a
      // quiet stream the failing write is also how a departed client is noticed.
      if (!w.Write(": ping\n\n")) return;
      next_ping = base::Clock::now() + every;
    }
  }
}

}  // namespace kavro::localapi
