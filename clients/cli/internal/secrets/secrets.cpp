#include "secrets/secrets.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/strings.h"
#include "base/utf8.h"

namespace kavro::secrets {
namespace {

// Lines shorter than this cannot hold any of the secrets below; they skip every expression.
constexpr size_t kMinLine = 16;

struct TokenRule {
  std::string_view kind;
  const char* pattern;
};

// The vendors' published token prefixes. Order is part of the contract: findings of one line
// are reported in this order.
constexpr TokenRule kTokenRules[] = {
    {kPrivateKey,
     R"(-----BEGIN (?:[A-Z0-9]+ )*PRIVATE KEY-----|-----BEGIN PGP PRIVATE KEY BLOCK-----)"},
    // Classic tokens: ghp_ (personal), gho_ (OAuth), ghu_ (user-to-server), ghs_
    // (server-to-server), ghr_ (refresh); fine-grained personal tokens: github_pat_.
    {kGithubToken, R"(\b(?:gh[pousr]_[A-Za-z0-9]{36,}|github_pat_[A-Za-z0-9_]{50,})\b)"},
    {kGitlabToken, R"(\bglpat-[A-Za-z0-9_-]{20,}\b)"},
    // AKIA: long-term access key ids; ASIA: temporary (STS) ones.
    {kAwsAccessKey, R"(\b(?:AKIA|ASIA)[A-Z0-9]{16}\b)"},
    // xoxa (app), xoxb (bot), xoxp (user), xoxo (legacy), xoxs (session), xoxr (refresh).
    {kSlackToken, R"(\bxox[abposr]-[A-Za-z0-9-]{10,}\b)"},
    // Incoming webhooks: workspace id T…, then B…, then the key.
    {kSlackWebhook, R"(https://hooks\.slack\.com/services/T[A-Z0-9]+/B[A-Z0-9]+/[A-Za-z0-9]{16,})"},
    {kStripeKey, R"(\b[sr]k_live_[A-Za-z0-9]{20,}\b)"},
    {kGoogleApiKey, R"(\bAIza[A-Za-z0-9_-]{35}\b)"},
    {kAnthropicKey, R"(\bsk-ant-[A-Za-z0-9_-]{32,})"},
    // sk- alone (legacy user keys) or sk-proj-, sk-svcacct-, sk-admin-.
    {kOpenaiKey, R"(\bsk-(?:proj-|svcacct-|admin-)?[A-Za-z0-9_-]{32,})"},
    {kTelegramBotToken, R"(\b[0-9]{8,10}:AA[A-Za-z0-9_-]{33}\b)"},
    // OAuth tokens y0_ to y3_, API keys AQVN…, IAM tokens t1.<part>.<signature>.
    {kYandexToken,
     R"(\b(?:y[0-3]_[A-Za-z0-9_-]{50,}|AQVN[A-Za-z0-9_-]{35,}|t1\.[A-Za-z0-9_-]{20,}\.[A-Za-z0-9_-]{60,}))"},
    // "eyJ" is the base64url form of `{"`, the start of every JWT header and payload.
    {kJwt, R"(\beyJ[A-Za-z0-9_-]{8,}\.eyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{16,})"},
};

// Group 1 is the password.
constexpr const char* kUrlPasswordPattern =
    R"(\b[A-Za-z][A-Za-z0-9+.-]{1,20}://[^\s:/@'"]+:([^\s@/'"]{3,})@[^\s/'"]+)";

// Group 1 is the value. "api[_-]?key" also covers apikey.
constexpr const char* kKeywordPattern =
    "(?i)(?:token|secret|passw(?:or)?d|pwd|api[_-]?key|access[_-]?key|private[_-]?key|"
    "client[_-]?secret|auth|bearer|пароль|токен|ключ|секрет)"
    R"(['"]?\s*(?:=>|:|=|\s)\s*['"`]?([A-Za-z0-9_+/=.~-]{20,}))";

constexpr std::string_view kPlaceholderWords[] = {
    "password", "passwd", "pass", "secret", "changeme", "example", "xxx",
    "***",      "your",   "<",    "{",      "$",        "%",
};

struct Rules {
  struct Token {
    std::string_view kind;
    std::unique_ptr<RE2> re;
  };
  std::vector<Token> tokens;
  std::unique_ptr<RE2> url_password;
  std::unique_ptr<RE2> keyword;
  // Every expression above in one set, token rules first in their order, then the password and
  // the keyword expression: one pass over a line tells which of them can match it at all.
  std::unique_ptr<RE2::Set> any;
};

std::unique_ptr<RE2> Compile(const char* pattern) {
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_unique<RE2>(pattern, options);
  // The patterns are fixed; one that does not compile is a programming error.
  if (!re->ok()) std::abort();
  return re;
}

const Rules& GetRules() {
  static std::once_flag once;
  static std::unique_ptr<const Rules> rules;
  std::call_once(once, [] {
    auto built = std::make_unique<Rules>();
    for (const TokenRule& rule : kTokenRules) {
      built->tokens.push_back({rule.kind, Compile(rule.pattern)});
    }
    built->url_password = Compile(kUrlPasswordPattern);
    built->keyword = Compile(kKeywordPattern);
    RE2::Options options;
    options.set_log_errors(false);
    built->any = std::make_unique<RE2::Set>(options, RE2::UNANCHORED);
    for (const TokenRule& rule : kTokenRules) {
      if (built->any->Add(rule.pattern, nullptr) < 0) std::abort();
    }
    if (built->any->Add(kUrlPasswordPattern, nullptr) < 0 ||
        built->any->Add(kKeywordPattern, nullptr) < 0 || !built->any->Compile()) {
      std::abort();
    }
    rules = std::move(built);
  });
  return *rules;
}

// Consists only of "*", "x", "." and "•" (also when empty).
bool OnlyMaskCharacters(std::string_view s) {
  constexpr std::string_view kBullet = "\xE2\x80\xA2";
  while (!s.empty()) {
    if (s.front() == '*' || s.front() == 'x' || s.front() == '.') {
      s.remove_prefix(1);
    } else if (s.starts_with(kBullet)) {
      s.remove_prefix(kBullet.size());
    } else {
      return false;
    }
  }
  return true;
}

// ASCII lower-casing is enough: no placeholder word holds a letter that a non-ASCII character
// lower-cases to.
bool IsPlaceholder(std::string_view value) {
  std::string lower = base::ToLowerASCII(value);
  for (std::string_view word : kPlaceholderWords) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return OnlyMaskCharacters(lower);
}

// Shannon entropy in bits per character (code point).
double Entropy(std::string_view s) {
  std::map<char32_t, int> counts;
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    base::Rune r = base::DecodeRune(s, i);
    ++counts[r.cp];
    ++n;
    i += r.size;
  }
  double bits = 0;
  for (const auto& [cp, count] : counts) {
    double p = static_cast<double>(count) / static_cast<double>(n);
    bits -= p * std::log2(p);
  }
  return bits;
}

bool LooksRandom(std::string_view value) {
  if (IsPlaceholder(value)) return false;
  size_t slashes = 0, dots = 0;
  bool lower = false, upper = false, digit = false;
  for (char c : value) {
    slashes += c == '/';
    dots += c == '.';
    lower |= c >= 'a' && c <= 'z';
    upper |= c >= 'A' && c <= 'Z';
    digit |= c >= '0' && c <= '9';
  }
  if (slashes > 2 || dots > 2) return false;
  if (!digit || !(lower || upper)) return false;
  return Entropy(value) >= 3.5;
}

// Calls on_match with group 1 of each non-overlapping match, left to right. Matching at an
// offset of the whole line keeps the line as context, so \b sees the character before it.
template <class F>
void ForEachMatch(const RE2& re, std::string_view line, F on_match) {
  re2::StringPiece text(line.data(), line.size());
  re2::StringPiece groups[2];
  size_t pos = 0;
  while (pos < line.size() && re.Match(text, pos, line.size(), RE2::UNANCHORED, groups, 2)) {
    on_match(std::string_view(groups[1].data(), groups[1].size()));
    size_t end = static_cast<size_t>(groups[0].data() - line.data()) + groups[0].size();
    // The patterns cannot match empty text; the guard only keeps the loop finite.
    pos = end > pos ? end : pos + 1;
  }
}

class LineScan {
 public:
  LineScan(int line, std::vector<Finding>& out) : line_(line), out_(out) {}

  // Appends a finding unless this kind was already recorded on this line.
  void Record(std::string_view kind) {
    for (std::string_view k : kinds_) {
      if (k == kind) return;
    }
    kinds_.push_back(kind);
    out_.push_back(Finding{line_, std::string(kind)});
  }
  bool Has(std::string_view kind) const {
    for (std::string_view k : kinds_) {
      if (k == kind) return true;
    }
    return false;
  }
  bool Empty() const { return kinds_.empty(); }

 private:
  int line_;
  std::vector<Finding>& out_;
  std::vector<std::string_view> kinds_;
};

void ScanLine(const Rules& rules, std::string_view line, LineScan& scan) {
  // Most lines match no expression: one pass of the set says so, and says which to run.
  std::vector<int> hits;
  RE2::Set::ErrorInfo error;
  const bool any = rules.any->Match(line, &hits, &error);
  const bool all = !any && error.kind != RE2::Set::kNoError;  // the set could not tell
  if (!any && !all) return;
  std::vector<bool> can(rules.tokens.size() + 2, all);
  for (int i : hits) can[static_cast<size_t>(i)] = true;

  for (size_t i = 0; i < rules.tokens.size(); ++i) {
    const Rules::Token& token = rules.tokens[i];
    if (!can[i] || (token.kind == kOpenaiKey && scan.Has(kAnthropicKey))) continue;
    if (RE2::PartialMatch(line, *token.re)) scan.Record(token.kind);
  }
  if (can[rules.tokens.size()]) {
    ForEachMatch(*rules.url_password, line, [&](std::string_view password) {
      if (!IsPlaceholder(password)) scan.Record(kUrlPassword);
    });
  }
  // The keyword rule is the weakest signal; a line already flagged needs no second opinion.
  if (!scan.Empty() || !can[rules.tokens.size() + 1]) return;
  ForEachMatch(*rules.keyword, line, [&](std::string_view value) {
    if (LooksRandom(value)) scan.Record(kHighEntropyValue);
  });
}

}  // namespace

base::json::Value ToJSON(const Finding& finding) {
  base::json::Value v = base::json::Value::object();
  v["line"] = finding.line;
  v["kind"] = finding.kind;
  return v;
}

std::vector<Finding> Scan(std::string_view text) {
  std::vector<Finding> findings;
  int number = 0;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    ++number;
    if (line.size() >= kMinLine) {
      // RE2 lets an invalid byte match no character class, where the text's own definition
      // counts it as U+FFFD; replacing such bytes first keeps the two in step.
      std::string valid;
      if (!base::IsValidUTF8(line)) {
        valid = base::ToValidUTF8(line);
        line = valid;
      }
      LineScan scan(number, findings);
      ScanLine(GetRules(), line, scan);
    }
    start = end + 1;
  }
  return findings;
}

}  // namespace kavro::secrets
