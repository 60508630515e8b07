// The sync of one signed-in participant: its identity and organisations, one stream per
// organisation, and its send loop.
//
// Lock order: the engine's lock is never held while a runner's is taken; a runner's lock (its
// streams and denied organisations) comes before a stream's.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "auth/manager.h"
#include "base/cancel.h"
#include "base/thread.h"
#include "base/wake.h"
#include "replica/account.h"
#include "replica/batch.h"
#include "serverapi/client.h"
#include "syncer/engine.h"

namespace kavro::syncer {

class Engine;
class Stream;

// The problem codes by which the server ends a participant's membership of an organisation.
bool MembershipRefusal(std::string_view code);

class Runner {
 public:
  // `client` takes its tokens from `tokens`.
  Runner(Engine& engine, replica::Principal principal, auth::Session session,
         serverapi::Client client, std::shared_ptr<const serverapi::SessionTokens> tokens,
         base::Cancel cancel)
      : e_(engine),
        p_(std::move(principal)),
        session_(std::move(session)),
        client_(std::move(client)),
        tokens_(std::move(tokens)),
        stop_(std::move(cancel)),
        cancel_(stop_.Child()) {}
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Start runs the runner loop on a thread of its own unless it runs. When none can be made, or
  // an exception ended it (which wakes the engine's loop), the participant shows why and Start is
  // due again after a back-off: returns when (none while the thread runs, or once the runner was
  // ended). Each run of the loop has a token of its own, whose end stops the send loop and the
  // streams it started; they are joined before the next run. An exception that ends the send loop
  // or a stream's thread is shown, and the thread started again, by the runner loop.
  std::optional<base::Clock::time_point> Start();
  // Ends the runner and waits until its threads (send loop, streams and their push threads) have
  // ended.
  void StopAndWait();
  // Wakes the send loop, for what may have been queued anywhere: it sends what is due of every
  // organisation not held (a back-off after a failed post holds its organisation until Resume).
  void Kick();
  // Wakes the send loop for a write queued in the organisation: while that organisation is held,
  // the loop goes on waiting without a look at the queue.
  void Kick(std::string_view org);
  // Wakes the send loop and ends every organisation's back-off after a failed post, for a return
  // online or a sync request.
  void Resume() {
    resume_.store(true);
    send_wake_.Notify();
  }
  // Refreshes identity and organisations now.
  void RefreshNow() {
    refresh_asked_.store(true);
    refresh_.Notify();
  }
  // Wakes the organisation's stream, or every stream when org is absent.
  void WakeStreams(const std::optional<std::string>& org = std::nullopt);
  // Asks every stream for a fresh read of the memory access.
  void WantAccess();
  // The status of every stream.
  std::vector<StreamStatus> StreamStatuses() const;

  // For the streams.
  // The server refused the participant's token: unless newer tokens replaced it meanwhile
  // (returns false: they are used from the next request on), the session ends, the copy of its
  // account wiped first when the server revoked the machine. Returns whether the session ended.
  bool Refused(const base::Error& err);
  // Wipes the organisation for this participant, rejecting its unsent entries for the
  // membership refusals, ends its stream and refreshes the organisation list.
  void LeaveOrg(const std::string& org, const std::string& reason);
  // A stream's thread or the send loop ended by an exception: the runner loop shows it and starts
  // it again once its back-off has passed.
  void ThreadEnded() { refresh_.Notify(); }

  Engine& engine() const { return e_; }
  const replica::Principal& principal() const { return p_; }
  const auth::Session& session() const { return session_; }
  const serverapi::Client& client() const { return client_; }
  // The account of this sign-in as the server reported it (replica::Identity::Account); none
  // before the first answer.
  std::optional<std::string> Account() const;

 private:
  // A send's outcome for the send loop: whether a batch went out, and a pause of every
  // organisation before the next (the sign-in was refused or replaced). What holds the
  // organisation alone is kept in its OrgSend.
  struct Sent {
    bool batch = false;
    std::optional<std::chrono::milliseconds> pause;
  };
  // What the send loop keeps of one organisation's posts, apart from every other's: a failure of
  // one organisation holds back that organisation alone. Dropped once the server takes a post of
  // the organisation, unless a row of posts without an answer outlives it.
  struct OrgSend {
    int batch_limit = replica::kMaxBatchItems;
    // Posts in a row that failed for want of a server that takes them (transport failures,
    // server failures, rate limits without a Retry-After).
    int failures = 0;
    // No batch goes before it: the end of the back-off after a failed post, which a queued write
    // does not cut short (each would cost a post while the server is down), a return online or a
    // sync request does (Resume).
    base::Clock::time_point backoff_until{};
    // No batch goes before it either: the server's own wait (a refusal of the organisation's
    // batch, a Retry-After), which nothing cuts short.
    base::Clock::time_point held_until{};
    // The posts in a row that got no answer, and the writes of the last of them. A later post
    // that carries none of those writes begins a new row; posts of other writes that the server
    // answered meanwhile (the other half of a batch that was split) leave the row as it is, so
    // that a write whose every post goes unanswered is seen to fail alone.
    Engine::Unanswered unanswered;
    std::set<std::string, std::less<>> unanswered_writes;
  };

  // The options of one of the runner's threads; on_failure runs when an exception ended it.
  base::ThreadOptions Owned(std::string name, std::function<void()> on_failure) const;
  void Loop();
  // Ends every stream and waits for them: those that a run an exception ended left, before the
  // next run or the runner's end.
  void EndStreams();
  // Starts the send loop and the streams that do not run yet, those whose thread could not be
  // made once their back-off has passed; returns when the next of those is due (the clock's end
  // when none waits).
  base::Clock::time_point StartThreads(base::RetriedThread& sender);
  // Shows why the participant's runner or send loop has no thread (none: both run).
  void ShowThreadProblem(std::optional<std::string> problem);
  base::Status RefreshIdentity();
  void SendLoop();
  // Waits until `until`, the runner's end, a return online or a sync request, or a write queued
  // where the loop may send it: a write of an organisation that is held leaves the loop waiting.
  void WaitForWork(base::Clock::time_point until);
  // Whether a batch of the organisation waits for a back-off or a hold.
  bool Held(std::string_view org) const;
  // The server answered a post of the batch: the organisation's row of posts without an answer
  // ends when the batch carried a write of it.
  void Answered(const replica::Batch& b);
  // The server took a post of the batch: besides, the organisation's batches are whole again and
  // its failures in a row end.
  void Took(const replica::Batch& b);
  // The due organisations that are not held, those whose last post did not fail going first;
  // `held_until` gets the end of the earliest hold of the others (none when none is held).
  std::vector<std::string> Unheld(const std::vector<std::string>& due,
                                  std::optional<base::Clock::time_point>& held_until);
  // Sends one batch of the organisation's entries queued under the account.
  Sent SendOne(const std::string& org, const std::string& account);
  // After a post of the batch that got no answer: with the server answering others, the batch's
  // own failure (ServerFailed); else an outage's, which counts nothing and backs off.
  Sent LostOnTheWay(const std::string& org, const replica::Batch& b, const Engine::Contact& contact,
                    const base::Error& err);
  // After a batch the server failed on (a 5xx, an answer that cannot be read, a post lost on the
  // way while the server answers others): the organisation's next batch is half as large, so
  // that an item the server cannot take goes alone, and it waits the back-off, as after a
  // transport failure, so that a server failing every post is not flooded.
  Sent ServerFailed(const std::string& org, const replica::Batch& b);
  // A post of the organisation that failed for want of a server that takes it: one more such
  // failure, and the organisation's batches wait its back-off.
  Sent BackOff(const std::string& org);
  // The organisation's batches wait `delay` (the server's own wait), however the loop is woken.
  Sent Hold(const std::string& org, std::chrono::milliseconds delay);
  // Sets the account of this sign-in (Account); setting another wakes the send loop.
  void SetAccount(std::string account);
  // Whether the refusal of the token the client handed out last speaks for this sign-in
  // (auth::Manager::RefusalStands); when that cannot be told, it does.
  bool RefusalStands() const;
  // The server revoked the machine: unless the refused token was replaced meanwhile, the copy
  // of this sign-in's account is wiped once, and this sign-in ends with the others of that
  // account. Returns whether this sign-in ended.
  bool MachineRevoked();
  // Wipes the copy of this sign-in's account and ends the other sign-ins of that account.
  void WipeRevoked();
  // Marks the session ended for `reason` (auth::kEndedSession, auth::kEndedMachineRevoked) in
  // the replica and in its token set, and has the engine stop the runner; once. Unless forced
  // (the other participant's machine was revoked), only while the refusal of the token the client
  // handed out last speaks for this sign-in (auth::Manager::EndSession); returns whether the
  // session ended, now or before.
  bool SessionEnded(std::string_view reason, bool forced);
  // Whether this participant is signed in to the account whose copy and organisation list the
  // replica holds: the agent always; the person while the agent has no runner or both are one
  // account (replica::Identity::OneAccount).
  bool OfTheCopysAccount() const;
  // Starts a stream for each organisation of the replica that is not denied, and ends the
  // streams of the others; none for a participant of another account than the copy's.
  void SyncStreams();
  // Ends every stream without waiting.
  void StopStreams();
  // Ends the organisation's stream without waiting; the runner joins it later. mu_ is held.
  void RetireLocked(const std::string& org);
  // Joins the ended streams: those that have finished, or all of them.
  void JoinRetired(bool all);

  Engine& e_;
  const replica::Principal p_;
  const auth::Session session_;
  const serverapi::Client client_;
  const std::shared_ptr<const serverapi::SessionTokens> tokens_;
  const base::Cancel stop_;  // ends the runner
  // The token of the runner loop's current run, a child of stop_: it ends with an exception on
  // that loop too. Made anew by each run; only the runner loop and the threads of its run (send
  // loop, streams, push threads) use it, and those are joined before the next run makes it.
  base::Cancel cancel_;
  base::Wake send_wake_;
  // Filled for a refresh (refresh_asked_ set first) and for a stream's thread or the send loop
  // that an exception ended.
  base::Wake refresh_;
  std::atomic<bool> refresh_asked_{false};
  std::atomic<bool> ended_{false};
  std::atomic<bool> wiped_{false};
  // The send loop's.
  int64_t sent_bytes_ = 0;  // of the batches taken since the send loop last trimmed the heap
  std::map<std::string, OrgSend, std::less<>> org_sends_;
  std::atomic<bool> resume_{false};
  std::mutex kicks_mu_;  // guards the two below
  // Since the send loop last looked at the queue: whether something may have been queued
  // anywhere, and the organisations of the writes queued.
  bool kicked_ = false;
  std::set<std::string, std::less<>> kicked_orgs_;
  // The runner loop's: the organisation list the other participant was last told of; none
  // before the first.
  std::optional<std::vector<replica::Org>> told_orgs_;

  mutable std::mutex account_mu_;  // guards account_
  std::optional<std::string> account_;

  mutable std::mutex mu_;  // guards streams_, retired_, denied_ and thread_problem_
  std::map<std::string, std::shared_ptr<Stream>, std::less<>> streams_;
  // Streams ended but not joined yet.
  std::vector<std::shared_ptr<Stream>> retired_;
  // Organisations not synced until the time given.
  std::map<std::string, base::Clock::time_point, std::less<>> denied_;
  // Why the runner loop or the send loop has no thread; none while both run.
  std::optional<std::string> thread_problem_;
  std::mutex thread_mu_;  // guards thread_: the engine starts it, whoever stops the runner joins it
  base::RetriedThread thread_;
};

}  // namespace kavro::syncer
