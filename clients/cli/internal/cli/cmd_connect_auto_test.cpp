/*
 * Runs `kavro connect auto` and `kavro disconnect auto` on a machine made of temporary folders and
 * checks exit codes, output and the files left on disk. The environment points detection at two of
 * those folders, and Run hands a command line to testutil::Execute with that environment. Expected
 * documents are templates that Want fills with this run's paths, while Document parses the real
 * output and masks the part that varies with time. Runs within one test share a home folder, so
 * their order matters: client files, backups and state.json left by one command are the input of
 * the next. The last test also starts the built program as another user.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "cli/execute_testutil.h"
#include "connect/edits_testutil.h"
#include "testsupport/otheruser.h"
#include "testsupport/tempdir.h"

namespace kavro::cli {
namespace {

using connect::testutil::PeerJSON;
using connect::testutil::PeerTOML;

// A machine for the automatic commands: a home folder, fake client executables in the folders
// detection searches, and an executable file named kavro for the MCP entries.
class AutoConnectTest : public ::testing::Test {
 protected:
  // The client folders start empty, so a client counts as found once a test adds its files. The
  // fake kavro goes to bin, not bins, which keeps it out of the folders that detection searches.
  void SetUp() override {
    std::filesystem::create_directories(tmp_.Join("home"));
    std::filesystem::create_directories(tmp_.Join("apps"));
    std::filesystem::create_directories(tmp_.Join("bins"));
    bin_ = Executable("bin/kavro");
  }

  // Writes a small shell script below the temporary folder and returns its path. The execute bits
  // matter: connect auto refuses a --bin file without them, as the failure cases below show.
  std::string Executable(std::string_view rel) {
    std::string path = tmp_.Write(rel, "#!/bin/sh\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }

  // The two KAVRO_TEST_ folders stand in for the places where clients are installed, so programs
  // on the real machine do not change the result. The language is fixed because the tests compare
  // English text.
  std::map<std::string, std::string> Environment() const {
    return {{"HOME", tmp_.Join("home")},
            {"KAVRO_HOME", tmp_.Join("home/.kavro")},
            {"KAVRO_LANG", "en"},
            {"KAVRO_TEST_BIN_DIRS", tmp_.Join("bins")},
            {"KAVRO_TEST_APP_DIRS", tmp_.Join("apps")}};
  }

  // Run runs a command line on this machine; env adds to or replaces its environment.
  testutil::Ran Run(const std::vector<std::string>& args,
                    std::map<std::string, std::string> env = {},
                    std::optional<std::string> input = std::nullopt) {
    // map::merge keeps the keys that are already there, so the caller's values win and the fixture
    // fills in the rest: {"HOME", ""} stays empty instead of being replaced by the temporary home.
    env.merge(Environment());
    // The temporary folder is also the working folder, so the relative path bin/kavro names the
    // same file as bin_.
    return testutil::Execute(args, env, tmp_.path(), std::move(input));
  }

  // Expand fills the placeholders {HOME}, {BIN} and {BINS} of a template.
  std::string Expand(std::string text) const {
    // The closing brace is part of each placeholder, so replacing {BIN} cannot hit the beginning
    // of {BINS}.
    for (auto [from, to] : {std::pair{"{HOME}", tmp_.Join("home")}, std::pair{"{BIN}", bin_},
                            std::pair{"{BINS}", tmp_.Join("bins")}}) {
      // Splitting at the placeholder and joining with the path replaces every occurrence; a text
      // without the placeholder stays one piece and comes back unchanged.
      text = base::JoinStrings(base::Split(text, from), to);
    }
    return text;
  }

  // Document parses a command's JSON output; a backup folder, whose name holds the time, is
  // checked and replaced by {BACKUP}.
  base::json::Value Document(const std::string& out) {
    // gtest allows ASSERT macros only in functions that return void, so a parse error is recorded
    // with EXPECT and a null value is returned. The caller goes on, and its comparison with a real
    // document fails too.
    base::Result<base::json::Value> doc = base::json::Parse(out);
    EXPECT_TRUE(doc) << out;
    if (!doc) return nullptr;
    if (doc->contains("clients")) {
      for (base::json::Value& c : (*doc)["clients"]) {
        // Entries without a backup are left as they are, so a backup that is missing or unexpected
        // still shows up as a difference from the wanted document.
        if (!c.contains("backup")) continue;
        const std::string backup = c["backup"];
        // The folder must lie in the backups folder of this machine and carry the client's id
        // after a dash, for example "-claude-code"; the rest of the name is not checked.
        EXPECT_TRUE(backup.starts_with(tmp_.Join("home/.kavro/backups/")) &&
                    backup.find("-" + c["client"].get<std::string>()) != std::string::npos)
            << backup;
        c["backup"] = "{BACKUP}";
      }
    }
    return *doc;
  }

  // Placeholders are filled before parsing, so paths go into the JSON text unescaped. That works
  // as long as the temporary path holds no quotes or backslashes.
  base::json::Value Want(const std::string& json) {
    base::Result<base::json::Value> doc = base::json::Parse(Expand(json));
    EXPECT_TRUE(doc) << json;
    return doc ? *doc : nullptr;
  }

  // Reads the list of clients the user turned off from state.json. A state without the member
  // gives an empty object, so callers can ask for size or a key without checking first.
  base::json::Value Declined() {
    base::json::Value state = PeerJSON(tmp_.Read("home/.kavro/connect/state.json"));
    return state.contains("declined") ? state["declined"] : base::json::Value::object();
  }

  // gtest builds a new fixture for each test, so every test starts with its own folder and nothing
  // carries over from one test to another.
  testsupport::TempDir tmp_;
  std::string bin_;
};

// A client that was not found has no evidence, files or notes in its entry, so this constant and
// the next are complete objects.
constexpr char kNotFoundDesktop[] =
    R"({"client": "claude-desktop", "name": "Claude Desktop", "found": false, "status": "not_found"})";
constexpr char kNotFoundCodex[] =
    R"({"client": "codex", "name": "Codex", "found": false, "status": "not_found"})";
// Bare members without the surrounding braces: each step opens the object, inserts this and then
// adds its own status and files. The evidence lists the settings file before the executable.
constexpr char kClaudeFound[] =
    R"("client": "claude-code", "name": "Claude Code", "found": true,
       "evidence": ["{HOME}/.claude.json", "{BINS}/claude"])";
// The file entry for a .claude.json that was there before and is altered by the plan. Steps where
// nothing changes or where the file is restored spell out their own entry.
constexpr char kClaudeFile[] =
    R"({"path": "{HOME}/.claude.json", "kind": "claude-mcp", "existed": true, "changed": true})";

// The road of the desktop app, step by step on one machine: each step's document (member order
// included) or text, exit code and what it leaves on disk.
TEST_F(AutoConnectTest, TheAppsRoadStepByStep) {
  // Kept as exact text, since later steps compare the file with it byte for byte.
  const std::string original = "{\"numStartups\": 2}\n";
  tmp_.Write("home/.claude.json", original);
  Executable("bins/claude");
  // Ends inside an open parenthesis; each use appends the client id and the closing ")".
  const std::string declined_line =
      " — turned off by you earlier, skipped (connect again: kavro connect auto --client ";
  // One command and what it must give. Either json or text is filled, according to whether the
  // command asks for --json, and check may be left out when the output says enough.
  struct Step {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string json;  // the expected document, or empty
    std::string text;  // the expected start of the text output, or empty
    std::function<void()> check;
  } steps[] = {
      {"a document without --yes writes nothing",
       {"connect", "auto", "--json", "--bin", bin_},
       0,
       std::string(R"({"action": "connect", "bin": "{BIN}", "dry_run": true, "clients": [{)") +
           kClaudeFound + R"(, "status": "would_connect", "files": [)" + kClaudeFile + "]}, " +
           kNotFoundDesktop + ", " + kNotFoundCodex + R"(], "protected_paths": []})",
       "",
       [&] {
         // The preview must leave both the client file and the state alone, because the next step
         // expects to connect an untouched machine.
         EXPECT_EQ(tmp_.Read("home/.claude.json"), original);
         EXPECT_FALSE(std::filesystem::exists(tmp_.Join("home/.kavro/connect/state.json")));
       }},
      {"--yes --json connects with a backup",
       {"connect", "auto", "--yes", "--json", "--bin", bin_},
       0,
       std::string(R"({"action": "connect", "bin": "{BIN}", "dry_run": false, "clients": [{)") +
           kClaudeFound + R"(, "status": "connected", "files": [)" + kClaudeFile +
           R"(], "backup": "{BACKUP}", "notes": ["restart_client"]}, )" + kNotFoundDesktop + ", " +
           kNotFoundCodex + R"(], "protected_paths": []})",
       "",
       [&] {
         // The entry must start the program given with --bin, not some other kavro found on the
         // machine.
         EXPECT_EQ(PeerJSON(tmp_.Read("home/.claude.json"))["mcpServers"]["kavro"]["command"],
                   bin_);
       }},
      {"a second run is already connected",
       {"connect", "auto", "--yes", "--json", "--bin", bin_},
       0,
       std::string(R"({"action": "connect", "bin": "{BIN}", "dry_run": false, "clients": [{)") +
           kClaudeFound +
           R"(, "status": "already_connected", "files": [{"path": "{HOME}/.claude.json",
               "kind": "claude-mcp", "existed": true, "changed": false}]}, )" +
           kNotFoundDesktop + ", " + kNotFoundCodex + R"(], "protected_paths": []})"},
      {"disconnect gives the file back and remembers",
       {"disconnect", "auto", "--yes", "--json"},
       0,
       R"({"action": "disconnect", "dry_run": false, "clients": [
           {"client": "claude-code", "name": "Claude Code", "found": false,
            "status": "disconnected", "files": [{"path": "{HOME}/.claude.json",
            "kind": "claude-mcp", "existed": true, "changed": true, "how": "restore"}]},
           {"client": "claude-desktop", "name": "Claude Desktop", "found": false,
            "status": "not_connected"},
           {"client": "codex", "name": "Codex", "found": false, "status": "not_connected"}],
          "protected_paths": []})",
       "",
       [&] {
         // Equal bytes show that the backup itself was put back, matching "how": "restore" in the
         // document.
         EXPECT_EQ(tmp_.Read("home/.claude.json"), original);
         base::json::Value declined = Declined();
         // Three entries although one client was connected: without --client, disconnect auto also
         // remembers the clients that had no connection. The next step relies on this when it
         // expects all three to be skipped.
         EXPECT_EQ(declined.size(), 3u) << declined.dump();
       }},
      {"every client turned off is skipped",
       {"connect", "auto", "--bin", bin_},
       0,
       "",
       "MCP will call: " + bin_ + "\nClaude Code" + declined_line + "claude-code)\nClaude Desktop" +
           declined_line + "claude-desktop)\nCodex" + declined_line +
           "codex)\nClaude Code, Claude Desktop and Codex were not found on this machine — "
           "nothing to connect.\n"},
      {"a named client is connected and taken off the list",
       {"connect", "auto", "--client", "codex", "--yes", "--json", "--bin", bin_},
       0,
       R"({"action": "connect", "bin": "{BIN}", "dry_run": false, "clients": [
           {"client": "codex", "name": "Codex", "found": false, "status": "connected",
            "files": [{"path": "{HOME}/.codex/config.toml", "kind": "codex-config",
                       "existed": false, "changed": true}],
            "notes": ["restart_client"]}],
          "protected_paths": []})",
       "",
       [&] {
         PeerTOML(tmp_.Read("home/.codex/config.toml"));
         base::json::Value declined = Declined();
         // Naming a client with --client overrides the remembered refusal for that client alone;
         // the other two stay turned off.
         EXPECT_TRUE(declined.contains("claude-code") && declined.contains("claude-desktop") &&
                     !declined.contains("codex"))
             << declined.dump();
       }},
      {"--remember=false takes a client off the list",
       {"disconnect", "auto", "--client", "codex", "--remember=false", "--yes", "--json"},
       0,
       R"({"action": "disconnect", "dry_run": false, "clients": [
           {"client": "codex", "name": "Codex", "found": false, "status": "disconnected",
            "files": [{"path": "{HOME}/.codex/config.toml", "kind": "codex-config",
                       "existed": true, "changed": true, "how": "restore"}]}],
          "protected_paths": []})",
       "",
       [&] {
         // Connect had created both the folder and the file, so giving back the earlier state
         // means that neither is left.
         EXPECT_FALSE(std::filesystem::exists(tmp_.Join("home/.codex")));
         // A plain disconnect auto would have put codex on the list again, as the fourth step
         // shows; --remember=false prevents that.
         EXPECT_FALSE(Declined().contains("codex"));
       }},
      {"clients in the fixed order, each once; --dry-run beats --yes",
       {"connect", "auto", "--client", "codex, claude,,codex", "--dry-run", "--yes", "--json",
        "--bin", bin_},
       0,
       std::string(R"({"action": "connect", "bin": "{BIN}", "dry_run": true, "clients": [{)") +
           kClaudeFound + R"(, "status": "would_connect", "files": [)" + kClaudeFile + R"(]},
           {"client": "codex", "name": "Codex", "found": false, "status": "would_connect",
            "files": [{"path": "{HOME}/.codex/config.toml", "kind": "codex-config",
                       "existed": false, "changed": true}]}],
          "protected_paths": []})",
       "",
       [&] {
         // The list "codex, claude,,codex" became claude-code and codex: spaces are trimmed, the
         // empty item and the repeat are dropped, the short name is resolved and the order typed
         // does not count. With --dry-run next to --yes, nothing may be written.
         EXPECT_EQ(tmp_.Read("home/.claude.json"), original);
         EXPECT_FALSE(std::filesystem::exists(tmp_.Join("home/.codex")));
       }},
      {"nothing remembered",
       {"disconnect", "auto", "--remember=false", "--yes"},
       0,
       "",
       "Claude Code — not connected\nClaude Desktop — not connected\nCodex — not connected\n",
       [&] {
         // claude-code and claude-desktop were still on the list before this step. Taking off the
         // last names removes the whole member from the state instead of leaving an empty one.
         EXPECT_FALSE(PeerJSON(tmp_.Read("home/.kavro/connect/state.json")).contains("declined"));
       }},
  };
  // Each step builds on the disk state left by the one before, so the steps cannot be reordered or
  // run alone. The loop does not stop at a failure; when several steps fail, look at the first
  // one.
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    testutil::Ran r = Run(step.args);
    EXPECT_EQ(r.code, step.code) << r.err;
    EXPECT_EQ(r.err, "");
    if (!step.json.empty()) {
      // Both sides are parsed before they are compared, so line breaks and spaces in the templates
      // above need not match the program's layout.
      base::json::Value got = Document(r.out);
      base::json::Value want = Want(step.json);
      EXPECT_EQ(got, want) << "got  " << got.dump() << "\nwant " << want.dump();
    }
    if (!step.text.empty()) {
      // The start is compared, not the whole output, so a command may print more after the
      // expected text.
      EXPECT_TRUE(r.out.starts_with(step.text)) << r.out;
    }
    if (step.check) step.check();
  }
}

TEST_F(AutoConnectTest, FailuresBeforePlanningGiveTheFailureDocument) {
  // Two programs that exist but cannot be used: a file written without the chmod that Executable
  // does, and on the next line a folder named kavro.
  tmp_.Write("not-executable/kavro", "#!/bin/sh\n");
  std::filesystem::create_directories(tmp_.Join("folder/kavro"));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    // message holds the start of the expected message. For the state that does not decode it ends
    // at ": ", because the decoder's own words follow.
    std::string action, code, message;
  } cases[] = {
      {"an unknown client",
       {"connect", "auto", "--client", "claude bogus", "--bin", bin_},
       {},
       "connect",
       "bad_client",
       "unknown client \"bogus\": claude-code, claude-desktop or codex"},
      {"an unknown client to disconnect",
       {"disconnect", "auto", "--client", "x"},
       {},
       "disconnect",
       "bad_client",
       "unknown client \"x\": claude-code, claude-desktop or codex"},
      {"a missing program",
       {"connect", "auto", "--bin", tmp_.Join("missing/kavro")},
       {},
       "connect",
       "bad_bin",
       tmp_.Join("missing/kavro") + ": no such file"},
      {"a program without execute bits",
       {"connect", "auto", "--bin", tmp_.Join("not-executable/kavro")},
       {},
       "connect",
       "bad_bin",
       tmp_.Join("not-executable/kavro") + ": the file is not executable"},
      {"a folder",
       {"connect", "auto", "--bin", tmp_.Join("folder/kavro")},
       {},
       "connect",
       "bad_bin",
       tmp_.Join("folder/kavro") + ": not a file"},
      {"no home folder",
       {"connect", "auto", "--bin", bin_},
       {{"HOME", ""}},
       "connect",
       "no_home",
       "HOME is not set — the home folder is unknown"},
      {"a state that does not decode",
       {"disconnect", "auto"},
       {{"KAVRO_HOME", tmp_.Join("broken")}},
       "disconnect",
       "state",
       tmp_.Join("broken/connect/state.json") + ": "},
  };
  // Half a JSON object. The last case alone points KAVRO_HOME here, so the other cases do not read
  // it.
  tmp_.Write("broken/connect/state.json", "{");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case runs twice, first with --json and then as typed; the copy keeps the flag out of
    // the second run.
    std::vector<std::string> args = c.args;
    args.push_back("--json");
    testutil::Ran r = Run(args, c.env);
    EXPECT_EQ(r.code, 1);
    // With --json even a failure goes to standard output as a document, so a program that reads it
    // needs one stream. The text run further down expects the reverse: empty output and the
    // message on standard error.
    EXPECT_EQ(r.err, "");
    base::json::Value doc = Document(r.out);
    const std::string message = doc["error"]["message"];
    EXPECT_TRUE(message.starts_with(c.message)) << message;
    // Once the start is checked, the message is cut down to it, so the whole document can be
    // compared for equality even where the end of the message is not fixed.
    doc["error"]["message"] = c.message;
    // There is no bin member and no client, even where --bin was given, because the run ends
    // before a plan exists. dry_run is false although --yes is missing, whereas a planned run
    // without --yes reports true.
    base::json::Value want = base::json::Value::object();
    want["action"] = c.action;
    want["dry_run"] = false;
    want["clients"] = base::json::Value::array();
    want["protected_paths"] = base::json::Value::array();
    want["error"] = {{"code", c.code}, {"message", c.message}};
    EXPECT_EQ(doc, want) << doc.dump();

    r = Run(c.args, c.env);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("kavro: " + c.message)) << r.err;
  }
  // None of the failed runs may have recorded anything in the ordinary home folder.
  EXPECT_FALSE(std::filesystem::exists(tmp_.Join("home/.kavro/connect/state.json")));

  testutil::Ran r = Run({"connect", "auto", "--bin", "bin/kavro", "--json"});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(Document(r.out)["bin"], bin_) << "a relative program path is made absolute";
}

// One client's failure does not stop the others; a protected file is reported but is no failure
// of connect auto, while disconnect auto counts it as one when it applies.
TEST_F(AutoConnectTest, ForeignEntriesAndProtectedFoldersPerClient) {
  // An entry named kavro that starts another program was not written by connect, so it must be
  // reported as foreign and not overwritten.
  tmp_.Write("home/.claude.json", R"({"mcpServers": {"kavro": {"command": "node"}}})");
  Executable("bins/claude");
  Executable("bins/codex");
  std::filesystem::create_directories(tmp_.Join("apps/Claude.app"));
  // The desktop app is connected before its folder becomes protected on the next line. That leaves
  // a recorded connection whose file can no longer be changed, which the disconnect half of this
  // test needs.
  ASSERT_EQ(Run({"connect", "auto", "--client", "desktop", "--yes", "--bin", bin_}).code, 0);
  // ~/.config holds the desktop app's file; ~/.claude.json and ~/.codex lie outside it, so one
  // client of the three is affected.
  tmp_.Write("home/.kavro/config.toml", "protected_paths = [\"~/.config\"]\n");

  testutil::Ran r = Run({"connect", "auto", "--yes", "--json", "--bin", bin_});
  // The exit code comes from the foreign entry of Claude Code. The later run without that entry
  // returns 0 although the desktop app is still refused.
  EXPECT_EQ(r.code, 1);
  base::json::Value doc = Document(r.out);
  // The lines below index the clients by position, so a shorter list has to end the test here. The
  // order is claude-code, claude-desktop, codex.
  ASSERT_EQ(doc["clients"].size(), 3u) << r.out;
  EXPECT_EQ(doc["clients"][0]["status"], "error");
  EXPECT_EQ(doc["clients"][0]["error"]["code"], "foreign_mcp");
  EXPECT_EQ(doc["clients"][1]["status"], "protected");
  EXPECT_EQ(doc["clients"][1]["error"]["code"], "protected");
  EXPECT_TRUE(doc["clients"][1]["error"]["message"].get<std::string>().starts_with(
      "refused: " + tmp_.Join("home/.config/Claude/claude_desktop_config.json") +
      " is inside the protected folder "));
  EXPECT_EQ(doc["clients"][2]["status"], "connected");
  // The folder is reported as written in config.toml, with the tilde and not as a full path.
  EXPECT_EQ(doc["protected_paths"], base::json::Value::parse(R"(["~/.config"])"));

  // Takes the foreign entry away, so the protected desktop app is the one refusal left in the next
  // run, which is confirmed by typed input instead of --yes.
  tmp_.Write("home/.claude.json", "{}\n");
  r = Run({"connect", "auto", "--bin", bin_}, {}, "y\n");
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  // Paths in the home folder are shortened to ~, while the bins folder lies beside the home and is
  // shown in full.
  EXPECT_NE(r.out.find("Claude Code — found: ~/.claude.json, " + tmp_.Join("bins/claude")),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Claude Desktop — not connected: refused: "), std::string::npos);
  // Codex was connected by the run that returned 1, so a failure elsewhere did not take its
  // connection back.
  EXPECT_NE(r.out.find("Codex — already connected, nothing to change\n"), std::string::npos);
  EXPECT_NE(r.out.find("Claude Code — connected.\nBackups of the previous files: " +
                       tmp_.Join("home/.kavro/backups/")),
            std::string::npos)
      << r.out;
  // Only Claude Code is named for a restart, since it is the one client this run changed.
  EXPECT_TRUE(r.out.ends_with(
      "Restart Claude Code so it reloads its settings.\nKavro works only when you ask: agents "
      "write and read memory through the MCP tools when you ask them to; Kavro collects nothing "
      "by itself.\nIn protected folders (~/.config) the Kavro MCP does nothing.\nTo undo: kavro "
      "disconnect auto (or --client …).\n"))
      << r.out;

  r = Run({"disconnect", "auto", "--json"});
  EXPECT_EQ(r.code, 0) << "a run that writes nothing does not fail";
  EXPECT_EQ(Document(r.out)["clients"][1]["error"]["code"], "protected");
  // The same refusal as in the preview before, but now with --yes: the status turns from a report
  // into an error and the exit code follows. The clients before and after it in the list are still
  // disconnected.
  r = Run({"disconnect", "auto", "--yes", "--json"});
  EXPECT_EQ(r.code, 1);
  doc = Document(r.out);
  EXPECT_EQ(doc["clients"][0]["status"], "disconnected");
  EXPECT_EQ(doc["clients"][1]["status"], "error");
  EXPECT_EQ(doc["clients"][1]["error"]["code"], "protected");
  EXPECT_EQ(doc["clients"][2]["status"], "disconnected");
  EXPECT_TRUE(std::filesystem::exists(tmp_.Join("home/.config/Claude/claude_desktop_config.json")));
}

TEST_F(AutoConnectTest, AProjectConnectionIsNotTheAutomaticOne) {
  const std::string project = tmp_.Join("home/src/app");
  std::filesystem::create_directories(project);
  // Calls Execute directly because Run fixes the working folder to the temporary root, and a
  // project connection depends on the folder it is made from.
  ASSERT_EQ(
      testutil::Execute({"connect", "claude-code", "--command", bin_, "-y"}, Environment(), project)
          .code,
      0);
  const std::string mcp = tmp_.Read("home/src/app/.mcp.json");
  testutil::Ran r = Run({"disconnect", "auto", "--yes", "--json"});
  ASSERT_EQ(r.code, 0) << r.out;
  // The state does hold a Claude Code connection, but one made for a project. disconnect auto must
  // not take it for its own, so the file and the record checked below stay.
  EXPECT_EQ(Document(r.out)["clients"][0]["status"], "not_connected");
  EXPECT_EQ(tmp_.Read("home/src/app/.mcp.json"), mcp);
  base::json::Value state = PeerJSON(tmp_.Read("home/.kavro/connect/state.json"));
  ASSERT_EQ(state["connections"].size(), 1u);
  // The id joins client, scope and project folder with "|", which is how connections of one client
  // for different places are told apart.
  EXPECT_EQ(state["connections"][0]["id"], "claude-code|project|" + project);
}

// An undo that fails while applying is named in the text, by the built program run as another
// user who may read the client's folder but not write it.
TEST_F(AutoConnectTest, AnUndoFailingWhileApplyingIsNamed) {
  const char* built = std::getenv("KAVRO_BINARY");
  // Checked before any setup, because the pointer later becomes a string in argv and a null
  // pointer cannot.
  ASSERT_NE(built, nullptr) << "KAVRO_BINARY names the built program";
  tmp_.Write("home/.claude.json", "{\"numStartups\": 2}\n");
  ASSERT_EQ(Run({"connect", "auto", "--client", "claude", "--yes", "--bin", bin_}).code, 0);
  // The other user has to reach the home folder and read the client's file. Mode 0755 grants that
  // but no right to create files there, which is what makes the undo fail later on.
  for (const std::string& dir : {tmp_.path(), tmp_.Join("home")}) ::chmod(dir.c_str(), 0755);
  ::chmod(tmp_.Join("home/.claude.json").c_str(), 0644);
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(tmp_.Join("home/.kavro"))) {
    // State and backups go to the other user, so the run gets past them and fails at the client's
    // file. lchown changes a link itself and not its target. Giving files away needs root rights,
    // so the test stops here without them.
    ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0);
  }
  // The iterator visits what is inside the folder but not the folder itself, so that needs its own
  // call.
  ASSERT_EQ(::chown(tmp_.Join("home/.kavro").c_str(), 65534, 65534), 0);

  const testsupport::OtherUser nobody;
  base::Result<base::RunResult> ran = base::RunCommand(
      nobody.Wrap({.argv = {built, "disconnect", "auto", "--client", "claude", "--yes"},
                   .env = {"HOME=" + tmp_.Join("home"), "KAVRO_HOME=" + tmp_.Join("home/.kavro"),
                           "KAVRO_LANG=en", "PATH=/usr/bin:/bin"}}));
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_EQ(ran->exit_code, 1) << ran->out << ran->err;
  EXPECT_EQ(ran->err, "");
  // The failing path is a temporary file next to the target: the new content goes there first, and
  // opening it is what the home folder's mode forbids. ~/.claude.json itself is not touched.
  const size_t failure = ran->out.find("Claude Code — not connected: ~/.claude.json: open " +
                                       tmp_.Join("home") + "/.kavro-tmp-");
  ASSERT_NE(failure, std::string::npos) << ran->out;
  // If the preview were missing, find would give npos, the largest value, and this comparison
  // would fail as well.
  EXPECT_GT(failure, ran->out.find("+++ ~/.claude.json")) << "named after the preview";
  EXPECT_NE(ran->out.find("permission denied\n", failure), std::string::npos) << ran->out;
  EXPECT_EQ(ran->out.find("disconnected."), std::string::npos);
  base::json::Value state = PeerJSON(tmp_.Read("home/.kavro/connect/state.json"));
  EXPECT_EQ(state["connections"].size(), 1u) << "the connection stays recorded";
}

}  // namespace
}  // namespace kavro::cli
