// Waiting in a test for what another thread or process brings about.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace kavro::testsupport {

// Looks at `done` every `every` until it holds or `within` has passed; whether it held.
inline bool Eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds within = std::chrono::seconds(60),
                       std::chrono::milliseconds every = std::chrono::milliseconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace kavro::testsupport
