// The tracker side of the replica's recompute: how pending mutations of the tracker models are
// laid over server rows, the whole rows of local inserts, the reads of other rows' effective
// values, the sync groups of rows that exist only locally, the pairing of issue relations, and the
// rewriting of queued entries once the server resolved a row to another id.
//
// Everything here runs inside one write transaction and reads through it (TrackerRows), so a row
// recomputed earlier in the transaction is seen with its new value. Nothing here writes a row's
// effective value; the recompute stores what the overlay returns.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/json.h"
#include "base/sqlite.h"
#include "replica/identity.h"
#include "replica/mutation.h"
#include "replica/tx.h"

namespace kavro::replica::internal {

// Reads of other rows for the tracker overlay, through the caller's transaction. A failed read,
// or a stored value that is not JSON, is an error: taking it for an absent row would commit a
// wrong effective row.
class TrackerRows {
 public:
  TrackerRows(base::sqlite::Querier& q, base::Cancel c, Identity ident)
      : sql_(q), cancel_(std::move(c)), ident_(std::move(ident)) {}

  // The stored effective row; nothing for an empty id or a missing or deleted row. An empty org
  // looks in every organisation.
  base::Result<std::optional<base::json::Value>> EffRow(std::string_view org,
                                                        std::string_view model,
                                                        std::string_view id);
  // The stored effective rows of the organisation and model whose member equals the text, in
  // ascending id order. The member must be a plain name (lower-case letters, digits and
  // underscores); any other name gives an empty list.
  base::Result<std::vector<base::json::Value>> EffRows(std::string_view org, std::string_view model,
                                                       std::string_view member,
                                                       std::string_view value);
  // The same for a member equal to any of the texts.
  base::Result<std::vector<base::json::Value>> EffRows(std::string_view org, std::string_view model,
                                                       std::string_view member,
                                                       const std::set<std::string>& values);
  // The ids of the organisation's issues that hold a relation to one of `issues` and of those
  // whose parent is one of them (text members only), found through indexes.
  base::Result<std::set<std::string>> LinkedIssues(std::string_view org,
                                                   const std::set<std::string>& issues);
  // The sync group of an issue: its stream's group when it has server data, else "project:" and
  // the project of its effective row, else the stored group (empty when there is no row).
  base::Result<std::string> IssueGroup(std::string_view org, std::string_view issue);

  // The machine's identity as read once for the transaction.
  const Identity& ident() const { return ident_; }
  // The reduced actor reference of a participant: {"type", "id"}, the id the zero id when the
  // identity does not know it.
  base::json::Value Actor(std::string_view principal) const;

 private:
  base::sqlite::Querier& sql_;
  base::Cancel cancel_;
  Identity ident_;
};

// --- Workflow states and people ---

// The project's workflow states in state order.
base::Result<std::vector<base::json::Value>> StatesOf(TrackerRows& rows, std::string_view org,
                                                      std::string_view project);
// The first state of the category that is not archived; nothing when there is none.
const base::json::Value* FirstOfCategory(const std::vector<base::json::Value>& states,
                                         std::string_view category);
// The default state: the first non-archived default, else the first unstarted state, else the
// first state archived or not; nothing for an empty list.
const base::json::Value* DefaultState(const std::vector<base::json::Value>& states);
// Stamps the category times of an issue for a move into a state of `category` at `at`.
void SetTimes(base::json::Value& issue, std::string_view category, std::string_view at);
// The person reference of an account: the machine's own, else the person of a member of the
// project; nothing for an empty id or an account not found.
base::Result<std::optional<base::json::Value>> PersonOf(TrackerRows& rows, std::string_view org,
                                                        std::string_view project,
                                                        std::string_view account);

// --- The overlay ---

// The row after one pending mutation of a tracker row; nothing when the row does not exist for
// the user (a delete, or an insert of a model without a builder). Fails with a failed read.
base::Result<std::optional<base::json::Value>> OverlayTracker(TrackerRows& rows, const Target& t,
                                                              std::optional<base::json::Value> cur,
                                                              const Mutation& m);
// Lays an update patch over a tracker row. Members of models other than issue are applied in
// ascending key order, so an explicit member wins over the one derived from an earlier member.
base::Status ApplyTrackerPatch(TrackerRows& rows, const Target& t, base::json::Value& row,
                               const base::json::Value& patch, std::string_view at);
// Lays an update patch over an issue: the move first, then the members in ascending key order.
base::Status ApplyIssuePatch(TrackerRows& rows, std::string_view org, base::json::Value& issue,
                             const base::json::Value& patch, std::string_view at);
// Moves an issue to another project, taking a state of the same category and the labels of the
// same names there. False, with the row unchanged, when the project is not in the replica.
base::Result<bool> MoveIssue(TrackerRows& rows, std::string_view org, base::json::Value& issue,
                             std::string_view to);
// The key by which two favourites are the same: kind, "|", id.
std::string FavKey(const base::json::Value& favourite);

// --- Relation pairs ---

// The relation type seen from the other issue.
std::string InverseType(std::string_view type);
// The mirror row on the related issue of a relation's pending insert.
base::json::Value MirrorRelation(TrackerRows& rows, const Target& mirror, const Mutation& insert);
// The id of the relation row paired with the row whose server data is given; empty when unknown.
// Fails with a failed read.
base::Result<std::string> RelationInverse(const base::Cancel& c, base::sqlite::Querier& q,
                                          const Target& t,
                                          const std::optional<base::json::Value>& data);
// The pending mutations laid over a relation row: its own, a delete of its pair, and an insert
// whose inverse is this row, in queue order. Fails on a read error.
base::Result<std::vector<Mutation>> RelationMutations(const base::Cancel& c,
                                                      base::sqlite::Querier& q, const Target& t,
                                                      std::string_view inverse);
// The issues to announce after the recompute of `issues`: those holding a relation to one of
// them and their children, distinct and non-empty, in ascending id order.
base::Result<std::vector<std::string>> RelatedIssues(TrackerRows& rows, std::string_view org,
                                                     const std::set<std::string>& issues);

// --- Rows of local inserts ---

// The common fields of a locally created tracker row.
base::json::Value BaseRow(TrackerRows& rows, const Target& t, const Mutation& m);
// The whole row that a tracker insert creates, with every field's default; nothing for a model
// without a builder. Fails with a failed read.
base::Result<std::optional<base::json::Value>> SynthesizeTracker(TrackerRows& rows, const Target& t,
                                                                 const Mutation& m);

// --- Groups and rekeying ---

// The sync group of a tracker row that has no server data; empty for a model without a rule.
base::Result<std::string> TrackerGroup(TrackerRows& rows, const Target& t,
                                       const base::json::Value& eff);

// What rekeying asks of its transaction: an entry changed, a row to recompute.
struct RekeyHooks {
  std::function<void(const std::string& cmid)> touched;
  std::function<void(Target)> mark_dirty;
};
// Rewrites the unsent pending and stuck entries of the organisation that name the old id (as
// their row, or as a whole JSON text in their data) to the new one, and marks every affected row
// dirty. Returns the first read or write error.
base::Status RekeyResolved(const base::Cancel& c, base::sqlite::Querier& q, std::string_view org,
                           std::string_view model, std::string_view old_id, std::string_view new_id,
                           const RekeyHooks& hooks);

}  // namespace kavro::replica::internal
