#include "replica/internal/memindex.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <numeric>
#include <unordered_set>
#include <vector>

#include "cache/write.h"
#include "replica/internal/rowjson.h"
#include "replica/internal/txcontext.h"

namespace kavro::replica::internal {
namespace {

// The most changed lines of a key that are placed among the stored entries one by one; beyond
// them the index is built afresh, which reads every note of the space once.
constexpr size_t kMostPlacedLines = 16;

// The members of a space's active notes that its memory index shows: slug, index title, name,
// index hook, description, section (texts, else NULL) and order (a number, else NULL). Only
// these are taken from each object, by the engine, so that a rebuild over a whole space does
// not decode every note's text again.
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

// The order of the active note of a space with a slug, as kSQLIndexLines reads it.
constexpr std::string_view kSQLOrderOfSlug = R"sql(
SELECT CASE WHEN json_type(eff, '$.index.order') IN ('integer', 'real')
  THEN json_extract(eff, '$.index.order') END
FROM rows WHERE model = 'memory_note' AND space_id = ? AND slug = ? AND eff IS NOT NULL AND
  status = 'active' AND json_valid(eff))sql";

// How many active notes of a space have a slug.
constexpr std::string_view kSQLActiveWithSlug = R"sql(
SELECT count(*) FROM rows WHERE model = 'memory_note' AND space_id = ? AND slug = ? AND
  eff IS NOT NULL AND status = 'active' AND json_valid(eff))sql";

// Whether two notes of a space, of any status, share a slug; read from rows_space alone.
constexpr std::string_view kSQLSharedSlug = R"sql(
SELECT EXISTS (SELECT 1 FROM rows WHERE model = 'memory_note' AND space_id = ?
  GROUP BY slug HAVING count(*) > 1))sql";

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

// The order of lines within one section (or among those without one): order, title, slug.
bool Before(const Order& a_order, const std::string& a_title, const std::string& a_slug,
            const Order& b_order, const std::string& b_title, const std::string& b_slug) {
  if (a_order < b_order || b_order < a_order) return a_order < b_order;
  if (a_title != b_title) return a_title < b_title;
  return a_slug < b_slug;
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
  auto st = tx.Query(kSQLIndexLines, {space}, [&](const base::sqlite::Row& row) {
    lines.push_back(MakeLine(row.Text(0), row.Text(1), row.Text(2), row.Text(3), row.Text(4),
                             row.Text(5), OrderOf(row, 6)));
  });
  if (!st) return st;

  // Each section takes the smallest order of its lines.
  std::map<std::string_view, Order> first;
  for (const Line& l : lines) {
    if (l.section.empty()) continue;
    auto [it, added] = first.emplace(l.section, l.order);
    if (!added && l.order < it->second) it->second = l.order;
  }
  std::vector<std::pair<std::string_view, Order>> sections(first.begin(), first.end());
  std::stable_sort(sections.begin(), sections.end(),
                   [](const auto& a, const auto& b) { return a.second < b.second; });
  std::map<std::string_view, int64_t> position;
  for (size_t i = 0; i < sections.size(); ++i) {
    position[sections[i].first] = static_cast<int64_t>(i);
    st = cache::InsertSection(tx.cancel(), tx.sql(), key, sections[i].first,
                              static_cast<int64_t>(i));
    if (!st) return st;
  }

  // Lines without a section go first, then each section's in its place; the lines are sorted
  // through their numbers, each section's place looked up once.
  std::vector<int64_t> place(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    place[i] = lines[i].section.empty() ? -1 : position[lines[i].section];
  }
  std::vector<size_t> sorted(lines.size());
  std::iota(sorted.begin(), sorted.end(), size_t{0});
  std::stable_sort(sorted.begin(), sorted.end(), [&](size_t a, size_t b) {
    if (place[a] != place[b]) return place[a] < place[b];
    const Line &x = lines[a], &y = lines[b];
    return Before(x.order, x.title, x.slug, y.order, y.title, y.slug);
  });
  // Two active notes of one space can share a slug for a while (a local insert racing one made
  // elsewhere); the index keeps the first, so the rebuild never fails on the entries' key. The
  // slugs seen are those of the entries, which stay in place: the vector never grows beyond its
  // reserve.
  std::vector<cache::IndexEntry> entries;
  entries.reserve(lines.size());
  std::unordered_set<std::string_view> seen;
  seen.reserve(lines.size());
  for (size_t i : sorted) {
    Line& l = lines[i];
    if (seen.contains(l.slug)) continue;
    const auto at = static_cast<int64_t>(entries.size());
    entries.push_back(
        {std::move(l.slug), std::move(l.title), std::move(l.hook), std::move(l.section), at});
    seen.insert(entries.back().slug);
  }
  return cache::InsertIndexEntries(tx.cancel(), tx.sql(), key, entries);
}

// Places a few changed lines among the stored entries of a key, which stay in their order: only
// the orders of the entries they are compared with, and of the first entry of each section, are
// read. False, with nothing written, when the stored index cannot be trusted to hold every other
// line: when two notes of the space share a slug (the index then drops all but one, and its
// sections may come from dropped lines), when a changed slug is held by a note that did not
// change, or when an entry read has no active note.
class LinePlacer {
 public:
  LinePlacer(TxContext& tx, std::string_view key, std::string space)
      : tx_(tx), key_(key), space_(std::move(space)) {}

  base::Result<bool> Place(const IndexChanges& changes) {
    std::vector<Line> arrived;
    std::set<std::string> slugs = changes.gone;
    for (const auto& [note, line] : changes.lines) {
      if (!line) continue;
      arrived.push_back(*line);
      slugs.insert(line->slug);
    }
    auto own = SlugsAreTheirOwn(slugs, arrived);
    if (!own) return base::Fail(std::move(own.error()));
    if (!*own) return false;

    auto stored = cache::ReadIndex(tx_.cancel(), tx_.sql(), key_);
    if (!stored) return base::Fail(std::move(stored.error()));
    // The lines that stay, by section, in the stored order.
    std::map<std::string, std::vector<const cache::IndexEntry*>> kept;
    for (const cache::IndexEntry& e : stored->entries) {
      if (!slugs.contains(e.slug)) kept[e.section].push_back(&e);
    }
    std::map<std::string, std::vector<const Line*>> coming;
    for (const Line& l : arrived) coming[l.section].push_back(&l);
    for (auto& [section, lines] : coming) {
      std::sort(lines.begin(), lines.end(), [](const Line* a, const Line* b) {
        return Before(a->order, a->title, a->slug, b->order, b->title, b->slug);
      });
    }

    auto sections = SectionOrder(kept, coming);
    if (!sections) return base::Fail(std::move(sections.error()));
    cache::StoredIndex now;
    now.entries.reserve(stored->entries.size() + arrived.size());
    for (size_t i = 0; i < sections->size(); ++i) {
      now.sections[(*sections)[i]] = static_cast<int64_t>(i);
    }
    // Lines without a section first, then each section's in its order.
    std::vector<std::string> groups{""};
    groups.insert(groups.end(), sections->begin(), sections->end());
    for (const std::string& section : groups) {
      auto st = Merge(kept[section], coming[section], now.entries);
      if (!st) return base::Fail(std::move(st.error()));
    }
    if (untrusted_) return false;
    auto st = cache::RewriteIndex(tx_.cancel(), tx_.sql(), key_, *stored, now);
    if (!st) return base::Fail(std::move(st.error()));
    return true;
  }

 private:
  // Whether no two notes of the space share a slug, and each changed slug is held by the lines
  // that arrive with it alone.
  base::Result<bool> SlugsAreTheirOwn(const std::set<std::string>& slugs,
                                      const std::vector<Line>& arrived) {
    auto shared = Scalar(kSQLSharedSlug, {space_});
    if (!shared) return base::Fail(std::move(shared.error()));
    if (*shared != 0) return false;
    for (const std::string& slug : slugs) {
      auto active = Scalar(kSQLActiveWithSlug, {space_, slug});
      if (!active) return base::Fail(std::move(active.error()));
      const auto arriving = std::count_if(arrived.begin(), arrived.end(),
                                          [&](const Line& l) { return l.slug == slug; });
      if (*active != arriving) return false;
    }
    return true;
  }

  base::Result<int64_t> Scalar(std::string_view sql, const base::sqlite::Args& args) {
    int64_t n = 0;
    auto found = tx_.QueryRow(sql, args, [&](const base::sqlite::Row& row) { n = row.Int(0); });
    if (!found) return base::Fail(std::move(found.error()));
    return n;
  }

  // The order of a stored entry's note, read once. An entry without its note leaves the stored
  // index untrusted.
  base::Result<Order> OrderOfEntry(const cache::IndexEntry& e) {
    if (auto it = orders_.find(e.slug); it != orders_.end()) return it->second;
    Order order;
    auto found = tx_.QueryRow(kSQLOrderOfSlug, {space_, e.slug},
                              [&](const base::sqlite::Row& row) { order = OrderOf(row, 0); });
    if (!found) return base::Fail(std::move(found.error()));
    if (!*found) untrusted_ = true;
    orders_.emplace(e.slug, order);
    return order;
  }

  // The sections of the index after the change: each takes the smallest order of its lines (the
  // first line of a section has it), sorted by that order, then by name.
  base::Result<std::vector<std::string>> SectionOrder(
      const std::map<std::string, std::vector<const cache::IndexEntry*>>& kept,
      const std::map<std::string, std::vector<const Line*>>& coming) {
    std::map<std::string, Order> first;
    for (const auto& [section, entries] : kept) {
      if (section.empty() || entries.empty()) continue;
      auto order = OrderOfEntry(*entries.front());
      if (!order) return base::Fail(std::move(order.error()));
      first[section] = *order;
    }
    for (const auto& [section, lines] : coming) {
      if (section.empty() || lines.empty()) continue;
      auto [it, added] = first.emplace(section, lines.front()->order);
      if (!added && lines.front()->order < it->second) it->second = lines.front()->order;
    }
    std::vector<std::pair<std::string, Order>> sorted(first.begin(), first.end());
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.second < b.second; });
    std::vector<std::string> names;
    for (auto& [name, order] : sorted) names.push_back(std::move(name));
    return names;
  }

  // Appends one section's lines: the kept ones in their order, each coming one at the place a
  // binary search over the kept ones finds for it.
  base::Status Merge(const std::vector<const cache::IndexEntry*>& kept,
                     const std::vector<const Line*>& coming, std::vector<cache::IndexEntry>& out) {
    size_t next = 0;  // the first kept line not yet written
    for (const Line* l : coming) {
      size_t lo = next, hi = kept.size();
      while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        auto order = OrderOfEntry(*kept[mid]);
        if (!order) return base::Fail(std::move(order.error()));
        if (Before(*order, kept[mid]->title, kept[mid]->slug, l->order, l->title, l->slug)) {
          lo = mid + 1;
        } else {
          hi = mid;
        }
      }
      for (; next < lo; ++next) Append(*kept[next], out);
      Append({l->slug, l->title, l->hook, l->section, 0}, out);
    }
    for (; next < kept.size(); ++next) Append(*kept[next], out);
    return {};
  }

  static void Append(cache::IndexEntry e, std::vector<cache::IndexEntry>& out) {
    e.position = static_cast<int64_t>(out.size());
    out.push_back(std::move(e));
  }

  TxContext& tx_;
  std::string key_;
  std::string space_;
  std::map<std::string, Order> orders_;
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

void NoteLeftIndex(IndexChanges& changes, const Target& note, std::string_view slug) {
  if (changes.whole) return;
  changes.gone.emplace(slug);
  changes.lines[note] = std::nullopt;
}

void NoteLineChanged(IndexChanges& changes, const Target& note, const base::json::Value& eff,
                     const std::optional<std::string>& was) {
  if (changes.whole) return;
  if (changes.lines.size() >= kMostPlacedLines) {
    // Too many to place one by one: the index is built afresh, and nothing more is recorded.
    changes = IndexChanges{.whole = true};
    return;
  }
  if (was) changes.gone.insert(*was);
  changes.lines[note] = LineOf(eff);
}

base::Status UpdateIndex(TxContext& tx, std::string_view key, const IndexChanges& changes) {
  auto space = SpaceOfKey(tx, key);
  if (!space) return base::Fail(base::Wrap("update index", std::move(space.error())));
  if (!changes.whole && !space->empty()) {
    LinePlacer placer(tx, key, *space);
    auto placed = placer.Place(changes);
    if (!placed) return base::Fail(base::Wrap("update index", std::move(placed.error())));
    if (*placed) return {};
  }
  if (auto st = RebuildIndex(tx, key, *space); !st) {
    return base::Fail(base::Wrap("rebuild index", std::move(st.error())));
  }
  return {};
}

}  // namespace kavro::replica::internal
