/*
 * Runs real threads and checks what they leave behind: log lines, flags, run counts and errors.
 * Tests that hand plain variables to a thread join it before reading them, because the join orders
 * the thread's writes before the reads. The RetriedThread tests drive a series of Start calls with
 * a back-off of their own: an hour makes the next try surely not due, zero makes it due at once,
 * so no test has to sleep. Failed starts are provoked by asking for a stack of 2^62 bytes.
 */
#include "base/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <future>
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
  // The returned function keeps a bare pointer to this object, so Lines must outlive the last
  // thread that logs through it. The line is copied because its text belongs to the caller.
  std::function<void(std::string_view)> Sink() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
  }
  // Hands out a copy made under the lock, so a test can compare it while threads still add lines.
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
  // An int has no what() to show, so the second case expects a fixed text after the name.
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
    // on_failure runs on the new thread after the line was logged; once joined, both the line and
    // the plain bool can be read without a race.
    thread->Join();
    EXPECT_EQ(lines.Get(), std::vector<std::string>{c.line}) << c.name;
    EXPECT_TRUE(told) << c.name;
  }
}

TEST(ThreadTest, AFunctionThatReturnsLogsNothing) {
  Lines lines;
  bool told = false;
  {
    // The inner scope ends the Thread before the checks. Without it they could pass merely because
    // the function had not run yet.
    auto thread = Thread::Start(
        {.name = "quiet", .log = lines.Sink(), .on_failure = [&] { told = true; }}, [] {});
    ASSERT_TRUE(thread);
  }  // the destructor joins
  EXPECT_TRUE(lines.Get().empty());
  EXPECT_FALSE(told);
}

TEST(ThreadTest, RunsUnderItsNameOnTheStackItWasGiven) {
  // 12 MiB is more than the usual 8 MiB default on Linux, so a size that was ignored would show.
  constexpr std::size_t kStack = std::size_t{12} << 20;
  std::string name;
  std::size_t stack = 0;
  auto thread = Thread::Start({.name = "kavrod-connection", .stack_bytes = kStack}, [&] {
    // Room for the 15 name bytes and the terminating NUL; pthread_getname_np refuses a shorter
    // buffer.
    char got[16] = {};
    ::pthread_getname_np(::pthread_self(), got, sizeof got);
    name = got;
    pthread_attr_t attr;
    // A failed ASSERT leaves only this lambda, not the test; stack then stays 0 and the size check
    // below fails as well.
    ASSERT_EQ(::pthread_getattr_np(::pthread_self(), &attr), 0);
    ::pthread_attr_getstacksize(&attr, &stack);
    ::pthread_attr_destroy(&attr);
  });
  ASSERT_TRUE(thread);
  thread->Join();
  // The name given has 17 bytes, so the final "on" is lost.
  EXPECT_EQ(name, "kavrod-connecti");  // the kernel keeps 15 bytes
  EXPECT_GE(stack, kStack);
}

TEST(ThreadTest, AThreadThatCannotBeMadeIsAnErrorAndItsFunctionIsDropped) {
  auto held = std::make_shared<int>(0);
  bool ran = false;
  // No address space has room for 2^62 bytes, so the start fails whatever the machine's limits
  // are.
  auto thread = Thread::Start({.name = "huge", .stack_bytes = std::size_t{1} << 62},
                              [held, &ran] { ran = true; });
  ASSERT_FALSE(thread);
  // rfind with position 0 matches only at the start: the cause after the prefix is the system's
  // text and is left open.
  EXPECT_EQ(thread.error().message.rfind("start thread huge: ", 0), 0u) << thread.error().message;
  // The lambda's copy made the count 2; a count of 1 shows that the function was destroyed, not
  // kept in the error result.
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_FALSE(ran);
}

TEST(ThreadTest, AssigningJoinsTheThreadHeldBefore) {
  std::atomic<bool> first_done{false};
  auto first = Thread::Start({.name = "first"}, [&] { first_done = true; });
  ASSERT_TRUE(first);
  Thread held = std::move(*first);
  // The moved-from Thread must give up its claim, or two destructors would join the same thread.
  EXPECT_FALSE(first->Joinable());
  auto second = Thread::Start({.name = "second"}, [] {});
  ASSERT_TRUE(second);
  held = std::move(*second);
  // No join of the first thread appears here: the flag is sure to be set only because the
  // assignment waited for that thread before taking over the second.
  EXPECT_TRUE(first_done.load());
  EXPECT_TRUE(held.Joinable());
  held.Join();
  EXPECT_FALSE(held.Joinable());
}

// A thread whose stack cannot be had fails to start, as one refused by a limit on threads does.
const ThreadOptions kUnmakeable{.name = "huge", .stack_bytes = std::size_t{1} << 62};

TEST(RetriedThreadTest, AStartThatFailedIsTriedAgainOnlyOnceItsBackOffHasPassed) {
  std::atomic<int> ran{0};
  std::vector<int> asked;  // the failure counts the back-off was asked for
  RetriedThread waiting;
  const auto an_hour = [&](int failures) {
    asked.push_back(failures);
    return std::chrono::milliseconds(std::chrono::hours(1));
  };
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(waiting.Start(
      kUnmakeable, [&] { ++ran; }, an_hour));
  ASSERT_TRUE(waiting.NextTry());
  // The clock was read before Start, so the due time lies a full hour past it; the check leaves a
  // minute of slack.
  EXPECT_GE(*waiting.NextTry(), before + std::chrono::minutes(59));
  // Not due yet: a start that would succeed is not made, and the failure stays.
  auto again = waiting.Start(
      {.name = "fine"}, [&] { ++ran; }, an_hour);
  ASSERT_FALSE(again);
  // The error names "huge" although this call asked for "fine": a try that is not due returns the
  // stored failure.
  EXPECT_EQ(again.error().message.rfind("start thread huge: ", 0), 0u) << again.error().message;
  EXPECT_EQ(waiting.failures(), 1);
  EXPECT_FALSE(waiting.Running());
  // The early call neither counted as a failure nor asked for another back-off.
  EXPECT_EQ(asked, std::vector<int>{1});

  // Due at once: each start is made, and a run of failures is logged at its start and its end.
  RetriedThread due;
  Lines lines;
  ThreadOptions unmakeable = kUnmakeable;
  unmakeable.log = lines.Sink();
  const auto at_once = [](int) { return std::chrono::milliseconds(0); };
  // Two failures in a row, so that the log can show that only the first of them is written.
  for (int i = 0; i < 2; ++i) {
    ASSERT_FALSE(due.Start(
        unmakeable, [&] { ++ran; }, at_once, nullptr, "w"));
  }
  ASSERT_TRUE(due.LastError());
  EXPECT_EQ(due.LastError()->message.rfind("start thread huge: ", 0), 0u);
  ASSERT_TRUE(due.Start(
      {.name = "fine", .log = lines.Sink()}, [&] { ++ran; }, at_once, nullptr, "w"));
  // Running asks whether the thread is unjoined and did not fail, so this holds even if the short
  // lambda has already returned.
  EXPECT_TRUE(due.Running());
  // A running thread is left alone.
  EXPECT_TRUE(due.Start(
      {.name = "fine"}, [&] { ++ran; }, at_once));
  due.Join();
  // Only the one start that was made ran its function; those refused, too early or not needed
  // added nothing.
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(due.failures(), 0);
  EXPECT_FALSE(due.NextTry());
  EXPECT_FALSE(due.LastError());
  const std::vector<std::string> logged = lines.Get();
  ASSERT_EQ(logged.size(), 2u) << testing::PrintToString(logged);
  EXPECT_EQ(logged[0].rfind("w: start thread huge: ", 0), 0u) << logged[0];
  EXPECT_TRUE(logged[0].ends_with(" (tried again after a back-off)")) << logged[0];
  EXPECT_EQ(logged[1], "w: thread fine started after 2 failed tries");
}

// An exception that ends the thread is no end of the work: the next start after the back-off
// makes the thread again, and meanwhile the owner sees why.
TEST(RetriedThreadTest, AThreadAnExceptionEndedIsStartedAgainOnceItsBackOffHasPassed) {
  Lines lines;
  std::promise<void> failed;
  std::atomic<int> runs{0};
  const auto work = [&] {
    if (++runs == 1) throw std::runtime_error("field value too large");
  };
  // A promise can be set only once, which holds because only the first run of work throws.
  const ThreadOptions options{
      .name = "worker", .log = lines.Sink(), .on_failure = [&] { failed.set_value(); }};
  const auto at_once = [](int) { return std::chrono::milliseconds(0); };
  RetriedThread retried;
  ASSERT_TRUE(retried.Start(options, work, at_once, nullptr, "w"));
  // Waits for on_failure instead of joining, so that Running is asked about a thread that has
  // ended but is still unjoined.
  failed.get_future().wait();
  EXPECT_FALSE(retried.Running());

  // This call makes no thread even with a zero back-off: it joins the ended one and reports it as
  // a failed start. The call after it makes the new thread.
  auto noted = retried.Start(options, work, at_once, nullptr, "w");
  ASSERT_FALSE(noted);
  EXPECT_TRUE(Is(noted.error(), kThreadFailed));
  EXPECT_EQ(noted.error().message, "thread worker: field value too large");
  EXPECT_EQ(retried.failures(), 1);
  EXPECT_TRUE(retried.NextTry());
  ASSERT_TRUE(retried.LastError());
  EXPECT_EQ(retried.LastError()->message, "thread worker: field value too large");

  ASSERT_TRUE(retried.Start(options, work, at_once, nullptr, "w"));
  retried.Join();
  EXPECT_EQ(runs.load(), 2);
  EXPECT_EQ(retried.failures(), 0);
  EXPECT_FALSE(retried.LastError());
  // The thread itself logs the first line, without "w: "; the two Start calls that follow log the
  // others.
  EXPECT_EQ(lines.Get(),
            (std::vector<std::string>{
                "thread worker: field value too large",
                "w: thread worker: field value too large (tried again after a back-off)",
                "w: thread worker started after 1 failed tries"}));
}

}  // namespace
}  // namespace kavro::base
