// A small worker pool for independent jobs, such as reading the histories of many files.
#pragma once

#include <cstddef>
#include <functional>

#include "base/cancel.h"
#include "base/error.h"

namespace kavro::base {

// Parallel runs fn(0) ... fn(n-1) on min(processors, 8, n) workers, the calling thread one of
// them, all joined before it returns; when the system makes no more threads, fewer workers (at
// least the caller) run them all. After an error the remaining indexes still run; once the token
// ends no further index starts. Returns the first error, else the token's error.
Status Parallel(const Cancel& c, size_t n, const std::function<Status(size_t)>& fn);

}  // namespace kavro::base
