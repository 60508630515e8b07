// What every route group of the app API is given: the options the API was made with, and the
// reads of them that several groups share. Set before serving and read-only after, so it needs no
// lock; a group keeps its own state beside its own mutex, and no group takes another's, so there
// is no lock order to keep.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/timefmt.h"
#include "httpserver/router.h"
#include "localapi/localapi.h"
#include "serverapi/client.h"

namespace kavro::localapi {

struct Context {
  Options options;

  base::SysTime Now() const;
  // The user's home folder for "~": the option's, else the operating system's, else "".
  std::string UserHome() const;
  void Log(std::string_view line) const;

  // Whether the person's (the agent's) session and its tokens load.
  bool HumanSignedIn() const;
  bool AgentSignedIn() const;
  // The server of the person's stored session, else of the agent's; empty when neither loads.
  std::string KnownServer() const;
  // The participant's server client: the engine's, else one made from the participant's
  // session; none when the participant is not signed in.
  std::optional<serverapi::Client> EngineClient(std::string_view participant) const;
  // The person's send loop is woken, when there is an engine.
  void KickHuman() const;
};

// Route registers a handler of a route group on the router; the group outlives the router.
template <typename Group>
void Route(httpserver::Router& router, std::string_view pattern, Group* group,
           void (Group::*handler)(httpserver::Request&, httpserver::ResponseWriter&)) {
  router.Handle(pattern, [group, handler](httpserver::Request& r, httpserver::ResponseWriter& w) {
    (group->*handler)(r, w);
  });
}

}  // namespace kavro::localapi
