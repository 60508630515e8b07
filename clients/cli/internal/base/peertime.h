// Durations that come from outside the process (a server's Retry-After, a push "bye", a token's
// or a device code's lifetime, a polling interval) bounded before any clock type holds them: a
// peer may send any 64-bit number, and a count of seconds near its limit overflows as soon as it
// is turned into milliseconds or added to a clock's reading.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/cancel.h"

namespace kavro::base {

// The longest wait or interval taken from a peer.
inline constexpr std::chrono::seconds kMaxPeerDuration{3600};
// The longest lifetime of a token taken from a peer: only compared with the clock and shown,
// never waited for, and tokens of a few hours are common.
inline constexpr std::chrono::seconds kMaxPeerLifetime = std::chrono::days(400);

// PeerSeconds is a count of whole seconds sent by a peer as a duration: zero or less gives zero,
// more than `ceiling` gives `ceiling`.
std::chrono::seconds PeerSeconds(int64_t seconds, std::chrono::seconds ceiling = kMaxPeerDuration);
// The same for a number read as a double (a generic JSON value): the fraction is dropped, and NaN
// gives zero.
std::chrono::seconds PeerSeconds(double seconds, std::chrono::seconds ceiling = kMaxPeerDuration);

// Later is `from` plus `d`, held at the clock's first or last instant instead of overflowing.
Clock::time_point Later(Clock::time_point from, Clock::duration d);

}  // namespace kavro::base
