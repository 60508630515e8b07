// The in-process event bus: what changed in the replica, announced after each commit to the local
// API's event streams and the account-rules watcher. Events never leave the process that made
// them; only the sequence number is kept across processes (under the meta key "event_seq").
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "replica/mutation_state.h"

namespace kavro::replica {

inline constexpr std::string_view kEventHello = "hello";
inline constexpr std::string_view kEventStatus = "status";
inline constexpr std::string_view kEventReset = "reset";
inline constexpr std::string_view kEventChanges = "changes";
inline constexpr std::string_view kEventMutation = "mutation";

// A "changes" event carries at most this many items.
inline constexpr size_t kMaxChangeItems = 500;
// The bus keeps this many recent events for readers that reconnect.
inline constexpr size_t kRingSize = 2048;
// A subscriber's channel holds this many events; what does not fit is lost for it.
inline constexpr size_t kSubscriberPlaces = 256;

// One row whose effective value changed; op is "upsert" or "delete".
struct ChangeItem {
  std::string org_id;
  std::string model;
  std::string id;
  std::string op;

  bool operator==(const ChangeItem&) const = default;
};

// A reset to announce after a commit; an empty org_id means every organisation.
struct ResetEvent {
  std::string org_id;
  std::string reason;
};

struct Event {
  int64_t seq = 0;
  std::string type;
  std::vector<ChangeItem> items;                         // "changes"
  std::string org_id;                                    // "reset"
  std::string reason;                                    // "reset"
  std::optional<MutationState> mutation;                 // "mutation"
  std::shared_ptr<const nlohmann::ordered_json> status;  // "hello" and "status"
};

// EventJSON writes the event as one JSON object, members in ascending key order and only those
// its type carries: "reset" reason and org_id (null for all organisations), "changes" items (an
// empty list when none), "mutation" mutation (null when none), "hello"/"status" status (null when
// none), always seq and type. "<", ">" and "&" are escaped, as the event stream writes them.
// Fails only when the status or a mutation's raw members cannot be written.
base::Result<std::string> EventJSON(const Event& event);

using Subscriber = std::shared_ptr<base::Chan<Event>>;

struct Subscription {
  Subscriber ch;               // every event published after the subscription, as far as it fits
  std::vector<Event> backlog;  // retained events newer than `since`, oldest first
  bool complete = true;        // false when events after `since` may have been lost
};

class Bus {
 public:
  // A bus whose last issued number is `seq`.
  explicit Bus(int64_t seq) : seq_(seq) {}
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // Stamps the event with the next number, keeps it in the ring and offers it to every subscriber
  // without blocking. Returns the stamped event.
  Event Publish(Event event);

  // The last number issued.
  int64_t Seq() const;

  // Registers a new subscriber and returns it with the backlog after `since` (0 or less: none).
  // Registration and backlog are taken together, so nothing falls between them.
  Subscription Subscribe(int64_t since);

  // The channel receives nothing more; it is not closed.
  void Unsubscribe(const Subscriber& ch);

  // How many subscribers are registered.
  size_t Subscribers() const;

 private:
  mutable std::mutex mu_;  // guards seq_, ring_ and subs_
  int64_t seq_;
  std::deque<Event> ring_;
  std::vector<Subscriber> subs_;
};

}  // namespace kavro::replica
