/*
 * Signs in by the device authorization grant: one request gets the codes, then the token endpoint
 * is asked again and again until it gives tokens, refuses, or the codes run out. StartDevice vets
 * the answer and leaves a positive interval and lifetime in it, which PollDevice turns into its
 * waiting time and its deadline. The wait is passed in as a function, so a caller can replace the
 * real sleep; the deadline still runs on the token made from the caller's cancel.
 */
#include <algorithm>
#include <nlohmann/json.hpp>

#include "auth/internal/form.h"
#include "auth/oauth.h"
#include "base/format.h"
#include "base/jsonread.h"
#include "base/peertime.h"
#include "base/strings.h"
#include "base/unicode.h"

namespace kavro::auth {

namespace {

constexpr int64_t kDefaultInterval = 5;
constexpr int64_t kDefaultExpiry = 600;
constexpr int kNetworkRetries = 3;

}  // namespace

base::Result<DeviceAuthorization> StartDevice(const base::Cancel& cancel, const httpc::Client& http,
                                              const Metadata& md, std::string_view client_id,
                                              const std::vector<std::string>& scopes) {
  web::Values form;
  form.Set("client_id", std::string(client_id));
  if (!scopes.empty()) form.Set("scope", base::JoinStrings(scopes, " "));
  auto answer = internal::PostForm(cancel, http, md.device_authorization_endpoint, form, true);
  if (!answer) return base::Fail(answer.error());
  DeviceAuthorization da;
  if (auto st = base::json::ObjectReader(**answer)
                    .Text("device_code", da.device_code)
                    .Text("user_code", da.user_code)
                    .Text("verification_uri", da.verification_uri)
                    .Text("verification_uri_complete", da.verification_uri_complete)
                    .Int("expires_in", da.expires_in)
                    .Int("interval", da.interval)
                    .status();
      !st) {
    return base::Fail(base::Wrap("POST " + md.device_authorization_endpoint, st.error()));
  }
  // The participant cannot go on without these three; verification_uri_complete may stay empty.
  if (da.device_code.empty() || da.user_code.empty() || da.verification_uri.empty()) {
    return base::Fail(
        "device authorization answer lacks device_code, user_code or verification_uri");
  }
  // These texts are for people to read, so control characters from the server must not get
  // through. The error quotes the text and carries the raw one as its payload. device_code is not
  // among them: it only goes back to the server.
  for (const auto& [field, text] :
       {std::pair<std::string, const std::string*>{"user_code", &da.user_code},
        {"verification_uri", &da.verification_uri},
        {"verification_uri_complete", &da.verification_uri_complete}}) {
    if (!base::IsPrintText(*text)) {
      return base::Fail(base::WithPayload("device authorization answer: " + field +
                                              " is not plain printable text: " + base::Quote(*text),
                                          UnsafeText{field, *text}, &kUnsafeText));
    }
  }
  for (const std::string* uri : {&da.verification_uri, &da.verification_uri_complete}) {
    if (uri->empty()) continue;
    if (auto st = CheckEndpoint(*uri); !st) {
      return base::Fail(base::Wrap("verification URI", st.error()));
    }
  }
  // Zero or less takes the default, so an interval of 0 polls every 5 seconds, not in a tight
  // loop.
  da.interval = da.interval <= 0 ? kDefaultInterval : base::PeerSeconds(da.interval).count();
  da.expires_in = da.expires_in <= 0 ? kDefaultExpiry : base::PeerSeconds(da.expires_in).count();
  return da;
}

// A false from SleepFor means the wait was cut short; Err then tells a deadline from a cancel,
// with canceled as the fallback.
base::Status RealSleep(const base::Cancel& cancel, base::Clock::duration d) {
  if (cancel.SleepFor(d)) return {};
  return base::Fail(cancel.Err().value_or(base::Error(base::kCanceled, "canceled")));
}

base::Result<TokenResponse> PollDevice(const base::Cancel& cancel, const httpc::Client& http,
                                       const Metadata& md, std::string_view client_id,
                                       const DeviceAuthorization& da, SleepFn sleep) {
  if (!sleep) sleep = RealSleep;
  // Derived from the caller's cancel, so the sleeps and requests below end at whichever comes
  // first, the caller's stop or the end of the code's lifetime.
  const base::Cancel polling = cancel.WithTimeout(base::PeerSeconds(da.expires_in));
  // The code's own lifetime ended, not the caller's wish.
  auto expired = [&](const base::Error& err) {
    // A deadline error alone is not enough: a single request can time out while the code is still
    // good, and the caller may have a deadline of its own.
    return base::Is(err, base::kDeadlineExceeded) && polling.Done() && !cancel.Done();
  };
  web::Values form;
  form.Set("grant_type", "urn:ietf:params:oauth:grant-type:device_code");
  form.Set("device_code", da.device_code);
  form.Set("client_id", std::string(client_id));
  auto interval = base::PeerSeconds(da.interval);
  int network_failures = 0;
  while (true) {
    // The wait comes before the first request too, as nobody can have approved the code yet.
    if (auto st = sleep(polling, interval); !st) {
      if (expired(st.error())) return base::Fail(ErrExpiredToken());
      return base::Fail(st.error());
    }
    auto answer = internal::PostForm(polling, http, md.token_endpoint, form, true);
    if (answer) return internal::TokenAnswer(md.token_endpoint, **answer);
    const base::Error& err = answer.error();
    const OAuthError* oauth = OAuthErrorOf(err);
    // No OAuth error means that no usable answer came, so the same code is tried again at the next
    // interval. Three such failures in a row are passed over and the fourth is returned; a pending
    // or slow_down answer starts the count anew.
    if (oauth == nullptr && !polling.Done() && network_failures < kNetworkRetries) {
      ++network_failures;
      continue;
    }
    if (oauth != nullptr && oauth->code == "authorization_pending") {
      network_failures = 0;
      continue;
    }
    if (oauth != nullptr && oauth->code == "slow_down") {
      // The longer wait stays for all later polls: 5 seconds become 10, then 15 after a second
      // slow_down, up to the cap.
      interval = std::min(interval + std::chrono::seconds(5), base::kMaxPeerDuration);
      network_failures = 0;
      continue;
    }
    if (oauth != nullptr && oauth->code == "access_denied") return base::Fail(ErrAccessDenied());
    if (oauth != nullptr && oauth->code == "expired_token") return base::Fail(ErrExpiredToken());
    // Reached when the lifetime ran out during a request, since the retry above is skipped once
    // polling is done.
    if (expired(err)) return base::Fail(ErrExpiredToken());
    return base::Fail(err);
  }
}

}  // namespace kavro::auth
