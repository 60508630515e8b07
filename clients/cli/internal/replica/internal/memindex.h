// The memory index of a space key in the notes cache: one line per active note of the space (its
// slug, title, hook, section and order), kept as the sections and entries of MEMORY.md in the
// order the index shows them. A transaction records which lines it changed under each key; at its
// end each key's index is brought up to date, from those lines when they are few, else from every
// note of the space.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "replica/tx.h"

namespace kavro::replica::internal {

class TxContext;

// An index placement: numbers sort before absent orders; two absent orders are equal.
struct Order {
  bool set = false;
  double n = 0;
  bool operator<(const Order& o) const {
    if (set != o.set) return set;
    return set && n < o.n;
  }
  bool operator==(const Order&) const = default;
};

// A note's line in its space's memory index.
struct Line {
  std::string slug, title, hook, section;
  Order order;
  bool operator==(const Line&) const = default;
};

// A note's `index` object; an empty object when it has none.
const base::json::Value& IndexObject(const base::json::Value& eff);
// The line of a note from its effective object, as the index reads it from the stored one.
Line LineOf(const base::json::Value& eff);

// What a transaction changed in the memory index of one key.
struct IndexChanges {
  bool whole = false;          // rebuilt from every note of the space
  std::set<std::string> gone;  // slugs whose entries go, unless a line below takes them again
  std::map<Target, std::optional<Line>> lines;  // by note: its line now, none when it left
};

// Records that a note left the key's index from `slug`.
void NoteLeftIndex(IndexChanges& changes, const Target& note, std::string_view slug);
// Records the note's line under the key, from its effective object; `was` is the slug it had
// there before, if any.
void NoteLineChanged(IndexChanges& changes, const Target& note, const base::json::Value& eff,
                     const std::optional<std::string>& was);

// Brings the memory index (sections and entries) of one space key up to date.
base::Status UpdateIndex(TxContext& tx, std::string_view key, const IndexChanges& changes);

}  // namespace kavro::replica::internal
