/*
 * Tests `kavro connect` and `kavro disconnect` for named clients from the command line down to the
 * bytes in client files and state.json. The fixture makes a home folder with a git repository and
 * works from a subfolder of it, so project files have to land at the repository root. Run passes a
 * command line to testutil::Execute, while RunProgram starts the built kavro as a child with a
 * time limit, for cases where a read could block. Many tests connect first, change something on
 * disk and then run a second command, because disconnect works from what connect recorded. The
 * final tests call NormClient and KavroCommand directly.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/path.h"
#include "base/process.h"
#include "base/strings.h"
#include "cli/connect_cmds.h"
#include "cli/execute_testutil.h"
#include "cli/selfbin.h"
#include "connect/edits_testutil.h"
#include "fsutil/fsutil.h"
#include "testsupport/program.h"
#include "testsupport/tempdir.h"

namespace kavro::cli {
namespace {

using connect::testutil::PeerJSON;
using connect::testutil::PeerTOML;

// Passed with --command, so the written entry does not depend on which kavro is on PATH. The file
// need not exist: connect writes the command as typed, unlike connect auto, which checks its
// --bin.
constexpr char kCmdBin[] = "/usr/local/bin/kavro";

// The exact content of a new .mcp.json, with two-space indentation and a final newline. Its 14
// lines are the 14 in the diff header expected below.
const std::string kMcpJSON =
    "{\n  \"mcpServers\": {\n    \"kavro\": {\n      \"type\": \"stdio\",\n      \"command\": "
    "\"/usr/local/bin/kavro\",\n      \"args\": [\n        \"mcp\",\n        \"serve\",\n        "
    "\"--client\",\n        \"claude-code\"\n      ]\n    }\n  }\n}\n";

// Printed after a first connect and again after one that changes nothing, but not after a
// --dry-run. It belongs to the project scope; a user-scope connection asks for a restart instead.
const std::string kNotesProject =
    "On the first start Claude Code asks whether to trust the MCP server from .mcp.json — approve "
    "it once.\nKavro works only when you ask: agents write and read memory through the MCP tools "
    "when you ask them to; Kavro collects nothing by itself.\nUndo: kavro disconnect "
    "claude-code\n";

// A user's machine: a home folder with a git repository whose subfolder is the working folder.
class ConnectCommandTest : public ::testing::Test {
 protected:
  // ASSERT inside SetUp ends the test before its body runs, so no test continues without the
  // repository.
  void SetUp() override {
    std::filesystem::create_directories(tmp_.Join("home/src/app/sub"));
    std::filesystem::create_directories(tmp_.Join("bin"));
    // git runs with the real environment. The PATH that Run uses holds nothing but the empty bin
    // folder, where git would not be found.
    base::Result<base::RunResult> git =
        base::RunCommand({.argv = {"git", "init", "-q", "-b", "main", tmp_.Join("home/src/app")},
                          .env = base::CurrentEnvironment()});
    ASSERT_TRUE(git && git->exit_code == 0);
    // Connect prints the repository root with links resolved. The temporary folder may itself lie
    // behind a link, so expected output uses this path and not tmp_.Join.
    root_ = *base::path::EvalSymlinks(tmp_.Join("home/src/app"));
  }

  // Runs a command line from the sub folder, below the repository root. KAVRO_HOME is not set
  // here, so the state ends up in home/.kavro. An input of nullopt means that no input is given at
  // all, which is a different case from an empty one.
  testutil::Ran Run(const std::vector<std::string>& args,
                    std::optional<std::string> input = std::nullopt) {
    return testutil::Execute(
        args, {{"HOME", tmp_.Join("home")}, {"KAVRO_LANG", "en"}, {"PATH", tmp_.Join("bin")}},
        tmp_.Join("home/src/app/sub"), std::move(input));
  }

  // RunProgram runs the built kavro as a child in the project folder; one that has not ended
  // within a minute is stopped and fails the test.
  testutil::Ran RunProgram(std::vector<std::string> args) {
    // The KAVRO_TEST_ variables keep the child, doctor included, on the temporary folder: the
    // service is a fake file and both search folders are the empty bin.
    base::Command cmd{
        .env = {"HOME=" + tmp_.Join("home"), "KAVRO_LANG=en", "PATH=" + tmp_.Join("bin"),
                "KAVRO_TEST_SERVICE_FAKE=" + tmp_.Join("service-fake.json"),
                "KAVRO_TEST_BIN_DIRS=" + tmp_.Join("bin"),
                "KAVRO_TEST_APP_DIRS=" + tmp_.Join("bin")},
        .dir = root_};
    cmd.argv.push_back(testsupport::KavroProgram());
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    // The limit turns a child that blocks into a failed test, where otherwise the whole test
    // program would hang.
    base::Result<base::RunResult> ran = base::RunCommand(cmd, {.timeout = std::chrono::minutes(1)});
    EXPECT_TRUE(ran) << ran.error().message;
    // A function that returns a value cannot use ASSERT, so a child that could not be started
    // gives an empty result and the caller's own checks go on.
    if (!ran) return {};
    EXPECT_FALSE(ran->timed_out) << base::JoinStrings(args, " ") << " did not end";
    return {ran->exit_code, ran->out, ran->err};
  }

  std::string Read(std::string_view rel) const { return tmp_.Read(rel); }
  bool Exists(std::string_view rel) const { return std::filesystem::exists(tmp_.Join(rel)); }

  testsupport::TempDir tmp_;
  std::string root_;
};

TEST_F(ConnectCommandTest, ConnectPreviewsThenWritesAtTheRepositoryRoot) {
  testutil::Ran r = Run({"connect", "claude-code", "--command", kCmdBin, "--yes"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::string diff = "--- /dev/null\n+++ ~/src/app/.mcp.json\n@@ -0,0 +1,14 @@\n";
  // The final newline is cut off before splitting, because it would add an empty last piece and
  // with it a fifteenth "+" line that the diff does not have.
  for (const std::string& line : base::Split(kMcpJSON.substr(0, kMcpJSON.size() - 1), "\n")) {
    diff += "+" + line + "\n";
  }
  EXPECT_EQ(r.out, "claude-code (" + root_ + "): files to change (1):\n" + diff +
                       "Done: claude-code is connected.\n" + kNotesProject);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Read("home/src/app/.mcp.json"), kMcpJSON);
  // The command ran in sub, so a file here would mean that the working folder was taken for the
  // project.
  EXPECT_FALSE(Exists("home/src/app/sub/.mcp.json"));
  EXPECT_EQ(PeerJSON(Read("home/src/app/.mcp.json"))["mcpServers"]["kavro"]["command"], kCmdBin);
  PeerJSON(Read("home/.kavro/connect/state.json"));

  // Again: nothing to change, nothing asked, the notes once more.
  r = Run({"connect", "claude-code", "--command", kCmdBin});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "claude-code (" + root_ + "): already connected, nothing to change.\n" + kNotesProject);
  // With --dry-run the notes make way for the line that nothing was written, even when there was
  // nothing to write.
  r = Run({"connect", "claude-code", "--command", kCmdBin, "--dry-run"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "claude-code (" + root_ +
                       "): already connected, nothing to change.\n--dry-run: nothing was "
                       "written.\n");
}

TEST_F(ConnectCommandTest, OneQuestionDecidesForEveryPlan) {
  // Spaces and line ends around the answer and its case do not count: "Y\r\n" and " yes \n" both
  // apply. The Russian answers work with English output as well, and a last line without a newline
  // is accepted. Everything else refuses, including an empty line, another language's yes and no
  // input.
  struct Case {
    std::optional<std::string> input;
    bool apply;
  } cases[] = {
      {"y\n", true},   {" yes \n", true}, {"Д\n", true},         {"да", true}, {"Y\r\n", true},
      {"ja\n", false}, {"\n", false},     {std::nullopt, false}, {"", false},  {"yess\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.value_or("<no input>"));
    // Every case needs an unconnected machine. With the files or the state of the case before,
    // connect would find nothing to change and would not ask.
    std::filesystem::remove_all(tmp_.Join("home/src/app/.mcp.json"));
    std::filesystem::remove_all(tmp_.Join("home/.codex"));
    std::filesystem::remove_all(tmp_.Join("home/.kavro"));
    testutil::Ran r = Run({"connect", "claude", "codex", "--command", kCmdBin}, c.input);
    const std::string asked = "Apply the changes? [y/N] ";
    ASSERT_NE(r.out.find(asked), std::string::npos) << r.out;
    // The first and the last occurrence are the same one, so a single question covers both
    // clients.
    EXPECT_EQ(r.out.find(asked), r.out.rfind(asked)) << "asked once";
    if (c.apply) {
      ASSERT_EQ(r.code, 0) << r.err;
      EXPECT_LT(r.out.find("Done: claude-code is connected."),
                r.out.find("Done: codex is connected."));
      EXPECT_EQ(Read("home/src/app/.mcp.json"), kMcpJSON);
      PeerTOML(Read("home/.codex/config.toml"));
    } else {
      // Refusing gives exit code 1, so a script can tell it from success, but it is no error
      // message: standard error stays empty.
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.err, "");
      EXPECT_TRUE(r.out.ends_with(asked + "Canceled: nothing was written.\n")) << r.out;
      EXPECT_FALSE(Exists("home/src/app/.mcp.json"));
      EXPECT_FALSE(Exists("home/.codex"));
      EXPECT_FALSE(Exists("home/.kavro/connect/state.json"));
    }
  }
}

TEST_F(ConnectCommandTest, DryRunShowsAndWritesNothing) {
  testutil::Ran r = Run({"connect", "codex", "--command", kCmdBin, "--dry-run"});
  ASSERT_EQ(r.code, 0) << r.err;
  // /dev/null as the old side of the diff marks a file that does not exist yet.
  EXPECT_TRUE(
      r.out.starts_with("codex (this machine): files to change (1):\n--- /dev/null\n"
                        "+++ ~/.codex/config.toml\n"))
      << r.out;
  EXPECT_TRUE(r.out.ends_with("--dry-run: nothing was written.\n"));
  // The folder must be missing too: a dry run may not even prepare the place for the file.
  EXPECT_FALSE(Exists("home/.codex"));
  EXPECT_FALSE(Exists("home/.kavro/connect/state.json"));
}

// The bad name comes last, behind two good ones, so this holds only if all names are resolved
// before the first plan is shown or applied. The quote inside the name is escaped in the message.
TEST_F(ConnectCommandTest, AnUnknownNameFailsBeforeAnythingIsPrinted) {
  testutil::Ran r = Run({"connect", "claude", "codex", "bo\"gus", "--command", kCmdBin, "--yes"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "kavro: unknown client \"bo\\\"gus\": claude-code, claude-desktop or codex\n");
  EXPECT_FALSE(Exists("home/.codex"));
}

TEST_F(ConnectCommandTest, ProtectedFoldersRefuseEveryClient) {
  // config and auth are written when they are not empty, and error is the start of the expected
  // message. In the first case Codex's own file lies outside ~/src, so the working folder alone
  // causes the refusal. In the second the machine is signed in without knowing the account's
  // folders, and connect refuses instead of taking the list for empty.
  struct Case {
    const char* name;
    std::string config, auth;
    std::string error;
  } cases[] = {
      {"a protected working folder", "protected_paths = [\"~/src\"]\n", "",
       "kavro: refused: " + tmp_.Join("home/src/app/sub") + " is inside the protected folder "},
      {"account rules not arrived yet", "", "{\"server\": \"https://k.example\"}",
       "kavro: refused: the protected folders of the account are unknown on this machine (the "
       "machine is signed in, but the protected folders of the account have not arrived yet)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the protected_paths of the first case would still apply in the second and could
    // refuse for the wrong reason.
    std::filesystem::remove_all(tmp_.Join("home/.kavro"));
    if (!c.config.empty()) tmp_.Write("home/.kavro/config.toml", c.config);
    if (!c.auth.empty()) tmp_.Write("home/.kavro/auth.json", c.auth);
    testutil::Ran r = Run({"connect", "codex", "--command", kCmdBin, "--yes"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(c.error)) << r.err;
    EXPECT_FALSE(Exists("home/.codex"));
  }
}

// Every file of a plan is checked, also one the plan leaves unchanged.
TEST_F(ConnectCommandTest, AnUnchangedFileInAProtectedFolderIsRefused) {
  // The first connect happens while the folder is not yet protected. The second would leave the
  // file as it is, so the refusal has to come from checking the plan's files and not from a write.
  ASSERT_EQ(Run({"connect", "codex", "--command", kCmdBin, "-y"}).code, 0);
  const std::string connected = Read("home/.codex/config.toml");
  tmp_.Write("home/.kavro/config.toml", "protected_paths = [\"~/.codex\"]\n");
  testutil::Ran r = Run({"connect", "codex", "--command", kCmdBin, "-y"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("kavro: refused: " + tmp_.Join("home/.codex/config.toml") +
                                " is inside the protected folder "))
      << r.err;
  EXPECT_EQ(Read("home/.codex/config.toml"), connected);
}

// With nothing left to undo, disconnect asks nothing and still forgets the connection.
TEST_F(ConnectCommandTest, DisconnectWithNothingToChangeForgetsTheConnection) {
  ASSERT_EQ(Run({"connect", "codex", "--command", kCmdBin, "-y"}).code, 0);
  std::filesystem::remove(tmp_.Join("home/.codex/config.toml"));
  // Neither -y nor any input is given. Had disconnect asked, the missing answer would have
  // canceled it with exit code 1, so the 0 below also proves that there was no question.
  testutil::Ran r = Run({"disconnect", "codex"});
  ASSERT_EQ(r.code, 0) << r.err;
  // A file deleted by the user counts as changed since connect, so the backup is not brought back.
  EXPECT_EQ(r.out,
            "~/.codex/config.toml: changed since connect — remove only Kavro's parts\nDone: codex "
            "is disconnected.\n");
  // The second run shows that the record is gone, although the first had no file to change.
  r = Run({"disconnect", "codex"});
  EXPECT_EQ(r.out, "codex is not connected with kavro connect — nothing to change.\n");
}

TEST_F(ConnectCommandTest, ACommandIsWrittenAsTyped) {
  testutil::Ran r =
      Run({"connect", "claude-code", "--scope", "user", "--command", "bin/kavro", "-y"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(PeerJSON(Read("home/.claude.json"))["mcpServers"]["kavro"]["command"], "bin/kavro");
  EXPECT_NE(r.out.find("claude-code (all projects of the user): files to change (1):"),
            std::string::npos);
  EXPECT_NE(r.out.find("Restart Claude Code so it reloads its settings."), std::string::npos);
}

TEST_F(ConnectCommandTest, AFileThatIsNotUTF8IsShownAsSuchAndStillApplied) {
  // The byte e9 is an accented e in Latin-1, but followed by a quote it is not valid UTF-8.
  tmp_.Write("home/src/app/.mcp.json", "{\"note\": \"caf\xe9\"}\n");
  testutil::Ran r = Run({"connect", "claude-code", "--command", kCmdBin, "--yes"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("files to change (1):\n~/src/app/.mcp.json: not a text file — no diff "
                       "shown\nDone: claude-code is connected.\n"),
            std::string::npos)
      << r.out;
  base::json::Value written = PeerJSON(Read("home/src/app/.mcp.json"));
  // ef bf bd is the UTF-8 form of U+FFFD, the replacement character: the file is rewritten as
  // valid UTF-8, and the byte that could not be decoded is replaced.
  EXPECT_EQ(written["note"], "caf\xef\xbf\xbd");
  EXPECT_EQ(written["mcpServers"]["kavro"]["command"], kCmdBin);
}

TEST_F(ConnectCommandTest, DisconnectGivesEveryFileBack) {
  // Each text has details that parsing and writing again could lose: four-space indentation, the
  // number 1.50 and a missing final newline, a comment and CRLF line ends. The exact comparison at
  // the end therefore needs a true restore.
  const std::map<std::string, std::string> originals = {
      {"home/src/app/.mcp.json", "{\n    \"mcpServers\": {\n        \"x\": {}\n    }\n}\n"},
      {"home/.claude.json", "{\"numStartups\": 1.50}"},
      {"home/.codex/config.toml", "# mine\r\n[features]\r\nhooks = true\r\n"},
  };
  for (const auto& [rel, text] : originals) tmp_.Write(rel, text);
  // Three commands make four connections, two of them for Claude Code with different scopes. Each
  // has its own file to give back and is disconnected on its own below.
  ASSERT_EQ(Run({"connect", "claude-code", "codex", "--command", kCmdBin, "-y"}).code, 0);
  ASSERT_EQ(Run({"connect", "claude", "--scope", "user", "--command", kCmdBin, "-y"}).code, 0);
  ASSERT_EQ(Run({"connect", "desktop", "--command", kCmdBin, "-y"}).code, 0);
  PeerJSON(Read("home/.config/Claude/claude_desktop_config.json"));

  testutil::Ran r = Run({"disconnect", "claude-code", "--dry-run"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(
      r.out.starts_with("~/src/app/.mcp.json: restore from the backup\n--- "
                        "~/src/app/.mcp.json\n+++ ~/src/app/.mcp.json\n"))
      << r.out;
  EXPECT_TRUE(r.out.ends_with("--dry-run: nothing was written.\n"));

  r = Run({"disconnect", "claude-code"}, "y\n");
  ASSERT_EQ(r.code, 0) << r.err;
  // The typed answer is not part of the output, so the result follows the question on the same
  // line.
  EXPECT_TRUE(r.out.ends_with("Apply the changes? [y/N] Done: claude-code is disconnected.\n"));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"disconnect", "claude", "--scope", "user", "-y"},
        std::vector<std::string>{"disconnect", "codex", "-y"},
        std::vector<std::string>{"disconnect", "Claude_Desktop", "-y"}}) {
    r = Run(args);
    EXPECT_EQ(r.code, 0) << r.err;
  }
  for (const auto& [rel, text] : originals) EXPECT_EQ(Read(rel), text) << rel;
  // The desktop app had no settings before, so the folders that connect made for it have to go
  // along with the file.
  EXPECT_FALSE(Exists("home/.config"));

  r = Run({"disconnect", "codex"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "codex is not connected with kavro connect — nothing to change.\n");
}

// A client file that is a link to a file the user's dotfiles have not made yet: connect creates
// the link's target, disconnect removes only that target, and the link stays as it was.
TEST_F(ConnectCommandTest, ALinkToAFileNotThereYetStaysALink) {
  // One case uses an absolute link target, and resolving the home folder first keeps other links
  // out of that path.
  const std::string dotfiles = *base::path::EvalSymlinks(tmp_.Join("home")) + "/dotfiles";
  // Makes the dotfiles folder exist, which connect requires of a link's target. At the end the
  // file also shows that disconnect left the folder and its other content alone.
  tmp_.Write("home/dotfiles/keep", "");
  std::filesystem::create_directories(tmp_.Join("home/.config/Claude"));
  std::filesystem::create_directories(tmp_.Join("home/.codex"));
  // Gives the desktop case a chain of two links: the client's file leads to desktop-link, and that
  // leads to desktop.json. The file has to be created at the end of the chain.
  ASSERT_EQ(::symlink("desktop.json", tmp_.Join("home/dotfiles/desktop-link").c_str()), 0);
  struct Case {
    std::vector<std::string> client;  // the client and its flags
    std::string link, target;         // the link below tmp_, its target as stored
    std::string file;                 // the file the link leads to, below dotfiles
    bool toml;
  } cases[] = {
      {{"claude-code", "--scope", "user"},
       "home/.claude.json",
       "dotfiles/claude.json",
       "claude.json",
       false},
      {{"claude-code"}, "home/src/app/.mcp.json", dotfiles + "/mcp.json", "mcp.json", false},
      {{"claude-desktop"},
       "home/.config/Claude/claude_desktop_config.json",
       "../../dotfiles/desktop-link",
       "desktop.json",
       false},
      {{"codex"}, "home/.codex/config.toml", "../dotfiles/codex.toml", "codex.toml", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    // The link points to nothing at this moment, since its target file has not been made.
    ASSERT_EQ(::symlink(c.target.c_str(), tmp_.Join(c.link).c_str()), 0);
    // Compares the stored target as text, so replacing the link with a regular file fails, and so
    // does rewriting a relative target as an absolute one. An ASSERT in here leaves the lambda and
    // not the test.
    auto link_kept = [&] {
      base::Result<std::string> now = base::path::ReadLink(tmp_.Join(c.link));
      ASSERT_TRUE(now) << now.error().message;
      EXPECT_EQ(*now, c.target);
    };
    std::vector<std::string> args = {"connect"};
    args.insert(args.end(), c.client.begin(), c.client.end());
    args.insert(args.end(), {"--command", kCmdBin, "-y"});
    testutil::Ran r = Run(args);
    ASSERT_EQ(r.code, 0) << r.err;
    link_kept();
    const std::string written = Read("home/dotfiles/" + c.file);
    base::json::Value peer = c.toml ? PeerTOML(written) : PeerJSON(written);
    // The table is called mcp_servers in Codex's TOML and mcpServers in the JSON files.
    EXPECT_EQ(peer["mcp" + std::string(c.toml ? "_servers" : "Servers")]["kavro"]["command"],
              kCmdBin);

    args[0] = "disconnect";
    // Drops the second and third arguments from the end and keeps the last: connect codex
    // --command <path> -y becomes disconnect codex -y.
    args.erase(args.end() - 3, args.end() - 1);  // no --command
    r = Run(args);
    ASSERT_EQ(r.code, 0) << r.err;
    link_kept();
    // The target did not exist before connect, so undoing means removing it, while the link stays
    // and points to nothing again.
    EXPECT_FALSE(Exists("home/dotfiles/" + c.file));
  }
  EXPECT_TRUE(Exists("home/dotfiles/keep"));
}

TEST_F(ConnectCommandTest, ALinkIntoAFolderNotThereYetIsRefused) {
  const std::string home = *base::path::EvalSymlinks(tmp_.Join("home"));
  // The dotfiles folder is not made in this test, so the link's target has no folder to be created
  // in.
  ASSERT_EQ(::symlink("dotfiles/claude.json", tmp_.Join("home/.claude.json").c_str()), 0);
  // The dry run has to fail in the same way, so that a preview does not promise a change that
  // applying would refuse.
  for (const char* flag : {"-y", "--dry-run"}) {
    testutil::Ran r =
        Run({"connect", "claude-code", "--scope", "user", "--command", kCmdBin, flag});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    // The message names the link by its own path and the target as a full resolved path, although
    // the link stores a relative one.
    EXPECT_EQ(r.err, "kavro: " + tmp_.Join("home/.claude.json") + " is a symbolic link to " + home +
                         "/dotfiles/claude.json, whose folder does not exist; create the folder "
                         "or change the link\n");
  }
  EXPECT_EQ(*base::path::ReadLink(tmp_.Join("home/.claude.json")), "dotfiles/claude.json");
  EXPECT_FALSE(Exists("home/dotfiles"));
  EXPECT_FALSE(Exists("home/.kavro/connect/state.json"));
}

// Codex takes a server's environment from a sub-table; one the user added after connecting goes
// with the entry, so that Codex is not left with a server "kavro" that has no command.
TEST_F(ConnectCommandTest, DisconnectTakesTheCodexEntryWithItsSubTables) {
  const std::string original = "model = \"o3\"\n\n[mcp_servers.docs]\ncommand = \"npx\"\n";
  tmp_.Write("home/.codex/config.toml", original);
  ASSERT_EQ(Run({"connect", "codex", "--command", kCmdBin, "-y"}).code, 0);
  // Stands for the user's edits after connecting: an env table for the kavro server, which has to
  // go with it, and one for docs, which has to stay.
  tmp_.Write("home/.codex/config.toml",
             Read("home/.codex/config.toml") +
                 "\n[mcp_servers.kavro.env]\nKAVRO_SPACE = \"team\"\n\n[mcp_servers.docs.env]\n"
                 "DOCS = \"1\"\n");
  testutil::Ran r = Run({"disconnect", "codex", "-y"});
  ASSERT_EQ(r.code, 0) << r.err;
  base::json::Value peer = PeerTOML(Read("home/.codex/config.toml"));
  EXPECT_FALSE(peer["mcp_servers"].contains("kavro")) << Read("home/.codex/config.toml");
  // The wanted result is the first content plus the docs table. Parsed values are compared and not
  // bytes, because the file was changed after connecting and cannot simply be restored.
  base::json::Value want = PeerTOML(original);
  want["mcp_servers"]["docs"]["env"] = {{"DOCS", "1"}};
  EXPECT_EQ(peer, want);
}

// The client files, each with the client whose connect reads it, and whether doctor reads it
// for its hooks.
struct ClientFile {
  std::string rel;
  std::vector<std::string> client;
  bool hooks;
};
// The arguments choose the scope that makes connect read the file: the Claude files in the home
// folder need --scope user, those in the project the default scope.
const ClientFile kClientFiles[] = {
    {"home/.claude.json", {"claude-code", "--scope", "user"}, false},
    {"home/.claude/settings.json", {"claude-code", "--scope", "user"}, true},
    {"home/src/app/.mcp.json", {"claude-code"}, false},
    {"home/src/app/.claude/settings.json", {"claude-code"}, true},
    {"home/.config/Claude/claude_desktop_config.json", {"claude-desktop"}, false},
    {"home/.codex/config.toml", {"codex"}, false},
    {"home/.codex/hooks.json", {"codex"}, true},
};

// A FIFO where a client's file belongs would make a reader wait for a writer for ever: connect
// refuses it at once and writes nothing, doctor names it and goes on.
TEST_F(ConnectCommandTest, AFifoInPlaceOfAClientFileIsRefusedAtOnce) {
  std::filesystem::create_directories(tmp_.Join("home/.kavro"));
  for (const ClientFile& c : kClientFiles) {
    SCOPED_TRACE(c.rel);
    const std::string path = tmp_.Join(c.rel);
    std::filesystem::create_directories(base::path::Dir(path));
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    // Both ways are tried because the plan already reads the file, so even a dry run could block
    // on it.
    for (const char* flag : {"--dry-run", "-y"}) {
      std::vector<std::string> args = {"connect"};
      args.insert(args.end(), c.client.begin(), c.client.end());
      args.insert(args.end(), {"--command", kCmdBin, flag});
      // Opening a FIFO for reading waits for a writer, so this runs in a child that can be
      // stopped.
      testutil::Ran r = RunProgram(args);
      EXPECT_EQ(r.code, 1) << flag;
      EXPECT_EQ(r.out, "") << flag;
      // Connect names the file with links resolved, while doctor's warning below uses the path as
      // it is.
      EXPECT_EQ(r.err, "kavro: " + *base::path::EvalSymlinks(path) + " is not a regular file\n")
          << flag;
    }
    testutil::Ran doctor = RunProgram({"doctor"});
    const std::string warning = "[WARN] Hooks: " + path + " is not a regular file";
    // Works in both directions: the warning must appear for a hooks file and must be absent for
    // the others.
    EXPECT_EQ(doctor.out.find(warning) != std::string::npos, c.hooks) << doctor.out;
    EXPECT_FALSE(Exists("home/.kavro/connect/state.json"));
    // Several files belong to one client, so a FIFO left behind would be refused in the next case
    // in place of the file under test.
    std::filesystem::remove(path);
  }
}

// A connected file swapped for a FIFO later: doctor counts it as lacking Kavro's parts and
// disconnect refuses it, the connection kept.
TEST_F(ConnectCommandTest, AConnectedFileSwappedForAFifoIsReportedAndRefused) {
  for (const ClientFile& c : kClientFiles) {
    if (c.hooks) continue;  // a hooks file is recorded only when kavro had hooks in it
    SCOPED_TRACE(c.rel);
    std::vector<std::string> args = {"connect"};
    args.insert(args.end(), c.client.begin(), c.client.end());
    args.insert(args.end(), {"--command", kCmdBin, "-y"});
    // The file has to be a regular one at first, so that a connection is recorded which the FIFO
    // then stands in the way of.
    ASSERT_EQ(Run(args).code, 0);
    const std::string path = tmp_.Join(c.rel);
    std::filesystem::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);

    testutil::Ran doctor = RunProgram({"doctor"});
    EXPECT_NE(doctor.out.find("[WARN] Connection " + c.client[0] + " ("), std::string::npos)
        << doctor.out;
    args[0] = "disconnect";
    // As in the link test, this removes --command and its value and keeps -y.
    args.erase(args.end() - 3, args.end() - 1);
    testutil::Ran r = RunProgram(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "kavro: " + *base::path::EvalSymlinks(path) + " is not a regular file\n");
    std::filesystem::remove(path);
    // Also proves that the refusal kept the record: the same command succeeds now, and the next
    // client starts without this connection.
    ASSERT_EQ(Run(args).code, 0);  // with the file gone the connection can be forgotten
  }
}

TEST_F(ConnectCommandTest, SeveralCodexConnectionsNeedADir) {
  // A state written by hand with two Codex connections that differ in their project. The one
  // without a project appears as "this machine" in the message, and even -y does not choose
  // between them.
  tmp_.Write("home/.kavro/connect/state.json", R"({"version": 1, "connections": [
      {"id": "codex|user|/p", "client": "codex", "scope": "user", "project": "/p", "files": []},
      {"id": "codex|user|", "client": "codex", "scope": "user", "files": []}], "files": {}})");
  testutil::Ran r = Run({"disconnect", "codex", "-y"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "kavro: several Codex connections (/p; this machine) — pass --dir\n");
}

TEST(NormClient, KnowsTheClientNames) {
  // Capitals are ignored and "_" counts as "-", and the short names claude and desktop are known.
  // Spaces are not trimmed, a name without its separator is unknown, and "auto" is a mode and not
  // a client.
  struct Case {
    std::string name;
    std::optional<std::string> want;
  } cases[] = {
      {"codex", "codex"},
      {"CODEX", "codex"},
      {"claude", "claude-code"},
      {"Claude_Code", "claude-code"},
      {"claude-code", "claude-code"},
      {"desktop", "claude-desktop"},
      {"claude_desktop", "claude-desktop"},
      {"Claude-Desktop", "claude-desktop"},
      {"claude ", std::nullopt},
      {"", std::nullopt},
      {"auto", std::nullopt},
      {"claudecode", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(NormClient(c.name), c.want) << c.name;
}

// The MCP command is the bare name when this program's own build is the first kavro on PATH,
// else this copy's own path.
TEST(KavroCommand, PrefersThisProgramOnPath) {
  testsupport::TempDir tmp;
  const char* built = std::getenv("KAVRO_BINARY");
  ASSERT_NE(built, nullptr);
  std::filesystem::create_directories(tmp.Join("stamped"));
  // A copy in another folder: it has to be recognized as the same build even though its path
  // differs from this program's.
  std::filesystem::copy_file(built, tmp.Join("stamped/kavro"));
  const std::string script = tmp.Write("script/kavro", "#!/bin/sh\n");
  ::chmod(script.c_str(), 0755);
  // The program running here is the test itself, so its own resolved path is what SelfBin returns
  // and what KavroCommand falls back to.
  const std::string self =
      *base::path::EvalSymlinks(std::string(KAVRO_TEST_BINARY_DIR) + "/cli_test");
  EXPECT_EQ(SelfBin(), self);
  struct Case {
    // Only the first kavro on PATH counts. With the script in front, the bare name would start the
    // script, so the full path is used although the right build comes second. An empty PATH finds
    // nothing and gives the full path too.
    std::string path, want;
  } cases[] = {
      {tmp.Join("stamped") + ":" + tmp.Join("script"), "kavro"},
      {tmp.Join("script") + ":" + tmp.Join("stamped"), self},
      {"", self},
  };
  for (const Case& c : cases) {
    Env env;
    // Answers for PATH alone; any other variable reads as empty, so the real environment has no
    // influence.
    env.io.getenv = [&](const std::string& name) { return name == "PATH" ? c.path : ""; };
    EXPECT_EQ(KavroCommand(env), c.want) << c.path;
  }
}

}  // namespace
}  // namespace kavro::cli
