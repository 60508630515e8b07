// The secret scanner: finds lines of a text that look like they hold a credential.
//
// A finding names the line and the kind of secret, never the matched value, so findings can be
// shown, logged and sent anywhere without leaking what was found.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace kavro::secrets {

// The kinds, each also a catalog key under "secret.".
inline constexpr std::string_view kPrivateKey = "private-key";
inline constexpr std::string_view kGithubToken = "github-token";
inline constexpr std::string_view kGitlabToken = "gitlab-token";
inline constexpr std::string_view kAwsAccessKey = "aws-access-key";
inline constexpr std::string_view kSlackToken = "slack-token";
inline constexpr std::string_view kSlackWebhook = "slack-webhook";
inline constexpr std::string_view kStripeKey = "stripe-key";
inline constexpr std::string_view kGoogleApiKey = "google-api-key";
inline constexpr std::string_view kAnthropicKey = "anthropic-key";
inline constexpr std::string_view kOpenaiKey = "openai-key";
inline constexpr std::string_view kTelegramBotToken = "telegram-bot-token";
inline constexpr std::string_view kYandexToken = "yandex-token";
inline constexpr std::string_view kJwt = "jwt";
inline constexpr std::string_view kUrlPassword = "url-password";
inline constexpr std::string_view kHighEntropyValue = "high-entropy-value";

// One suspicious line (JSON: {"line": n, "kind": "..."}).
struct Finding {
  int line = 0;      // 1-based line number
  std::string kind;  // one of the kinds above

  bool operator==(const Finding&) const = default;
};

// ToJSON gives {"line": n, "kind": "..."}.
base::json::Value ToJSON(const Finding& finding);

// Scan reports, by line and within a line in rule order, each kind of secret found in text; at
// most one finding per line and kind. Lines are split at "\n"; lines under 16 bytes are skipped.
// Safe to call from any number of threads; the rules are compiled on the first call.
std::vector<Finding> Scan(std::string_view text);

}  // namespace kavro::secrets
