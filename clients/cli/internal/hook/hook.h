// The agent hook: AI clients call `kavro hook ...` around their sessions and must never wait on
// it or see anything from it, so the answer is to swallow the input and succeed.
#pragma once

#include <chrono>
#include <cstddef>
#include <iosfwd>

namespace kavro::hook {

// How much input the drain takes and how long it waits for it.
struct DrainLimits {
  size_t max_bytes = 1 << 20;
  std::chrono::milliseconds wait{250};
};

// Run drains the hook's input with the default limits. Nothing is printed and nothing fails.
// `in` may be null; `in_fd` is the descriptor behind `in` (or -1 when there is none).
void Run(std::istream* in, int in_fd);

// Drain reads and discards at most limits.max_bytes of input and returns when the input ends, the
// limit is reached or limits.wait has passed, whichever comes first. A terminal or other character
// device is not read at all. A pipe or file descriptor is read on the calling thread through a
// non-blocking description of its own, and nothing is left behind. Other descriptors (sockets)
// are read through a duplicate owned by a reading thread, so the caller may close `in_fd` at
// once; a reading still blocked at the wait is left behind, as the process is about to exit.
// Without a descriptor `in` is read on the calling thread, a chunk at a time until the wait has
// passed, and never after Drain returns.
void Drain(std::istream* in, int in_fd, DrainLimits limits = {});

}  // namespace kavro::hook
