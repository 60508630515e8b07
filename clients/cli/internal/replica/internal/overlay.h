// The memory overlay: the pending mutations of a memory row laid over it one by one, in queue
// order, and the whole rows of local inserts. Later pending mutations win over earlier ones and
// all of them over the server row, member by member; a pending delete hides the row, and only a
// later insert of the same id brings it back. Its helpers that need no transaction (how a patch
// changes a row, how two pending edits of one row merge into one, which the outbox folds with,
// and the content hash of a note) are plain functions. A row is a JSON object in which a missing
// member and a null member are alike.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "replica/identity.h"
#include "replica/internal/txcontext.h"
#include "replica/mutation.h"

namespace kavro::replica::internal {

// The pending mutations laid over a row, in queue order.
base::Result<std::vector<Mutation>> PendingMutations(TxContext& tx, const Target& t);
// The memory row after one pending mutation; nothing when the row does not exist for the user.
std::optional<base::json::Value> OverlayMemory(TxContext& tx, const Target& t,
                                               std::optional<base::json::Value> cur,
                                               const Mutation& m);
// The whole row that a memory model's insert creates; nothing for other models. Never fails.
std::optional<base::json::Value> SynthesizeMemory(TxContext& tx, const Target& t,
                                                  const Mutation& m);
// The actor reference of a participant from the identity: type, id and, when known, name.
base::json::Value ActorRef(const Identity& who, std::string_view principal);
// The members every locally made row starts with: id, org_id, version 1, the insert's time as
// created_at and updated_at, `by` (a reduced actor reference) as created_by and updated_by, and
// the insert's channel as via.
base::json::Value NewRow(const Target& t, const Mutation& insert, const base::json::Value& by);

// Every member of the patch laid over a memory row of `model`, in ascending order of the members'
// names: "index" and "index_limits" merge one level, "extra_header" merges as a JSON merge patch,
// "status" also clears or stamps what the status implies ("active" clears archived_at, and
// superseded_by_id of a note; a proposal's "accepted", "rejected" and "withdrawn" stamp
// decided_at = at and decided_by = RefOnly(actor)), "provenance" and "target_space_id" are not
// laid over, any other member is written as it is (null included). A patch that is not an object
// changes nothing.
void ApplyPatch(std::string_view model, base::json::Value& row, const base::json::Value& patch,
                std::string_view at, const base::json::Value& actor);

// The JSON merge patch of RFC 7386 on an object target: a null member removes, an object merges
// recursively, anything else replaces.
void MergeDelete(base::json::Value& target, const base::json::Value& patch);

// One update patch made of an earlier and a later pending update of a row: objects present in
// both merge recursively, any other later member (null included) replaces. A value that is not an
// object counts as an empty patch. Neither input changes.
base::json::Value MergePatches(const base::json::Value& earlier, const base::json::Value& later);

// Whether a member of an issue update sets one field of the issue to its value, as the members
// of a description edit do; the other members (label and description operations, a summary) add
// to what the issue holds.
bool IssueFieldKey(std::string_view key);

// What an earlier pending update of a row (`earlier`) still changes once a later update of the
// same row (`later`) has landed over it: the members the later one sets are taken out, member by
// member inside the objects a note's updates merge (MergePatches). A note update keeps its
// "provenance", which tells who wrote what it still changes; an issue update loses only the
// fields the later one sets (IssueFieldKey). The data of other models is returned as it is.
// Neither input changes.
base::json::Value Unshadowed(std::string_view model, const base::json::Value& earlier,
                             const base::json::Value& later);

// Whether update data changes nothing: no member beside "provenance".
bool ChangesNothing(const base::json::Value& data);

// The data of a pending insert with a later update of the same row folded in: "index" merges one
// level with null removing a member, "status" is dropped, "provenance" merges one level keeping
// nulls, "extra_header" merges as a JSON merge patch, any other member replaces (null removes).
// Neither input changes.
base::json::Value FoldIntoInsert(const base::json::Value& insert, const base::json::Value& patch);

// The reduced actor reference: a new object with only the "type" and "id" of a reference.
base::json::Value RefOnly(const base::json::Value& actor);

// The content hash of a note row: "sha256:" and the lower-case hex SHA-256 of the compact,
// key-sorted JSON of its name, description, type, body, pinned, the four index placement members,
// header_style ("root" when null) and extra_header (an empty object when not an object), written
// without HTML escaping.
std::string ContentHash(const base::json::Value& note);

}  // namespace kavro::replica::internal
