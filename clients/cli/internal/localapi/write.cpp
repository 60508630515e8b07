// The person's changes and the queue: POST /v1/mutations queues one mutation as "human" on
// "web" (memory text scanned for secrets first) and may wait for its outcome; the other routes
// show one mutation, list the queue, and retry or discard entries of either participant.
#include <algorithm>

#include "base/strings.h"
#include "localapi/internal/api.h"
#include "localapi/internal/queue.h"
#include "localapi/internal/status.h"
#include "memtools/memtools.h"
#include "replica/outbox.h"

namespace kavro::localapi {

namespace {

// The limit itself is allowed: 10000 passes and 10001 is refused. The refusal text in
// HandleMutation spells the number out, so the two must change together.
constexpr int64_t kMaxWaitMs = 10000;

// The body of POST /v1/mutations; nothing else is accepted.
const std::vector<Field>& MutationFields() {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid. "data" may be of any type here; SecretFields and the outbox look at its shape later.
  static const std::vector<Field> fields = {
      {"org_id", Field::Type::kString},      {"model", Field::Type::kString},
      {"op", Field::Type::kString},          {"id", Field::Type::kString},
      {"base_version", Field::Type::kInt},   {"data", Field::Type::kAny},
      {"on_conflict", Field::Type::kString}, {"wait_ms", Field::Type::kInt},
  };
  return fields;
}

// A missing member and one that is not text both give an empty string, so callers cannot tell them
// apart.
std::string TextOf(const base::json::Value& body, const char* name) {
  const base::json::Value* v = base::json::Member(body, name);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// SecretFields takes the memory text of a note ("data") or a proposal ("data"."draft"): the
// members "name", "description" and "body" that are texts. Other models have none.
std::map<std::string, std::string> SecretFields(std::string_view model,
                                                const base::json::Value* data) {
  // Stays null for other models and for a proposal without a draft; the map is then empty and
  // nothing is scanned. The texts are copied out, so the map does not depend on the body
  // afterwards.
  const base::json::Value* text = nullptr;
  if (model == "memory_note") text = data;
  if (model == "memory_proposal" && data != nullptr && data->is_object()) {
    text = base::json::Member(*data, "draft");
  }
  std::map<std::string, std::string> fields;
  if (text == nullptr || !text->is_object()) return fields;
  for (const char* name : {"name", "description", "body"}) {
    const base::json::Value* v = base::json::Member(*text, name);
    if (v != nullptr && v->is_string()) fields[name] = v->get<std::string>();
  }
  return fields;
}

// WriteState answers one mutation state as an app answer.
void WriteState(httpserver::ResponseWriter& w, int status, const replica::MutationState& state) {
  // The text is finished before anything is written, so a failure can still be answered with an
  // error status.
  std::string text;
  if (auto st = replica::AppendMutationStateJSON(text, state, false); !st) {
    return InternalError(w, st.error());
  }
  WriteJSONText(w, status, text);
}

}  // namespace

void QueueRoutes::Register(httpserver::Router& router) {
  Route(router, "POST /v1/mutations", this, &QueueRoutes::HandleMutation);
  Route(router, "GET /v1/mutations/{cmid}", this, &QueueRoutes::HandleMutationState);
  Route(router, "GET /v1/queue", this, &QueueRoutes::HandleQueue);
  Route(router, "POST /v1/queue/{cmid}/retry", this, &QueueRoutes::HandleRetry);
  Route(router, "DELETE /v1/queue/{cmid}", this, &QueueRoutes::HandleDiscard);
}

// Turns an outbox result into an answer for the three routes that name one mutation: 200 with its
// state, 404 when it is not known, 409 when the outbox refuses the step in the entry's present
// state, and an internal error for the rest.
void QueueRoutes::MutationOr404(httpserver::ResponseWriter& w,
                                const base::Result<replica::MutationState>& result) const {
  if (result) return WriteState(w, 200, *result);
  const base::Error& err = result.error();
  if (base::Is(err, replica::kNotFound)) return NotFound(w, "The mutation");
  if (const auto* invalid = base::As<replica::Invalid>(err)) {
    return Problem(w, 409, "conflict", "Not possible now", invalid->msg);
  }
  InternalError(w, err);
}

void QueueRoutes::HandleMutation(httpserver::Request& r, httpserver::ResponseWriter& w) {
  // Checked before the body is read, so a person who is not signed in gets 401 even for a body
  // that would not parse.
  if (!ctx_.HumanSignedIn()) return SessionRequired(w);
  if (ctx_.options.store == nullptr) return InternalError(w, base::Error("no replica"));
  auto decoded = DecodeBody(r, MutationFields());
  if (!decoded) return BadRequest(w, decoded.error());
  // The body is moved along, never copied: it may be megabytes.
  base::json::Value body = *decoded ? std::move(**decoded) : base::json::Value::object();
  // This pointer and "data" below point into the body, which therefore has to outlive them.
  const base::json::Value* wait = base::json::Member(body, "wait_ms");
  const int64_t wait_ms = wait != nullptr && wait->is_number_integer() ? wait->get<int64_t>() : 0;
  if (wait_ms < 0 || wait_ms > kMaxWaitMs) {
    return BadRequest(w, base::Error("wait_ms must be 0..10000"));
  }
  const std::string model = TextOf(body, "model");
  const base::json::Value* data = base::json::Member(body, "data");
  // Comes before the outbox is touched, so a refused text never gets into the queue.
  if (auto problem = memtools::SecretCheck(SecretFields(model, data))) {
    return WriteProblem(w, 422, *problem);
  }

  replica::NewMutation m;
  m.principal = "human";
  m.org_id = TextOf(body, "org_id");
  m.model = model;
  m.op = TextOf(body, "op");
  m.id = TextOf(body, "id");
  // Without the member, base_version stays as NewMutation sets it; zero is not put in its place,
  // since that would look like a version the client gave.
  if (const base::json::Value* v = base::json::Member(body, "base_version");
      v != nullptr && v->is_number_integer()) {
    m.base_version = v->get<int64_t>();
  }
  // From here on the value behind "data" is moved from and must not be read again. The other
  // members of the body are untouched, so on_conflict can still be taken below.
  if (data != nullptr) m.data = std::move(body["data"]);  // strict bodies name it exactly
  m.via = "web";
  m.on_conflict = TextOf(body, "on_conflict");
  auto queued = ctx_.options.store->outbox().Enqueue(r.cancel(), std::move(m));
  if (!queued) {
    // An Invalid error is the caller's mistake and goes back with its message as 422; other errors
    // are internal.
    if (const auto* invalid = base::As<replica::Invalid>(queued.error())) {
      return Problem(w, 422, "validation_failed", "Invalid mutation", invalid->msg);
    }
    return InternalError(w, queued.error());
  }
  replica::MutationState state = *queued;
  // Without an engine the mutation simply stays queued, and the answer shows it as it was stored.
  if (ctx_.options.engine) {
    ctx_.options.engine->Kick("human");
    // With no send loop running for the person nothing would settle the entry, and the wait would
    // only use up its time.
    if (wait_ms > 0 && ctx_.options.engine->Active("human")) {
      // The wait ends at whichever comes first: an outcome, the time limit, or the client hanging
      // up.
      const base::Cancel limit = r.cancel().WithTimeout(std::chrono::milliseconds(wait_ms));
      replica::WaitResult waited =
          ctx_.options.store->outbox().Wait(limit, state.client_mutation_id);
      // Running out of time is no failure: the latest state is answered. If the wait breaks off
      // for another reason, the state from queueing is kept, because the mutation is stored either
      // way.
      if (waited.status || base::Is(waited.status.error(), base::kDeadlineExceeded)) {
        state = std::move(waited.state);
      }
    }
  }
  WriteState(w, 202, state);
}

void QueueRoutes::HandleMutationState(httpserver::Request& r, httpserver::ResponseWriter& w) {
  if (ctx_.options.store == nullptr) return InternalError(w, base::Error("no replica"));
  MutationOr404(w, ctx_.options.store->outbox().StateOf(r.cancel(), r.PathValue("cmid")));
}

void QueueRoutes::HandleQueue(httpserver::Request& r, httpserver::ResponseWriter& w) {
  if (ctx_.options.store == nullptr) return InternalError(w, base::Error("no replica"));
  const web::Values query = r.Query();
  std::vector<std::string> states;
  // The parts are not trimmed: "pending, stuck" asks for "pending" and " stuck", and the latter
  // matches no state. Without the parameter the empty list leaves the choice of states to the
  // outbox.
  if (const std::string given = query.Get("state"); !given.empty()) {
    states = base::Split(given, ",");
  }
  // Limits out of 1..1000 all read as the default; clamping keeps them out of it as an int.
  const int limit = static_cast<int>(std::clamp<int64_t>(DecimalOr0(query.Get("limit")), 0, 1001));
  auto items = ctx_.options.store->outbox().List(r.cancel(), query.Get("principal"), states, limit);
  if (!items) return InternalError(w, items.error());
  std::string text = "{\"items\":[";
  for (size_t i = 0; i < items->size(); ++i) {
    if (i > 0) text += ",";
    if (auto st = replica::AppendMutationStateJSON(text, (*items)[i], false); !st) {
      return InternalError(w, st.error());
    }
  }
  // The counts take neither the filters nor the limit, so they describe the whole queue beside a
  // shortened list.
  auto counts = base::json::Marshal(StatusDocument(ctx_).QueueCounts(r.cancel()));
  if (!counts) return InternalError(w, counts.error());
  text += "],\"counts\":" + *counts + "}";
  WriteJSONText(w, 200, text);
}

void QueueRoutes::HandleRetry(httpserver::Request& r, httpserver::ResponseWriter& w) {
  if (ctx_.options.store == nullptr) return InternalError(w, base::Error("no replica"));
  auto retried = ctx_.options.store->outbox().Retry(r.cancel(), r.PathValue("cmid"));
  // Only a successful retry wakes a send loop, and it is the loop of the entry's own participant,
  // which may be the agent.
  if (retried && ctx_.options.engine) ctx_.options.engine->Kick(retried->principal);
  MutationOr404(w, retried);
}

void QueueRoutes::HandleDiscard(httpserver::Request& r, httpserver::ResponseWriter& w) {
  if (ctx_.options.store == nullptr) return InternalError(w, base::Error("no replica"));
  // No send loop is woken here, as a discarded entry leaves nothing to send.
  MutationOr404(w, ctx_.options.store->outbox().Discard(r.cancel(), r.PathValue("cmid")));
}

}  // namespace kavro::localapi
