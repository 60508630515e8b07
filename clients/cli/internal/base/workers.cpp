#include "base/workers.h"

#include "base/defer.h"

namespace kavro::base {

Status Workers::Start(std::function<void()> job) {
  JoinEnded();
  std::lock_guard lock(mu_);
  if (idle_ > jobs_.size()) {
    jobs_.push_back(std::move(job));
    cv_.notify_one();
    return {};
  }
  Worker& worker = threads_.emplace_back();
  auto thread = Thread::Start(
      options_, [this, &worker, job = std::move(job)]() mutable { Loop(worker, std::move(job)); });
  if (!thread) {
    threads_.pop_back();
    return Fail(thread.error());
  }
  worker.thread = std::move(*thread);
  return {};
}

void Workers::Loop(Worker& self, std::function<void()> job) {
  std::unique_lock lock(mu_, std::defer_lock);
  // Also when a job throws: the thread ends then, and its entry must still be joined.
  const Defer mark_ended([&] {
    if (!lock.owns_lock()) lock.lock();
    self.ended = true;
  });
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
}

void Workers::JoinEnded() {
  std::list<Worker> ended;
  {
    std::lock_guard lock(mu_);
    for (auto it = threads_.begin(); it != threads_.end();) {
      auto next = std::next(it);
      if (it->ended) ended.splice(ended.end(), threads_, it);
      it = next;
    }
  }
  for (Worker& w : ended) w.thread.Join();
}

void Workers::Wait() {
  std::list<Worker> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    cv_.notify_all();
    threads.splice(threads.end(), threads_);  // the entries stay where their threads see them
  }
  for (Worker& w : threads) w.thread.Join();
  std::lock_guard lock(mu_);
  stopping_ = false;
}

size_t Workers::Waiting() {
  std::lock_guard lock(mu_);
  return idle_;
}

}  // namespace kavro::base
