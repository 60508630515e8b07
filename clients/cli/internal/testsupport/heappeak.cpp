#include "testsupport/heappeak.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator interface; g++ ships no header that declares it.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                             std::size_t),
                                                         void (*free_hook)(const volatile void*));
extern "C" std::size_t __sanitizer_get_allocated_size(const volatile void* p);
#else
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <string_view>
#endif

namespace kavro::testsupport {
namespace {

#if defined(__SANITIZE_ADDRESS__)

// The books of the one measurement running; the hooks, once installed, stay for the process.
std::atomic<bool> counting{false};
std::atomic<int64_t> held{0};
std::atomic<int64_t> most{0};

void OnMalloc(const volatile void*, std::size_t size) {
  if (!counting.load(std::memory_order_relaxed)) return;
  const int64_t now = held.fetch_add(static_cast<int64_t>(size)) + static_cast<int64_t>(size);
  int64_t seen = most.load();
  while (now > seen && !most.compare_exchange_weak(seen, now)) {
  }
}

void OnFree(const volatile void* p) {
  if (!counting.load(std::memory_order_relaxed)) return;
  held.fetch_sub(static_cast<int64_t>(__sanitizer_get_allocated_size(p)));
}

}  // namespace

std::size_t PeakHeapBytes(const std::function<void()>& work) {
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree) != 0;
  EXPECT_TRUE(installed) << "the allocator hooks could not be installed";
  held = 0;
  most = 0;
  counting = true;
  work();
  counting = false;
  return static_cast<std::size_t>(most.load());
}

#else

// The number after key in this process's status file, in KiB.
int64_t StatusKiB(std::string_view key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key)) return std::stoll(line.substr(key.size()));
  }
  return 0;
}

}  // namespace

std::size_t PeakHeapBytes(const std::function<void()>& work) {
  int fds[2];
  if (::pipe(fds) != 0) {
    ADD_FAILURE() << "pipe failed";
    return 0;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::ofstream("/proc/self/clear_refs") << "5";
    const int64_t before = StatusKiB("VmRSS:");
    work();
    const int64_t peak = std::max<int64_t>(StatusKiB("VmHWM:") - before, 0) * 1024;
    const bool sent = ::write(fds[1], &peak, sizeof peak) == sizeof peak;
    ::_exit(sent ? 0 : 1);
  }
  ::close(fds[1]);
  int64_t peak = 0;
  const bool read = pid > 0 && ::read(fds[0], &peak, sizeof peak) == sizeof peak;
  ::close(fds[0]);
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  EXPECT_TRUE(read) << "the measuring child gave no figure";
  return static_cast<std::size_t>(peak);
}

#endif

}  // namespace kavro::testsupport
