// The most heap memory a piece of work holds at once, for tests of what a reader or a writer of
// large inputs costs.
#pragma once

#include <cstddef>
#include <functional>

namespace kavro::testsupport {

// PeakHeapBytes runs work and returns the most bytes of heap it held at once beyond what was held
// when it began. Under AddressSanitizer it counts the allocator's blocks on this process's
// allocations; in other builds it runs work in a child process and counts that process's peak
// resident memory. Work must not wait for other threads.
std::size_t PeakHeapBytes(const std::function<void()>& work);

}  // namespace kavro::testsupport
