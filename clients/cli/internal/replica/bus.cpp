/*
 * Numbers events, keeps the recent ones and hands them to subscribers, and turns an event into
 * JSON text. Publish and Subscribe work under one mutex, so a new subscriber finds an event either
 * in its backlog or in its channel, not in both. EventJSON touches no bus state and can run
 * without the lock.
 */
#include "replica/bus.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/json.h"

namespace kavro::replica {
namespace {

constexpr bool kEscapeHTML = true;

// Expects `out` to start with the opening brace: a length of 1 means no member is written yet, so
// no comma is needed.
void AppendKey(std::string& out, std::string_view key) {
  if (out.size() > 1) out.push_back(',');
  base::json::AppendString(out, key, kEscapeHTML);
  out.push_back(':');
}

// Items keep the fixed order org_id, model, id, op, unlike the event's own keys, which are sorted.
void AppendItems(std::string& out, const std::vector<ChangeItem>& items) {
  out.push_back('[');
  for (size_t i = 0; i < items.size(); ++i) {
    const ChangeItem& it = items[i];
    if (i > 0) out.push_back(',');
    out += "{\"org_id\":";
    base::json::AppendString(out, it.org_id, kEscapeHTML);
    out += ",\"model\":";
    base::json::AppendString(out, it.model, kEscapeHTML);
    out += ",\"id\":";
    base::json::AppendString(out, it.id, kEscapeHTML);
    out += ",\"op\":";
    base::json::AppendString(out, it.op, kEscapeHTML);
    out.push_back('}');
  }
  out.push_back(']');
}

}  // namespace

base::Result<std::string> EventJSON(const Event& e) {
  const bool reset = e.type == kEventReset;
  const bool with_status = e.type == kEventHello || e.type == kEventStatus;
  std::string out = "{";
  // The order of these blocks is what sorts the keys: items, mutation, org_id, reason, seq,
  // status, type. A new member belongs at its alphabetical place.
  if (e.type == kEventChanges) {
    AppendKey(out, "items");
    AppendItems(out, e.items);
  }
  if (e.type == kEventMutation) {
    AppendKey(out, "mutation");
    if (e.mutation) {
      if (auto st = AppendMutationStateJSON(out, *e.mutation, kEscapeHTML); !st) {
        return base::Fail(base::Wrap("event json", st.error()));
      }
    } else {
      out += "null";
    }
  }
  if (reset) {
    AppendKey(out, "org_id");
    if (e.org_id.empty()) {
      out += "null";
    } else {
      base::json::AppendString(out, e.org_id, kEscapeHTML);
    }
    AppendKey(out, "reason");
    base::json::AppendString(out, e.reason, kEscapeHTML);
  }
  AppendKey(out, "seq");
  out += std::to_string(e.seq);
  if (with_status) {
    AppendKey(out, "status");
    if (e.status) {
      auto text = base::json::Marshal(*e.status, {.escape_html = kEscapeHTML});
      if (!text) return base::Fail(base::Wrap("event json", text.error()));
      out += *text;
    } else {
      out += "null";
    }
  }
  AppendKey(out, "type");
  base::json::AppendString(out, e.type, kEscapeHTML);
  out.push_back('}');
  return out;
}

Event Bus::Publish(Event event) {
  std::lock_guard<std::mutex> lock(mu_);
  event.seq = ++seq_;
  ring_.push_back(event);
  while (ring_.size() > kRingSize) ring_.pop_front();
  // Sent while the lock is held, so that concurrent publishers cannot put events into a channel
  // out of number order.
  for (const Subscriber& ch : subs_) ch->TrySend(event);
  return event;
}

int64_t Bus::Seq() const {
  std::lock_guard<std::mutex> lock(mu_);
  return seq_;
}

Subscription Bus::Subscribe(int64_t since) {
  Subscription sub;
  sub.ch = std::make_shared<base::Chan<Event>>(kSubscriberPlaces);
  std::lock_guard<std::mutex> lock(mu_);
  subs_.push_back(sub.ch);
  if (since > seq_) {
    sub.complete = false;  // a number this bus never issued: an earlier process's
  } else if (since > 0 && since < seq_) {
    // The first event missed is since + 1. With 1001 at the front, since 1000 loses nothing, while
    // since 900 has lost 901 to 1000.
    if (ring_.empty() || ring_.front().seq > since + 1) sub.complete = false;
    for (const Event& e : ring_) {
      if (e.seq > since) sub.backlog.push_back(e);
    }
  }
  return sub;
}

void Bus::Unsubscribe(const Subscriber& ch) {
  std::lock_guard<std::mutex> lock(mu_);
  // Matches by pointer, so a channel that is not registered changes nothing.
  subs_.erase(std::remove(subs_.begin(), subs_.end(), ch), subs_.end());
}

size_t Bus::Subscribers() const {
  std::lock_guard<std::mutex> lock(mu_);
  return subs_.size();
}

}  // namespace kavro::replica
