/*
 * Logs in through the browser by authorization code with PKCE, in two halves. StartCodeFlow
 * discovers the server, draws the random values and builds the address to open; FinishCodeFlow
 * checks the callback against the same CodeFlow and exchanges its code for tokens. The flow
 * carries everything between the two, so the caller keeps it unchanged until the callback arrives.
 */
#include "auth/codeflow.h"

#include "auth/internal/form.h"
#include "base/base64.h"
#include "base/random.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "web/urlparse.h"

namespace kavro::auth {

namespace {

constexpr auto kFlowLifetime = std::chrono::seconds(600);

std::string B64URL(std::string_view data) {
  return base::base64::Encode(data, base::base64::Alphabet::kURL, false);
}

// The redirect port: two random bytes, big-endian, of which the low 14 bits go above 49152.
base::Result<int> RedirectPort() {
  auto two = base::RandomBytes(2);
  if (!two) return base::Fail(two.error());
  // The casts keep a byte of 0x80 or more from turning negative where char is signed. Bytes 0xC1
  // 0x02 make 0xC102, whose low 14 bits are 258, so the port is 49410.
  const int value = (static_cast<uint8_t>((*two)[0]) << 8) | static_cast<uint8_t>((*two)[1]);
  return 49152 + (value & 0x3fff);
}

}  // namespace

base::Error ErrLoginExpired() {
  return base::Error(kLoginExpired, "the login took too long; start again");
}
base::Error ErrStateMismatch() {
  return base::Error(kStateMismatch, "the login answer does not belong to this login (state)");
}
base::Error ErrIssuerMismatch() {
  return base::Error(kIssuerMismatch, "the login answer came from another server (iss, RFC 9207)");
}

// The hash is taken over the verifier's text as it is later sent, not over the bytes that text
// encodes.
std::string PKCEChallenge(std::string_view verifier) { return B64URL(base::Sha256(verifier)); }

// n counts random bytes, not characters: 16 give 22 characters and 32 give 43.
base::Result<std::string> RandomURLText(size_t n) {
  auto bytes = base::RandomBytes(n);
  if (!bytes) return base::Fail(bytes.error());
  return B64URL(*bytes);
}

base::Result<CodeFlow> StartCodeFlow(const base::Cancel& cancel, const httpc::Client& http,
                                     std::string_view server, std::string_view client_id,
                                     const std::vector<std::string>& scopes,
                                     const web::Values* extra, base::SysTime now) {
  CodeFlow flow;
  auto normal = NormalizeServer(server);
  if (!normal) return base::Fail(normal.error());
  flow.server = *normal;
  auto md = DiscoverCode(cancel, http, flow.server);
  if (!md) return base::Fail(md.error());
  flow.metadata = std::move(*md);
  auto verifier = RandomURLText(32);
  if (!verifier) return base::Fail(verifier.error());
  auto state = RandomURLText(16);
  if (!state) return base::Fail(state.error());
  auto port = RedirectPort();
  if (!port) return base::Fail(port.error());
  flow.verifier = *verifier;
  flow.state = *state;
  flow.client_id = std::string(client_id);
  // Only the address is made here; nothing in this function listens on the port.
  flow.redirect_uri = "http://127.0.0.1:" + std::to_string(*port) + "/callback";
  flow.scopes = Scopes(scopes, flow.metadata);
  flow.resource = flow.server + "/v1";
  flow.expires = now + kFlowLifetime;

  web::Values query;
  query.Set("response_type", "code");
  query.Set("client_id", flow.client_id);
  query.Set("redirect_uri", flow.redirect_uri);
  query.Set("code_challenge", PKCEChallenge(flow.verifier));
  query.Set("code_challenge_method", "S256");
  query.Set("state", flow.state);
  query.Set("resource", flow.resource);
  if (!flow.scopes.empty()) query.Set("scope", base::JoinStrings(flow.scopes, " "));
  if (extra != nullptr) {
    for (const auto& [name, values] : extra->Map()) {
      // Added beside the parameters above, without replacing one of the same name.
      for (const std::string& v : values) query.Add(name, v);
    }
  }
  const std::string& endpoint = flow.metadata.authorization_endpoint;
  // An endpoint may already have a query, which is kept and continued with "&".
  flow.authorize_url =
      endpoint + (endpoint.find('?') != std::string::npos ? "&" : "?") + query.Encode();
  return flow;
}

base::Result<TokenResponse> FinishCodeFlow(const base::Cancel& cancel, const httpc::Client& http,
                                           const CodeFlow& flow, std::string_view callback_url,
                                           base::SysTime now) {
  if (now > flow.expires) return base::Fail(ErrLoginExpired());
  auto callback = web::ParseURL(callback_url);
  if (!callback) return base::Fail(base::Wrap("bad callback URL", callback.error()));
  const web::Values answer = web::ParseQuery(callback->raw_query).values;
  // The state comes before the other answer values, so that an error or code from another login is
  // never acted on.
  if (!base::ConstantTimeEqual(answer.Get("state"), flow.state)) {
    return base::Fail(ErrStateMismatch());
  }
  const std::string iss = answer.Get("iss");
  // An iss that is present is always compared. A missing one passes only if the metadata does not
  // announce the parameter; otherwise it is compared as an empty text.
  if ((!iss.empty() || flow.metadata.iss_parameter_supported) &&
      !SameIssuer(iss, flow.metadata.issuer)) {
    return base::Fail(ErrIssuerMismatch());
  }
  if (const std::string error = answer.Get("error"); !error.empty()) {
    // A callback URL has no HTTP status of its own, so 400 is filled in.
    return base::Fail(MakeOAuthError({400, error, answer.Get("error_description")}));
  }
  const std::string code = answer.Get("code");
  if (code.empty()) return base::Fail("the login answer has no code");
  web::Values form;
  form.Set("grant_type", "authorization_code");
  form.Set("code", code);
  // Has to repeat the redirect_uri of the authorize request, which the server compares with this
  // one.
  form.Set("redirect_uri", flow.redirect_uri);
  form.Set("client_id", flow.client_id);
  form.Set("code_verifier", flow.verifier);
  form.Set("resource", flow.resource);
  return internal::RequestTokens(cancel, http, flow.metadata.token_endpoint, form);
}

}  // namespace kavro::auth
