/*
 * Turns a server address into OAuth metadata that one login flow can use, and builds the errors
 * and scope lists that go with it. Both public discovery calls share one path: try the server as
 * its own issuer, and when no document exists there, read its protected resource metadata and try
 * the first authorization server named in it. Every metadata URL passes the endpoint check before
 * the request, and the endpoints in the answer pass it before the metadata is returned. Nothing is
 * cached here, so each discovery call makes its requests again.
 */
#include "auth/oauth.h"

#include <nlohmann/json.hpp>

#include "auth/internal/form.h"
#include "base/format.h"
#include "base/jsonread.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "web/headers.h"
#include "web/url.h"
#include "web/urlparse.h"

namespace kavro::auth {

namespace {

using base::json::Value;

// The metadata document was not there (404): discovery tries its next address.
constexpr base::Kind kNoDocument{"oauth document not found"};

// Drops all trailing slashes: "/a//" gives "/a", and "/" gives "". A root path therefore compares
// equal to no path at all.
std::string TrimSlashes(std::string_view s) {
  while (s.ends_with("/")) s.remove_suffix(1);
  return std::string(s);
}

httpc::Request BaseRequest(std::string method, std::string url) {
  httpc::Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.headers.Set("Accept", "application/json");
  return req;
}

// GetJSON fetches a JSON document; a 404 fails with kNoDocument.
base::Result<Value> GetJSON(const base::Cancel& cancel, const httpc::Client& http,
                            const std::string& url) {
  // The check comes before the request, so nothing is sent to a URL that it rejects.
  if (auto st = CheckEndpoint(url); !st) return base::Fail(st.error());
  auto res = http.Do(cancel, BaseRequest("GET", url));
  if (!res) return base::Fail(res.error());
  // The body is read before the status is looked at, so a failed read is reported as such even on
  // a 404 and does not start a fallback.
  auto body = res->ReadUpTo(internal::kMaxAnswer);
  if (!body) return base::Fail(body.error());
  if (res->status() == 404) return base::Fail(kNoDocument, url + ": not found");
  if (res->status() != 200) {
    return base::Fail(base::Sprintf("GET %s: HTTP %d", url, res->status()));
  }
  auto doc = base::json::Parse(*body);
  if (!doc) return base::Fail(base::Wrap("GET " + url, doc.error()));
  return doc;
}

// WellKnown is the RFC 8414 address of a document for an issuer: its scheme and host, then
// "/.well-known/" + suffix + the issuer's path.
base::Result<std::string> WellKnown(std::string_view issuer, std::string_view suffix) {
  auto u = web::ParseURL(issuer);
  if (!u) return base::Fail(u.error());
  web::URL out;
  out.scheme = u->scheme;
  out.host = u->host;
  // Path "/t1/" with suffix "x" gives "/.well-known/x/t1"; a root path adds nothing after the
  // suffix. Only scheme, host and path come from the issuer, so a query is left out.
  out.path = "/.well-known/" + std::string(suffix) + TrimSlashes(u->path);
  return out.String();
}

// The readers are chained and a single status at the end covers them all. The caller must drop md
// when it fails.
base::Status DecodeMetadata(const Value& doc, Metadata& md) {
  return base::json::ObjectReader(doc)
      .Text("issuer", md.issuer)
      .Text("token_endpoint", md.token_endpoint)
      .Text("device_authorization_endpoint", md.device_authorization_endpoint)
      .Text("authorization_endpoint", md.authorization_endpoint)
      .Bool("authorization_response_iss_parameter_supported", md.iss_parameter_supported)
      .Text("revocation_endpoint", md.revocation_endpoint)
      .Texts("scopes_supported", md.scopes_supported)
      .Texts("grant_types_supported", md.grant_types_supported)
      .status();
}

// Selects which endpoints FetchMetadata insists on.
enum class Flow { kDevice, kCode };

// FetchMetadata reads and checks one issuer's metadata for the flow.
base::Result<Metadata> FetchMetadata(const base::Cancel& cancel, const httpc::Client& http,
                                     std::string_view issuer, Flow flow) {
  auto first = WellKnown(issuer, "oauth-authorization-server");
  if (!first) return base::Fail(first.error());
  auto doc = GetJSON(cancel, http, *first);
  // For an issuer with path "/t1" the first address puts the path after the well-known part, and
  // this second one puts it before: "/t1/.well-known/oauth-authorization-server". Without a path
  // both are the same address, so no second request is made. Failures other than a 404, such as an
  // HTTP 500, end the lookup here.
  if (!doc && base::Is(doc.error(), kNoDocument)) {
    auto u = web::ParseURL(issuer);
    if (u && !TrimSlashes(u->path).empty()) {
      doc = GetJSON(cancel, http, TrimSlashes(issuer) + "/.well-known/oauth-authorization-server");
    }
  }
  if (!doc) return base::Fail(doc.error());
  Metadata md;
  if (auto st = DecodeMetadata(*doc, md); !st) {
    return base::Fail(base::Wrap("GET " + *first, st.error()));
  }
  // The document must name the issuer it was requested for; otherwise one issuer's endpoints could
  // be used for another. Only trailing slashes may differ.
  if (!SameIssuer(md.issuer, issuer)) {
    return base::Fail(
        base::Sprintf("metadata issuer %q differs from %q (RFC 8414 §3.3)", md.issuer, issuer));
  }
  if (flow == Flow::kCode && (md.token_endpoint.empty() || md.authorization_endpoint.empty())) {
    return base::Fail(base::Sprintf(
        "%s does not support the authorization code flow (no authorization_endpoint)", issuer));
  }
  if (flow == Flow::kDevice) {
    if (md.token_endpoint.empty() || md.device_authorization_endpoint.empty()) {
      return base::Fail(base::Sprintf(
          "%s does not support the device flow (no device_authorization_endpoint)", issuer));
    }
    const auto& grants = md.grant_types_supported;
    // An empty grant list is not taken as a refusal; only a list that has entries but lacks
    // device_code is.
    if (!grants.empty() &&
        std::find(grants.begin(), grants.end(), "urn:ietf:params:oauth:grant-type:device_code") ==
            grants.end()) {
      return base::Fail(base::Sprintf("%s does not list the device_code grant", issuer));
    }
  }
  // All four endpoints are checked whatever the flow, so one bad URL rejects the whole document.
  // Empty ones are skipped, since those the flow needs were tested above.
  for (const std::string* endpoint : {&md.token_endpoint, &md.device_authorization_endpoint,
                                      &md.revocation_endpoint, &md.authorization_endpoint}) {
    if (endpoint->empty()) continue;
    if (auto st = CheckEndpoint(*endpoint); !st) return base::Fail(st.error());
  }
  return md;
}

base::Result<Metadata> DiscoverFor(const base::Cancel& cancel, const httpc::Client& http,
                                   std::string_view server, Flow flow) {
  auto md = FetchMetadata(cancel, http, server, flow);
  // Only a missing document leads on to the resource metadata. Success and every other error, such
  // as an issuer mismatch, are returned as they are.
  if (md || !base::Is(md.error(), kNoDocument)) return md;
  const base::Error not_found = md.error();
  auto resource_url = WellKnown(server, "oauth-protected-resource");
  // A URL that could not be built becomes a failed Result, as does a decoding error below, so one
  // test handles every way this step can fail.
  base::Result<Value> resource = resource_url
                                     ? GetJSON(cancel, http, *resource_url)
                                     : base::Result<Value>(base::Fail(resource_url.error()));
  std::vector<std::string> servers;
  if (resource) {
    if (auto st =
            base::json::ObjectReader(*resource).Texts("authorization_servers", servers).status();
        !st) {
      resource = base::Fail(st.error());
    }
  }
  if (!resource) {
    // Reports the first lookup's not-found error; the reason the resource document failed is not
    // included.
    return base::Fail(base::WrapAs(
        base::Sprintf("no OAuth metadata at %s: %s", server, not_found.message), not_found));
  }
  if (servers.empty()) {
    return base::Fail(
        base::Sprintf("%s: protected resource metadata names no authorization server", server));
  }
  // Only the first listed server is tried. From here the metadata's issuer must match this entry,
  // not the server the caller gave.
  if (auto st = CheckEndpoint(servers[0]); !st) return base::Fail(st.error());
  return FetchMetadata(cancel, http, servers[0], flow);
}

}  // namespace

base::Error MakeOAuthError(OAuthError e) {
  // Code and description may hold unprintable characters; quoting them keeps those out of the
  // message. The payload keeps the original text.
  const auto shown = [](const std::string& text) {
    return base::IsPrintText(text) ? text : base::Quote(text);
  };
  // Code "invalid_grant" with status 400 gives "invalid_grant (HTTP 400)"; a description "expired"
  // makes it "invalid_grant: expired (HTTP 400)". The text must be built before e is moved into
  // the payload.
  std::string text = e.description.empty() ? base::Sprintf("%s (HTTP %d)", shown(e.code), e.status)
                                           : base::Sprintf("%s: %s (HTTP %d)", shown(e.code),
                                                           shown(e.description), e.status);
  return base::WithPayload(std::move(text), std::move(e), &kOAuth);
}

const OAuthError* OAuthErrorOf(const base::Error& err) { return base::As<OAuthError>(err); }

// Compares the code in the payload, not the message, so quoting has no effect. An error without an
// OAuth payload gives false.
bool IsOAuthError(const base::Error& err, std::string_view code) {
  const OAuthError* e = OAuthErrorOf(err);
  return e != nullptr && e->code == code;
}

base::Error ErrAccessDenied() { return base::Error(kAccessDenied, "access_denied"); }
base::Error ErrExpiredToken() { return base::Error(kExpiredToken, "expired_token"); }

bool SameIssuer(std::string_view a, std::string_view b) { return TrimSlashes(a) == TrimSlashes(b); }

// Accepts https with any host, and http only for a loopback host; other schemes and URLs without a
// host fail.
base::Status CheckEndpoint(std::string_view url) {
  auto u = web::ParseURL(url);
  if (!u)
    return base::Fail(
        base::WrapAs(base::Sprintf("bad URL %q: %s", url, u.error().message), u.error()));
  if (u->host.empty()) return base::Fail(base::Sprintf("bad URL %q: no host", url));
  if (u->scheme == "https") return {};
  if (u->scheme == "http") {
    if (web::IsLoopbackHost(u->Hostname())) return {};
    return base::Fail(base::Sprintf("%s: HTTPS is required (plain HTTP only on localhost)", url));
  }
  return base::Fail(base::Sprintf("%s: unsupported scheme %q", url, u->scheme));
}

base::Result<std::string> NormalizeServer(std::string_view raw) {
  std::string text(base::TrimSpace(raw));
  if (text.empty()) return base::Fail("empty server URL");
  if (text.find("://") == std::string::npos) text = "https://" + text;
  auto u = web::ParseURL(text);
  if (!u) return base::Fail(u.error());
  // force_query is tested besides raw_query, which is empty when nothing follows the "?".
  if (!u->raw_query.empty() || u->force_query || u->has_fragment) {
    return base::Fail(base::Sprintf("server URL %q must not have a query or fragment", raw));
  }
  u->path = TrimSlashes(u->path);
  std::string out = u->String();
  // Checks the rebuilt string, so what was checked is exactly what the caller receives.
  if (auto st = CheckEndpoint(out); !st) return base::Fail(st.error());
  return out;
}

base::Result<Metadata> Discover(const base::Cancel& cancel, const httpc::Client& http,
                                std::string_view server) {
  return DiscoverFor(cancel, http, server, Flow::kDevice);
}

base::Result<Metadata> DiscoverCode(const base::Cancel& cancel, const httpc::Client& http,
                                    std::string_view server) {
  return DiscoverFor(cancel, http, server, Flow::kCode);
}

// Keeps the order and any duplicates of the request: a, b, c against supported c, a gives a, c. A
// server that lists no scopes gets the request unchanged, while one that lists none of the
// requested scopes yields an empty result.
std::vector<std::string> Scopes(const std::vector<std::string>& requested, const Metadata& md) {
  if (md.scopes_supported.empty()) return requested;
  std::vector<std::string> out;
  for (const std::string& s : requested) {
    if (std::find(md.scopes_supported.begin(), md.scopes_supported.end(), s) !=
        md.scopes_supported.end()) {
      out.push_back(s);
    }
  }
  return out;
}

}  // namespace kavro::auth
