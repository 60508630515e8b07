// The main of every test executable: it marks the process as a test build before any test runs.
#include <gtest/gtest.h>

#include "base/testbuild.h"

int main(int argc, char** argv) {
  kavro::base::MarkTestBuild();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
