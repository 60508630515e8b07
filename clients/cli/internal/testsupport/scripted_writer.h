// A writer for tests of the agent tools that write: it queues every mutation in a real replica,
// so rows and queue entries are where the tools look for them, records what it was given, and
// answers Online and Wait as the test scripted them: each answer belongs to the client mutation
// id of the entry it was given to.
//
// Kept in a header: the test executables of the tools link the replica and the tools, which
// this support library does not.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "replica/store.h"
#include "toolrun/toolrun.h"

namespace kavro::testsupport {

class ScriptedWriter : public toolrun::Writer {
 public:
  // What Wait reports for an entry: its queued state with `state` and `result` replaced.
  struct Answer {
    std::string state;                  // "applied", "rejected", "pending", ...
    std::optional<std::string> result;  // the raw JSON of the entry's `result`; none: absent
    bool settled = true;                // false: no wait was possible, the entry stays as queued
  };

  explicit ScriptedWriter(replica::Store& store) : store_(store) {}

  // Answers for the next entries queued without an answer of their own, in queue order.
  void ScriptNext(Answer answer) {
    std::lock_guard lock(mu_);
    next_.push_back(std::move(answer));
  }
  // The failure of the next Enqueue (nothing is then queued).
  void FailNextEnqueue(base::Error err) {
    std::lock_guard lock(mu_);
    enqueue_failure_ = std::move(err);
  }
  // Runs inside every later wait, with the wait's token; may be empty.
  void SetDuringWait(std::function<void(const base::Cancel&)> fn) {
    std::lock_guard lock(mu_);
    during_wait_ = std::move(fn);
  }
  void SetOnline(bool online) {
    std::lock_guard lock(mu_);
    online_ = online;
  }
  // Why the server ended the sign-in, as EndedSignIn reports it; "" while it holds.
  void SetEndedSignIn(std::string reason) {
    std::lock_guard lock(mu_);
    ended_ = std::move(reason);
  }
  std::string EndedSignIn() override {
    std::lock_guard lock(mu_);
    return ended_;
  }
  // The agent's sign-in as SignIn reports it ("" while nobody is signed in), and what
  // FollowSignIn does and answers; null: nothing, false, as without a sync behind the writer.
  void SetSignIn(std::string mark, std::function<bool()> follow = nullptr) {
    std::lock_guard lock(mu_);
    sign_in_ = std::move(mark);
    follow_ = std::move(follow);
  }
  std::string SignIn() override {
    std::lock_guard lock(mu_);
    return sign_in_;
  }
  bool FollowSignIn() override {
    std::function<bool()> follow;
    {
      std::lock_guard lock(mu_);
      follow = follow_;
    }
    return follow && follow();
  }

  // The mutations in the order they were given, as the tool built them.
  std::vector<replica::NewMutation> Mutations() const {
    std::lock_guard lock(mu_);
    return mutations_;
  }
  // The client mutation ids Wait was asked about, in order.
  std::vector<std::string> Waited() const {
    std::lock_guard lock(mu_);
    return waited_;
  }

  base::Result<replica::MutationState> Enqueue(const base::Cancel& c,
                                               replica::NewMutation m) override {
    {
      std::lock_guard lock(mu_);
      mutations_.push_back(m);
      if (enqueue_failure_) {
        base::Error err = std::move(*enqueue_failure_);
        enqueue_failure_.reset();
        return tl::unexpected(std::move(err));
      }
    }
    base::Result<replica::MutationState> queued = store_.outbox().Enqueue(c, std::move(m));
    if (queued) {
      std::lock_guard lock(mu_);
      if (!by_cmid_.contains(queued->client_mutation_id) && !next_.empty()) {
        by_cmid_[queued->client_mutation_id] = std::move(next_.front());
        next_.pop_front();
      }
    }
    return queued;
  }

  bool Online() override {
    std::lock_guard lock(mu_);
    return online_;
  }

  // An entry without a script reports no outcome: it stays as queued.
  Outcome Wait(const base::Cancel& c, std::string_view cmid) override {
    std::optional<Answer> answer;
    std::function<void(const base::Cancel&)> during;
    {
      std::lock_guard lock(mu_);
      during = during_wait_;
      waited_.emplace_back(cmid);
      if (auto it = by_cmid_.find(std::string(cmid)); it != by_cmid_.end()) answer = it->second;
    }
    if (during) during(c);
    if (!answer || !answer->settled) return {};
    base::Result<replica::MutationState> state = store_.outbox().StateOf(c, cmid);
    if (!state) return {};
    state->state = answer->state;
    state->result = answer->result;
    return {.state = std::move(*state), .settled = true};
  }

 private:
  replica::Store& store_;
  mutable std::mutex mu_;  // guards everything below
  std::map<std::string, Answer> by_cmid_;
  std::deque<Answer> next_;
  std::optional<base::Error> enqueue_failure_;
  std::function<void(const base::Cancel&)> during_wait_;
  std::string ended_;
  std::string sign_in_;
  std::function<bool()> follow_;
  bool online_ = true;
  std::vector<replica::NewMutation> mutations_;
  std::vector<std::string> waited_;
};

}  // namespace kavro::testsupport
