// The machine's time zone, sent to the person's account after a sign-in.
#include "base/timezone.h"

#include "localapi/internal/accounts.h"
#include "localapi/internal/api.h"

namespace kavro::localapi {

namespace {

// Upper bound on the request below, so a server that never answers cannot hold up the caller
// beyond it.
constexpr auto kTimeZoneLimit = std::chrono::seconds(10);

}  // namespace

// Best effort, with no result to check: without a zone, a person's manager or a stored session it
// returns before any request is made.
void Accounts::SendTimeZone(const base::Cancel& cancel) const {
  const std::string zone =
      ctx_.options.time_zone ? ctx_.options.time_zone() : base::MachineZoneName();
  if (zone.empty() || !ctx_.options.human) return;
  auto session = ctx_.options.human->Load();
  if (!session) return;
  serverapi::Client client;
  client.base = session->server;
  client.tokens = std::make_shared<serverapi::ManagerTokens>(ctx_.options.human);
  client.http = ctx_.options.http;
  client.via = "web";
  // Derived from the caller's token, so cancelling the caller also ends the request before the ten
  // seconds are over.
  const base::Cancel limited = cancel.WithTimeout(kTimeZoneLimit);
  const base::json::Value body = {{"timezone", zone}, {"if_unset", true}};
  base::json::Value answer;
  auto sent = client.JSON(limited, "PATCH", "/v1/me", {}, "", &body, &answer);
  if (!sent) ctx_.Log("app: time zone of the account: " + SafeText(sent.error()));
}

}  // namespace kavro::localapi
