/*
 * Checks the fallbacks and limits of the environment helpers: scopes, number conversion, the
 * offline warning, the client name, the clock and the remotes of the session folder. The ToolTest
 * fixture supplies the environment, the store and a folder to write in. Tests change that
 * environment as they go, so an expectation rests on the assignments above it and the order of the
 * steps matters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "toolrun/handler.h"
#include "toolrun/toolrun_testutil.h"

namespace kavro::toolrun {
namespace {

using testutil::FakeWriter;
using testutil::ToolTest;

// The hints are written out in full instead of being built like the code's own, so any change of
// wording shows up as a failure.
constexpr std::string_view kMemoryHint =
    "Reconnect Kavro (sign this machine in again in the Kavro app) and grant memory access.";
constexpr std::string_view kIssuesHint =
    "Reconnect Kavro (sign this machine in again in the Kavro app) and grant access to issues.";
constexpr std::string_view kIssuesWriteHint =
    "Reconnect Kavro (sign this machine in again in the Kavro app) and grant write access to "
    "issues.";

// The rows that pass fall in two groups: nothing usable is recorded, or one of the needed scopes
// is granted. The last row needs nothing, yet is refused, because grants are recorded and none can
// match; its hint is the memory one for want of a first scope.
TEST_F(ToolTest, ScopeCheckPassesOnAGrantedScopeOrWithoutAnyRecorded) {
  struct Case {
    std::string stored;
    std::vector<std::string_view> needed;
    std::string_view hint;  // empty: the call passes
  } cases[] = {
      {"", {"issues:write"}, ""},
      {"[]", {"memory:read"}, ""},
      {"not json", {"memory:read"}, ""},
      {R"(["memory:read", 5])", {"issues:write"}, ""},  // not a list of texts: none recorded
      {R"(["memory:read"])", {"memory:read"}, ""},
      {R"(["memory:read"])", {"issues:read", "memory:read"}, ""},
      {R"(["memory:read"])", {"issues:write"}, kIssuesWriteHint},
      {R"(["memory:read"])", {"issues:read"}, kIssuesHint},
      {R"(["memory:read"])", {"memory:write", "memory:propose"}, kMemoryHint},
      {R"(["Memory:Read"])", {"memory:read"}, kMemoryHint},
      {R"(["issues:read"])", {}, kMemoryHint},
  };
  for (const Case& tc : cases) {
    SetScopes(tc.stored);
    std::optional<Problem> p;
    // NeedScope takes an initializer_list, which cannot be made from a vector at run time, so each
    // length is spelled out. The default case passes two scopes; a row with three needs a case of
    // its own.
    switch (tc.needed.size()) {
      case 0:
        p = NeedScope(c_, env_, {});
        break;
      case 1:
        p = NeedScope(c_, env_, {tc.needed[0]});
        break;
      default:
        p = NeedScope(c_, env_, {tc.needed[0], tc.needed[1]});
    }
    if (tc.hint.empty()) {
      EXPECT_EQ(p, std::nullopt) << tc.stored;
      continue;
    }
    ASSERT_TRUE(p.has_value()) << tc.stored;
    base::json::Value scopes = base::json::Value::array();
    for (std::string_view s : tc.needed) scopes.push_back(s);
    // Comparing the encoded problem as a whole also catches a member too many, which checks of
    // single fields would miss.
    EXPECT_EQ(*Marshal(*p), *Marshal({{"type", "about:blank"},
                                      {"title", "Missing scope"},
                                      {"status", 403},
                                      {"code", "missing_scope"},
                                      {"hint", tc.hint},
                                      {"scopes", scopes}}))
        << tc.stored;
  }
}

// Text is not parsed as a number, so "12" gives 0, and true does not count as 1.
TEST(IntOf, NumbersBecomeIntegersAndEverythingElseZero) {
  struct Case {
    base::json::Value in;
    int64_t want;
  } cases[] = {
      {2.9, 2},
      {-2.9, -2},
      {12, 12},
      {-7, -7},
      {1e300, std::numeric_limits<int64_t>::max()},
      {-1e300, std::numeric_limits<int64_t>::min()},
      {std::nan(""), 0},
      {uint64_t{18446744073709551615u}, std::numeric_limits<int64_t>::max()},
      {"12", 0},
      {true, 0},
      {nullptr, 0},
      {base::json::Value::array({1}), 0},
  };
  for (const Case& tc : cases) EXPECT_EQ(IntOf(tc.in), tc.want) << tc.in.dump();
  // The upper limit itself, read from JSON text, must come through unchanged.
  EXPECT_EQ(IntOf(*base::json::Parse("9223372036854775807")), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(Str("a"), "a");
  EXPECT_EQ(Str(3), "");
}

TEST_F(ToolTest, OfflineWarningUnlessAWriterIsOnline) {
  const base::json::Value offline = base::json::Value::array(
      {{{"code", "offline_cache"},
        {"message", "Kavro is offline; the answer comes from this machine's copy of memory."}}});
  EXPECT_EQ(OfflineWarning(env_), offline);  // no writer, whatever a daemon would say
  FakeWriter writer(*store_);
  env_.writer = &writer;
  // A writer that is not online warns just as no writer does.
  EXPECT_EQ(OfflineWarning(env_), offline);
  // env_ holds a pointer to this writer, so the change shows at the next call without setting it
  // again.
  writer.online = true;
  EXPECT_EQ(OfflineWarning(env_), base::json::Value::array());
}

TEST_F(ToolTest, ClientClockAndRemotesOfTheSession) {
  EXPECT_EQ(ClientOr(env_), "claude-code");
  env_.client = "codex";
  EXPECT_EQ(ClientOr(env_), "codex");

  // Only the instant is kept, since the clock returns a SysTime without an offset.
  const base::SysTime fixed =
      *base::ParseRFC3339("2026-03-01T12:00:00Z").map([](const base::Time& t) {
        return t.instant;
      });
  env_.clock = [fixed] { return fixed; };
  EXPECT_EQ(env_.Now(), fixed);

  EXPECT_TRUE(CwdRemotes(env_).empty());  // no session folder
  dir_.Write("repo/.git/HEAD", "ref: refs/heads/main\n");
  dir_.Write("repo/.git/config",
             "[remote \"origin\"]\n\turl = git@forge.example:Acme/App.git\n"
             "[remote \"local\"]\n\turl = /srv/mirror\n");
  dir_.Write("repo/sub/x", "");
  // The session folder lies below the repository, so detection has to climb from sub to repo to
  // find the remotes.
  env_.cwd = dir_.Join("repo/sub");
  // The origin is reduced to host and path in lower case without the .git ending; the remote that
  // is a local path adds nothing.
  EXPECT_EQ(CwdRemotes(env_), std::vector<std::string>{"forge.example/acme/app"});

  // Facts the caller already read win over the folder's own.
  gitinfo::Info known;
  // The third text of each remote is its normalized form; the one left empty must not appear in
  // the result.
  known.remotes = {{"origin", "https://forge.example/o/known", "forge.example/o/known"},
                   {"x", "/local", ""}};
  // Keyed by the session folder, so the lookup for env_.cwd finds these facts although the
  // repository on disk still names another origin.
  env_.git = gitinfo::WithKnown(nullptr, {{env_.cwd, known}});
  EXPECT_EQ(CwdRemotes(env_), std::vector<std::string>{"forge.example/o/known"});
}

}  // namespace
}  // namespace kavro::toolrun
