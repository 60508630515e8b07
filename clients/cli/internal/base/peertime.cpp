/*
 * Clamps counts of seconds to the range from zero to a ceiling, and adds durations to clock
 * readings without signed overflow.
 */
#include "base/peertime.h"

#include <algorithm>
#include <cmath>

namespace kavro::base {

std::chrono::seconds PeerSeconds(int64_t seconds, std::chrono::seconds ceiling) {
  if (seconds <= 0) return std::chrono::seconds(0);
  return std::min(std::chrono::seconds(seconds), ceiling);
}

std::chrono::seconds PeerSeconds(double seconds, std::chrono::seconds ceiling) {
  // Compared as doubles first: a value beyond int64's range cannot be converted at all.
  if (!(seconds > 0)) return std::chrono::seconds(0);
  if (seconds >= static_cast<double>(ceiling.count())) return ceiling;
  // Between zero and the ceiling the cast is defined and only truncates: 2.9 becomes 2.
  return PeerSeconds(static_cast<int64_t>(seconds), ceiling);
}

Clock::time_point Later(Clock::time_point from, Clock::duration d) {
  const Clock::duration::rep at = from.time_since_epoch().count();
  Clock::duration::rep sum = 0;
  // A sum can overflow only in the direction of d, so its sign picks the end.
  if (__builtin_add_overflow(at, d.count(), &sum)) {
    return d.count() > 0 ? Clock::time_point::max() : Clock::time_point::min();
  }
  return Clock::time_point(Clock::duration(sum));
}

}  // namespace kavro::base
