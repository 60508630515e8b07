#include "hook/hook.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <streambuf>
#include <thread>

#include "base/fd.h"

namespace kavro::hook {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

TEST(HookDrain, ReadsAtMostTheLimitFromAStream) {
  std::istringstream in(std::string(5 << 20, 'x'));
  Drain(&in, -1);
  EXPECT_EQ(in.tellg(), std::streampos(1 << 20));
}

// A stream whose every chunk takes a while to arrive; the flag outlives it and tells whether a
// read is under way.
class SlowBuf : public std::streambuf {
 public:
  explicit SlowBuf(std::shared_ptr<std::atomic<bool>> reading) : reading_(std::move(reading)) {}

 protected:
  int_type underflow() override {
    *reading_ = true;
    std::this_thread::sleep_for(milliseconds(30));
    chunk_.assign(4096, 'x');
    setg(chunk_.data(), chunk_.data(), chunk_.data() + chunk_.size());
    *reading_ = false;
    return traits_type::to_int_type(chunk_[0]);
  }

 private:
  std::shared_ptr<std::atomic<bool>> reading_;
  std::string chunk_;
};

TEST(HookDrain, NeverReadsAStreamAfterReturning) {
  auto reading = std::make_shared<std::atomic<bool>>(false);
  auto buf = std::make_unique<SlowBuf>(reading);
  auto in = std::make_unique<std::istream>(buf.get());
  auto start = Clock::now();
  Drain(in.get(), -1, {.wait = milliseconds(10)});
  EXPECT_FALSE(*reading) << "a read of the caller's stream was still under way";
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5)) << "the wait did not bound the drain";
  // The caller's stream dies at once; a reader left behind would now touch freed memory.
  in.reset();
  buf.reset();
}

TEST(HookDrain, StopsWaitingForInputThatNeverEnds) {
  auto pipe = base::Pipe();
  ASSERT_TRUE(pipe);
  auto& [read_end, write_end] = *pipe;
  auto start = Clock::now();
  Drain(nullptr, read_end.get(), {.wait = milliseconds(100)});
  auto took = Clock::now() - start;
  EXPECT_GE(took, milliseconds(100));
  EXPECT_LT(took, std::chrono::seconds(5)) << "the wait did not bound the drain";
  // Nothing reads the descriptor any more: closing it at once is safe.
  read_end.reset();
}

// The threads of this process, from /proc.
size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}

// A pipe is read on the calling thread: no reader is left behind when the wait runs out, and the
// client's descriptor stays blocking for whoever else holds it.
TEST(HookDrain, APipeLeavesNoReaderBehind) {
  auto pipe = base::Pipe();
  ASSERT_TRUE(pipe);
  auto& [read_end, write_end] = *pipe;
  ASSERT_TRUE(base::WriteAll(write_end.get(), "partial"));
  const size_t before = ThreadCount();
  Drain(nullptr, read_end.get(), {.wait = milliseconds(50)});
  // A reader left behind adds a thread; other tests of this process may leave threads that end
  // meanwhile.
  EXPECT_LE(ThreadCount(), before);
  EXPECT_EQ(::fcntl(read_end.get(), F_GETFL) & O_NONBLOCK, 0);
  pollfd p{read_end.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "the written input was not consumed";
}

TEST(HookDrain, ReturnsAtOnceWhenTheInputEnds) {
  auto pipe = base::Pipe();
  ASSERT_TRUE(pipe);
  auto& [read_end, write_end] = *pipe;
  ASSERT_TRUE(base::WriteAll(write_end.get(), "{\"session\":1}\n"));
  write_end.reset();
  auto start = Clock::now();
  Drain(nullptr, read_end.get(), {.wait = std::chrono::seconds(10)});
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  char c;
  EXPECT_EQ(::read(read_end.get(), &c, 1), 0) << "the input was not consumed";
}

TEST(HookDrain, LeavesATerminalUnread) {
  int master = -1, replica = -1;
  ASSERT_EQ(::openpty(&master, &replica, nullptr, nullptr, nullptr), 0);
  base::UniqueFd master_fd(master), replica_fd(replica);
  ASSERT_TRUE(base::WriteAll(master_fd.get(), "typed\n"));
  auto start = Clock::now();
  Drain(nullptr, replica_fd.get(), {.wait = std::chrono::seconds(10)});
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  pollfd p{replica_fd.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 1000), 1);
  char buf[16];
  EXPECT_EQ(::read(replica_fd.get(), buf, sizeof buf), 6) << "the terminal's line was read";
}

}  // namespace
}  // namespace kavro::hook
