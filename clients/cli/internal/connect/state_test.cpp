/*
 * Runs connecting, disconnecting and the saved state against real files under a temporary home. A
 * planner turns Options into a Plan, Store::Apply writes it and returns the backup folder,
 * PlanDisconnect turns the recorded State into an UndoPlan, and ApplyDisconnect carries that out.
 * The same State object is handed through these steps and updated by them, so the order in which a
 * test connects, edits files and disconnects decides what its records hold. Expected file contents
 * are mostly compared byte for byte, so a change in indentation or member order fails here too.
 */
#include "connect/state.h"

#include <date/date.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/path.h"
#include "base/process.h"
#include "connect/edits_testutil.h"
#include "fsutil/fsutil.h"
#include "testsupport/tempdir.h"

namespace kavro::connect {
namespace {

using namespace std::chrono_literals;
using testutil::PeerJSON;
using testutil::PeerTOML;

// The command the planners write into client configurations. AFileLeftUnchangedCountsAsExisting
// spells the same path out inside its JSON text, so the two must change together.
constexpr char kStoreBin[] = "/usr/local/bin/kavro";
// 2026-12-13T03:38:24Z
const base::SysTime kNow = date::sys_days{date::year{2026} / 12 / 13} + 3h + 38min + 24s;
// kNow in the form used for backup folder names, as in "20261213T033824Z-claude-code". It is
// written by hand and not computed from kNow, so both must be changed at once.
constexpr char kStamp[] = "20261213T033824Z";

class ConnectStoreTest : public ::testing::Test {
 protected:
  // With home already there, created_dirs records just the folders a connect adds below it.
  void SetUp() override { ASSERT_TRUE(fsutil::MkdirAll(Home(), 0700)); }

  std::string Home() const { return tmp_.Join("home"); }
  std::string KavroHome() const { return tmp_.Join("home/.kavro"); }
  std::string Path(std::string_view rel) const { return tmp_.Join(rel); }

  // Paths all lie below the temporary folder. The known member points at the live state_.files, so
  // a plan made after an earlier connect sees the records that connect left; the returned Options
  // must not outlive the fixture.
  Options Opts(std::string scope = "user", std::string project = "") const {
    return {.home = Home(),
            .codex_home = Path("home/.codex"),
            .desktop_config = Path("home/.config/Claude/claude_desktop_config.json"),
            .project = std::move(project),
            .scope = std::move(scope),
            .bin = kStoreBin,
            .known = &state_.files};
  }

  // Reports a planning error without ending the test: an EXPECT cannot return from the caller, so
  // an empty Plan is handed back in place of dereferencing a failed result.
  Plan MustPlan(base::Result<Plan> plan) {
    EXPECT_TRUE(plan) << plan.error().message;
    return plan ? std::move(*plan) : Plan();
  }

  // Connect plans with the planner and applies; returns the backup folder.
  std::string Connect(base::Result<Plan> (*planner)(const Options&), std::string scope = "user",
                      std::string project = "", base::SysTime now = kNow) {
    Plan plan = MustPlan(planner(Opts(std::move(scope), std::move(project))));
    base::Result<std::string> backup = store_.Apply(state_, plan, now);
    EXPECT_TRUE(backup) << backup.error().message;
    // An empty string comes back both after a failure and when nothing needed a backup. The EXPECT
    // above marks the first case as a test failure, so callers may compare with "" for the second.
    return backup ? *backup : "";
  }

  // PlanDisconnect answers on two levels: an error when planning failed, and an empty optional
  // when no connection has this id. Both count as failures here, each with its own message, and
  // give an empty UndoPlan.
  UndoPlan MustPlanUndo(std::string_view id) {
    base::Result<std::optional<UndoPlan>> undo = store_.PlanDisconnect(state_, id, Home());
    EXPECT_TRUE(undo && undo->has_value()) << (undo ? "no such connection" : undo.error().message);
    return undo && undo->has_value() ? std::move(**undo) : UndoPlan();
  }

  void Disconnect(std::string_view id) {
    UndoPlan undo = MustPlanUndo(id);
    base::Status done = store_.ApplyDisconnect(state_, undo);
    EXPECT_TRUE(done) << done.error().message;
  }

  // lstat does not follow links, so a link whose target is gone still counts as existing.
  bool Exists(std::string_view rel) const {
    struct stat st;
    return ::lstat(Path(rel).c_str(), &st) == 0;
  }

  testsupport::TempDir tmp_;
  // Must stay declared after tmp_, because members are initialised in declaration order and this
  // path is taken from tmp_.
  Store store_{tmp_.Join("home/.kavro")};
  // Holds the records in memory for the whole test. Apply and ApplyDisconnect change it and also
  // write it to state.json.
  State state_;
};

TEST_F(ConnectStoreTest, AMissingStateLoadsEmptyAndSavesAsTheEmptyState) {
  base::Result<State> loaded = store_.Load();
  ASSERT_TRUE(loaded) << loaded.error().message;
  ASSERT_TRUE(store_.Save(*loaded));
  // An empty list of connections is written as null, while an empty set of files is written as {}.
  EXPECT_EQ(tmp_.Read("home/.kavro/connect/state.json"),
            "{\n  \"version\": 1,\n  \"connections\": null,\n  \"files\": {}\n}\n");
  struct stat st;
  ASSERT_EQ(::stat(store_.StatePath().c_str(), &st), 0);
  // The mask drops the file-type bits of st_mode, leaving the permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Each case writes a state file and loads it. Accepted texts are checked by version and record
// counts; refused ones by the error, which must name the state file.
TEST_F(ConnectStoreTest, LoadIsLenientButRefusesWhatDoesNotDecode) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: loads
    // These expectations count just for cases that load. The defaults describe an empty state, so
    // the first case needs to give only its version, 3, which must be kept and not reset to 1.
    int64_t version = 1;
    size_t connections = 0, files = 0;
  } cases[] = {
      {"null files, unknown members", R"({"version": 3, "files": null, "other": [1]})", "", 3},
      {"members in other letter case",
       R"({"Connections": [{"ID": "codex|user|", "Client": "codex", "files": ["/a"]}],
           "FILES": {"/a": {"kind": "codex-config", "meta": {"k": "v"}, "created_dirs": null}}})",
       "", 1, 1, 1},
      {"not JSON", "{\"version\": ", "json"},
      {"version of another type", R"({"version": "one"})", "version: expected an integer"},
      {"files as a list", R"({"files": []})", "files: expected an object"},
      {"a list of connections as the state", "[]", "the state is not a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tmp_.Write("home/.kavro/connect/state.json", c.text);
    base::Result<State> loaded = store_.Load();
    if (!c.error.empty()) {
      ASSERT_FALSE(loaded);
      EXPECT_TRUE(loaded.error().message.starts_with(store_.StatePath() + ": "))
          << loaded.error().message;
      EXPECT_NE(loaded.error().message.find(c.error), std::string::npos) << loaded.error().message;
      // A refused load must leave the file as it was, so that its records are not lost.
      EXPECT_EQ(tmp_.Read("home/.kavro/connect/state.json"), c.text);
      continue;
    }
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(loaded->version, c.version);
    EXPECT_EQ(loaded->connections.size(), c.connections);
    EXPECT_EQ(loaded->files.size(), c.files);
  }
}

// The first apply backs up every existing file it changes, named by its place in the plan, and
// lists them in the folder's manifest; the old-hook clean-up leaves the record once applied.
TEST_F(ConnectStoreTest, FirstConnectBacksUpChangedFilesByPlanPosition) {
  const std::string mcp_before = "{\n  \"numStartups\": 3\n}\n";
  // The only hook here is the program's own old one, so planning for the client also has a
  // settings file to clean.
  const std::string hooks_before =
      R"({"hooks": {"Stop": [{"hooks": [{"command": "kavro hook claude-code stop"}]}]}})";
  struct Case {
    const char* name;
    // When the settings file exists it takes position 0 in the plan and moves .claude.json to
    // position 1. The backup names follow: "0-.claude.json" becomes "1-.claude.json".
    bool settings;
    // MCP and SETTINGS stand for absolute paths, which are known only once the case has its
    // temporary folder, and are replaced below.
    std::string manifest;
  } cases[] = {
      {"settings not in the plan", false, "{\n  \"0-.claude.json\": \"MCP\"\n}\n"},
      {"settings cleaned too", true,
       "{\n  \"0-settings.json\": \"SETTINGS\",\n  \"1-.claude.json\": \"MCP\"\n}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir tmp;
    // Each case has its own folder, store and state. In a shared one the second apply, at the same
    // kNow, would meet the first one's backup folder and records.
    Store store(tmp.Join("home/.kavro"));
    const std::string mcp = tmp.Write("home/.claude.json", mcp_before);
    const std::string settings = tmp.Join("home/.claude/settings.json");
    if (c.settings) tmp.Write("home/.claude/settings.json", hooks_before);
    State state;
    Options o = Opts();
    // Opts() describes the fixture's home and state, so both are pointed at this case's own before
    // planning.
    o.home = tmp.Join("home");
    o.known = &state.files;
    Plan plan = MustPlan(PlanClaude(o));
    base::Result<std::string> backup = store.Apply(state, plan, kNow);
    ASSERT_TRUE(backup) << backup.error().message;

    const std::string dir = tmp.Join(std::string("home/.kavro/backups/") + kStamp + "-claude-code");
    EXPECT_EQ(*backup, dir);
    std::string manifest = c.manifest;
    manifest.replace(manifest.find("MCP"), 3, mcp);
    if (c.settings) manifest.replace(manifest.find("SETTINGS"), 8, settings);
    const std::string manifest_path = base::path::Join(dir, "manifest.json");
    // The manifest maps each backup's name to the full path it was taken from.
    EXPECT_EQ(*fsutil::ReadIfExists(manifest_path), manifest);
    PeerJSON(manifest);
    const std::string mcp_backup =
        base::path::Join(dir, c.settings ? "1-.claude.json" : "0-.claude.json");
    EXPECT_EQ(*fsutil::ReadIfExists(mcp_backup), mcp_before);
    if (c.settings) {
      EXPECT_EQ(*fsutil::ReadIfExists(base::path::Join(dir, "0-settings.json")), hooks_before);
      EXPECT_EQ(state.files.count(settings), 0u) << "the clean-up leaves the record";
    }

    ASSERT_EQ(state.connections.size(), 1u);
    // Just the file holding the server entry belongs to the connection. The cleaned settings file
    // is backed up but not listed, so a disconnect does not bring the old hook back.
    EXPECT_EQ(state.connections[0].files, std::vector<std::string>{mcp});
    EXPECT_EQ(state.connections[0].connected_at, "2026-12-13T03:38:24Z");
    const FileState& entry = state.files.at(mcp);
    EXPECT_TRUE(entry.existed);
    EXPECT_EQ(entry.backup, mcp_backup);
    // The hash covers the bytes as the connect left them, which lets a later step notice that
    // someone else has changed the file.
    EXPECT_EQ(entry.after_sha256, fsutil::SHA256(tmp.Read("home/.claude.json")));
    // No test code calls Save here, so finding the record on disk shows that Apply stores the
    // state itself.
    base::json::Value saved = PeerJSON(tmp.Read("home/.kavro/connect/state.json"));
    EXPECT_EQ(saved["files"][mcp]["backup"], mcp_backup);
  }
}

TEST_F(ConnectStoreTest, CodexIntoAMissingFolderIsCreatedAndUndoneWithTheFolder) {
  // There was no file to back up, so no backup folder is made and the result is empty.
  EXPECT_EQ(Connect(PlanCodex), "");
  const std::string config = Path("home/.codex/config.toml");
  ASSERT_TRUE(Exists("home/.codex/config.toml"));
  PeerTOML(tmp_.Read("home/.codex/config.toml"));
  const FileState& entry = state_.files.at(config);
  EXPECT_FALSE(entry.existed);
  EXPECT_EQ(entry.backup, "");
  // The folder is recorded because the connect had to make it; that record is what tells the undo
  // it may remove the folder along with the file.
  EXPECT_EQ(entry.created_dirs, std::vector<std::string>{Path("home/.codex")});
  EXPECT_EQ(entry.meta.at("features_table_created"), "true");

  UndoPlan undo = MustPlanUndo("codex|user|");
  ASSERT_EQ(undo.files.size(), 1u);
  EXPECT_EQ(undo.files[0].how, "restore");
  // Restoring a file that did not exist before connecting means deleting it.
  EXPECT_TRUE(undo.files[0].delete_file);
  ASSERT_TRUE(store_.ApplyDisconnect(state_, undo));
  EXPECT_FALSE(Exists("home/.codex"));
  EXPECT_TRUE(state_.connections.empty());
  EXPECT_TRUE(state_.files.empty());
  // After the last connection goes, the saved text is the same as for a state that never had one.
  EXPECT_EQ(tmp_.Read("home/.kavro/connect/state.json"),
            "{\n  \"version\": 1,\n  \"connections\": null,\n  \"files\": {}\n}\n");
}

// A connection's id is client, scope and project joined by "|", with nothing after the last bar in
// user scope. Connecting again under the same id updates that record and does not add another.
TEST_F(ConnectStoreTest, EachScopeIsItsOwnConnectionAndKeepsItsFirstTime) {
  const std::string project = Path("src/app");
  Connect(PlanClaude, "user");
  Connect(PlanClaude, "project", project);
  // One hour later, yet connected_at must still read 03:38:24 below, since the connection keeps
  // the time it was first made.
  Connect(PlanClaude, "user", "", kNow + 1h);
  ASSERT_EQ(state_.connections.size(), 2u);
  EXPECT_EQ(state_.connections[0].id, "claude-code|user|");
  EXPECT_EQ(state_.connections[0].connected_at, "2026-12-13T03:38:24Z");
  EXPECT_EQ(state_.connections[1].id, "claude-code|project|" + project);
  EXPECT_EQ(state_.connections[1].project, project);
  EXPECT_EQ(state_.connections[0].files, std::vector<std::string>{Path("home/.claude.json")});
  EXPECT_EQ(state_.connections[1].files, std::vector<std::string>{Path("src/app/.mcp.json")});
}

// A file changed by the user since connect loses only the program's parts; once a connect has
// found it changed, undos stay surgical even when the bytes match again.
TEST_F(ConnectStoreTest, UserEditsSurviveTheUndo) {
  tmp_.Write("home/.claude.json", "{\n  \"a\": 1\n}\n");
  Connect(PlanClaude);
  std::string edited = tmp_.Read("home/.claude.json");
  // The 6 is the length of the matched text "a": 1 with its quotes, so the new member goes in
  // right after it.
  edited.replace(edited.find("\"a\": 1"), 6, "\"a\": 1,\n  \"mine\": true");
  tmp_.Write("home/.claude.json", edited);

  UndoPlan undo = MustPlanUndo("claude-code|user|");
  ASSERT_EQ(undo.files.size(), 1u);
  // The bytes no longer match the recorded hash, so the undo removes only the program's entry.
  // Putting the backup back would give {"a": 1} and lose "mine".
  EXPECT_EQ(undo.files[0].how, "surgical");
  EXPECT_EQ(undo.files[0].after, "{\n  \"a\": 1,\n  \"mine\": true\n}\n");

  // This connect finds the user's edit and sets foreign_edits, then records the hash of the file
  // as it is now.
  Connect(PlanClaude);
  EXPECT_TRUE(state_.files.at(Path("home/.claude.json")).foreign_edits);
  EXPECT_EQ(fsutil::SHA256(tmp_.Read("home/.claude.json")),
            state_.files.at(Path("home/.claude.json")).after_sha256);
  // The hash matches again at this point, so it is the foreign_edits flag that keeps the undo
  // surgical. Without it the backup from before the user's edit would be restored.
  undo = MustPlanUndo("claude-code|user|");
  EXPECT_EQ(undo.files[0].how, "surgical");
  ASSERT_TRUE(store_.ApplyDisconnect(state_, undo));
  EXPECT_EQ(tmp_.Read("home/.claude.json"), "{\n  \"a\": 1,\n  \"mine\": true\n}\n");
}

TEST_F(ConnectStoreTest, AFileAnotherConnectionListsIsLeftAsItIs) {
  Connect(PlanDesktop);
  const std::string file = Path("home/.config/Claude/claude_desktop_config.json");
  const std::string content = tmp_.Read("home/.config/Claude/claude_desktop_config.json");
  // A second connection is put into the state by hand so that two of them list the same file.
  state_.connections.push_back({.id = "claude-desktop|user|other",
                                .client = "claude-desktop",
                                .scope = "user",
                                .files = {file}});
  UndoPlan undo = MustPlanUndo("claude-desktop|user|");
  ASSERT_EQ(undo.files.size(), 1u);
  EXPECT_EQ(undo.files[0].how, "shared");
  // A shared file stays in the undo plan for information but is not among its changes, so nothing
  // is written to it.
  EXPECT_TRUE(undo.Changes().empty());
  ASSERT_TRUE(store_.ApplyDisconnect(state_, undo));
  EXPECT_EQ(tmp_.Read("home/.config/Claude/claude_desktop_config.json"), content);
  // The file's record has to outlive the first connection, as the remaining one still depends on
  // it for its own undo.
  EXPECT_EQ(state_.files.count(file), 1u);
  ASSERT_EQ(state_.connections.size(), 1u);
  EXPECT_EQ(state_.connections[0].id, "claude-desktop|user|other");
}

// After connecting, the user moved the file into a dotfiles folder and linked it back: the undo
// writes or removes the link's target and leaves the link.
TEST_F(ConnectStoreTest, AFileLinkedSinceConnectIsUndoneThroughTheLink) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // the file before connecting; none: kavro created it
  } cases[] = {{"restored from the backup", "{\"numStartups\": 1}\n"},
               {"created by kavro", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share the fixture's home, so what the previous one left must go first. Removing
    // .claude.json takes away the link itself, not its target, and does nothing when there is
    // none.
    std::filesystem::remove_all(Path("home/dotfiles"));
    std::filesystem::remove(Path("home/.claude.json"));
    state_ = State();
    if (c.before) tmp_.Write("home/.claude.json", *c.before);
    Connect(PlanClaude);
    tmp_.Write("home/dotfiles/claude.json", tmp_.Read("home/.claude.json"));
    std::filesystem::remove(Path("home/.claude.json"));
    // The link text is relative and so resolves against home, the folder holding the link. The
    // absolute path would make the ReadLink check below fail.
    ASSERT_EQ(::symlink("dotfiles/claude.json", Path("home/.claude.json").c_str()), 0);

    Disconnect("claude-code|user|");
    base::Result<std::string> link = base::path::ReadLink(Path("home/.claude.json"));
    ASSERT_TRUE(link) << link.error().message;
    // Replacing the path by a rename would turn the link into a plain file; the unchanged link
    // text shows that this did not happen.
    EXPECT_EQ(*link, "dotfiles/claude.json");
    if (c.before) {
      EXPECT_EQ(tmp_.Read("home/dotfiles/claude.json"), *c.before);
    } else {
      EXPECT_FALSE(Exists("home/dotfiles/claude.json"));
    }
  }
}

// An unknown id is a successful answer with no plan in it, which callers can tell apart from a
// failure to plan.
TEST_F(ConnectStoreTest, AnUnknownConnectionHasNoUndo) {
  Connect(PlanDesktop);
  base::Result<std::optional<UndoPlan>> undo = store_.PlanDisconnect(state_, "codex|user|", Home());
  ASSERT_TRUE(undo);
  EXPECT_FALSE(undo->has_value());
}

// A file that already held the exact entry is recorded as existing, with no backup; its undo
// takes the entry out and keeps the file.
TEST_F(ConnectStoreTest, AFileLeftUnchangedCountsAsExisting) {
  // The entry has to equal what the planner would write, including the kStoreBin path and the
  // client name in args; otherwise the connect would change the file and make a backup.
  tmp_.Write("home/.claude.json",
             "{\n  \"mcpServers\": {\n    \"kavro\": {\n      \"type\": \"stdio\",\n      "
             "\"command\": \"/usr/local/bin/kavro\",\n      \"args\": [\"mcp\", \"serve\", "
             "\"--client\", \"claude-code\"]\n    }\n  }\n}\n");
  EXPECT_EQ(Connect(PlanClaude), "");
  const FileState& entry = state_.files.at(Path("home/.claude.json"));
  EXPECT_TRUE(entry.existed);
  EXPECT_EQ(entry.backup, "");
  UndoPlan undo = MustPlanUndo("claude-code|user|");
  ASSERT_EQ(undo.files.size(), 1u);
  // The bytes are the same as before connecting, but leaving them so would keep the entry in
  // place. The undo therefore edits it out, and the mcpServers object it empties goes too, giving
  // "{}".
  EXPECT_EQ(undo.files[0].how, "surgical");
  EXPECT_FALSE(undo.files[0].delete_file);
  EXPECT_EQ(undo.files[0].after, "{}\n");
}

TEST_F(ConnectStoreTest, AFileChangedAfterPlanningIsEditedAgain) {
  tmp_.Write("home/.claude.json", "{}\n");
  Plan plan = MustPlan(PlanClaude(Opts()));
  // The edit lands between planning and applying, so the contents the plan was made from are out
  // of date.
  tmp_.Write("home/.claude.json", "{\n  \"late\": 1\n}\n");
  base::Result<std::string> backup = store_.Apply(state_, plan, kNow);
  ASSERT_TRUE(backup) << backup.error().message;
  const std::string now = tmp_.Read("home/.claude.json");
  EXPECT_TRUE(now.starts_with("{\n  \"late\": 1,\n  \"mcpServers\"")) << now;
  // The backup holds the bytes found when applying, not the "{}" seen when planning. Otherwise an
  // undo would lose the "late" member.
  EXPECT_EQ(*fsutil::ReadIfExists(base::path::Join(*backup, "0-.claude.json")),
            "{\n  \"late\": 1\n}\n");

  // Changed again after a second plan: the foreign-edit check sees the new bytes.
  plan = MustPlan(PlanClaude(Opts()));
  // One added space is enough to differ from the recorded hash. It is written after planning, so
  // the flag below can come only from a look at the file during Apply.
  tmp_.Write("home/.claude.json", now + " ");
  ASSERT_TRUE(store_.Apply(state_, plan, kNow));
  EXPECT_TRUE(state_.files.at(Path("home/.claude.json")).foreign_edits);

  // A change that cannot be made again refuses the whole apply.
  plan = MustPlan(PlanClaude(Opts()));
  // Without redo the edit cannot be made afresh on new contents, so the changed file leaves Apply
  // no choice but to refuse.
  plan.files[0].redo = nullptr;
  tmp_.Write("home/.claude.json", "{}\n");
  const std::string saved = tmp_.Read("home/.kavro/connect/state.json");
  base::Result<std::string> refused = store_.Apply(state_, plan, kNow);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), kChanged));
  EXPECT_EQ(refused.error().message,
            "~/.claude.json: the file changed while kavro was connecting; run the command again");
  // A refusal comes before any write: both the client's file and the saved state keep their bytes.
  EXPECT_EQ(tmp_.Read("home/.claude.json"), "{}\n");
  EXPECT_EQ(tmp_.Read("home/.kavro/connect/state.json"), saved);
}

TEST_F(ConnectStoreTest, TheFirstMetaOfAFileIsKept) {
  Connect(PlanCodex);
  // The user's text now sets hooks = true, so the second connect finds a different starting point
  // from the first one.
  tmp_.Write("home/.codex/config.toml",
             tmp_.Read("home/.codex/config.toml") + "\n[features]\nhooks = true\n");
  Connect(PlanCodex);
  const FileState& entry = state_.files.at(Path("home/.codex/config.toml"));
  // The meta still says "absent", which was true before the program first touched the file. Taking
  // over what the second connect found would lose that earlier condition.
  EXPECT_EQ(entry.meta,
            (Meta{{"features_hooks_before", "absent"}, {"features_table_created", "true"}}));
  EXPECT_EQ(tmp_.Read("home/.codex/config.toml").find("[features]"), std::string::npos)
      << "the features table the program created went again";
}

// Two applies for one client within one second each keep a backup folder of their own, so each
// connection restores its own file.
TEST_F(ConnectStoreTest, TwoAppliesInOneSecondKeepBothBackups) {
  const std::string a = Path("src/a"), b = Path("src/b");
  tmp_.Write("src/a/.mcp.json", "{\"project\": \"a\"}\n");
  tmp_.Write("src/b/.mcp.json", "{\"project\": \"b\"}\n");
  const std::string backup_a = Connect(PlanClaude, "project", a);
  // Same client and same kNow as the line above, so the wanted folder name is taken and this apply
  // gets "-2" added to it.
  const std::string backup_b = Connect(PlanClaude, "project", b);
  const std::string dir = Path(std::string("home/.kavro/backups/") + kStamp + "-claude-code");
  EXPECT_EQ(backup_a, dir);
  EXPECT_EQ(backup_b, dir + "-2");
  EXPECT_EQ(*fsutil::ReadIfExists(dir + "/0-.mcp.json"), "{\"project\": \"a\"}\n");
  EXPECT_EQ(*fsutil::ReadIfExists(dir + "-2/0-.mcp.json"), "{\"project\": \"b\"}\n");
  EXPECT_EQ(*fsutil::ReadIfExists(dir + "-2/manifest.json"),
            "{\n  \"0-.mcp.json\": \"" + Path("src/b/.mcp.json") + "\"\n}\n");

  Disconnect("claude-code|project|" + a);
  Disconnect("claude-code|project|" + b);
  // Had both applies shared one folder, the second "0-.mcp.json" would have replaced the first,
  // and project a would get b's text back.
  EXPECT_EQ(tmp_.Read("src/a/.mcp.json"), "{\"project\": \"a\"}\n");
  EXPECT_EQ(tmp_.Read("src/b/.mcp.json"), "{\"project\": \"b\"}\n");
}

TEST_F(ConnectStoreTest, AnUnreadableBackupFailsTheUndo) {
  tmp_.Write("home/.claude.json", "{}\n");
  const std::string backup = Connect(PlanClaude);
  // Only the backup is removed; the client's file and the state stay intact. The undo reads
  // backups while planning, so the failure shows before anything is changed.
  ASSERT_EQ(::unlink(base::path::Join(backup, "0-.claude.json").c_str()), 0);
  base::Result<std::optional<UndoPlan>> undo =
      store_.PlanDisconnect(state_, "claude-code|user|", Home());
  ASSERT_FALSE(undo);
  EXPECT_EQ(undo.error().message, "backup of ~/.claude.json: open " + backup +
                                      "/0-.claude.json: no such file or directory");
}

// An undo that fails part-way keeps the connection recorded, and still removes the folders it
// emptied.
TEST_F(ConnectStoreTest, AnUndoFailingPartWayKeepsTheRecord) {
  Connect(PlanCodex);
  UndoPlan undo = MustPlanUndo("codex|user|");
  UndoChange blocked;
  // The parent of x.json is a regular file, so writing there fails for every user, root included.
  // Permission bits would not stop root.
  blocked.path = tmp_.Write("blocker", "a file") + "/x.json";
  blocked.display = "blocked.json";
  blocked.how = "surgical";
  blocked.after = "{}";
  // Placed after the Codex file, so the undo has already removed that one when it reaches the
  // failing change.
  undo.files.push_back(blocked);
  base::Status done = store_.ApplyDisconnect(state_, undo);
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().message.starts_with("blocked.json: ")) << done.error().message;
  EXPECT_FALSE(Exists("home/.codex"));
  // Both records stay even though the Codex file is gone, so a later disconnect can still find the
  // connection.
  EXPECT_EQ(state_.connections.size(), 1u);
  EXPECT_EQ(state_.files.size(), 1u);
}

// Connecting every client to files as people keep them and disconnecting again gives every
// recorded file back byte for byte and removes what the program created.
TEST_F(ConnectStoreTest, ConnectThenDisconnectGivesTheFilesBack) {
  // These texts hold what parsing and writing out again would normalise: numbers such as 1.50, 1e3
  // and -0, four-space indents, a TOML comment and CRLF line ends.
  const std::map<std::string, std::string> originals = {
      {"home/.claude.json",
       "{\n    \"numStartups\": 1.50,\n    \"tips\": {\n        \"a\": 1e3,\n        \"b\": -0\n  "
       "  },\n    \"mcpServers\": {\n        \"github\": {\n            \"command\": \"npx\"\n   "
       "     }\n    }\n}\n"},
      {"home/.codex/config.toml",
       "# mine\r\nmodel = \"o3\"\r\n\r\n[features]\r\nhooks = true\r\n\r\n[mcp_servers.docs]\r\n"
       "command = \"npx\"\r\n"},
  };
  for (const auto& [rel, text] : originals) tmp_.Write(rel, text);
  // Kept out of originals because connecting changes it for good: the program's own hook is
  // removed, while the "say done" hook beside it belongs to the user.
  tmp_.Write("home/.claude/settings.json",
             "{\r\n  \"hooks\": {\r\n    \"Stop\": [\r\n      {\r\n        \"hooks\": [\r\n       "
             "   {\r\n            \"command\": \"kavro hook claude-code stop\"\r\n          },\r\n "
             "         {\r\n            \"command\": \"say done\"\r\n          }\r\n        ]\r\n  "
             "    }\r\n    ]\r\n  }\r\n}\r\n");

  Connect(PlanClaude);
  Connect(PlanDesktop);
  Connect(PlanCodex);
  PeerJSON(tmp_.Read("home/.claude.json"));
  PeerJSON(tmp_.Read("home/.claude/settings.json"));
  PeerJSON(tmp_.Read("home/.config/Claude/claude_desktop_config.json"));
  PeerTOML(tmp_.Read("home/.codex/config.toml"));
  PeerJSON(tmp_.Read("home/.kavro/connect/state.json"));
  // All three connects used kNow, and the client name keeps their folders apart. Desktop is not
  // listed because its file did not exist and so needed no backup.
  for (const char* client : {"claude-code", "codex"}) {
    PeerJSON(
        tmp_.Read(std::string("home/.kavro/backups/") + kStamp + "-" + client + "/manifest.json"));
  }

  Disconnect("claude-code|user|");
  Disconnect("claude-desktop|user|");
  Disconnect("codex|user|");
  for (const auto& [rel, text] : originals) {
    EXPECT_EQ(fsutil::SHA256(tmp_.Read(rel)), fsutil::SHA256(text)) << rel;
  }
  // The Desktop connect had to make .config and the folder inside it, and its undo removes both
  // levels.
  EXPECT_FALSE(Exists("home/.config"));
  // The old hook stays removed: the clean-up is not part of any connection.
  EXPECT_EQ(tmp_.Read("home/.claude/settings.json").find("kavro hook"), std::string::npos);
  EXPECT_TRUE(state_.connections.empty());
  EXPECT_TRUE(state_.files.empty());
}

TEST_F(ConnectStoreTest, ALockHeldByAnotherProcessIsWaitedForThenRefused) {
  const std::string lock = Path("home/.kavro/connect/state.lock");
  // Nothing has been applied in this test, so the folder for the lock file must be made first.
  ASSERT_TRUE(fsutil::MkdirAll(base::path::Dir(lock), 0700));
  // A separate process takes the lock, as the refusal is about other processes. It would hold the
  // lock for 60 s; the kill below goes to the process group, so the sleep started by flock ends
  // with it.
  base::Result<pid_t> holder = base::StartDetached(
      {.argv = {"flock", lock, "sleep", "60"}, .env = base::CurrentEnvironment()});
  ASSERT_TRUE(holder) << holder.error().message;
  // Wait (generously) until the child holds the lock.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    // A try with no waiting reports kBusy only once the child has the lock. Calling store_.Lock
    // earlier could win the lock and fail the test by chance.
    base::Result<filelock::Locked> probe = filelock::Lock(lock, 0ms);
    if (!probe && base::Is(probe.error(), filelock::kBusy)) break;
    std::this_thread::sleep_for(20ms);
  }
  const auto start = std::chrono::steady_clock::now();
  base::Result<filelock::Locked> got = store_.Lock(300ms);
  const auto waited = std::chrono::steady_clock::now() - start;
  ::kill(-*holder, SIGKILL);
  // The checks come after the kill, so a failing one cannot leave the child running.
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), filelock::kBusy));
  EXPECT_EQ(got.error().message, "lock is held by another kavro process");
  // Shows that Lock used up its 300 ms before giving up and did not refuse at the first try.
  EXPECT_GE(waited, 300ms);
}

}  // namespace
}  // namespace kavro::connect
