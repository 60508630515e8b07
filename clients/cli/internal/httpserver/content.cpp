#include "httpserver/content.h"

#include <time.h>
#include <unistd.h>

#include <charconv>
#include <chrono>

#include "base/strings.h"

namespace kavro::httpserver {

namespace {

constexpr size_t kPiece = 64 * 1024;

// A decimal number of digits only; none for anything else or a value past 63 bits.
std::optional<int64_t> Digits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

// The range of one comma-separated part; none when it starts past the end. Sets `bad` when the
// part does not read as a range.
std::optional<ByteRange> OnePart(std::string_view part, int64_t size, bool& bad) {
  const size_t dash = part.find('-');
  if (dash == std::string_view::npos) {
    bad = true;
    return std::nullopt;
  }
  const std::string_view first = base::TrimSpace(part.substr(0, dash));
  const std::string_view last = base::TrimSpace(part.substr(dash + 1));
  if (first.empty()) {
    // The last n bytes; asking for none of them is asking for nothing that exists.
    std::optional<int64_t> n = Digits(last);
    if (!n) {
      bad = true;
      return std::nullopt;
    }
    if (*n == 0 || size == 0) return std::nullopt;
    const int64_t length = std::min(*n, size);
    return ByteRange{size - length, length};
  }
  std::optional<int64_t> start = Digits(first);
  std::optional<int64_t> end = last.empty() ? std::optional<int64_t>(size - 1) : Digits(last);
  if (!start || !end || (!last.empty() && *end < *start)) {
    bad = true;
    return std::nullopt;
  }
  if (*start >= size) return std::nullopt;
  return ByteRange{*start, std::min(*end, size - 1) - *start + 1};
}

// The outcome of a precondition.
enum class Cond { kNone, kTrue, kFalse };

int64_t Seconds(base::SysTime t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

// Whether the header's date is at or after the modification time, to the second.
Cond NotModifiedSince(const Request& r, std::string_view header, base::SysTime modified) {
  const std::string value = r.headers().Get(header);
  if (value.empty()) return Cond::kNone;
  std::optional<base::SysTime> since = ParseHTTPDate(value);
  if (!since) return Cond::kNone;
  return Seconds(modified) <= Seconds(*since) ? Cond::kTrue : Cond::kFalse;
}

// If-Range names the version a partial request is for: its date must be the modification time.
bool RangeStillValid(const Request& r, base::SysTime modified) {
  const std::string value = r.headers().Get("If-Range");
  if (value.empty()) return true;
  std::optional<base::SysTime> at = ParseHTTPDate(value);
  return at && Seconds(*at) == Seconds(modified);
}

void Refuse(ResponseWriter& w, int status, std::string_view text) {
  w.headers().Set("Content-Type", "text/plain; charset=utf-8");
  (void)w.Reply(status, std::string(text) + "\n");
}

// Copies length bytes from offset of the file to the answer; a failure breaks the answer off.
void SendBytes(ResponseWriter& w, int fd, int64_t offset, int64_t length) {
  std::string piece(kPiece, '\0');
  while (length > 0) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(length, kPiece));
    const ssize_t n = base::RetryEintr([&] { return ::pread(fd, piece.data(), want, offset); });
    if (n <= 0 || !w.Write(std::string_view(piece.data(), static_cast<size_t>(n)))) {
      // The length promised can no longer be kept: the peer must not take this for the file.
      w.Abort();
      return;
    }
    offset += n;
    length -= n;
  }
}

}  // namespace

RangeRequest ParseRange(std::string_view header, int64_t size) {
  RangeRequest out;
  constexpr std::string_view kUnit = "bytes=";
  if (!header.starts_with(kUnit)) {
    out.unsatisfiable = true;
    return out;
  }
  bool bad = false;
  bool dropped = false;
  for (const std::string& raw : base::Split(header.substr(kUnit.size()), ",")) {
    const std::string_view part = base::TrimSpace(raw);
    if (part.empty()) continue;
    std::optional<ByteRange> range = OnePart(part, size, bad);
    if (bad) break;
    if (range) {
      out.ranges.push_back(*range);
    } else {
      dropped = true;
    }
  }
  if (bad || (dropped && out.ranges.empty())) {
    out.ranges.clear();
    out.unsatisfiable = true;
  }
  return out;
}

std::string FormatHTTPDate(base::SysTime t) {
  const time_t secs = static_cast<time_t>(Seconds(t));
  tm parts{};
  ::gmtime_r(&secs, &parts);
  char text[64];
  const size_t n = ::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
  return std::string(text, n);
}

std::optional<base::SysTime> ParseHTTPDate(std::string_view text) {
  const std::string value(text);
  // IMF-fixdate, RFC 850, asctime: the three forms a recipient must read. The program never
  // changes the C locale, so the names of days and months are the English ones.
  for (const char* layout :
       {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    tm parts{};
    const char* end = ::strptime(value.c_str(), layout, &parts);
    if (end == nullptr || *end != '\0') continue;
    const time_t secs = ::timegm(&parts);
    if (secs == -1) continue;
    // A year a client may send but a SysTime cannot hold is as unreadable as a malformed date.
    if (std::optional<base::SysTime> at = base::FromUnixSeconds(secs)) return at;
  }
  return std::nullopt;
}

void ServeContent(const Request& r, ResponseWriter& w, const base::UniqueFd& file, int64_t size,
                  base::SysTime modified) {
  if (Seconds(modified) > 0) w.headers().Set("Last-Modified", FormatHTTPDate(modified));
  if (NotModifiedSince(r, "If-Unmodified-Since", modified) == Cond::kFalse) {
    Refuse(w, 412, "412 Precondition Failed");
    return;
  }
  if (r.method() == "GET" && NotModifiedSince(r, "If-Modified-Since", modified) == Cond::kTrue) {
    w.headers().Del("Content-Type");
    (void)w.Reply(304, "");
    return;
  }
  w.headers().Set("Accept-Ranges", "bytes");

  int64_t offset = 0;
  int64_t length = size;
  int status = 200;
  const std::string range_header = r.headers().Get("Range");
  if (!range_header.empty() && RangeStillValid(r, modified)) {
    const RangeRequest asked = ParseRange(range_header, size);
    if (asked.unsatisfiable) {
      w.headers().Set("Content-Range", "bytes */" + std::to_string(size));
      Refuse(w, 416, "invalid range: failed to overlap");
      return;
    }
    if (asked.ranges.size() == 1) {
      offset = asked.ranges[0].start;
      length = asked.ranges[0].length;
      status = 206;
      w.headers().Set("Content-Range", "bytes " + std::to_string(offset) + "-" +
                                           std::to_string(offset + length - 1) + "/" +
                                           std::to_string(size));
    }
  }
  w.headers().Set("Content-Length", std::to_string(length));
  if (!w.WriteHeader(status)) return;
  SendBytes(w, file.get(), offset, length);
}

}  // namespace kavro::httpserver
