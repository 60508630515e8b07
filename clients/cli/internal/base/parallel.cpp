#include "base/parallel.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/thread.h"

namespace kavro::base {
namespace {

// More threads than this only queue up on the same disk or child processes.
constexpr size_t kMaxWorkers = 8;

}  // namespace

Status Parallel(const Cancel& c, size_t n, const std::function<Status(size_t)>& fn) {
  size_t workers = std::max<size_t>(1, std::thread::hardware_concurrency());
  workers = std::max<size_t>(1, std::min({workers, kMaxWorkers, n}));
  std::atomic<size_t> next{0};
  std::once_flag first;
  std::optional<Error> failure;
  auto work = [&] {
    while (!c.Done()) {
      size_t i = next.fetch_add(1);
      if (i >= n) return;
      if (Status st = fn(i); !st) {
        std::call_once(first, [&] { failure = st.error(); });
      }
    }
  };
  {
    std::vector<Thread> helpers;  // joined when the block ends, before anything is returned
    helpers.reserve(workers - 1);
    for (size_t w = 1; w < workers; ++w) {
      auto helper = Thread::Start({.name = "parallel"}, work);
      // A system out of threads leaves the jobs to those already working.
      if (!helper) break;
      helpers.push_back(std::move(*helper));
    }
    work();  // the caller is a worker too
  }
  if (failure) return Fail(*failure);
  return c.Check();
}

}  // namespace kavro::base
