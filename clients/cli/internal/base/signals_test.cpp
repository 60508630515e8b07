#include "base/signals.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "testsupport/rerun.h"

namespace kavro::base {
namespace {

constexpr const char* kSignalChild = "KAVRO_TEST_SIGNAL_CHILD";

// In a process of its own, since a signal goes to the whole process: SIGTERM and then SIGINT
// end the token once and leave the process running; after the catcher is gone the mask is back.
TEST(SignalCatcher, SignalsEndTheTokenInsteadOfTheProcess) {
  if (std::getenv(kSignalChild) != nullptr) {
    Cancel token;
    sigset_t before;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &before);
    {
      SignalCatcher catcher(token);
      ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
      std::mutex mu;
      std::condition_variable cv;
      std::unique_lock lock(mu);
      token.WaitUntil(lock, cv, Clock::now() + std::chrono::seconds(60), [] { return false; });
      ASSERT_TRUE(token.Done());
      ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
    }
    sigset_t after;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &after);
    EXPECT_EQ(sigismember(&after, SIGTERM), sigismember(&before, SIGTERM));
    EXPECT_EQ(sigismember(&after, SIGINT), sigismember(&before, SIGINT));
    std::cout << "child: token ended, process alive\n";
    return;
  }
  auto ran = testsupport::RerunCurrentTest({std::string(kSignalChild) + "=1"});
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_EQ(ran->signal, 0) << "the process was ended by a signal";
  EXPECT_EQ(ran->exit_code, 0) << ran->out << ran->err;
  EXPECT_NE(ran->out.find("child: token ended, process alive"), std::string::npos) << ran->out;
}

}  // namespace
}  // namespace kavro::base
