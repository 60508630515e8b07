#include "replica/internal/memindex.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <numeric>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/keyedhash.h"
#include "cache/write.h"
#include "replica/internal/rowjson.h"
#include "replica/internal/txcontext.h"

namespace kavro::replica::internal {
namespace {

// The most changed slugs of a key that are placed among the stored entries; beyond them the index
// is built afresh, which reads every note of the space once.
constexpr size_t kMostPlacedSlugs = 16;

// The members of a space's active notes that its memory index shows: slug, index title, name,
// index hook, description, section (texts, else NULL) and order (a number, else NULL). Only these
// are taken from each object, by the engine, so that a rebuild over a whole space does not decode
// every note's text again.
constexpr std::string_view kSQLIndexLines = R"sql(
SELECT
  CASE json_type(eff, '$.slug') WHEN 'text' THEN json_extract(eff, '$.slug') END,
  CASE json_type(eff, '$.index.title') WHEN 'text' THEN json_extract(eff, '$.index.title') END,
  CASE json_type(eff, '$.name') WHEN 'text' THEN json_extract(eff, '$.name') END,
  CASE json_type(eff, '$.index.hook') WHEN 'text' THEN json_extract(eff, '$.index.hook') END,
  CASE json_type(eff, '$.description') WHEN 'text' THEN json_extract(eff, '$.description') END,
  CASE json_type(eff, '$.index.section') WHEN 'text' THEN json_extract(eff, '$.index.section') END,
  CASE WHEN json_type(eff, '$.index.order') IN ('integer', 'real')
    THEN json_extract(eff, '$.index.order') END
FROM rows WHERE model = 'memory_note' AND space_id = ? AND eff IS NOT NULL AND
  status = 'active' AND json_valid(eff))sql";

// The lines of every slug, those of one slug in the order of their notes' ids: the first stands
// for the slug in the index.
constexpr std::string_view kSQLBySlug = " ORDER BY slug, id";
// Of the active notes of a space with a slug, the one that stands for it in the index.
constexpr std::string_view kSQLStandingNote = " AND slug = ? ORDER BY id LIMIT 1";

// The order of the line of a slug of a space, as kSQLIndexLines reads it.
constexpr std::string_view kSQLOrderOfSlug = R"sql(
SELECT CASE WHEN json_type(eff, '$.index.order') IN ('integer', 'real')
  THEN json_extract(eff, '$.index.order') END
FROM rows WHERE model = 'memory_note' AND space_id = ? AND slug = ? AND eff IS NOT NULL AND
  status = 'active' AND json_valid(eff)
ORDER BY id LIMIT 1)sql";

// The line of a note from the members it is made of (each empty when absent or not a text): the
// index title, else the name, else the slug; the index hook, else the description.
Line MakeLine(std::string slug, std::string index_title, std::string name, std::string index_hook,
              std::string description, std::string section, Order order) {
  Line l{.slug = std::move(slug),
         .title = std::move(index_title),
         .hook = std::move(index_hook),
         .section = std::move(section),
         .order = order};
  if (l.title.empty()) l.title = std::move(name);
  if (l.title.empty()) l.title = l.slug;
  if (l.hook.empty()) l.hook = std::move(description);
  return l;
}

Order OrderOf(const base::sqlite::Row& row, int col) {
  return row.IsNull(col) ? Order{} : Order{true, row.Double(col)};
}

// The line of a row of kSQLIndexLines.
Line LineOfRow(const base::sqlite::Row& row) {
  return MakeLine(row.Text(0), row.Text(1), row.Text(2), row.Text(3), row.Text(4), row.Text(5),
                  OrderOf(row, 6));
}

// The order of lines within one section (or among those without one): order, title, slug.
bool Before(const Order& a_order, const std::string& a_title, const std::string& a_slug,
            const Order& b_order, const std::string& b_title, const std::string& b_slug) {
  if (a_order < b_order || b_order < a_order) return a_order < b_order;
  if (a_title != b_title) return a_title < b_title;
  return a_slug < b_slug;
}

bool LineBefore(const Line& a, const Line& b) {
  return Before(a.order, a.title, a.slug, b.order, b.title, b.slug);
}

// Sections sorted by the smallest order of their lines, then by name.
std::vector<std::string> SectionsInOrder(const std::map<std::string, Order>& first) {
  std::vector<std::pair<std::string, Order>> sorted(first.begin(), first.end());
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.second < b.second; });
  std::vector<std::string> names;
  names.reserve(sorted.size());
  for (auto& [name, order] : sorted) names.push_back(std::move(name));
  return names;
}

base::Result<std::string> SpaceOfKey(TxContext& tx, std::string_view key) {
  std::string space;
  auto found = tx.QueryRow("SELECT space_id FROM space_keys WHERE key = ?", {key},
                           [&](const base::sqlite::Row& row) { space = row.Text(0); });
  if (!found) return base::Fail(std::move(found.error()));
  return space;
}

// Builds the index of a key afresh from every active note of its space (none: the key no longer
// names a space, and its index stays empty).
base::Status RebuildIndex(TxContext& tx, std::string_view key, std::string_view space) {
  if (auto st = cache::ClearIndex(tx.cancel(), tx.sql(), key); !st) return st;
  if (space.empty()) return {};
  std::vector<Line> lines;
  auto read = ReadLines(tx, space, std::nullopt, -1, lines);
  if (!read) return base::Fail(std::move(read.error()));
  return WriteLayout(tx, key, LayOut(std::move(lines)), 0, std::nullopt);
}

// One group of the stored index: the entries without a section, or those of one section. A
// group's entries stand together in the order of their lines; the entries without a section come
// first, then each section's in the order of the sections.
struct Group {
  int64_t start = 0;             // the stored position of its first entry
  int64_t size = 0;              // how many entries it has stored
  std::vector<int64_t> leaving;  // the stored positions of its entries that go, ascending
  std::vector<Line> arriving;    // the lines that come to it, in their order
  std::vector<int64_t> places;   // for each arriving line, how many staying entries precede it
  int64_t now_start = 0;         // the position of its first entry after the change

  int64_t Staying() const { return size - static_cast<int64_t>(leaving.size()); }
  int64_t Now() const { return Staying() + static_cast<int64_t>(arriving.size()); }
  // The stored position of the staying entry that has k staying entries before it.
  int64_t PositionOf(int64_t k) const {
    int64_t p = start + k;
    for (int64_t l : leaving) {
      if (l <= p) ++p;
    }
    return p;
  }
};

// A stored entry as the placement compares lines with it.
struct Compared {
  std::string slug, title;
  Order order;
};

// Places the lines of a few changed slugs among the stored entries of a key, which stay in their
// order: it reads the entries it compares lines with (a binary search within the lines' groups),
// the first entry of each section, and the bounds of each group. The stored entries after a
// changed place move with one statement. False, with nothing written, when the stored index
// does not hold together as one built afresh would (a section without entries, groups out of
// order, an entry missing where the groups put one, an entry without its note): it is then built
// afresh.
class LinePlacer {
 public:
  LinePlacer(TxContext& tx, std::string_view key, std::string space)
      : tx_(tx), key_(key), space_(std::move(space)) {}

  base::Result<bool> Place(const std::set<std::string>& slugs) {
    auto read = ReadGroups();
    if (!read || !*read) return read;
    for (const std::string& slug : slugs) {
      if (auto st = Leave(slug); !st) return base::Fail(std::move(st.error()));
      if (auto st = Arrive(slug); !st) return base::Fail(std::move(st.error()));
    }
    for (auto& [section, group] : groups_) {
      std::sort(group.leaving.begin(), group.leaving.end());
      std::sort(group.arriving.begin(), group.arriving.end(), LineBefore);
      if (auto st = FindPlaces(section, group); !st) return base::Fail(std::move(st.error()));
    }
    auto order = SectionsAfter();
    if (!order) return base::Fail(std::move(order.error()));
    if (untrusted_) return false;
    int64_t next = groups_[""].Now();
    for (const std::string& name : *order) {
      Group& group = groups_[name];
      group.now_start = next;
      next += group.Now();
    }
    if (auto st = Write(*order); !st) return base::Fail(std::move(st.error()));
    return true;
  }

 private:
  // The groups of the stored index with their bounds. False when the stored sections do not
  // follow each other as one built afresh would.
  base::Result<bool> ReadGroups() {
    auto sections = cache::ReadSections(tx_.cancel(), tx_.sql(), key_);
    if (!sections) return base::Fail(std::move(sections.error()));
    Group* previous = &groups_[""];
    int64_t earliest = 0;  // where the next section's entries may begin at the earliest
    for (size_t i = 0; i < sections->size(); ++i) {
      const auto& [name, position] = (*sections)[i];
      if (name.empty() || position != static_cast<int64_t>(i)) return false;
      auto first = cache::SectionEdge(tx_.cancel(), tx_.sql(), key_, name, cache::Edge::kFirst);
      if (!first) return base::Fail(std::move(first.error()));
      if (!*first || **first < earliest) return false;
      previous->size = **first - previous->start;
      previous = &groups_[name];
      previous->start = **first;
      stored_order_.push_back(name);
      earliest = **first + 1;
    }
    // The last group ends with the index.
    auto last =
        cache::SectionEdge(tx_.cancel(), tx_.sql(), key_,
                           stored_order_.empty() ? "" : stored_order_.back(), cache::Edge::kLast);
    if (!last) return base::Fail(std::move(last.error()));
    previous->size = *last ? **last + 1 - previous->start : 0;
    return previous->size > 0 || stored_order_.empty();
  }

  // The stored entry of a slug goes.
  base::Status Leave(const std::string& slug) {
    auto entry = cache::IndexEntryOf(tx_.cancel(), tx_.sql(), key_, slug);
    if (!entry) return base::Fail(std::move(entry.error()));
    if (!*entry) return {};
    auto group = groups_.find((*entry)->section);
    const int64_t at = (*entry)->position;
    if (group == groups_.end() || at < group->second.start ||
        at >= group->second.start + group->second.size) {
      untrusted_ = true;
      return {};
    }
    group->second.leaving.push_back(at);
    leaving_.emplace(slug, std::move(**entry));
    return {};
  }

  // The line of a slug's standing note comes, if it has one.
  base::Status Arrive(const std::string& slug) {
    static const std::string kSQL = std::string(kSQLIndexLines) + std::string(kSQLStandingNote);
    std::optional<Line> line;
    auto found = tx_.QueryRow(kSQL, {space_, slug},
                              [&](const base::sqlite::Row& row) { line = LineOfRow(row); });
    if (!found) return base::Fail(std::move(found.error()));
    if (line) groups_[line->section].arriving.push_back(std::move(*line));
    return {};
  }

  // The staying entry of a group that has k staying entries before it; none when the stored index
  // lacks it or its note.
  base::Result<const Compared*> StayingEntry(const std::string& section, const Group& group,
                                             int64_t k) {
    const int64_t at = group.PositionOf(k);
    if (auto it = compared_.find(at); it != compared_.end()) return &it->second;
    auto entry = cache::IndexEntryAt(tx_.cancel(), tx_.sql(), key_, section, at);
    if (!entry) return base::Fail(std::move(entry.error()));
    if (!*entry) return nullptr;
    std::optional<Order> order;
    auto found = tx_.QueryRow(kSQLOrderOfSlug, {space_, (*entry)->slug},
                              [&](const base::sqlite::Row& row) { order = OrderOf(row, 0); });
    if (!found) return base::Fail(std::move(found.error()));
    if (!order) return nullptr;
    return &compared_
                .emplace(at,
                         Compared{std::move((*entry)->slug), std::move((*entry)->title), *order})
                .first->second;
  }

  // How many staying entries of the group precede each arriving line: a binary search each.
  base::Status FindPlaces(const std::string& section, Group& group) {
    for (const Line& l : group.arriving) {
      int64_t lo = group.places.empty() ? 0 : group.places.back(), hi = group.Staying();
      while (lo < hi) {
        const int64_t mid = lo + (hi - lo) / 2;
        auto e = StayingEntry(section, group, mid);
        if (!e) return base::Fail(std::move(e.error()));
        if (!*e) {
          untrusted_ = true;
          return {};
        }
        if (Before((*e)->order, (*e)->title, (*e)->slug, l.order, l.title, l.slug)) {
          lo = mid + 1;
        } else {
          hi = mid;
        }
      }
      group.places.push_back(lo);
    }
    return {};
  }

  // The sections after the change in their order: each takes the smallest order of its lines (its
  // first line has it), sorted by that order, then by name. Sections left without lines go.
  base::Result<std::vector<std::string>> SectionsAfter() {
    std::map<std::string, Order> first;
    for (const auto& [section, group] : groups_) {
      if (section.empty() || group.Now() == 0) continue;
      std::optional<Order> head;
      if (group.Staying() > 0) {
        auto e = StayingEntry(section, group, 0);
        if (!e) return base::Fail(std::move(e.error()));
        if (!*e) {
          untrusted_ = true;
          return std::vector<std::string>{};
        }
        head = (*e)->order;
      }
      if (!group.arriving.empty() && (!head || group.arriving.front().order < *head)) {
        head = group.arriving.front().order;
      }
      first.emplace(section, *head);
    }
    return SectionsInOrder(first);
  }

  // The moves of a group's staying entries: runs between its leaving entries and the places of
  // its arriving lines, each moving by as much as the entries before it changed.
  void ShiftsOf(const std::string& section, const Group& group,
                std::vector<cache::IndexShift>& out) const {
    const int64_t end = group.start + group.size;
    int64_t p = group.start, k = 0;
    size_t left = 0, came = 0;
    while (p < end) {
      if (left < group.leaving.size() && group.leaving[left] == p) {
        ++left;
        ++p;
        continue;
      }
      while (came < group.places.size() && group.places[came] <= k) ++came;
      int64_t run_end = end;
      if (left < group.leaving.size()) run_end = std::min(run_end, group.leaving[left]);
      if (came < group.places.size()) run_end = std::min(run_end, p + group.places[came] - k);
      const int64_t by = group.now_start + k + static_cast<int64_t>(came) - p;
      if (by != 0) out.push_back({section, p, run_end - 1, by});
      k += run_end - p;
      p = run_end;
    }
  }

  base::Status Write(const std::vector<std::string>& order) {
    const base::Cancel& c = tx_.cancel();
    base::sqlite::Querier& q = tx_.sql();
    // An entry that comes back as it was, where it was, is left alone.
    std::vector<cache::IndexEntry> coming;
    for (const auto& [section, group] : groups_) {
      for (size_t i = 0; i < group.arriving.size(); ++i) {
        const Line& l = group.arriving[i];
        const int64_t at = group.now_start + group.places[i] + static_cast<int64_t>(i);
        auto was = leaving_.find(l.slug);
        if (was != leaving_.end() && was->second.title == l.title && was->second.hook == l.hook &&
            was->second.section == l.section && was->second.position == at) {
          leaving_.erase(was);
          continue;
        }
        coming.push_back({l.slug, l.title, l.hook, l.section, at});
      }
    }
    for (const auto& [slug, entry] : leaving_) {
      if (auto st = cache::DeleteIndexEntry(c, q, key_, slug); !st) return st;
    }
    std::vector<cache::IndexShift> shifts;
    for (const auto& [section, group] : groups_) ShiftsOf(section, group, shifts);
    if (auto st = cache::ShiftIndexEntries(c, q, key_, shifts); !st) return st;
    for (const cache::IndexEntry& e : coming) {
      if (auto st = cache::InsertIndexEntry(c, q, key_, e); !st) return st;
    }
    return WriteSections(order);
  }

  // Writes the sections whose positions changed, and removes those that went.
  base::Status WriteSections(const std::vector<std::string>& order) {
    const base::Cancel& c = tx_.cancel();
    base::sqlite::Querier& q = tx_.sql();
    std::map<std::string_view, int64_t> stored;
    for (size_t i = 0; i < stored_order_.size(); ++i) {
      stored[stored_order_[i]] = static_cast<int64_t>(i);
    }
    for (size_t i = 0; i < order.size(); ++i) {
      auto it = stored.find(order[i]);
      const auto at = static_cast<int64_t>(i);
      if (it != stored.end()) {
        const bool same = it->second == at;
        stored.erase(it);
        if (same) continue;
      }
      if (auto st = cache::PutSection(c, q, key_, order[i], at); !st) return st;
    }
    for (const auto& [name, position] : stored) {
      if (auto st = cache::DeleteSection(c, q, key_, name); !st) return st;
    }
    return {};
  }

  TxContext& tx_;
  std::string key_;
  std::string space_;
  std::map<std::string, Group> groups_;               // by section, "" for the lines without one
  std::vector<std::string> stored_order_;             // the stored sections in their order
  std::map<std::string, cache::IndexEntry> leaving_;  // stored entries that go, by slug
  std::map<int64_t, Compared> compared_;              // by stored position
  bool untrusted_ = false;
};

}  // namespace

const base::json::Value& IndexObject(const base::json::Value& eff) {
  static const base::json::Value kNone = base::json::Value::object();
  const base::json::Value* ix = Member(eff, "index");
  return ix && ix->is_object() ? *ix : kNone;
}

Line LineOf(const base::json::Value& eff) {
  const base::json::Value& ix = IndexObject(eff);
  const base::json::Value* order = Member(ix, "order");
  return MakeLine(MemberText(eff, "slug"), MemberText(ix, "title"), MemberText(eff, "name"),
                  MemberText(ix, "hook"), MemberText(eff, "description"), MemberText(ix, "section"),
                  order && order->is_number() ? Order{true, order->get<double>()} : Order{});
}

void LineChanged(IndexChanges& changes, std::string_view slug) {
  if (changes.whole) return;
  changes.slugs.emplace(slug);
  if (changes.slugs.size() > kMostPlacedSlugs) {
    // Too many to place one by one: the index is built afresh, and nothing more is recorded.
    changes = IndexChanges{.whole = true};
  }
}

base::Result<int64_t> ReadLines(TxContext& tx, std::string_view space,
                                const std::optional<std::string>& after, int64_t limit,
                                std::vector<Line>& lines) {
  // One line a slug: that of its note with the smallest id, which comes first.
  static const std::string kFirst =
      std::string(kSQLIndexLines) + std::string(kSQLBySlug) + " LIMIT ?";
  static const std::string kAfter =
      std::string(kSQLIndexLines) + " AND slug > ?" + std::string(kSQLBySlug) + " LIMIT ?";
  int64_t rows = 0;
  auto st =
      tx.Query(after ? kAfter : kFirst,
               after ? base::sqlite::Args{space, *after, limit} : base::sqlite::Args{space, limit},
               [&](const base::sqlite::Row& row) {
                 ++rows;
                 if (!lines.empty() && lines.back().slug == row.TextView(0)) return;
                 lines.push_back(LineOfRow(row));
               });
  if (!st) return base::Fail(std::move(st.error()));
  return rows;
}

IndexLayout LayOut(std::vector<Line> lines) {
  // Each section takes the smallest order of its lines.
  std::map<std::string, Order> first;
  for (const Line& l : lines) {
    if (l.section.empty()) continue;
    auto [it, added] = first.emplace(l.section, l.order);
    if (!added && l.order < it->second) it->second = l.order;
  }
  IndexLayout layout{.sections = SectionsInOrder(first)};
  // Section names come from the server: a keyed hash, so that no choice of names makes this slow.
  std::unordered_map<std::string_view, int64_t, base::KeyedHash> position;
  for (size_t i = 0; i < layout.sections.size(); ++i) {
    position[layout.sections[i]] = static_cast<int64_t>(i);
  }
  // Lines without a section go first, then each section's in its place; the lines are sorted
  // through their numbers, each section's place looked up once.
  std::vector<int64_t> place(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    place[i] = lines[i].section.empty() ? -1 : position[lines[i].section];
  }
  std::vector<size_t> sorted(lines.size());
  std::iota(sorted.begin(), sorted.end(), size_t{0});
  std::sort(sorted.begin(), sorted.end(), [&](size_t a, size_t b) {
    if (place[a] != place[b]) return place[a] < place[b];
    return LineBefore(lines[a], lines[b]);
  });
  layout.entries.reserve(lines.size());
  for (size_t i : sorted) {
    Line& l = lines[i];
    const auto at = static_cast<int64_t>(layout.entries.size());
    layout.entries.push_back(
        {std::move(l.slug), std::move(l.title), std::move(l.hook), std::move(l.section), at});
  }
  return layout;
}

base::Status WriteLayout(TxContext& tx, std::string_view key, const IndexLayout& layout,
                         size_t from, std::optional<size_t> count) {
  if (from == 0) {
    for (size_t i = 0; i < layout.sections.size(); ++i) {
      auto st = cache::InsertSection(tx.cancel(), tx.sql(), key, layout.sections[i],
                                     static_cast<int64_t>(i));
      if (!st) return st;
    }
  }
  const std::span<const cache::IndexEntry> entries(layout.entries);
  from = std::min(from, entries.size());
  return cache::InsertIndexEntries(
      tx.cancel(), tx.sql(), key,
      entries.subspan(from, std::min(count.value_or(entries.size()), entries.size() - from)));
}

base::Status UpdateIndex(TxContext& tx, std::string_view key, const IndexChanges& changes) {
  auto space = SpaceOfKey(tx, key);
  if (!space) return base::Fail(base::Wrap("update index", std::move(space.error())));
  if (!changes.whole && !space->empty()) {
    LinePlacer placer(tx, key, *space);
    auto placed = placer.Place(changes.slugs);
    if (!placed) return base::Fail(base::Wrap("update index", std::move(placed.error())));
    if (*placed) return {};
  }
  if (auto st = RebuildIndex(tx, key, *space); !st) {
    return base::Fail(base::Wrap("rebuild index", std::move(st.error())));
  }
  return {};
}

}  // namespace kavro::replica::internal
