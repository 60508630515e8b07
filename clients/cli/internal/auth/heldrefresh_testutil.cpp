/*
 * Stages a race between a refresh and another action, with base::Cancel objects as one-shot
 * signals between threads. Run starts the refresh, waits until it is held, starts the other
 * action, and lets the refresh go once that action asks for the lock or returns.
 */
#include "auth/heldrefresh_testutil.h"

#include <gtest/gtest.h>

#include <thread>

namespace kavro::auth {

namespace {

// Bounds each wait, so that a refresh or a sign-out that never gets there fails the test.
constexpr auto kLongest = std::chrono::seconds(60);

}  // namespace

std::string_view Name(HeldAt at) {
  return at == HeldAt::kBeforeTheAnswer ? "before the answer" : "before the store";
}

std::function<void(std::string_view)> HeldRefresh::OtherSteps() const {
  return [waits = other_waits_](std::string_view step) {
    if (step == "locking") waits.Stop();
  };
}

base::Result<Tokens> HeldRefresh::Run(Manager refresher, const std::function<void()>& other) {
  const base::Cancel at_point;
  const base::Cancel let_go;
  fakeserver::Answer answer = fakeserver::JSONAnswer(
      200, R"({"access_token":")" + std::string(kRotatedAccessToken) +
               R"(","token_type":"Bearer","expires_in":3600,"refresh_token":")" +
               std::string(kRotatedRefreshToken) + R"("})");
  if (at_ == HeldAt::kBeforeTheAnswer) answer.gate = let_go;
  fake_.ScriptOnce("POST /oauth/token", answer);
  refresher.on_step = [&](std::string_view step) {
    if (step != "refreshed" || at_ != HeldAt::kBeforeTheStore) return;
    at_point.Stop();
    (void)let_go.SleepFor(kLongest);
  };
  // Counted before the refresh starts, so that earlier token requests are not taken for it: after
  // two, the third is awaited.
  const size_t asked = fake_.RequestsTo(fakeserver::kTokenPath).size();
  base::Result<Tokens> refreshed = base::Fail("the refresh did not run");
  std::thread refresh([&] { refreshed = refresher.Refresh(base::Cancel(), true); });
  // SleepFor gives false when the signal came, hence the negation.
  const bool held = at_ == HeldAt::kBeforeTheAnswer
                        ? fake_.WaitForRequests(fakeserver::kTokenPath, asked + 1, kLongest)
                        : !at_point.SleepFor(kLongest);
  EXPECT_TRUE(held) << "the refresh never got to where it is held";
  std::thread beside([&] {
    other();
    other_waits_.Stop();
  });
  // A failed expectation does not return here: let_go must still be stopped and both threads
  // joined, as destroying a joinable std::thread ends the process.
  EXPECT_FALSE(other_waits_.SleepFor(kLongest)) << "what runs beside the refresh never got on";
  let_go.Stop();
  beside.join();
  refresh.join();
  return refreshed;
}

}  // namespace kavro::auth
