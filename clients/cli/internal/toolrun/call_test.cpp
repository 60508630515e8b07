#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "toolrun/toolrun.h"
#include "toolrun/toolrun_testutil.h"
#include "toolrun/write_testutil.h"

namespace kavro::toolrun {
namespace {

using testutil::ToolTest;
using testutil::WriteToolTest;

constexpr std::string_view kUnknownTool =
    R"({"error":{"code":"validation_failed","hint":"Call tools/list to see the tools.",)"
    R"("status":400,"title":"Unknown tool","type":"about:blank"}})";

TEST_F(ToolTest, NamesNoToolKnowsAnswerUnknownTool) {
  for (std::string_view name : {"kavro_manual", "Search", "MEMORY_SEARCH", "", "no_such_tool"}) {
    const ToolResult r = Call(c_, env_, name, "{}");
    EXPECT_EQ(r.text, kUnknownTool) << name;
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(r.structured, std::nullopt);
  }
}

TEST_F(ToolTest, APathToolInAProtectedFolderIsRefusedBeforeItRuns) {
  const std::string secret = dir_.Join("secret");
  dir_.Write("config.toml", "protected_paths = [\"" + secret + "\"]\n");
  env_.cwd = dir_.path();
  const std::string refused =
      R"({"error":{"code":"folder_protected","hint":"This folder is protected in Kavro ()" +
      secret + R"(, config.toml): memory is neither read nor written here.","path":")" + secret +
      R"(/app","status":403,"title":"Protected folder","type":"about:blank"}})";

  struct Case {
    std::string tool, args;
    bool refused;
  } cases[] = {
      {"project_create", R"({"cwd":"secret/app"})", true},  // relative to the session folder
      {"memory_context", R"(  {"cwd":")" + secret + R"(/app"}  )", true},
      {"project_create", R"({"cwd":"open"})", false},
      {"project_create", "", false},
      {"issue_create", R"({"cwd":")" + secret + R"(/app"})", false},  // not a path tool
  };
  // A call the guard lets through reaches its tool, which answers for itself.
  const auto guarded = [](const ToolResult& r) {
    return r.text.find("folder_protected") != std::string::npos;
  };
  for (const Case& tc : cases) {
    const ToolResult r = Call(c_, env_, tc.tool, tc.args);
    if (tc.refused) {
      EXPECT_EQ(r.text, refused) << tc.tool << tc.args;
      EXPECT_TRUE(r.is_error);
      EXPECT_EQ(r.structured, std::nullopt);
    } else {
      EXPECT_FALSE(guarded(r)) << tc.tool << tc.args << r.text;
    }
  }

  // Without a home folder the call-side guard has no rules to apply.
  env_.home.clear();
  EXPECT_FALSE(guarded(Call(c_, env_, "project_create", R"({"cwd":"secret/app"})")));
}

// The agent signed in anew while the replica still holds the copy of the sign-in before: no tool
// reads or writes that copy. A call waits for the sync to take up the new sign-in, here at once
// when asked, and then runs; with no sync behind the writer it answers at once that the sign-in is
// not ready, and nothing is queued. A copy that records no sign-in, or nobody signed in, lets
// every call through as before.
TEST_F(WriteToolTest, ACallWaitsForTheCopyOfANewSignIn) {
  struct Case {
    const char* name;
    const char* held;     // the sign-in whose copy the replica holds
    const char* current;  // the agent's sign-in now
    bool follows;         // the sync takes the sign-in up when asked
    bool runs;
  } cases[] = {
      {"the copy is the sign-in's", "s1", "s1", false, true},
      {"a new sign-in the sync takes up", "s1", "s2", true, true},
      {"a new sign-in and no sync", "s1", "s2", false, false},
      {"a copy that records no sign-in", "", "s2", false, true},
      {"nobody signed in", "s1", "", false, true},
  };
  const Value pending = {
      {"type", "about:blank"},
      {"title", "Sign-in not ready"},
      {"status", 503},
      {"code", "sign_in_pending"},
      {"hint",
       "Kavro was just signed in, and the copy of that account is not on this machine yet, so "
       "nothing was read or written. Retry in a few seconds; if this lasts, check that the Kavro "
       "daemon runs (kavro doctor)."}};
  int n = 0;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto copy_of = [this](const std::string& signin) {
      ASSERT_TRUE(
          store_->UpdateIdentity(c_, [&](replica::Identity& id) { id.agent_signin = signin; }));
    };
    copy_of(tc.held);
    std::function<bool()> follow;
    if (tc.follows) {
      follow = [&copy_of, current = std::string(tc.current)] {
        copy_of(current);
        return true;
      };
    }
    writer_->SetSignIn(tc.current, follow);
    const size_t queued = writer_->Mutations().size();
    const ToolResult written =
        Run("memory_write", R"({"slug":"n)" + std::to_string(++n) +
                                R"(","name":"N","description":"D","type":"project","body":"b"})");
    const ToolResult who = Run("kavro_whoami", "{}");
    if (tc.runs) {
      EXPECT_EQ(AnswerOf(written).value("status", ""), "queued");
      EXPECT_EQ(writer_->Mutations().size(), queued + 1);
      EXPECT_EQ(AnswerOf(who).value("org_id", ""), "oP");
    } else {
      EXPECT_EQ(ProblemOf(written), pending);
      EXPECT_EQ(writer_->Mutations().size(), queued);
      EXPECT_EQ(ProblemOf(who), pending);
    }
  }
}

TEST(Results, AnswersAreSortedUnescapedJSONWithoutALineBreak) {
  base::json::Value value = {{"z", "<a & b>"}, {"a", {{"y", {{{"d", 1}, {"c", 2.5}}}}, {"x", {}}}}};
  const ToolResult ok = JSONResult(value);
  EXPECT_EQ(ok.text, R"({"a":{"x":null,"y":[{"c":2.5,"d":1}]},"z":"<a & b>"})");
  EXPECT_EQ(ok.structured, value);
  EXPECT_FALSE(ok.is_error);

  const ToolResult failed = ErrorResult(MakeProblem("T", 409, "c", "h", {{"candidates", {"x"}}}));
  EXPECT_EQ(failed.text,
            R"({"error":{"candidates":["x"],"code":"c","hint":"h","status":409,"title":"T",)"
            R"("type":"about:blank"}})");
  EXPECT_TRUE(failed.is_error);
  EXPECT_EQ(failed.structured, std::nullopt);

  // A value the encoder refuses leaves the text empty.
  EXPECT_EQ(JSONResult(base::json::Value(std::nan(""))).text, "");
}

TEST(Results, WireFormRoundTrips) {
  struct Case {
    ToolResult r;
    std::string_view wire;
  } cases[] = {
      {JSONResult({{"b", 1}, {"a", "x"}}),
       R"({"structured":{"a":"x","b":1},"text":"{\"a\":\"x\",\"b\":1}"})"},
      {ErrorResult(MakeProblem("T", 400, "c", "h")),
       R"({"is_error":true,"text":"{\"error\":{\"code\":\"c\",\"hint\":\"h\",\"status\":400,\"title\":\"T\",\"type\":\"about:blank\"}}"})"},
      {ToolResult{.text = "plain"}, R"({"text":"plain"})"},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(*Marshal(ToJSON(tc.r)), tc.wire);
    auto back = ToolResultFromJSON(*base::json::Parse(tc.wire));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back->text, tc.r.text);
    EXPECT_EQ(back->is_error, tc.r.is_error);
    ASSERT_EQ(back->structured.has_value(), tc.r.structured.has_value());
    if (tc.r.structured) {
      EXPECT_EQ(*Marshal(*back->structured), *Marshal(*tc.r.structured));
    }
  }
  for (std::string_view bad :
       {R"({"structured":{}})", R"({"text":1})", R"({"text":"x","is_error":"yes"})", "[]"}) {
    EXPECT_FALSE(ToolResultFromJSON(*base::json::Parse(bad))) << bad;
  }
}

}  // namespace
}  // namespace kavro::toolrun
