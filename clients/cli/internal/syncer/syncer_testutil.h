// An engine over a signed-in agent and its replica for the sync's tests, against the fake server.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "auth/manager.h"
#include "fakeserver/fakeserver.h"
#include "replica/mutation_state.h"
#include "replica/store.h"
#include "serverapi/serverapi_testutil.h"
#include "syncer/engine.h"
#include "testsupport/tempdir.h"

namespace kavro::syncer {

// A signed-in agent, its replica and an engine over both, run on a thread of its own.
class Rig {
 public:
  static constexpr std::chrono::seconds kWait{60};

  // The replica is opened with `store` (its clock, when it has none, is the system's as
  // StepClock moves it).
  explicit Rig(replica::Options store = {});
  ~Rig();
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  // Starts the engine with the options that `tweak` changes; its thread runs `first` (when given)
  // before the engine's main loop.
  void StartEngine(const std::function<void(Options&)>& tweak = {},
                   std::function<void()> first = {});
  // Ends the engine's main loop and waits for it.
  void StopEngine();

  // Queues an issue of the agent in "o1".
  std::string Enqueue(const std::string& title = "Sync me");
  // Waits until the entry is in `state` with `error` (any error when absent); the last read.
  // An applied entry may already be done.
  replica::MutationState WaitForState(const std::string& cmid, std::string_view state,
                                      std::optional<std::string> error = std::nullopt);
  // Steps the replica's clock by `by`, as a correction of the system clock does.
  void StepClock(std::chrono::milliseconds by) { clock_shift_ms_ += by.count(); }
  // Waits until `done` holds; false after kWait.
  static bool WaitFor(const std::function<bool()>& done);
  // The client mutation ids of every mutation post so far, one list per post.
  std::vector<std::vector<std::string>> Posts() const;
  bool Logged(std::string_view text);

  base::Cancel c_;
  testsupport::TempDir home_;
  std::unique_ptr<fakeserver::Server> fake_;
  serverapi::TestSignIn signin_;
  std::atomic<int64_t> clock_shift_ms_{0};
  std::unique_ptr<replica::Store> store_;
  std::unique_ptr<Engine> engine_;
  base::Cancel run_;
  std::thread thread_;
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

}  // namespace kavro::syncer
