// The snapshot commands end to end through Execute: a fixture folder with a git repository,
// snapshots before and after a change, and the exit codes of the comparison.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/json.h"
#include "base/path.h"
#include "cli/cli.h"
#include "cli/execute_testutil.h"
#include "gitread/gitread_testutil.h"
#include "snapshot/snapshot.h"
#include "testsupport/tempdir.h"

namespace kavro::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
namespace fs = std::filesystem;

using testutil::Ran;

// A fixture: a repository "repo" with one commit, a private HOME and a program home folder.
class SnapshotCommand : public ::testing::Test {
 protected:
  // The commit leaves the work tree unchanged against HEAD, so the tests start from zero status
  // lines. The "kavro" folder is not created here, which lets the default-file test show that the
  // command makes it.
  SnapshotCommand() {
    repo_.Write("a.txt", "one\n");
    repo_.Write("src/main.c", "int main;\n");
    head_ = repo_.Commit("first");
    fs::create_directories(tmp_.Join("home"));
  }

  // The language is fixed to English because the tests compare whole messages. HOME and KAVRO_HOME
  // both lie in the temporary folder, so default files land there as well.
  Ran Run(const std::vector<std::string>& args) {
    return testutil::Execute(args, {
                                       {"HOME", tmp_.Join("home")},
                                       {"KAVRO_HOME", tmp_.Join("kavro")},
                                       {"KAVRO_LANG", "en"},
                                       {"PATH", testutil::ProcessPath()},
                                   });
  }

  // Sets a file's modification time, so that a rewrite shows whatever the clock's resolution.
  static void Touch(const std::string& path, time_t sec) {
    // The first entry is the access time, which UTIME_OMIT leaves as it is; the second is the
    // modification time.
    struct timespec times[2] = {{0, UTIME_OMIT}, {sec, 0}};
    // A failed ASSERT returns from Touch only; the calling test is marked as failed but goes on.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  // A path in the temporary folder and not in the repository, because create refuses to write
  // inside what it records.
  std::string Out(std::string_view name) const { return tmp_.Join(name); }

  gitread::testutil::TestRepo repo_;
  testsupport::TempDir tmp_;
  // The full id of the commit; the summary shows only its first 7 characters.
  std::string head_;
};

// One edited file shows up twice, once through the folder listing and once through git status, and
// the text and JSON forms must agree on it.
TEST_F(SnapshotCommand, ChangedFileIsNamedAndExitsOne) {
  const std::string before = Out("before.json"), after = Out("after.json");
  Ran created = Run({"snapshot", "create", repo_.dir(), "--git", repo_.dir(), "-o", before});
  ASSERT_EQ(created.code, 0) << created.err;
  // The fixture wrote two files, yet the count is 3: it covers entries, not just those files.
  EXPECT_EQ(created.out, "Snapshot written: " + before + "\nFolder " + repo_.dir() +
                             ": 3 entries\nGit " + repo_.dir() + ": HEAD " + head_.substr(0, 7) +
                             ", branch main, git status lines: 0, refs: 1\n");

  { std::ofstream(repo_.Path("a.txt"), std::ios::trunc) << "two\n"; }
  // The block above closes the stream first, since a later flush would set the time again. The
  // fixed time differs from that of the first write, which makes "mtime" in the expected detail
  // certain.
  Touch(repo_.Path("a.txt"), 2000000000);
  ASSERT_EQ(Run({"snapshot", "create", repo_.dir(), "--git", repo_.dir(), "--out", after}).code, 0);

  Ran diff = Run({"snapshot", "diff", before, after});
  EXPECT_EQ(diff.code, 1) << diff.err;
  // The status line itself starts with a space, " M a.txt" for a change that is not staged, hence
  // the two spaces after "status".
  EXPECT_EQ(diff.out,
            "Differences (2):\n"
            "  - [dir] changed: a.txt (content, mtime)\n"
            "  - [git] added: status  M a.txt\n");
  // Differences are a result and not an error: exit code 1 comes without a "kavro:" line.
  EXPECT_EQ(diff.err, "");

  Ran json = Run({"snapshot", "diff", "--json", before, after});
  EXPECT_EQ(json.code, 1);
  auto doc = base::json::Parse(json.out);
  ASSERT_TRUE(doc) << json.out;
  EXPECT_EQ((*doc)["same"], false);
  EXPECT_EQ((*doc)["differences"][0]["what"], "a.txt");
  EXPECT_EQ((*doc)["differences"][0]["detail"], "content, mtime");
  // A difference without details leaves the key out instead of holding an empty string.
  EXPECT_FALSE((*doc)["differences"][1].contains("detail"));
}

TEST_F(SnapshotCommand, IdenticalSnapshotsExitZero) {
  const std::string first = Out("1.json"), second = Out("2.json");
  ASSERT_EQ(Run({"snapshot", "create", repo_.dir(), "-o", first}).code, 0);
  ASSERT_EQ(Run({"snapshot", "create", repo_.dir(), "-o", second}).code, 0);
  // The creation times change from run to run, so the expected message is built from the files.
  // They may differ between the two snapshots without counting as a change.
  std::string a = snapshot::Load(first)->created_at, b = snapshot::Load(second)->created_at;

  Ran same = Run({"snapshot", "diff", first, second});
  EXPECT_EQ(same.code, 0) << same.err;
  EXPECT_EQ(same.out, "No changes (folder entries: 3; snapshots " + a + " and " + b + ").\n");

  Ran json = Run({"snapshot", "diff", first, first, "--json"});
  EXPECT_EQ(json.code, 0);
  EXPECT_EQ(json.out, "{\n  \"differences\": [],\n  \"same\": true\n}\n");
}

// Each input that cannot be loaded must give code 2, so that a script can tell it from the 1 of
// differences.
TEST_F(SnapshotCommand, UnreadableSnapshotExitsTwo) {
  const std::string good = Out("good.json");
  ASSERT_EQ(Run({"snapshot", "create", repo_.dir(), "-o", good}).code, 0);
  tmp_.Write("junk.json", "{not json");
  tmp_.Write("other.json", R"({"format":"other","version":1})");
  // Neither a FIFO nor an endless device may hold the command, and a huge file is not read.
  ASSERT_EQ(::mkfifo(Out("fifo").c_str(), 0600), 0);
  {
    std::ofstream huge(Out("huge.json"));
    // Seeking to the limit and writing one byte gives a file one byte over it without writing all
    // the bytes before. The block closes the stream, so the size is in place before the command
    // runs.
    huge.seekp(snapshot::kMaxFileBytes);
    huge << ' ';
  }
  struct Case {
    std::string first, second, err;
  };
  // The first argument is loaded first and its failure ends the command: with missing.json before
  // junk.json, only missing.json is named. The last entry stops after the file name because the
  // rest is the JSON parser's own text.
  const Case cases[] = {
      {Out("fifo"), good, "kavro: " + Out("fifo") + " is not a regular file\n"},
      {good, "/dev/zero", "kavro: /dev/zero is not a regular file\n"},
      {Out("huge.json"), good, "kavro: " + Out("huge.json") + " is larger than 256 MiB\n"},
      {Out("missing.json"), Out("junk.json"),
       "kavro: open " + Out("missing.json") + ": no such file or directory\n"},
      {good, Out("missing.json"),
       "kavro: open " + Out("missing.json") + ": no such file or directory\n"},
      {good, Out("other.json"), "kavro: " + Out("other.json") + " is not a kavro snapshot\n"},
      {Out("junk.json"), good, "kavro: " + Out("junk.json") + ": "},
  };
  for (const Case& c : cases) {
    // With --json a load failure looks the same: the error goes to the error stream and no partial
    // document reaches the output.
    for (bool json : {false, true}) {
      std::vector<std::string> args = {"snapshot", "diff", c.first, c.second};
      if (json) args.push_back("--json");
      Ran r = Run(args);
      EXPECT_EQ(r.code, 2) << c.first << " " << c.second;
      EXPECT_THAT(r.err, StartsWith(c.err));
      EXPECT_EQ(r.out, "");
    }
  }
}

TEST_F(SnapshotCommand, OutputInsideTheRecordedFolderOrRepositoryIsRefused) {
  // The link lies outside the repository but leads into it, so comparing the path text alone would
  // let the output through.
  fs::create_directory_symlink(repo_.dir(), Out("link"));
  repo_.Write("settings/settings.json", "{}");
  fs::create_directories(Out("other"));
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // In order: a file directly inside, one below folders that do not exist yet, one reached through
  // the link, the recorded folder itself, and a file inside the --git repository while another
  // folder is recorded.
  const Case cases[] = {
      {{repo_.dir()}, repo_.Path("snap.json")},
      {{repo_.dir()}, repo_.Path("not/yet/there/snap.json")},
      {{repo_.dir()}, Out("link/deeper/snap.json")},
      {{repo_.dir()}, repo_.dir()},
      {{Out("other"), "--git", repo_.dir()}, repo_.Path("x.json")},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"snapshot", "create"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"-o", c.out});
    Ran r = Run(args);
    EXPECT_EQ(r.code, 1) << c.out;
    EXPECT_EQ(r.err,
              "kavro: refused: the snapshot " + c.out + " would land inside what it describes\n");
    EXPECT_EQ(r.out, "");
  }
  // The refusal comes before any write, so the missing parent folders must not have been created
  // either.
  EXPECT_FALSE(fs::exists(repo_.Path("snap.json")));
  EXPECT_FALSE(fs::exists(repo_.Path("not")));

  // The settings folders are not part of the rule.
  Ran settings = Run({"snapshot", "create", Out("other"), "--claude-settings",
                      repo_.Path("settings"), "-o", repo_.Path("settings/s.json")});
  // The repository only holds the settings folder here. Without --git it is not recorded, so the
  // output may land in it.
  EXPECT_EQ(settings.code, 0) << settings.err;
  EXPECT_TRUE(fs::exists(repo_.Path("settings/s.json")));
}

TEST_F(SnapshotCommand, DefaultFileLiesInTheHomeFolderNamedByTimeAndFolder) {
  struct Case {
    const char* folder;
    const char* suffix;
  };
  // Three dots make an ordinary folder name, unlike one or two, so such a folder can be created
  // and the "dir" fallback reached.
  const Case cases[] = {{".hidden.", "-hidden.json"}, {"...", "-dir.json"}, {"src", "-src.json"}};
  for (const Case& c : cases) {
    fs::create_directories(Out(c.folder));
    Ran r = Run({"snapshot", "create", Out(c.folder), "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    auto doc = base::json::Parse(r.out);
    ASSERT_TRUE(doc) << r.out;
    std::string file = (*doc)["file"].get<std::string>();
    EXPECT_EQ(base::path::Dir(file), Out("kavro/snapshots"));
    // MatchesRegex must match the whole name. The three digits after the dot are there because the
    // time is floored to milliseconds before %S prints it.
    EXPECT_THAT(base::path::Base(file),
                MatchesRegex("[0-9]{8}T[0-9]{6}\\.[0-9]{3}Z" + std::string(c.suffix)));
    EXPECT_TRUE(fs::is_regular_file(file));
    EXPECT_EQ(r.out, "{\n  \"claude_hooks\": 0,\n  \"file\": \"" + file +
                         "\",\n  \"files\": 0,\n  \"git\": false\n}\n");
  }
  struct stat st;
  ASSERT_EQ(::stat(Out("kavro/snapshots").c_str(), &st), 0);
  // The mask drops the file type bits; what remains must give access to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(SnapshotCommand, SettingsFoldersAreCountedAndACommaStaysInTheName) {
  // One Stop group with two commands counts as 2 hooks. The comma in the folder name would be
  // split by a list flag, while a repeated flag keeps it.
  repo_.Write(
      "a,b/settings.json",
      R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"x"},{"type":"command","command":"y"}]}]}})");
  fs::create_directories(Out("empty"));
  // The folder "none" does not exist; it is still listed, with zero counts, and does not fail the
  // command.
  Ran r = Run({"snapshot", "create", Out("empty"), "--claude-settings", repo_.Path("a,b"),
               "--claude-settings", Out("none"), "-o", Out("s.json")});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Claude Code " + repo_.Path("a,b") +
                               ": settings files 1, hooks 2\n"
                               "Claude Code " +
                               Out("none") + ": settings files 0, hooks 0\n"));
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("Git ")));
}

TEST_F(SnapshotCommand, CreateFailuresEndWithTheErrorLine) {
  // A failure of create exits with 1; only diff uses 2.
  Ran missing = Run({"snapshot", "create", Out("nope"), "-o", Out("s.json")});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "kavro: stat " + Out("nope") + ": no such file or directory\n");

  // A protected output folder is refused by the rules of config.toml; nothing is written.
  tmp_.Write("kavro/config.toml", "protected_paths = [\"" + Out("vault") + "\"]\n");
  fs::create_directories(Out("vault"));
  fs::create_directories(Out("work"));
  Ran refused = Run({"snapshot", "create", Out("work"), "-o", Out("vault/s.json")});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err, "kavro: refused: " + Out("vault/s.json") +
                             " is inside the protected folder " + Out("vault") +
                             "; kavro does not write there (protected_paths in " +
                             Out("kavro/config.toml") +
                             "). A snapshot only reads it; an import from there needs "
                             "--from-protected.\n");
  EXPECT_FALSE(fs::exists(Out("vault/s.json")));
  // Reading a protected folder is what a snapshot is for.
  Ran reading = Run({"snapshot", "create", Out("vault"), "-o", Out("s.json")});
  EXPECT_EQ(reading.code, 0) << reading.err;
}

// Recorded names are whatever the folder held: in text output they cannot drive the terminal.
TEST_F(SnapshotCommand, ControlCharactersInNamesAreShownAsEscapes) {
  const std::string before = Out("before.json"), after = Out("after.json");
  ASSERT_EQ(Run({"snapshot", "create", repo_.dir(), "-o", before}).code, 0);
  // These bytes form the terminal sequence that sets the window title, from ESC to BEL.
  repo_.Write("x\x1b]0;owned\x07", "new\n");
  ASSERT_EQ(Run({"snapshot", "create", repo_.dir(), "-o", after}).code, 0);
  Ran diff = Run({"snapshot", "diff", before, after});
  EXPECT_EQ(diff.code, 1) << diff.err;
  // The doubled backslashes expect the visible text \x1b and \x07. No --git was given, so the new
  // file is listed once, with no status line beside it.
  EXPECT_EQ(diff.out, "Differences (1):\n  - [dir] added: x\\x1b]0;owned\\x07\n");
}

// Before the first commit HEAD already names the branch, but there is no commit id and no ref.
TEST_F(SnapshotCommand, RepositoryWithoutCommitsShowsADash) {
  gitread::testutil::TestRepo fresh;
  Ran r = Run({"snapshot", "create", fresh.dir(), "--git", fresh.dir(), "-o", Out("s.json")});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Git " + fresh.dir() +
                               ": HEAD -, branch main, git status lines: 0, refs: 0\n"));
}

}  // namespace
}  // namespace kavro::cli
