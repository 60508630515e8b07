// The person's browser sign-in, what follows every sign-in of the person (this machine
// registered and the agent signed in with the credentials the server gives it), and the
// sign-out of either participant with the purge of its synced data.
#include <unistd.h>

#include "accountrules/accountrules.h"
#include "base/format.h"
#include "base/jsonread.h"
#include "credstore/credstore.h"
#include "localapi/internal/api.h"
#include "replica/outbox.h"
#include "replica/store.h"
#include "replica/tx.h"
#include "version/version.h"
#include "web/urlparse.h"

namespace kavro::localapi {

namespace {

using Type = Field::Type;

constexpr std::string_view kAppClient = "kavro-app";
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
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

// The error's text without a URL that may carry the authorization code: a parse error quotes
// the text it failed on, its cause does not.
base::Error CallbackError(const base::Error& err) {
  return base::Error(err.cause ? "callback_url: " + err.cause->message : err.message);
}

}  // namespace

std::string API::Impl::KnownServer() const {
  for (const auto* manager : {&options.human, &options.agent}) {
    if (!*manager) continue;
    auto session = (*manager)->Load();
    if (session && !session->server.empty()) return session->server;
  }
  return "";
}

bool API::Impl::AgentSignedIn() const {
  if (!options.agent) return false;
  auto session = options.agent->Load();
  return session && options.agent->LoadTokens(*session).has_value();
}

void API::Impl::HandleLoginStart(httpserver::Request& r, httpserver::ResponseWriter& w) {
  auto body = DecodeBody(r, {{"server", Type::kString}});
  if (!body) return BadRequest(w, body.error());
  std::string server = TextOf(*body, "server");
  if (server.empty()) server = KnownServer();
  if (server.empty()) {
    return BadRequest(w, base::Error("pass `server`: the daemon knows no Kavro server yet"));
  }
  auto flow =
      auth::StartCodeFlow(r.cancel(), *options.http, server, kAppClient, {}, nullptr, Now());
  if (!flow) {
    return Problem(w, 502, "login_failed", "Cannot start the sign-in", SafeText(flow.error()));
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    std::erase_if(flows, [this](const auto& entry) { return entry.second.expires < Now(); });
    flows[flow->state] = *flow;
  }
  WriteJSON(w, 200,
            {{"authorize_url", flow->authorize_url},
             {"redirect_uri", flow->redirect_uri},
             {"state", flow->state},
             {"expires_at", base::FormatRFC3339(flow->expires)}});
}

void API::Impl::HandleLoginFinish(httpserver::Request& r, httpserver::ResponseWriter& w) {
  auto body = DecodeBody(r, {{"callback_url", Type::kString}, {"machine_name", Type::kString}});
  if (!body) return BadRequest(w, body.error());
  const std::string callback = TextOf(*body, "callback_url");
  auto url = web::ParseURL(callback);
  if (!url) return BadRequest(w, CallbackError(url.error()));
  const std::string state = web::ParseQuery(url->raw_query).values.Get("state");
  std::optional<auth::CodeFlow> flow;
  {
    // Taken out before the exchange: a flow serves one attempt, whatever its outcome.
    std::lock_guard<std::mutex> lock(mu);
    if (auto node = flows.extract(state)) flow = std::move(node.mapped());
  }
  if (!flow) {
    return Problem(w, 400, "login_failed", "Unknown sign-in",
                   "This answer belongs to no sign-in in progress; start again.");
  }
  auto tokens = auth::FinishCodeFlow(r.cancel(), *options.http, *flow, callback, Now());
  if (!tokens) return Problem(w, 400, "login_failed", "Sign-in failed", SafeText(tokens.error()));
  if (!options.human) return InternalError(w, base::Error("no token manager for the person"));
  auto saved = options.human->SaveCodeLogin(r.cancel(), *flow, *tokens, options.credential_store);
  if (!saved) return InternalError(w, saved.error());
  HumanSignedInNow(r.cancel(), TextOf(*body, "machine_name"));
  WriteJSON(w, 200, AccountOf(r.cancel(), "human"));
}

void API::Impl::HumanSignedInNow(const base::Cancel& cancel, std::string_view machine_name) {
  Resume(cancel, "human");
  if (auto st = RegisterMachine(cancel, machine_name, false); !st) {
    Log("app: machine registration after sign-in: " + SafeText(st.error()));
  }
  SendTimeZone(cancel);
  if (options.engine) options.engine->Reload();
}

void API::Impl::HandleMachineRegister(httpserver::Request& r, httpserver::ResponseWriter& w) {
  if (!HumanSignedIn()) return SessionRequired(w);
  auto body = DecodeBody(r, {{"machine_name", Type::kString}, {"new_machine", Type::kBool}});
  if (!body) return BadRequest(w, body.error());
  auto registered =
      RegisterMachine(r.cancel(), TextOf(*body, "machine_name"), FlagOf(*body, "new_machine"));
  if (!registered) {
    const base::Error& err = registered.error();
    if (const syncer::ProblemError* refused = syncer::ProblemOf(err)) {
      return Problem(w, refused->status,
                     refused->code.empty() ? "machine_register_failed" : refused->code,
                     "Machine registration refused", SafeText(err));
    }
    if (syncer::IsOffline(err)) {
      return Problem(w, 503, "offline", "Offline",
                     "The server is unreachable; try again when the network is back.");
    }
    return Problem(w, 500, "internal_error", "Local error", SafeText(err));
  }
  if (options.engine) options.engine->Reload();
  WriteJSON(w, 200, AccountOf(r.cancel(), "agent"));
}

base::Status API::Impl::RegisterMachine(const base::Cancel& cancel, std::string_view machine_name,
                                        bool new_machine) {
  if (!options.human || !options.agent) return base::Fail("no token managers for the sign-ins");
  auto person = options.human->Load();
  if (!person) return base::Fail(person.error());
  std::string name(machine_name);
  if (name.empty()) name = options.machine_name;
  if (name.empty()) name = HostName();
  const std::string os = options.machine_os.empty() ? version::Get().os : options.machine_os;
  auto opened = credstore::Open(options.credential_store, options.home, options.human->store_env);
  if (!opened) return base::Fail(opened.error());
  credstore::Store& secrets = *opened->store;
  const std::string account = MachineAccount(person->issuer);

  base::json::Value body = {{"name", name}, {"os", os}};
  if (!new_machine) {
    std::string known;
    if (auto stored = secrets.Get(account); stored && !stored->empty()) {
      known = *stored;
    } else if (options.store && AgentSignedIn()) {
      known = options.store->Identity(cancel).machine_id;
    }
    if (!known.empty()) body["machine_id"] = known;
  }
  syncer::Client client;
  client.base = person->server;
  client.tokens = std::make_shared<syncer::ManagerTokens>(options.human);
  client.http = options.http;
  client.via = "web";
  base::json::Value answer;
  auto posted = client.JSON(cancel, "POST", "/v1/machines", {}, "", &body, &answer);
  if (!posted && syncer::StatusOf(posted.error()) == 404 && body.contains("machine_id")) {
    // The server no longer knows that machine: register a new one.
    body.erase("machine_id");
    posted = client.JSON(cancel, "POST", "/v1/machines", {}, "", &body, &answer);
  }
  if (!posted) return base::Fail(posted.error());
  auto credentials = ReadCredentials(answer);
  if (!credentials) return base::Fail(credentials.error());
  if (credentials->token.access_token.empty()) {
    return base::Fail("POST /v1/machines returned no token");
  }

  auth::Session agent;
  agent.server = person->server;
  agent.issuer = person->issuer;
  agent.token_endpoint = person->token_endpoint;
  agent.revocation_endpoint = person->revocation_endpoint;
  agent.client_id =
      credentials->client_id.empty() ? std::string(kAgentClient) : credentials->client_id;
  agent.logged_in_at = Now();
  if (auto st = options.agent->Replace(cancel, agent, credentials->token, options.credential_store);
      !st) {
    return st;
  }
  if (auto st = secrets.Set(account, credentials->machine_id); !st) {
    Log("app: storing the machine id: " + SafeText(st.error()));
  }
  Resume(cancel, "agent");
  if (options.store) {
    auto st = options.store->UpdateIdentity(cancel, [&](replica::Identity& id) {
      id.server = person->server;
      id.machine_id = credentials->machine_id;
      id.machine_name = credentials->machine_name;
      id.agent_id = credentials->agent_id;
      id.agent_name = credentials->agent_name;
    });
    if (!st) return st;
  }
  syncer::Client agent_client;
  agent_client.base = person->server;
  agent_client.tokens = std::make_shared<syncer::ManagerTokens>(options.agent);
  agent_client.http = options.http;
  agent_client.via = "cli";
  if (auto st = accountrules::Refresh(cancel, options.home, &agent_client, Now()); !st) {
    Log("app: protected folders of the account: " + SafeText(st.error()));
  }
  return {};
}

void API::Impl::Resume(const base::Cancel& cancel, std::string_view participant) const {
  if (!options.store) return;
  options.store->Resume();
  (void)options.store->SetMeta(cancel, "revoked:" + std::string(participant), "");
}

void API::Impl::HandleLogout(httpserver::Request& r, httpserver::ResponseWriter& w) {
  const std::string who = r.PathValue("who");
  if (who != "human" && who != "machine") return NotFound(w, "This participant");
  const std::string participant = who == "human" ? "human" : "agent";
  const std::shared_ptr<const auth::Manager>& manager =
      who == "human" ? options.human : options.agent;
  auto body = DecodeBody(r, {{"force", Type::kBool}});
  if (!body) return BadRequest(w, body.error());

  int64_t unsent = 0;
  if (options.store) {
    if (auto counts = options.store->outbox().CountsByPrincipal(r.cancel())) {
      if (auto it = counts->find(participant); it != counts->end()) unsent = it->second.unsent;
    }
  }
  int64_t discarded = 0;
  if (unsent > 0) {
    if (!FlagOf(*body, "force")) {
      return Problem(w, 409, "queue_not_empty", "Unsent mutations",
                     base::Sprintf("%d mutations of this participant are not sent yet; sign out "
                                   "with force: true to discard them.",
                                   unsent),
                     {{"unsent", unsent}});
    }
    auto dropped = options.store->outbox().DiscardAll(r.cancel(), participant);
    if (!dropped) return InternalError(w, dropped.error());
    discarded = *dropped;
  }

  auth::LogoutResult result;
  if (manager) {
    if (auto st = manager->Logout(r.cancel(), result); !st) return InternalError(w, st.error());
  }
  if (options.engine) options.engine->Stop(participant);
  if (auto st = SignedOut(r.cancel(), participant); !st) return InternalError(w, st.error());
  WriteJSON(w, 200, {{"signed_out", true}, {"revoked", result.revoked}, {"discarded", discarded}});
}

base::Status API::Impl::SignedOut(const base::Cancel& cancel, std::string_view participant) const {
  if (!options.store) return {};
  auto orgs = options.store->Orgs(cancel);
  if (!orgs) return base::Fail(orgs.error());
  return options.store->Update(cancel, [&](replica::Tx& tx) -> base::Status {
    for (const replica::Org& org : *orgs) {
      if (auto st = tx.PurgeOrg(participant, org.id); !st) return st;
    }
    tx.Reset("", "signed_out");
    return {};
  });
}

base::Status API::SignedOut(const base::Cancel& cancel, std::string_view participant) {
  return impl_->SignedOut(cancel, participant);
}

}  // namespace kavro::localapi
