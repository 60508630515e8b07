// The main of every test executable: it marks the process as a test build before any test runs,
// and with KAVRO_TEST_TIMEOUT=<seconds> set it stops a test that runs longer, naming it. A test
// run starts several tests in one process, so a hang would otherwise hold the whole process
// without saying which test it is in.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/testbuild.h"

namespace {

class Watchdog : public testing::EmptyTestEventListener {
 public:
  explicit Watchdog(std::chrono::seconds limit) : limit_(limit) {
    // The thread takes no signals: tests that catch them expect them on their own threads, as
    // in a process of their own.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    thread_ = std::thread([this] { Watch(); });
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }

  ~Watchdog() override {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    changed_.notify_one();
    thread_.join();
  }

  void OnTestStart(const testing::TestInfo& test) override {
    {
      std::lock_guard lock(mu_);
      test_ = std::string(test.test_suite_name()) + "." + test.name();
      deadline_ = std::chrono::steady_clock::now() + limit_;
    }
    changed_.notify_one();
  }

  void OnTestEnd(const testing::TestInfo&) override {
    std::lock_guard lock(mu_);
    deadline_.reset();
  }

 private:
  void Watch() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      if (!deadline_) {
        changed_.wait(lock);
      } else if (changed_.wait_until(lock, *deadline_) == std::cv_status::timeout && deadline_ &&
                 std::chrono::steady_clock::now() >= *deadline_) {
        std::fprintf(stderr, "\n[ TIMEOUT  ] %s still runs after %lld s; stopping the tests\n",
                     test_.c_str(), static_cast<long long>(limit_.count()));
        std::fflush(stderr);
        std::abort();
      }
    }
  }

  const std::chrono::seconds limit_;
  std::mutex mu_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::string test_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::thread thread_;
};

std::optional<std::chrono::seconds> TestTimeout() {
  const char* value = std::getenv("KAVRO_TEST_TIMEOUT");
  if (value == nullptr || *value == '\0') return std::nullopt;
  char* end = nullptr;
  const long seconds = std::strtol(value, &end, 10);
  if (*end != '\0' || seconds <= 0) {
    std::fprintf(stderr, "KAVRO_TEST_TIMEOUT=%s is not a number of seconds\n", value);
    std::exit(2);
  }
  return std::chrono::seconds(seconds);
}

}  // namespace

int main(int argc, char** argv) {
  kavro::base::MarkTestBuild();
  testing::InitGoogleTest(&argc, argv);
  const std::optional<std::chrono::seconds> timeout = TestTimeout();
  if (!timeout) return RUN_ALL_TESTS();
  testing::TestEventListeners& listeners = testing::UnitTest::GetInstance()->listeners();
  auto* watchdog = new Watchdog(*timeout);
  listeners.Append(watchdog);
  const int result = RUN_ALL_TESTS();
  // Released from GoogleTest, which would delete it only at exit, to stop its thread now.
  delete listeners.Release(watchdog);
  return result;
}
