// A second process for tests that need one (lock files, writers in two processes): the running
// test program, started again with only the running test and extra environment entries that
// tell the test it is the child.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/process.h"

namespace kavro::testsupport {

// RerunCurrentTest runs this test program limited to the test that is running now, with the
// process environment and extra_env ("NAME=value", replacing an inherited entry of the same
// name), and returns what the child did.
base::Result<base::RunResult> RerunCurrentTest(
    const std::vector<std::string>& extra_env,
    std::chrono::seconds timeout = std::chrono::seconds(120));

// RerunCurrentTestAsNobody is RerunCurrentTest with the child under uid and gid 65534 and no
// supplementary groups, and a folder of that user's own for its temporary files (OtherUser): the
// permission cases of tests that run as root, which no permission bit stops. Throws, as TempDir
// does, when that folder cannot be made.
base::Result<base::RunResult> RerunCurrentTestAsNobody(
    const std::vector<std::string>& extra_env,
    std::chrono::seconds timeout = std::chrono::seconds(120));

// RanAsNobody serves a test that checks itself in a child under another user, as a limit on
// threads needs (it never binds root). In the test as run, it runs the test again as nobody with
// the environment entry `child_flag`=1, expects that child to pass, and returns true: the test is
// over. In that child it returns false, and the test goes on.
bool RanAsNobody(const char* child_flag);

}  // namespace kavro::testsupport
