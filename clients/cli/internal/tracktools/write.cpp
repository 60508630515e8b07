#include "tracktools/internal/write.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "base/cancel.h"
#include "replica/bus.h"
#include "replica/store.h"
#include "tracktools/internal/read.h"

namespace kavro::tracktools {
namespace {

using Value = base::json::Value;

// The replica's events of this process, for as long as a wait lasts: the commit of the sync page
// that brings back a row the tool wrote raises one. Another process's commits raise none here.
class Commits {
 public:
  explicit Commits(replica::Store* store)
      : bus_(store ? &store->bus() : nullptr), ch_(bus_ ? bus_->Subscribe(0).ch : nullptr) {}
  ~Commits() {
    if (bus_) bus_->Unsubscribe(ch_);
  }
  Commits(const Commits&) = delete;
  Commits& operator=(const Commits&) = delete;

  // Waits until the next event, `until` or the end of c, and drops the events that came, so that
  // a burst of commits wakes the wait once.
  void Wait(const base::Cancel& c, base::Clock::time_point until) {
    if (!ch_) {
      c.SleepFor(until - base::Clock::now());
      return;
    }
    if (!ch_->Recv(c, until)) return;
    while (ch_->TryRecv()) {
    }
  }

 private:
  replica::Bus* bus_;
  replica::Subscriber ch_;
};

}  // namespace

OrProblem<WriteOutcome> TrackerWrite(const base::Cancel& c, const Env& env,
                                     replica::NewMutation m) {
  OrProblem<WriteOutcome> out = Submit(c, env, std::move(m));
  if (out && out->refusal) return tl::unexpected(*out->refusal);
  return out;
}

std::string WrittenID(const WriteOutcome& out) {
  if (out.result && out.result->resolved && !out.result->resolved->id.empty()) {
    return out.result->resolved->id;
  }
  return out.state.id;
}

bool WaitUntil(const base::Cancel& c, const Env& env, const std::function<bool()>& cond,
               std::chrono::milliseconds step) {
  // The call's clock may stand still in tests; the wait measures real time.
  const auto deadline = base::Clock::now() + WriteWait(env);
  // Subscribed before the first test, so that no commit between a test and the wait is missed.
  Commits commits(env.store);
  for (;;) {
    if (cond()) return true;
    const auto now = base::Clock::now();
    if (now >= deadline) return false;
    commits.Wait(c, now + step);
    if (c.Done()) return false;
  }
}

bool WaitRow(const base::Cancel& c, const Env& env, std::string_view model, std::string_view id,
             const std::function<bool(const Value&)>& pred) {
  return WaitUntil(c, env, [&] {
    base::Result<replica::RowView> row = env.store->Row(c, model, id);
    if (!row || row->local.state != "synced") return false;
    return !pred || pred(row->row);
  });
}

Value WarningsOf(const WriteOutcome& out) {
  Value list = Value::array();
  if (!out.result || !out.result->warnings || out.result->warnings->empty()) return list;
  base::Result<Value> warnings = base::json::Parse(*out.result->warnings);
  if (!warnings || !warnings->is_array()) return list;
  for (Value& w : *warnings) list.push_back(std::move(w));
  return list;
}

int64_t Summaries(const trackview::Snapshot& snap, const trackview::Issue& issue) {
  int64_t n = 0;
  for (const Value* comment : snap.Of("comment", issue.ID())) {
    const Value* kind = trackview::Field(*comment, "kind");
    if (kind && kind->is_string() && *kind == "summary") ++n;
  }
  return n;
}

std::optional<Problem> AccessDenied(const trackview::Snapshot& snap,
                                    const trackview::Project& project) {
  if (snap.AccessOf(project).role != "viewer") return std::nullopt;
  return MakeProblem("Read only", 403, "project_access_denied",
                     "Tell the person; the project's lead can give write access.");
}

OrProblem<OpenedWrite> OpenWrite(const base::Cancel& c, const Env& env, WriteOpening opening) {
  if (opening.decoded) return tl::unexpected(std::move(*opening.decoded));
  if (auto missing = NeedScope(c, env, {"issues:write"}))
    return tl::unexpected(std::move(*missing));
  if (opening.check) {
    if (std::optional<Problem> bad = opening.check()) return tl::unexpected(std::move(*bad));
  }
  OrProblem<trackview::Snapshot> snap = LoadSnapshot(c, env);
  if (!snap) return tl::unexpected(std::move(snap.error()));
  OpenedWrite opened{.snap = std::move(*snap)};
  if (opening.names == WriteNames::kProject) {
    OrProblem<const trackview::Project*> project = ResolveProject(c, env, opened.snap, opening.ref);
    if (!project) return tl::unexpected(std::move(project.error()));
    opened.project = *project;
  } else if (opening.names == WriteNames::kIssue) {
    OrProblem<const trackview::Issue*> issue = ResolveIssue(opened.snap, opening.ref);
    if (!issue) return tl::unexpected(std::move(issue.error()));
    opened.issue = *issue;
    opened.project = opened.issue->project;
  }
  if (opening.read_only_refused && opened.project) {
    if (auto denied = AccessDenied(opened.snap, *opened.project)) {
      return tl::unexpected(std::move(*denied));
    }
  }
  return opened;
}

}  // namespace kavro::tracktools
