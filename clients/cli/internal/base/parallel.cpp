#include "base/parallel.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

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
  {
    std::vector<std::jthread> pool;  // joined when the block ends, before anything is returned
    pool.reserve(workers);
    for (size_t w = 0; w < workers; ++w) {
      pool.emplace_back([&] {
        while (!c.Done()) {
          size_t i = next.fetch_add(1);
          if (i >= n) return;
          if (Status st = fn(i); !st) {
            std::call_once(first, [&] { failure = st.error(); });
          }
        }
      });
    }
  }
  if (failure) return Fail(*failure);
  return c.Check();
}

}  // namespace kavro::base
