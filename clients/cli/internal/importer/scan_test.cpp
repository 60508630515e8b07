/*
 * Checks ScanDir and Scan::Report against real files in a temporary folder. Two tests share the
 * fixture of notes, index and non-notes, one looking at the raw scan and the other at the complete
 * report as JSON; the rest cover a folder without an index and a folder that does not exist.
 */
#include "importer/scan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "importer/importer_testutil.h"
#include "testsupport/tempdir.h"

namespace kavro::importer {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

TEST(ScanTest, ReadsNotesAndIndexAndSkipsWhatIsNoNote) {
  testsupport::TempDir tmp;
  testutil::WriteFixture(tmp);
  auto scan = ScanDir(tmp.path());
  ASSERT_TRUE(scan) << scan.error().message;
  // The order is that of the sorted names, and the original spelling of the extension is kept. The
  // hidden note appears in neither this list nor skipped.
  EXPECT_THAT(scan->Files(), ElementsAre("alice.md", "bare.md", "proj.MD"));
  EXPECT_THAT(scan->skipped, ElementsAre("link.md", "notes.txt", "old"));
  EXPECT_TRUE(scan->has_index);  // "memory.md" in lower case is the index, not a note
  // The fixture's index has four list lines, but the second one for alice.md counts as a duplicate
  // rather than an entry.
  EXPECT_EQ(scan->index.entries.size(), 3u);
  ASSERT_EQ(scan->raw.size(), 3u);
  // The byte order mark and the CRLF line ends must survive, as raw holds the file's bytes and not
  // the parsed text.
  EXPECT_EQ(scan->raw[1], testutil::kBareNote);
  ASSERT_EQ(scan->mtimes.size(), 3u);
  EXPECT_FALSE(base::IsZero(scan->mtimes[0]));
}

TEST(ScanTest, ReportCountsNotesAndListsProblems) {
  testsupport::TempDir tmp;
  testutil::WriteFixture(tmp);
  auto scan = ScanDir(tmp.path());
  ASSERT_TRUE(scan) << scan.error().message;
  auto json = base::json::Marshal(bundle::ToJSON(scan->Report("team")), {.indent = true});
  ASSERT_TRUE(json);
  // The expected text is split around the folder's path, which differs from run to run.
  const std::string head = R"({
  "space": "team",
  "dir": ")";
  const std::string tail = R"json(",
  "notes": 3,
  "by_type": {
    "-": 1,
    "project": 1,
    "user": 1
  },
  "pinned": 1,
  "links": 2,
  "index_entries": 3,
  "sections": 2,
  "versions": 0,
  "archived": 0,
  "dangling_links": [
    {
      "from": "alice",
      "to": "nobody"
    }
  ],
  "index_missing_files": [
    "ghost.md"
  ],
  "not_indexed": [
    "bare.md"
  ],
  "no_header": [
    "bare.md"
  ],
  "no_type": [
    "bare.md"
  ],
  "multi_fact": [
    "proj.MD (h2)"
  ],
  "header_warnings": [
    "proj.MD: header line 2: not a \"key: value\" line"
  ],
  "index_unparsed_lines": 1,
  "index_duplicates": [
    "alice"
  ],
  "skipped": [
    "link.md",
    "notes.txt",
    "old"
  ]
})json";
  EXPECT_EQ(*json, head + tmp.path() + tail);
}

TEST(ScanTest, FolderWithoutIndexHasNoUnindexedNotes) {
  testsupport::TempDir tmp;
  tmp.Write("a.md", "a\n");
  tmp.Write("b.md", "b\n");
  auto scan = ScanDir(tmp.path());
  ASSERT_TRUE(scan);
  // Both notes lack an index entry here, so the empty list below depends on Report testing
  // has_index first.
  EXPECT_FALSE(scan->has_index);
  EXPECT_THAT(scan->Report("s").not_indexed, IsEmpty());
}

TEST(ScanTest, MissingFolderFails) {
  testsupport::TempDir tmp;
  auto scan = ScanDir(tmp.Join("nope"));
  ASSERT_FALSE(scan);
  EXPECT_EQ(scan.error().message, "open " + tmp.Join("nope") + ": no such file or directory");
}

}  // namespace
}  // namespace kavro::importer
