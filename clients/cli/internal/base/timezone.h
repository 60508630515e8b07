// Time zones of the system's zone database (/usr/share/zoneinfo), read from their compiled files
// ("TZif") by the program itself, and the machine's own zone. Nothing here loads a library.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kavro::base {

using SysSeconds = std::chrono::sys_seconds;
using LocalSeconds = std::chrono::local_seconds;

// The system's zone database.
inline constexpr std::string_view kZoneInfo = "/usr/share/zoneinfo";

// One zone's offsets from UTC over time: the transitions its file lists, then the rule its file
// ends with for the instants after the last one.
class TimeZone {
 public:
  // Parse reads compiled zone data (version 1 to 4) for the zone called name. Fails with
  // "time zone <name>: ..." when the data is not zone data or is cut short.
  [[nodiscard]] static Result<TimeZone> Parse(std::string name, std::string_view data);

  const std::string& name() const { return name_; }
  // OffsetAt is the zone's offset east of UTC at the instant t.
  std::chrono::seconds OffsetAt(SysSeconds t) const;
  // ToLocal is the wall-clock time of the zone at the instant t.
  LocalSeconds ToLocal(SysSeconds t) const {
    return LocalSeconds(t.time_since_epoch() + OffsetAt(t));
  }

  // A day and time of a year at which daylight saving time starts or ends.
  struct Change {
    enum class Form { kJulian, kDayOfYear, kMonthWeekDay };  // "Jn", "n", "Mm.w.d"
    Form form = Form::kMonthWeekDay;
    int day = 0;                           // Jn: 1 to 365, never counting 29 February; n: 0 to 365
    int month = 0, week = 0, weekday = 0;  // week 5 is the month's last
    int32_t time = 7200;                   // seconds after the local midnight; may pass 24h
  };
  // The rule after the last transition: standard time, and daylight saving time when there is.
  struct Rule {
    int32_t std_offset = 0;
    std::optional<int32_t> dst_offset;
    Change start, end;
  };

 private:
  std::string name_;
  std::vector<int64_t> transitions_;  // seconds since 1970, ascending
  std::vector<int32_t> offsets_;      // offsets_[i] holds from transitions_[i] on
  int32_t initial_offset_ = 0;        // before the first transition
  std::optional<Rule> rule_;
};

// LocateZone finds the zone called name ("Europe/Moscow", "Etc/GMT-3", a link such as
// "US/Eastern") in the zone database. A zone is read once and kept for the process's life. Fails
// with "time zone <name>: ..." when the name is not one of the database (IANAName) or its file
// cannot be read.
[[nodiscard]] Result<const TimeZone*> LocateZone(std::string_view name);

// IANAName: name is a zone of the zone database in the folder zoneinfo (at most 64 bytes,
// relative, without "..", not "Local"; none of its folders one the database leaves out).
bool IANAName(std::string_view name, std::string_view zoneinfo = kZoneInfo);

// Where the machine's time zone is looked for; tests point these elsewhere.
struct ZoneSources {
  std::optional<std::string> tz;  // the TZ variable, when set
  std::string localtime = "/etc/localtime";
  std::string timezone_file = "/etc/timezone";
};
// ZoneFromLink is the zone named by the symbolic link's target, as stored and then resolved:
// the text after the "/" that follows its first "/zoneinfo"; empty when neither gives a zone.
std::string ZoneFromLink(const std::string& link);
// MachineZoneNameFrom is the IANA name of the machine's time zone: from TZ (one leading ":"
// dropped), else the zoneinfo path that the localtime link points to, else the first line of the
// timezone file; the first name that the zone database holds wins. Empty when none does.
std::string MachineZoneNameFrom(const ZoneSources& sources);
// MachineZoneName is MachineZoneNameFrom the process's TZ and the system's files.
std::string MachineZoneName();
// LocalZone is the machine's zone as it is named now (MachineZoneName); nullptr when the
// machine names none that the zone database holds (callers then use UTC).
const TimeZone* LocalZone();

}  // namespace kavro::base
