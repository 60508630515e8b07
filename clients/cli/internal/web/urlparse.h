// Parsing and writing absolute and relative URLs: scheme, user, host with port, path, query and
// fragment. The path, query and fragment are kept as written (still escaped).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kavro::web {

struct URL {
  std::string scheme;    // lower case; empty for a relative reference
  std::string opaque;    // what follows "scheme:" when no "/" follows it ("mailto:x")
  std::string userinfo;  // what stands before "@" in the authority
  bool has_userinfo = false;
  std::string host;  // host and port as written: "example.org:8080", "[::1]:80"
  std::string path;  // escaped, as written
  std::string raw_query;
  bool force_query = false;  // a "?" with nothing after it
  std::string fragment;      // escaped, as written
  bool has_fragment = false;

  // Hostname is the host without its port and without the brackets of an IPv6 literal.
  std::string Hostname() const;
  // Port is the port after the host, or "".
  std::string Port() const;
  // String writes the URL back: scheme, "//" and the authority, path, "?" query, "#" fragment.
  std::string String() const;
};

// IsLoopbackHost is true for "localhost" (any letter case), 127.0.0.0/8 and ::1, with or
// without the brackets of an IPv6 literal; names are not looked up.
bool IsLoopbackHost(std::string_view host);

// ParseURL reads a URL. It fails, with `parse "<text>": <reason>`, on control characters, a
// scheme-less text whose first segment holds ":", a bad host or port, and invalid "%" escapes.
base::Result<URL> ParseURL(std::string_view text);

}  // namespace kavro::web
