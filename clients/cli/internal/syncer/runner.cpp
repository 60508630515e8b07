#include "syncer/internal/runner.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "base/defer.h"
#include "base/format.h"
#include "base/heap.h"
#include "base/limits.h"
#include "replica/mutation.h"
#include "replica/outbox.h"
#include "replica/pages.h"
#include "replica/tx.h"
#include "syncer/engine.h"
#include "syncer/internal/stream.h"

namespace kavro::syncer {

using serverapi::IsNotSent;
using serverapi::IsOffline;
using serverapi::NoAnswer;
using serverapi::ProblemError;
using serverapi::ProblemOf;
using serverapi::StatusOf;

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr milliseconds kIdentityCap = seconds(120);
constexpr milliseconds kSendCap = seconds(30);
constexpr milliseconds kRefusedPause = seconds(60);
constexpr milliseconds kIdleSendWait = std::chrono::hours(1);
constexpr milliseconds kMinSendWait{10};

int Half(size_t items) { return std::max(1, static_cast<int>(items / 2)); }

// Whether the batch carries one of the writes.
bool Carries(const replica::Batch& b, const std::set<std::string, std::less<>>& writes) {
  return std::any_of(b.items.begin(), b.items.end(),
                     [&](const replica::Mutation& m) { return writes.contains(m.cmid); });
}

}  // namespace

bool MembershipRefusal(std::string_view code) {
  return code == "not_a_member" || code == "org_not_allowed" || code == "agent_disabled";
}

Runner::~Runner() { StopAndWait(); }

base::ThreadOptions Runner::Owned(std::string name, std::function<void()> on_failure) const {
  return {.name = std::move(name),
          .log = [this](std::string_view line) { e_.Log(line); },
          .on_failure = std::move(on_failure)};
}

std::optional<base::Clock::time_point> Runner::Start() {
  base::Status started;
  std::optional<base::Clock::time_point> retry;
  {
    std::lock_guard<std::mutex> lock(thread_mu_);
    if (stop_.Done() || thread_.Running()) return std::nullopt;
    // An exception that ends the runner loop wakes the engine's loop, which shows it and starts
    // the loop again (its reconcile leaves a runner of the same sign-in as it is).
    started = e_.StartThread(thread_, "sync " + p_, Owned("sync-runner", [this] { e_.Reload(); }),
                             [this] { Loop(); });
    retry = thread_.NextTry();
  }
  // Once it runs, the runner loop shows what its send loop's start left.
  if (!started) ShowThreadProblem(ThreadProblem(started.error()));
  return retry;
}

void Runner::StopAndWait() {
  stop_.Stop();
  {
    std::lock_guard<std::mutex> lock(thread_mu_);
    thread_.Join();
  }
  EndStreams();
}

void Runner::Loop() {
  // The streams of a run that an exception ended still read the token that this run replaces.
  EndStreams();
  cancel_ = stop_.Child();
  base::RetriedThread sender;
  // Before the send loop is joined, also when this loop ends by an exception: the streams end
  // with it too, and are joined before the next run or the runner's end.
  const base::Defer stop([this] { cancel_.Stop(); });
  StartThreads(sender);
  int failures = 0;
  Engine::Unanswered unanswered;
  while (!cancel_.Done()) {
    const Engine::Contact contact = e_.BeginContact();
    auto refreshed = RefreshIdentity();
    if (cancel_.Done()) break;
    if (!refreshed && StatusOf(refreshed.error()) == 401 && Refused(refreshed.error())) {
      StopStreams();
      while (cancel_.SleepFor(std::chrono::hours(1))) {
      }
      break;
    }
    if (!refreshed) {
      (void)e_.ContactFailed(contact, unanswered, refreshed.error());
      if (base::Is(refreshed.error(), auth::kSessionReplaced)) e_.Reload();
      ++failures;
      e_.Log(base::Sprintf("sync %s: who am I: %s", p_, refreshed.error().message));
    } else {
      e_.Answered(contact);
      if (e_.o_.on_identity) e_.o_.on_identity(cancel_, p_, client_);
      failures = 0;
      unanswered = {};
    }
    SyncStreams();
    JoinRetired(false);
    const auto refresh_at =
        base::Clock::now() +
        (failures == 0 ? e_.o_.orgs_interval : e_.Backoff(failures, kIdentityCap));
    for (;;) {
      const auto next = std::min(refresh_at, StartThreads(sender));
      if (refresh_.Wait(cancel_, next) && refresh_asked_.exchange(false)) break;
      if (cancel_.Done() || base::Clock::now() >= refresh_at) break;
    }
  }
  StopStreams();
  sender.Join();
  JoinRetired(true);
}

void Runner::EndStreams() {
  StopStreams();
  JoinRetired(true);
}

base::Clock::time_point Runner::StartThreads(base::RetriedThread& sender) {
  // An exception that ends the send loop wakes this loop, which shows it and starts it again. A
  // batch it had taken stays "sending", which the next pass takes again: under the same ids, which
  // the server recognises should the batch have reached it.
  auto sending = e_.StartThread(sender, "sync " + p_, Owned("sync-send", [this] { ThreadEnded(); }),
                                [this] { SendLoop(); });
  ShowThreadProblem(sending ? std::nullopt : std::optional(ThreadProblem(sending.error())));
  auto next = sender.NextTry().value_or(base::Clock::time_point::max());
  std::vector<std::shared_ptr<Stream>> streams;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [org, stream] : streams_) streams.push_back(stream);
  }
  for (const auto& stream : streams) {
    if (auto retry = stream->Start()) next = std::min(next, *retry);
  }
  return next;
}

void Runner::ShowThreadProblem(std::optional<std::string> problem) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (problem == thread_problem_) return;
    thread_problem_ = std::move(problem);
  }
  e_.Status();
}

bool Runner::OfTheCopysAccount() const {
  if (p_ == "agent" || e_.RunnerOf("agent") == nullptr) return true;
  return e_.o_.store->Identity(cancel_).OneAccount();
}

void Runner::SyncStreams() {
  auto orgs = e_.o_.store->Orgs(cancel_);
  if (!orgs) return;
  // The organisations of another account's copy are none of this sign-in's to sync: its token
  // would be refused there, and its refusal would take them from that account's list.
  if (!OfTheCopysAccount()) orgs->clear();
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (cancel_.Done()) return;
    const auto now = base::Clock::now();
    std::set<std::string, std::less<>> wanted;
    for (const replica::Org& org : *orgs) {
      if (auto denied = denied_.find(org.id); denied != denied_.end()) {
        if (denied->second > now) continue;
        denied_.erase(denied);
      }
      wanted.insert(org.id);
    }
    std::vector<std::string> gone;
    for (const auto& [org, stream] : streams_) {
      if (!wanted.contains(org)) gone.push_back(org);
    }
    for (const std::string& org : gone) RetireLocked(org);
    for (const replica::Org& org : *orgs) {
      if (!wanted.contains(org.id) || streams_.contains(org.id)) continue;
      streams_[org.id] = std::make_shared<Stream>(*this, org.id, cancel_.Child());
    }
  }
}

void Runner::StopStreams() {
  std::lock_guard<std::mutex> lock(mu_);
  while (!streams_.empty()) RetireLocked(streams_.begin()->first);
}

void Runner::RetireLocked(const std::string& org) {
  auto it = streams_.find(org);
  if (it == streams_.end()) return;
  it->second->Stop();
  retired_.push_back(std::move(it->second));
  streams_.erase(it);
}

void Runner::JoinRetired(bool all) {
  std::vector<std::shared_ptr<Stream>> done;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto keep = std::partition(retired_.begin(), retired_.end(),
                               [all](const auto& s) { return !all && !s->Finished(); });
    done.assign(std::make_move_iterator(keep), std::make_move_iterator(retired_.end()));
    retired_.erase(keep, retired_.end());
  }
  for (const auto& stream : done) stream->Join();
}

void Runner::WakeStreams(const std::optional<std::string>& org) {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [id, stream] : streams_) {
    if (!org || *org == id) stream->WakeUp();
  }
}

void Runner::WantAccess() {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [id, stream] : streams_) stream->WantAccess();
}

std::vector<StreamStatus> Runner::StreamStatuses() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<StreamStatus> out;
  if (thread_problem_) {
    out.push_back({.principal = p_, .state = "error", .last_error = *thread_problem_});
  }
  for (const auto& [id, stream] : streams_) out.push_back(stream->Status());
  return out;
}

base::Status Runner::RefreshIdentity() {
  auto me = client_.GetMe(cancel_);
  if (!me) return base::Fail(me.error());
  auth::Account claims;
  if (auto manager = e_.ManagerOf(p_)) {
    if (auto tokens = manager->LoadTokens(session_))
      claims = auth::AccountFromJWT(tokens->access_token);
  }
  replica::Store& store = *e_.o_.store;
  const bool agent = p_ == "agent";
  const bool agent_runs = agent || e_.RunnerOf("agent") != nullptr;
  std::string account;
  auto updated = store.UpdateIdentity(cancel_, [&](replica::Identity& id) {
    // Whatever returns below, the account is read from the identity as the writers record it.
    const base::Defer read_account([&] { account = id.Account(p_); });
    if (!agent) {
      id.human_server = session_.server;
      id.human_account_id = me->account_id;
      id.human_id = me->actor.id.empty() ? me->account_id : me->actor.id;
      for (const std::string* name : {&me->name, &me->actor.name, &claims.name}) {
        if (!name->empty()) {
          id.human_name = *name;
          break;
        }
      }
      id.human_login = me->login.empty() ? claims.login : me->login;
      // The rest of the identity is the account's whose copy the replica holds: the agent's,
      // while it runs signed in to another account than the person.
      if (agent_runs && !id.OneAccount()) return;
      if (id.account_id.empty()) id.account_id = me->account_id;
    }
    id.server = session_.server;
    id.features = me->features;
    if (!me->login.empty()) id.login = me->login;
    if (!me->name.empty()) id.name = me->name;
    if (!me->timezone.empty()) id.time_zone = me->timezone;
    if (!agent) return;
    id.agent_id = me->actor.id;
    id.agent_name = me->actor.name;
    id.machine_id = me->machine_id;
    id.machine_name = e_.o_.machine_name;
    if (!me->account_id.empty()) id.account_id = me->account_id;
    id.agent_scopes = me->scopes ? nlohmann::json(*me->scopes).dump() : "null";
  });
  if (!updated) return updated;
  SetAccount(std::move(account));
  // While the agent runs, it keeps the organisation list.
  if (!agent && agent_runs) return {};

  const std::vector<replica::Org> orgs = client_.Orgs(cancel_, *me);
  std::string personal = me->org_id;
  for (const replica::Org& org : orgs) {
    if (org.kind == "personal" && !org.guest) personal = org.id;
  }
  if (auto st = store.UpdateIdentity(cancel_,
                                     [&](replica::Identity& id) { id.personal_org_id = personal; });
      !st) {
    e_.Log(base::Sprintf("sync %s: storing the personal organization: %s", p_, st.error().message));
  }
  auto left = store.SetOrgs(cancel_, orgs, p_);
  if (!left) return base::Fail(left.error());
  for (const std::string& org : *left) {
    e_.Log(base::Sprintf("sync: the account left organization %s; its replica is removed", org));
  }
  // The copy is this sign-in's now, its account and organisations in: the tools, which waited
  // for it since the sign-in changed, read and write it from here on.
  if (agent) {
    const std::string mark = auth::SignInMark(session_);
    if (auto st =
            store.UpdateIdentity(cancel_, [&](replica::Identity& id) { id.agent_signin = mark; });
        !st) {
      return st;
    }
  }
  // The other participant's streams follow the list: it is told when the list changed, not after
  // every refresh, which would make it ask the server who it is once more for nothing.
  if (orgs != told_orgs_) {
    told_orgs_ = orgs;
    e_.OrgsChanged(p_);
  }
  return {};
}

void Runner::SetAccount(std::string account) {
  {
    std::lock_guard<std::mutex> lock(account_mu_);
    if (account_ == account) return;
    account_ = std::move(account);
  }
  Kick();
}

std::optional<std::string> Runner::Account() const {
  std::lock_guard<std::mutex> lock(account_mu_);
  return account_;
}

void Runner::Kick() {
  {
    std::lock_guard<std::mutex> lock(kicks_mu_);
    kicked_ = true;
  }
  send_wake_.Notify();
}

void Runner::Kick(std::string_view org) {
  {
    std::lock_guard<std::mutex> lock(kicks_mu_);
    kicked_orgs_.emplace(org);
  }
  send_wake_.Notify();
}

void Runner::SendLoop() {
  replica::Outbox& outbox = e_.o_.store->outbox();
  int idle_passes = 0;  // passes in a row in which due organisations gave no batch
  bool sent_since_idle = false;
  for (;;) {
    if (resume_.exchange(false)) {
      for (auto& [org, send] : org_sends_) send.backoff_until = {};
    }
    // Nothing goes before the server said whose sign-in this is: the queue may hold another
    // account's writes, which must never reach this one.
    const std::optional<std::string> account = Account();
    if (!account) {
      // A write or a return online asks the server at once instead of after the back-off of the
      // identity, which may have failed while the server was out of reach.
      if (send_wake_.Wait(cancel_, base::Clock::now() + kIdleSendWait)) RefreshNow();
      if (cancel_.Done()) return;
      continue;
    }
    // What is queued from here on wakes the loop again.
    {
      std::lock_guard<std::mutex> lock(kicks_mu_);
      kicked_ = false;
      kicked_orgs_.clear();
    }
    auto due = outbox.PendingOrgs(cancel_, p_, *account);
    if (cancel_.Done()) return;
    std::optional<base::Clock::time_point> held_until;
    const std::vector<std::string> orgs =
        due ? Unheld(due->orgs, held_until) : std::vector<std::string>{};
    milliseconds wait{0};
    if (orgs.empty()) {
      // Batches of megabytes leave the heap and the replica's page cache far larger than the
      // daemon needs at rest; after them all of it goes back, as after a burst of request bodies,
      // not only what is far more than the next request needs. They count until then, so that one
      // last batch after an idle pass counts beside those before it.
      if (sent_bytes_ >= int64_t{base::kTrimAfterSentBytes}) {
        sent_bytes_ = 0;
        e_.o_.store->ReleaseMemory();
        e_.o_.trim_heap();
      } else if (sent_since_idle) {
        base::TrimHeapIfGrownAndMuchFree();
      }
      sent_since_idle = false;
      wait = kIdleSendWait;
      if (due && due->next) {
        // The queue's retry times are wall-clock times, read by the replica's clock; no wait on
        // one is longer than the longest retry delay, whatever that clock does meanwhile.
        const auto until =
            std::chrono::duration_cast<milliseconds>(*due->next - e_.o_.store->Now());
        wait = std::clamp<milliseconds>(until, kMinSendWait, replica::kMaxRetryDelay);
      }
      if (held_until) {
        const auto until =
            std::chrono::duration_cast<milliseconds>(*held_until - base::Clock::now());
        wait = std::min(wait, std::max(until, kMinSendWait));
      }
    }
    bool sent = false;
    for (const std::string& org : orgs) {
      const Sent out = SendOne(org, *account);
      if (cancel_.Done()) return;
      sent = sent || out.batch;
      if (out.pause) {
        wait = *out.pause;
        break;
      }
    }
    // Due organisations that gave no batch (an entry refused by the queue, a database failure)
    // would make this loop spin: it backs off until a wake-up instead.
    if (!orgs.empty() && !sent) {
      wait = std::max(wait, e_.Backoff(++idle_passes, kSendCap));
    } else if (sent) {
      idle_passes = 0;
      sent_since_idle = true;
    }
    if (wait <= milliseconds::zero()) continue;
    WaitForWork(base::Clock::now() + wait);
    if (cancel_.Done()) return;
  }
}

void Runner::WaitForWork(base::Clock::time_point until) {
  while (send_wake_.Wait(cancel_, until)) {
    if (resume_.load()) return;
    std::set<std::string, std::less<>> orgs;
    {
      std::lock_guard<std::mutex> lock(kicks_mu_);
      if (kicked_) return;
      orgs = std::exchange(kicked_orgs_, {});
    }
    // Writes of held organisations cost neither a post nor a look at the queue: the loop goes on
    // waiting, for the end of their hold among others.
    if (!std::all_of(orgs.begin(), orgs.end(), [&](const std::string& org) { return Held(org); })) {
      return;
    }
  }
}

bool Runner::Held(std::string_view org) const {
  auto send = org_sends_.find(org);
  if (send == org_sends_.end()) return false;
  const auto now = base::Clock::now();
  return now < send->second.backoff_until || now < send->second.held_until;
}

std::vector<std::string> Runner::Unheld(const std::vector<std::string>& due,
                                        std::optional<base::Clock::time_point>& held_until) {
  std::vector<std::string> out;
  for (const std::string& org : due) {
    if (!Held(org)) {
      out.push_back(org);
      continue;
    }
    const OrgSend& send = org_sends_.find(org)->second;
    const auto until = std::max(send.backoff_until, send.held_until);
    if (!held_until || until < *held_until) held_until = until;
  }
  // An organisation whose last post failed may take long to fail again (a post that waits for
  // its time-out): those whose posts go through go first.
  std::stable_partition(out.begin(), out.end(), [&](const std::string& org) {
    auto send = org_sends_.find(org);
    return send == org_sends_.end() || send->second.failures == 0;
  });
  return out;
}

Runner::Sent Runner::SendOne(const std::string& org, const std::string& account) {
  replica::Store& store = *e_.o_.store;
  auto send = org_sends_.find(org);
  const int limit = send == org_sends_.end() ? replica::kMaxBatchItems : send->second.batch_limit;
  auto batch = store.outbox().NextBatch(cancel_, p_, account, org, limit, replica::kMaxBatchBytes);
  if (!batch || !*batch) return {};
  if (e_.o_.before_post) e_.o_.before_post(**batch);
  sent_bytes_ += (*batch)->bytes;
  std::map<std::string, std::string> hashes;
  if (auto state = store.State(cancel_, p_, org)) hashes = state->schema_hashes;
  // The items' data goes into the request: the outcome calls below read everything else.
  const Engine::Contact contact = e_.BeginContact();
  auto answer =
      client_.Mutate(cancel_, org, (*batch)->device_id, (*batch)->TakeMutations(), hashes);

  // The outcome is recorded even while the runner stops.
  const base::Cancel record;
  const replica::Batch& b = **batch;
  auto failed = [&](replica::FailKind kind, const std::string& problem) {
    if (auto st = store.outbox().BatchFailed(record, b, kind, problem); !st) {
      e_.Log(base::Sprintf("sync %s: store failure: %s", p_, st.error().message));
    }
  };
  // The server answered: online before the outcome is stored, so that whoever reads the outcome
  // also sees the contact that brought it.
  if (answer) {
    e_.Answered(contact);
    if (auto st = store.outbox().ApplyResults(record, b, answer->results); !st) {
      e_.Log(base::Sprintf("sync %s: store results: %s", p_, st.error().message));
    }
    Took(b);
    // The server's echo of the batch comes with the organisation's next delta page.
    for (const auto& runner : e_.Runners()) runner->WakeStreams(org);
    return {.batch = true};
  }
  const base::Error& err = answer.error();
  if (base::Is(err, auth::kSessionReplaced)) {
    // Nothing left: the engine replaces this runner with one of the new sign-in, which sends
    // only what its own account queued.
    failed(replica::FailKind::kNotSent, "");
    e_.Reload();
    return {.batch = true, .pause = kRefusedPause};
  }
  if (IsOffline(err) || NoAnswer(err) || cancel_.Done()) return LostOnTheWay(org, b, contact, err);
  Answered(b);
  const ProblemError* problem = ProblemOf(err);
  if (problem == nullptr) {
    failed(replica::FailKind::kBadAnswer, e_.Problem("bad_answer", "Bad answer", err));
    return ServerFailed(org, b);
  }
  const int status = problem->status;
  const std::string& code = problem->code;
  // A refusal of the organisation's batch holds that organisation alone.
  if (status == 409 && code == "batch_in_progress") {
    failed(replica::FailKind::kBusy, replica::ProblemBatchInProgress);
    return Hold(org, std::max<milliseconds>(problem->retry_after, seconds(1)));
  }
  if (status == 403 && code != "device_mismatch" && !MembershipRefusal(code)) {
    failed(replica::FailKind::kRefused, RawOr(*problem));
    e_.Log(base::Sprintf("sync %s: batch refused: %s", p_, err.message));
    return Hold(org, std::max<milliseconds>(problem->retry_after, kRefusedPause));
  }
  // The server's Retry-After holds the organisation whose post it answered, whatever follows.
  if (problem->retry_after > seconds(0)) (void)Hold(org, problem->retry_after);
  // A server that asks to be left alone for a while holds the organisation's batches, with
  // nothing counted against the writes, which are no fault of theirs: until its Retry-After,
  // else the back-off.
  if (status == 429 || (status == 503 && problem->retry_after > seconds(0))) {
    e_.Answered(contact);
    failed(replica::FailKind::kBusy, RawOr(*problem));
    if (problem->retry_after <= seconds(0)) return BackOff(org);
    return {.batch = true};
  }
  if (status == 413) {
    // Alone in its batch, the item is rejected with the problem (Outbox::BatchFailed).
    failed(replica::FailKind::kTooLarge, RawOr(*problem));
    org_sends_[org].batch_limit = Half(b.items.size());
    return {.batch = true};
  }
  if (status == 403 && code == "device_mismatch") {
    auto device = store.DeviceID(record);
    if (!device) {
      failed(replica::FailKind::kRefused, RawOr(*problem));
      return {.batch = true};
    }
    if (auto st = store.outbox().Rekey(record, b, *device); !st) {
      e_.Log(base::Sprintf("sync %s: re-key: %s", p_, st.error().message));
    }
    // The same device id again makes no progress: the loop backs off as after an empty pass.
    return {.batch = *device != b.device_id};
  }
  if (status == 403 && MembershipRefusal(code)) {
    failed(replica::FailKind::kRefused, RawOr(*problem));
    LeaveOrg(org, code);
    return {.batch = true};
  }
  if (status == 401) {
    failed(replica::FailKind::kRefused, RawOr(*problem));
    e_.Log(base::Sprintf("sync %s: batch refused: %s", p_, err.message));
    if (!Refused(err)) return BackOff(org);
    return {.batch = true, .pause = kRefusedPause};
  }
  e_.Answered(contact);
  failed(replica::FailKind::kProblem, RawOr(*problem));
  if (status >= 500) return ServerFailed(org, b);
  org_sends_[org].batch_limit = Half(b.items.size());
  return {.batch = true};
}

void Runner::Answered(const replica::Batch& b) {
  auto found = org_sends_.find(b.org_id);
  if (found == org_sends_.end() || !Carries(b, found->second.unanswered_writes)) return;
  found->second.unanswered = {};
  found->second.unanswered_writes.clear();
}

void Runner::Took(const replica::Batch& b) {
  Answered(b);
  auto found = org_sends_.find(b.org_id);
  if (found == org_sends_.end()) return;
  // What is kept of the organisation is that of its row of posts without an answer, if any.
  if (!found->second.unanswered.since) {
    org_sends_.erase(found);
    return;
  }
  found->second.batch_limit = replica::kMaxBatchItems;
  found->second.failures = 0;
}

Runner::Sent Runner::LostOnTheWay(const std::string& org, const replica::Batch& b,
                                  const Engine::Contact& contact, const base::Error& err) {
  const std::string problem =
      NoAnswer(err) ? e_.Problem("no_answer", "No answer in time", err) : replica::ProblemOffline;
  const auto failed = [&](replica::FailKind kind) {
    if (auto st = e_.o_.store->outbox().BatchFailed(base::Cancel(), b, kind, problem); !st) {
      e_.Log(base::Sprintf("sync %s: store failure: %s", p_, st.error().message));
    }
  };
  OrgSend& send = org_sends_[org];
  if (!Carries(b, send.unanswered_writes)) send.unanswered = {};
  const bool again = send.unanswered.since.has_value();
  send.unanswered_writes.clear();
  for (const replica::Mutation& m : b.items) send.unanswered_writes.insert(m.cmid);
  // A post cut off by the runner's stop tells nothing.
  const bool answering = !cancel_.Done() && e_.ContactFailed(contact, send.unanswered, err);
  // A batch whose posts go unanswered again while the server answers others is at fault itself,
  // as one the server fails on: halved until the write it cannot take goes alone, and judged so.
  // A request that surely never left tells nothing of the batch.
  if (again && answering && !IsNotSent(err)) {
    failed(replica::FailKind::kDropped);
    return ServerFailed(org, b);
  }
  // A batch the server may have applied goes again under the same ids, which it recognises.
  failed(IsNotSent(err) ? replica::FailKind::kNotSent : replica::FailKind::kNetwork);
  return BackOff(org);
}

Runner::Sent Runner::ServerFailed(const std::string& org, const replica::Batch& b) {
  org_sends_[org].batch_limit = Half(b.items.size());
  return BackOff(org);
}

Runner::Sent Runner::BackOff(const std::string& org) {
  OrgSend& send = org_sends_[org];
  send.backoff_until = base::Clock::now() + e_.Backoff(++send.failures, kSendCap);
  return {.batch = true};
}

Runner::Sent Runner::Hold(const std::string& org, milliseconds delay) {
  OrgSend& send = org_sends_[org];
  send.held_until = std::max(send.held_until, base::Clock::now() + delay);
  return {.batch = true};
}

bool Runner::Refused(const base::Error& err) {
  const bool ended =
      serverapi::MachineRevoked(err) ? MachineRevoked() : SessionEnded(auth::kEndedSession, false);
  if (!ended) {
    e_.Log(base::Sprintf("sync %s: a refused token was replaced meanwhile; the newer one is used",
                         p_));
  }
  return ended;
}

bool Runner::RefusalStands() const {
  auto manager = e_.ManagerOf(p_);
  if (!manager) return true;
  auto stands = manager->RefusalStands(session_, tokens_->Last());
  // Unknown, the refusal is taken as it came.
  return !stands || *stands;
}

bool Runner::MachineRevoked() {
  // The copy goes only for a refusal of this sign-in's own token.
  if (!RefusalStands()) return false;
  if (!wiped_.exchange(true)) WipeRevoked();
  return SessionEnded(auth::kEndedMachineRevoked, false);
}

void Runner::WipeRevoked() {
  replica::Store& store = *e_.o_.store;
  // The server revoked the machine for this sign-in's account: the other participant's sign-in
  // ends with it while both are one account; another account's is none of this server's.
  const bool one_account = store.Identity(base::Cancel()).OneAccount();
  const bool copy = OfTheCopysAccount();
  // Without the copy wiped, the files of the attachments it holds stay; those of the dropped
  // uploads go with the clean-up after a reset that took rows away.
  if (auto unsent = store.WipeMachine(copy ? "machine_revoked" : "revoked", p_, copy); !unsent) {
    e_.Log("sync: this machine was revoked; wiping its copy failed: " + unsent.error().message);
  } else if (copy) {
    e_.Log(base::Sprintf(
        "sync: this machine was revoked; its copy is wiped, and %d unsent writes with it",
        *unsent));
  } else {
    e_.Log(base::Sprintf(
        "sync %s: this machine was revoked for the account of this sign-in; %d unsent writes of "
        "it are dropped",
        p_, *unsent));
  }
  bool others_go_on = false;
  for (const auto& runner : e_.Runners()) {
    if (runner.get() == this) continue;
    if (!one_account) {
      others_go_on = true;
      continue;
    }
    runner->wiped_.store(true);
    runner->SessionEnded(auth::kEndedMachineRevoked, true);
  }
  // The other account's sign-in goes on writing into the copy it takes up.
  if (others_go_on) store.Lift();
}

bool Runner::SessionEnded(std::string_view reason, bool forced) {
  if (ended_.load()) return true;
  bool marked = false;
  // The replica keeps the ended sign-in's mark under "revoked:<participant>".
  const auto mark = [&] {
    if (std::exchange(marked, true)) return;
    if (auto st = e_.o_.store->SetMeta(base::Cancel(), "revoked:" + p_, auth::SignInMark(session_));
        !st) {
      e_.Log(base::Sprintf("sync %s: marking the session ended: %s", p_, st.error().message));
    }
  };
  if (forced) mark();
  if (auto manager = e_.ManagerOf(p_)) {
    // The mark is written, and the session's token set says so too (the status, the diagnostics
    // and the tools read the end there), only while the refused token's sign-in is the one
    // stored: judged under the lock that a sign-in stores under, so that none that replaced it
    // is ended in its place.
    auto stood = manager->EndSession(session_, reason, tokens_->Last(), mark);
    if (!stood) {
      e_.Log(base::Sprintf("sync %s: marking the sign-in ended: %s", p_, stood.error().message));
      // Unknown, the refusal is taken as it came.
      mark();
    } else if (!*stood && !forced) {
      return false;
    }
  } else {
    mark();
  }
  if (ended_.exchange(true)) return true;
  e_.Log(base::Sprintf("sync: the server no longer accepts the %s session; sign in again", p_));
  e_.Reload();
  return true;
}

void Runner::LeaveOrg(const std::string& org, const std::string& reason) {
  // Another account's membership is not that of the copy's account, whose list this is: the
  // organisation stays in it.
  const bool drop = reason == "not_a_member" && OfTheCopysAccount();
  // The purge below cuts this participant's move-in there off: what it kept and stored unseen
  // goes first, a part at a time, and the purge finds none of it to drop while it holds the file.
  if (auto st = drop ? replica::DropOrgStagedRows(*e_.o_.store, cancel_, org)
                     : replica::DropStagedRows(*e_.o_.store, cancel_, p_, org);
      !st) {
    e_.Log(base::Sprintf("sync %s: dropping the kept rows of organization %s: %s", p_, org,
                         st.error().message));
  }
  auto left = e_.o_.store->Update(cancel_, [&](replica::Tx& tx) -> base::Status {
    if (auto st = tx.PurgeOrg(p_, org); !st) return st;
    if (auto st = tx.ForgetOrgQueue(p_, org); !st) return st;
    if (reason == "not_a_member") {
      if (auto st = tx.RejectUnsentOfOrg(p_, org, replica::ProblemNotAMember); !st) return st;
      if (drop) {
        if (auto st = tx.DropOrg(org); !st) return st;
      }
    } else if (reason == "org_not_allowed" || reason == "agent_disabled") {
      const std::string& problem = reason == "org_not_allowed" ? replica::ProblemOrgNotAllowed
                                                               : replica::ProblemAgentDisabled;
      if (auto st = tx.RejectUnsentOfOrg(p_, org, problem); !st) return st;
    }
    tx.Reset(org, reason);
    return {};
  });
  if (!left) {
    e_.Log(base::Sprintf("sync %s: %s in organization %s; wiping its copy failed: %s", p_, reason,
                         org, left.error().message));
  } else {
    e_.Log(base::Sprintf("sync %s: %s in organization %s; its copy is wiped", p_, reason, org));
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    RetireLocked(org);
    if (reason == "org_not_allowed" || reason == "agent_disabled") {
      denied_[org] = base::Clock::now() + e_.o_.orgs_interval;
    }
  }
  RefreshNow();
}

}  // namespace kavro::syncer
