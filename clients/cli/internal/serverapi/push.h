// Push messages: what the server sends on a push connection (WebSocket or event stream) to say
// that an organisation has news, and how such a connection ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace kavro::serverapi {

// The server ended the connection with "bye"; the payload is a ByeError.
inline constexpr base::Kind kBye{"server said bye"};
// The server does not offer this push transport.
inline constexpr base::Kind kNotOffered{"push transport not offered by the server"};

struct PushMsg {
  std::string type;  // "hello", "access", "bye" or another
  int64_t sync_id = 0;
  std::map<std::string, std::string> schema_hashes;
  int64_t ping_seconds = 0;
  std::string reason;  // of a "bye"
  int64_t retry_after_seconds = 0;
  bool rights = false;       // "access": the rights to memory spaces changed
  bool memberships = false;  // "access": the organisation memberships changed
};

struct ByeError {
  std::string reason;
  std::chrono::seconds retry_after{0};  // from retry_after_seconds, 0 to 3600 s
};

// "server said bye: <reason>".
base::Error MakeByeError(ByeError bye);
const ByeError* ByeOf(const base::Error& err);
// "push transport not offered by the server".
base::Error ErrNotOffered();

// ReadPushMsg reads a message leniently; a JSON null is an empty message, anything else that is
// not an object, or a member of the wrong type, fails.
base::Result<PushMsg> ReadPushMsg(const base::json::Value& v);

// Receives every message but "bye", in order, on the thread that runs the transport; the
// transport reads nothing more until it returns, so it should only record and wake.
using PushHandler = std::function<void(const PushMsg&)>;

// The times of the push transports; tests shorten them.
struct PushTimes {
  std::chrono::milliseconds event_stream_idle{75000};  // no line for this long ends it
  std::chrono::milliseconds ping_interval{30000};      // WebSocket pings while reading
  std::chrono::milliseconds ping_timeout{15000};       // and the wait for each pong
};

}  // namespace kavro::serverapi
