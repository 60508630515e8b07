#include "base/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kavro::base {
namespace {

using namespace std::chrono_literals;

// A gate jobs wait at until it opens; bounded, so a fault fails the test instead of hanging it.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool Pass() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Polls until the workers have n threads waiting (at most 10 s); returns the last count seen.
size_t AwaitWaiting(Workers& workers, size_t n) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (workers.Waiting() != n && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  return workers.Waiting();
}

TEST(WorkersTest, JobsRunAtOnceHoweverMany) {
  Workers workers(1);
  constexpr int kJobs = 6;
  std::atomic<int> started{0};
  Gate all_started;
  std::atomic<int> passed{0};
  for (int i = 0; i < kJobs; ++i) {
    ASSERT_TRUE(workers.Start([&] {
      if (++started == kJobs) all_started.Open();
      if (all_started.Pass()) ++passed;
    }));
  }
  workers.Wait();
  EXPECT_EQ(passed.load(), kJobs);  // each job saw every other one running
}

TEST(WorkersTest, AThreadThatFinishedTakesTheNextJob) {
  Workers workers(2);
  std::set<std::thread::id> ids;
  for (int i = 0; i < 20; ++i) {
    std::thread::id id;
    Gate done;
    ASSERT_TRUE(workers.Start([&] {
      id = std::this_thread::get_id();
      done.Open();
    }));
    ASSERT_TRUE(done.Pass());
    ASSERT_EQ(AwaitWaiting(workers, 1), 1u);
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 1u);
}

TEST(WorkersTest, ThreadsBeyondTheKeptOnesEndWithTheirJob) {
  Workers workers(2);
  Gate release;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(workers.Start([&] { (void)release.Pass(); }));
  release.Open();
  EXPECT_EQ(AwaitWaiting(workers, 2), 2u);
  std::this_thread::sleep_for(20ms);  // a third thread that would wait has had time to
  EXPECT_EQ(workers.Waiting(), 2u);
}

TEST(WorkersTest, WaitReturnsAfterEveryJobAndTheWorkersServeAgain) {
  Workers workers(4);
  std::atomic<int> finished{0};
  Gate release;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(workers.Start([&] {
      (void)release.Pass();
      ++finished;
    }));
  }
  std::thread opener([&] {
    std::this_thread::sleep_for(20ms);
    release.Open();
  });
  workers.Wait();
  EXPECT_EQ(finished.load(), 3);
  EXPECT_EQ(workers.Waiting(), 0u);
  opener.join();

  Gate again;
  ASSERT_TRUE(workers.Start([&] { again.Open(); }));
  EXPECT_TRUE(again.Pass());
}

// A job that throws ends its own thread only: the line names the thread, and the next job runs.
TEST(WorkersTest, AJobThatThrowsIsLoggedAndTheNextOneRuns) {
  std::mutex mu;
  std::vector<std::string> lines;
  Workers workers(1, {.name = "test-worker", .log = [&](std::string_view line) {
                        std::lock_guard lock(mu);
                        lines.emplace_back(line);
                      }});
  ASSERT_TRUE(workers.Start([] { throw std::runtime_error("bad request"); }));
  workers.Wait();
  Gate next;
  ASSERT_TRUE(workers.Start([&] { next.Open(); }));
  EXPECT_TRUE(next.Pass());
  workers.Wait();
  EXPECT_EQ(lines, std::vector<std::string>{"thread test-worker: bad request"});
}

// A thread the system will not make is an error for the caller, and what the job held is let go.
TEST(WorkersTest, AThreadThatCannotBeMadeFailsTheStartAndDropsTheJob) {
  Workers workers(1, {.name = "test-worker", .stack_bytes = std::size_t{1} << 62});
  auto held = std::make_shared<int>(0);
  auto started = workers.Start([held] {});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message.rfind("start thread test-worker: ", 0), 0u)
      << started.error().message;
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_EQ(workers.Waiting(), 0u);
}

}  // namespace
}  // namespace kavro::base
