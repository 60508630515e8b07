/*
 * Checks the reading of zone data, the search for a zone by name and the choice of the machine's
 * own zone. Tests that go through LocateZone use the system's zone database, and one of them also
 * compares against python3. The parser's own tests instead build small TZif strings in memory and
 * hand them to TimeZone::Parse. In the table-driven tests SCOPED_TRACE names the row that failed.
 * Links and overlong names are set up in temporary folders, while the last test changes the
 * process's TZ and puts it back.
 */
#include "base/timezone.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/process.h"
#include "base/timefmt.h"
#include "testsupport/tempdir.h"

namespace kavro::base {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// A text that does not parse marks the test as failed and yields the epoch instead of stopping,
// because ASSERT_TRUE cannot be used in a function that returns a value.
SysSeconds UTC(std::string_view text) {
  auto t = ParseRFC3339(text);
  EXPECT_TRUE(t) << text;
  return std::chrono::floor<seconds>(t ? t->instant : SysTime{});
}

// Paired rows lie one second apart, on either side of a change: the new offset must hold from the
// very second of the change, not from the one after it.
TEST(TimeZone, OffsetsAcrossChangesOfTheZoneDatabase) {
  struct Case {
    const char* zone;
    const char* at;
    seconds offset;
  };
  // New York's spring change comes at 02:00 standard time, five hours behind UTC, so 07:00:00Z is
  // the first instant at -4 h. Lord Howe moves by only half an hour, which an assumed one-hour
  // step would get wrong. The sign in Etc/GMT-3 counts hours west of UTC, so that zone is three
  // hours east.
  const std::vector<Case> cases = {
      {"America/New_York", "2024-03-10T06:59:59Z", -hours(5)},
      {"America/New_York", "2024-03-10T07:00:00Z", -hours(4)},
      {"America/New_York", "2024-11-03T05:59:59Z", -hours(4)},
      {"America/New_York", "2024-11-03T06:00:00Z", -hours(5)},
      {"America/New_York", "2060-07-01T12:00:00Z", -hours(4)},  // after the listed changes
      {"America/New_York", "2060-12-01T12:00:00Z", -hours(5)},
      {"America/New_York", "1850-01-01T00:00:00Z", -(hours(4) + minutes(56) + seconds(2))},
      {"Europe/Berlin", "2024-03-31T00:59:59Z", hours(1)},
      {"Europe/Berlin", "2024-03-31T01:00:00Z", hours(2)},
      {"Europe/Berlin", "2024-10-27T00:59:59Z", hours(2)},
      {"Europe/Berlin", "2024-10-27T01:00:00Z", hours(1)},
      {"Australia/Sydney", "2024-04-06T15:59:59Z", hours(11)},
      {"Australia/Sydney", "2024-04-06T16:00:00Z", hours(10)},
      {"Australia/Sydney", "2024-10-05T15:59:59Z", hours(10)},
      {"Australia/Sydney", "2024-10-05T16:00:00Z", hours(11)},
      {"Australia/Sydney", "2061-01-01T00:00:00Z", hours(11)},
      {"Australia/Lord_Howe", "2024-10-05T15:29:59Z", hours(10) + minutes(30)},
      {"Australia/Lord_Howe", "2024-10-05T15:30:00Z", hours(11)},
      {"Europe/Moscow", "2011-03-26T22:59:59Z", hours(3)},
      {"Europe/Moscow", "2011-03-26T23:00:00Z", hours(4)},
      {"Europe/Moscow", "2014-10-25T21:59:59Z", hours(4)},
      {"Europe/Moscow", "2014-10-25T22:00:00Z", hours(3)},
      {"America/Sao_Paulo", "2018-12-01T12:00:00Z", -hours(2)},
      {"America/Sao_Paulo", "2024-12-01T12:00:00Z", -hours(3)},
      {"Asia/Kolkata", "2024-06-01T00:00:00Z", hours(5) + minutes(30)},
      {"Etc/GMT-3", "2024-06-01T00:00:00Z", hours(3)},
      {"US/Eastern", "2024-07-01T00:00:00Z", -hours(4)},
      {"UTC", "2024-07-01T00:00:00Z", seconds(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " at " + c.at);
    auto zone = LocateZone(c.zone);
    // A failed ASSERT_TRUE leaves the test here, before the lines below dereference the result.
    ASSERT_TRUE(zone) << zone.error().message;
    EXPECT_EQ((*zone)->name(), c.zone);
    EXPECT_EQ((*zone)->OffsetAt(UTC(c.at)), c.offset);
    // Local and UTC time points belong to different clocks and do not compare, so both sides are
    // reduced to durations since the epoch.
    EXPECT_EQ((*zone)->ToLocal(UTC(c.at)).time_since_epoch(),
              UTC(c.at).time_since_epoch() + c.offset);
  }
}

// python3's zoneinfo reads the same files on its own: every zone must give the same offsets at a
// spread of instants from before the first change to decades after the last one listed.
TEST(TimeZone, AgreesWithPythonsZoneinfo) {
  const std::vector<std::string> zones = {
      "America/New_York", "Europe/London",     "Australia/Lord_Howe", "Pacific/Chatham",
      "America/Santiago", "Africa/Casablanca", "Asia/Tehran",         "America/St_Johns",
      "Europe/Dublin",    "Pacific/Apia",      "America/Sao_Paulo",   "Antarctica/Troll"};
  const int64_t first = UTC("1850-01-01T00:00:00Z").time_since_epoch().count();
  // One step is 2336407 s; 3400 of them span about 251 years, from 1850 to 2101.
  const int64_t step = 27 * 86400 + 3607;  // wanders through the days of the month and the hours
  const int64_t count = 3400;              // up to the 2100s
  // With -c, sys.argv[0] is the option itself, so the three numbers are arguments 1 to 3 and the
  // zone names start at 4. The reply is one JSON object from zone name to a list of offsets in
  // whole seconds, where entry i belongs to the instant first + i * step.
  const char* script = R"(import datetime, json, sys, zoneinfo
first, step, count = (int(a) for a in sys.argv[1:4])
epoch = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)
out = {}
for name in sys.argv[4:]:
    zone = zoneinfo.ZoneInfo(name)
    out[name] = [int((epoch + datetime.timedelta(seconds=first + i * step)).astimezone(zone)
                     .utcoffset().total_seconds()) for i in range(count)]
print(json.dumps(out))
)";
  Command cmd{.argv = {"/usr/bin/python3", "-c", script, std::to_string(first),
                       std::to_string(step), std::to_string(count)},
              .env = CurrentEnvironment()};
  // The names must follow the three numbers, as the script takes everything from its fourth
  // argument on as a zone.
  cmd.argv.insert(cmd.argv.end(), zones.begin(), zones.end());
  auto ran = RunCommand(cmd, {.timeout = std::chrono::minutes(2)});
  ASSERT_TRUE(ran) << ran.error().message;
  ASSERT_FALSE(ran->Failure()) << ran->err;
  auto want = json::Parse(ran->out);
  ASSERT_TRUE(want) << want.error().message;
  for (const std::string& name : zones) {
    auto zone = LocateZone(name);
    ASSERT_TRUE(zone) << zone.error().message;
    const json::Value& offsets = (*want)[name];
    // Checked before the loop, which indexes the list up to count - 1.
    ASSERT_EQ(offsets.size(), static_cast<size_t>(count));
    int mismatches = 0;
    // Stops a zone after five mismatches, so that one wrong rule does not print thousands of
    // lines; the next zone is still compared.
    for (int64_t i = 0; i < count && mismatches < 5; ++i) {
      const SysSeconds t{seconds(first + i * step)};
      const int64_t got = (*zone)->OffsetAt(t).count();
      if (got == offsets[static_cast<size_t>(i)].get<int64_t>()) continue;
      ++mismatches;
      ADD_FAILURE() << name << " at " << FormatRFC3339(t) << ": " << got << " s, python3 says "
                    << offsets[static_cast<size_t>(i)];
    }
  }
}

// Covers a zone that does not exist, names that are refused for their form, a folder and a path
// that leaves the database.
TEST(TimeZone, UnknownAndUnreadableNamesFail) {
  for (const char* name : {"Mars/Olympus_Mons", "", "Local", "../../etc/passwd", "Europe",
                           "right/UTC", "/usr/share/zoneinfo/UTC"}) {
    SCOPED_TRACE(name);
    auto zone = LocateZone(name);
    ASSERT_FALSE(zone);
    // The name has to appear in quotes, which keeps even the empty name visible in the message.
    EXPECT_NE(zone.error().message.find("time zone \"" + std::string(name) + "\""),
              std::string::npos)
        << zone.error().message;
  }
}

// Zone data with no transitions and the given rule after it, as zic writes for such a zone.
std::string ZoneData(std::string_view rule) {
  // Big-endian, as Reader::Signed expects: 4 becomes the bytes 0, 0, 0, 4. Each cast to char keeps
  // the low eight bits.
  auto be32 = [](uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  };
  // One local time type (offset 0, "UTC") and nothing else, in both the 32- and 64-bit blocks.
  std::string block = "TZif2" + std::string(15, '\0');
  // The counts in the order ReadHeader takes them: no isut, isstd, leap or transition entries, one
  // local time type and four abbreviation bytes. They bring the header to 5 + 15 + 24 = 44 bytes.
  for (uint32_t n : {0u, 0u, 0u, 0u, 1u, 4u}) block += be32(n);
  // The type takes six bytes: a four-byte offset, the daylight flag and the abbreviation index.
  // The explicit length 4 keeps the closing NUL, which a plain C string would lose, leaving the
  // data one byte shorter than its counts say.
  block += be32(0) + std::string{'\0', '\0'} + std::string("UTC\0", 4);
  // The same 54-byte block can serve as both copies only because it lists no transitions, whose
  // times would be 4 bytes wide in one and 8 in the other. An empty rule leaves two line feeds in
  // a row, which Footer reads as no rule.
  return block + block + "\n" + std::string(rule) + "\n";
}

// The data lists no transitions, so OffsetAt sends every instant to the rule, whatever its year.
TEST(TimeZone, ReadsEachFormOfTheRuleAfterTheData) {
  struct Case {
    const char* rule;
    const char* at;
    seconds offset;
  };
  // M3.2.0 in 2031 is Sunday 9 March; with the default time of 02:00 and standard time at -5 h,
  // daylight saving time starts at 07:00Z. The end is read in daylight saving time, so 02:00 on 2
  // November is 06:00Z. Where the start falls later in the year than the end, as in the southern
  // rows, daylight saving time is whatever lies outside the span from end to start. In the
  // all-year rule, J365/25 ends at 05:00Z on 1 January, exactly where the next year's start takes
  // over.
  const std::vector<Case> cases = {
      {"EST5EDT,M3.2.0,M11.1.0", "2031-03-09T06:59:59Z", -hours(5)},
      {"EST5EDT,M3.2.0,M11.1.0", "2031-03-09T07:00:00Z", -hours(4)},
      {"EST5EDT,M3.2.0,M11.1.0", "2031-11-02T05:59:59Z", -hours(4)},
      {"EST5EDT,M3.2.0,M11.1.0", "2031-11-02T06:00:00Z", -hours(5)},
      // Southern hemisphere, half hours, names in angle brackets.
      {"<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", "2024-10-05T15:29:59Z", hours(10) + minutes(30)},
      {"<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", "2024-10-05T15:30:00Z", hours(11)},
      {"<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", "2025-01-01T00:00:00Z", hours(11)},
      {"<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", "2025-04-05T14:59:59Z", hours(11)},
      {"<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", "2025-04-05T15:00:00Z", hours(10) + minutes(30)},
      // The last Sunday (week 5), and a default daylight offset of one hour.
      {"AAA0BBB,M3.5.0/0,M10.5.0/0", "2024-03-30T23:59:59Z", seconds(0)},
      {"AAA0BBB,M3.5.0/0,M10.5.0/0", "2024-03-31T00:00:00Z", hours(1)},
      {"AAA0BBB,M3.5.0/0,M10.5.0/0", "2024-10-26T22:59:59Z", hours(1)},
      {"AAA0BBB,M3.5.0/0,M10.5.0/0", "2024-10-26T23:00:00Z", seconds(0)},
      // Jn never counts 29 February; n does.
      {"AAA0BBB,J60/0,J300/0", "2024-02-29T23:59:59Z", seconds(0)},
      {"AAA0BBB,J60/0,J300/0", "2024-03-01T00:00:00Z", hours(1)},
      {"AAA0BBB,59/0,300/0", "2024-02-28T23:59:59Z", seconds(0)},
      {"AAA0BBB,59/0,300/0", "2024-02-29T00:00:00Z", hours(1)},
      // Daylight saving time all year, through the turn of the year.
      {"EST5EDT,0/0,J365/25", "2024-01-01T05:00:00Z", -hours(4)},
      {"EST5EDT,0/0,J365/25", "2024-12-31T23:00:00Z", -hours(4)},
      {"<-03>3", "2040-01-01T00:00:00Z", -hours(3)},
      {"<+0545>-5:45", "2040-01-01T00:00:00Z", hours(5) + minutes(45)},
      {"", "2040-01-01T00:00:00Z", seconds(0)},  // no rule: the last local time type
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.rule) + " at " + c.at);
    auto zone = TimeZone::Parse("Test/Zone", ZoneData(c.rule));
    ASSERT_TRUE(zone) << zone.error().message;
    EXPECT_EQ(zone->OffsetAt(UTC(c.at)), c.offset);
  }
}

TEST(TimeZone, RefusesWhatIsNotZoneData) {
  // 108 bytes of data come before the rule. Cutting at 30 ends inside the first 44-byte header,
  // and cutting at 100 leaves 2 of the 10 data bytes after the second header.
  const std::string good = ZoneData("EST5EDT,M3.2.0,M11.1.0");
  struct Case {
    const char* name;
    std::string data;
  };
  const std::vector<Case> cases = {
      {"empty", ""},
      {"other magic", "TZip" + good.substr(4)},
      {"header cut short", good.substr(0, 30)},
      {"data cut short", good.substr(0, 100)},
      {"rule without an end line", good.substr(0, good.size() - 1)},
      {"daylight time without its dates", ZoneData("EST5EDT")},
      {"month 13", ZoneData("EST5EDT,M13.2.0,M11.1.0")},
      {"short name", ZoneData("E5")},
      {"unclosed bracket", ZoneData("<+03-3")},
      {"trailing text", ZoneData("EST5EDT,M3.2.0,M11.1.0,x")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto zone = TimeZone::Parse("Test/Zone", c.data);
    ASSERT_FALSE(zone);
    // rfind with position 0 can match only at the start, so this asks whether the message begins
    // with the prefix. The reason that follows it is not compared.
    EXPECT_EQ(zone.error().message.rfind("time zone \"Test/Zone\": ", 0), 0u)
        << zone.error().message;
  }
}

TEST(IANAName, AcceptsTheZonesOfTheDatabaseOnly) {
  struct Case {
    std::string name;
    bool accepted;
  };
  // The names with "..", "." or an empty part would still lead the file system to Paris, so they
  // must be refused for their spelling.
  const std::vector<Case> cases = {
      {"Europe/Paris", true},
      {"America/Argentina/Buenos_Aires", true},
      {"UTC", true},
      {"Etc/GMT+5", true},
      {"US/Eastern", true},  // a link to another zone
      {"", false},
      {"Local", false},
      {"/usr/share/zoneinfo/Europe/Paris", false},
      {"Europe/../Europe/Paris", false},
      {"Europe", false},  // a folder
      {"Nowhere/City", false},
      {"posix/Europe/Paris", false},
      {"right/UTC", false},
      {"Europe//Paris", false},
      {"Europe/./Paris", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IANAName(c.name), c.accepted);
    // LocateZone has to accept and refuse exactly the same names.
    EXPECT_EQ(LocateZone(c.name).has_value(), c.accepted);
  }
}

TEST(IANAName, RefusesNamesOver64BytesEvenWhenTheZoneExists) {
  testsupport::TempDir zoneinfo;
  // "Region/" is 7 bytes, so 57 more reach the limit of 64 and 58 pass it by one.
  const std::string at_limit = "Region/" + std::string(57, 'x');
  const std::string over = "Region/" + std::string(58, 'x');
  ASSERT_EQ(over.size(), 65u);
  // The text starts with the TZif magic but is too short to parse: being accepted as a name does
  // not need complete zone data.
  zoneinfo.Write(at_limit, "TZif2 zone data");
  zoneinfo.Write(over, "TZif2 zone data");
  zoneinfo.Write("Region/Text", "not zone data");
  EXPECT_TRUE(IANAName(at_limit, zoneinfo.path()));
  EXPECT_FALSE(IANAName(over, zoneinfo.path()));
  EXPECT_FALSE(IANAName("Region/Text", zoneinfo.path()));
}

TEST(MachineZoneName, TakesTheFirstAcceptedSourceInOrder) {
  testsupport::TempDir tmp;
  // The target need not exist, since symlink stores the text as given. The check is an EXPECT
  // because the lambda returns a value.
  auto link = [&](const std::string& name, const std::string& target) {
    const std::string path = tmp.Join(name);
    EXPECT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
    return path;
  };
  const std::string tokyo = link("tokyo", "/usr/share/zoneinfo/Asia/Tokyo");
  const std::string relative = link("relative", "../usr/share/zoneinfo/Asia/Tokyo");
  // The zone is what follows the next "/" after "/zoneinfo", so the ".default" ending of the
  // folder is skipped.
  const std::string defaulted = link("defaulted", "/usr/share/zoneinfo.default/Europe/Berlin");
  // An existing file in a folder that is not called zoneinfo gives no name, although its path ends
  // like a zone's.
  const std::string outside = link("outside", tmp.Write("zones/Asia/Tokyo", "TZif"));
  const std::string unknown = link("unknown", "/usr/share/zoneinfo/Nowhere/City");
  // The blank line and the spaces around the name must not hide it.
  const std::string oslo = tmp.Write("timezone", "\n  Europe/Oslo \n");
  const std::string junk = tmp.Write("junk", "Nowhere/City\n");
  const std::string missing = tmp.Join("missing");

  struct Case {
    const char* name;
    std::optional<std::string> tz;
    std::string localtime;
    std::string timezone_file;
    std::string want;
  };
  // Each row that expects Asia/Tokyo or Europe/Oslo while naming an earlier source shows that
  // source being passed over, not ending the search.
  const std::vector<Case> cases = {
      {"TZ with a colon", ":Europe/Paris", tokyo, oslo, "Europe/Paris"},
      {"TZ as a path", "/usr/share/zoneinfo/Europe/Paris", tokyo, oslo, "Asia/Tokyo"},
      {"TZ unknown", "Mars/Olympus", tokyo, oslo, "Asia/Tokyo"},
      {"TZ empty", "", tokyo, oslo, "Asia/Tokyo"},
      {"relative link", std::nullopt, relative, oslo, "Asia/Tokyo"},
      {"zoneinfo.default", std::nullopt, defaulted, oslo, "Europe/Berlin"},
      {"link outside zoneinfo", std::nullopt, outside, oslo, "Europe/Oslo"},
      {"link to an unknown zone", std::nullopt, unknown, oslo, "Europe/Oslo"},
      {"no link", std::nullopt, missing, oslo, "Europe/Oslo"},
      {"nothing known", std::nullopt, missing, junk, ""},
      {"nothing at all", std::nullopt, missing, missing, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MachineZoneNameFrom({c.tz, c.localtime, c.timezone_file}), c.want);
  }
}

// The process's TZ names its zone, read again at each call.
TEST(LocalZone, FollowsTZ) {
  const char* saved = std::getenv("TZ");
  // Copied into a string at once, because the setenv calls below may invalidate the pointer that
  // getenv returned.
  const std::optional<std::string> before =
      saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("TZ", ":Asia/Tokyo", 1);
  // Still usable after TZ changes, as a located zone is kept for the life of the process.
  const TimeZone* tokyo = LocalZone();
  ::setenv("TZ", "Mars/Olympus", 1);
  // Taken under the same TZ as the LocalZone call after it, so that the two can be compared once
  // TZ is restored.
  const std::string fallback = MachineZoneName();
  const TimeZone* other = LocalZone();
  // Restored before the first ASSERT, which could leave the test early and pass the changed TZ on
  // to later tests.
  if (before) {
    ::setenv("TZ", before->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ASSERT_NE(tokyo, nullptr);
  EXPECT_EQ(tokyo->name(), "Asia/Tokyo");
  EXPECT_EQ(tokyo->OffsetAt(UTC("2024-01-01T00:00:00Z")), hours(9));
  // An unknown TZ falls through to the system's files, or to none (UTC).
  EXPECT_EQ(other ? other->name() : std::string(), fallback);
}

}  // namespace
}  // namespace kavro::base
