#include "fakeserver/internal/state.h"

namespace kavro::fakeserver {

void State::ServeEndlessBootstrap(Request& req, ResponseWriter& w, const std::string& header,
                                  const std::string& rows) {
  w.headers().Set("Content-Type", "application/x-ndjson");
  if (!w.Write(header)) return;
  if (rows.empty()) {
    // Nothing to repeat: the answer stays open, as a stalled stream would.
    (void)req.cancel().SleepFor(std::chrono::hours(1));
    return;
  }
  // Lines go out in parts of about this size, so that a client sees a steady stream.
  constexpr size_t kPart = 256 * 1024;
  std::string part;
  while (part.size() < kPart) part += rows;
  while (!req.cancel().Done()) {
    if (!w.Write(part)) return;
  }
}

}  // namespace kavro::fakeserver
