/*
 * Turns instants and durations into text and reads RFC 3339 text back into instants. The RFC 3339
 * writers all go through one routine, told how many fraction digits to write and whether to trim
 * them, and both parsers share one date reader. Year 1 does not fit 64-bit nanoseconds, so the
 * smallest value stands for it, and the writers test for it before any arithmetic. Parsing works
 * in whole seconds, which reach every four-digit year, and narrows to nanoseconds only after a
 * range check.
 */
#include "base/timefmt.h"

#include <date/date.h>

#include <charconv>
#include <cstdio>
#include <ctime>
#include <limits>
#include <mutex>

namespace kavro::base {

namespace {

using namespace std::chrono;

// Adds the offset first and then splits the result as if it were UTC, so no zone data is needed.
// fraction_digits must be 0 to 9, as it cuts a nine-digit text; trim matters only when it is above
// 0.
std::string FormatAt(SysTime t, int offset_seconds, int fraction_digits, bool trim) {
  // Must come first: adding a negative offset to the smallest value would overflow. The text ends
  // in "Z" whatever the offset is.
  if (IsZero(t)) {
    return fraction_digits > 0 && !trim ? "0001-01-01T00:00:00.000000Z" : "0001-01-01T00:00:00Z";
  }
  const SysTime local = t + seconds(offset_seconds);
  // floor rather than a truncating cast, so that times before 1970 work: one second before it is
  // day -1 at 23:59:59, not day 0 with a negative time.
  const auto day = floor<date::days>(local);
  const date::year_month_day ymd(day);
  const date::hh_mm_ss<nanoseconds> tod(local - day);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", int(ymd.year()),
                        unsigned(ymd.month()), unsigned(ymd.day()), int(tod.hours().count()),
                        int(tod.minutes().count()), int(tod.seconds().count()));
  std::string out(buf, n);
  if (fraction_digits > 0) {
    char frac[16];
    // The leading zeros carry the value: 5 ms is "005000000", and its first six digits give
    // "005000". Cutting the text truncates and never rounds.
    std::snprintf(frac, sizeof frac, "%09lld", static_cast<long long>(tod.subseconds().count()));
    std::string digits(frac, fraction_digits);
    if (trim) {
      while (!digits.empty() && digits.back() == '0') digits.pop_back();
    }
    // Trimming a whole second leaves no digits, and then the point is left out too.
    if (!digits.empty()) out.append(".").append(digits);
  }
  if (offset_seconds == 0) {
    out.push_back('Z');
  } else {
    // The sign is written apart because dividing a negative offset would give negative parts:
    // -5400 becomes 5400, then 1 and 30, so "-01:30".
    const int abs = offset_seconds < 0 ? -offset_seconds : offset_seconds;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset_seconds < 0 ? '-' : '+', abs / 3600,
                  (abs / 60) % 60);
    out.append(buf);
  }
  return out;
}

// Takes exactly n ASCII digits, with no sign or space, and sets out only on success. Callers ask
// for at most 4 digits, so v cannot overflow.
bool ReadDigits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

Result<date::sys_days> ReadDay(std::string_view text) {
  int y, m, d;
  // The length test has to stay first, as it guards text[4] and text[7]. Whatever follows the
  // tenth character is left to the caller.
  if (text.size() < 10 || !ReadDigits(text, 0, 4, y) || text[4] != '-' ||
      !ReadDigits(text, 5, 2, m) || text[7] != '-' || !ReadDigits(text, 8, 2, d)) {
    return Fail("cannot parse \"" + std::string(text) + "\" as a date");
  }
  const date::year_month_day ymd{date::year(y), date::month(unsigned(m)), date::day(unsigned(d))};
  // ok() knows month lengths and leap years: 2024-02-29 passes, 2023-02-29 does not.
  if (!ymd.ok()) return Fail("day out of range in \"" + std::string(text) + "\"");
  return date::sys_days(ymd);
}

}  // namespace

SysTime ZeroTime() { return SysTime::min(); }

std::optional<SysTime> FromUnixSeconds(int64_t secs) {
  // One second short of the limit on both sides, so that a fraction added later still fits.
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  // The limit is 9223372035 seconds. Checking before the conversion matters, since the
  // multiplication by 10^9 would overflow. Results also stay above SysTime::min(), so none can be
  // taken for the zero time.
  if (secs > kLimit || secs < -kLimit) return std::nullopt;
  return SysTime(seconds(secs));
}
bool IsZero(SysTime t) { return t == SysTime::min(); }

SysTime Now() { return time_point_cast<nanoseconds>(system_clock::now()); }

std::string FormatLocalMinute(SysTime t) {
  if (IsZero(t)) return "0001-01-01 00:00";
  // localtime_r need not read TZ itself; reading it once, before any caller's threads use it,
  // keeps the zone the same for the whole process.
  static std::once_flag zone_read;
  std::call_once(zone_read, [] { ::tzset(); });
  // Rounds down, so half a second before 1970 falls in the minute 23:59 and not in 00:00.
  const time_t secs = static_cast<time_t>(floor<seconds>(t).time_since_epoch().count());
  struct tm local {};
  ::localtime_r(&secs, &local);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &local);
  return std::string(buf, n);
}

std::string FormatRFC3339(SysTime t) { return FormatAt(t, 0, 0, false); }
std::string FormatRFC3339Micro(SysTime t) { return FormatAt(t, 0, 6, false); }
std::string FormatRFC3339Nano(SysTime t) { return FormatAt(t, 0, 9, true); }
std::string FormatRFC3339(const Time& t) { return FormatAt(t.instant, t.offset_seconds, 0, false); }
std::string FormatRFC3339Nano(const Time& t) {
  return FormatAt(t.instant, t.offset_seconds, 9, true);
}

// Reads the first 19 characters by position, then moves pos over the optional fraction and the
// required zone. The text must end exactly there.
Result<Time> ParseRFC3339(std::string_view text) {
  const auto bad = [&] {
    return Fail("cannot parse \"" + std::string(text) + "\" as RFC 3339 time");
  };
  auto day = ReadDay(text);
  if (!day) return tl::unexpected(day.error());
  int hh, mm, ss;
  if (text.size() < 19 || text[10] != 'T' || !ReadDigits(text, 11, 2, hh) || text[13] != ':' ||
      !ReadDigits(text, 14, 2, mm) || text[16] != ':' || !ReadDigits(text, 17, 2, ss)) {
    return bad();
  }
  if (hh > 23 || mm > 59 || ss > 59) return bad();
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    size_t start = ++pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    size_t n = pos - start;
    if (n == 0 || n > 9) return bad();
    // Pads to nine digits while reading: ".25" gives 2, 25, then seven zeros, so 250000000 ns.
    for (size_t i = 0; i < 9; ++i) nanos = nanos * 10 + (i < n ? text[start + i] - '0' : 0);
  }
  int offset = 0;
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh, om;
    // The order guards the reads: the first two digits are bounds-checked by ReadDigits, and the
    // size is tested before text[pos + 3].
    if (!ReadDigits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !ReadDigits(text, pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != text.size()) return bad();
  // Local time minus offset is UTC: 23:59:58+03:00 becomes 20:59:58.
  const auto utc_seconds =
      sys_seconds(*day) + hours(hh) + minutes(mm) + seconds(ss) - seconds(offset);
  // Comes before the range check, which would refuse year 1. As the offset is already taken off,
  // 0001-01-01T03:00:00+03:00 is the zero time too.
  if (utc_seconds == sys_seconds(date::sys_days(date::year(1) / 1 / 1)) && nanos == 0) {
    return Time{ZeroTime(), offset};
  }
  std::optional<SysTime> instant = FromUnixSeconds(utc_seconds.time_since_epoch().count());
  if (!instant) return Fail("time \"" + std::string(text) + "\" is out of range");
  return Time{*instant + nanoseconds(nanos), offset};
}

Result<SysTime> ParseDate(std::string_view text) {
  // ReadDay ignores what follows the date, so longer text has to be refused here.
  if (text.size() != 10) return Fail("cannot parse \"" + std::string(text) + "\" as a date");
  auto day = ReadDay(text);
  if (!day) return tl::unexpected(day.error());
  return SysTime(std::chrono::sys_seconds(*day));
}

std::chrono::nanoseconds RoundDuration(std::chrono::nanoseconds d, std::chrono::nanoseconds m) {
  const int64_t unit = m.count();
  const int64_t v = d.count();
  // The remainder takes the sign of v, so negative values are handled as a mirror image. With a
  // unit of 10000, 1235000 leaves 5000; twice that is not below the unit, so it goes up to
  // 1240000, and -1235000 goes to -1240000.
  int64_t r = v % unit;
  if (v < 0) {
    r = -r;
    return std::chrono::nanoseconds(r + r < unit ? v + r : v - (unit - r));
  }
  return std::chrono::nanoseconds(r + r < unit ? v - r : v + (unit - r));
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  const bool negative = d.count() < 0;
  // The magnitude, as unsigned: the most negative value has no positive counterpart.
  uint64_t u = negative ? 0 - static_cast<uint64_t>(d.count()) : static_cast<uint64_t>(d.count());
  // Takes the lowest digits off v and returns them as a fraction, with the rest as the whole part.
  // Zeros are skipped until the first other digit from the right: 1240000 with 6 digits gives
  // ".24" and 1, while 1050000 keeps its inner zero as ".05".
  auto fraction = [](uint64_t v, int digits) {
    std::string frac;
    bool any = false;
    for (int i = 0; i < digits; ++i) {
      const uint64_t digit = v % 10;
      any = any || digit != 0;
      if (any) frac.insert(frac.begin(), static_cast<char>('0' + digit));
      v /= 10;
    }
    return std::make_pair(any ? "." + frac : std::string(), v);
  };
  std::string out;
  if (u < 1000000000) {
    if (u == 0) return "0s";
    int digits = 0;
    const char* unit = "ns";
    if (u >= 1000000) {
      digits = 6;
      unit = "ms";
    } else if (u >= 1000) {
      digits = 3;
      unit = "µs";
    }
    auto [frac, whole] = fraction(u, digits);
    out = std::to_string(whole) + frac + unit;
  } else {
    auto [frac, secs] = fraction(u, 9);
    // Built from the right, each larger unit put in front: 7200.5 s gives "0.5s", then 120 minutes
    // give "0m" and "2h". Hours are the largest unit and may pass 24.
    out = std::to_string(secs % 60) + frac + "s";
    const uint64_t mins = secs / 60;
    if (mins > 0) {
      out = std::to_string(mins % 60) + "m" + out;
      if (mins / 60 > 0) out = std::to_string(mins / 60) + "h" + out;
    }
  }
  return negative ? "-" + out : out;
}

}  // namespace kavro::base
