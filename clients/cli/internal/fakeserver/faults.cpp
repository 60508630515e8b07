// Faults of a hostile or slow server: waits no client should take as they come, events that never
// end, answers that crawl.
#include <nlohmann/json.hpp>

#include "fakeserver/internal/state.h"

namespace kavro::fakeserver {

void State::Trickle(Request& req, ResponseWriter& w, const Answer& answer) {
  w.headers().Set("Content-Length", std::to_string(answer.body.size()));
  if (!w.WriteHeader(answer.status)) return;
  const size_t piece = answer.body.size() / kTricklePieces + 1;
  for (size_t at = 0; at < answer.body.size(); at += piece) {
    if (!req.cancel().SleepFor(answer.trickle) ||
        !w.Write(std::string_view(answer.body).substr(at, piece))) {
      w.Abort();
      return;
    }
  }
}

void Push::Bye(std::string_view reason, int64_t retry_after_seconds) {
  const std::string message = Marshal(base::json::Value{
      {"type", "bye"}, {"reason", reason}, {"retry_after_seconds", retry_after_seconds}});
  WebSocket(message);
  Events("event: bye\ndata: " + message + "\n\n");
}

void Push::FloodEvents(size_t bytes) {
  const std::string line = "data: " + std::string(512 << 10, 'x') + "\n";
  for (size_t sent = 0; sent < bytes; sent += line.size()) Events(line);
}

}  // namespace kavro::fakeserver
