// The daemon's writer: queue, wake the send loop, wait for the outcome while online.
#include "base/cancel.h"
#include "daemon/internal/sync.h"
#include "replica/outbox.h"

namespace kavro::daemon::internal {

base::Result<replica::MutationState> DaemonWriter::Enqueue(const base::Cancel& c,
                                                           replica::NewMutation m) {
  const replica::Principal principal = m.principal;
  auto queued = store_.outbox().Enqueue(c, std::move(m));
  if (queued) engine_.Kick(principal, queued->org_id);
  return queued;
}

toolrun::Writer::Outcome DaemonWriter::Wait(const base::Cancel& c, std::string_view cmid) {
  // Only the agent's runner sends what the tools and the command line queue.
  if (!engine_.Active(replica::kAgent) || !engine_.Online()) return {};
  const base::Cancel wait = c.Child();
  const syncer::OfflineWatch offline = engine_.StopWhenOffline(wait);
  replica::WaitResult got = store_.outbox().Wait(wait, cmid);
  if (got.status || base::Is(got.status.error(), base::kCanceled) ||
      base::Is(got.status.error(), base::kDeadlineExceeded)) {
    return {std::move(got.state), true};
  }
  return {};
}

}  // namespace kavro::daemon::internal
