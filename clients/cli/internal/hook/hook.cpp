#include "hook/hook.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <istream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/fd.h"

namespace kavro::hook {
namespace {

// Shared between the waiting caller and the reading thread, which may outlive the caller's frame.
struct DoneSignal {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;

  void Set() {
    {
      std::lock_guard lock(mu);
      done = true;
    }
    cv.notify_all();
  }
};

void DiscardFd(const base::UniqueFd& fd, size_t limit) {
  char buf[64 * 1024];
  size_t left = limit;
  while (left > 0) {
    size_t want = left < sizeof buf ? left : sizeof buf;
    ssize_t n = base::RetryEintr([&] { return ::read(fd.get(), buf, want); });
    if (n <= 0) return;
    left -= static_cast<size_t>(n);
  }
}

// DiscardStream reads the stream on the caller's thread, a chunk at a time, until the limit, its
// end or the deadline: a stream belongs to the caller, so nothing may read it after Drain returns.
void DiscardStream(std::istream& in, size_t limit, std::chrono::steady_clock::time_point deadline) {
  char buf[64 * 1024];
  size_t left = limit;
  while (left > 0 && in && std::chrono::steady_clock::now() < deadline) {
    size_t want = left < sizeof buf ? left : sizeof buf;
    in.read(buf, static_cast<std::streamsize>(want));
    std::streamsize n = in.gcount();
    if (n <= 0) return;
    left -= static_cast<size_t>(n);
  }
}

bool IsCharDevice(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode);
}

// A description of the input of its own that never blocks: pipes and files reopen through
// /proc, which leaves the shared descriptor (and whoever else holds it) untouched. Sockets cannot
// be reopened; they come back invalid.
base::UniqueFd ReopenNonblocking(int fd) {
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  return base::UniqueFd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
}

// Reads and discards at most `limit` bytes of a non-blocking descriptor until its end or
// `deadline`. The waiting is poll's, so no reader is left behind.
void DiscardNonblocking(const base::UniqueFd& fd, size_t limit,
                        std::chrono::steady_clock::time_point deadline) {
  char buf[64 * 1024];
  size_t left = limit;
  while (left > 0) {
    size_t want = left < sizeof buf ? left : sizeof buf;
    ssize_t n = base::RetryEintr([&] { return ::read(fd.get(), buf, want); });
    if (n > 0) {
      left -= static_cast<size_t>(n);
      continue;
    }
    if (n == 0 || errno != EAGAIN) return;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    pollfd p{fd.get(), POLLIN, 0};
    if (base::RetryEintr([&] { return ::poll(&p, 1, static_cast<int>(ms)); }) <= 0) return;
  }
}

}  // namespace

void Drain(std::istream* in, int in_fd, DrainLimits limits) {
  if (in_fd < 0) {
    if (in != nullptr) {
      DiscardStream(*in, limits.max_bytes, std::chrono::steady_clock::now() + limits.wait);
    }
    return;
  }
  if (IsCharDevice(in_fd)) return;
  // The usual case, a pipe from the client, costs no thread: starting one is most of what a
  // hook event would otherwise cost beyond starting the program.
  if (auto own = ReopenNonblocking(in_fd); own.valid()) {
    return DiscardNonblocking(own, limits.max_bytes,
                              std::chrono::steady_clock::now() + limits.wait);
  }
  // Sockets: the reading thread owns a duplicate of the descriptor, so it never outlives what it
  // reads.
  auto fd = std::make_shared<base::UniqueFd>(::fcntl(in_fd, F_DUPFD_CLOEXEC, 0));
  if (!fd->valid()) return;

  auto done = std::make_shared<DoneSignal>();
  // Detached on purpose: input that never ends must not hold the answer back, and the process
  // exits right after the hook returns.
  std::thread([done, fd, limit = limits.max_bytes] {
    DiscardFd(*fd, limit);
    done->Set();
  }).detach();

  std::unique_lock lock(done->mu);
  done->cv.wait_for(lock, limits.wait, [&] { return done->done; });
}

void Run(std::istream* in, int in_fd) { Drain(in, in_fd); }

}  // namespace kavro::hook
