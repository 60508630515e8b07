// The person's browser sign-in, what follows every sign-in of the person (this machine
// registered and the agent signed in with the credentials the server gives it), and the
// sign-out of either participant with the purge of its synced data.
#include <unistd.h>

#include "accountrules/accountrules.h"
#include "base/format.h"
#include "base/jsonread.h"
#include "credstore/credstore.h"
#include "localapi/internal/accounts.h"
#include "localapi/internal/api.h"
#include "localapi/internal/status.h"
#include "replica/outbox.h"
#include "replica/store.h"
#include "replica/tx.h"
#include "version/version.h"
#include "web/urlparse.h"

namespace kavro::localapi {

namespace {

using Type = Field::Type;

// The client id the person's sign-in flow is started with.
constexpr std::string_view kAppClient = "kavro-app";
// Stands in when the registration answer names no client_id for the agent's session.
constexpr std::string_view kAgentClient = "kavro-cli";

// What POST /v1/machines answers.
struct MachineCredentials {
  std::string machine_id;
  std::string machine_name;
  std::string agent_id;
  std::string agent_name;
  std::string client_id;
  auth::TokenResponse token;
};

// Reads the three nested objects in two rounds: first the outer members, then the fields of each
// part. The first error is kept, because each later step runs only while st is good, and it comes
// back with the name of the request in front.
base::Result<MachineCredentials> ReadCredentials(const base::json::Value& answer) {
  MachineCredentials c;
  base::json::Value machine = base::json::Value::object();
  base::json::Value agent = base::json::Value::object();
  base::json::Value token = base::json::Value::object();
  std::string resource;
  base::Status st = base::json::ObjectReader(answer)
                        .Raw("machine", machine)
                        .Raw("agent", agent)
                        .Text("client_id", c.client_id)
                        .Text("resource", resource)
                        .Raw("token", token)
                        .status();
  for (const base::json::Value* part : {&machine, &agent, &token}) {
    // null is let through and leaves the part's fields empty; an array or a text in its place is
    // an error. A null token therefore passes here and is caught by RegisterMachine's test for an
    // empty access token.
    if (st && !part->is_object() && !part->is_null()) {
      st = base::Fail("json: cannot unmarshal " + std::string(base::json::KindName(*part)) +
                      " into an object");
    }
  }
  if (st && machine.is_object()) {
    st = base::json::ObjectReader(machine)
             .Text("id", c.machine_id)
             .Text("name", c.machine_name)
             .status();
  }
  if (st && agent.is_object()) {
    st = base::json::ObjectReader(agent).Text("id", c.agent_id).Text("name", c.agent_name).status();
  }
  if (st && token.is_object()) {
    st = base::json::ObjectReader(token)
             .Text("access_token", c.token.access_token)
             .Text("token_type", c.token.token_type)
             .Int("expires_in", c.token.expires_in)
             .Text("refresh_token", c.token.refresh_token)
             .Text("scope", c.token.scope)
             .Int("refresh_token_expires_in", c.token.refresh_expires_in)
             .status();
  }
  if (!st) return base::Fail(base::Wrap("POST /v1/machines: bad answer", st.error()));
  return c;
}

// MachineAccount is where the credential store keeps the machine id registered at an issuer.
std::string MachineAccount(std::string_view issuer) { return "machine:" + std::string(issuer); }

std::string HostName() {
  char name[256] = {};
  // The buffer is zeroed and its last byte withheld from gethostname, so the name ends in a zero
  // even if it was cut short.
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

// The error's text without a URL that may carry the authorization code: a parse error quotes
// the text it failed on, its cause does not.
base::Error CallbackError(const base::Error& err) {
  // A bad port, for instance, is reported as: callback_url: invalid port ":9x" after host. An
  // error without a cause keeps its own message.
  return base::Error(err.cause ? "callback_url: " + err.cause->message : err.message);
}

}  // namespace

void AccountRoutes::Register(httpserver::Router& router) {
  Route(router, "POST /v1/auth/human/start", this, &AccountRoutes::HandleLoginStart);
  Route(router, "POST /v1/auth/human/finish", this, &AccountRoutes::HandleLoginFinish);
  Route(router, "POST /v1/auth/machine/register", this, &AccountRoutes::HandleMachineRegister);
  Route(router, "POST /v1/auth/{who}/logout", this, &AccountRoutes::HandleLogout);
}

void AccountRoutes::HandleLoginStart(httpserver::Request& r, httpserver::ResponseWriter& w) {
  auto body = DecodeBody(r, {{"server", Type::kString}});
  if (!body) return BadRequest(w, body.error());
  std::string server = TextOf(*body, "server");
  // The body's server wins; without one the server the daemon already knows is used, and with
  // neither the request is refused with 422.
  if (server.empty()) server = ctx_.KnownServer();
  if (server.empty()) {
    return BadRequest(w, base::Error("pass `server`: the daemon knows no Kavro server yet"));
  }
  // Runs outside the lock, since it is given the HTTP client and may take as long as the server
  // does; other sign-ins are not held up meanwhile.
  auto flow = auth::StartCodeFlow(r.cancel(), *ctx_.options.http, server, kAppClient, {}, nullptr,
                                  ctx_.Now());
  if (!flow) {
    return Problem(w, 502, "login_failed", "Cannot start the sign-in", SafeText(flow.error()));
  }
  {
    std::lock_guard<std::mutex> lock(flows_mu_);
    // Expired flows are cleared out at each new start, so abandoned sign-ins do not pile up in the
    // map.
    std::erase_if(flows_, [this](const auto& entry) { return entry.second.expires < ctx_.Now(); });
    // HandleLoginFinish finds the flow again by this state, which the browser brings back in the
    // callback URL.
    flows_[flow->state] = *flow;
  }
  WriteJSON(w, 200,
            {{"authorize_url", flow->authorize_url},
             {"redirect_uri", flow->redirect_uri},
             {"state", flow->state},
             {"expires_at", base::FormatRFC3339(flow->expires)}});
}

void AccountRoutes::HandleLoginFinish(httpserver::Request& r, httpserver::ResponseWriter& w) {
  auto body = DecodeBody(r, {{"callback_url", Type::kString}, {"machine_name", Type::kString}});
  if (!body) return BadRequest(w, body.error());
  const std::string callback = TextOf(*body, "callback_url");
  auto url = web::ParseURL(callback);
  if (!url) return BadRequest(w, CallbackError(url.error()));
  // A callback without a state gives "", which matches no stored flow and ends in the 400 below.
  const std::string state = web::ParseQuery(url->raw_query).values.Get("state");
  std::optional<auth::CodeFlow> flow;
  {
    // Taken out before the exchange: a flow serves one attempt, whatever its outcome.
    std::lock_guard<std::mutex> lock(flows_mu_);
    if (auto node = flows_.extract(state)) flow = std::move(node.mapped());
  }
  // Also the answer to a repeated callback, as the first attempt took the flow out of the map.
  if (!flow) {
    return Problem(w, 400, "login_failed", "Unknown sign-in",
                   "This answer belongs to no sign-in in progress; start again.");
  }
  auto tokens = auth::FinishCodeFlow(r.cancel(), *ctx_.options.http, *flow, callback, ctx_.Now());
  if (!tokens) return Problem(w, 400, "login_failed", "Sign-in failed", SafeText(tokens.error()));
  if (!ctx_.options.human) return InternalError(w, base::Error("no token manager for the person"));
  auto saved =
      ctx_.options.human->SaveCodeLogin(r.cancel(), *flow, *tokens, ctx_.options.credential_store);
  if (!saved) return InternalError(w, saved.error());
  // Comes after the session is saved, because registering the machine loads it, and before the
  // answer, so the account document shows the state after Resume has cleared the revocation mark.
  Accounts(ctx_).HumanSignedInNow(r.cancel(), TextOf(*body, "machine_name"));
  WriteJSON(w, 200, StatusDocument(ctx_).AccountOf(r.cancel(), "human"));
}

void Accounts::HumanSignedInNow(const base::Cancel& cancel, std::string_view machine_name) const {
  // The person's sign-in is already saved when this runs, so a machine that cannot be registered
  // is only logged: the person stays signed in, and the registration can be asked for again
  // through its own route. The engine is reloaded in either case.
  Resume(cancel, "human");
  if (auto st = RegisterMachine(cancel, machine_name, false); !st) {
    ctx_.Log("app: machine registration after sign-in: " + SafeText(st.error()));
  }
  SendTimeZone(cancel);
  if (ctx_.options.engine) ctx_.options.engine->Reload();
}

void AccountRoutes::HandleMachineRegister(httpserver::Request& r, httpserver::ResponseWriter& w) {
  if (!ctx_.HumanSignedIn()) return SessionRequired(w);
  auto body = DecodeBody(r, {{"machine_name", Type::kString}, {"new_machine", Type::kBool}});
  if (!body) return BadRequest(w, body.error());
  auto registered = Accounts(ctx_).RegisterMachine(r.cancel(), TextOf(*body, "machine_name"),
                                                   FlagOf(*body, "new_machine"));
  if (!registered) {
    const base::Error& err = registered.error();
    // The order of the tests decides the answer. A refusal by the server keeps its status and its
    // code, for example 403 with machine_limit, and machine_register_failed fills an empty code.
    // Then an unreachable server gives 503, and anything else, such as a local store that fails,
    // gives 500.
    if (const serverapi::ProblemError* refused = serverapi::ProblemOf(err)) {
      return Problem(w, refused->status,
                     refused->code.empty() ? "machine_register_failed" : refused->code,
                     "Machine registration refused", SafeText(err));
    }
    if (serverapi::IsOffline(err)) {
      return Problem(w, 503, "offline", "Offline",
                     "The server is unreachable; try again when the network is back.");
    }
    return Problem(w, 500, "internal_error", "Local error", SafeText(err));
  }
  // The engine is reloaded after the agent's new session is in place and only on success.
  if (ctx_.options.engine) ctx_.options.engine->Reload();
  WriteJSON(w, 200, StatusDocument(ctx_).AccountOf(r.cancel(), "agent"));
}

// Registers this machine with the person's tokens and signs the agent in with the credentials that
// come back. Nothing is stored until the answer is known to hold an access token. From then on the
// agent's session, the machine id, the identity in the replica and the protected folders follow in
// that order. Failing to save the session or the identity fails the call; failing to store the
// machine id or to refresh the folders is only logged.
base::Status Accounts::RegisterMachine(const base::Cancel& cancel, std::string_view machine_name,
                                       bool new_machine) const {
  if (!ctx_.options.human || !ctx_.options.agent)
    return base::Fail("no token managers for the sign-ins");
  auto person = ctx_.options.human->Load();
  if (!person) return base::Fail(person.error());
  std::string name(machine_name);
  // The name comes from the request, then the options, then the host.
  if (name.empty()) name = ctx_.options.machine_name;
  if (name.empty()) name = HostName();
  const std::string os =
      ctx_.options.machine_os.empty() ? version::Get().os : ctx_.options.machine_os;
  // Opened with the person's store_env, so the machine id is looked up and saved under the
  // settings the person's manager uses.
  auto opened = credstore::Open(ctx_.options.credential_store, ctx_.options.home,
                                ctx_.options.human->store_env);
  if (!opened) return base::Fail(opened.error());
  credstore::Store& secrets = *opened->store;
  const std::string account = MachineAccount(person->issuer);

  base::json::Value body = {{"name", name}, {"os", os}};
  // Sending the known id asks the server to reuse that machine. The credential store is asked
  // first; the replica's identity helps out only while the agent is signed in. With new_machine
  // neither is read and the server makes a new one.
  if (!new_machine) {
    std::string known;
    if (auto stored = secrets.Get(account); stored && !stored->empty()) {
      known = *stored;
    } else if (ctx_.options.store && ctx_.AgentSignedIn()) {
      known = ctx_.options.store->Identity(cancel).machine_id;
    }
    if (!known.empty()) body["machine_id"] = known;
  }
  serverapi::Client client;
  client.base = person->server;
  // The request is made as the person: the agent may have no session yet.
  client.tokens = std::make_shared<serverapi::ManagerTokens>(ctx_.options.human);
  client.http = ctx_.options.http;
  client.via = "web";
  base::json::Value answer;
  auto posted = client.JSON(cancel, "POST", "/v1/machines", {}, "", &body, &answer);
  // One retry at most, and only when an id was sent: a 404 to a request without machine_id is
  // returned as it is.
  if (!posted && serverapi::StatusOf(posted.error()) == 404 && body.contains("machine_id")) {
    // The server no longer knows that machine: register a new one.
    body.erase("machine_id");
    posted = client.JSON(cancel, "POST", "/v1/machines", {}, "", &body, &answer);
  }
  if (!posted) return base::Fail(posted.error());
  auto credentials = ReadCredentials(answer);
  if (!credentials) return base::Fail(credentials.error());
  // Tested before anything is written, so an answer without a token leaves the old agent session,
  // stored id and identity as they were.
  if (credentials->token.access_token.empty()) {
    return base::Fail("POST /v1/machines returned no token");
  }

  auth::Session agent;
  // The agent shares the person's server and endpoints; the client id and the tokens are its own.
  agent.server = person->server;
  agent.issuer = person->issuer;
  agent.token_endpoint = person->token_endpoint;
  agent.revocation_endpoint = person->revocation_endpoint;
  agent.client_id =
      credentials->client_id.empty() ? std::string(kAgentClient) : credentials->client_id;
  agent.logged_in_at = ctx_.Now();
  if (auto st = ctx_.options.agent->Replace(cancel, agent, credentials->token,
                                            ctx_.options.credential_store);
      !st) {
    return st;
  }
  // Saved after the session, under the person's issuer, for the next registration to reuse.
  if (auto st = secrets.Set(account, credentials->machine_id); !st) {
    ctx_.Log("app: storing the machine id: " + SafeText(st.error()));
  }
  Resume(cancel, "agent");
  if (ctx_.options.store) {
    // Only the server, machine and agent fields change; those of the person, such as human_id, are
    // left alone.
    auto st = ctx_.options.store->UpdateIdentity(cancel, [&](replica::Identity& id) {
      id.server = person->server;
      id.machine_id = credentials->machine_id;
      id.machine_name = credentials->machine_name;
      id.agent_id = credentials->agent_id;
      id.agent_name = credentials->agent_name;
    });
    if (!st) return st;
  }
  serverapi::Client agent_client;
  agent_client.base = person->server;
  // A second client, because this request goes out with the agent's new tokens and not the
  // person's.
  agent_client.tokens = std::make_shared<serverapi::ManagerTokens>(ctx_.options.agent);
  agent_client.http = ctx_.options.http;
  agent_client.via = "cli";
  if (auto st = accountrules::Refresh(cancel, ctx_.options.home, &agent_client, ctx_.Now()); !st) {
    ctx_.Log("app: protected folders of the account: " + SafeText(st.error()));
  }
  return {};
}

void Accounts::Resume(const base::Cancel& cancel, std::string_view participant) const {
  // Without a store there is neither a pause to lift nor a mark to clear.
  if (!ctx_.options.store) return;
  ctx_.options.store->Resume();
  // The sign-in stands either way; a mark left behind only shows the old revocation in status.
  if (auto st = ctx_.options.store->SetMeta(cancel, "revoked:" + std::string(participant), "");
      !st) {
    ctx_.Log("app: clearing the revocation mark: " + SafeText(st.error()));
  }
}

void AccountRoutes::HandleLogout(httpserver::Request& r, httpserver::ResponseWriter& w) {
  const std::string who = r.PathValue("who");
  // The path says "machine" where the store, the queue and the engine say "agent"; "agent" in the
  // path is therefore a 404.
  if (who != "human" && who != "machine") return NotFound(w, "This participant");
  const std::string participant = who == "human" ? "human" : "agent";
  const std::shared_ptr<const auth::Manager>& manager =
      who == "human" ? ctx_.options.human : ctx_.options.agent;
  auto body = DecodeBody(r, {{"force", Type::kBool}});
  if (!body) return BadRequest(w, body.error());

  int64_t unsent = 0;
  if (ctx_.options.store) {
    if (auto counts = ctx_.options.store->outbox().CountsByPrincipal(r.cancel())) {
      if (auto it = counts->find(participant); it != counts->end()) unsent = it->second.unsent;
    }
  }
  int64_t discarded = 0;
  // With 3 unsent mutations and no force the answer is 409 with unsent: 3, and nothing has been
  // changed up to that point. With force they are discarded before the session is ended.
  if (unsent > 0) {
    if (!FlagOf(*body, "force")) {
      return Problem(w, 409, "queue_not_empty", "Unsent mutations",
                     base::Sprintf("%d mutations of this participant are not sent yet; sign out "
                                   "with force: true to discard them.",
                                   unsent),
                     {{"unsent", unsent}});
    }
    auto dropped = ctx_.options.store->outbox().DiscardAll(r.cancel(), participant);
    if (!dropped) return InternalError(w, dropped.error());
    discarded = *dropped;
  }

  // Without a manager the result keeps its initial values, and the sign-out still goes on to the
  // purge.
  auth::LogoutResult result;
  if (manager) {
    if (auto st = manager->Logout(r.cancel(), result); !st) return InternalError(w, st.error());
  }
  // The participant's sync is stopped before its rows are purged, so it is not left running over
  // data that is going away.
  if (ctx_.options.engine) ctx_.options.engine->Stop(participant);
  if (auto st = Accounts(ctx_).SignedOut(r.cancel(), participant); !st)
    return InternalError(w, st.error());
  WriteJSON(w, 200, {{"signed_out", true}, {"revoked", result.revoked}, {"discarded", discarded}});
}

// Purges the participant's rows of every org and announces a reset, all in a single Update. The
// orgs are read beforehand and a failed purge ends the work with its error, before the reset.
// Without a store there is nothing to purge and the call succeeds.
base::Status Accounts::SignedOut(const base::Cancel& cancel, std::string_view participant) const {
  if (!ctx_.options.store) return {};
  auto orgs = ctx_.options.store->Orgs(cancel);
  if (!orgs) return base::Fail(orgs.error());
  return ctx_.options.store->Update(cancel, [&](replica::Tx& tx) -> base::Status {
    for (const replica::Org& org : *orgs) {
      if (auto st = tx.PurgeOrg(participant, org.id); !st) return st;
    }
    // Subscribers get this as an event of type "reset" with the reason "signed_out", after the
    // purges.
    tx.Reset("", "signed_out");
    return {};
  });
}

// Gives callers outside the routes the same purge and reset as HandleLogout; it neither ends the
// session nor touches the queue.
base::Status API::SignedOut(const base::Cancel& cancel, std::string_view participant) {
  return Accounts(impl_->ctx).SignedOut(cancel, participant);
}

}  // namespace kavro::localapi
