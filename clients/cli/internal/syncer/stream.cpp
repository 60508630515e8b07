#include "syncer/internal/stream.h"

#include <utility>

#include "base/defer.h"
#include "base/format.h"
#include "replica/models.h"
#include "replica/mutation.h"
#include "syncer/internal/bootwriter.h"
#include "syncer/internal/runner.h"

namespace kavro::syncer {

using serverapi::BootLine;
using serverapi::ByeError;
using serverapi::ByeOf;
using serverapi::Change;
using serverapi::Client;
using serverapi::CodeOf;
using serverapi::Delta;
using serverapi::IsOffline;
using serverapi::kNotOffered;
using serverapi::MapTokenError;
using serverapi::ProblemError;
using serverapi::ProblemOf;
using serverapi::PushHandler;
using serverapi::PushMsg;
using serverapi::Snapshot;
using serverapi::StatusOf;

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr milliseconds kStreamCap = seconds(60);
constexpr milliseconds kRefusedWait = seconds(300);
constexpr milliseconds kNotOfferedFor = seconds(600);
constexpr int kMaxSteps = 10000;

// A bootstrap the network cut; its error says how far it came.
constexpr base::Kind kBootstrapCut{"bootstrap cut"};

base::Error CutError(const base::Error& err, const serverapi::BootProgress& progress) {
  base::Error cut =
      base::WrapAs(base::Sprintf("bootstrap cut after %d rows (%.1f MB): %s", progress.rows,
                                 static_cast<double>(progress.bytes) / 1e6, err.message),
                   err);
  cut.kind = &kBootstrapCut;
  return cut;
}

// Whether the server was asked: a read without a request stores nothing.
bool Made(const replica::AccessRead& read) { return read.rights || !read.revoked.empty(); }

replica::DeltaPage PageOf(Delta&& delta) {
  replica::DeltaPage page{.sync_id = delta.sync_id,
                          .groups = std::move(delta.groups),
                          .schema_hashes = std::move(delta.schema_hashes)};
  page.changes.reserve(delta.changes.size());
  for (Change& c : delta.changes) {
    page.changes.push_back({.sync_id = c.sync_id,
                            .group = std::move(c.group),
                            .op = std::move(c.op),
                            .model = std::move(c.model),
                            .id = std::move(c.id),
                            .row = std::move(c.row),
                            .target_group = std::move(c.target_group),
                            .purged = c.purged});
  }
  return page;
}

replica::Snapshot SnapshotOf(Snapshot&& snap) {
  replica::Snapshot out{.sync_id = snap.header.sync_id,
                        .groups = std::move(snap.header.groups),
                        .models = std::move(snap.header.models),
                        .schema_hashes = std::move(snap.header.schema_hashes)};
  out.rows.reserve(snap.rows.size());
  for (BootLine& line : snap.rows) {
    out.rows.push_back({std::move(line.group), std::move(line.model), std::move(line.row)});
  }
  return out;
}

}  // namespace

Stream::Stream(Runner& runner, std::string org, base::Cancel cancel)
    : r_(runner),
      e_(runner.engine()),
      org_(std::move(org)),
      stop_(std::move(cancel)),
      cancel_(stop_.Child()),
      writer_(
          *e_.o_.store, runner.principal(), org_,
          [this](std::string_view kind) { return Engine::Kept(kind, keeps_all_.load()); },
          [this] { WantAccess(); }) {
  if (e_.o_.after_each_part) {
    writer_.AfterEachPart([this] { return e_.o_.after_each_part(r_.principal(), cancel_); });
  }
  if (e_.o_.move_in_part_rows > 0) writer_.PartRows(e_.o_.move_in_part_rows);
  keeps_all_ = kept_all_ = e_.KeepsAll(r_.principal());
}

Stream::~Stream() {
  Stop();
  Join();
}

base::ThreadOptions Stream::Owned(std::string name, std::function<void()> on_failure) {
  return {.name = std::move(name),
          .log = [this](std::string_view line) { e_.Log(line); },
          .on_failure = std::move(on_failure)};
}

std::optional<base::Clock::time_point> Stream::Start() {
  if (stop_.Done() || thread_.Running()) return std::nullopt;
  const int failed = thread_.failures();
  // An exception that ends the stream thread is shown, and the stream started again, by the
  // runner.
  auto started = e_.StartThread(thread_, Who(), Owned("sync-stream", [this] { r_.ThreadEnded(); }),
                                [this] { Run(); });
  if (!started) {
    Set("error", ThreadProblem(started.error()));
  } else if (failed > 0) {
    Set("starting", std::nullopt);
  }
  return thread_.NextTry();
}

std::string Stream::Who() const { return base::Sprintf("sync %s %s", r_.principal(), org_); }

void Stream::Join() { thread_.Join(); }

StreamStatus Stream::Status() const {
  std::lock_guard<std::mutex> lock(mu_);
  return {.principal = r_.principal(),
          .org_id = org_,
          .state = state_,
          .transport = transport_,
          .last_error = last_err_.value_or(""),
          .last_sync_at = last_sync_ ? base::FormatRFC3339(*last_sync_) : ""};
}

void Stream::Set(std::string state, std::optional<std::string> err) {
  bool changed;
  {
    std::lock_guard<std::mutex> lock(mu_);
    changed = state != state_ || err != last_err_;
    if (state == "live" || state == "polling") last_sync_ = base::Now();
    state_ = std::move(state);
    last_err_ = std::move(err);
  }
  if (changed) e_.Status();
}

void Stream::ShowFailure(const base::Error& err) {
  if (IsOffline(err)) {
    // A cut bootstrap says how far it came: the next one starts from nothing.
    Set("offline", base::Is(err, kBootstrapCut) ? e_.Problem("offline", "Offline", err)
                                                : replica::ProblemOffline);
  } else if (const ProblemError* problem = ProblemOf(err)) {
    Set("error", RawOr(*problem));
  } else {
    Set("error", e_.Problem("sync_failed", "Sync failed", err));
  }
}

std::optional<std::string> Stream::LastError() const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_err_;
}

void Stream::ShowPushProblem() {
  bool changed;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (state_ != "live" && state_ != "polling") return;
    changed = last_err_ != push_problem_;
    last_err_ = push_problem_;
  }
  if (changed) e_.Status();
}

void Stream::SetTransport(std::string transport) {
  bool changed;
  bool lost = false;
  bool gained = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    changed = transport != transport_;
    const bool pushing = transport_ == "ws" || transport_ == "sse";
    lost = transport == "poll" && pushing;
    gained = (transport == "ws" || transport == "sse") && !pushing;
    if (state_ == "live" || state_ == "polling") state_ = transport == "poll" ? "polling" : "live";
    transport_ = std::move(transport);
  }
  if (changed) e_.Status();
  // The stream waits long only while a push connection would wake it: without one it must pass
  // now and then wait as a polling stream does. With one, the connection's messages announce
  // what is new, so the poll that was due gives way to the long wait.
  if (lost) WakeUp();
  if (gained) wake_.Notify();
}

bool Stream::Pushing() const {
  std::lock_guard<std::mutex> lock(mu_);
  return transport_ == "ws" || transport_ == "sse";
}

void Stream::Run() {
  cancel_ = stop_.Child();
  if (auto state = e_.o_.store->State(cancel_, r_.principal(), org_); state && state->cursor) {
    cursor_.store(*state->cursor);
  }
  StartPush();
  // The push thread ends and is joined also when this loop ends by an exception.
  const base::Defer stop([this] {
    cancel_.Stop();
    push_.Join();
  });
  int failures = 0;
  Engine::Unanswered unanswered;
  while (!cancel_.Done()) {
    // A wake-up from here on asks for the pass after this one.
    pass_asked_.store(false);
    const Engine::Contact contact = e_.BeginContact();
    auto pass = SyncOnce();
    if (cancel_.Done()) break;
    const auto passed_at = base::Clock::now();
    std::optional<milliseconds> wait;
    if (pass) {
      e_.Answered(contact);
      Set(Pushing() ? "live" : "polling", push_problem_);
      failures = 0;
      unanswered = {};
      passed_.store(true);
    } else {
      const base::Error& err = pass.error();
      wait = e_.Backoff(++failures, kStreamCap);
      // A failure of this organisation's stream alone, while the server answers the others,
      // leaves the engine online.
      (void)e_.ContactFailed(contact, unanswered, err);
      ShowFailure(err);
      if (StatusOf(err) == 401 && r_.Refused(err)) wait = kRefusedWait;
      if (!IsOffline(err)) e_.Log(Who() + ": " + err.message);
    }
    // A daemon at rest should not keep a whole organisation resident, nor what a failed one held.
    if (std::exchange(trim_after_pass_, false)) e_.o_.trim_heap();
    WaitForPass(passed_at, wait);
  }
  push_.Join();
  Set("stopped", std::nullopt);
  finished_.store(true);
}

void Stream::WaitForPass(base::Clock::time_point since, std::optional<milliseconds> wait) {
  for (;;) {
    const auto due = since + (wait        ? *wait
                              : Pushing() ? e_.o_.safety_interval
                                          : e_.o_.poll_interval);
    // A push thread that could not be made, or that an exception ended (which wakes this wait),
    // is started again meanwhile when its back-off passes.
    const auto retry = push_.NextTry();
    if (wake_.Wait(cancel_, retry ? std::min(due, *retry) : due)) {
      if (pass_asked_.exchange(false)) return;
    } else if (cancel_.Done() || base::Clock::now() >= due) {
      return;
    }
    StartPush();
  }
}

void Stream::StartPush() {
  // The stream thread sees a push thread that an exception ended, and starts it again.
  auto started = e_.StartThread(push_, Who(), Owned("sync-push", [this] { wake_.Notify(); }),
                                [this] { PushLoop(); });
  std::optional<std::string> problem;
  if (!started) problem = ThreadProblem(started.error());
  if (problem == push_problem_) return;
  push_problem_ = std::move(problem);
  // Meanwhile the stream polls.
  if (push_problem_) SetTransport("poll");
  ShowPushProblem();
}

void Stream::PushLoop() {
  std::map<std::string, base::Clock::time_point> skipped;
  int attempt = 0;
  while (!cancel_.Done()) {
    bool connected = false;
    for (const std::string& transport : e_.o_.push) {
      if (auto until = skipped.find(transport);
          until != skipped.end() && base::Clock::now() < until->second) {
        continue;
      }
      if (transport != "ws" && transport != "sse") continue;
      bool got = false;
      const base::Error err =
          Connect(transport, [&](const PushMsg& msg) { OnMessage(transport, got, msg); });
      if (cancel_.Done()) return;
      // The server answers delta requests: what byes and failures built up no longer holds.
      if (passed_.exchange(false)) attempt = 0;
      if (base::Is(err, kNotOffered)) {
        skipped[transport] = base::Clock::now() + kNotOfferedFor;
        continue;
      }
      if (const ByeError* bye = ByeOf(err)) {
        if (!OnBye(*bye, attempt)) return;
        connected = true;
        break;
      }
      if (got) {
        attempt = 0;
        connected = true;
        break;
      }
    }
    if (!connected) SetTransport("poll");
    if (passed_.exchange(false)) attempt = 0;
    if (!cancel_.SleepFor(e_.Backoff(++attempt, kStreamCap))) return;
  }
}

base::Error Stream::Connect(const std::string& transport, const PushHandler& handler) {
  const Client& client = r_.client();
  try {
    if (transport == "ws") return client.PushWS(cancel_, org_, handler);
    return client.PushSSE(cancel_, org_, std::max<int64_t>(cursor_.load(), 0), handler);
  } catch (const std::exception& e) {
    base::Error err("push " + transport + ": " + e.what());
    e_.Log(Who() + ": " + err.message);
    return err;
  }
}

bool Stream::OnBye(const ByeError& bye, int& attempt) {
  const Client& client = r_.client();
  if (bye.reason == "revoked") {
    auto me = client.GetMe(cancel_);
    if (cancel_.Done()) return false;
    if (!me && StatusOf(me.error()) == 401) {
      r_.Refused(me.error());
    } else {
      r_.LeaveOrg(org_, "revoked");
    }
    return false;
  }
  if (bye.reason == "token_expired") {
    auto token = client.tokens->Token(cancel_);
    base::Status renewed;
    if (!token) {
      renewed = base::Fail(token.error());
    } else if (auto fresh = client.tokens->Rejected(cancel_, *token); !fresh) {
      renewed = base::Fail(fresh.error());
    }
    if (!renewed && !cancel_.Done()) {
      const base::Error mapped = MapTokenError(cancel_, renewed.error());
      if (StatusOf(mapped) == 401) {
        r_.Refused(mapped);
        return false;
      }
    }
    attempt = 0;
    return true;
  }
  const milliseconds wait = bye.retry_after > seconds(0) ? milliseconds(bye.retry_after)
                                                         : e_.Backoff(attempt, kStreamCap);
  SetTransport("poll");
  return cancel_.SleepFor(wait);
}

void Stream::OnMessage(const std::string& transport, bool& got, const PushMsg& msg) {
  if (!got) {
    got = true;
    SetTransport(transport);
  }
  if (msg.type == "access") {
    if (msg.rights) {
      WantAccess();
      WakeUp();
    }
    if (msg.memberships) e_.RefreshOrgs();
    return;
  }
  if (msg.sync_id > cursor_.load() || (msg.type == "hello" && !msg.schema_hashes.empty())) {
    WakeUp();
  }
}

base::Status Stream::SyncOnce() {
  replica::Store& store = *e_.o_.store;
  const Client& client = r_.client();
  writer_.ClearRefused();
  // The other participant may sign in or out at any moment: the pass keeps what it kept at its
  // start, so that a bootstrap keeps every row of the groups it records or none.
  const bool all_at_start = e_.KeepsAll(r_.principal());
  keeps_all_ = all_at_start;
  if (!all_at_start) kept_all_ = false;
  for (int step = 0;; ++step) {
    if (step == kMaxSteps) return base::Fail("delta did not converge");
    auto state = store.State(cancel_, r_.principal(), org_);
    if (!state) return base::Fail(state.error());
    if (!state->cursor) {
      if (auto st = Bootstrap(); !st) return st;
      continue;
    }
    const std::vector<std::string> groups =
        r_.principal() == "human" ? state->groups : std::vector<std::string>{};
    auto delta = client.GetDelta(cancel_, org_, *state->cursor, e_.o_.delta_limit, groups);
    if (!delta) {
      const std::string code = CodeOf(delta.error());
      if (MembershipRefusal(code)) {
        r_.LeaveOrg(org_, code);
        return base::Fail(delta.error());
      }
      if (code == "group_forbidden") {
        if (auto st = PurgeForbidden(delta.error()); !st) return st;
        continue;
      }
      if (code == "sync_cursor_expired") {
        if (auto st = writer_.ExpireCursor(cancel_); !st) return st;
        continue;
      }
      return base::Fail(delta.error());
    }
    const bool more = delta->has_more;
    const int64_t sync_id = delta->sync_id;
    auto follow_ups = writer_.ApplyDelta(cancel_, PageOf(std::move(*delta)), *state);
    if (!follow_ups) return base::Fail(follow_ups.error());
    cursor_.store(sync_id);
    if (!kept_all_ && !follow_ups->empty() && all_at_start) {
      // The groups the other participant kept until it signed out: one bootstrap shows them
      // together, where a refetch of each would show one after another.
      if (auto st = Bootstrap(); !st) return st;
      kept_all_ = true;
      continue;
    }
    for (const replica::FollowUp& f : *follow_ups) {
      if (auto st = Partial(f); !st) {
        if (CodeOf(st.error()) != "group_forbidden") return st;
        if (auto purged = PurgeForbidden(st.error()); !purged) return purged;
      }
    }
    if (more || !follow_ups->empty()) continue;
    if (all_at_start) kept_all_ = true;
    return RefreshAccess();
  }
}

base::Status Stream::Bootstrap() {
  // A failure before it stays shown until a pass succeeds: this bootstrap starts from nothing.
  Set("bootstrapping", LastError());
  BootWriter boot(
      writer_, cancel_,
      [this](const std::vector<std::string>& groups) {
        return FetchAccess(writer_.MemorySpaces(groups));
      },
      [this](std::string_view line) {
        e_.Log(base::Sprintf("sync %s %s: %s", r_.principal(), org_, line));
      });
  if (auto st = writer_.BeginBootstrap(cancel_); !st) return st;
  trim_after_pass_ = true;
  auto kept = r_.client().StreamBootstrap(cancel_, org_, {}, {}, boot, e_.o_.bootstrap_ceiling);
  // The batch still being kept ends either way, before its rows are taken in or dropped.
  if (auto st = boot.Finish(); kept && !st) kept = st;
  if (kept) kept = writer_.FinishBootstrap(cancel_);
  if (!kept) {
    // The next attempt writes into the pages these rows held instead of growing the file. A
    // stopping daemon leaves them to its next start.
    if (cancel_.Done()) return kept;
    if (IsOffline(kept.error())) {
      // Network failures of a pass go unlogged; one that cut a bootstrap lost all it brought.
      kept = base::Fail(CutError(kept.error(), boot.progress()));
      e_.Log(Who() + ": " + kept.error().message);
    }
    // Shown at once: dropping what it kept may take a while.
    ShowFailure(kept.error());
    if (auto st = writer_.AbandonBootstrap(cancel_); !st && !cancel_.Done()) {
      e_.Log(base::Sprintf("sync %s %s: dropping the rows of a failed bootstrap: %s",
                           r_.principal(), org_, st.error().message));
    }
    return kept;
  }
  AccessStored(*boot.access());
  cursor_.store(boot.sync_id());
  e_.Log(base::Sprintf("sync %s %s: bootstrap done", r_.principal(), org_));
  return {};
}

base::Status Stream::Partial(const replica::FollowUp& follow_up) {
  const Client& client = r_.client();
  const serverapi::BootCeiling& ceiling = e_.o_.refetch_ceiling;
  trim_after_pass_ = true;
  if (!follow_up.group.empty()) {
    auto snap = client.Bootstrap(cancel_, org_, {follow_up.group}, {}, ceiling);
    if (!snap) return base::Fail(snap.error());
    replica::Snapshot got = SnapshotOf(std::move(*snap));
    auto access =
        FetchAccess(writer_.MemorySpaces(replica::PageWriter::KeptGroups(got, follow_up.group)));
    if (!access) return base::Fail(access.error());
    if (auto st = writer_.ApplyGroup(cancel_, follow_up.group, got, *access); !st) return st;
    AccessStored(*access);
    return {};
  }
  auto state = e_.o_.store->State(cancel_, r_.principal(), org_);
  if (!state) return base::Fail(state.error());
  auto snap = client.Bootstrap(cancel_, org_, state->groups, {follow_up.model}, ceiling);
  if (!snap) return base::Fail(snap.error());
  return writer_.ApplyModel(cancel_, follow_up.model, SnapshotOf(std::move(*snap)), *state);
}

base::Status Stream::PurgeForbidden(const base::Error& err) {
  const ProblemError* problem = ProblemOf(err);
  const base::json::Value* doc = problem && problem->problem ? &*problem->problem : nullptr;
  return writer_.PurgeForbidden(cancel_, replica::PageWriter::ForbiddenGroups(doc));
}

base::Status Stream::RefreshAccess() {
  const bool asked = access_ask_.load() != access_got_;
  if (!asked && access_at_ && base::Clock::now() - *access_at_ < e_.o_.safety_interval) return {};
  auto state = e_.o_.store->State(cancel_, r_.principal(), org_);
  if (!state) return base::Fail(state.error());
  auto read = FetchAccess(writer_.MemorySpaces(state->groups));
  if (!read) {
    WantAccess();
    return base::Fail(read.error());
  }
  if (!Made(*read)) return {};
  if (auto st = writer_.StoreAccess(cancel_, *read, state->groups); !st) {
    WantAccess();
    return st;
  }
  AccessStored(*read);
  return {};
}

void Stream::AccessStored(const replica::AccessRead& read) {
  if (!Made(read)) return;
  access_got_ = read.ask;
  access_at_ = base::Clock::now();
}

base::Result<replica::AccessRead> Stream::FetchAccess(
    const std::set<std::string, std::less<>>& spaces) {
  replica::AccessRead read{.ask = access_ask_.load()};
  if (spaces.empty() && r_.principal() != "human") return read;
  std::map<std::string, std::string> rights;
  auto listed = r_.client().SpaceAccess(cancel_, org_, rights);
  if (listed) {
    for (const std::string& space : spaces) {
      if (!rights.contains(space)) read.revoked.insert(space);
    }
    read.rights = std::move(rights);
    return read;
  }
  const base::Error& err = listed.error();
  if (const std::string code = CodeOf(err); MembershipRefusal(code)) {
    r_.LeaveOrg(org_, code);
    return base::Fail(err);
  }
  if (cancel_.Done()) return base::Fail(err);
  if (spaces.empty()) return read;
  if (StatusOf(err) == 403) {
    read.revoked.insert(spaces.begin(), spaces.end());
    e_.Log(
        base::Sprintf("sync %s %s: memory rights refused: %s", r_.principal(), org_, err.message));
    return read;
  }
  return base::Fail(err);
}

}  // namespace kavro::syncer
