/*
 * Splits URL text into its parts, writes the parts back as text, and tells whether a host is the
 * local machine. ParseURL hands the text to Parse and puts the quoted text before the reason when
 * that fails. Parse cuts pieces off a shrinking view in a fixed order: fragment, scheme, query,
 * then authority, with the path as what remains. Hostname and Port cut up the stored host on each
 * call and rely on the shape CheckHost has let through.
 */
#include "web/urlparse.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "base/format.h"
#include "base/strings.h"
#include "web/headers.h"

namespace kavro::web {

namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Characters a host may hold besides letters and digits: unreserved, sub-delimiters, ":" and
// the brackets of IPv6 literals; anything else (a blank, "/", "%" outside an escape) is refused.
bool HostChar(unsigned char c) {
  // Bytes from 0x80 up pass as well, so a name written in UTF-8 needs no escapes.
  if (c >= 0x80 || IsAlpha(static_cast<char>(c)) || IsDigit(static_cast<char>(c))) return true;
  return std::string_view("-._~!$&'()*+,;=:[]<>\"").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

base::Status CheckEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // A "%" needs two characters after it: "%2F" passes, while "%2" at the end is refused before
    // s[i + 2] would be read past the view.
    if (i + 2 >= s.size() || base::HexDigitValue(s[i + 1]) < 0 ||
        base::HexDigitValue(s[i + 2]) < 0) {
      return base::Fail("invalid URL escape " + base::Quote(s.substr(i, 3)));
    }
  }
  return {};
}

// The port after ":" may be empty, so "h:" passes. The second argument, colon included, is only
// for the error text.
base::Status CheckPort(std::string_view port, std::string_view after) {
  for (char c : port) {
    if (!IsDigit(c)) return base::Fail("invalid port " + base::Quote(after) + " after host");
  }
  return {};
}

base::Status CheckHost(std::string_view host) {
  // An IPv6 literal holds colons of its own, so a port is looked for only after the "]".
  if (host.starts_with("[")) {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return base::Fail("missing ']' in host");
    const std::string_view after = host.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return base::Fail("invalid port " + base::Quote(after) + " after host");
      if (auto st = CheckPort(after.substr(1), after); !st) return st;
    }
    return {};
  }
  if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (auto st = CheckPort(host.substr(colon + 1), host.substr(colon)); !st) return st;
  }
  for (size_t i = 0; i < host.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(host[i]);
    if (c == '%') {
      // At most three characters are handed over, so an error quotes just the bad escape; the step
      // of 2 and the loop's own ++i then pass over all of it.
      if (auto st = CheckEscapes(host.substr(i, 3)); !st) return st;
      i += 2;
      continue;
    }
    if (!HostChar(c)) {
      return base::Fail("invalid character " + base::Quote(std::string(1, static_cast<char>(c))) +
                        " in host name");
    }
  }
  return {};
}

base::Result<URL> Parse(std::string_view text) {
  URL u;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return base::Fail("net/url: invalid control character in URL");
  }
  std::string_view rest = text;
  // The fragment goes first, since a "?", ":" or "/" inside it must not count as a delimiter
  // below.
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    u.has_fragment = true;
    rest = rest.substr(0, hash);
    if (auto st = CheckEscapes(u.fragment); !st) return base::Fail(st.error());
  }

  // The scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (IsAlpha(c)) continue;
    if (i > 0 && (IsDigit(c) || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':') {
      if (i == 0) return base::Fail("missing protocol scheme");
      u.scheme = base::ToLowerASCII(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    // Any other character before a ":" means there is no scheme. "1a:b" stops at the "1" and is
    // refused further down for its colon.
    break;
  }

  if (rest.ends_with("?") && rest.find('?') == rest.size() - 1) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with("/")) {
    // With a scheme but no "/", the rest is kept whole as opaque: "mailto:x" has neither host nor
    // path. A query has already been cut off by now.
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    const size_t colon = rest.find(':');
    // Without a "/", find gives npos, the largest value, so a colon anywhere is refused; "a/b:c"
    // passes.
    if (colon != std::string_view::npos && colon < rest.find('/')) {
      return base::Fail("first path segment in URL cannot contain colon");
    }
  }

  if (rest.starts_with("//") && (!u.scheme.empty() || !rest.starts_with("///"))) {
    rest.remove_prefix(2);
    const size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // The last "@" divides, so an earlier one stays in the user information.
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
      u.userinfo = std::string(authority.substr(0, at));
      u.has_userinfo = true;
      authority = authority.substr(at + 1);
    }
    if (auto st = CheckHost(authority); !st) return base::Fail(st.error());
    u.host = std::string(authority);
  }
  if (auto st = CheckEscapes(rest); !st) return base::Fail(st.error());
  u.path = std::string(rest);
  return u;
}

}  // namespace

std::string URL::Hostname() const {
  std::string_view h = host;
  if (h.starts_with("[")) {
    const size_t close = h.find(']');
    // For "[::1]:80" the bracket closes at 4, and the 3 characters from 1 on give "::1".
    return std::string(h.substr(1, close == std::string_view::npos ? h.npos : close - 1));
  }
  return std::string(h.substr(0, h.rfind(':')));
}

std::string URL::Port() const {
  std::string_view h = host;
  // The search starts at the "]", which keeps the colons of the address from being taken for the
  // port's.
  const size_t from = h.starts_with("[") ? h.find(']') : 0;
  if (from == std::string_view::npos) return "";
  const size_t colon = h.find(':', from);
  return colon == std::string_view::npos ? "" : std::string(h.substr(colon + 1));
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || has_userinfo) {
      if (!host.empty() || !path.empty() || has_userinfo) out += "//";
      if (has_userinfo) out += userinfo + "@";
      out += host;
    }
    // Keeps a path without a leading "/" from running into the host. Parse never yields such a
    // pair, but the fields are open to callers.
    if (!path.empty() && path[0] != '/' && !host.empty()) out += "/";
    out += path;
  }
  if (force_query || !raw_query.empty()) out += "?" + raw_query;
  if (has_fragment) out += "#" + fragment;
  return out;
}

base::Result<URL> ParseURL(std::string_view text) {
  auto u = Parse(text);
  if (!u) {
    return base::Fail(
        base::WrapAs("parse " + base::Quote(text) + ": " + u.error().message, u.error()));
  }
  return u;
}

// A port is not taken off: "localhost:80" gives false, so pass the host alone.
bool IsLoopbackHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (EqualFold(host, "localhost")) return true;
  // inet_pton reads up to a NUL, which a string_view need not have.
  const std::string h(host);
  in_addr v4;
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6;
  return ::inet_pton(AF_INET6, h.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

}  // namespace kavro::web
