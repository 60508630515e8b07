/*
 * Adds a comment to an issue through the tracker write path and answers with the comment as the
 * replica then holds it. The body check stands apart: AddComment does not run it, so an empty body
 * must be refused beforehand. The status word is derived afterwards from the write's outcome.
 */
#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "replica/store.h"
#include "tracktools/internal/write_update.h"

namespace kavro::tracktools {

std::optional<Problem> BodyProblem(std::string_view body) {
  if (!base::TrimWhiteSpace(body).empty()) return std::nullopt;
  return MakeProblem("Invalid arguments", 422, "validation_failed", "The body is empty.");
}

tl::expected<AddedComment, ToolResult> AddComment(const base::Cancel& c, const Env& env,
                                                  const trackview::Issue& issue,
                                                  std::string_view body, std::string_view parent_id,
                                                  std::string_view idempotency_key) {
  // With no state given, a "waiting" work session stays "waiting" and a "stale" one turns
  // "working"; failures here don't stop the comment.
  TouchWork(c, env, "");
  base::json::Value data = {{"issue_id", issue.ID()}, {"body", body}};
  if (!parent_id.empty()) data["parent_id"] = parent_id;
  std::string key = Key("comment_add", idempotency_key);
  // Without a usable key, one is built from the clock, issue, body and parent.
  if (key.empty()) {
    key = ArgKey("comment_add", env.Now(), {issue.ID(), std::string(body), std::string(parent_id)});
  }
  OrProblem<WriteOutcome> written = TrackerWrite(c, env,
                                                 {.org_id = issue.OrgID(),
                                                  .model = "comment",
                                                  .op = "insert",
                                                  .data = std::move(data),
                                                  .idempotency_key = std::move(key)});
  if (!written) return tl::unexpected(ErrorResult(written.error()));
  base::Result<replica::RowView> row = env.store->Row(c, "comment", written->state.id);
  // The write has already been accepted here, so the message points to reading the issue, not
  // adding again.
  if (!row) {
    return tl::unexpected(
        ErrorResult(MakeProblem("Local error", 500, "internal_error", "Retry issue_get.")));
  }
  base::json::Value view = row->row;
  view["id"] = row->id;
  return AddedComment{.outcome = std::move(*written), .comment = CommentView(view)};
}

// Queued wins over any result; a missing result that isn't queued counts as "created".
std::string CommentStatus(const WriteOutcome& out) {
  if (out.queued) return "queued";
  if (out.result && out.result->outcome == "unchanged") return "unchanged";
  return "created";
}

}  // namespace kavro::tracktools
