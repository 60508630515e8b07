#include "version/stamp.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "base/fd.h"

namespace kavro::version {
namespace {

constexpr std::string_view kMagic(kStampMagic, sizeof kStampMagic - 1);
// Longer than any real module and release together; what runs longer is not a stamp.
constexpr size_t kMaxBody = 256;
constexpr size_t kChunk = 64 * 1024;

// The stamp in body ("<module>\n<release>"), or nothing when body is not one.
std::optional<Stamp> ParseBody(std::string_view body) {
  size_t nl = body.find('\n');
  if (nl == std::string_view::npos || nl == 0 || nl + 1 == body.size()) return std::nullopt;
  for (size_t i = 0; i < body.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(body[i]);
    if (i != nl && (c < 0x20 || c > 0x7e)) return std::nullopt;
  }
  return Stamp{std::string(body.substr(0, nl)), std::string(body.substr(nl + 1))};
}

}  // namespace

base::Result<Stamp> ReadStamp(std::string_view path) {
  auto fd = base::OpenFd(path, O_RDONLY);
  if (!fd) return base::Fail(fd.error());
  std::string buf;
  size_t from = 0;
  bool eof = false;
  auto read_more = [&]() -> base::Status {
    char chunk[kChunk];
    ssize_t n = base::RetryEintr([&] { return ::read(fd->get(), chunk, sizeof chunk); });
    if (n < 0) return base::Fail(base::Errno("read", path, errno));
    if (n == 0) eof = true;
    buf.append(chunk, static_cast<size_t>(n));
    return {};
  };

  while (true) {
    size_t at = buf.find(kMagic, from);
    if (at == std::string::npos) {
      if (eof) return base::Fail(kNoStamp, std::string(path) + ": no build stamp");
      // Keep what could be the start of a magic cut by the chunk's end.
      size_t keep = std::min(buf.size(), kMagic.size() - 1);
      buf.erase(0, buf.size() - keep);
      from = 0;
      if (auto st = read_more(); !st) return base::Fail(st.error());
      continue;
    }
    size_t body = at + kMagic.size();
    size_t end = buf.find('\0', body);
    if (end == std::string::npos && !eof && buf.size() - body <= kMaxBody) {
      buf.erase(0, at);
      from = 0;
      if (auto st = read_more(); !st) return base::Fail(st.error());
      continue;
    }
    if (end != std::string::npos && end - body <= kMaxBody) {
      if (auto stamp = ParseBody(std::string_view(buf).substr(body, end - body))) return *stamp;
    }
    from = at + 1;
  }
}

}  // namespace kavro::version
