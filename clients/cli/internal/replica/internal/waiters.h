// The threads waiting for the next states of queue entries (Outbox::Wait), by client mutation id.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/chan.h"
#include "replica/mutation_state.h"

namespace kavro::replica::internal {

class Waiters {
 public:
  using Channel = std::shared_ptr<base::Chan<MutationState>>;

  // A waiter's channel; it receives states while the registration lives.
  class Registration {
   public:
    Registration(Waiters& waiters, std::string cmid, Channel ch)
        : waiters_(waiters), cmid_(std::move(cmid)), ch_(std::move(ch)) {}
    ~Registration() { waiters_.Remove(cmid_, ch_); }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    base::Chan<MutationState>& channel() { return *ch_; }

   private:
    Waiters& waiters_;
    std::string cmid_;
    Channel ch_;
  };

  // Registers a channel of four places for the entry's states.
  std::unique_ptr<Registration> Register(const std::string& cmid);
  // Offers a state to every channel registered for its entry, without blocking; a full channel
  // loses it.
  void Notify(const MutationState& state);

 private:
  void Remove(const std::string& cmid, const Channel& ch);

  std::mutex mu_;  // guards by_cmid_
  std::map<std::string, std::vector<Channel>> by_cmid_;
};

}  // namespace kavro::replica::internal
