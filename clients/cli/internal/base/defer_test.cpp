/*
 * Checks that a deferred call runs once for each scope, on a plain exit and while an exception
 * unwinds the stack.
 */
#include "base/defer.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace kavro::base {
namespace {

TEST(DeferTest, RunsWhenTheScopeEndsByAReturnOrAnException) {
  int runs = 0;
  { Defer count([&] { ++runs; }); }
  EXPECT_EQ(runs, 1);
  try {
    Defer count([&] { ++runs; });
    throw std::runtime_error("out");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace kavro::base
