/*
 * Builds small git repositories with TestRepo, runs Collect on a notes folder and compares the
 * notes, versions and errors that come back. Tests that collect go through CollectIn, which opens
 * the folder first, and Short and ShortAll flatten versions so that a whole history reads as a
 * list of strings. Commit ids are kept in the order the commits are made, so c1 and c2 in an
 * expectation are positions in that list. The tests on the folder check pass a callback that
 * records each folder it is asked about, which pins both the order of the questions and the point
 * where a refusal stops the run.
 */
#include "history/history.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "base/fd.h"
#include "base/path.h"
#include "base/sha256.h"
#include "base/timefmt.h"
#include "gitread/gitread.h"
#include "gitread/gitread_testutil.h"
#include "testsupport/tempdir.h"

namespace kavro::history {
namespace {

using gitread::testutil::TestRepo;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// One version in a short form: source, commit number (by the ids given), path and content.
std::string Short(const memfmt::NoteVersion& v, const std::vector<std::string>& commits) {
  // Stays "-" for a version without a commit and for one whose commit is not in the list, so a
  // caller that passes {} sees "-" even on git versions.
  std::string c = "-";
  for (size_t i = 0; i < commits.size(); ++i) {
    if (commits[i] == v.commit) c = "c" + std::to_string(i + 1);
  }
  // The content comes last with its own line end, which is why expectations look like "1 git c1
  // mem/a.md A1\n".
  return std::to_string(v.seq) + " " + v.source + " " + c + " " + v.path + " " + v.content;
}

// Collect with the memory folder `dir` opened as the importer's scan opens it.
base::Result<FolderHistory> CollectIn(const base::Cancel& c, const std::string& dir,
                                      std::vector<std::string> files, const std::string& repo,
                                      const std::string& subdir, base::FolderCheck check = {}) {
  // `folder` owns the descriptor while Collect gets the bare number, so it has to stay in scope
  // until Collect has returned.
  auto folder = base::OpenFd(dir, O_RDONLY | O_DIRECTORY);
  if (!folder) return base::Fail(folder.error());
  return Collect(c, {.dir = dir,
                     .folder = folder->get(),
                     .files = std::move(files),
                     .repo = repo,
                     .subdir = subdir,
                     .check = std::move(check)});
}

std::vector<std::string> ShortAll(const Note& n, const std::vector<std::string>& commits) {
  std::vector<std::string> out;
  // Keeps the order of the versions, so the comparisons also prove that the oldest comes first.
  for (const memfmt::NoteVersion& v : n.versions) out.push_back(Short(v, commits));
  return out;
}

TEST(HistoryTest, FollowsEditsRenamesDeletionsRecreationsAndUncommittedEdits) {
  TestRepo t;
  std::vector<std::string> c;
  // The index is left out of the expected notes below, as are notes.txt, the file in sub/ and the
  // one in other/: they are here to show that they do not become notes.
  t.Write("mem/MEMORY.md", "- [A](a.md)\n");
  t.Write("mem/a.md", "A1\n");
  t.Write("mem/b.md", "B1\n");
  t.Write("mem/gone.md", "G1\n");
  t.Write("mem/back.md", "K1\n");
  // Differs from the later dup.md only in case. It is removed in c4 before dup.md appears in c5,
  // so the two never share the folder, even on a file system that ignores case.
  t.Write("mem/Dup.md", "D1\n");
  t.Write("mem/Zeta.md", "Z1\n");
  t.Write("mem/notes.txt", "text\n");
  t.Write("mem/sub/deep.md", "deep\n");
  t.Write("other/x.md", "x\n");
  c.push_back(t.Commit("add notes"));
  t.Write("mem/a.md", "A2\n");
  t.Write("mem/gone.md", "G2\n");
  c.push_back(t.Commit("edit a and gone"));
  // The content stays B1, so this commit is a pure rename, unlike the moves with edits in a later
  // test.
  t.Git({"mv", "mem/b.md", "mem/c.md"});
  c.push_back(t.Commit("rename b to c"));
  // One commit deletes notes and files that are not notes alike; of these, the names left archived
  // at the end are gone, Zeta and, through its later namesake, dup.
  for (const char* p : {"mem/gone.md", "mem/back.md", "mem/Dup.md", "mem/notes.txt",
                        "mem/sub/deep.md", "other/x.md", "mem/Zeta.md"}) {
    t.Remove(p);
  }
  c.push_back(t.Commit("remove gone\n\nno longer true"));
  // The same bytes as in c1: equal content must still count as a new version when a deletion lies
  // between.
  t.Write("mem/back.md", "K1\n");
  t.Write("mem/dup.md", "d2\n");
  c.push_back(t.Commit("bring back, add dup"));
  t.Remove("mem/dup.md");
  c.push_back(t.Commit("remove dup"));
  // Written after the last commit, so the file differs from HEAD and gives a version of its own.
  t.Write("mem/a.md", "A3\n");  // uncommitted

  // The list names the current notes; gone, dup and Zeta are not in it and can come only from the
  // history. The empty sub-folder asks for detection, which finds "mem" from where the folder
  // lies.
  auto res = CollectIn(base::Cancel(), t.Path("mem"), {"a.md", "back.md", "c.md"}, t.dir(), "");
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->repo, t.dir());
  EXPECT_EQ(res->subdir, "mem");
  EXPECT_EQ(res->head, c.back());
  EXPECT_EQ(res->branch, "main");
  // "Z" is 0x5A and "d" is 0x64, so Zeta comes first; a sort that ignores case would put it last.
  // Dup has no entry beside dup.
  EXPECT_THAT(res->archived, ElementsAre("Zeta", "dup", "gone"));  // byte order
  // Three current notes (a, back, c) and three archived ones (Zeta, dup, gone).
  ASSERT_EQ(res->notes.size(), 6u);

  const Note& a = res->notes.at("a");
  // Paths of git versions start at the repository root, the path of a worktree version at the
  // notes folder: mem/a.md against a.md.
  EXPECT_THAT(ShortAll(a, c), ElementsAre("1 git c1 mem/a.md A1\n", "2 git c2 mem/a.md A2\n",
                                          "3 worktree - a.md A3\n"));
  EXPECT_FALSE(a.archived);
  const memfmt::NoteVersion& first = a.versions[0];
  EXPECT_EQ(first.created_at, TestRepo::UtcDateOf(1));
  EXPECT_EQ(first.committed_at, TestRepo::UtcDateOf(1));
  EXPECT_EQ(first.author_name, "Ada Author");
  EXPECT_EQ(first.author_email, "ada@example.com");
  EXPECT_EQ(first.message, "add notes");
  // The hash covers the bytes as stored, with the final line end.
  EXPECT_EQ(first.content_sha256, base::Sha256Hex("A1\n"));
  struct stat st;
  ASSERT_EQ(::stat(t.Path("mem/a.md").c_str(), &st), 0);
  // An uncommitted version has no commit date, so it takes the file's modification time, cut to
  // whole seconds.
  EXPECT_EQ(a.versions[2].created_at,
            base::FormatRFC3339(base::SysTime(std::chrono::seconds(st.st_mtim.tv_sec))));
  EXPECT_EQ(a.versions[2].commit, "");

  // Followed through the rename; the renaming commit adds nothing; the file matches the commit.
  EXPECT_THAT(ShortAll(res->notes.at("c"), c), ElementsAre("1 git c1 mem/b.md B1\n"));
  // Deleted, then re-created with the same content: a current note with two versions.
  EXPECT_THAT(ShortAll(res->notes.at("back"), c),
              ElementsAre("1 git c1 mem/back.md K1\n", "2 git c5 mem/back.md K1\n"));

  const Note& gone = res->notes.at("gone");
  EXPECT_EQ(gone.file_name, "gone.md");
  EXPECT_THAT(ShortAll(gone, c),
              ElementsAre("1 git c1 mem/gone.md G1\n", "2 git c2 mem/gone.md G2\n"));
  // Has to stop the test when it fails, since the lines below read through the optional.
  ASSERT_TRUE(gone.archived);
  EXPECT_EQ(gone.archived->at, TestRepo::UtcDateOf(4));
  // The ids are counted from 0 and UtcDateOf from 1, so c[3] and UtcDateOf(4) both mean the fourth
  // commit, the one that removed the note.
  EXPECT_EQ(gone.archived->commit, c[3]);
  EXPECT_EQ(gone.archived->message, "remove gone\n\nno longer true");
  EXPECT_EQ(gone.archived->author_name, "Ada Author");

  // Two deleted names differing in case: the most recent deletion wins.
  const Note& dup = res->notes.at("dup");
  EXPECT_EQ(dup.file_name, "dup.md");
  // D1, the content of Dup.md, must not show up here: the loser's versions are dropped, not
  // merged.
  EXPECT_THAT(ShortAll(dup, c), ElementsAre("1 git c5 mem/dup.md d2\n"));
  EXPECT_EQ(dup.archived->commit, c[5]);
}

TEST(HistoryTest, RepositoryWithoutCommitsGivesOneWorktreeVersionPerNote) {
  TestRepo t;
  t.Write("a.md", "A\n");
  // The notes folder is the repository root itself, hence the empty sub-folder expected below.
  auto res = CollectIn(base::Cancel(), t.dir(), {"a.md"}, t.dir(), "");
  ASSERT_TRUE(res) << res.error().message;
  // There is no commit for HEAD to point at; that gives an empty id and not an error.
  EXPECT_EQ(res->head, "");
  EXPECT_EQ(res->subdir, "");
  EXPECT_THAT(res->archived, ElementsAre());
  EXPECT_THAT(ShortAll(res->notes.at("a"), {}), ElementsAre("1 worktree - a.md A\n"));
}

TEST(HistoryTest, SubfolderIsGivenOrDetected) {
  TestRepo t;
  // Neither folder holds a MEMORY.md, so detection here has just the position of the notes folder
  // in the repository to go by.
  t.Write("one/two/n.md", "n\n");
  t.Write(".claude/memory/m.md", "m\n");
  t.Commit("add");
  struct Case {
    std::string dir, subdir, want;
  };
  // An empty sub-folder means "detect", while "/" names the repository root outright and wins over
  // the position of the folder. Cleaning takes off a leading "./" and the last slash but keeps the
  // dot of a hidden folder: "./.claude/memory/" becomes ".claude/memory".
  const Case cases[] = {
      {t.Path("one/two"), "", "one/two"},
      {t.dir(), "", ""},
      {t.Path("one/two"), "./one/two/", "one/two"},
      {t.Path("one/two"), "/", ""},
      {t.Path(".claude/memory"), "", ".claude/memory"},
      {t.Path(".claude/memory"), "./.claude/memory/", ".claude/memory"},
  };
  for (const Case& c : cases) {
    auto res = CollectIn(base::Cancel(), c.dir, {}, t.dir(), c.subdir);
    ASSERT_TRUE(res) << c.subdir << ": " << res.error().message;
    EXPECT_EQ(res->subdir, c.want) << c.dir << " " << c.subdir;
  }
  // A given sub-folder with a dot names the folder in the repository: its notes are followed.
  auto dotted =
      CollectIn(base::Cancel(), t.Path(".claude/memory"), {"m.md"}, t.dir(), ".claude/memory/");
  ASSERT_TRUE(dotted) << dotted.error().message;
  // Had the given name lost its dot, no committed path would match and the source would be
  // "worktree".
  EXPECT_EQ(dotted->notes.at("m").versions.at(0).source, "git");
}

TEST(HistoryTest, SeveralIndexFoldersOutsideTheRepositoryAreAmbiguous) {
  TestRepo t;
  t.Write("x/MEMORY.md", "-\n");
  // The lower-case name counts as an index too, and it lies two levels down, so the search goes
  // through the whole tree and not just its top folders.
  t.Write("y/sub/memory.md", "-\n");
  t.Commit("two indexes");
  // A notes folder outside the repository has no position in it, so detection falls back to
  // looking for index files.
  testsupport::TempDir elsewhere;
  auto res = CollectIn(base::Cancel(), elsewhere.path(), {}, t.dir(), "");
  ASSERT_FALSE(res);
  // The error carries a kind of its own, so a caller can tell this case from other failures
  // without reading the text.
  EXPECT_TRUE(base::Is(res.error(), kAmbiguousSubdir));
  EXPECT_EQ(res.error().message,
            "several folders with MEMORY.md in the repository: x, y/sub — pass --git-subdir");

  // The same repository with a sub-folder given: detection is skipped and the two indexes do no
  // harm.
  auto one = CollectIn(base::Cancel(), elsewhere.path(), {}, t.dir(), "x");
  ASSERT_TRUE(one) << one.error().message;
  EXPECT_EQ(one->subdir, "x");
}

TEST(HistoryTest, FailuresAreReturned) {
  TestRepo t;
  t.Write("a.md", "a\n");
  t.Commit("add");
  base::Cancel stopped;
  // Stopped before the call, so Collect has to notice it on its own and report the cancellation,
  // not a partial history.
  stopped.Stop();
  auto cancelled = CollectIn(stopped, t.dir(), {"a.md"}, t.dir(), "");
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(base::Is(cancelled.error(), base::kCanceled)) << cancelled.error().message;

  // One listed file that is not there fails the whole call, though a.md could be read.
  auto missing = CollectIn(base::Cancel(), t.dir(), {"a.md", "nope.md"}, t.dir(), "");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message, HasSubstr("nope.md: no such file or directory"));

  // A current note that is a link is refused, not followed, wherever it leads.
  std::filesystem::create_symlink(t.Path("a.md"), t.Path("l.md"));
  // The link leads to a regular note in the same folder and is still refused. The text expected
  // below is that of ELOOP, which an open with O_NOFOLLOW reports for a link.
  auto linked = CollectIn(base::Cancel(), t.dir(), {"l.md"}, t.dir(), "");
  ASSERT_FALSE(linked);
  EXPECT_THAT(linked.error().message, HasSubstr("l.md: too many levels of symbolic links"));

  testsupport::TempDir plain;
  auto not_repo = CollectIn(base::Cancel(), plain.path(), {}, plain.path(), "");
  ASSERT_FALSE(not_repo);
  EXPECT_THAT(not_repo.error().message, HasSubstr("is not a git repository"));
  // A path that does not exist gets the same message as a folder without a repository.
  auto no_folder = CollectIn(base::Cancel(), plain.path(), {}, plain.Join("none"), "");
  ASSERT_FALSE(no_folder);
  EXPECT_THAT(no_folder.error().message,
              HasSubstr(plain.Join("none") + " is not a git repository"));
}

// A repository named through a link is judged where the link led when it was opened, then the
// folders git reads it from, then the notes folder in it, given or detected; a refusal of any
// ends the history before a note is read. The result still names the repository as it was given.
TEST(HistoryTest, TheRepositoryAndItsNotesFolderAreJudgedWhereTheRepositoryWasOpened) {
  TestRepo t;
  t.Write("mem/MEMORY.md", "-\n");
  t.Write("mem/a.md", "A1\n");
  t.Commit("add");
  // The temporary folder may itself lie behind a link, and the judged folders are compared as
  // exact strings, so the expected ones must be resolved first.
  const std::string real = base::path::EvalSymlinks(t.dir()).value_or(t.dir());
  const std::string link = t.root() + "/link";
  std::filesystem::create_symlink(t.dir(), link);
  testsupport::TempDir elsewhere;  // outside the repository: the notes folder is detected
  elsewhere.Write("a.md", "A2\n");
  // `refused` is the one folder the check turns down, empty for none, and `judged` is the full
  // list of questions in order. Refusing the repository ends it after one question; the notes
  // folder comes last, so refusing it still takes all four.
  struct Case {
    std::string subdir, refused;
    std::vector<std::string> judged;
  } const cases[] = {
      {"./mem/", "", {real, real + "/.git", real + "/.git/objects", real + "/mem"}},
      {"", "", {real, real + "/.git", real + "/.git/objects", real + "/mem"}},
      {"mem", real, {real}},
      {"", real + "/mem", {real, real + "/.git", real + "/.git/objects", real + "/mem"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("sub-folder \"" + c.subdir + "\", refused " + c.refused);
    std::vector<std::string> judged;
    base::FolderCheck check{.check = [&](std::string_view folder) -> base::Status {
      judged.emplace_back(folder);
      if (folder == c.refused) return base::Fail("refused " + c.refused);
      return {};
    }};
    auto res = CollectIn(base::Cancel(), elsewhere.path(), {"a.md"}, link, c.subdir, check);
    // Compared before the result is looked at, so the order is checked for refused runs as well.
    EXPECT_EQ(judged, c.judged);
    if (!c.refused.empty()) {
      ASSERT_FALSE(res);
      // The check's own message comes through without anything put before it.
      EXPECT_EQ(res.error().message, "refused " + c.refused);
      continue;
    }
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->repo, link);
    // No ids are passed, so the git version shows "-" for its commit. A1 comes from the repository
    // and A2 from the folder outside it, which differs and so adds a version.
    EXPECT_THAT(ShortAll(res->notes.at("a"), {}),
                ElementsAre("1 git - mem/a.md A1\n", "2 worktree - a.md A2\n"));
  }
}

// Wherever a folder's git folder, common folder or objects really are, they are judged before a
// note is read: a linked work tree, a .git file into another repository's modules (as a
// submodule has), a .git link, a clone sharing its origin's objects and one whose alternates
// reach them through a link and ".." all lead into the repository beside them, which a refusal
// of its folder keeps unread.
TEST(HistoryTest, EveryFolderGitReadsTheRepositoryFromIsJudged) {
  TestRepo p;
  p.Write("mem/MEMORY.md", "- [A](a.md)\n");
  p.Write("mem/a.md", "A1\n");
  p.Commit("add");
  auto real = [](const std::string& x) { return base::path::EvalSymlinks(x).value_or(x); };
  const std::string root = real(p.root()), theirs = real(p.dir()), git = theirs + "/.git";
  // In a linked work tree .git is a file that leads to .git/worktrees/wt, while objects and refs
  // stay in the common .git; hence both folders are expected below.
  p.Git({"worktree", "add", "-q", root + "/wt"});
  // With --shared the clone copies no objects: its objects/info/alternates names the origin's
  // objects folder.
  p.Git({"clone", "-q", "--shared", p.dir(), root + "/clone"});
  p.Git({"clone", "-q", "--shared", p.dir(), root + "/lclone"});
  // The link leads to the origin's objects/info, so "lnk/.." is the origin's objects folder when
  // the system walks it. Cleaned as text it would shrink to the clone's own objects, and the
  // origin would go unjudged.
  std::filesystem::create_directory_symlink(git + "/objects/info",
                                            root + "/lclone/.git/objects/lnk");
  // Replaces the alternates that --shared wrote; a relative line in it counts from the objects
  // folder.
  std::ofstream(root + "/lclone/.git/objects/info/alternates") << "lnk/..\n";
  std::filesystem::create_directories(root + "/linked");
  std::filesystem::create_symlink(p.Path(".git"), root + "/linked/.git");
  std::filesystem::create_directories(git + "/modules");
  // The work tree gets a .git file that names the separate folder, which lies inside the first
  // repository.
  p.Git({"init", "-q", "--separate-git-dir", git + "/modules/m", root + "/module"});
  // Gives the module a HEAD without adding a note; its mem folder is judged although no commit
  // holds one.
  p.Git({"-C", root + "/module", "commit", "-q", "--allow-empty", "-m", "module"});
  // Without this the serving side ignores the filter and the clone below would get all blobs.
  p.Git({"config", "uploadpack.allowFilter", "true"});
  p.Git({"clone", "-q", "--filter=blob:none", "file://" + p.dir(), root + "/partial"});
  testsupport::TempDir elsewhere;
  elsewhere.Write("a.md", "A2\n");

  struct Case {
    std::string name, repo;
    std::vector<std::string> judged;  // all of it when nothing is refused
  } const cases[] = {
      {"a linked work tree",
       root + "/wt",
       {root + "/wt", git + "/worktrees/wt", git, git + "/objects", root + "/wt/mem"}},
      {"a .git file into another repository's modules",
       root + "/module",
       {root + "/module", git + "/modules/m", git + "/modules/m/objects", root + "/module/mem"}},
      {"a .git link",
       root + "/linked",
       {root + "/linked", git, root + "/linked/.git", root + "/linked/.git/objects",
        root + "/linked/mem"}},
      {"a clone sharing its origin's objects",
       root + "/clone",
       {root + "/clone", root + "/clone/.git", root + "/clone/.git/objects", git + "/objects",
        root + "/clone/mem"}},
      {"a clone reaching its origin's objects through a link",
       root + "/lclone",
       {root + "/lclone", root + "/lclone/.git", root + "/lclone/.git/objects", git + "/objects",
        root + "/lclone/mem"}},
      {"a partial clone, which would fetch from its origin",
       root + "/partial",
       {root + "/partial", root + "/partial/.git", root + "/partial/.git/objects", theirs,
        root + "/partial/mem"}},
  };
  for (const Case& c : cases) {
    for (bool refuse : {false, true}) {
      SCOPED_TRACE(c.name + (refuse ? ", the repository beside it refused" : ""));
      std::vector<std::string> judged;
      base::FolderCheck check{.check = [&](std::string_view folder) -> base::Status {
        judged.emplace_back(folder);
        // Inside has to be true for the folder itself as well: for the partial clone the question
        // is about `theirs`, not a folder below it.
        if (refuse && base::path::Inside(folder, theirs)) return base::Fail("refused");
        return {};
      }};
      auto res = CollectIn(base::Cancel(), elsewhere.path(), {"a.md"}, c.repo, "mem", check);
      if (!refuse) {
        ASSERT_TRUE(res) << res.error().message;
        // With nothing refused, the complete list and its order must match.
        EXPECT_EQ(judged, c.judged);
        continue;
      }
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().message, "refused");
      ASSERT_FALSE(judged.empty());
      // The refused folder must be the last one asked about, which shows that the run stopped
      // right there.
      EXPECT_TRUE(base::path::Inside(judged.back(), theirs)) << judged.back();
      // The questions up to the refusal are the start of the full list: two for the linked work
      // tree, whose second folder lies in the refused repository, and four of five for the shared
      // clone.
      EXPECT_EQ(judged,
                std::vector<std::string>(c.judged.begin(), c.judged.begin() + judged.size()));
    }
  }
}

// A partial clone fetches nothing it lacks, neither from its origin nor through the upload
// program its configuration names: a version whose content is not here is left out.
TEST(HistoryTest, APartialCloneFetchesNothingItLacks) {
  TestRepo p;
  p.Write("mem/MEMORY.md", "- [A](a.md)\n");
  p.Write("mem/a.md", "A1\n");
  const std::string c1 = p.Commit("add");
  p.Write("mem/a.md", "A2\n");
  const std::string c2 = p.Commit("edit");
  p.Git({"config", "uploadpack.allowFilter", "true"});
  const std::string clone = p.root() + "/partial";
  // The clone leaves blobs out, but its checkout of the newest commit brings in A2. What it still
  // lacks is A1, the content of the first commit.
  p.Git({"clone", "-q", "--filter=blob:none", "file://" + p.dir(), clone});
  const std::string mark = p.root() + "/fetched";
  const std::string upload = p.root() + "/upload-pack";
  std::ofstream(upload) << "#!/bin/sh\ntouch '" << mark << "'\nexec git upload-pack \"$@\"\n";
  ::chmod(upload.c_str(), 0755);
  // Set after the clone has been made, or cloning itself would leave the mark.
  p.Git({"-C", clone, "config", "remote.origin.uploadpack", upload});
  // With --missing=print git lists absent objects instead of fetching them, so taking this list
  // does not change what it measures.
  const std::string lacking =
      p.Git({"-C", clone, "rev-list", "--objects", "--all", "--missing=print"});

  auto res = CollectIn(base::Cancel(), clone + "/mem", {"a.md"}, clone, "");
  ASSERT_TRUE(res) << res.error().message;
  // The version of c1 is skipped without an error, and numbering starts at 1 with the first
  // version that can be read.
  EXPECT_THAT(ShortAll(res->notes.at("a"), {c1, c2}), ElementsAre("1 git c2 mem/a.md A2\n"));
  // The same objects are absent as before, so nothing came in by any other route either.
  EXPECT_EQ(p.Git({"-C", clone, "rev-list", "--objects", "--all", "--missing=print"}), lacking);
  EXPECT_FALSE(std::filesystem::exists(mark));
}

// A note moved out of a folder the check refuses keeps the versions it had since the move; the
// ones before, whose path in their commit lay in that folder, are left out, the folder judged
// once, and so is a version that holds what a left-out one held, wherever it lay: y moved on
// unchanged to a folder the check passes before it was cleaned. Unchecked, the whole history is
// read.
TEST(HistoryTest, VersionsAnotherFolderHeldAreReadOnlyWhenItPasses) {
  TestRepo t;
  std::vector<std::string> c;
  // These four shared lines keep old and new content similar enough for git to see a rename even
  // when the first line changes in the same commit.
  const std::string rest = "line two\nline three\nline four\nline five\n";
  t.Write("mem/MEMORY.md", "- [X](x.md)\n");
  t.Write("private/x.md", "private draft of x\n" + rest);
  t.Write("private/z.md", "private draft of z\n" + rest);
  t.Write("private/y.md", "private draft of y\n" + rest);
  c.push_back(t.Commit("drafts"));
  t.Write("private/x.md", "private draft of x, again\n" + rest);
  c.push_back(t.Commit("redraft"));
  t.Git({"mv", "private/x.md", "mem/x.md"});
  // Cleaned in the same commit as the move, so no commit holds the private text under mem/x.md.
  t.Write("mem/x.md", "x\n" + rest);
  c.push_back(t.Commit("publish x"));
  t.Git({"mv", "private/z.md", "mem/z.md"});
  t.Write("mem/z.md", "z\n" + rest);
  c.push_back(t.Commit("publish z"));
  // Makes z an archived note, to show that the rule holds for deleted notes as well as current
  // ones.
  t.Remove("mem/z.md");
  c.push_back(t.Commit("drop z"));
  // git mv does not create the target folder.
  std::filesystem::create_directories(t.Path("other"));
  // The private text now lies in a folder that passes the check, so judging the folder alone would
  // let it through.
  t.Git({"mv", "private/y.md", "other/y.md"});
  c.push_back(t.Commit("move y"));
  t.Git({"mv", "other/y.md", "mem/y.md"});
  t.Write("mem/y.md", "y\n" + rest);
  c.push_back(t.Commit("publish y"));
  const std::string real = base::path::EvalSymlinks(t.dir()).value_or(t.dir());

  for (bool checked : {true, false}) {
    SCOPED_TRACE(checked ? "checked" : "unchecked");
    std::vector<std::string> judged;
    // Left empty for the unchecked run, where no folder is asked about.
    base::FolderCheck check;
    if (checked) {
      check.check = [&](std::string_view folder) -> base::Status {
        judged.emplace_back(folder);
        // Unlike a refusal of the repository or its notes folder, this one must not fail the call;
        // it costs the note its older versions.
        if (folder == real + "/private") return base::Fail("protected");
        return {};
      };
    }
    auto res = CollectIn(base::Cancel(), t.Path("mem"), {"x.md", "y.md"}, t.dir(), "", check);
    ASSERT_TRUE(res) << res.error().message;
    // The kept versions are numbered again from 1: the third version of x in the full history is
    // the first one here.
    const std::vector<std::string> moved_x = {"1 git c3 mem/x.md x\n" + rest};
    const std::vector<std::string> moved_z = {"1 git c4 mem/z.md z\n" + rest};
    const std::vector<std::string> moved_y = {"1 git c7 mem/y.md y\n" + rest};
    if (checked) {
      EXPECT_EQ(ShortAll(res->notes.at("x"), c), moved_x);
      EXPECT_EQ(ShortAll(res->notes.at("z"), c), moved_z);
      // y.md in other/ at c6 has the bytes it had in private/ at c1, so that content is dropped
      // too and c7 alone remains.
      EXPECT_EQ(ShortAll(res->notes.at("y"), c), moved_y);
      // Three notes came from private/, yet it is asked about once. Both source folders come after
      // the repository's own, as they turn up only while the history is followed.
      EXPECT_EQ(judged,
                (std::vector<std::string>{real, real + "/.git", real + "/.git/objects",
                                          real + "/mem", real + "/private", real + "/other"}));
      continue;
    }
    // c6 moved y without changing it and so adds no version: c1 is followed directly by c7.
    EXPECT_THAT(ShortAll(res->notes.at("y"), c),
                ElementsAre("1 git c1 private/y.md private draft of y\n" + rest,
                            "2" + moved_y[0].substr(1)));
    EXPECT_THAT(ShortAll(res->notes.at("x"), c),
                ElementsAre("1 git c1 private/x.md private draft of x\n" + rest,
                            "2 git c2 private/x.md private draft of x, again\n" + rest,
                            "3" + moved_x[0].substr(1)));
    EXPECT_THAT(ShortAll(res->notes.at("z"), c),
                ElementsAre("1 git c1 private/z.md private draft of z\n" + rest,
                            "2" + moved_z[0].substr(1)));
  }
}

TEST(HistoryTest, UtcHelper) {
  // Two hours back from 01:00 is 23:00 on the day before, which is February 29 as 2024 is a leap
  // year.
  EXPECT_EQ(Utc("2024-03-01T01:00:00+02:00"), "2024-02-29T23:00:00Z");
  // The fraction is cut, not rounded: .999 does not carry into the next second.
  EXPECT_EQ(Utc("2024-03-01T01:00:00.999Z"), "2024-03-01T01:00:00Z");
  // Text that is not a time comes back unchanged instead of failing.
  EXPECT_EQ(Utc("yesterday"), "yesterday");
}

}  // namespace
}  // namespace kavro::history
