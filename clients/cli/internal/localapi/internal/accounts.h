// The person's and the agent's accounts on this machine: what follows every sign-in of the person
// (this machine registered, the agent signed in with what the server gives it, the time zone
// sent), the sign-out of either with the purge of its synced data, and the routes of the browser
// sign-in, the machine registration and the sign-out.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "auth/codeflow.h"
#include "base/error.h"
#include "localapi/internal/context.h"

namespace kavro::localapi {

// Holds nothing between calls: each is a series of steps on the options' managers and replica.
class Accounts {
 public:
  explicit Accounts(const Context& ctx) : ctx_(ctx) {}

  // What follows the person's sign-in: the replica resumed, the machine registered, the time
  // zone sent, the engine reloaded. Failures are only logged.
  void HumanSignedInNow(const base::Cancel& cancel, std::string_view machine_name) const;
  // Registers this machine under the person's session and signs the agent in with the answer.
  base::Status RegisterMachine(const base::Cancel& cancel, std::string_view machine_name,
                               bool new_machine) const;
  // Lifts the replica's wipe fence and forgets the participant's revoke mark.
  void Resume(const base::Cancel& cancel, std::string_view participant) const;
  // Drops the participant's synced data of every organisation in one replica transaction.
  base::Status SignedOut(const base::Cancel& cancel, std::string_view participant) const;
  // Sends the machine's time zone to the person's account unless the account has one;
  // failures are only logged.
  void SendTimeZone(const base::Cancel& cancel) const;

 private:
  const Context& ctx_;
};

class AccountRoutes {
 public:
  explicit AccountRoutes(const Context& ctx) : ctx_(ctx) {}
  void Register(httpserver::Router& router);

  void HandleLoginStart(httpserver::Request& r, httpserver::ResponseWriter& w);
  void HandleLoginFinish(httpserver::Request& r, httpserver::ResponseWriter& w);
  void HandleMachineRegister(httpserver::Request& r, httpserver::ResponseWriter& w);
  void HandleLogout(httpserver::Request& r, httpserver::ResponseWriter& w);

 private:
  const Context& ctx_;
  // Held while flows is read or changed; never across a server call.
  std::mutex flows_mu_;
  std::map<std::string, auth::CodeFlow, std::less<>> flows_;  // browser sign-ins by their state
};

}  // namespace kavro::localapi
