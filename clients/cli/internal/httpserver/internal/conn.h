// One connection of the server: reads requests, hands them to the handler, writes the answers.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "base/cancel.h"
#include "base/fd.h"
#include "base/peercred.h"
#include "base/thread.h"
#include "httpserver/httpserver.h"

namespace kavro::httpserver::internal {

// How the server tells its connections to stop or to drain. Each flag is set first, then its
// descriptor made readable. A stop breaks off every read and write at once; a drain closes an idle
// connection at once and a busy one after its answer.
struct StopSignal {
  int fd = -1;
  const std::atomic<bool>& stopping;
  int drain_fd = -1;
  const std::atomic<bool>& draining;
};

// HangupWatch ends the token of a request whose peer hung up while its handler runs. One thread
// waits on every watched connection at once; it ends when stop_fd becomes readable. The thread is
// made by `start` with options (its name and where an escaped exception goes).
class HangupWatch {
 public:
  static base::Result<std::unique_ptr<HangupWatch>> Start(int stop_fd, base::ThreadOptions options,
                                                          const base::ThreadStarter& start);
  ~HangupWatch();
  HangupWatch(const HangupWatch&) = delete;
  HangupWatch& operator=(const HangupWatch&) = delete;

  // Add watches fd until Remove; a peer already gone ends cancel at once.
  uint64_t Add(int fd, base::Cancel cancel);
  void Remove(int fd, uint64_t id);

 private:
  HangupWatch() = default;
  void Loop();

  base::UniqueFd epoll_;
  base::Thread thread_;
  std::mutex watched_mu_;  // guards watched_ and next_id_
  std::map<uint64_t, base::Cancel> watched_;
  uint64_t next_id_ = 1;  // 0 marks the stop descriptor
};

// An accepted connection.
struct Connection {
  base::UniqueFd fd;
  uint64_t id = 0;
  base::Clock::time_point accepted;
  std::optional<base::PeerCred> peer;  // unix sockets only
};

// RefusalText is the whole of an answer that closes its connection.
std::string RefusalText(const Refusal& refusal);

// ServeConnection serves the connection until the peer leaves, keep-alive ends, a header read
// times out, the server drains, or the server stops (which breaks off every read and write at
// once). Each request's token is a child of root, watched by hangups while its handler runs.
// Closes the connection.
void ServeConnection(Connection conn, const StopSignal& stop, const Handler& handler,
                     const Options& options, const base::Cancel& root, HangupWatch& hangups);

}  // namespace kavro::httpserver::internal
