/*
 * Answers for the local API's handlers who is signed in, which server is known and which client
 * can reach it. State lives in options, whose engine, human and agent members may each be null, so
 * the methods test them before use. Sessions are loaded again on each call instead of being kept
 * here.
 */
#include "localapi/internal/context.h"

#include "home/home.h"

namespace kavro::localapi {

base::SysTime Context::Now() const { return options.now ? options.now() : base::Now(); }

std::string Context::UserHome() const {
  if (!options.user_home.empty()) return options.user_home;
  auto os = home::SystemUserHome();
  return os ? *os : std::string();
}

void Context::Log(std::string_view line) const {
  if (options.log) options.log(line);
}

// A stored session alone is not enough: its tokens must load as well.
bool Context::HumanSignedIn() const {
  if (!options.human) return false;
  auto session = options.human->Load();
  return session && options.human->LoadTokens(*session).has_value();
}

std::optional<serverapi::Client> Context::EngineClient(std::string_view participant) const {
  if (options.engine) {
    // The engine's client is preferred; without one, a client is built from the stored session.
    if (auto client = options.engine->APIClient(participant)) return client;
  }
  const bool human = participant == "human";
  // Any participant other than "human" gets the agent's manager.
  const std::shared_ptr<const auth::Manager>& manager = human ? options.human : options.agent;
  if (!manager) return std::nullopt;
  auto session = manager->Load();
  if (!session) return std::nullopt;
  serverapi::Client client;
  client.base = session->server;
  client.tokens = std::make_shared<serverapi::ManagerTokens>(manager);
  client.http = options.http;
  client.via = human ? "web" : "cli";
  return client;
}

bool Context::AgentSignedIn() const {
  if (!options.agent) return false;
  auto session = options.agent->Load();
  return session && options.agent->LoadTokens(*session).has_value();
}

std::string Context::KnownServer() const {
  // The human's server wins over the agent's when both have one.
  for (const auto* manager : {&options.human, &options.agent}) {
    if (!*manager) continue;
    auto session = (*manager)->Load();
    if (session && !session->server.empty()) return session->server;
  }
  return "";
}

void Context::KickHuman() const {
  if (options.engine) options.engine->Kick("human");
}

}  // namespace kavro::localapi
