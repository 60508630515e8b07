/*
 * Tests the comparison of snapshots and the text and JSON forms of its result. Most cases change
 * one thing in a copy of a fixed snapshot held in memory and compare the printed differences,
 * order included. Two further tests take snapshots of real files, one of them passing through a
 * saved file and back, because names that are not UTF-8 only fall together there. Those tests set
 * file times by hand so that the results do not depend on the clock.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "gitread/gitread_testutil.h"
#include "snapshot/snapshot.h"
#include "testsupport/tempdir.h"

namespace kavro::snapshot {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Both ids differ within their first 12 characters, so the shortened forms in the expected texts
// differ too.
const std::string kId1 = "1111111111111111111111111111111111111111";
const std::string kId2 = "2222222222222222222222222222222222222222";

File Entry(std::string path, std::string type = "file", std::string sha = "aa", int64_t size = 1) {
  File f;
  f.path = std::move(path);
  f.type = std::move(type);
  f.mode = "-rw-r--r--";
  f.mtime = "2026-01-01T00:00:00Z";
  // Only regular files get a hash and a size. Turning a file entry into a folder or link with this
  // helper therefore changes "content" along with "type".
  if (f.type == "file") {
    f.sha256 = std::move(sha);
    f.size = size;
  }
  return f;
}

// Returns a new value on each call, so a case may change its copy freely. It fills every part that
// Diff looks at except hooks_path, which stays empty.
Snapshot Base() {
  Snapshot s;
  s.created_at = "2026-01-01T00:00:00Z";
  s.dir.emplace();
  s.dir->root = "/w";
  s.dir->files = {Entry("a"), Entry("b"), Entry("src", "dir")};
  s.git.emplace();
  s.git->repo = "/w";
  s.git->head = kId1;
  s.git->branch = "main";
  s.git->status = {" M a", "?? b"};
  s.git->refs = {{"refs/heads/main", kId1}, {"refs/tags/v1", kId1}};
  s.git->hooks = {Entry("pre-commit")};
  ClaudeSettings cs;
  cs.dir = "/home/u/.claude";
  cs.files = {Entry("settings.json")};
  Hook h;
  h.file = "settings.json";
  h.event = "Stop";
  h.matcher = "";
  h.type = "command";
  // The spaces around the command show that the printed detail is trimmed at its outer ends but
  // not inside.
  h.command = "  echo hi ";
  cs.hooks = {h};
  s.claude_settings = {cs};
  return s;
}

std::vector<std::string> Texts(const std::vector<Difference>& diffs) {
  std::vector<std::string> out;
  for (const Difference& d : diffs) out.push_back(d.String());
  return out;
}

TEST(SnapshotDiff, EveryKindOfDifferenceInItsPlace) {
  struct Case {
    const char* name;
    std::function<void(Snapshot&)> change;  // applied to the second snapshot
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"only the time of taking and the switch",
       [](Snapshot& s) {
         // Neither of these fields is compared, so no difference is expected.
         s.created_at = "2027-01-01T00:00:00Z";
         s.dir->with_git_dir = true;
       },
       {}},
      {"touched file",
       [](Snapshot& s) { s.dir->files[0].mtime = "2026-02-01T00:00:00Z"; },
       {"[dir] changed: a (mtime)"}},
      {"same length, other content",
       [](Snapshot& s) {
         s.dir->files[0].sha256 = "bb";
         s.dir->files[0].mtime = "x";
       },
       {"[dir] changed: a (content, mtime)"}},
      {"size alone", [](Snapshot& s) { s.dir->files[0].size = 2; }, {"[dir] changed: a (content)"}},
      {"permissions only",
       [](Snapshot& s) { s.dir->files[1].mode = "-rwxr-xr-x"; },
       {"[dir] changed: b (mode)"}},
      {"file replaced by a folder",
       [](Snapshot& s) {
         // Entry leaves hash and size empty for a folder, which is why "content" is expected
         // beside the three aspects set here.
         s.dir->files[0] = Entry("a", "dir");
         s.dir->files[0].mode = "drwxr-xr-x";
         s.dir->files[0].mtime = "y";
       },
       {"[dir] changed: a (type, content, mode, mtime)"}},
      {"link retargeted",
       [](Snapshot& s) {
         // Mode and mtime keep the defaults of Entry, so they stay out of the expected aspects.
         s.dir->files[0] = Entry("a", "symlink");
         s.dir->files[0].target = "t";
       },
       {"[dir] changed: a (type, content, target)"}},
      {"entries added and removed in path order",
       [](Snapshot& s) {
         // The new list is deliberately out of order: "0new" must still come before "a", and the
         // moved "b" and "src" must not show.
         s.dir->files = {Entry("src", "dir"), Entry("0new"), Entry("b")};
       },
       {"[dir] added: 0new", "[dir] removed: a"}},
      {"root", [](Snapshot& s) { s.dir->root = "/v"; }, {"[dir] changed: root (/w \u2192 /v)"}},
      {"folder part in one snapshot only",
       [](Snapshot& s) { s.dir.reset(); },
       {"[dir] changed: folder recorded in one snapshot only"}},
      {"repository in one snapshot only",
       [](Snapshot& s) { s.git.reset(); },
       {"[git] changed: repository recorded in one snapshot only"}},
      {"new commit",
       [](Snapshot& s) {
         s.git->head = kId2;
         s.git->refs[0].object = kId2;
       },
       {"[git] changed: HEAD (111111111111 \u2192 222222222222)",
        "[git] changed: ref refs/heads/main (111111111111 \u2192 222222222222)"}},
      {"short and empty ids",
       [](Snapshot& s) {
         // An empty id prints as "-", while "abc" is shorter than the 12 characters kept and
         // prints whole. The branch case below has no such placeholder and leaves the right side
         // blank.
         s.git->head = "";
         s.git->refs[1].object = "abc";
       },
       {"[git] changed: HEAD (111111111111 \u2192 -)",
        "[git] changed: ref refs/tags/v1 (111111111111 \u2192 abc)"}},
      {"detached",
       [](Snapshot& s) { s.git->branch = ""; },
       {"[git] changed: branch (main \u2192 )"}},
      {"staged change swaps the status letters",
       [](Snapshot& s) { s.git->status[0] = "M  a"; },
       {"[git] removed: status  M a", "[git] added: status M  a"}},
      {"refs added and removed",
       [](Snapshot& s) {
         s.git->refs = {{"refs/heads/main", kId1}, {"refs/heads/x", kId1}};
       },
       {"[git] added: ref refs/heads/x", "[git] removed: ref refs/tags/v1"}},
      {"repository path and hooks path",
       [](Snapshot& s) {
         s.git->repo = "/r";
         s.git->hooks_path = ".githooks";
       },
       {"[git] changed: repository (/w \u2192 /r)",
        "[git] changed: core.hooksPath ( \u2192 .githooks)"}},
      {"hook files",
       [](Snapshot& s) {
         s.git->hooks[0].sha256 = "cc";
         s.git->hooks.push_back(Entry("post-merge"));
       },
       {"[git] added: hook post-merge", "[git] changed: hook pre-commit (content)"}},
      {"settings folder added",
       [](Snapshot& s) {
         // Only the folder is expected, although it holds a settings file: a folder on one side is
         // not opened up.
         ClaudeSettings extra;
         extra.dir = "/p";
         extra.files = {Entry("settings.json")};
         s.claude_settings.push_back(extra);
       },
       {"[claude] added: /p"}},
      {"new hook comes after its file",
       [](Snapshot& s) {
         ClaudeSettings& cs = s.claude_settings[0];
         cs.files[0].sha256 = "dd";
         Hook h = cs.hooks[0];
         // File, matcher and command are joined by single spaces in the detail. The original hook
         // stays in the list and so gives no line.
         h.matcher = "Bash";
         h.command = "x";
         cs.hooks.push_back(h);
       },
       {"[claude] changed: /home/u/.claude/settings.json (content)",
        "[claude] added: hook Stop (settings.json Bash x)"}},
      {"settings file no longer valid",
       [](Snapshot& s) {
         ClaudeSettings& cs = s.claude_settings[0];
         cs.files[0].mtime = "z";
         // The text "{" does not parse, so ParseHooks returns one marker entry with an empty
         // event. That explains the two spaces after "hook" in the expected text, and it makes the
         // marker's key sort before that of the "Stop" hook.
         cs.hooks = ParseHooks("settings.json", "{");
       },
       {"[claude] changed: /home/u/.claude/settings.json (mtime)",
        "[claude] added: hook  (settings.json)",
        "[claude] removed: hook Stop (settings.json    echo hi)"}},
  };
  const Snapshot before = Base();
  // Comparing a snapshot with itself makes sure that the base data gives no differences of its own
  // before the cases rely on it.
  EXPECT_THAT(Diff(before, before), IsEmpty());
  for (const Case& c : cases) {
    Snapshot after = Base();
    c.change(after);
    EXPECT_EQ(Texts(Diff(before, after)), c.want) << c.name;
  }
}

TEST(SnapshotDiff, SettingsFoldersInPathOrderAndTheLaterDuplicateCounts) {
  Snapshot a = Base(), b = Base();
  a.claude_settings.clear();
  b.claude_settings.clear();
  for (const char* dir : {"/z", "/a"}) {
    ClaudeSettings cs;
    cs.dir = dir;
    cs.files = {Entry("settings.json")};
    a.claude_settings.push_back(cs);
    // The copy for a was stored one line earlier, so the new mode reaches only b.
    cs.files[0].mode = "-rw-------";
    b.claude_settings.push_back(cs);
  }
  ClaudeSettings stale;
  stale.dir = "/z";
  // The stale entry has no files and stands before the real "/z". If the earlier entry counted,
  // the settings file would be reported as removed instead of changed in mode.
  b.claude_settings.insert(b.claude_settings.begin(), stale);
  EXPECT_THAT(Texts(Diff(a, b)), ElementsAre("[claude] changed: /a/settings.json (mode)",
                                             "[claude] changed: /z/settings.json (mode)"));
}

TEST(SnapshotDifference, TextAndJson) {
  Difference with{"dir", "changed", "src/main.c", "content, mtime"};
  Difference without{"git", "added", "ref refs/heads/x", ""};
  EXPECT_EQ(with.String(), "[dir] changed: src/main.c (content, mtime)");
  EXPECT_EQ(without.String(), "[git] added: ref refs/heads/x");
  // An empty detail is left out of the JSON instead of being written as an empty string, and
  // members keep the order area, kind, what, detail.
  EXPECT_EQ(*base::json::Marshal(DifferencesJSON({with, without})),
            R"([{"area":"dir","kind":"changed","what":"src/main.c","detail":"content, mtime"},)"
            R"({"area":"git","kind":"added","what":"ref refs/heads/x"}])");
  // No differences must still give an array, not null.
  EXPECT_EQ(*base::json::Marshal(DifferencesJSON({})), "[]");
}

// Snapshots of a real folder before and after work: reading leaves no trace, writing shows.
TEST(SnapshotDiff, RealFolderAndRepositoryBeforeAndAfter) {
  gitread::testutil::TestRepo repo;
  repo.Write("a.txt", "one\n");
  repo.Write("b.txt", "b\n");
  repo.Commit("first");
  CreateOptions opts;
  opts.dir = repo.dir();
  opts.repo = repo.dir();
  auto before = Create(base::Cancel(), opts);
  ASSERT_TRUE(before) << before.error().message;
  auto again = Create(base::Cancel(), opts);
  ASSERT_TRUE(again);
  // The two snapshots were taken at different times, which passes only because created_at is not
  // compared.
  EXPECT_THAT(Diff(*before, *again), IsEmpty());

  std::string a = repo.Path("a.txt");
  { std::ofstream(a, std::ios::trunc) << "two\n"; }
  // The first entry leaves the access time alone and the second sets the modification time. The
  // new text has the same length as the old, so "content" comes from the hash, and the fixed
  // far-off time makes sure that "mtime" shows however quickly the test runs.
  struct timespec times[2] = {{0, UTIME_OMIT}, {2000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, a.c_str(), times, 0), 0);
  // chmod does not touch the modification time, so only "mode" is expected. Git tracks no
  // permission but the executable bit, hence no status line for b.txt.
  ASSERT_EQ(::chmod(repo.Path("b.txt").c_str(), 0600), 0);
  auto after = Create(base::Cancel(), opts);
  ASSERT_TRUE(after);
  EXPECT_THAT(Texts(Diff(*before, *after)),
              ElementsAre("[dir] changed: a.txt (content, mtime)", "[dir] changed: b.txt (mode)",
                          "[git] added: status  M a.txt"));
}

// File names that differ only in bytes that are not UTF-8 are written with the same replacement
// text, so after loading one path stands for several entries; a change to any of them shows.
TEST(SnapshotDiff, EntriesSharingAPathAreComparedAsAGroup) {
  const std::string kShared = "n\xEF\xBF\xBD";  // "n" and U+FFFD, as both names read back
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> change;
    std::string want;
  };
  const Case cases[] = {
      {"untouched", [](const std::string&) {}, ""},
      {"one rewritten",
       [](const std::string& dir) { std::ofstream(dir + "/n\xfe", std::ios::trunc) << "TWO\n"; },
       "[dir] changed: " + kShared + " (content)"},
      {"one removed", [](const std::string& dir) { ::unlink((dir + "/n\xff").c_str()); },
       "[dir] changed: " + kShared + " (count)"},
      {"one made private", [](const std::string& dir) { ::chmod((dir + "/n\xff").c_str(), 0600); },
       "[dir] changed: " + kShared + " (mode)"},
  };
  for (const Case& c : cases) {
    testsupport::TempDir tmp;
    // The snapshot covers this subfolder, while the saved snapshots go next to it in tmp;
    // otherwise before.json would appear as a new file in the second one.
    const std::string dir = tmp.Join("w");
    std::filesystem::create_directory(dir);
    { std::ofstream(dir + "/n\xff") << "one\n"; }
    { std::ofstream(dir + "/n\xfe") << "two\n"; }
    // Fixed times: only the change itself may differ.
    for (const char* name : {"/n\xff", "/n\xfe"}) {
      struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, (dir + name).c_str(), times, 0), 0);
    }
    // The snapshot is written and loaded again on purpose: the replacement text enters through the
    // file, so a snapshot kept in memory would not test the shared path.
    auto snap = [&](const char* file) -> Snapshot {
      auto s = Create(base::Cancel(), CreateOptions{.dir = dir});
      EXPECT_TRUE(s) << s.error().message;
      EXPECT_TRUE(s->Write(tmp.Join(file)));
      auto loaded = Load(tmp.Join(file));
      EXPECT_TRUE(loaded) << loaded.error().message;
      return *loaded;
    };
    Snapshot before = snap("before.json");
    c.change(dir);
    for (const char* name : {"/n\xff", "/n\xfe"}) {
      // Rewriting a file moves its time, so the times are set back before the second snapshot. The
      // result is ignored because one case has removed a file, and the call fails for it.
      struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 0}};
      (void)::utimensat(AT_FDCWD, (dir + name).c_str(), times, 0);
    }
    std::vector<std::string> texts = Texts(Diff(before, snap("after.json")));
    if (c.want.empty()) {
      EXPECT_THAT(texts, IsEmpty()) << c.name;
    } else {
      EXPECT_THAT(texts, ElementsAre(c.want)) << c.name;
    }
  }

  // Order inside a group is not a change; a swap of contents between its entries is.
  Snapshot a = Base(), b = Base();
  a.dir->files = {Entry("x", "file", "aa"), Entry("x", "file", "bb")};
  b.dir->files = {Entry("x", "file", "bb"), Entry("x", "file", "aa")};
  EXPECT_THAT(Diff(a, b), IsEmpty());
  // Index 1 is the "bb" entry in a but the "aa" entry in b. Both groups hold the same modes, yet
  // sorting by hash first pairs aa with aa, whose modes now differ.
  a.dir->files[1].mode = "-rwx------";
  b.dir->files[1].mode = "-rwx------";
  EXPECT_THAT(Texts(Diff(a, b)), ElementsAre("[dir] changed: x (mode)"));
}

}  // namespace
}  // namespace kavro::snapshot
