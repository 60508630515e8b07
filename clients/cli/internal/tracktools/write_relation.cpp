/*
 * Adds or removes one typed relation between two issues and names the outcome for the answer.
 * SetRelation looks in the snapshot first and sends nothing when the relation is already as asked;
 * otherwise it passes a single insert or delete to TrackerWrite. Refusals and failed writes come
 * back as finished error results. RelationStatus then turns the change into a status word.
 */
#include <nlohmann/json.hpp>

#include "tracktools/internal/write_update.h"

namespace kavro::tracktools {

tl::expected<RelationChange, ToolResult> SetRelation(const base::Cancel& c, const Env& env,
                                                     const trackview::Snapshot& snap,
                                                     const trackview::Issue& a,
                                                     const trackview::Issue& b,
                                                     std::string_view type, std::string_view op,
                                                     std::string_view idempotency_key) {
  const auto refused = [](std::string_view hint) {
    return tl::unexpected(
        ErrorResult(MakeProblem("Invalid arguments", 422, "validation_failed", hint)));
  };
  if (a.ID() == b.ID()) return refused("An issue cannot relate to itself: pick another issue.");
  if (a.OrgID() != b.OrgID()) {
    return refused("Issues of different organizations cannot be related yet.");
  }
  TouchWork(c, env, "");
  const base::json::Value* existing = ExistingRelation(snap, a, b.ID(), type);
  replica::NewMutation m{.org_id = a.OrgID(),
                         .model = "issue_relation",
                         .idempotency_key = Key("relation_set", idempotency_key)};
  if (op == "add") {
    if (existing) return RelationChange{};
    m.op = "insert";
    m.data = base::json::Value{{"issue_id", a.ID()}, {"related_issue_id", b.ID()}, {"type", type}};
  } else if (op == "remove") {
    if (!existing) return RelationChange{};
    m.op = "delete";
    // A delete is addressed by the id of the relation row, not by the two issues, so it needs the
    // row found above.
    m.id = trackview::Str(*existing, "id");
  } else {
    return refused("op is add or remove.");
  }
  OrProblem<WriteOutcome> written = TrackerWrite(c, env, std::move(m));
  if (!written) return tl::unexpected(ErrorResult(written.error()));
  // The snapshot may not show a relation that the tracker already has. The insert then comes back
  // as "unchanged", and the answer must say so too.
  const bool unchanged = op == "add" && written->result && written->result->outcome == "unchanged";
  return RelationChange{.changed = !unchanged, .outcome = std::move(*written)};
}

std::string RelationStatus(const RelationChange& change) {
  if (!change.changed) return "unchanged";
  return change.outcome && change.outcome->queued ? "queued" : "applied";
}

}  // namespace kavro::tracktools
