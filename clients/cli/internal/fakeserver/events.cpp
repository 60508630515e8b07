/*
 * Keeps event streams open and sends each of them the raw text pushed by Push::Events. Every
 * connection has its own queue in a shared list; a push fills the queues under mu and wakes the
 * handlers, which write from their own. The same condition variable announces new and closed
 * streams, which WaitForEventStreams counts.
 */
#include "fakeserver/internal/state.h"

namespace kavro::fakeserver {

void State::ServeEvents(Request& req, ResponseWriter& w) {
  std::list<EventStream>::iterator me;
  {
    std::lock_guard<std::mutex> lock(mu);
    // List iterators stay valid while other streams come and go, so me can be kept for the whole
    // connection.
    me = streams.emplace(streams.end());
  }
  changed.notify_all();
  // Registered without holding mu: a token that has already ended runs this at once.
  auto on_stop = req.cancel().OnStop([this, me] {
    std::lock_guard<std::mutex> lock(mu);
    me->ended = true;
    changed.notify_all();
  });
  w.headers().Set("Content-Type", "text/event-stream");
  w.headers().Set("Cache-Control", "no-cache");
  base::Status st = w.WriteHeader(200);
  while (st) {
    std::string chunk;
    {
      std::unique_lock<std::mutex> lock(mu);
      changed.wait(lock, [&] { return me->ended || !me->queue.empty(); });
      // An ended stream still sends what is queued and leaves only once the queue is empty.
      if (me->queue.empty()) break;
      chunk = std::move(me->queue.front());
      me->queue.pop_front();
    }
    // Written without the lock, so a slow client does not hold up pushes or other streams.
    st = w.Write(chunk);
  }
  // Withdrawn before the entry is erased, because the callback writes through me.
  on_stop.Reset();
  {
    std::lock_guard<std::mutex> lock(mu);
    streams.erase(me);
  }
  changed.notify_all();
  if (!st) w.Abort();
}

void Push::Events(std::string_view raw) {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    for (State::EventStream& s : state_->streams) s.queue.emplace_back(raw);
  }
  state_->changed.notify_all();
}

bool Push::WaitForEventStreams(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(state_->mu);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->streams.size() >= n; });
}

}  // namespace kavro::fakeserver
