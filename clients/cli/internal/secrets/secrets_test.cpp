/*
 * Checks the scanner from outside, through Scan and ToJSON alone. A table of single lines covers
 * the kinds, their near misses and the way rules hide one another; the later tests cover line
 * numbers, the minimum line length, the JSON form, harmless text and calls from several threads.
 * The made-up values come from small deterministic generators, so a case can sit exactly at a
 * length limit and a failure repeats on every run.
 */
#include "secrets/secrets.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace kavro::secrets {
namespace {

// Fixtures are assembled at run time so that no secret-shaped literal sits in the repository.

// n distinct-looking letters and digits (all different for n up to 62).
std::string Mixed(size_t n, size_t seed = 0) {
  static const std::string kAlnum =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string out;
  // 7 and 62 share no factor, so the index visits all 62 characters before it repeats; seed only
  // shifts the start. Mixed(5) gives "ahovC", and the first digit comes ninth, so a value of nine
  // or more characters from seed 0 holds both letters and a digit.
  for (size_t i = 0; i < n; ++i) out += kAlnum[(i * 7 + seed) % kAlnum.size()];
  return out;
}

// n capital letters and digits.
std::string Upper(size_t n) {
  static const std::string kChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string out;
  // 5 and 36 share no factor either, so up to 36 characters all differ. The run starts at index 3:
  // "DINSX27C" and so on.
  for (size_t i = 0; i < n; ++i) out += kChars[(i * 5 + 3) % kChars.size()];
  return out;
}

// The part may be several bytes long, as with the three-byte bullet character of the masked URL
// password.
std::string Repeat(std::string_view part, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += part;
  return out;
}

// Keeps the order and any repeats, so comparing the result also checks the rule order and the
// limit of one finding per kind.
std::vector<std::string> Kinds(const std::vector<Finding>& findings) {
  std::vector<std::string> kinds;
  for (const Finding& f : findings) kinds.push_back(f.kind);
  return kinds;
}

// One line of input and what Scan must report for it.
struct LineCase {
  std::string name;
  std::string line;
  // In rule order, not in the order of the matches on the line; empty when nothing may be found.
  std::vector<std::string> kinds;
};

// Most rules get lines that match and near misses that differ in one respect, such as a length, a
// prefix or the neighbouring character. Some lengths are only minimums: a GitHub token matches
// with 36 or 40 characters but not 35. Others are exact: the Google key matches with 35 characters
// after its prefix but not with 34 or 36, and the AWS key with 16 but not 15 or 17. When a rule
// changes, its cases on both sides of the limit need to move with it.
std::vector<LineCase> LineCases() {
  // Also used in the overlap cases at the end. There a token, or a URL password that counts, hides
  // the high-entropy finding for the whole line, even when the keyword's value is a separate text.
  // A URL password that is only a placeholder hides nothing, so the keyword's value is reported
  // after all.
  const std::string gh = "gh";
  // Shared by the Stripe, Anthropic and OpenAI cases, whose forms overlap. With 31 characters
  // after "ant-" the text after "sk-" is 35 long and reads as an OpenAI key; with 27 it is 31
  // long, the same length that fails in the plain OpenAI case. Once a line holds an Anthropic key,
  // the OpenAI kind is not reported for it, even for a separate key and whichever comes first.
  const std::string sk = "sk";
  // The private-key cases vary the words between the dashes. A public key and a lower-case key
  // type must not match.
  const std::string dash = "-----";
  // The entropy cases use 32-character values. Eight single characters give 8 x 5/32 = 1.25 bits,
  // four doubles 4 x 4/16 = 1, two characters used four times 2 x 3/8 = 0.75 and one used eight
  // times 2/4 = 0.5, together 3.5, which is still reported. Turning h into a second g removes two
  // singles (0.3125) and adds a double (0.25), leaving 3.4375, which is not. The low-entropy case
  // has four equally frequent characters, so only 2 bits.
  return {
      // private-key
      {"pem rsa", dash + "BEGIN RSA PRIVATE" + " KEY" + dash, {"private-key"}},
      {"pem pkcs8", dash + "BEGIN PRIVATE" + " KEY" + dash, {"private-key"}},
      {"pem openssh", "key: " + dash + "BEGIN OPENSSH PRIVATE" + " KEY" + dash, {"private-key"}},
      {"pem encrypted", dash + "BEGIN ENCRYPTED PRIVATE" + " KEY" + dash, {"private-key"}},
      {"pgp block", dash + "BEGIN PGP PRIVATE" + " KEY BLOCK" + dash, {"private-key"}},
      {"public key is fine", dash + "BEGIN PUBLIC" + " KEY" + dash, {}},
      {"lower-case key type", dash + "BEGIN rsa PRIVATE" + " KEY" + dash, {}},
      // github-token
      {"github personal", "use " + gh + "p_" + Mixed(36), {"github-token"}},
      {"github oauth", gh + "o_" + Mixed(40), {"github-token"}},
      {"github user-to-server", gh + "u_" + Mixed(36), {"github-token"}},
      {"github server-to-server", gh + "s_" + Mixed(36), {"github-token"}},
      {"github refresh", gh + "r_" + Mixed(36), {"github-token"}},
      {"github fine-grained",
       "github" + std::string("_pat_") + Mixed(22) + "_" + Mixed(40, 3),
       {"github-token"}},
      {"github 35 characters", gh + "p_" + Mixed(35), {}},
      {"github unknown type", gh + "x_" + Mixed(36), {}},
      {"github inside a word", "x" + gh + "p_" + Mixed(36), {}},
      {"github glued to underscore", gh + "p_" + Mixed(36) + "_tail", {}},
      {"github fine-grained 49", "github" + std::string("_pat_") + Mixed(49), {}},
      // gitlab-token
      {"gitlab",
       "GITLAB=" + std::string("glpat") + "-" + Mixed(10) + "-" + Mixed(10, 1),
       {"gitlab-token"}},
      {"gitlab 19", "x " + std::string("glpat") + "-" + Mixed(19), {}},
      // aws-access-key
      {"aws long-term", "id " + std::string("AK") + "IA" + Upper(16), {"aws-access-key"}},
      {"aws temporary", std::string("AS") + "IA" + Upper(16) + " ok", {"aws-access-key"}},
      {"aws 15", std::string("AK") + "IA" + Upper(15) + " x", {}},
      {"aws 17", std::string("AK") + "IA" + Upper(17), {}},
      {"aws lower case", std::string("AK") + "IA" + Mixed(16, 1), {}},
      // slack-token
      {"slack bot", std::string("xo") + "xb-" + "1234567890-" + Mixed(24), {"slack-token"}},
      {"slack user", "t " + std::string("xo") + "xp-" + Mixed(10), {"slack-token"}},
      {"slack app", std::string("xo") + "xa-" + Mixed(12), {"slack-token"}},
      {"slack legacy", std::string("xo") + "xo-" + Mixed(12), {"slack-token"}},
      {"slack session", std::string("xo") + "xs-" + Mixed(12), {"slack-token"}},
      {"slack refresh", std::string("xo") + "xr-" + Mixed(12), {"slack-token"}},
      {"slack 9", std::string("xo") + "xb-" + Mixed(9) + " end", {}},
      {"slack unknown type", std::string("xo") + "xz-" + Mixed(12), {}},
      // slack-webhook
      {"slack webhook",
       "url=https://hooks." + std::string("slack.com/services/T") + Upper(9) + "/B" + Upper(9) +
           "/" + Mixed(24),
       {"slack-webhook"}},
      {"slack webhook short key",
       "https://hooks." + std::string("slack.com/services/T") + Upper(9) + "/B" + Upper(9) + "/" +
           Mixed(15),
       {}},
      // stripe-key
      {"stripe secret", sk + "_live_" + Mixed(24), {"stripe-key"}},
      {"stripe restricted", "r" + std::string("k_live_") + Mixed(30), {"stripe-key"}},
      {"stripe test key", sk + "_test_" + Mixed(24), {}},
      // google-api-key
      {"google",
       "key=" + std::string("AI") + "za" + Mixed(20) + "_-" + Mixed(13, 5),
       {"google-api-key"}},
      {"google 34", std::string("AI") + "za" + Mixed(34), {}},
      {"google 36", std::string("AI") + "za" + Mixed(36), {}},
      // anthropic-key and openai-key
      {"anthropic", sk + "-ant-" + "api03-" + Mixed(40), {"anthropic-key"}},
      // Too short for an Anthropic key, but "ant-" and the rest are long enough for OpenAI's form.
      {"anthropic 31 reads as openai", sk + "-ant-" + Mixed(31) + " ", {"openai-key"}},
      {"anthropic 27", sk + "-ant-" + Mixed(27) + " ", {}},
      {"openai legacy", sk + "-" + Mixed(48), {"openai-key"}},
      {"openai project", sk + "-proj-" + Mixed(40), {"openai-key"}},
      {"openai service account", sk + "-svcacct-" + Mixed(40), {"openai-key"}},
      {"openai admin", sk + "-admin-" + Mixed(40), {"openai-key"}},
      {"openai 31", sk + "-" + Mixed(31) + " ", {}},
      {"anthropic and a separate openai key",
       sk + "-ant-" + Mixed(40) + " " + sk + "-proj-" + Mixed(40, 2),
       {"anthropic-key"}},
      {"openai before anthropic",
       sk + "-" + Mixed(40, 2) + " " + sk + "-ant-" + Mixed(40),
       {"anthropic-key"}},
      // telegram-bot-token
      {"telegram", "bot 123456789:" + std::string("AA") + Mixed(33), {"telegram-bot-token"}},
      {"telegram 7-digit id", "1234567:" + std::string("AA") + Mixed(33), {}},
      {"telegram other start", "123456789:" + std::string("AB") + Mixed(33), {}},
      {"telegram 34", "123456789:" + std::string("AA") + Mixed(34), {}},
      // yandex-token
      {"yandex oauth", std::string("y0") + "_" + Mixed(30) + "_" + Mixed(30, 1), {"yandex-token"}},
      {"yandex api key", std::string("AQ") + "VN" + Mixed(35), {"yandex-token"}},
      {"yandex iam",
       std::string("t1") + "." + Mixed(24) + "." + Mixed(60) + Mixed(4),
       {"yandex-token"}},
      {"yandex oauth 49", std::string("y0") + "_" + Mixed(49), {}},
      {"yandex iam short signature", std::string("t1") + "." + Mixed(24) + "." + Mixed(59), {}},
      // jwt
      {"jwt",
       "Authorization: Bearer " + std::string("ey") + "J" + Mixed(12) + ".ey" + "J" + Mixed(20, 1) +
           "." + Mixed(30, 2),
       {"jwt"}},
      {"jwt short signature",
       std::string("ey") + "J" + Mixed(12) + ".ey" + "J" + Mixed(20, 1) + "." + Mixed(15, 2),
       {}},
      {"jwt payload not an object",
       std::string("ey") + "J" + Mixed(12) + ".ab" + "c" + Mixed(20, 1) + "." + Mixed(30, 2),
       {}},
      // url-password
      {"url password",
       "DATABASE_URL=postgres://app:" + std::string("Tr0ub4dor") + "@db:5432/app",
       {"url-password"}},
      {"url password of three",
       "redis://default:" + std::string("q7z") + "@cache",
       {"url-password"}},
      {"url password of two", "redis://default:" + std::string("q7") + "@cache:6379", {}},
      {"url password placeholder word", "postgres://app:" + std::string("password") + "@db/x", {}},
      {"url password PASSWORD", "postgres://app:" + std::string("MyPASSWORD1") + "@db/x", {}},
      {"url password asterisks", "postgres://app:" + std::string("*****") + "@db/x", {}},
      {"url password bullets", "postgres://app:" + Repeat("\xE2\x80\xA2", 6) + "@db/x", {}},
      {"url password masked", "postgres://app:" + std::string("x.x*") + "@db/x", {}},
      {"url password variable", "postgres://app:" + std::string("${DB_PW}") + "@db/x", {}},
      {"url password template", "postgres://app:" + std::string("<pw>") + "@db/x", {}},
      {"url without password", "see https://user@example.com/path/x", {}},
      {"url password twice",
       "ab://u:" + std::string("k9Lm2") + "@h cd://v:" + std::string("z8Qw3") + "@i",
       {"url-password"}},
      {"url password invalid byte in user",
       "https://us\xff" + std::string("er:k9Lm2") + "@host/x",
       {"url-password"}},
      // high-entropy-value
      {"api_key assignment", "api_key = " + Mixed(24), {"high-entropy-value"}},
      {"keyword upper case", "API_KEY=" + Mixed(24), {"high-entropy-value"}},
      {"quoted json member", "\"client_secret\": \"" + Mixed(30) + "\"", {"high-entropy-value"}},
      {"arrow separator", "'token' => '" + Mixed(22) + "'", {"high-entropy-value"}},
      {"white-space separator", "Bearer " + Mixed(26), {"high-entropy-value"}},
      {"backquoted value", "secret: `" + Mixed(24) + "`", {"high-entropy-value"}},
      {"keyword inside a word", "oauth: " + Mixed(24), {"high-entropy-value"}},
      {"keyword inside a word 2", "my_tokens=" + Mixed(24), {}},
      {"russian keyword", "пароль: " + Mixed(24), {"high-entropy-value"}},
      {"russian keyword any case", "ТОКЕН=" + Mixed(24), {"high-entropy-value"}},
      {"letters only", "api_key = " + std::string("abcdefghijklmnopqrstuvwx"), {}},
      {"digits only", "api_key = " + std::string("918273645091827364509182"), {}},
      {"three slashes",
       "api_key = " + Mixed(8) + "/" + Mixed(6, 1) + "/" + Mixed(6, 2) + "/x1",
       {}},
      {"three dots", "token: " + Mixed(8) + "." + Mixed(6, 1) + "." + Mixed(6, 2) + ".x1", {}},
      {"two slashes",
       "api_key = " + Mixed(8) + "/" + Mixed(8, 1) + "/" + Mixed(6, 2) + "7",
       {"high-entropy-value"}},
      {"value of 19", "api_key = " + Mixed(19), {}},
      {"placeholder value", "password: " + std::string("your") + Mixed(20), {}},
      {"low entropy", "token=" + Repeat("ab12", 6), {}},
      {"no keyword", "value = " + Mixed(30), {}},
      // Exactly 3.5 bits: eight characters once, four twice, two four times, one eight times.
      {"entropy of exactly 3.5",
       "token=" + std::string("abcdefgh") + "ABCDABCD" + "12121212" + Repeat("9", 8),
       {"high-entropy-value"}},
      // Just below: one of the single characters replaced by a repeat.
      {"entropy just below 3.5",
       "token=" + std::string("abcdefgg") + "ABCDABCD" + "12121212" + Repeat("9", 8),
       {}},
      // overlaps
      {"token rule hides the keyword rule", "token = " + gh + "p_" + Mixed(36), {"github-token"}},
      {"url password hides the keyword rule",
       "password=" + Mixed(24) + " postgres://u:" + std::string("k9Lm2") + "@h",
       {"url-password"}},
      {"placeholder url password leaves the keyword rule",
       "password=" + Mixed(24) + " postgres://u:" + std::string("***") + "@h",
       {"high-entropy-value"}},
      {"same kind twice", gh + "p_" + Mixed(36) + " " + gh + "o_" + Mixed(36, 4), {"github-token"}},
      {"two kinds in table order",
       std::string("AK") + "IA" + Upper(16) + " " + gh + "p_" + Mixed(36),
       {"github-token", "aws-access-key"}},
      {"token and url password",
       "ci " + gh + "p_" + Mixed(36) + " https://u:" + std::string("k9Lm2") + "@h",
       {"github-token", "url-password"}},
  };
}

TEST(Scan, FindsEachKindOnOneLine) {
  for (const LineCase& c : LineCases()) {
    // Names the case in the failure message, since the loop runs on after a failed expectation.
    SCOPED_TRACE(c.name);
    std::vector<Finding> findings = Scan(c.line);
    // Compares the whole list, so an additional kind or a wrong order fails as well as a missing
    // kind.
    EXPECT_EQ(Kinds(findings), c.kinds);
    for (const Finding& f : findings) EXPECT_EQ(f.line, 1);
  }
}

TEST(Scan, NumbersLinesAlikeWithCrLf) {
  const std::string secret = std::string("AK") + "IA" + Upper(16);
  const std::string url = "postgres://app:" + std::string("Tr0ub4dor") + "@db";
  for (std::string_view eol : {"\n", "\r\n"}) {
    // The trace shows 1 for "\n" and 2 for "\r\n".
    SCOPED_TRACE(eol.size());
    std::string text = "intro line\n";
    text = std::string("intro") + std::string(eol) + std::string(eol) + secret + std::string(eol) +
           "plain words on this line" + std::string(eol) + url + std::string(eol);
    EXPECT_EQ(Scan(text), (std::vector<Finding>{{3, "aws-access-key"}, {5, "url-password"}}));
  }
}

TEST(Scan, SkipsLinesUnderSixteenBytes) {
  // 7 bytes up to the password, 3 for it and 5 after it. A three-character password is long enough
  // for the URL rule, so only the line's length can keep it from being found.
  const std::string fifteen = "ab://u:" + std::string("pw1") + "@h.co";
  // If the fixture grew or shrank, the checks below would no longer test the limit, so the test
  // stops here.
  ASSERT_EQ(fifteen.size(), 15u);
  EXPECT_TRUE(Scan(fifteen).empty());
  // One more byte makes 16, and the same password is reported.
  EXPECT_EQ(Scan(fifteen + "m"), (std::vector<Finding>{{1, "url-password"}}));
  // The carriage return counts toward the line's length.
  EXPECT_EQ(Scan(fifteen + "\r\n"), (std::vector<Finding>{{1, "url-password"}}));
}

// The exact text is compared, so an added member, such as one carrying the matched value, would
// fail the test, and so would a changed member order.
TEST(Finding, JsonHoldsLineAndKindOnly) {
  const std::string secret = std::string("AK") + "IA" + Upper(16);
  std::vector<Finding> findings = Scan("x\n" + secret);
  ASSERT_EQ(findings.size(), 1u);
  auto text = base::json::Marshal(ToJSON(findings[0]));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"({"line":2,"kind":"aws-access-key"})");
}

TEST(Scan, EmptyAndCleanTextsGiveNothing) {
  EXPECT_TRUE(Scan("").empty());
  EXPECT_TRUE(Scan("\n\n\n").empty());
  // The prose contains the keyword "token", but the words after it are too short to count as a
  // value.
  EXPECT_TRUE(Scan("# Notes\n\nThe deploy script reads the token from the vault.\n").empty());
}

// Eight threads scan the same text and must all get the full result. Run by itself, this test
// makes them meet while the rules are being compiled for the first time.
TEST(Scan, ConcurrentFirstScansAgree) {
  const std::string text =
      "x\n" + std::string("gh") + "p_" + Mixed(36) + "\napi_key = " + Mixed(24);
  const std::vector<Finding> want = {{2, "github-token"}, {3, "high-entropy-value"}};
  // Sized before the threads start. Each thread then writes only its own element and the vector
  // never grows, so no lock is needed.
  std::vector<std::vector<Finding>> got(8);
  {
    // A jthread joins when it is destroyed, so the end of this block waits for all eight scans
    // before the results are read.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < got.size(); ++i) {
      threads.emplace_back([&, i] { got[i] = Scan(text); });
    }
  }
  for (const auto& findings : got) EXPECT_EQ(findings, want);
}

}  // namespace
}  // namespace kavro::secrets
