// How often a thread blocked, which the tests of idle waits count: each wake-up of a thread ends
// in one such block, while preemptions by a busy machine do not count.
#pragma once

#include <cstdint>

namespace kavro::testsupport {

// The times the calling thread blocked so far; -1 when the kernel does not tell.
int64_t VoluntarySwitches();

}  // namespace kavro::testsupport
