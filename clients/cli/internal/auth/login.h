// The command line's device-flow login of the machine's agent (Manager::Login).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "auth/manager.h"

namespace kavro::auth {

struct LoginOptions {
  std::string server;               // as typed; normalised here
  std::string client_id;            // "": "kavro-cli"
  std::vector<std::string> scopes;  // empty: DefaultScopes()
  std::string store;                // the credential store kind for credstore::Open
  // Hooks, called on the caller's thread in this order; each may be null.
  std::function<void(credstore::Store& store, bool fell_back)> on_store;
  std::function<void(const DeviceAuthorization&)> on_code;
  // Opens the verification address in a browser; null: the browser is not opened.
  std::function<base::Status(const std::string& url)> open;
  std::function<void(const base::Error&)> on_open_error;
  SleepFn sleep;  // the wait between polls; null: RealSleep
};

struct LoginResult {
  Session session;                           // as saved
  base::SysTime expires = base::ZeroTime();  // of the access token; zero: no lifetime given
  bool fell_back = false;                    // "" or "auto" fell back to the credentials file
  bool replaced = false;                     // a previous session was found and replaced
};

// The scopes a login asks for by default, in order.
const std::vector<std::string>& DefaultScopes();

}  // namespace kavro::auth
