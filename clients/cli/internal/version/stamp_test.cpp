/*
 * Checks that ReadStamp finds a stamp in the running program and in files written for the purpose,
 * and that it tells a file without a stamp from one it cannot open. The written files place
 * markers where the scan has to resume after a false match or join two chunks.
 */
#include "version/stamp.h"

#include <gtest/gtest.h>

#include "testsupport/tempdir.h"
#include "version/version.h"

namespace kavro::version {
namespace {

// The zero byte is appended as a counted string, because a "\0" literal would be read as an empty
// C string and add nothing.
std::string StampOf(std::string_view module, std::string_view release) {
  return std::string(kStampMagic) + std::string(module) + "\n" + std::string(release) +
         std::string(1, '\0');
}

TEST(BuildStamp, ThisExecutableCarriesItsOwnStamp) {
  auto stamp = ReadStamp("/proc/self/exe");
  ASSERT_TRUE(stamp) << stamp.error().message;
  EXPECT_EQ(stamp->module, kModule);
  EXPECT_EQ(stamp->release, Get().version);
}

// The marker is 19 bytes long. With 65536 - 5 filler bytes, its first five bytes end the first 64
// KiB and the rest follow; with 65536 - 20 - 1, the marker fits and two bytes of the body precede
// the cut.
TEST(BuildStamp, FindsTheFirstWellFormedStampAnywhereInTheFile) {
  testsupport::TempDir tmp;
  struct Case {
    std::string name, content, module;
  } cases[] = {
      {"at the start", StampOf("m/1", "1.0") + "tail", "m/1"},
      {"after a bare magic and a malformed one",
       std::string(kStampMagic) + std::string(1, '\0') + std::string(kStampMagic) + "no-newline" +
           std::string(1, '\0') + StampOf("m/2", "2.0"),
       "m/2"},
      // The magic cut by the reader's 64 KiB chunks, and the body cut by them.
      {"magic across a chunk boundary", std::string(65536 - 5, 'x') + StampOf("m/3", "3.0"), "m/3"},
      {"body across a chunk boundary",
       std::string(65536 - sizeof kStampMagic - 1, 'x') + StampOf("m/4", "4.0"), "m/4"},
  };
  for (const auto& c : cases) {
    auto stamp = ReadStamp(tmp.Write("f", c.content));
    ASSERT_TRUE(stamp) << c.name << ": " << stamp.error().message;
    EXPECT_EQ(stamp->module, c.module) << c.name;
  }
}

TEST(BuildStamp, FilesWithoutAStampAreNotOurs) {
  testsupport::TempDir tmp;
  // The body is 302 bytes, over the limit of 256, although its form is otherwise right.
  std::string too_long =
      std::string(kStampMagic) + std::string(300, 'a') + "\n1" + std::string(1, '\0');
  // The last content has a module and a release but no closing zero byte, so it does not count as
  // a stamp even at the end of the file.
  for (const std::string& content : {std::string(), std::string("#!/bin/sh\necho kavro\n"),
                                     too_long, std::string(kStampMagic) + "m\n1.0"}) {
    auto stamp = ReadStamp(tmp.Write("f", content));
    ASSERT_FALSE(stamp) << content.size();
    EXPECT_TRUE(base::Is(stamp.error(), kNoStamp)) << stamp.error().message;
  }
  // A failed open keeps its own error kind, so callers can tell it from a file that was read and
  // has no stamp.
  auto missing = ReadStamp(tmp.Join("missing"));
  ASSERT_FALSE(missing);
  EXPECT_FALSE(base::Is(missing.error(), kNoStamp));
}

}  // namespace
}  // namespace kavro::version
