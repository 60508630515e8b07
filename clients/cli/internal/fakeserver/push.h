// What the fake server pushes to its clients: events on the event streams and messages on the
// WebSockets, and what it saw of those connections.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace kavro::fakeserver {

// The server's shared state (internal/state.h).
struct State;

// The event stream's path.
inline constexpr std::string_view kEventsPath = "/v1/sync/events";
// The WebSocket's path.
inline constexpr std::string_view kWebSocketPath = "/v1/sync/ws";

class Push {
 public:
  explicit Push(State& state) : state_(&state) {}
  Push(const Push&) = delete;
  Push& operator=(const Push&) = delete;

  // Events writes raw to every open event stream (GET /v1/sync/events), exactly as given.
  void Events(std::string_view raw);
  // WaitForEventStreams waits until at least n event streams are open; false after timeout.
  bool WaitForEventStreams(size_t n, std::chrono::milliseconds timeout) const;
  // FloodEvents writes `bytes` of "data:" lines of 512 KiB each to every open event stream, and
  // never the blank line that would end the event.
  void FloodEvents(size_t bytes);

  // WebSocket sends a message (text, or binary) to every open WebSocket (GET /v1/sync/ws).
  void WebSocket(std::string_view message, bool binary = false);
  // WaitForWebSockets waits until at least n WebSockets were opened since the start (each is
  // ready for WebSocket then); false after timeout.
  bool WaitForWebSockets(size_t n, std::chrono::milliseconds timeout) const;
  // WaitForWebSocketCloses waits until clients closed at least n WebSockets with a close frame,
  // and gives the codes of those received, in order (fewer after timeout).
  std::vector<int> WaitForWebSocketCloses(size_t n, std::chrono::milliseconds timeout) const;
  // With reading off, WebSockets opened from now on read nothing from their clients, so that
  // pings go unanswered (on by default).
  void SetWebSocketReading(bool on);
  // The pings received on all WebSockets so far.
  int WebSocketPings() const;

  // Bye sends {"type":"bye","reason":reason,"retry_after_seconds":wait} to every open WebSocket
  // and, as an event named "bye", to every open event stream; the wait goes out as given, however
  // large or negative.
  void Bye(std::string_view reason, int64_t retry_after_seconds);
  // AnnounceSync sends {"type":"sync","org_id":org,"sync_id":<current>} to every open WebSocket
  // and, as an event named "sync", to every open event stream.
  void AnnounceSync(std::string_view org);

 private:
  State* state_;
};

}  // namespace kavro::fakeserver
