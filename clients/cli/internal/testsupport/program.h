// The built program, for tests that run it as a child process.
#pragma once

#include <string>

namespace kavro::testsupport {

// KavroProgram is KAVRO_BINARY (set by CTest), else the kavro at the top of the build tree that
// holds this test executable, so a per-package test executable finds it too; "" when neither is
// there.
std::string KavroProgram();

}  // namespace kavro::testsupport
