/*
 * Checks a web address and hands it to an opener program. Open passes the text through
 * NormalizeWebURL first and gives the launcher only the rewritten form, so a refused address
 * starts no process. SystemLauncher, used when the caller supplies no launcher, returns once the
 * program has been started.
 */
#include "browser/browser.h"

#include <algorithm>
#include <optional>

#include "base/format.h"
#include "base/process.h"
#include "base/strings.h"

namespace kavro::browser {

namespace {

// The address written out again with its scheme in lower case, or nullopt when it is not a
// well-formed absolute http(s) URL with a host.
std::optional<std::string> NormalizeWebURL(std::string_view address) {
  // Control characters are refused anywhere in the address, the path included. Taking each char as
  // unsigned keeps UTF-8 bytes from 0x80 up from comparing as negative and being refused too.
  if (std::any_of(address.begin(), address.end(),
                  [](unsigned char c) { return c < 0x20 || c == 0x7f; })) {
    return std::nullopt;
  }
  size_t colon = address.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string scheme = base::ToLowerASCII(address.substr(0, colon));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view rest = address.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return std::nullopt;
  // The search starts at index 2, past the slashes. With no delimiter, npos - 2 is still larger
  // than any length, so substr takes all that is left.
  std::string_view authority = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
  // The last '@' ends the user part: user@[::1]:9 leaves [::1]:9.
  size_t at = authority.rfind('@');
  std::string_view hostport = at == std::string_view::npos ? authority : authority.substr(at + 1);
  std::string_view host = hostport;
  // An IPv6 host has colons of its own, so it ends at ']' and not at the last ':'.
  if (!hostport.empty() && hostport.front() == '[') {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = hostport.substr(0, close + 1);
  } else if (size_t c = hostport.rfind(':'); c != std::string_view::npos) {
    host = hostport.substr(0, c);
  }
  std::string_view port = hostport.substr(host.size());
  if (!port.empty()) {
    port.remove_prefix(1);  // the ':'
    if (!std::all_of(port.begin(), port.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
      return std::nullopt;
    }
  }
  if (host.empty() || host == "[]" || host.find(' ') != std::string_view::npos) {
    return std::nullopt;
  }
  return scheme + ":" + std::string(rest);
}

}  // namespace

std::string OpenerProgram() {
#if defined(__APPLE__)
  return "open";
#else
  return "xdg-open";
#endif
}

base::Status SystemLauncher(const std::string& program, const std::vector<std::string>& args) {
  base::Command cmd;
  cmd.argv.push_back(program);
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.env = base::CurrentEnvironment();
  base::DetachedOptions opts;
  opts.new_session = false;
  auto pid = base::StartDetached(cmd, opts);
  if (!pid) return base::Fail(pid.error());
  return {};
}

base::Status Open(std::string_view address, const Launcher& launcher) {
  auto url = NormalizeWebURL(address);
  if (!url) {
    return base::Fail("refusing to open " + base::Quote(address) + ": only http(s) URLs");
  }
  Launcher run = launcher ? launcher : SystemLauncher;
  return run(OpenerProgram(), {*url});
}

}  // namespace kavro::browser
