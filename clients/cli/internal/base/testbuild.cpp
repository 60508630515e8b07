/*
 * Holds one process-wide atomic flag that starts false and is never cleared.
 */
#include "base/testbuild.h"

#include <atomic>

namespace kavro::base {
namespace {

std::atomic<bool> test_build{false};

}  // namespace

void MarkTestBuild() { test_build.store(true); }

bool IsTestBuild() { return test_build.load(); }

}  // namespace kavro::base
