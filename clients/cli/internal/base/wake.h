// A one-slot wake-up signal between threads: Notify never blocks, and notifications that arrive
// before the waiter takes them merge into one. For "something changed, look again" kicks whose
// count does not matter.
#pragma once

#include <condition_variable>
#include <mutex>

#include "base/cancel.h"

namespace kavro::base {

class Wake {
 public:
  Wake() = default;
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;

  // Fills the slot; a no-op when it is already full.
  void Notify();

  // Empties the slot; returns whether it was full.
  bool TryTake();

  // Waits until the slot is full, then empties it and returns true; returns false when `cancel`
  // ends or `until` passes first.
  bool Wait(const Cancel& cancel, Clock::time_point until = Clock::time_point::max());

 private:
  std::mutex pending_mu_;  // guards pending_
  std::condition_variable pending_cv_;
  bool pending_ = false;
};

}  // namespace kavro::base
