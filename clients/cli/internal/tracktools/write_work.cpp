#include <nlohmann/json.hpp>

#include "replica/outbox.h"
#include "replica/store.h"
#include "replica/worklinks.h"
#include "tracktools/internal/write.h"

namespace kavro::tracktools {
namespace {

constexpr std::string_view kWorkSession = "work_session";

// The state to report: the one given, else "working" for a link that never worked, else the
// link's own ("waiting" stays "waiting").
std::string WantedState(const replica::WorkLink& link, std::string_view given) {
  if (!given.empty()) return std::string(given);
  if (link.state.empty() || link.state == "starting" || link.state == "stale") return "working";
  return link.state;
}

// Whether the link was reported less than kWorkReportEvery before now.
bool ReportedRecently(const replica::WorkLink& link, base::SysTime now) {
  base::Result<base::Time> seen = base::ParseRFC3339(link.seen_sent_at);
  return seen && now - seen->instant < kWorkReportEvery;
}

// Reports one link when its state changed or its last report is old enough.
void ReportLink(const base::Cancel& c, const Env& env, const replica::WorkLink& link,
                std::string_view given, base::SysTime now) {
  replica::Store& store = *env.store;
  base::Result<bool> unsent = store.outbox().InsertPending(c, kWorkSession, link.ws_id);
  if (!unsent || *unsent) return;  // the server does not know the work session yet
  // A work session the copy does not hold is gone, or another account's, signed in before: a
  // report would go under this sign-in for a row that is not its own. The next call looks again.
  base::Result<replica::RowView> row = store.Row(c, kWorkSession, link.ws_id);
  if (!row) return;
  if (trackview::Str(row->row, "state") == "finished") {
    (void)store.work_links().Mark(c, link.ws_id, "finished", false);
    return;
  }
  const std::string want = WantedState(link, given);
  if (want == link.state && ReportedRecently(link, now)) return;
  replica::NewMutation m{
      .principal = std::string(replica::kAgent),
      .org_id = link.org_id,
      .model = std::string(kWorkSession),
      .op = "update",
      .id = link.ws_id,
      .data = base::json::Value{{"state", want}, {"last_seen_at", base::FormatRFC3339(now)}},
      .via = "mcp",
  };
  if (!env.writer->Enqueue(c, std::move(m))) return;  // the next call tries again
  (void)store.work_links().Mark(c, link.ws_id, want, true);
}

}  // namespace

void TouchWork(const base::Cancel& c, const Env& env, std::string_view given) {
  if (env.session.empty() || !env.store || !env.writer) return;
  base::Result<std::vector<replica::WorkLink>> links =
      env.store->work_links().SessionLinks(c, env.session);
  if (!links) return;
  const base::SysTime now = env.store->Now();
  for (const replica::WorkLink& link : *links) {
    if (link.state == "finished") continue;
    ReportLink(c, env, link, given, now);
  }
}

void BindWork(const base::Cancel& c, const Env& env, std::string_view issue_id) {
  if (env.session.empty() || !env.store) return;
  (void)env.store->work_links().BindSession(c, env.session, issue_id);
  TouchWork(c, env, "");
}

}  // namespace kavro::tracktools
