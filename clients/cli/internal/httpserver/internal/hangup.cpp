/*
 * Ends a request's token when its peer hangs up. Add enters the token under a fresh id and puts
 * the socket in an epoll set; one thread waits on that set, looks up the id of each event and
 * stops its token, while Remove takes both out again. The map is shared under watched_mu_. The
 * thread runs until the stop descriptor turns readable, so that must happen before the destructor,
 * which joins it.
 */
#include <sys/epoll.h>

#include "httpserver/internal/conn.h"

namespace kavro::httpserver::internal {

base::Result<std::unique_ptr<HangupWatch>> HangupWatch::Start(int stop_fd,
                                                              base::ThreadOptions options,
                                                              const base::ThreadStarter& start) {
  std::unique_ptr<HangupWatch> watch(new HangupWatch());
  watch->epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!watch->epoll_) return base::Fail(base::Errno("epoll_create1", "", errno));
  epoll_event ev{};
  ev.events = EPOLLIN;
  // Id 0 marks the stop descriptor: Loop returns on it, so no watched socket may carry it.
  ev.data.u64 = 0;
  if (::epoll_ctl(watch->epoll_.get(), EPOLL_CTL_ADD, stop_fd, &ev) != 0) {
    return base::Fail(base::Errno("epoll_ctl", "", errno));
  }
  HangupWatch* w = watch.get();
  auto thread = base::StartWith(start, std::move(options), [w] { w->Loop(); });
  if (!thread) return base::Fail(thread.error());
  watch->thread_ = std::move(*thread);
  return watch;
}

HangupWatch::~HangupWatch() { thread_.Join(); }

uint64_t HangupWatch::Add(int fd, base::Cancel cancel) {
  uint64_t id = 0;
  {
    std::lock_guard<std::mutex> lock(watched_mu_);
    id = next_id_++;
    // Entered before the socket joins the epoll set: the event can fire at once, and Loop must
    // then find the token.
    watched_.emplace(id, std::move(cancel));
  }
  epoll_event ev{};
  // Only a hang-up counts: data of a next request waits in the socket for the connection.
  ev.events = EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = id;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
    // Unwatched, the request still ends with the server; a hang-up then goes unnoticed.
    std::lock_guard<std::mutex> lock(watched_mu_);
    watched_.erase(id);
  }
  return id;
}

void HangupWatch::Remove(int fd, uint64_t id) {
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
  std::lock_guard<std::mutex> lock(watched_mu_);
  watched_.erase(id);
}

void HangupWatch::Loop() {
  epoll_event events[32];
  while (true) {
    const int n = ::epoll_wait(epoll_.get(), events, 32, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) {
      if (events[i].data.u64 == 0) return;
      std::optional<base::Cancel> hung_up;
      {
        std::lock_guard<std::mutex> lock(watched_mu_);
        auto it = watched_.find(events[i].data.u64);
        // Remove may have erased the id after epoll_wait had already reported it; the late event
        // is dropped.
        if (it == watched_.end()) continue;
        hung_up = std::move(it->second);
        watched_.erase(it);
      }
      // Outside the lock: the token's callbacks may run long.
      hung_up->Stop();
    }
  }
}

}  // namespace kavro::httpserver::internal
