// Times as RFC 3339 text. A Time is an instant plus the UTC offset it was written with.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kavro::base {

using SysTime = std::chrono::sys_time<std::chrono::nanoseconds>;

struct Time {
  SysTime instant{};
  int offset_seconds = 0;  // east of UTC

  bool operator==(const Time&) const = default;
};

// The zero time, written 0001-01-01T00:00:00Z. Nanoseconds since 1970 in 64 bits reach only the
// years 1678 to 2261, so the zero time is the sentinel SysTime::min(); ParseRFC3339 gives it for
// the zero text and refuses other instants outside that range.
SysTime ZeroTime();
bool IsZero(SysTime t);

SysTime Now();

// The instant `seconds` after 1970 began, or none when it lies outside the years 1678 to 2261
// that a SysTime can hold.
std::optional<SysTime> FromUnixSeconds(int64_t seconds);

// "2006-01-02T15:04:05Z" in UTC, whole seconds (the fraction is truncated).
std::string FormatRFC3339(SysTime t);
// "2006-01-02T15:04:05.000000Z" in UTC: always six fraction digits.
std::string FormatRFC3339Micro(SysTime t);
// "2006-01-02T15:04:05.999999999Z" in UTC: trailing zeros and a bare point dropped.
std::string FormatRFC3339Nano(SysTime t);
// The same three layouts at the time's own offset ("Z" when it is 0, else "+hh:mm").
std::string FormatRFC3339(const Time& t);
std::string FormatRFC3339Nano(const Time& t);

// "2006-01-02 15:04" in the process's local time zone (TZ, read once), for people; the zero time
// gives "0001-01-01 00:00".
std::string FormatLocalMinute(SysTime t);

// Parses date "T" time, an optional fraction of 1 to 9 digits, then "Z" or "+hh:mm"/"-hh:mm".
// Impossible dates (30 February) fail.
Result<Time> ParseRFC3339(std::string_view text);

// Parses "2006-01-02" as midnight UTC of that date.
Result<SysTime> ParseDate(std::string_view text);

// RoundDuration rounds d to a multiple of m (m > 0), halfway values away from zero.
std::chrono::nanoseconds RoundDuration(std::chrono::nanoseconds d, std::chrono::nanoseconds m);

// FormatDuration writes a duration for people with its unit: under a second the largest fitting
// unit of ns, µs and ms with the fraction's digits that are not trailing zeros ("850µs",
// "1.24ms"); from a second on hours, minutes and seconds ("1.5s", "1m30s", "2h0m0.5s"); "0s" for
// zero. (The daemon's uptime is a whole-second text of its own, daemon::FormatUptime.)
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace kavro::base
