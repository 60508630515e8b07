// Finding zones by name in the zone database, and the machine's own zone.
#include "base/timezone.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "base/fd.h"
#include "base/format.h"
#include "base/path.h"
#include "base/unicode.h"

namespace kavro::base {

namespace {

constexpr size_t kMaxZoneName = 64;
// The largest zone files hold a few kilobytes.
constexpr size_t kMaxZoneFile = 1 << 20;

// SkippedEntry: the zone database leaves these folders and files out of its zone list.
bool SkippedEntry(std::string_view segment) {
  return segment.empty() || segment.front() == '.' || segment.starts_with("posix") ||
         segment == "right" || segment == "Factory";
}

// ZoneFile: path is a regular file that begins as compiled zone data does ("TZif").
bool ZoneFile(const std::string& path) {
  auto fd = OpenFd(path, O_RDONLY);
  if (!fd) return false;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  auto head = ReadAtMost(fd->get(), 4, path);
  return head && *head == "TZif";
}

// Target reads what the link at path holds, unresolved; none when it is no link.
std::optional<std::string> Target(const std::string& path) {
  std::string buf(4096, '\0');
  const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
  if (n < 0 || static_cast<size_t>(n) >= buf.size()) return std::nullopt;
  buf.resize(static_cast<size_t>(n));
  return buf;
}

// ZoneInPath is the text after the "/" that follows the first "/zoneinfo" of path.
std::string ZoneInPath(std::string_view path) {
  const size_t at = path.find("/zoneinfo");
  if (at == std::string_view::npos) return "";
  const size_t slash = path.find('/', at + 1);
  if (slash == std::string_view::npos) return "";
  return std::string(path.substr(slash + 1));
}

Result<TimeZone> ReadZone(std::string_view name) {
  if (!IANAName(name)) return Fail("time zone " + Quote(name) + ": not in the zone database");
  const std::string path = path::Join(kZoneInfo, name);
  auto file = OpenRegular(path);
  if (!file) return Fail(Wrap("time zone " + Quote(name), file.error()));
  auto data = ReadAtMost(file->fd.get(), kMaxZoneFile, path);
  if (!data) return Fail(Wrap("time zone " + Quote(name), data.error()));
  return TimeZone::Parse(std::string(name), *data);
}

}  // namespace

Result<const TimeZone*> LocateZone(std::string_view name) {
  // Zones are never dropped, so the pointers handed out stay valid.
  static std::mutex zones_mutex;
  static std::map<std::string, std::unique_ptr<const TimeZone>, std::less<>> zones;
  std::lock_guard lock(zones_mutex);
  if (auto it = zones.find(name); it != zones.end()) return it->second.get();
  auto zone = ReadZone(name);
  if (!zone) return Fail(zone.error());
  auto& kept = zones[std::string(name)];
  kept = std::make_unique<const TimeZone>(std::move(*zone));
  return kept.get();
}

bool IANAName(std::string_view name, std::string_view zoneinfo) {
  if (name.empty() || name.size() > kMaxZoneName || name.front() == '/' ||
      name.find("..") != std::string_view::npos || name == "Local") {
    return false;
  }
  size_t begin = 0;
  while (begin <= name.size()) {
    size_t end = name.find('/', begin);
    if (end == std::string_view::npos) end = name.size();
    if (SkippedEntry(name.substr(begin, end - begin))) return false;
    begin = end + 1;
  }
  return ZoneFile(path::Join(zoneinfo, name));
}

std::string ZoneFromLink(const std::string& link) {
  std::vector<std::string> paths;
  if (auto stored = Target(link)) paths.push_back(*stored);
  if (auto resolved = path::EvalSymlinks(link)) paths.push_back(*resolved);
  for (const std::string& path : paths) {
    std::string zone = ZoneInPath(path);
    if (IANAName(zone)) return zone;
  }
  return "";
}

std::string MachineZoneNameFrom(const ZoneSources& sources) {
  if (sources.tz) {
    std::string_view tz = *sources.tz;
    if (tz.starts_with(':')) tz.remove_prefix(1);
    if (IANAName(tz)) return std::string(tz);
  }
  if (std::string zone = ZoneFromLink(sources.localtime); !zone.empty()) return zone;
  if (auto fd = OpenFd(sources.timezone_file, O_RDONLY)) {
    if (auto text = ReadAtMost(fd->get(), 4096, sources.timezone_file)) {
      const std::string_view zone = TrimWhiteSpace(*text);
      if (IANAName(zone)) return std::string(zone);
    }
  }
  return "";
}

std::string MachineZoneName() {
  ZoneSources sources;
  if (const char* tz = std::getenv("TZ")) sources.tz = tz;
  return MachineZoneNameFrom(sources);
}

const TimeZone* LocalZone() {
  auto zone = LocateZone(MachineZoneName());
  return zone ? *zone : nullptr;
}

}  // namespace kavro::base
