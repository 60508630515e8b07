// Answering a request with the bytes of a file: the modification time as Last-Modified, the
// conditional requests that rest on it, and one byte range.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.h"
#include "base/timefmt.h"
#include "httpserver/httpserver.h"

namespace kavro::httpserver {

// One satisfiable byte range of a representation.
struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;

  bool operator==(const ByteRange&) const = default;
};

// The reading of a Range header against a representation of `size` bytes.
struct RangeRequest {
  // Malformed ("bytes=x-"), or no range overlaps the representation: answered 416.
  bool unsatisfiable = false;
  // The satisfiable ranges in the order asked; empty when the header asks for none.
  std::vector<ByteRange> ranges;
};

// ParseRange reads a Range header value ("bytes=0-9", "bytes=-5", "bytes=5-", several separated
// by commas). Ranges that start past the end are dropped; an end past the end is cut to it.
RangeRequest ParseRange(std::string_view header, int64_t size);

// FormatHTTPDate writes the time as an IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string FormatHTTPDate(base::SysTime t);
// ParseHTTPDate reads an IMF-fixdate, or one of the two obsolete forms (RFC 850 and asctime);
// none for anything else.
std::optional<base::SysTime> ParseHTTPDate(std::string_view text);

// ServeContent answers the request with the `size` bytes of file, which was last modified at
// `modified`. The caller sets Content-Type and any other fixed header first. It sets
// Last-Modified and "Accept-Ranges: bytes"; answers If-Unmodified-Since with 412 and
// If-Modified-Since of a GET with 304 (whole seconds compared; a date that does not parse is
// ignored); honours If-Range by date; and answers one satisfiable range with 206 and
// Content-Range, a range that cannot be satisfied with 416 and "Content-Range: bytes */<size>".
// A request for several ranges gets the whole file with 200, as a server may ignore Range. The
// bytes are read with pread in pieces, so the file's offset is left alone.
void ServeContent(const Request& r, ResponseWriter& w, const base::UniqueFd& file, int64_t size,
                  base::SysTime modified);

}  // namespace kavro::httpserver
