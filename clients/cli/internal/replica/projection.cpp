// The projection of memory rows into the notes cache, inside the replica's write transaction:
// every active note of a space with a key is a row of `notes` (and of its full-text index through
// the table's triggers), and each key's memory index is rebuilt from its notes' placements.
#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "base/unicode.h"
#include "base/utf8.h"
#include "cache/write.h"
#include "replica/recompute.h"
#include "replica/store.h"
#include "replica/store_internal.h"
#include "replica/tx.h"

namespace kavro::replica {
namespace {

using base::json::Value;

// The match is exact and case-sensitive, so "High" or an empty value yields the fallback.
std::string OneOf(const std::string& v, std::initializer_list<std::string_view> allowed,
                  std::string_view fallback) {
  for (std::string_view a : allowed) {
    if (v == a) return v;
  }
  return std::string(fallback);
}

// Never yields null: an absent or non-object index gives one shared empty object, so callers can
// look up fields and get their fallbacks. Otherwise the reference points into `eff`, which must
// outlive it.
const Value& IndexOf(const Value& eff) {
  static const Value kNone = Value::object();
  const Value* ix = member(eff, "index");
  return ix && ix->is_object() ? *ix : kNone;
}

// An index placement: numbers sort before absent orders; two absent orders are equal.
struct Order {
  bool set = false;
  double n = 0;
  bool operator<(const Order& o) const {
    if (set != o.set) return set;
    return set && n < o.n;
  }
};

struct Line {
  std::string slug, title, hook, section;
  Order order;
};

}  // namespace

// Compares the placement wanted by `eff` with the one recorded in `rec` (proj_key, proj_slug),
// changes the cache to match, then records the new placement for the next call. Models not handled
// here pass through untouched.
base::Status Tx::project(const Target& t, const std::optional<Value>& eff, const RowRec& rec) {
  if (t.model == "memory_note") {
    std::string key, slug;
    // An absent or inactive note leaves `key` empty, which below means it belongs nowhere in the
    // cache. A space for which keyOf gives an empty key ends the same way.
    if (eff && str(*eff, "status") == "active") {
      auto k = keyOf(str(*eff, "space_id"));
      if (!k) return base::Fail(std::move(k.error()));
      key = std::move(*k);
      slug = str(*eff, "slug");
    }
    // The old row is found by its old key and slug, so it must go before the new placement is
    // recorded. A note renamed from "a" to "b" would otherwise leave "a" behind; a deactivated one
    // differs through its empty key.
    if (!rec.proj_key.empty() && (rec.proj_key != key || rec.proj_slug != slug)) {
      if (auto st = unprojectNote(rec.proj_key, rec.proj_slug); !st) return st;
    }
    if (key.empty()) {
      // A note with no recorded placement has nothing to clear, so no write is made.
      if (rec.exists && !rec.proj_key.empty()) return setProj(t, "", "");
      return {};
    }
    if (auto st = projectNote(key, *eff); !st) return st;
    return setProj(t, key, slug);
  }
  if (t.model == "memory_space") {
    spaces_changed_ = true;
    return {};
  }
  if (t.model == "memory_binding") {
    // Both the former pair and the new one are collected, since a binding that moves affects both;
    // the set merges them when they are equal.
    if (!rec.proj_key.empty()) binding_keys_.insert({rec.proj_key, rec.proj_slug});
    auto pair = bindingProjection(eff);
    if (!pair.first.empty()) binding_keys_.insert(pair);
    if (eff || rec.data) return setProj(t, pair.first, pair.second);
  }
  return {};
}

base::Status Tx::projectNote(std::string_view key, const Value& eff) {
  const Value& ix = IndexOf(eff);
  const std::string slug = str(eff, "slug");
  // Title and hook fall back separately. With no index title, name "Deploy" and hook "how to
  // ship", the index text is "Deploy how to ship"; trimming drops the joining space when either
  // side is empty.
  std::string title = str(ix, "title");
  if (title.empty()) title = str(eff, "name");
  std::string hook = str(ix, "hook");
  if (hook.empty()) hook = str(eff, "description");
  const Value* pinned = member(eff, "pinned");
  const Value* by = member(eff, "updated_by");
  std::string author = by && by->is_object() ? str(*by, "type") : std::string();
  std::string hash = str(eff, "content_hash");
  // Seven is the length of "sha256:", so "sha256:ab12" is stored as "ab12"; a hash without the
  // prefix is kept whole.
  if (hash.rfind("sha256:", 0) == 0) hash.erase(0, 7);
  const cache::NoteRecord note{
      .space = std::string(key),
      .slug = slug,
      .file_name = slug + ".md",
      .name = str(eff, "name"),
      .description = str(eff, "description"),
      .index_text = std::string(base::TrimWhiteSpace(title + " " + hook)),
      .type = str(eff, "type"),
      .pinned = pinned && pinned->is_boolean() && pinned->get<bool>(),
      .trust = OneOf(str(eff, "trust"), {"high", "medium", "low"}, "low"),
      .author_type = OneOf(author, {"agent", "human", "system", "integration"}, "agent"),
      .channel = str(eff, "via"),
      .updated = str(eff, "updated_at"),
      .has_header = true,
      .body = str(eff, "body"),
      .content_hash = hash,
      .imported_at = ts(s_.now())};
  if (auto st = cache::PutNote(c_, tx_, note); !st) {
    return base::Fail(base::Wrap("project note", st.error()));
  }
  dirty_keys_.insert(std::string(key));
  return {};
}

base::Status Tx::unprojectNote(std::string_view key, std::string_view slug) {
  if (auto st = cache::DeleteNote(c_, tx_, key, slug); !st) {
    return base::Fail(base::Wrap("unproject note", st.error()));
  }
  // Marks the key the note leaves; projectNote marks the one it enters, so a move between spaces
  // dirties both.
  dirty_keys_.insert(std::string(key));
  return {};
}

// Empty strings are stored as NULL, meaning not projected.
base::Status Tx::setProj(const Target& t, std::string_view key, std::string_view slug) {
  auto null_if_empty = [](std::string_view s) {
    return s.empty() ? base::sqlite::Value() : base::sqlite::Value(s);
  };
  auto r =
      exec("UPDATE rows SET proj_key = ?, proj_slug = ? WHERE org_id = ? AND model = ? AND id = ?",
           {null_if_empty(key), null_if_empty(slug), t.org, t.model, t.id});
  if (!r) return base::Fail(std::move(r.error()));
  return {};
}

// Reads the notes from `rows`, not from the cache, so the row changes of this transaction must be
// written before it runs.
base::Status Tx::rebuildIndex(std::string_view key) {
  if (auto st = cache::ClearIndex(c_, tx_, key); !st) {
    return base::Fail(base::Wrap("rebuild index", st.error()));
  }
  std::string space;
  auto found = tx_.QueryRow(c_, "SELECT space_id FROM space_keys WHERE key = ?", {key},
                            [&](const base::sqlite::Row& row) { space = row.Text(0); });
  if (!found) return base::Fail(base::Wrap("rebuild index", found.error()));
  // The index is already cleared here, so a key that no longer names a space ends up with an empty
  // one.
  if (!*found) return {};

  std::vector<Line> lines;
  auto st = query(
      "SELECT eff FROM rows WHERE model = 'memory_note' AND space_id = ? AND eff IS NOT NULL AND "
      "status = 'active'",
      {space}, [&](const base::sqlite::Row& row) {
        auto eff = base::json::Parse(row.TextView(0));
        // A row that does not parse is left out of the index; the rebuild goes on.
        if (!eff) return;
        const Value& ix = IndexOf(*eff);
        Line l;
        l.slug = str(*eff, "slug");
        l.title = str(ix, "title");
        if (l.title.empty()) l.title = str(*eff, "name");
        if (l.title.empty()) l.title = l.slug;
        l.hook = str(ix, "hook");
        if (l.hook.empty()) l.hook = str(*eff, "description");
        l.section = str(ix, "section");
        if (const Value* o = member(ix, "order"); o && o->is_number()) {
          l.order = {true, o->get<double>()};
        }
        lines.push_back(std::move(l));
      });
  if (!st) return base::Fail(base::Wrap("rebuild index", st.error()));

  // Each section takes the smallest order of its lines.
  std::map<std::string, Order> first;
  // Orders 5, absent and 2 in one section give it 2; a section with no ordered line sorts after
  // those that have one.
  for (const Line& l : lines) {
    if (l.section.empty()) continue;
    auto [it, added] = first.emplace(l.section, l.order);
    if (!added && l.order < it->second) it->second = l.order;
  }
  std::vector<std::pair<std::string, Order>> sections(first.begin(), first.end());
  // The map yielded the sections by name, and the stable sort keeps that order among equal ones.
  std::stable_sort(sections.begin(), sections.end(),
                   [](const auto& a, const auto& b) { return a.second < b.second; });
  std::map<std::string, int64_t> position;
  for (size_t i = 0; i < sections.size(); ++i) {
    position[sections[i].first] = static_cast<int64_t>(i);
    auto st = cache::InsertSection(c_, tx_, key, sections[i].first, static_cast<int64_t>(i));
    if (!st) return base::Fail(base::Wrap("rebuild index", st.error()));
  }

  // Lines without a section get -1 and so come before section 0. Every other section was given a
  // position above, so the lookup adds nothing.
  auto pos = [&](const Line& l) { return l.section.empty() ? -1 : position[l.section]; };
  // The query sets no order, so title and slug settle ties and keep the result repeatable.
  std::stable_sort(lines.begin(), lines.end(), [&](const Line& a, const Line& b) {
    if (pos(a) != pos(b)) return pos(a) < pos(b);
    if (a.order < b.order || b.order < a.order) return a.order < b.order;
    if (a.title != b.title) return a.title < b.title;
    return a.slug < b.slug;
  });
  // Two active notes of one space can share a slug for a while (a local insert racing one made
  // elsewhere); the index keeps the first, so the rebuild never fails on the entries' key.
  std::set<std::string> seen;
  // Advances only for entries kept, so a skipped duplicate leaves no gap in the positions.
  int64_t n = 0;
  for (const Line& l : lines) {
    if (!seen.insert(l.slug).second) continue;
    auto st = cache::InsertIndexEntry(c_, tx_, key, {l.slug, l.title, l.hook, l.section, n++});
    if (!st) return base::Fail(base::Wrap("rebuild index", st.error()));
  }
  return {};
}

}  // namespace kavro::replica
