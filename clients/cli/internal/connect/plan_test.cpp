/*
 * Checks the planners against files in a temporary folder, and Undo against plain strings, mostly
 * with tables of cases. The fixture points every path option below one temporary root, and a test
 * writes the files it needs there before planning. Files left unwritten count as missing, which
 * covers planning their creation too. No plan is applied, so the tests look at the planned changes
 * and several cases can share one tree.
 */
#include "connect/plan.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "connect/state.h"
#include "testsupport/tempdir.h"

namespace kavro::connect {
namespace {

constexpr char kPlanBin[] = "/usr/local/bin/kavro";
// The old hook is the only content, so removing it leaves an empty object; the deletion cases
// depend on that.
constexpr char kOldHook[] =
    R"({"hooks": {"Stop": [{"hooks": [{"type": "command", "command": "kavro hook claude-code stop"}]}]}})";

class PlanTest : public ::testing::Test {
 protected:
  std::string Home() const { return tmp_.Join("home"); }

  // Fills in every path, the scope and the command, so a case can spoil just the input it tests.
  // The known pointer stays null, as if no state had been recorded.
  Options UserOptions() const {
    return {.home = Home(),
            .codex_home = tmp_.Join("home/.codex"),
            .desktop_config = tmp_.Join("home/.config/Claude/claude_desktop_config.json"),
            .project = tmp_.Join("src/app"),
            .scope = "user",
            .bin = kPlanBin};
  }

  testsupport::TempDir tmp_;
};

// Cases that spoil two inputs at once fix the order of the checks: with an empty command and a
// bogus scope, the error has to be the one about the command.
TEST_F(PlanTest, MissingInputsStopPlanningBeforeAnyRead) {
  struct Case {
    const char* name;
    std::function<void(Options&)> change;
    base::Result<Plan> (*planner)(const Options&);
    std::string error;
  } cases[] = {
      {"command first", [](Options& o) { o.bin.clear(), o.scope = "bogus"; }, PlanClaude,
       "no kavro command for MCP"},
      {"user home", [](Options& o) { o.home.clear(); }, PlanClaude, "home folder is unknown"},
      {"project folder", [](Options& o) { o.scope = "project", o.project.clear(); }, PlanClaude,
       "project folder is unknown"},
      {"scope", [](Options& o) { o.scope = "global"; }, PlanClaude,
       "unknown scope \"global\" (project or user)"},
      {"desktop command", [](Options& o) { o.bin.clear(), o.desktop_config.clear(); }, PlanDesktop,
       "no kavro command for MCP"},
      {"desktop file", [](Options& o) { o.desktop_config.clear(); }, PlanDesktop,
       "the Claude Desktop config file is unknown"},
      {"codex command", [](Options& o) { o.bin.clear(), o.codex_home.clear(); }, PlanCodex,
       "no kavro command for MCP"},
      {"codex folder", [](Options& o) { o.codex_home.clear(); }, PlanCodex,
       "Codex folder is unknown"},
  };
  for (const Case& c : cases) {
    Options o = UserOptions();
    c.change(o);
    base::Result<Plan> plan = c.planner(o);
    ASSERT_FALSE(plan) << c.name;
    EXPECT_EQ(plan.error().message, c.error) << c.name;
  }
}

// Which files each planner lists, in which order, with which kind and mode, given which files
// hold old hooks.
TEST_F(PlanTest, EachClientAndScopeHasItsFilesInOrder) {
  // Both files with old hooks are changed by their clean-up and therefore listed. The project's
  // settings hold an empty object and have no record, so that clean-up stays out and only
  // .mcp.json is left in the project case.
  tmp_.Write("home/.claude/settings.json", kOldHook);
  tmp_.Write("src/app/.claude/settings.json", "{}\n");
  tmp_.Write("home/.codex/hooks.json", kOldHook);
  struct File {
    std::string path, kind;
    mode_t perm;
    bool drop;
  };
  struct Case {
    const char* name;
    std::string scope;
    base::Result<Plan> (*planner)(const Options&);
    std::string id;
    std::vector<File> files;
  } cases[] = {
      {"claude user",
       "user",
       PlanClaude,
       "claude-code|user|",
       {{"home/.claude/settings.json", "claude-settings", 0644, true},
        {"home/.claude.json", "claude-mcp", 0600, false}}},
      {"claude project, settings without old hooks",
       "project",
       PlanClaude,
       "claude-code|project|" + tmp_.Join("src/app"),
       {{"src/app/.mcp.json", "claude-mcp", 0644, false}}},
      {"desktop ignores the scope",
       "project",
       PlanDesktop,
       "claude-desktop|user|",
       {{"home/.config/Claude/claude_desktop_config.json", "desktop-mcp", 0600, false}}},
      {"codex ignores the scope",
       "project",
       PlanCodex,
       "codex|user|",
       {{"home/.codex/config.toml", "codex-config", 0600, false},
        {"home/.codex/hooks.json", "codex-hooks", 0644, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = UserOptions();
    o.scope = c.scope;
    base::Result<Plan> plan = c.planner(o);
    ASSERT_TRUE(plan) << plan.error().message;
    EXPECT_EQ(plan->id, c.id);
    ASSERT_EQ(plan->files.size(), c.files.size());
    for (size_t i = 0; i < c.files.size(); ++i) {
      const Change& got = plan->files[i];
      EXPECT_EQ(got.path, tmp_.Join(c.files[i].path));
      const std::string& rel = c.files[i].path;
      // Dropping the five characters of "home/" turns home/.claude.json into ~/.claude.json. The
      // project folder lies outside the home folder, so its files are shown with their full path.
      EXPECT_EQ(got.display, rel.starts_with("home/") ? "~/" + rel.substr(5) : tmp_.Join(rel));
      EXPECT_EQ(got.kind, c.files[i].kind);
      EXPECT_EQ(got.perm, c.files[i].perm);
      EXPECT_EQ(got.drop, c.files[i].drop);
      // True for each listed file: the hook files lose their old hooks, and the others do not
      // exist yet, so their new content differs from an empty before.
      EXPECT_TRUE(got.Changed());
    }
  }
}

// Nothing is written beforehand, not even the home folder. The settings clean-up finds nothing to
// change and no record, so only the MCP file is listed.
TEST_F(PlanTest, NewUserFileHoldsOnlyTheEntry) {
  base::Result<Plan> plan = PlanClaude(UserOptions());
  ASSERT_TRUE(plan) << plan.error().message;
  ASSERT_EQ(plan->files.size(), 1u);
  const Change& mcp = plan->files[0];
  EXPECT_FALSE(mcp.existed);
  EXPECT_EQ(mcp.before, "");
  EXPECT_TRUE(mcp.after.find("\"command\": \"/usr/local/bin/kavro\"") != std::string::npos);
  EXPECT_EQ(plan->Changes().size(), 1u);
}

// A file the state records stays in the plan unchanged, and a program-made settings file left
// with nothing is deleted rather than written as {}.
TEST_F(PlanTest, RecordedSettingsFilesStayOrGo) {
  const std::string settings = tmp_.Join("home/.claude/settings.json");
  struct Case {
    const char* name;
    std::string content;
    bool recorded, existed_before;
    bool in_plan, deleted;
    std::string after;
  } cases[] = {
      {"created by the program, only old hooks", kOldHook, true, false, true, true, ""},
      {"there before the program", kOldHook, true, true, true, false, "{}\n"},
      {"recorded and already clean", "{\"a\": 1}\n", true, true, true, false, "{\"a\": 1}\n"},
      {"not recorded and clean", "{\"a\": 1}\n", false, false, false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tmp_.Write("home/.claude/settings.json", c.content);
    FileStates known;
    // The existed field tells whether the file was there before the program, not whether it is
    // there now: in all these cases it is on disk when the plan is made.
    if (c.recorded) known[settings] = {.kind = "claude-settings", .existed = c.existed_before};
    Options o = UserOptions();
    o.known = &known;
    base::Result<Plan> plan = PlanClaude(o);
    ASSERT_TRUE(plan) << plan.error().message;
    // The MCP file is listed in each case, so the count is 2 with the settings file and 1 without
    // it.
    ASSERT_EQ(plan->files.size(), c.in_plan ? 2u : 1u);
    // Without the settings file, files[0] would be the MCP file, and the checks below would look
    // at the wrong change.
    if (!c.in_plan) continue;
    EXPECT_EQ(plan->files[0].delete_file, c.deleted);
    EXPECT_EQ(plan->files[0].after, c.after);
  }
}

TEST_F(PlanTest, LinkedFileIsEditedAtItsTargetAndShownAsGiven) {
  const std::string target = tmp_.Write("dotfiles/claude.json", "{}\n");
  // The write above creates only the dotfiles folder, and symlink does not create parent folders,
  // so the home folder has to be made first.
  ASSERT_EQ(::mkdir(Home().c_str(), 0700), 0);
  ASSERT_EQ(::symlink(target.c_str(), tmp_.Join("home/.claude.json").c_str()), 0);
  base::Result<Plan> plan = PlanClaude(UserOptions());
  ASSERT_TRUE(plan) << plan.error().message;
  EXPECT_EQ(plan->files.back().path, target);
  EXPECT_EQ(plan->files.back().display, "~/.claude.json");
  EXPECT_TRUE(plan->files.back().existed);
}

TEST_F(PlanTest, AnEditErrorCarriesTheDisplayPath) {
  // PlanClaude edits the settings before the MCP file, so this broken JSON is the first error it
  // meets.
  tmp_.Write("home/.claude/settings.json", "{\"a\": }");
  base::Result<Plan> plan = PlanClaude(UserOptions());
  ASSERT_FALSE(plan);
  EXPECT_TRUE(plan.error().message.starts_with(
      "~/.claude/settings.json: not valid JSON (fix it by hand first): "))
      << plan.error().message;

  // The settings have to parse now, or their error would hide the one from the MCP file. There the
  // kavro entry starts node, which is refused as someone else's server instead of being
  // overwritten.
  tmp_.Write("home/.claude/settings.json", "{}");
  tmp_.Write("home/.claude.json", R"({"mcpServers": {"kavro": {"command": "node"}}})");
  plan = PlanClaude(UserOptions());
  ASSERT_FALSE(plan);
  // The display path is wrapped around the error, and the cause must still be found beneath it, so
  // that callers can test for kForeignMCP.
  EXPECT_TRUE(base::Is(plan.error(), kForeignMCP));
  EXPECT_TRUE(plan.error().message.starts_with("~/.claude.json: an MCP server named"));
}

TEST(Undo, RemovesTheProgramsPartsByKind) {
  const std::string ours =
      R"({"mcpServers": {"kavro": {"command": "kavro", "args": ["mcp", "serve"]}}, "x": 1})";
  // An empty error means the case must succeed. With no entry to remove, {"x": 1} comes back byte
  // for byte, without a newline added. Once the entry is removed, mcpServers goes with it and the
  // rest is laid out anew, with two-space indentation and a final newline.
  struct Case {
    std::string kind, bytes, want, error;
  } cases[] = {
      {"desktop-mcp", "{\"x\": 1}", "{\"x\": 1}", ""},
      {"claude-mcp", ours, "{\n  \"x\": 1\n}\n", ""},
      {"claude-settings", kOldHook, "{}\n", ""},
      {"codex-hooks", kOldHook, "{}\n", ""},
      {"codex-config", "a = 1\n\n[mcp_servers.kavro]\ncommand = \"kavro\"\n", "a = 1\n", ""},
      {"agents-md", "# A\n\n<!-- kavro:memory:start -->x<!-- kavro:memory:end -->\n", "# A\n", ""},
      {"agents-md", "# A\n", "# A\n", ""},
      {"mystery", "", "", "unknown file kind \"mystery\""},
  };
  for (const Case& c : cases) {
    // The meta is empty in each case, so the codex-config case also shows that its table is
    // removed when nothing was recorded.
    base::Result<std::string> got = Undo(c.kind, c.bytes, {});
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.kind;
      EXPECT_EQ(got.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(got) << c.kind << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.kind;
  }
}

}  // namespace
}  // namespace kavro::connect
