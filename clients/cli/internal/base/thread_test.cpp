#include "base/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace kavro::base {
namespace {

// Lines logged by threads, safe from any of them.
class Lines {
 public:
  std::function<void(std::string_view)> Sink() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
  }
  std::vector<std::string> Get() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(ThreadTest, AnEscapedExceptionIsLoggedWithTheNameAndTellsTheOwner) {
  struct Case {
    std::string name;
    std::function<void()> fn;
    std::string line;
  };
  const Case cases[] = {
      {"std-exception", [] { throw std::runtime_error("field value too large"); },
       "thread std-exception: field value too large"},
      {"other", [] { throw 42; }, "thread other: unknown exception"},
  };
  for (const Case& c : cases) {
    Lines lines;
    bool told = false;
    auto thread = Thread::Start(
        {.name = c.name, .log = lines.Sink(), .on_failure = [&] { told = true; }}, c.fn);
    ASSERT_TRUE(thread) << thread.error().message;
    thread->Join();
    EXPECT_EQ(lines.Get(), std::vector<std::string>{c.line}) << c.name;
    EXPECT_TRUE(told) << c.name;
  }
}

TEST(ThreadTest, AFunctionThatReturnsLogsNothing) {
  Lines lines;
  bool told = false;
  {
    auto thread = Thread::Start(
        {.name = "quiet", .log = lines.Sink(), .on_failure = [&] { told = true; }}, [] {});
    ASSERT_TRUE(thread);
  }  // the destructor joins
  EXPECT_TRUE(lines.Get().empty());
  EXPECT_FALSE(told);
}

TEST(ThreadTest, RunsUnderItsNameOnTheStackItWasGiven) {
  constexpr std::size_t kStack = std::size_t{12} << 20;
  std::string name;
  std::size_t stack = 0;
  auto thread = Thread::Start({.name = "kavrod-connection", .stack_bytes = kStack}, [&] {
    char got[16] = {};
    ::pthread_getname_np(::pthread_self(), got, sizeof got);
    name = got;
    pthread_attr_t attr;
    ASSERT_EQ(::pthread_getattr_np(::pthread_self(), &attr), 0);
    ::pthread_attr_getstacksize(&attr, &stack);
    ::pthread_attr_destroy(&attr);
  });
  ASSERT_TRUE(thread);
  thread->Join();
  EXPECT_EQ(name, "kavrod-connecti");  // the kernel keeps 15 bytes
  EXPECT_GE(stack, kStack);
}

TEST(ThreadTest, AThreadThatCannotBeMadeIsAnErrorAndItsFunctionIsDropped) {
  auto held = std::make_shared<int>(0);
  bool ran = false;
  auto thread = Thread::Start({.name = "huge", .stack_bytes = std::size_t{1} << 62},
                              [held, &ran] { ran = true; });
  ASSERT_FALSE(thread);
  EXPECT_EQ(thread.error().message.rfind("start thread huge: ", 0), 0u) << thread.error().message;
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_FALSE(ran);
}

TEST(ThreadTest, AssigningJoinsTheThreadHeldBefore) {
  std::atomic<bool> first_done{false};
  auto first = Thread::Start({.name = "first"}, [&] { first_done = true; });
  ASSERT_TRUE(first);
  Thread held = std::move(*first);
  EXPECT_FALSE(first->Joinable());
  auto second = Thread::Start({.name = "second"}, [] {});
  ASSERT_TRUE(second);
  held = std::move(*second);
  EXPECT_TRUE(first_done.load());
  EXPECT_TRUE(held.Joinable());
  held.Join();
  EXPECT_FALSE(held.Joinable());
}

}  // namespace
}  // namespace kavro::base
