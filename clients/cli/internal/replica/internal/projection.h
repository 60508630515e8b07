// The projection of memory rows into the notes cache, inside the replica's write transaction:
// every active note of a space with a key is a row of `notes` (and of its full-text index), the
// lines its notes change in their key's memory index are recorded for the end of the transaction
// (memindex.h), and each git remote and folder of this machine that bindings point at is a
// binding with its tied candidates.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/json.h"
#include "replica/identity.h"
#include "replica/internal/recompute.h"
#include "replica/internal/txcontext.h"

namespace kavro::replica::internal {

// Brings the notes cache in line with one recomputed row (eff: its new effective object; rec:
// the row as it was, `unseen` as it is now). Notes are queued for FlushNotes; indexes, bindings
// and space keys it touches are noted in the transaction's state for the end of the recompute.
base::Status Project(TxContext& tx, const Target& t, const std::optional<base::json::Value>& eff,
                     const RowRec& rec);
// Where a memory_note row's note lies in the notes cache (its projection record): its space's key
// and its slug; both empty when it has none there (the row is not active, or its space has no key).
struct NoteSlot {
  std::string key, slug;
};
base::Result<NoteSlot> NoteSlotOf(TxContext& tx, const std::optional<base::json::Value>& eff);
// Whether the notes cache hides the key (cache::HideSpace): that of a space a move-in under way
// brings. Reads the hidden keys once per transaction.
base::Result<bool> KeyHidden(TxContext& tx, std::string_view key);
// The slot of a note that a move-in under way stores unseen: its own under a hidden key, where
// nobody sees it until the move-in ends; none under a key that shows, where readers would find
// it: its move-in projects it as it ends (TxState::deferred).
base::Result<NoteSlot> UnseenSlot(TxContext& tx, NoteSlot slot);
// Project for a memory_note row that was written with `slot` as its projection record already:
// only the notes cache is brought in line.
base::Status ProjectWrittenNote(TxContext& tx, const Target& t,
                                const std::optional<base::json::Value>& eff, const RowRec& rec,
                                const NoteSlot& slot);
// Writes the notes that Project queued, in at most two statements: the full-text index then
// takes them as one batch. The cache ends as if they had been written one at a time.
base::Status FlushNotes(TxContext& tx);
// The space's key; empty when it has none. Reads space_keys once per transaction.
base::Result<std::string> KeyOf(TxContext& tx, std::string_view space_id);
// The (kind, key) of a binding row in the notes cache: ("remote", the normalised remote) or
// ("folder", the path) of a folder binding of this machine; empty when it does not apply here.
std::pair<std::string, std::string> BindingOf(const Identity& who, const base::json::Value& eff);
// Recomputes one binding (kind, key) and its candidates from every effective binding row.
base::Status RecomputeBinding(TxContext& tx, const std::pair<std::string, std::string>& binding);

}  // namespace kavro::replica::internal
