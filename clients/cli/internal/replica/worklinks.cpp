/*
 * Records work links, binds them to sessions and reads them back, all through the store's core.
 * Both reads share one SELECT and one row scanner, which turns NULL columns into empty strings.
 * Binding first reads the candidates, then claims them one at a time with a conditional update, so
 * its outcome rests on that condition and not on the earlier read.
 */
#include "replica/worklinks.h"

#include "replica/internal/core.h"
#include "replica/internal/entries.h"
#include "replica/internal/meta.h"

namespace kavro::replica {
namespace {

using base::sqlite::Row;

// An empty session arrives as NULL, so coalesce keeps the stored one. bound_at is not written
// here: a link that gets its session this way has no bound time.
constexpr std::string_view kSQLAddLink = R"sql(
INSERT INTO work_links (ws_id, org_id, project_id, issue_id, role, session, created_at, state)
VALUES (?, ?, ?, ?, ?, ?, ?, ?)
ON CONFLICT (ws_id) DO UPDATE SET session = coalesce(excluded.session, work_links.session))sql";

// ScanLink reads these columns by position, so both must change together.
constexpr std::string_view kSQLSelectLink = R"sql(
SELECT ws_id, org_id, project_id, coalesce(issue_id, ''), role, coalesce(session, ''),
  created_at, coalesce(bound_at, ''), coalesce(seen_sent_at, ''), coalesce(state, '')
FROM work_links)sql";

WorkLink ScanLink(const Row& row) {
  return {row.Text(0), row.Text(1), row.Text(2), row.Text(3), row.Text(4),
          row.Text(5), row.Text(6), row.Text(7), row.Text(8), row.Text(9)};
}

}  // namespace

base::Status WorkLinks::Add(const base::Cancel& c, const WorkLink& link) {
  return core_.Run(c, kSQLAddLink,
                   {link.ws_id, link.org_id, link.project_id, internal::NullIfEmpty(link.issue_id),
                    link.role, internal::NullIfEmpty(link.session), internal::Stamp(core_.Now()),
                    internal::NullIfEmpty(link.state)});
}

base::Result<std::optional<WorkLink>> WorkLinks::BindSession(const base::Cancel& c,
                                                             std::string_view session,
                                                             std::string_view issue_id) {
  if (issue_id.empty() || session.empty()) return std::optional<WorkLink>();
  // One clock reading serves both the window's lower bound and bound_at.
  const base::SysTime now = core_.Now();
  std::vector<WorkLink> unbound;
  // The rows are collected before any update runs. Stamps are compared as text, and >= keeps a
  // link made exactly kBindWindow ago.
  auto st = core_.writer().Query(
      c,
      std::string(kSQLSelectLink) +
          " WHERE issue_id = ? AND role = 'issue' AND session IS NULL AND created_at >= ? ORDER "
          "BY created_at",
      {issue_id, internal::Stamp(now - kBindWindow)},
      [&](const Row& row) { unbound.push_back(ScanLink(row)); });
  if (!st) return base::Fail(std::move(st.error()));
  // The update binds only a link that is still unbound: of two sessions that found the same link,
  // the second binds the next one, or none.
  for (WorkLink& link : unbound) {
    auto r = core_.Exec(
        c, "UPDATE work_links SET session = ?, bound_at = ? WHERE ws_id = ? AND session IS NULL",
        {session, internal::Stamp(now), link.ws_id});
    if (!r) return base::Fail(std::move(r.error()));
    // No changed row means the link got a session, or vanished, after the read.
    if (r->changes == 0) continue;
    // Only the session is filled in on the returned copy; its bound_at stays empty as read.
    link.session = std::string(session);
    return std::optional<WorkLink>(std::move(link));
  }
  return std::optional<WorkLink>();
}

base::Result<std::vector<WorkLink>> WorkLinks::SessionLinks(const base::Cancel& c,
                                                            std::string_view session) {
  std::vector<WorkLink> out;
  if (session.empty()) return out;
  auto st = core_.writer().Query(
      c, std::string(kSQLSelectLink) + " WHERE session = ? ORDER BY created_at", {session},
      [&](const Row& row) { out.push_back(ScanLink(row)); });
  if (!st) return base::Fail(std::move(st.error()));
  return out;
}

base::Status WorkLinks::Mark(const base::Cancel& c, std::string_view ws_id, std::string_view state,
                             bool seen) {
  // Without seen, the statement leaves seen_sent_at alone, so an earlier time survives.
  if (!seen) return core_.Run(c, "UPDATE work_links SET state = ? WHERE ws_id = ?", {state, ws_id});
  return core_.Run(c, "UPDATE work_links SET state = ?, seen_sent_at = ? WHERE ws_id = ?",
                   {state, internal::Stamp(core_.Now()), ws_id});
}

}  // namespace kavro::replica
