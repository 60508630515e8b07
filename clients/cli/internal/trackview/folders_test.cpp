/*
 * Checks how folders and remotes lead to projects, against rows put into a test replica. The
 * fixture gives the store a machine id and writes binding rows; tests then load a snapshot and
 * compare the answers as short texts. One group covers remotes, one the contest between bound and
 * remembered folders, and the last two how remembered folders are stored, including writes from
 * several threads through two stores.
 */
#include "trackview/folders.h"

#include <gtest/gtest.h>

#include <latch>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "trackview/trackview.h"
#include "trackview/trackview_testutil.h"

namespace kavro::trackview {
namespace {

class FoldersTest : public testutil::SnapshotTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SnapshotTest::SetUp());
    // Without a machine id the lookups would accept bindings of other machines, and the "m2"
    // binding below would win its case.
    ASSERT_TRUE(store_->UpdateIdentity(c_, [](replica::Identity& id) { id.machine_id = "m1"; }));
  }

  // The row is built by joining texts into JSON without escaping, so arguments must not contain
  // quotes or backslashes.
  void Binding(const std::string& id, const std::string& kind, const std::string& space,
               const std::string& pattern, const std::string& machine = "m1") {
    Put("memory_binding", "oA",
        R"({"id":")" + id + R"(","kind":")" + kind + R"(","space_id":")" + space +
            R"(","pattern":")" + pattern + R"(","machine_id":")" + machine + R"("})");
  }

  // Writes the project or "-", a space, how it was found, then the candidates. No match therefore
  // reads "- ", with the trailing space.
  static std::string Shown(const FolderMatch& m) {
    std::string out = (m.project ? m.project->Qualified() : "-") + " " + m.how;
    for (const std::string& c : m.candidates) out += " " + c;
    return out;
  }
};

// The app remote is listed by p1, p2 and the archived p5, and p1 alone remains. The lib remote
// reaches p3 through its space's binding and p4 through its own list; neither gives way, so both
// are named, with upper case sorted first.
TEST_F(FoldersTest, RemotesFindProjectsMembersBeforeGuests) {
  Project("oA", "p1", "app", "APP", "App", R"(,"git_remotes":["forge.example/acme/app"])");
  Project("oB", "p2", "app", "APB", "App", R"(,"git_remotes":["forge.example/acme/app"])");
  Project("oA", "p3", "lib", "LIB", "Lib", R"(,"memory_space_id":"s3")");
  Project("oC", "p4", "lib", "LIC", "Lib", R"(,"git_remotes":["forge.example/acme/lib"])");
  Project("oA", "p5", "gone", "GON", "Gone",
          R"(,"git_remotes":["forge.example/acme/app"],"archived_at":"2026-01-01")");
  Binding("b1", "git_remote", "s3", "git@forge.example:acme/lib.git");
  const Snapshot s = Load();
  struct Case {
    std::vector<std::string> remotes;
    std::string want;
  } cases[] = {
      {{"https://forge.example/acme/app.git"}, "acme/app git_remote"},
      {{"forge.example/acme/lib"}, "- git_remote ACME/lib acme/lib"},
      {{"forge.example/none"}, "- "},
      {{}, "- "},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(Shown(ForFolder(s, c_, nullptr, "", tc.remotes)), tc.want) << tc.remotes.size();
  }
  // p3 lists no remotes itself; the one shown is the binding's pattern after normalising.
  EXPECT_EQ(Remotes(s, c_, **s.ResolveProject("p3")).dump(), R"(["forge.example/acme/lib"])");
}

TEST_F(FoldersTest, TheDeepestBoundOrRememberedFolderWins) {
  Project("oA", "p1", "work", "WRK", "Work", R"(,"memory_space_id":"s1")");
  Project("oA", "p2", "app", "APP", "App", R"(,"memory_space_id":"s2")");
  Project("oA", "p3", "other", "OTH", "Other", R"(,"memory_space_id":"s3")");
  Project("oA", "p4", "notes", "NOT", "Notes");
  Binding("b1", "folder", "s1", "/work");
  Binding("b2", "folder", "s2", "/work/app/");
  Binding("b3", "folder", "s3", "/work/app/src", "m2");  // another machine
  // Remembered with a trailing slash, which the "/work/notes/x/.." case can match only through
  // cleaning on both sides.
  ASSERT_TRUE(RememberFolder(c_, *store_, "/work/notes/", "p4"));
  const Snapshot s = Load();
  struct Case {
    std::string dir;
    std::string want;
  } cases[] = {
      {"/work/app/src", "acme/app folder"},
      {"/work/other", "acme/work folder"},
      {"/work/notes/x/..", "acme/notes folder"},
      {"/workshop", "- "},
      {"/", "- "},
  };
  for (const Case& tc : cases) {
    // The given remote matches nothing, so the answer must come from folders; giving one also
    // keeps ForFolder from examining a repository at the path.
    EXPECT_EQ(Shown(ForFolder(s, c_, nullptr, tc.dir, {"none.example/x"})), tc.want) << tc.dir;
  }
  // The only binding for exactly this folder belongs to "m2", and the one on its parent does not
  // count.
  EXPECT_EQ(BoundHere(s, c_, "/work/app/src"), nullptr);
  EXPECT_EQ(BoundHere(s, c_, "/work/app")->row.id, "p2");
  EXPECT_EQ(BoundHere(s, c_, ""), nullptr);
}

TEST_F(FoldersTest, RememberedFoldersAreCleanedAndReplaced) {
  Project("oA", "p1", "app", "APP", "App", R"(,"memory_space_id":"s1")");
  Project("oA", "p2", "lib", "LIB", "Lib");
  EXPECT_EQ(LocalFolders(c_, *store_), (std::map<std::string, std::string>{}));
  ASSERT_TRUE(RememberFolder(c_, *store_, "/work/app/", "p1"));
  ASSERT_TRUE(RememberFolder(c_, *store_, "/work/lib", "p2"));
  EXPECT_EQ(LocalFolders(c_, *store_),
            (std::map<std::string, std::string>{{"/work/app", "p1"}, {"/work/lib", "p2"}}));
  ASSERT_TRUE(RememberFolder(c_, *store_, "/work//app", "p2"));
  EXPECT_EQ(LocalFolders(c_, *store_).at("/work/app"), "p2");

  // A remembered folder and a binding naming two projects for one folder: neither is bound here.
  Binding("b1", "folder", "s1", "/work/app");
  EXPECT_EQ(BoundHere(Load(), c_, "/work/app"), nullptr);
  // Both entries have the same path length, so ForFolder keeps both and lists them by name, where
  // BoundHere answers none.
  EXPECT_EQ(Shown(ForFolder(Load(), c_, nullptr, "/work/app", {"x.example/y"})),
            "- folder acme/app acme/lib");

  // A value that is not a text makes the whole map unreadable, and the next remembered folder
  // starts a new one.
  ASSERT_TRUE(store_->SetMeta(c_, "project_folders", R"({"/a":1})"));
  EXPECT_EQ(LocalFolders(c_, *store_), (std::map<std::string, std::string>{}));
  ASSERT_TRUE(RememberFolder(c_, *store_, "/b", "p1"));
  EXPECT_EQ(LocalFolders(c_, *store_), (std::map<std::string, std::string>{{"/b", "p1"}}));
}

// Folders remembered at the same moment, through two stores on one file as two processes would,
// all stay: each read of the map and its write run in one transaction.
TEST_F(FoldersTest, ConcurrentlyRememberedFoldersAllStay) {
  auto other = replica::Open(dir_.Join("cache.db"));
  ASSERT_TRUE(other) << other.error().message;
  constexpr int kPerStore = 8;
  // The count must equal the number of threads started below, here 16, or arrive_and_wait would
  // not return.
  std::latch start(2 * kPerStore);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2 * kPerStore; ++i) {
    // Even threads write through the fixture's store, odd ones through the second, so writes
    // compete both within a store and between the two.
    replica::Store& store = i % 2 == 0 ? *store_ : **other;
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      EXPECT_TRUE(RememberFolder(base::Cancel(), store, "/work/f" + std::to_string(i), "p1"));
    });
  }
  for (std::thread& t : threads) t.join();
  // Each thread wrote its own folder, so a write based on an outdated map would show as fewer than
  // 16 entries.
  EXPECT_EQ(LocalFolders(c_, *store_).size(), 2u * kPerStore);
}

}  // namespace
}  // namespace kavro::trackview
