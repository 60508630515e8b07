/*
 * Drives the session tools by name against a local store and checks the JSON they answer. Each
 * test puts rows in the store or binds folders, sets the working folder, client or clock in
 * `env_`, and calls a tool through `Run`, which hands back the answer for indexing and keeps the
 * raw result in `last_`. The cases cover identity, the choice of a write space and its warnings,
 * context budgets, branch signals, what the personal space shows, and the space list. The state in
 * `env_` lasts through a test, so a later call sees what an earlier step set.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "memtools/internal/tools.h"
#include "toolrun/toolrun_testutil.h"

namespace kavro::memtools {
namespace {

using toolrun::testutil::FakeWriter;
using toolrun::testutil::MemoryTest;

class SessionToolsTest : public MemoryTest {
 protected:
  // Gives the parsed error when the call failed and the structured answer otherwise, so a test
  // indexes both the same way. A null stands for an error text that is not JSON or a result
  // without structured content. Every call replaces `last_`, so check it before the next one.
  base::json::Value Run(std::string_view tool, const std::string& args) {
    last_ = Call(c_, env_, tool, args);
    if (last_.is_error) return base::json::Parse(last_.text).value_or(nullptr);
    return last_.structured.value_or(nullptr);
  }

  // The row is joined from raw text with no escaping, so the arguments must hold no quotes or
  // backslashes. `extra` goes in just before the closing brace and must start with its own comma.
  void Note(const std::string& org, const std::string& id, const std::string& space,
            const std::string& slug, const std::string& type, const std::string& extra = "") {
    Put("memory_note", org,
        R"({"id":")" + id + R"(","space_id":")" + space + R"(","slug":")" + slug +
            R"(","name":"Note )" + slug + R"(","type":")" + type +
            R"(","status":"active","body":"About )" + slug + R"(.")" + extra + "}");
  }

  ToolResult last_;
};

TEST_F(SessionToolsTest, WhoamiNamesTheAgentItsOwnerAndOrganisations) {
  // The argument text is not even JSON: the table entry for this tool drops it before the handler
  // runs.
  const base::json::Value a = Run("kavro_whoami", "this is never read");
  // Comparing the whole answer as text, members in alphabetical order, makes a member that is
  // added or lost fail here too.
  EXPECT_EQ(*Marshal(a),
            R"({"actor_id":"00000000-0000-0000-0000-000000000000","actor_type":"agent",)"
            R"("client_id":"kavro-cli","credential":"agent_token","machine_id":"m1",)"
            R"("org_id":"oP","orgs":[{"id":"oP","kind":"personal","name":"Me","role":"owner",)"
            R"("slug":"me"},{"id":"oA","kind":"team","name":"Acme","role":"member",)"
            R"("slug":"acme"},{"id":"oB","kind":"team","name":"Beta","role":"member",)"
            R"("slug":"beta"}],"owner_account_id":"me","scopes":[]})");
  // For this tool the text is the structured answer itself; memory_context, tested next, gives a
  // different text.
  EXPECT_EQ(last_.text, *Marshal(a));
  SetScopes(R"(["issues:read"])");  // whoami needs no scope
  EXPECT_EQ(Run("kavro_whoami", "{}")["scopes"], base::json::Value({"issues:read"}));
}

TEST_F(SessionToolsTest, ContextOfABoundFolderSignsAHandleTheOtherToolsAccept) {
  Note("oA", "n1", "sT", "deploy", "project", R"(,"pinned":true)");
  BindFolder("b1", "oA", "sT", dir_.Join("bound"));
  FakeWriter writer(*store_);
  // An online writer is what keeps `warnings` empty below; the next test sets no writer and
  // expects offline_cache in each case.
  writer.online = true;
  env_.writer = &writer;
  env_.cwd = dir_.Join("bound");
  // A fixed clock makes the expiry exact: the handle lasts twelve hours, so midnight gives
  // 12:00:00Z.
  env_.clock = [] { return base::ParseRFC3339("2026-05-01T00:00:00Z")->instant; };

  const base::json::Value a = Run("memory_context", "");
  ASSERT_FALSE(last_.is_error) << last_.text;
  // The write space leads the read list and the personal space follows it; the resolution names
  // the bound folder as its reason.
  EXPECT_EQ(*Marshal(a["spaces"]),
            R"({"read":[{"id":"sT","kind":"team","name":"Tools","org":"acme","slug":"tools"},)"
            R"({"id":"sP","kind":"personal","name":"Home","org":"me","slug":"home"}],)"
            R"("resolution":{"detail":")" +
                dir_.Join("bound") +
                R"(","reason":"folder"},)"
                R"("write":{"id":"sT","kind":"team","name":"Tools","org":"acme","slug":"tools"}})");
  EXPECT_EQ(a["warnings"], base::json::Value::array());
  EXPECT_EQ(a["context_expires_at"], "2026-05-01T12:00:00Z");
  EXPECT_EQ(a["notice"], kMemoryNotice);
  EXPECT_EQ(a["signals"], base::json::Value({{"branch", nullptr}, {"issue", nullptr}}));
  EXPECT_EQ(a["notes"][0]["note"]["slug"], "deploy");
  EXPECT_FALSE(a["notes"][0]["note"].contains("links"));
  EXPECT_EQ(a["index"][0]["space"], "acme/tools");
  EXPECT_EQ(a["omitted"]["notes"], 0);
  EXPECT_NE(last_.text.find("<kavro-note"), std::string::npos) << last_.text;
  EXPECT_EQ(last_.text.find("\"notice\""), std::string::npos);  // the text is the context

  // The handle carries the decision: the index tool lists that space from anywhere.
  env_.cwd = dir_.Join("elsewhere");
  const base::json::Value index =
      Run("memory_index", R"({"context_id":")" + Str(a["context_id"]) + R"("})");
  EXPECT_EQ(index["space"]["id"], "sT") << last_.text;
}

TEST_F(SessionToolsTest, ContextResolutionsWithTheirWarnings) {
  BindFolder("b1", "oA", "sT", dir_.Join("twice"));
  BindFolder("b2", "oB", "sB", dir_.Join("twice"));
  // In an unbound folder writes fall back to the personal space. Two spaces bound to one folder
  // leave the write space null until the call names one. In the last case `env_.cwd` is the free
  // folder, yet the answer is ambiguous, because the `cwd` argument takes its place.
  struct Case {
    std::string cwd, args;
    std::string write;  // space id, or empty for null
    std::string reason;
    std::vector<std::string> codes;
  } cases[] = {
      {dir_.Join("free"), "{}", "sP", "default", {"folder_unbound", "offline_cache"}},
      {dir_.Join("twice"), "{}", "", "ambiguous", {"space_ambiguous", "offline_cache"}},
      {dir_.Join("twice"), R"({"space":"beta/notes"})", "sB", "explicit", {"offline_cache"}},
      {dir_.Join("free"),
       R"({"cwd":")" + dir_.Join("twice") + R"("})",
       "",
       "ambiguous",
       {"space_ambiguous", "offline_cache"}},
  };
  for (const Case& tc : cases) {
    env_.cwd = tc.cwd;
    const base::json::Value a = Run("memory_context", tc.args);
    ASSERT_FALSE(last_.is_error) << last_.text;
    const base::json::Value& w = a["spaces"]["write"];
    // A null write space is compared as an empty id, the way the table spells it.
    EXPECT_EQ(w.is_null() ? "" : Str(w["id"]), tc.write) << tc.args;
    EXPECT_EQ(a["spaces"]["resolution"]["reason"], tc.reason) << tc.args;
    std::vector<std::string> codes;
    for (const auto& warning : a["warnings"]) codes.push_back(warning["code"]);
    // The codes are compared in order, so the warning about the space must come before
    // offline_cache.
    EXPECT_EQ(codes, tc.codes) << tc.args;
  }
  const base::json::Value explicit_space = Run("memory_context", R"({"space":"beta/notes"})");
  EXPECT_EQ(explicit_space["spaces"]["resolution"]["detail"], "beta/notes");
  // The bare slug is refused as ambiguous, while the same slug with its organisation in front
  // resolved just above.
  EXPECT_EQ(Run("memory_context", R"({"space":"notes"})")["error"]["code"], "space_ambiguous");
  EXPECT_EQ(Run("memory_context", R"({"space":"acme/gone"})")["error"]["code"], "space_not_found");
}

TEST_F(SessionToolsTest, ContextBudgetsFollowTheClientsUnit) {
  // A budget of 1000 tokens becomes 2000 characters for the first client and stays 1000 tokens for
  // the second. Zero means the default, here 8000 characters, and not an empty context.
  struct Case {
    std::string client, args;
    std::string budget;
  } cases[] = {
      {"claude-code", R"({"budget_tokens":1000})", R"({"limit":2000,"unit":"chars")"},
      {"codex", R"({"budget_tokens":1000})", R"({"limit":1000,"unit":"tokens")"},
      {"", R"({"budget_tokens":0})", R"({"limit":8000,"unit":"chars")"},
  };
  for (const Case& tc : cases) {
    env_.client = tc.client;
    base::json::Value budget = Run("memory_context", tc.args)["budget"];
    ASSERT_TRUE(budget.contains("used")) << last_.text;
    // `used` depends on the rendered text, so the test only asks that it is there and compares the
    // rest. The expected texts leave off the closing brace, which is added in the comparison.
    budget.erase("used");
    EXPECT_EQ(*Marshal(budget), tc.budget + "}") << tc.client;
  }
}

TEST_F(SessionToolsTest, SignalsComeFromTheBranchUnlessAnIssueIsGiven) {
  // The issue key is found inside the branch name and put in capitals: acme-241 gives ACME-241. A
  // given issue wins over the branch, and a branch without a key leaves the issue null.
  struct Case {
    std::string args, branch, issue;
  } cases[] = {
      {R"({"branch":"feature/acme-241-fix-login"})", "feature/acme-241-fix-login", "ACME-241"},
      {R"({"branch":"feature/acme-241-fix","issue":"BETA-7"})", "feature/acme-241-fix", "BETA-7"},
      {R"({"branch":"main"})", "main", ""},
  };
  for (const Case& tc : cases) {
    const base::json::Value s = Run("memory_context", tc.args)["signals"];
    EXPECT_EQ(s["branch"], tc.branch) << tc.args;
    EXPECT_EQ(s["issue"], tc.issue.empty() ? base::json::Value() : base::json::Value(tc.issue));
  }
}

TEST_F(SessionToolsTest, ThePersonalSpaceShowsOnlyUserAndFeedbackToOtherWriteSpaces) {
  Note("oP", "p1", "sP", "me", "user");
  Note("oP", "p2", "sP", "style", "feedback");
  Note("oP", "p3", "sP", "project-x", "project");
  // Here the write space comes from a config file in the folder and not from a binding; `read`
  // adds the personal space to it.
  dir_.Write("bound/.kavro/config.toml", "space = \"tools\"\nread = [\"tools\", \"personal\"]\n");
  env_.cwd = dir_.Join("bound");
  const base::json::Value a = Run("memory_context", "{}");
  ASSERT_FALSE(last_.is_error) << last_.text;
  // The write space has the first index entry and the personal space the second, where the project
  // note must be missing.
  ASSERT_EQ(a["index"].size(), 2u) << *Marshal(a["index"]);
  std::vector<std::string> slugs;
  for (const auto& e : a["index"][1]["entries"]) slugs.push_back(e["slug"]);
  // Sorted because this test is about which notes show, not their order.
  std::sort(slugs.begin(), slugs.end());
  EXPECT_EQ(slugs, (std::vector<std::string>{"me", "style"}));
}

TEST_F(SessionToolsTest, SpacesListRightsPoliciesAndThisMachinesBindings) {
  Put("memory_space", "oA",
      R"({"id":"sC","slug":"child","name":"Child","kind":"team","status":"active",)"
      R"("parent_id":"sT","description":"Sub","write_policy":"review",)"
      R"("auto_accept_types":["user"],"agents_read_only":true})");
  // Archived, so it is left out of the five spaces expected first and appears only with
  // `include_archived`.
  Put("memory_space", "oB", R"({"id":"sZ","slug":"old","kind":"team","status":"archived"})");
  BindFolder("b1", "oA", "sC", "/work/here");
  Note("oA", "nC1", "sC", "kept", "user");
  // `extra` repeats `status`, and the later value counts: the expected `note_count` is 1, not 2.
  Note("oA", "nC2", "sC", "gone", "user", R"(,"status":"archived")");
  // This folder binding belongs to machine m2 while the caller is m1, so it must not be listed.
  // The git_remote binding names no machine and is listed with a null one.
  Put("memory_binding", "oA",
      R"({"id":"b2","space_id":"sC","kind":"folder","machine_id":"m2","pattern":"/x"})");
  Put("memory_binding", "oA",
      R"({"id":"b3","space_id":"sC","kind":"git_remote","pattern":"git@forge:o/r.git"})");

  const base::json::Value a = Run("memory_spaces", "{}");
  EXPECT_EQ(a["default_space"], "me/home");
  std::vector<std::string> ids;
  for (const auto& s : a["spaces"]) ids.push_back(s["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"sP", "sC", "sA", "sT", "sB"}));
  EXPECT_EQ(*Marshal(a["spaces"][1]),
            R"({"access":"read","agents_read_only":true,"auto_accept_types":["user"],)"
            R"("bindings":[{"kind":"folder","machine":"laptop","pattern":"/work/here"},)"
            R"({"kind":"git_remote","machine":null,"pattern":"git@forge:o/r.git"}],)"
            R"("description":"Sub","guest":false,"id":"sC","kind":"team","name":"Child",)"
            R"("note_count":1,"org":"acme","org_name":"Acme","parent":"acme/tools",)"
            R"("slug":"child","status":"active","write_policy":"review"})");
  // A space without a parent or description still has both members, as null.
  EXPECT_EQ(*Marshal(a["spaces"][3]["parent"]), "null");
  EXPECT_EQ(*Marshal(a["spaces"][3]["description"]), "null");
  const base::json::Value all = Run("memory_spaces", R"({"include_archived":true})");
  EXPECT_EQ(all["spaces"].size(), 6u);
}

}  // namespace
}  // namespace kavro::memtools
