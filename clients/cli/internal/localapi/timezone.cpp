// The machine's time zone, sent to the person's account after a sign-in. Zone names are checked
// against the system's zone database (/usr/share/zoneinfo) directly, by the name rules of the
// tracker's zone lookup: the program then loads no time zone library at its start.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>

#include "base/fd.h"
#include "base/path.h"
#include "base/unicode.h"
#include "localapi/internal/api.h"

namespace kavro::localapi {

namespace {

constexpr size_t kMaxZoneName = 64;
constexpr auto kTimeZoneLimit = std::chrono::seconds(10);

// SkippedEntry: the zone database leaves these folders and files out of its zone list.
bool SkippedEntry(std::string_view segment) {
  return segment.empty() || segment.front() == '.' || segment.starts_with("posix") ||
         segment == "right" || segment == "Factory";
}

// ZoneFile: path is a regular file that begins as compiled zone data does ("TZif").
bool ZoneFile(const std::string& path) {
  auto fd = base::OpenFd(path, O_RDONLY);
  if (!fd) return false;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  auto head = base::ReadAtMost(fd->get(), 4, path);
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

}  // namespace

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
  return ZoneFile(base::path::Join(zoneinfo, name));
}

std::string ZoneFromLink(const std::string& link) {
  std::vector<std::string> paths;
  if (auto stored = Target(link)) paths.push_back(*stored);
  if (auto resolved = base::path::EvalSymlinks(link)) paths.push_back(*resolved);
  for (const std::string& path : paths) {
    std::string zone = ZoneInPath(path);
    if (IANAName(zone)) return zone;
  }
  return "";
}

std::string MachineTimeZoneFrom(const ZoneSources& sources) {
  if (sources.tz) {
    std::string_view tz = *sources.tz;
    if (tz.starts_with(':')) tz.remove_prefix(1);
    if (IANAName(tz)) return std::string(tz);
  }
  if (std::string zone = ZoneFromLink(sources.localtime); !zone.empty()) return zone;
  if (auto fd = base::OpenFd(sources.timezone_file, O_RDONLY)) {
    if (auto text = base::ReadAtMost(fd->get(), 4096, sources.timezone_file)) {
      const std::string_view zone = base::TrimWhiteSpace(*text);
      if (IANAName(zone)) return std::string(zone);
    }
  }
  return "";
}

std::string MachineTimeZone() {
  ZoneSources sources;
  if (const char* tz = std::getenv("TZ")) sources.tz = tz;
  return MachineTimeZoneFrom(sources);
}

void API::Impl::SendTimeZone(const base::Cancel& cancel) const {
  const std::string zone = options.time_zone ? options.time_zone() : MachineTimeZone();
  if (zone.empty() || !options.human) return;
  auto session = options.human->Load();
  if (!session) return;
  syncer::Client client;
  client.base = session->server;
  client.tokens = std::make_shared<syncer::ManagerTokens>(options.human);
  client.http = options.http;
  client.via = "web";
  const base::Cancel limited = cancel.WithTimeout(kTimeZoneLimit);
  const base::json::Value body = {{"timezone", zone}, {"if_unset", true}};
  base::json::Value answer;
  auto sent = client.JSON(limited, "PATCH", "/v1/me", {}, "", &body, &answer);
  if (!sent) Log("app: time zone of the account: " + SafeText(sent.error()));
}

}  // namespace kavro::localapi
