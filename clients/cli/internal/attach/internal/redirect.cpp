/*
 * Makes a redirect's Location absolute in stages: both addresses are parsed, the parts the
 * Location lacks are filled in from the answering address, and the finished text is checked.
 */
#include "attach/internal/redirect.h"

#include "auth/oauth.h"
#include "web/urlparse.h"

namespace kavro::attach::internal {

base::Result<std::string> RedirectTarget(const std::string& from, std::string_view location) {
  auto base_url = web::ParseURL(from);
  if (!base_url) return base::Fail(base_url.error());
  auto loc = web::ParseURL(location);
  if (!loc) return base::Fail(base::Wrap("download: redirect", loc.error()));
  web::URL target = *loc;
  if (target.scheme.empty()) {
    target.scheme = base_url->scheme;
    if (target.host.empty()) {
      target.host = base_url->host;
      // A relative path replaces what follows the last slash: c against /a/b gives /a/c.
      if (!target.path.starts_with("/")) {
        const size_t slash = base_url->path.rfind('/');
        target.path =
            (slash == std::string::npos ? "/" : base_url->path.substr(0, slash + 1)) + target.path;
      }
    }
  }
  const std::string text = target.String();
  // CheckEndpoint sees only the target, so a step down from https has to be caught here.
  if (base_url->scheme == "https" && target.scheme != "https") {
    return base::Fail("download: redirect from https to " + text + " refused");
  }
  if (auto st = auth::CheckEndpoint(text); !st) {
    return base::Fail(base::Wrap("download: redirect", st.error()));
  }
  return text;
}

}  // namespace kavro::attach::internal
