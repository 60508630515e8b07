// Calendar days shared by the filter language and its evaluation.
#pragma once

#include <date/date.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace kavro::tracker {

// A relative date may reach at most this many days from today (about ten thousand years): no
// date that the tracker stores lies further away, and the sum never leaves the calendar.
inline constexpr int64_t kMaxRelativeDays = 3'652'059;

// ParseDigits reads a non-empty text of ASCII digits; nullopt for anything else or a number
// above INT64_MAX.
std::optional<int64_t> ParseDigits(std::string_view s);

// RelativeDays reads "+N" or "-N" followed by "d" (days) or "w" (weeks) as a signed count of
// days; nullopt for another shape or a count beyond kMaxRelativeDays.
std::optional<int64_t> RelativeDays(std::string_view s);

// CivilDate reads exactly "YYYY-MM-DD" with a real date (30 February fails).
std::optional<date::sys_days> CivilDate(std::string_view s);

}  // namespace kavro::tracker
