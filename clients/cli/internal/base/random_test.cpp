/*
 * Checks the lengths for 0 and 32 bytes, and that two draws differ from each other and from all
 * zeros.
 */
#include "base/random.h"

#include <gtest/gtest.h>

namespace kavro::base {
namespace {

TEST(RandomBytes, GivesTheAskedLengthAndNeverTheSameKeyTwice) {
  EXPECT_EQ(RandomBytes(0).value_or("failed"), "");
  auto a = RandomBytes(32);
  auto b = RandomBytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  EXPECT_NE(*a, std::string(32, '\0'));
}

}  // namespace
}  // namespace kavro::base
