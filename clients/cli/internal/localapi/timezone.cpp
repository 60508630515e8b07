// The machine's time zone, sent to the person's account after a sign-in.
#include "base/timezone.h"

#include "localapi/internal/api.h"

namespace kavro::localapi {

namespace {

constexpr auto kTimeZoneLimit = std::chrono::seconds(10);

}  // namespace

void API::Impl::SendTimeZone(const base::Cancel& cancel) const {
  const std::string zone = options.time_zone ? options.time_zone() : base::MachineZoneName();
  if (zone.empty() || !options.human) return;
  auto session = options.human->Load();
  if (!session) return;
  serverapi::Client client;
  client.base = session->server;
  client.tokens = std::make_shared<serverapi::ManagerTokens>(options.human);
  client.http = options.http;
  client.via = "web";
  const base::Cancel limited = cancel.WithTimeout(kTimeZoneLimit);
  const base::json::Value body = {{"timezone", zone}, {"if_unset", true}};
  base::json::Value answer;
  auto sent = client.JSON(limited, "PATCH", "/v1/me", {}, "", &body, &answer);
  if (!sent) Log("app: time zone of the account: " + SafeText(sent.error()));
}

}  // namespace kavro::localapi
