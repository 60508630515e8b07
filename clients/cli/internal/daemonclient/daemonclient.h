// The client side of the daemon's socket kavrod.sock: one request, one answer, one connection.
// Every process that is not the daemon reaches it through Call and Status, and needs nothing of
// the daemon's own parts to do so.
#pragma once

#include <chrono>
#include <string>

#include "base/env.h"
#include "base/error.h"
#include "base/json.h"
#include "daemonclient/protocol.h"

namespace kavro::daemonclient {

// Errors of Call, by how far the exchange got. kNotSent: the request was not wholly written
// (no daemon, a refused connection, the time-out before or while writing), so the daemon cannot
// have acted on it. kNoAnswer: it was written but no answer was read, so the daemon may have
// acted on it. kRefusedOp: the daemon answered "ok" false; the error's payload is the Response.
inline constexpr base::Kind kNotSent{"daemon: request not sent"};
inline constexpr base::Kind kNoAnswer{"daemon: no answer"};
inline constexpr base::Kind kRefusedOp{"daemon: operation failed"};

// IsBusy tells an error of Call that shows a daemon that runs but does not take the request now:
// its Busy answer (too many connections, or no room for a large line), or no answer within the
// time-out to a request that reached it.
bool IsBusy(const base::Error& err);

// The longest answer Call reads.
inline constexpr size_t kMaxAnswer = 4 * 1024 * 1024;

// Call sends one request to the daemon at socket_path and reads its answer, all within timeout
// (a zero or negative one fails at once). An "ok" false answer fails with "daemon: <error>".
base::Result<Response> Call(const std::string& socket_path, const Request& request,
                            std::chrono::milliseconds timeout);

// Status asks the daemon of the home folder that getenv names for "ping". The socket path is
// returned also on failure; it is empty when the home folder is unknown.
struct StatusAnswer {
  std::string socket_path;
  base::Result<Response> response;
};
StatusAnswer Status(const base::Getenv& getenv, std::chrono::milliseconds timeout);

// AppError is why the desktop app cannot connect, as the sync document of a "sync_status" answer
// says while the daemon cannot start its app API (the hint of its "app_error"); "" otherwise.
std::string AppError(const base::json::Value& sync);

}  // namespace kavro::daemonclient
