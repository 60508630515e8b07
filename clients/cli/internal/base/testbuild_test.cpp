#include "base/testbuild.h"

#include <gtest/gtest.h>

namespace kavro::base {
namespace {

// The guards that keep tests away from the machine's service manager rely on this switch.
TEST(TestBuild, TheTestExecutablesMarkThemselves) { EXPECT_TRUE(IsTestBuild()); }

}  // namespace
}  // namespace kavro::base
