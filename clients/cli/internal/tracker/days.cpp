/*
 * Turns the text of dates into day counts or calendar days, giving nullopt for text that does not
 * fit; both readers take their numbers through ParseDigits, so a sign or a blank inside a number
 * field is refused.
 */
#include "tracker/days.h"

#include <limits>

namespace kavro::tracker {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<int64_t> ParseDigits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int64_t n = 0;
  for (char c : s) {
    if (!IsDigit(c)) return std::nullopt;
    int digit = c - '0';
    // Tested before multiplying, since signed overflow is undefined: at n = 922337203685477580 a
    // digit 7 still fits and 8 does not.
    if (n > (std::numeric_limits<int64_t>::max() - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

std::optional<int64_t> RelativeDays(std::string_view s) {
  if (s.size() < 3 || (s.front() != '+' && s.front() != '-')) return std::nullopt;
  char unit = s.back();
  if (unit != 'd' && unit != 'w') return std::nullopt;
  auto count = ParseDigits(s.substr(1, s.size() - 2));
  if (!count) return std::nullopt;
  int64_t per = unit == 'w' ? 7 : 1;
  // Dividing the limit keeps the product from overflowing: at most 521722 weeks pass, which is
  // 3652054 days.
  if (*count > kMaxRelativeDays / per) return std::nullopt;
  int64_t days = *count * per;
  return s.front() == '-' ? -days : days;
}

std::optional<date::sys_days> CivilDate(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  auto y = ParseDigits(s.substr(0, 4));
  auto m = ParseDigits(s.substr(5, 2));
  auto d = ParseDigits(s.substr(8, 2));
  if (!y || !m || !d) return std::nullopt;
  date::year_month_day ymd{date::year(static_cast<int>(*y)), date::month(static_cast<unsigned>(*m)),
                           date::day(static_cast<unsigned>(*d))};
  if (!ymd.ok()) return std::nullopt;
  return date::sys_days(ymd);
}

}  // namespace kavro::tracker
