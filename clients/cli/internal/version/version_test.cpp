/*
 * Checks the text and JSON forms on hand-made Info values, then checks what Get reports for the
 * build under test.
 */
#include "version/version.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kavro::version {
namespace {

TEST(Version, StringAndJsonWithAndWithoutCommit) {
  Info with{"kavro", "0.2.0", "abc1234", "g++12.2.0", "linux", "amd64"};
  EXPECT_EQ(with.String(), "kavro 0.2.0 (abc1234) g++12.2.0 linux/amd64");
  // The comparison is on the whole text, so it also fixes the order of the keys, which is the
  // order ToJSON inserts them and not alphabetical.
  EXPECT_EQ(*base::json::Marshal(with.ToJSON()),
            R"({"binary":"kavro","version":"0.2.0","commit":"abc1234","go":"g++12.2.0",)"
            R"("os":"linux","arch":"amd64"})");

  Info without = with;
  without.commit.clear();
  EXPECT_EQ(without.String(), "kavro 0.2.0 g++12.2.0 linux/amd64");
  EXPECT_EQ(*base::json::Marshal(without.ToJSON()),
            R"({"binary":"kavro","version":"0.2.0","go":"g++12.2.0","os":"linux","arch":"amd64"})");
}

// Toolchain and commit vary between builds and are only required to be present. System and
// processor are compared just on the targets named here.
TEST(Version, GetDescribesThisBuild) {
  Info i = Get();
  EXPECT_EQ(i.binary, "kavro");
  EXPECT_EQ(i.version, "0.2.0");
  EXPECT_FALSE(i.commit.empty());  // a short commit id, or "unknown" outside a git checkout
  EXPECT_FALSE(i.go.empty());
#if defined(__linux__)
  EXPECT_EQ(i.os, "linux");
#endif
#if defined(__x86_64__)
  EXPECT_EQ(i.arch, "amd64");
#elif defined(__aarch64__)
  EXPECT_EQ(i.arch, "arm64");
#endif
}

}  // namespace
}  // namespace kavro::version
