// The memory index of a space key in the notes cache: one line per slug of the space's active
// notes (its title, hook, section and order), kept as the sections and entries of MEMORY.md in the
// order the index shows them. Where notes share a slug, the line of the note with the smallest id
// stands for it. A transaction records which slugs' lines it changed under each key; at its end
// each key's index is brought up to date, by placing those lines among the stored entries when
// they are few, else from every note of the space.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "cache/write.h"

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

// What a transaction changed in the memory index of one key: the slugs whose lines changed, or the
// whole index.
struct IndexChanges {
  bool whole = false;
  std::set<std::string> slugs;
};

// Records that the line of a slug under the key changed: a note took it, left it or changed it.
void LineChanged(IndexChanges& changes, std::string_view slug);

// Brings the memory index (sections and entries) of one space key up to date.
base::Status UpdateIndex(TxContext& tx, std::string_view key, const IndexChanges& changes);

// A memory index built apart, a part at a time: its lines read from the notes a few thousand at a
// time, laid out, then written a few thousand entries at a time.

// Appends the lines of up to `limit` active notes of the space (every one for -1) whose slugs come
// after `after` (any slug for none) to `lines`, one a slug: that of its note with the smallest id.
// Returns how many notes it read: fewer than `limit` once none remain.
base::Result<int64_t> ReadLines(TxContext& tx, std::string_view space,
                                const std::optional<std::string>& after, int64_t limit,
                                std::vector<Line>& lines);
// The sections and the entries of an index, each in its position.
struct IndexLayout {
  std::vector<std::string> sections;
  std::vector<cache::IndexEntry> entries;
};
// Lays the lines of a space out as its index shows them.
IndexLayout LayOut(std::vector<Line> lines);
// Writes `count` entries of the layout (the rest for none) from the position `from` under the key,
// and the sections with the first.
base::Status WriteLayout(TxContext& tx, std::string_view key, const IndexLayout& layout,
                         size_t from, std::optional<size_t> count);

}  // namespace kavro::replica::internal
