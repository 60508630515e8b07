// Who this machine is signed in as, kept in the replica under the meta key "identity".
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kavro::replica {

struct Identity {
  std::string server;
  std::string machine_id;
  std::string machine_name;
  std::string agent_id;
  std::string agent_name;
  std::string account_id;
  std::string agent_scopes;  // the agent's scopes as one JSON text
  // The agent's sign-in whose copy the replica holds (auth::SignInMark), recorded once its
  // account and organisations are in; until it matches the sign-in of the session file the tools
  // neither read nor write. Empty in a copy made before copies recorded it.
  std::string agent_signin;
  std::string human_id;
  std::string human_name;
  std::string human_login;
  // The person's own sign-in: its server and the account the server named for it. The person may
  // be signed in to another account than the agent, whose copy the replica holds.
  std::string human_server;
  std::string human_account_id;
  std::string personal_org_id;
  std::string login;
  std::string name;
  std::vector<std::string> features;
  std::string time_zone;

  bool operator==(const Identity&) const = default;

  // HasFeature is true when `features` holds the name exactly.
  bool HasFeature(std::string_view feature) const;
  // Person is the person reference of the machine's own account: {"account_id", "login", "name"}
  // from the agent's account, else the person's sign-in, else the zero id and "me".
  nlohmann::ordered_json Person() const;
  // Account names the signed-in account the participant writes as: the server of its sign-in
  // (the person's human_server, else, in a copy made before it was recorded, server) and the id
  // its sign-in reported (the agent's account_id, the person's human_id), joined by a blank. Empty
  // when either is unknown. Each queued write records it, so that it is sent under that account
  // only.
  std::string Account(std::string_view principal) const;
  // AccountOfSignIn names the account the participant's sign-in is to, the same for both
  // participants on one account: the server of its sign-in and the account id, joined by a blank.
  // Empty when either is unknown.
  std::string AccountOfSignIn(std::string_view principal) const;
  // OneAccount is whether the person is signed in to the account of the agent, whose copy and
  // organisation list the replica holds: true unless both accounts are known (server and
  // account id) and differ. Only while it holds does one participant's membership of an
  // organisation speak for the other's.
  bool OneAccount() const;
  // CopyOf is whether the copy is the one the agent's sign-in `signin` (auth::SignInMark) may
  // read and write: recorded for it, or for no sign-in (a copy made before copies recorded it);
  // with nobody signed in (`signin` empty) the copy is taken as it is.
  bool CopyOf(std::string_view signin) const;
};

// IdentityJSON writes the identity as compact JSON, members in field order, empty ones left out.
std::string IdentityJSON(const Identity& id);

// ParseIdentity reads an identity leniently (member names in any letter case, unknown members
// and members of the wrong type skipped); text that is not a JSON object gives the zero identity.
Identity ParseIdentity(std::string_view text);

}  // namespace kavro::replica
