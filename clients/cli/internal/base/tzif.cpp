// Compiled zone data: a header, the transitions with the local time type each starts, and, from
// version 2 on, the same again with 64-bit times followed by a POSIX TZ rule for later instants.
#include <date/date.h>

#include <algorithm>
#include <cctype>

#include "base/format.h"
#include "base/timezone.h"

namespace kavro::base {

namespace {

constexpr size_t kHeaderSize = 44;
// Offsets beyond a day either way are not local time (zone data stays within 25 hours).
constexpr int64_t kMaxOffset = 26 * 3600;

// Reader takes big-endian numbers and runs of bytes off the front of data; once a read passes
// the end, every later read gives zeros and ok() is false.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}

  bool ok() const { return ok_; }
  std::string_view Take(size_t n) {
    if (n > data_.size()) {
      ok_ = false;
      data_ = {};
      return {};
    }
    std::string_view out = data_.substr(0, n);
    data_.remove_prefix(n);
    return out;
  }
  int64_t Signed(size_t width) {
    const std::string_view bytes = Take(width);
    if (bytes.size() != width) return 0;
    uint64_t v = 0;
    for (unsigned char c : bytes) v = (v << 8) | c;
    if (width == 4) return static_cast<int32_t>(static_cast<uint32_t>(v));
    return static_cast<int64_t>(v);
  }
  std::string_view rest() const { return data_; }

 private:
  std::string_view data_;
  bool ok_ = true;
};

struct Counts {
  int64_t isut = 0, isstd = 0, leap = 0, time = 0, type = 0, chars = 0;
};

// ReadHeader reads the magic, the version and the six counts.
Result<std::pair<char, Counts>> ReadHeader(Reader& in) {
  if (in.Take(4) != "TZif") return Fail("not compiled zone data");
  const std::string_view version = in.Take(1);
  in.Take(15);
  Counts c;
  for (int64_t* n : {&c.isut, &c.isstd, &c.leap, &c.time, &c.type, &c.chars}) {
    *n = in.Signed(4);
    if (*n < 0) return Fail("negative count");
  }
  if (!in.ok()) return Fail("data cut short");
  return std::pair{version.empty() ? '\0' : version[0], c};
}

size_t BlockSize(const Counts& c, size_t time_width) {
  return static_cast<size_t>(c.time * (time_width + 1) + c.type * 6 + c.chars +
                             c.leap * (time_width + 4) + c.isstd + c.isut);
}

// ---- The POSIX TZ rule ----

// RuleReader parses "EST5EDT,M3.2.0,M11.1.0" and the like; any fault leaves ok() false.
class RuleReader {
 public:
  explicit RuleReader(std::string_view text) : text_(text) {}

  bool ok() const { return ok_; }
  bool AtEnd() const { return text_.empty(); }
  bool Next(char c) {
    if (text_.empty() || text_.front() != c) return false;
    text_.remove_prefix(1);
    return true;
  }
  // Abbreviation: three or more letters, or any text between '<' and '>'.
  void Abbreviation() {
    size_t n = 0;
    if (Next('<')) {
      n = text_.find('>');
      if (n == std::string_view::npos) return Fault();
      text_.remove_prefix(n + 1);
      return;
    }
    while (n < text_.size() && std::isalpha(static_cast<unsigned char>(text_[n]))) ++n;
    if (n < 3) return Fault();
    text_.remove_prefix(n);
  }
  int Number(int low, int high) {
    size_t n = 0;
    int v = 0;
    while (n < text_.size() && n < 4 && std::isdigit(static_cast<unsigned char>(text_[n]))) {
      v = v * 10 + (text_[n] - '0');
      ++n;
    }
    if (n == 0 || v < low || v > high) {
      Fault();
      return low;
    }
    text_.remove_prefix(n);
    return v;
  }
  TimeZone::Change Change() {
    TimeZone::Change c;
    if (Next('M')) {
      c.form = TimeZone::Change::Form::kMonthWeekDay;
      c.month = Number(1, 12);
      if (!Next('.')) Fault();
      c.week = Number(1, 5);
      if (!Next('.')) Fault();
      c.weekday = Number(0, 6);
    } else if (Next('J')) {
      c.form = TimeZone::Change::Form::kJulian;
      c.day = Number(1, 365);
    } else {
      c.form = TimeZone::Change::Form::kDayOfYear;
      c.day = Number(0, 365);
    }
    if (Next('/')) c.time = Seconds(167);
    return c;
  }
  // Seconds reads a clock that may carry minutes and seconds and returns it in seconds.
  int32_t Seconds(int max_hours) {
    const bool negative = Next('-');
    if (!negative) Next('+');
    int32_t total = Number(0, max_hours) * 3600;
    if (Next(':')) {
      total += Number(0, 59) * 60;
      if (Next(':')) total += Number(0, 59);
    }
    return negative ? -total : total;
  }
  void Fault() {
    ok_ = false;
    text_ = {};
  }

 private:
  std::string_view text_;
  bool ok_ = true;
};

// ParseRule reads the rule text of a zone file's footer. POSIX offsets count hours west of UTC.
Result<TimeZone::Rule> ParseRule(std::string_view text) {
  RuleReader in(text);
  TimeZone::Rule rule;
  in.Abbreviation();
  rule.std_offset = -in.Seconds(24);
  if (!in.AtEnd()) {
    in.Abbreviation();
    rule.dst_offset = rule.std_offset + 3600;
    if (!in.AtEnd() && !in.Next(',')) {
      rule.dst_offset = -in.Seconds(24);
      if (!in.Next(',')) in.Fault();
    } else if (in.AtEnd()) {
      in.Fault();  // zone files always say when daylight saving time starts and ends
    }
    rule.start = in.Change();
    if (!in.Next(',')) in.Fault();
    rule.end = in.Change();
    if (!in.AtEnd()) in.Fault();
  }
  if (!in.ok()) return Fail("bad rule " + Quote(text));
  return rule;
}

// ChangeAt is the local time at which the change happens in the year.
date::local_seconds ChangeAt(const TimeZone::Change& c, date::year y) {
  using Form = TimeZone::Change::Form;
  date::local_days day;
  switch (c.form) {
    case Form::kJulian:
      day = date::local_days(y / 1 / 1) + date::days(c.day - 1 + (y.is_leap() && c.day >= 60));
      break;
    case Form::kDayOfYear:
      day = date::local_days(y / 1 / 1) + date::days(c.day);
      break;
    case Form::kMonthWeekDay: {
      const date::month m(static_cast<unsigned>(c.month));
      const date::weekday wd(static_cast<unsigned>(c.weekday));
      day = c.week == 5
                ? date::local_days(date::year_month_weekday_last(y, m, date::weekday_last(wd)))
                : date::local_days(date::year_month_weekday(
                      y, m, date::weekday_indexed(wd, static_cast<unsigned>(c.week))));
      break;
    }
  }
  return day + std::chrono::seconds(c.time);
}

std::chrono::seconds RuleOffset(const TimeZone::Rule& rule, SysSeconds t) {
  const std::chrono::seconds std_offset(rule.std_offset);
  if (!rule.dst_offset) return std_offset;
  const std::chrono::seconds dst_offset(*rule.dst_offset);
  const date::year y = date::year_month_day(std::chrono::floor<date::days>(t + std_offset)).year();
  // The start is written in standard time, the end in daylight saving time.
  const SysSeconds start(ChangeAt(rule.start, y).time_since_epoch() - std_offset);
  const SysSeconds end(ChangeAt(rule.end, y).time_since_epoch() - dst_offset);
  const bool dst = start < end ? (start <= t && t < end) : !(end <= t && t < start);
  return dst ? dst_offset : std_offset;
}

// Footer reads the rule between the two line feeds after the 64-bit data; none when empty.
Result<std::optional<TimeZone::Rule>> Footer(std::string_view rest) {
  if (rest.empty()) return std::nullopt;
  if (rest.front() != '\n') return Fail("no rule after the data");
  const size_t end = rest.find('\n', 1);
  if (end == std::string_view::npos) return Fail("rule cut short");
  const std::string_view text = rest.substr(1, end - 1);
  if (text.empty()) return std::nullopt;
  auto rule = ParseRule(text);
  if (!rule) return Fail(rule.error());
  return *rule;
}

}  // namespace

Result<TimeZone> TimeZone::Parse(std::string name, std::string_view data) {
  TimeZone zone;
  zone.name_ = std::move(name);
  auto fail = [&](const std::string& why) {
    return Fail("time zone " + Quote(zone.name_) + ": " + why);
  };
  Reader in(data);
  auto header = ReadHeader(in);
  if (!header) return fail(header.error().message);
  auto [version, counts] = *header;
  size_t time_width = 4;
  if (version >= '2') {
    // The 32-bit data only serves readers of version 1: skip it for the 64-bit copy.
    in.Take(BlockSize(counts, 4));
    header = ReadHeader(in);
    if (!header) return fail(header.error().message);
    counts = header->second;
    time_width = 8;
  }
  if (counts.type < 1 || counts.type > 256) return fail("no local time types");
  if (BlockSize(counts, time_width) > in.rest().size()) return fail("data cut short");

  for (int64_t i = 0; i < counts.time; ++i) zone.transitions_.push_back(in.Signed(time_width));
  const std::string_view type_of = in.Take(static_cast<size_t>(counts.time));
  std::vector<int32_t> type_offsets;
  for (int64_t i = 0; i < counts.type; ++i) {
    const int64_t offset = in.Signed(4);
    in.Take(2);  // daylight saving flag and abbreviation index
    if (offset <= -kMaxOffset || offset >= kMaxOffset) return fail("offset out of range");
    type_offsets.push_back(static_cast<int32_t>(offset));
  }
  in.Take(BlockSize(counts, time_width) -
          static_cast<size_t>(counts.time * (time_width + 1) + counts.type * 6));
  if (!in.ok()) return fail("data cut short");
  if (!std::is_sorted(zone.transitions_.begin(), zone.transitions_.end())) {
    return fail("transitions out of order");
  }
  for (unsigned char type : type_of) {
    if (type >= type_offsets.size()) return fail("transition to an unknown local time type");
    zone.offsets_.push_back(type_offsets[type]);
  }
  zone.initial_offset_ = type_offsets.front();
  if (version >= '2') {
    auto rule = Footer(in.rest());
    if (!rule) return fail(rule.error().message);
    zone.rule_ = *rule;
  }
  return zone;
}

std::chrono::seconds TimeZone::OffsetAt(SysSeconds t) const {
  const int64_t at = t.time_since_epoch().count();
  if (transitions_.empty() || at >= transitions_.back()) {
    if (rule_) return RuleOffset(*rule_, t);
    return std::chrono::seconds(offsets_.empty() ? initial_offset_ : offsets_.back());
  }
  const auto after = std::upper_bound(transitions_.begin(), transitions_.end(), at);
  if (after == transitions_.begin()) return std::chrono::seconds(initial_offset_);
  return std::chrono::seconds(offsets_[static_cast<size_t>(after - transitions_.begin()) - 1]);
}

}  // namespace kavro::base
