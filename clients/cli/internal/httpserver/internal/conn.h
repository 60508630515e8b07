// One connection of the server: reads requests, hands them to the handler, writes the answers.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/cancel.h"
#include "base/fd.h"
#include "httpserver/httpserver.h"

namespace kavro::httpserver::internal {

// How the server tells its connections to stop: the flag is set first, then the descriptor made
// readable, so that neither a running nor a waiting read or write goes on.
struct StopSignal {
  int fd = -1;
  const std::atomic<bool>& stopping;
};

// ServeConnection serves fd until the peer leaves, keep-alive ends, a read times out, or the
// server stops (which breaks off every read and write at once). Each request's token is a child
// of root. Closes fd.
void ServeConnection(base::UniqueFd fd, const StopSignal& stop, uint64_t id, const Handler& handler,
                     const Options& options, const base::Cancel& root);

}  // namespace kavro::httpserver::internal
