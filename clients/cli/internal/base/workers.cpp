#include "base/workers.h"

namespace kavro::base {

void Workers::Start(std::function<void()> job) {
  JoinEnded();
  std::lock_guard lock(mu_);
  if (idle_ > jobs_.size()) {
    jobs_.push_back(std::move(job));
    cv_.notify_one();
    return;
  }
  Thread& thread = threads_.emplace_back();
  try {
    thread.thread = std::thread(
        [this, &thread, job = std::move(job)]() mutable { Loop(thread, std::move(job)); });
  } catch (...) {
    threads_.pop_back();
    throw;
  }
}

void Workers::Loop(Thread& self, std::function<void()> job) {
  std::unique_lock lock(mu_, std::defer_lock);
  for (;;) {
    job();
    job = nullptr;  // what the job holds goes now, not when the next one comes
    lock.lock();
    if (stopping_ || idle_ >= keep_idle_) break;
    ++idle_;
    cv_.wait(lock, [this] { return !jobs_.empty() || stopping_; });
    --idle_;
    if (jobs_.empty()) break;
    job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
  }
  self.ended = true;
}

void Workers::JoinEnded() {
  std::list<Thread> ended;
  {
    std::lock_guard lock(mu_);
    for (auto it = threads_.begin(); it != threads_.end();) {
      auto next = std::next(it);
      if (it->ended) ended.splice(ended.end(), threads_, it);
      it = next;
    }
  }
  for (Thread& t : ended) t.thread.join();
}

void Workers::Wait() {
  std::list<Thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    cv_.notify_all();
    threads.splice(threads.end(), threads_);  // the entries stay where their threads see them
  }
  for (Thread& t : threads) t.thread.join();
  std::lock_guard lock(mu_);
  stopping_ = false;
}

size_t Workers::Waiting() {
  std::lock_guard lock(mu_);
  return idle_;
}

}  // namespace kavro::base
