// The recompute of a write transaction's dirty rows before it commits: each row's effective
// object is its server data with its pending mutations laid over it (overlay.h, tracker.h), from
// which its state, lookup columns and (for a row that exists only locally) its sync group follow;
// the row is then projected into the notes cache (projection.h), and the space keys, bindings and
// memory indexes it touched are brought up to date.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/sqlite.h"
#include "replica/internal/txcontext.h"

namespace kavro::replica::internal {

// A row of `rows` as it was before its recompute.
struct RowRec {
  bool exists = false;  // the row is in `rows`
  std::string grp;
  std::string principal;
  std::optional<base::json::Value> data;  // the server object; nothing when the column is NULL
  std::string proj_key;                   // projection record; empty when NULL
  std::string proj_slug;
  std::string state;
  // The stored effective object of a note that has a projection record, as text: what its line
  // in the memory index was made from.
  std::optional<std::string> projected_note;
  bool unseen = false;  // a move-in under way wrote it, unseen until that move-in ends
};

// The row as stored; `exists` false when there is none. Fails on a read or decoding error.
base::Result<RowRec> LoadRow(TxContext& tx, const Target& t);

// The four lookup columns of `rows` (space_id, slug, kind, status) taken from an effective row of
// `model`; each is a text or NULL.
struct LookupColumns {
  base::sqlite::Value space_id, slug, kind, status;
};
LookupColumns ExtractLookup(std::string_view model, const base::json::Value& eff);

// The server object of an arrived row decoded from its text, with its text of sorted members
// (as the server's own encoder writes them), the effective row's when nothing lies over it. It
// needs no transaction, so that the next rows are decoded while others move in.
struct DecodedRow {
  base::json::Value object;
  std::string sorted_text;
};
base::Result<DecodedRow> DecodeArrived(const Target& t, std::string_view text);

// A row of a bootstrap moving in from where it was kept while it arrived: its server object as
// the text stored and as decoded from it (which the move takes), with the group, participant and
// sync id it takes, and the number of the move-in that writes it unseen (0: it shows at once).
struct ArrivedRow {
  std::string_view group;
  std::string_view principal;
  std::string_view text;
  base::Result<DecodedRow>& decoded;
  int64_t sync_id = 0;
  int64_t arrival = 0;
};

// What a move-in stores as a row's `arrival` (kSQLShown): the move-in's number when the row is
// new or still unseen, so that it stays unseen until that move-in ends; its number negated for a
// row that shows already, which keeps showing. None (NULL) for a row that shows at once (arrival
// 0).
std::optional<int64_t> ArrivalMark(int64_t arrival, bool exists, bool unseen);

// Stores an arrived row with its data, effective object, state and lookup columns in one write,
// and projects it; returns true. A row written unseen is announced by nobody and noted in
// TxState::unseen. Returns false, storing nothing, for a row whose recompute must wait for the
// rest of the transaction: one already marked dirty, one with pending mutations, or a relation
// (its pair is found among the other rows). Fails with the decoding error of a row that it would
// store.
base::Result<bool> MoveInRow(TxContext& tx, const Target& t, const ArrivedRow& row);

// Recomputes the space keys now when spaces changed since they were last recomputed, so that
// notes projected after it are projected under their final keys.
base::Status RecomputeKeysIfSpacesChanged(TxContext& tx);

// Before the commit: every dirty row recomputed and projected, the issues related to recomputed
// issues named, then the space keys when spaces changed, the touched bindings and the memory
// index of every touched key; for the machine wipe, every row and notes-cache table emptied.
base::Status BeforeCommit(TxContext& tx);

}  // namespace kavro::replica::internal
